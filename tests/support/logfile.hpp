#pragma once
// The log sent to a file of the test's own, and read back message by message.

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/log.hpp"

namespace testsupport {

// The messages of a log's text, each line without its date and time.
inline std::vector<std::string> LogLines(std::string_view text) {
  constexpr std::size_t kPrefix = sizeof("2026/01/02 15:04:05.000000 ") - 1;
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
  return out;
}

// The text of the log file at `path`, read afresh; "" while there is no such file.
inline std::string LogText(const std::string& path) { return base::ReadFile(path).value_or(""); }

// The messages of the log file at `path`; none while there is no such file.
inline std::vector<std::string> LogMessagesIn(const std::string& path) { return LogLines(LogText(path)); }

// Whether one whole message of the log file at `path` is `message`.
inline bool LogHas(const std::string& path, std::string_view message) {
  const auto all = LogMessagesIn(path);
  return std::find(all.begin(), all.end(), message) != all.end();
}

// The log goes to `path` while this lives, then to standard error again.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)), opened_(base::LogToFile(path_)) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { base::LogToStderr(); }

  // Why the file could not be opened (the log then stays where it was).
  const base::Error& error() const { return opened_; }
  const std::string& path() const { return path_; }
  std::string text() const { return LogText(path_); }
  std::vector<std::string> messages() const { return LogMessagesIn(path_); }

 private:
  std::string path_;
  base::Error opened_;
};

}  // namespace testsupport
