#pragma once
// The local web host: unpacks the embedded page and serves it as static files.

#include <string_view>

#include "quillon/staticfiles.hpp"
#include "quillon/unzip.hpp"

namespace quillon {

inline constexpr std::string_view kUnpackDir = "./build";
inline constexpr std::string_view kPageRoot = "./build/build";
inline constexpr std::string_view kPageAddr = ":3000";

// The web host task: unpacks webSource into ./build and serves ./build/build on 127.0.0.1:3000.
// Any failure is logged and ends the process with status 1.
[[noreturn]] void httpRun();

}  // namespace quillon
