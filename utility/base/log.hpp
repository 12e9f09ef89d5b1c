#pragma once
// The program's one logger. Lines go to standard error (date and time to the second) until
// the log file is opened, then to that file (with microseconds). Whole lines never mix.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base {

// What a log line quotes of a message or payload: at most its first `kLogQuote` bytes, cut
// before a character they would split, with the whole length after them when there is more,
// so that the log keeps one readable line per message and never grows by a user's sample.
// The quote is escaped as escapeForLog does, tabs included.
inline constexpr std::size_t kLogQuote = 4 << 10;
std::string quoteForLog(std::string_view message);

// The message with its control characters written out (\n, \r, \t, else \xNN per byte), C1
// controls and U+2028/U+2029 included, so that it stays one line; tabs stay with `keepTabs`.
std::string escapeForLog(std::string_view message, bool keepTabs = false);

// Writes one line; a line feed is added unless the message already ends with one. The rest of
// the message is escaped as escapeForLog does, tabs kept.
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

// The log file of a run: an existing `path` is kept as PATH.1 (one generation, replacing the
// one before), a fresh file (mode 0600) takes every later line, and whenever the next line
// would take it past `rollOverBytes` it moves to PATH.1 and a new file begins.
inline constexpr std::size_t kLogRollOver = std::size_t{64} << 20;
Error StartLogFile(const std::string& path, std::size_t rollOverBytes = kLogRollOver);

// Whether lines go to a file (not standard error).
bool LogGoesToFile();

// A fatal start error is said where the one who started the program looks, too: on standard
// error as "quillon: MESSAGE" (unless the log is standard error already). logFatal logs it as well.
void alsoOnStderr(std::string_view message);
void logFatal(std::string_view message);

}  // namespace base
