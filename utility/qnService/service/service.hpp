#pragma once
// The command service: WebSocket connections on /ws, the command table, and the replies.

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "server/http.hpp"
#include "service/command.hpp"
#include "service/conn.hpp"

namespace service {

// Listen addresses, tried in this order. Only the first is known to the page.
inline constexpr std::array<std::string_view, 5> ports = {":8888", ":8889", ":8890", ":8891", ":8892"};

// The origin of the local web host; the only page allowed to open a WebSocket.
inline constexpr std::string_view kPageOrigin = "http://127.0.0.1:3000";

// Service ready (sent just before listening) -> the launcher's browser task. Hand-over.
extern base::Channel<bool> OpenWebPageCh;

// Open connections; the launcher's watchdog reads it.
extern std::atomic<int> WsConCnt;

extern const server::Upgrader upgrader;

// Prepares the shared state, signals OpenWebPageCh, then serves on the first port of `ports`
// that can be listened on. Returns only when none could. (start.cpp)
void StartService();

// Opens a fresh file "log" (the previous one kept as log.1) and sends every later log line
// there; ends the process with status 1 when it cannot. (start.cpp)
void SetLogOutput();

// The /ws handler: upgrades the request with `with` (`upgrader` unless given) and runs the
// connection's read loop to its end.
void handleConnections(server::HttpRequest& request);
void handleConnections(const server::Upgrader& with, server::HttpRequest& request);

// The router the service serves: /ws only. Tests pass an upgrader with other limits.
server::Router serviceRouter();
server::Router serviceRouter(server::Upgrader with);

void handleCommand(const server::Conn& conn, const Command& cmd);
void handleUnknownCommand(const server::Conn& conn, const std::string& name);

// The connection registry. Each connection holds its own write lock.
void registerClient(const server::Conn& conn);
void unregisterClient(const server::Conn& conn);
// A copy of the registered connections, taken under the registry lock.
std::vector<server::Conn> registeredClients();
// Drops a connection whose write failed: unregisters and closes it.
void dropClient(const server::Conn& conn);

// The libraries that "libChanged" names.
inline constexpr std::string_view kSoundLibrary = "sound";
inline constexpr std::string_view kWaveLibrary = "wave";
// Tells every registered connection but `except` (every one when null) that a library changed,
// as {"command":"libChanged","payload":library}, so that other pages read it again. A page that
// cannot take it is dropped, as the progress broadcast drops one.
void broadcastLibChanged(std::string_view library, const server::Conn& except = nullptr);

}  // namespace service
