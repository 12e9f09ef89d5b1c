#pragma once

namespace base {

// Ends the process at once with `status`: no destructors, no waiting for tasks. Log lines are
// already on disk (one write per line), so nothing is lost.
[[noreturn]] void ExitProcess(int status);

}  // namespace base
