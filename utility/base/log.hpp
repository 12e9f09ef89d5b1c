#pragma once
// The program's one logger. Lines go to standard error (date and time to the second) until
// the log file is opened, then to that file (with microseconds). Whole lines never mix.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base {

// Writes one line; a line feed is added unless the message already ends with one.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Opens `path` for reading and writing, created if missing and emptied if present, and sends
// every later line there. On failure the destination is unchanged.
Error LogToFile(const std::string& path);

// Back to standard error (tests and start-up).
void LogToStderr();

}  // namespace base
