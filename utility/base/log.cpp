#include "base/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "base/platform.hpp"

namespace base {
namespace {

// Where a file log goes when it is full (limit 0: it never is) and what it holds so far.
struct RollOver {
  std::string path;
  std::size_t limit = 0;
  std::size_t written = 0;
};

// The log quotes what pages send: it is for its user alone, whatever the umask or an older
// file's mode.
int openPrivate(const std::string& path, int extraFlags) {
  int fd = sys::Open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | extraFlags, 0600);
  if (fd >= 0) sys::SetMode(fd, 0600);
  return fd;
}

constexpr const char* kStderrPattern = "%Y/%m/%d %H:%M:%S %v";
constexpr const char* kFilePattern = "%Y/%m/%d %H:%M:%S.%f %v";

// One write(2) per line: the line reaches the file whole even if the process ends right after.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink() { setPattern(kStderrPattern); }
  ~FdSink() override {
    if (fd_ > STDERR_FILENO) sys::Close(fd_);
  }

  void retarget(int fd, const char* pattern, RollOver rollOver = {}) {
    std::lock_guard lock(mutex_);
    if (fd_ > STDERR_FILENO) sys::Close(fd_);
    fd_ = fd;
    rollOver_ = std::move(rollOver);
    setPattern(pattern);
  }

  bool toFile() {
    std::lock_guard lock(mutex_);
    return fd_ > STDERR_FILENO;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    line.reserve(msg.payload.size() + 64);  // one allocation even for a whole imported file
    formatter_->format(msg, line);
    rollOverBefore(line.size());
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      std::int64_t n = sys::Write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere else to report it
      p += n;
      left -= static_cast<std::size_t>(n);
      rollOver_.written += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  void setPattern(const char* pattern) {
    formatter_ =
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, std::string("\n"));
  }
  // A line that would take the file past its limit starts a new file, the full one kept as
  // PATH.1; a line is never split between the two. When the new file cannot be made the old
  // one goes on (as PATH.1): no line is lost for want of a file.
  void rollOverBefore(std::size_t lineSize) {
    RollOver& r = rollOver_;
    if (r.limit == 0 || r.written == 0 || r.written + lineSize <= r.limit) return;
    r.written = 0;
    if (sys::Rename(r.path.c_str(), (r.path + ".1").c_str()) != 0) return;
    int fd = openPrivate(r.path, O_TRUNC);
    if (fd < 0) return;
    sys::Close(fd_);
    fd_ = fd;
  }

  int fd_ = STDERR_FILENO;
  RollOver rollOver_;
};

struct Logger {
  std::shared_ptr<FdSink> sink = std::make_shared<FdSink>();
  spdlog::logger logger{"quillon", sink};
};

Logger& theLogger() {
  static Logger* l = new Logger;  // never destroyed: tasks may log while the process exits
  return *l;
}

}  // namespace

std::string quoteForLog(std::string_view message) {
  if (message.size() <= kLogQuote) return escapeForLog(message, false);
  // Cut before a character that the limit would split, so the line stays valid UTF-8.
  std::size_t cut = kLogQuote;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} ... ({} bytes)", escapeForLog(message.substr(0, cut), false), message.size());
}

std::string escapeForLog(std::string_view message, bool keepTabs) {
  auto isControl = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\t' && keepTabs) return 0;
    if (c < 0x20 || c == 0x7F) return 1;
    // C1 controls (NEL among them) and the Unicode line and paragraph separators, which some
    // viewers also break lines at.
    if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(message[i + 1]) >= 0x80) {
      return 2;
    }
    if (c == 0xE2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(message[i + 2]) == 0xA8 || static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
      return 3;
    }
    return 0;
  };
  std::string out;
  out.reserve(message.size() + 16);
  for (std::size_t i = 0; i < message.size();) {
    const int n = isControl(i);
    if (n == 0) {
      out.push_back(message[i++]);
      continue;
    }
    for (int k = 0; k < n; ++k, ++i) {
      switch (message[i]) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(message[i]));
      }
    }
  }
  return out;
}

void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // One event, one line: whatever a value in the message holds cannot begin another. Tabs
  // break no line, and some of the program's own lines hold one.
  std::string escaped;
  const bool plain = std::none_of(message.begin(), message.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F || c == 0xC2 || c == 0xE2;
  });
  if (!plain) {
    escaped = escapeForLog(message, true);
    message = escaped;
  }
  theLogger().logger.log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

Error LogToFile(const std::string& path) {
  int fd = openPrivate(path, O_TRUNC);
  if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
  theLogger().sink->retarget(fd, kFilePattern);
  return {};
}

void LogToStderr() { theLogger().sink->retarget(STDERR_FILENO, kStderrPattern); }

Error StartLogFile(const std::string& path, std::size_t rollOverBytes) {
  sys::PathInfo info;
  if (sys::Stat(path.c_str(), info, false) == 0 && !info.folder) {
    const std::string previous = path + ".1";
    if (sys::Rename(path.c_str(), previous.c_str()) != 0) return errorf("rename {}: {}", path, std::strerror(errno));
    // An older build made its log readable by all.
    if (int old = sys::Open(previous.c_str(), O_RDWR, 0); old >= 0) {
      sys::SetMode(old, 0600);
      sys::Close(old);
    }
  }
  int fd = openPrivate(path, O_TRUNC);
  if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
  theLogger().sink->retarget(fd, kFilePattern, RollOver{.path = path, .limit = rollOverBytes});
  return {};
}

bool LogGoesToFile() { return theLogger().sink->toFile(); }

void alsoOnStderr(std::string_view message) {
  if (!LogGoesToFile()) return;  // the line is there already
  std::string line = fmt::format("quillon: {}\n", message);
  (void)!sys::Write(STDERR_FILENO, line.data(), line.size());
}

void logFatal(std::string_view message) {
  logLine(message);
  alsoOnStderr(message);
}

}  // namespace base
