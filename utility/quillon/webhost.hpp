#pragma once
// The local web host: unpacks the embedded page and serves it as static files.

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "service/http.hpp"

namespace quillon {

inline constexpr std::string_view kUnpackDir = "./build";
inline constexpr std::string_view kPageRoot = "./build/build";
inline constexpr std::string_view kPageAddr = ":3000";

// Writes every entry of the zip archive `zip` below `dir` (created if missing), overwriting
// files of the same names and leaving others. The archive is refused whole, before anything is
// written, when an entry's name would land outside `dir`. A failure's message is the whole
// line to log, as "Failed to create file:open ...".
base::Error UnpackZip(std::span<const unsigned char> zip, const std::filesystem::path& dir);

// Static files below `root`: a folder gives its index.html or a listing, a file is sent with a
// type by its extension, anything else is 404. No request reaches outside `root`.
service::Router staticRouter(std::filesystem::path root);

// The web host task: unpacks webSource into ./build and serves ./build/build on 127.0.0.1:3000.
// Any failure is logged and ends the process with status 1.
[[noreturn]] void httpRun();

}  // namespace quillon
