#pragma once

namespace base {

// Ends the process at once with `status`: no destructors, no waiting for tasks. Log lines are
// already on disk (one write per line), so nothing is lost.
[[noreturn]] void ExitProcess(int status);

// From now on a call of exit() from anywhere (a library that gives up, as Qt does when its
// display goes away) ends the process as ExitProcess does, with exit()'s status where the
// system tells it (1 elsewhere), before any static destructor runs: those would tear down
// records that running tasks still use, and some wait for tasks that never end. Call it once
// the program's tasks may start; calling it again changes nothing.
void EndAtOnceOnExit();

}  // namespace base
