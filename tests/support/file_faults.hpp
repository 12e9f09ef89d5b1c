#pragma once
// Stops the file layer at a chosen system call, as a crash or a failing disk would.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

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
//
// With `trackUnflushed`, each file's content at its last flush and the writes and cuts made to
// it since are kept too (unflushed()), so that a test can lay out what a power loss at the stop
// could leave: the flushed content and any part of what came after (see LoseUnflushed). Names
// are taken as durable; when they are is checked on done().
class FileFaults {
 public:
  // A write (`data` at `offset`) or a cut (to `offset`) not yet covered by a flush.
  struct Change {
    bool cut = false;
    std::uint64_t offset = 0;
    std::string data;
  };
  struct Unflushed {
    std::string path;     // the file's name at its last change
    std::string flushed;  // its content as of its last flush (or as first seen)
    std::vector<Change> changes;
  };

  explicit FileFaults(long at = -1, bool crash = false, bool trackUnflushed = false) {
    state() = State{0, at, crash, {}, trackUnflushed, {}};
    static const base::fileops::Ops ops{
        [](const char* path, int flags, unsigned mode) {
          if (!pass()) return -1;
          const int fd = base::fileops::System().open(path, flags, mode);
          if (fd >= 0) note("open", name(fd));
          if (fd >= 0) track(fd);
          return fd;
        },
        [](int fd, const void* data, std::size_t size, std::uint64_t offset) -> std::int64_t {
          if (!pass()) return -1;
          note("write", name(fd));
          const std::int64_t n = base::fileops::System().pwrite(fd, data, size, offset);
          if (n > 0) {
            if (Unflushed* u = track(fd))
              u->changes.push_back({false, static_cast<std::uint64_t>(offset),
                                    std::string(static_cast<const char*>(data), static_cast<std::size_t>(n))});
          }
          return n;
        },
        [](int fd, std::uint64_t length) {
          if (!pass()) return -1;
          note("truncate", name(fd));
          if (Unflushed* u = track(fd)) u->changes.push_back({true, static_cast<std::uint64_t>(length), {}});
          return base::fileops::System().ftruncate(fd, length);
        },
        [](int fd) {
          if (!pass()) return -1;
          note("sync", name(fd));
          const int rc = base::fileops::System().fsync(fd);
          if (rc == 0) {
            if (Unflushed* u = track(fd)) {
              u->flushed = contentOf(base::sys::PathOf(fd));
              u->changes.clear();
            }
          }
          return rc;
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
  // With `trackUnflushed`: the files with changes that no flush has covered yet, by name.
  std::vector<Unflushed> unflushed() const {
    std::vector<Unflushed> files;
    for (const auto& [inode, u] : state().files) {
      if (!u.changes.empty()) files.push_back(u);
    }
    std::sort(files.begin(), files.end(), [](const Unflushed& a, const Unflushed& b) { return a.path < b.path; });
    return files;
  }

 private:
  struct State {
    long calls;
    long at;
    bool crash;
    std::vector<std::string> done;
    bool trackUnflushed;
    std::map<std::uint64_t, Unflushed> files;  // by the file's identity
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
  // The record of a regular file open as `fd`, begun with its content when first seen.
  static Unflushed* track(int fd) {
    State& s = state();
    if (!s.trackUnflushed) return nullptr;
    const std::string path = base::sys::PathOf(fd);
    base::sys::PathInfo info;
    if (path.empty() || base::sys::Stat(path.c_str(), info) != 0 || info.folder) return nullptr;
    auto [it, fresh] = s.files.try_emplace(info.id);
    if (fresh) it->second.flushed = contentOf(path);
    it->second.path = name(fd);
    return &it->second;
  }
  // Read through a descriptor of its own (the file may be open for writing only), past the file
  // layer's counted calls.
  static std::string contentOf(const std::string& path) {
    const int in = base::sys::Open(path.c_str(), O_RDONLY, 0);
    if (in < 0) return {};
    std::string data;
    char buf[65536];
    for (;;) {
      const std::int64_t n = base::sys::Read(in, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    base::sys::Close(in);
    return data;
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

// The ways a power loss can treat one file's unflushed changes, each a list of which to keep (in
// their order): every subset while there are few, otherwise none, only the last, only the first
// and all but the last.
inline std::vector<std::vector<bool>> LossesOf(std::size_t changes) {
  std::vector<std::vector<bool>> ways;
  if (changes <= 4) {
    for (unsigned mask = 0; mask < (1u << changes); ++mask) {
      std::vector<bool> keep(changes);
      for (std::size_t i = 0; i < changes; ++i) keep[i] = (mask >> i & 1u) != 0;
      ways.push_back(keep);
    }
    return ways;
  }
  std::vector<bool> none(changes, false), last = none, first = none, allButLast(changes, true);
  last.back() = true;
  first.front() = true;
  allButLast.back() = false;
  return {none, last, first, allButLast};
}

// Lays `file` out as a power loss that kept only `keep` of its unflushed changes would.
inline void LoseUnflushed(const FileFaults::Unflushed& file, const std::vector<bool>& keep) {
  std::string content = file.flushed;
  for (std::size_t i = 0; i < file.changes.size(); ++i) {
    if (!keep[i]) continue;
    const FileFaults::Change& c = file.changes[i];
    if (c.cut) {
      content.resize(static_cast<std::size_t>(c.offset), '\0');
    } else {
      if (content.size() < c.offset + c.data.size())
        content.resize(static_cast<std::size_t>(c.offset + c.data.size()), '\0');
      content.replace(static_cast<std::size_t>(c.offset), c.data.size(), c.data);
    }
  }
  std::ofstream(file.path, std::ios::binary | std::ios::trunc) << content;
}

// `body(dropped)` once for every way a power loss could have treated the unflushed changes of the
// files (LossesOf each, every file's ways against every other's). `stop()` makes the stop again
// and returns what it left unflushed (a FileFaults' unflushed() with `trackUnflushed`); each
// way's files are laid out from its own stop, since what the files hold (inode numbers among it)
// differs from one run to the next. `dropped` counts the changes lost. Ends at the body's first
// fatal failure.
template <class Stop, class Body>
void ForEachPowerLoss(Stop&& stop, Body&& body) {
  const std::vector<FileFaults::Unflushed> shape = stop();
  std::vector<std::vector<bool>> keep(shape.size());
  std::function<void(std::size_t)> next = [&](std::size_t i) {
    if (i == shape.size()) {
      const std::vector<FileFaults::Unflushed> files = stop();
      ASSERT_EQ(files.size(), shape.size()) << "the stop is not the same twice";
      std::string what = "a power loss that kept";
      std::size_t dropped = 0;
      for (std::size_t f = 0; f < files.size(); ++f) {
        ASSERT_EQ(files[f].changes.size(), keep[f].size()) << "the stop is not the same twice";
        LoseUnflushed(files[f], keep[f]);
        dropped += static_cast<std::size_t>(std::count(keep[f].begin(), keep[f].end(), false));
        what += " of " + files[f].path + " changes";
        for (std::size_t k = 0; k < keep[f].size(); ++k) what += keep[f][k] ? " " + std::to_string(k) : "";
        what += " (of " + std::to_string(keep[f].size()) + ")";
      }
      SCOPED_TRACE(what);
      body(dropped);
      return;
    }
    for (const std::vector<bool>& way : LossesOf(shape[i].changes.size())) {
      keep[i] = way;
      next(i + 1);
      if (::testing::Test::HasFatalFailure()) return;
    }
  };
  next(0);
}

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
