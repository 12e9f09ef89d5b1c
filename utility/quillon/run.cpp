#include "quillon/run.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "quillon/webhost.hpp"
#include "service/service.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
extern char** environ;
#endif

namespace quillon {

base::Channel<bool> LaunchCh(0);

void runService(const LaunchOptions& options) {
  // These tasks live as long as the process, which ends without joining them.
  std::thread(openWebPage, options.openBrowser).detach();
  std::thread(httpRun).detach();
  std::thread(daemon).detach();
  service::StartService();
  base::logFatal("no port for the command service: 8888 to 8892 are all taken");
}

void openWebPage(bool startBrowser) {
  auto ready = service::OpenWebPageCh.recv();
  if (!ready || !*ready) return;
  // The service listens right after its ready signal; give it time before the page connects.
  std::this_thread::sleep_for(std::chrono::nanoseconds(3'000'000'000));
  if (startBrowser) {
    if (base::Error err = openUrl(kPageUrl)) {
      base::logf("Failed to open browser: {}", err);
      return;
    }
  }
  LaunchCh.send(true);
}

#ifdef _WIN32
base::Error openUrl(std::string_view url) {
  std::string cmd = "rundll32 url.dll,FileProtocolHandler " + std::string(url);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return base::errorf("exec: \"rundll32\": error {}", GetLastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}
#else
base::Error openUrl(std::string_view url) {
#ifdef __APPLE__
  const char* program = "open";
#else
  const char* program = "xdg-open";
#endif
  std::string target(url);
  char* argv[] = {const_cast<char*>(program), target.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
#ifdef __GLIBC__
  // The browser may outlive us; it must not keep our listening sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);  // we block SIGINT/SIGTERM for our own use
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::errorf("exec: \"{}\": {}", program, std::strerror(rc));
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();  // reap it whenever it ends
  return {};
}
#endif

bool Watchdog::check(int connections) {
  if (!webPageOpen && connections > 0) {
    base::logLine("Opened web page");
    webPageOpen = true;
  }
  if (webPageOpen && connections == 0) {
    ++lostCnt;
    if (lostCnt > 3) {
      base::logLine("Ws connection count is 0, exit");
      return true;
    }
  } else {
    lostCnt = 0;
  }
  return false;
}

void daemon() {
  Watchdog watchdog;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (watchdog.check(service::WsConCnt.load())) base::ExitProcess(0);
  }
}

}  // namespace quillon
