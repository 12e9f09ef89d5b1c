#pragma once
// The JSON codec's own invariant: whatever a text decodes to, its encoding decodes again without
// an error to a record that encodes to the same text, compact and indented alike.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz.hpp"

namespace fuzz {

// Decodes `text` over a fresh record as the program does (only its first value when
// `firstValueOnly`), checks the round trip and returns the record.
template <class T>
T checkRoundTrip(std::string_view text, bool firstValueOnly = false) {
  T first{};
  (void)(firstValueOnly ? base::json::DecodeFirstOver(text, first) : base::json::DecodeOver(text, first));
  // Nothing a decode accepts is unencodable: numbers too large for a float are refused.
  auto compact = base::json::Encode(first);
  FUZZ_CHECK(compact.has_value());
  auto indented = base::json::EncodeIndent(first);
  FUZZ_CHECK(indented.has_value());
  for (const std::string* encoded : {&*compact, &*indented}) {
    T again{};
    FUZZ_CHECK(!base::json::DecodeOver(*encoded, again));
    auto reencoded = base::json::Encode(again);
    FUZZ_CHECK(reencoded.has_value() && *reencoded == *compact);
  }
  return first;
}

}  // namespace fuzz
