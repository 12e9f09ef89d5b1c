#pragma once
// Run control: the tasks that "Run" starts, the browser start and the exit watchdog.

#include <string_view>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace quillon {

inline constexpr std::string_view kPageUrl = "http://127.0.0.1:3000";

// Browser started -> the Run action. Hand-over; only true is sent.
extern base::Channel<bool> LaunchCh;

struct LaunchOptions {
  bool openBrowser = true;
};

// Starts openWebPage, the web host httpRun and daemon, then runs the command service in the
// calling task. Returns only when the service found no port to listen on, after saying so in
// the log and on standard error.
void runService(const LaunchOptions& options);

// Waits for the service's ready signal, lets it start listening, opens the browser on the page
// (unless told not to) and signals LaunchCh.
void openWebPage(bool startBrowser);

// Starts the system's handler for `url` without waiting for it.
base::Error openUrl(std::string_view url);

// The exit watchdog's state: once a page has connected, four consecutive checks without any
// connection end the program.
struct Watchdog {
  bool webPageOpen = false;
  int lostCnt = 0;
  // One check with `connections` open; true when the program must end.
  bool check(int connections);
};

// Checks WsConCnt every second and ends the process with status 0 when the watchdog says so.
[[noreturn]] void daemon();

}  // namespace quillon
