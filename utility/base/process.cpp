#include "base/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace base {

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void EndAtOnceOnExit() {
  static std::once_flag once;
  // Exit handlers run in the reverse order of their registration, static destructors among
  // them: registered after the program's records were made, this one runs before theirs.
  std::call_once(once, [] {
#ifdef __GLIBC__
    ::on_exit([](int status, void*) { ExitProcess(status); }, nullptr);
#else
    std::atexit([] { ExitProcess(1); });
#endif
  });
}

}  // namespace base
