#pragma once
// Runs the program as a child process, as a user would.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

#ifndef _WIN32
class Child {
 public:
  // Starts `program` with `args`; its standard output and error go to files in `dir`.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& dir);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills it if still running

  // The exit status once it ended within `timeout`; nothing if it is still running (or died by
  // a signal, reported as 128 + the signal number).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int sig);
  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// "" when every listener on TCP port `port` of this network namespace is held by `pid` or a
// process below it, and there is one; otherwise who holds it, for a test's failure message.
// Another program on the fixed ports (a second test run beside this one, a user's quillon)
// would otherwise answer in place of the test's own child.
std::string ListenerNotOf(pid_t pid, std::uint16_t port);
#endif

// A fresh empty folder under the system's temporary folder.
std::string MakeTempDir(const std::string& tag);

// A figure in kB of /proc/PID/status, `field` with its colon ("VmRSS:"); -1 once the process
// has gone. On Windows "VmRSS:" and "VmHWM:" are the working set and its peak.
long ProcStatusKiB(pid_t pid, const std::string& field);

// How many files (on Windows: handles) and threads this process has open, for leak checks.
std::size_t OwnOpenFiles();
std::size_t OwnThreads();

// Polls `pred` every 20 ms until it holds or `timeout` passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts {
      0, 20'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace testsupport
