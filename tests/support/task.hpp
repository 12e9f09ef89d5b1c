#pragma once
// A task in another process that a test kills at a moment of its choosing, as a crash or a
// power cut would stop the program: on POSIX a fork of the test, on Windows (no fork) the test
// program started again to run the same test, which hands over to the task at once.

#include <string>

namespace testsupport {

// What the task does, with the argument the test gave it; it runs until killed.
using TaskBody = void (*)(const std::string& arg);

// Call first in a test that starts a KillableTask named `role`: in the copy of the program that
// Windows starts for it, runs `body` with the test's argument and never returns. Elsewhere it
// does nothing.
void RunIfTask(const char* role, TaskBody body);

class KillableTask {
 public:
  KillableTask(const char* role, TaskBody body, const std::string& arg);
  KillableTask(const KillableTask&) = delete;
  KillableTask& operator=(const KillableTask&) = delete;
  ~KillableTask();  // kills it if still running

  bool Started() const;
  // Kills it at once and waits for it to be gone; whether it was still running, so that the
  // kill, not its own end, stopped it.
  bool Kill();

 private:
#ifdef _WIN32
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

}  // namespace testsupport
