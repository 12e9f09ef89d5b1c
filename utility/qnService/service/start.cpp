// The service's start: the log file, the shared state, then the listener.

#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "fw/package.hpp"
#include "service/device.hpp"
#include "service/factlib.hpp"
#include "service/library.hpp"
#include "service/probe.hpp"
#include "service/progress.hpp"
#include "service/service.hpp"

namespace service {

void SetLogOutput() {
  // The last run's log stays as log.1 for whoever looks into a problem after a restart.
  if (base::Error err = base::StartLogFile("log")) {
    base::logf("error opening file: {}", err);  // still to standard error
    base::ExitProcess(1);
  }
  base::logLine("Log file opened");
}

void StartService() {
  SetLogOutput();
  base::logLine("Service started");
  fw::FwCheck();  // may end the program: without a package there is nothing to update from
  loadFactoryLib();
  loadLibraries();

  scanDeviceOnce();
  startDeviceProbeLoop();

  server::Router router = serviceRouter();
  std::thread([] { UpdateProgress(std::stop_token{}); }).detach();  // runs for the life of the program

  // The launcher opens the browser a few seconds after this, by which time we listen.
  OpenWebPageCh.send(true);

  for (std::string_view addr : ports) {
    base::logf("Try to listen on port {}", addr);
    server::HttpServer server(router);
    base::Error err = server.ListenAndServe(addr);
    base::logf("Error:  {}", err);
  }
}

}  // namespace service
