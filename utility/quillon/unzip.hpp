#pragma once
// Unpacking a zip archive below a folder, as the web host unpacks the embedded page. The reading
// is zipread::ZipReader (zip/reader.hpp).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/file.hpp"
#include "zip/reader.hpp"

namespace quillon {

// Entries name files with '/' only. False for a name that is absolute, carries a drive or a
// backslash, or climbs above the top with "..": it would land outside the folder unpacked into.
bool IsLocalZipName(std::string_view name);

// Writes every entry of the zip archive `zip` below `dir` (created if missing), overwriting
// files of the same names and leaving others. The archive is refused whole, before anything is
// written, when an entry's name would land outside `dir`. A failure's message is the whole
// line to log, as "Failed to create file:open ...".
base::Error UnpackZip(std::span<const unsigned char> zip, const std::filesystem::path& dir);

}  // namespace quillon
