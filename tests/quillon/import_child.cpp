// The launcher window's "Import Lib" without its dialogs, in a process of its own that a test can
// kill at any moment of the import:
//   import_child WORKDIR ARCHIVE
// It enters WORKDIR, prints "ready", waits for SIGUSR1 and then runs the import as the window's
// task does: importLibraryFile on a std::jthread of its own (which takes libMu), its Notice handed
// back over a channel. It prints "notice KIND: TEXT" and then waits to be killed, as the window
// stays open after an import.

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include "base/channel.hpp"
#include "quillon/archive.hpp"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* kindName(quillon::Notice::Kind kind) {
  switch (kind) {
    case quillon::Notice::Kind::None: return "none";
    case quillon::Notice::Kind::Error: return "error";
    case quillon::Notice::Kind::Information: return "information";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || ::chdir(argv[1]) != 0) return 2;
  const std::string archive = argv[2];

  sigset_t start;
  sigemptyset(&start);
  sigaddset(&start, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &start, nullptr);
  say("ready");
  int sig = 0;
  while (sigwait(&start, &sig) != 0) {
  }

  base::Channel<quillon::Notice> done(1);
  std::jthread task([&] { done.send(quillon::importLibraryFile(archive)); });
  auto notice = done.recv();
  task.join();
  if (!notice) return 3;
  say(std::string("notice ") + kindName(notice->kind) + ": " + notice->text);
  for (;;) ::pause();
}
