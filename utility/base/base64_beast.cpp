// Base64 where OpenSSL is not at hand (the Windows build): Beast's codec, with the same
// acceptance rules as the OpenSSL form (base64.cpp).

#include <string>

#include <boost/beast/core/detail/base64.hpp>

#include "base/base64.hpp"
#include "base/memory.hpp"

namespace base {

namespace b64 = boost::beast::detail::base64;

std::string Base64Encode(std::string_view bytes) {
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const Error illegal("illegal base64 data");
  // Line breaks are skipped; they are rare, so the text is copied only when it has one.
  std::string joined;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') joined += c;
    }
    text = joined;
  }
  if (text.size() % 4 != 0) return fail(illegal);
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  std::string out(b64::decoded_size(text.size()), '\0');
  AdviseHugePages(out.data(), out.size());
  // The decoder stops at the first character outside the alphabet ('=' included): every one
  // before the fill must be taken.
  const auto [written, read] = b64::decode(out.data(), text.data(), text.size() - fill);
  if (read != text.size() - fill) return fail(illegal);
  out.resize(written);
  return out;
}

}  // namespace base
