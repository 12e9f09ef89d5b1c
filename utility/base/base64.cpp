#include "base/base64.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

namespace base {
namespace {

// OpenSSL counts in int; larger inputs go through in pieces.
constexpr std::size_t kPiece = 48 * 1024 * 1024;  // a multiple of 3 and of 4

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

bool contains(std::string_view text, char c) { return std::memchr(text.data(), c, text.size()) != nullptr; }

// One unbroken run of characters: EVP_DecodeBlock is more than twice as fast as the line-wise
// decoder, but takes '=' anywhere for zero bits and counts the fill in its length, so the fill
// is checked and taken off here.
Result<std::string> decodeUnbroken(std::string_view text, const Error& illegal) {
  if (text.size() % 4 != 0) return fail(illegal);
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  if (text.find('=') < text.size() - fill) return fail(illegal);
  std::string out(text.size() / 4 * 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::size_t n = std::min(text.size() - at, kPiece);
    if (EVP_DecodeBlock(dst, src + at, static_cast<int>(n)) != static_cast<int>(n / 4 * 3)) return fail(illegal);
    dst += n / 4 * 3;
  }
  out.resize(out.size() - fill);
  return out;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  const Error illegal("illegal base64 data");
  // OpenSSL takes '-' for the end of a PEM body and would quietly drop the rest.
  if (contains(text, '-')) return fail(illegal);
  // Only line breaks are skipped; OpenSSL would skip spaces and tabs as well.
  if (contains(text, ' ') || contains(text, '\t')) return fail(illegal);
  if (!contains(text, '\n') && !contains(text, '\r')) return decodeUnbroken(text, illegal);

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
