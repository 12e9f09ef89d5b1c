#pragma once
// The working folder: where it is, made for its user alone, and held by one program at a time.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace quillon {

// $XDG_DATA_HOME/quillon, or ~/.local/share/quillon when XDG_DATA_HOME is unset or not an
// absolute path; an error when neither it nor HOME says where.
base::Result<std::filesystem::path> DefaultWorkdir();

// Makes `dir` and any missing folder above it, each mode 0700 (an existing one is left as it is).
base::Error MakePrivateDirs(const std::filesystem::path& dir);

// The lock file in the working folder; it names the process that holds it.
inline constexpr char kLockFile[] = ".quillon.lock";

// Takes the lock of the current working folder for the life of the process. When another
// process holds it, nothing is written and the error says that Quillon runs there already and
// where its page is.
base::Error LockWorkdir();

}  // namespace quillon
