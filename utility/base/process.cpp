#include "base/process.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace base
