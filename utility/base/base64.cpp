#include "base/base64.hpp"
#include "base/memory.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {
namespace {

// OpenSSL counts in int; larger inputs go through in pieces.
constexpr std::size_t kPiece = 48 * 1024 * 1024;  // a multiple of 3 and of 4
// From this length on the text is decoded by up to kMostParts threads, in shares of whole
// 4-character groups.
constexpr std::size_t kParallelFrom = 4 * 1024 * 1024;
constexpr std::size_t kMostParts = 4;

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t n = std::min(left, kPiece);
    // EVP_EncodeBlock writes no line breaks; it does write a closing NUL, which lands on the
    // next piece's first byte or on the string's own terminator.
    dst += EVP_EncodeBlock(dst, src, static_cast<int>(n));
    src += n;
    left -= n;
  }
  return out;
}

namespace {

// The first of the bytes that need a look before OpenSSL is given the text: '-', ' ', '\t',
// '\n', '\r' and '='. One pass over a sample's 27 MB, where a search for each would be six.
const char* firstToCheck(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i dash = _mm_set1_epi8('-'), space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), fill = _mm_set1_epi8('=');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, dash), _mm_cmpeq_epi8(v, space));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, fill)));
    if (const int mask = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(mask));
  }
#endif
  for (; p < end; ++p) {
    if (*p == '-' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '=') return p;
  }
  return end;
}

// One unbroken run of characters: EVP_DecodeBlock is more than twice as fast as the line-wise
// decoder, but takes '=' anywhere for zero bits and counts the fill in its length, so the fill
// (whose first '=' is at `firstFill`) is checked and taken off here.
Result<std::string> decodeUnbroken(std::string_view text, std::size_t firstFill, const Error& illegal) {
  if (text.size() % 4 != 0) return fail(illegal);
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  if (firstFill < text.size() - fill) return fail(illegal);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  AdviseHugePages(out.data(), out.capacity());
  std::atomic<bool> decoded = true;
  // Every byte is written by the decoder: none is zero-filled first. A sample's 27 MB decode in
  // pieces side by side (the decoder runs at 1.2-1.7 GB/s on one core), each piece's output
  // first touched by its own thread.
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* begin, std::size_t size) {
    auto decodeRange = [&](std::size_t from, std::size_t to) {
      auto* dst = reinterpret_cast<unsigned char*>(begin) + from / 4 * 3;
      const auto* src = reinterpret_cast<const unsigned char*>(text.data());
      for (std::size_t at = from; at < to && decoded; at += kPiece) {
        const std::size_t n = std::min(to - at, kPiece);
        if (EVP_DecodeBlock(dst, src + at, static_cast<int>(n)) != static_cast<int>(n / 4 * 3)) decoded = false;
        dst += n / 4 * 3;
      }
    };
    const std::size_t parts =
        text.size() < kParallelFrom ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostParts);
    const std::size_t share = (text.size() / 4 + parts - 1) / parts * 4;
    std::vector<std::jthread> others;
    for (std::size_t p = 1; p < parts && p * share < text.size(); ++p) {
      others.emplace_back(decodeRange, p * share, std::min(text.size(), (p + 1) * share));
    }
    decodeRange(0, std::min(text.size(), share));
    others.clear();  // joins
    return decoded ? size - fill : 0;
  });
  if (!decoded) return fail(illegal);
  return out;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  const Error illegal("illegal base64 data");
  const char* const end = text.data() + text.size();
  bool breaks = false;
  std::size_t firstFill = std::string_view::npos;
  for (const char* p = firstToCheck(text.data(), end); p != end; p = firstToCheck(p + 1, end)) {
    switch (*p) {
      case '-':  // OpenSSL takes it for the end of a PEM body and would quietly drop the rest
      case ' ':  // only line breaks are skipped; OpenSSL would skip spaces and tabs as well
      case '\t': return fail(illegal);
      case '=': firstFill = std::min(firstFill, static_cast<std::size_t>(p - text.data())); break;
      default: breaks = true;
    }
  }
  if (!breaks) return decodeUnbroken(text, firstFill, illegal);

  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return fail(Error("base64: out of memory"));
  EVP_DecodeInit(ctx.get());
  // Each 4 characters give at most 3 bytes; the decoder holds back at most one block between calls.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  std::size_t written = 0;
  while (left > 0) {
    const std::size_t n = std::min(left, kPiece);
    int got = 0;
    if (EVP_DecodeUpdate(ctx.get(), dst + written, &got, src, static_cast<int>(n)) < 0) return fail(illegal);
    written += static_cast<std::size_t>(got);
    src += n;
    left -= n;
  }
  int got = 0;
  if (EVP_DecodeFinal(ctx.get(), dst + written, &got) < 0) return fail(illegal);
  written += static_cast<std::size_t>(got);
  out.resize(written);
  return out;
}

}  // namespace base
