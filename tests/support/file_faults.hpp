#pragma once
// Stops the file layer at a chosen system call, as a crash or a failing disk would.

#include <cerrno>
#include <cstddef>

#include "base/fileops.hpp"

namespace testsupport {

// While alive, the file layer's calls are counted from 0. With `at` set, call number `at` fails
// (EIO) without effect; if `crash`, so does every call after it, which leaves the files exactly
// as a crash at that point would.
class FileFaults {
 public:
  explicit FileFaults(long at = -1, bool crash = false) {
    state() = {0, at, crash};
    static const base::fileops::Ops ops{
        [](const char* path, int flags, mode_t mode) { return pass() ? base::fileops::System().open(path, flags, mode) : -1; },
        [](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
          return pass() ? base::fileops::System().pwrite(fd, data, size, offset) : -1;
        },
        [](int fd, off_t length) { return pass() ? base::fileops::System().ftruncate(fd, length) : -1; },
        [](int fd) { return pass() ? base::fileops::System().fsync(fd) : -1; },
        [](const char* from, const char* to) { return pass() ? base::fileops::System().rename(from, to) : -1; },
        [](const char* path) { return pass() ? base::fileops::System().unlink(path) : -1; },
    };
    base::fileops::Use(&ops);
  }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;
  ~FileFaults() { base::fileops::Use(nullptr); }

  // Calls made so far.
  long calls() const { return state().calls; }

 private:
  struct State {
    long calls;
    long at;
    bool crash;
  };
  static State& state() {
    static State s{};
    return s;
  }
  static bool pass() {
    State& s = state();
    const long n = s.calls++;
    if (s.at < 0 || n < s.at || (n > s.at && !s.crash)) return true;
    errno = EIO;
    return false;
  }
};

}  // namespace testsupport
