#include "service/service.hpp"

#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "service/probe.hpp"

namespace service {

base::Channel<bool> OpenWebPageCh(0);
std::atomic<int> WsConCnt{0};

const server::Upgrader upgrader{
    .writeBufferSize = 32768,
    .messageLimit = server::kMessageLimit,
    .sendLimits = {},
    .socketSendBuffer = 0,
    // Browsers always send Origin; tools that send none are local programs, not web pages.
    .checkOrigin = [](server::HttpRequest& r) { return !r.hasHeader("Origin") || r.header("Origin") == kPageOrigin; },
};

namespace {

std::mutex wsClientsMu;  // guards wsClients; never held while sending to a connection
// Never destroyed: connection tasks are detached and may unregister while the process exits.
std::unordered_map<server::Conn, bool>& wsClients = *new std::unordered_map<server::Conn, bool>;

// The codec reads null over a record as "no change", which would run the empty command; null is no
// envelope, so it is refused like any other message that is not an object.
bool isNull(std::string_view message) {
  auto first = message.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && message.substr(first, 4) == "null";
}

}  // namespace

void registerClient(const server::Conn& conn) {
  std::lock_guard lock(wsClientsMu);
  wsClients[conn] = true;
}

void unregisterClient(const server::Conn& conn) {
  std::lock_guard lock(wsClientsMu);
  wsClients.erase(conn);
}

std::vector<server::Conn> registeredClients() {
  std::lock_guard lock(wsClientsMu);
  std::vector<server::Conn> list;
  list.reserve(wsClients.size());
  for (const auto& [conn, _] : wsClients) list.push_back(conn);
  return list;
}

void dropClient(const server::Conn& conn) {
  unregisterClient(conn);
  conn->Close();
}

void broadcastLibChanged(std::string_view library, const server::Conn& except) {
  auto message = base::json::Encode(Command{"libChanged", std::string(library)});
  if (!message) {
    base::logf("Error marshalling libChanged: {}", message.error());
    return;
  }
  for (const server::Conn& conn : registeredClients()) {
    if (conn == except) continue;
    if (base::Error err = writeWS(conn, *message)) {
      base::logf("Error writing libChanged: {}", err);
      dropClient(conn);
    }
  }
}

base::Error writeWS(const server::Conn& conn, std::string_view message) { return conn->Send(std::string(message)); }

void sendEncoded(const server::Conn& conn, const base::Result<std::string>& encoded) {
  if (!encoded) {
    base::logf("Error marshalling response: {}", encoded.error());
    return;
  }
  if (base::Error err = writeWS(conn, *encoded)) base::logf("Error writing message: {}", err);
}

void sendReply(const server::Conn& conn, std::string command, std::string payload) {
  sendEncoded(conn, base::json::Encode(Command{std::move(command), std::move(payload)}));
}

void handleConnections(server::HttpRequest& request) { handleConnections(upgrader, request); }

void handleConnections(const server::Upgrader& with, server::HttpRequest& request) {
  auto upgraded = with.Upgrade(request);
  if (!upgraded) {
    base::logLine(upgraded.error().message());
    return;
  }
  const server::Conn conn = *upgraded;
  base::logf("Client connected {}", ++WsConCnt);
  registerClient(conn);

  base::Error readErr;
  std::set<std::string> toldNotices;
  for (;;) {
    Command cmd;
    {
      // The message goes before the command runs: an import's 27 MB are then held once, as the
      // envelope's payload.
      auto message = conn->Read();
      if (!message) {
        readErr = message.error();
        break;
      }
      base::logf("Received: {}\n", base::quoteForLog(*message));
      base::Error err = base::json::DecodeOver(*message, cmd);
      if (!err && isNull(*message)) err = base::Error("json: cannot unmarshal null into value of type service.Command");
      if (err) {
        base::logf("Error unmarshalling command: {}", err);
        continue;
      }
    }
    handleCommand(conn, cmd);
    tellPortNotices(conn, toldNotices);
  }

  base::logf("Client disconnected {}", --WsConCnt);
  base::logLine(readErr.message());
  unregisterClient(conn);
  conn->Close();
}

server::Router serviceRouter() { return serviceRouter(upgrader); }

server::Router serviceRouter(server::Upgrader with) {
  server::Router router;
  router.handle("/ws", [with = std::move(with)](server::HttpRequest& request) { handleConnections(with, request); });
  return router;
}

}  // namespace service
