#include "base/log.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "base/platform.hpp"

namespace base {
namespace {

constexpr const char* kStderrPattern = "%Y/%m/%d %H:%M:%S %v";
constexpr const char* kFilePattern = "%Y/%m/%d %H:%M:%S.%f %v";

// One write(2) per line: the line reaches the file whole even if the process ends right after.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink() { setPattern(kStderrPattern); }
  ~FdSink() override {
    if (fd_ > STDERR_FILENO) sys::Close(fd_);
  }

  void retarget(int fd, const char* pattern) {
    std::lock_guard lock(mutex_);
    if (fd_ > STDERR_FILENO) sys::Close(fd_);
    fd_ = fd;
    setPattern(pattern);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    line.reserve(msg.payload.size() + 64);  // one allocation even for a whole imported file
    formatter_->format(msg, line);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      std::int64_t n = sys::Write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere else to report it
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  void setPattern(const char* pattern) {
    formatter_ =
        std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, std::string("\n"));
  }
  int fd_ = STDERR_FILENO;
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
  if (message.size() <= kLogQuote) return std::string(message);
  // Cut before a character that the limit would split, so the line stays valid UTF-8.
  std::size_t cut = kLogQuote;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} ... ({} bytes)", message.substr(0, cut), message.size());
}

void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  theLogger().logger.log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

Error LogToFile(const std::string& path) {
  int fd = sys::Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0666);
  if (fd < 0) return errorf("open {}: {}", path, std::strerror(errno));
  theLogger().sink->retarget(fd, kFilePattern);
  return {};
}

void LogToStderr() { theLogger().sink->retarget(STDERR_FILENO, kStderrPattern); }

}  // namespace base
