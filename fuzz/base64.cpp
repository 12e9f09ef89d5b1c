// Base64 as the "waveImport" payload carries a sample: decoding any text, and two invariants.
// Line breaks are only skipped, so a text decodes exactly as it does without them (this also
// sets the decoder's two paths against each other); and any bytes come back from their encoding.

#include <string>

#include "base/base64.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  auto decoded = base::Base64Decode(text);

  std::string unbroken;
  for (char c : text) {
    if (c != '\n' && c != '\r') unbroken += c;
  }
  auto plain = base::Base64Decode(unbroken);
  FUZZ_CHECK(decoded.has_value() == plain.has_value());
  if (decoded) {
    FUZZ_CHECK(*decoded == *plain);
    FUZZ_CHECK(decoded->size() <= unbroken.size() / 4 * 3);
    // A valid text without breaks is canonical but for the unused bits of its last group.
    const std::string encoded = base::Base64Encode(*decoded);
    FUZZ_CHECK(encoded.size() == unbroken.size());
  }

  const std::string encoded = base::Base64Encode(text);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  auto back = base::Base64Decode(encoded);
  FUZZ_CHECK(back.has_value() && *back == text);
  return 0;
}
