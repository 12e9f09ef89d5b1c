#include "service/service.hpp"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "service/device.hpp"
#include "service/factlib.hpp"
#include "service/library.hpp"
#include "service/probe.hpp"
#include "service/progress.hpp"

namespace service {

base::Channel<bool> OpenWebPageCh(0);
std::atomic<int> WsConCnt{0};

const Upgrader upgrader{
    .writeBufferSize = 32768,
    // Browsers always send Origin; tools that send none are local programs, not web pages.
    .checkOrigin = [](HttpRequest& r) { return !r.hasHeader("Origin") || r.header("Origin") == kPageOrigin; },
};

namespace {

std::mutex wsClientsMu;  // guards wsClients and wsWriteMu; never held while writing to a connection
std::unordered_map<Conn, bool> wsClients;
std::unordered_map<Conn, std::shared_ptr<std::mutex>> wsWriteMu;

std::jthread progressTask;  // runs for the life of the program

// The connection's write lock, created when missing. Call with wsClientsMu held.
std::shared_ptr<std::mutex> writeMuLocked(const Conn& conn) {
  auto& mu = wsWriteMu[conn];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

}  // namespace

std::shared_ptr<std::mutex> getConnWriteMu(const Conn& conn) {
  std::lock_guard lock(wsClientsMu);
  return writeMuLocked(conn);
}

void registerClient(const Conn& conn) {
  std::lock_guard lock(wsClientsMu);
  wsClients[conn] = true;
  writeMuLocked(conn);
}

void unregisterClient(const Conn& conn) {
  std::lock_guard lock(wsClientsMu);
  wsClients.erase(conn);
  wsWriteMu.erase(conn);
}

std::vector<Conn> registeredClients() {
  std::lock_guard lock(wsClientsMu);
  std::vector<Conn> list;
  list.reserve(wsClients.size());
  for (const auto& [conn, _] : wsClients) list.push_back(conn);
  return list;
}

void dropClient(const Conn& conn) {
  std::lock_guard lock(wsClientsMu);
  wsClients.erase(conn);
  conn->Close();  // only queues the close on the network thread
  wsWriteMu.erase(conn);
}

base::Error writeWS(const Conn& conn, std::string_view message) {
  std::shared_ptr<std::mutex> mu = getConnWriteMu(conn);
  std::lock_guard lock(*mu);
  return conn->WriteText(message);
}

void sendEncoded(const Conn& conn, const base::Result<std::string>& encoded) {
  if (!encoded) {
    base::logf("Error marshalling response: {}", encoded.error());
    return;
  }
  if (base::Error err = writeWS(conn, *encoded)) base::logf("Error writing message: {}", err);
}

void sendReply(const Conn& conn, std::string command, std::string payload) {
  sendEncoded(conn, base::json::Encode(Command{std::move(command), std::move(payload)}));
}

void handleConnections(HttpRequest& request) {
  auto upgraded = upgrader.Upgrade(request);
  if (!upgraded) {
    base::logLine(upgraded.error().message());
    return;
  }
  const Conn conn = *upgraded;
  base::logf("Client connected {}", ++WsConCnt);
  registerClient(conn);

  base::Error readErr;
  for (;;) {
    auto message = conn->Read();
    if (!message) {
      readErr = message.error();
      break;
    }
    base::logf("Received: {}\n", *message);
    Command cmd;
    if (base::Error err = base::json::DecodeOver(*message, cmd)) {
      base::logf("Error unmarshalling command: {}", err);
      continue;
    }
    handleCommand(conn, cmd);
  }

  base::logf("Client disconnected {}", --WsConCnt);
  base::logLine(readErr.message());
  unregisterClient(conn);
  conn->Close();
}

Router serviceRouter() {
  Router router;
  router.handle("/ws", handleConnections);
  return router;
}

void SetLogOutput() {
  if (base::Error err = base::LogToFile("log")) {
    fmt::print(stderr, "error opening file: {}\n", err);
    base::ExitProcess(1);
  }
  base::logLine("Log file opened");
}

void StartService() {
  SetLogOutput();
  base::logLine("Service started");
  loadFactoryLib();
  loadLibraries();

  scanDeviceOnce();
  startDeviceProbeLoop();

  Router router = serviceRouter();
  progressTask = std::jthread([](std::stop_token stop) { UpdateProgress(stop); });

  // The launcher opens the browser a few seconds after this, by which time we listen.
  OpenWebPageCh.send(true);

  for (std::string_view addr : ports) {
    base::logf("Try to listen on port {}", addr);
    HttpServer server(router);
    base::Error err = server.ListenAndServe(addr);
    base::logf("Error:  {}", err);
  }
}

}  // namespace service
