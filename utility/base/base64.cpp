#include "base/base64.hpp"

#include <climits>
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

Result<std::string> Base64Decode(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return fail(Error("base64: out of memory"));
  EVP_DecodeInit(ctx.get());
  // Each 4 characters give at most 3 bytes; the decoder holds back at most one block between calls.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  std::size_t written = 0;
  const Error illegal("illegal base64 data");
  // OpenSSL takes '-' for the end of a PEM body and would quietly drop the rest.
  if (text.find('-') != std::string_view::npos) return fail(illegal);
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
