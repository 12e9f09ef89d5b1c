#pragma once

#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"

namespace base {

// Replaces the file at `path` whole: the bytes go to a temporary file in the same folder,
// which is flushed to disk and renamed over `path`. Readers see the old file or the new one,
// never a part; on failure the old file is untouched and the temporary file removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
