#pragma once
// Stops the file layer at a chosen system call, as a crash or a failing disk would.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include "base/fileops.hpp"
#include "base/platform.hpp"

namespace testsupport {

// One fault of the file layer: call number `at` fails alone, or, with `crash`, so does every
// call after it, which leaves the files as a crash there would.
struct FileFault {
  long at = -1;
  bool crash = false;
  std::string name() const { return (crash ? "stopped at call " : "failed at call ") + std::to_string(at); }
};

// While alive, the file layer's calls are counted from 0. With `at` set, call number `at` fails
// (EIO) without effect; if `crash`, so does every call after it, which leaves the files exactly
// as a crash at that point would.
//
// The calls that took effect are kept in order as "open PATH", "write PATH", "truncate PATH",
// "sync PATH" (a file's or a folder's), "rename FROM TO" and "remove PATH", every path absolute
// (an open file named by what it is at the call) with "/" between its names, so that a test can
// check what had reached the disk before a step.
class FileFaults {
 public:
  explicit FileFaults(long at = -1, bool crash = false) {
    state() = State{0, at, crash, {}};
    static const base::fileops::Ops ops{
        [](const char* path, int flags, unsigned mode) {
          if (!pass()) return -1;
          const int fd = base::fileops::System().open(path, flags, mode);
          if (fd >= 0) note("open", name(fd));
          return fd;
        },
        [](int fd, const void* data, std::size_t size, std::uint64_t offset) -> std::int64_t {
          if (!pass()) return -1;
          note("write", name(fd));
          return base::fileops::System().pwrite(fd, data, size, offset);
        },
        [](int fd, std::uint64_t length) {
          if (!pass()) return -1;
          note("truncate", name(fd));
          return base::fileops::System().ftruncate(fd, length);
        },
        [](int fd) {
          if (!pass()) return -1;
          note("sync", name(fd));
          return base::fileops::System().fsync(fd);
        },
        [](const char* from, const char* to) {
          if (!pass()) return -1;
          note("rename", absolute(from) + " " + absolute(to));
          return base::fileops::System().rename(from, to);
        },
        [](const char* path) {
          if (!pass()) return -1;
          note("remove", absolute(path));
          return base::fileops::System().unlink(path);
        },
        [](const char* dir) {
          if (!pass()) return -1;
          note("sync", absolute(dir));
          return base::fileops::System().fsyncFolder(dir);
        },
    };
    base::fileops::Use(&ops);
  }
  explicit FileFaults(const FileFault& fault) : FileFaults(fault.at, fault.crash) {}
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;
  ~FileFaults() { base::fileops::Use(nullptr); }

  // Calls made so far.
  long calls() const { return state().calls; }
  // The calls that took effect, in order.
  const std::vector<std::string>& done() const { return state().done; }

 private:
  struct State {
    long calls;
    long at;
    bool crash;
    std::vector<std::string> done;
  };
  static State& state() {
    static State s{};
    return s;
  }
  static std::string name(int fd) {
    const std::string path = base::sys::PathOf(fd);
    return path.empty() ? "fd " + std::to_string(fd) : std::filesystem::path(path).generic_string();
  }
  static std::string absolute(const char* path) {
    // The folder resolved as the system would, the name itself kept (it may not exist yet).
    const std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
    std::error_code ec;
    const auto dir = std::filesystem::canonical(p.parent_path(), ec);
    return ec ? p.generic_string() : (dir / p.filename()).generic_string();
  }
  static void note(const char* op, const std::string& what) { state().done.push_back(std::string(op) + " " + what); }
  static bool pass() {
    State& s = state();
    const long n = s.calls++;
    if (s.at < 0 || n < s.at || (n > s.at && !s.crash)) return true;
    errno = EIO;
    return false;
  }
};

// Which faults a sweep puts at each call: the call failing alone, a crash there, or both in turn.
enum class FaultWays { Fail, Crash, FailThenCrash };

// The one sweep of the file-fault tests: `body(fault)` for each call number from `from` to before
// `to`, with each of `ways` in turn, under a trace that names the fault. The body sets the step
// up, runs it under `FileFaults faults(fault)` and checks what it left. The sweep ends at the
// body's first fatal failure; call it inside ASSERT_NO_FATAL_FAILURE so the test ends there too.
template <class Body>
void ForEachFileFault(long from, long to, FaultWays ways, Body&& body) {
  for (long at = from; at < to; ++at) {
    for (const bool crash : {false, true}) {
      if ((crash && ways == FaultWays::Fail) || (!crash && ways == FaultWays::Crash)) continue;
      const FileFault fault{at, crash};
      SCOPED_TRACE(fault.name());
      body(fault);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

#ifndef _WIN32
// Writes past `bytes` into any file of this process fail (EFBIG, as a full disk fails them) for
// the test's scope, instead of the signal killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};
#endif

}  // namespace testsupport
