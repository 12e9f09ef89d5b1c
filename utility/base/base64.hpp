#pragma once
// Base64 with the standard alphabet and '=' fill.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

std::string Base64Encode(std::string_view bytes);

// Line breaks are skipped; anything else that is not of the alphabet, or a missing fill, fails.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
