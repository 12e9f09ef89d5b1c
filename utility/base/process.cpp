#include "base/process.hpp"

#include <cstdio>
#include <mutex>

#include "base/platform.hpp"

namespace base {

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  sys::EndNow(status);
}

void EndAtOnceOnExit() {
  static std::once_flag once;
  // Exit handlers run in the reverse order of their registration, static destructors among
  // them: registered after the program's records were made, this one runs before theirs.
  std::call_once(once, [] { sys::OnExit([](int status) { ExitProcess(status); }); });
}

}  // namespace base
