#pragma once
// The command service: WebSocket connections on /ws, the command table, and the replies.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "service/command.hpp"
#include "service/http.hpp"

namespace service {

// Listen addresses, tried in this order. Only the first is known to the page.
inline constexpr std::array<std::string_view, 5> ports = {":8888", ":8889", ":8890", ":8891", ":8892"};

// The origin of the local web host; the only page allowed to open a WebSocket.
inline constexpr std::string_view kPageOrigin = "http://127.0.0.1:3000";

// Service ready (sent just before listening) -> the launcher's browser task. Hand-over.
extern base::Channel<bool> OpenWebPageCh;

// Open connections; the launcher's watchdog reads it.
extern std::atomic<int> WsConCnt;

extern const Upgrader upgrader;

// Prepares the shared state, signals OpenWebPageCh, then serves on the first port of `ports`
// that can be listened on. Returns only when none could.
void StartService();

// Opens the file "log" (emptied) and sends every later log line there; ends the process with
// status 1 when it cannot.
void SetLogOutput();

// The /ws handler: upgrades the request and runs the connection's read loop to its end.
void handleConnections(HttpRequest& request);

// The router the service serves: /ws only.
Router serviceRouter();

void handleCommand(const Conn& conn, const Command& cmd);
void handleUnknownCommand(const Conn& conn, const std::string& name);

// Sends one message to `conn` under its write lock. Every message to a connection goes here.
base::Error writeWS(const Conn& conn, std::string_view message);

// Sends an encoded reply; an encoding or write failure is logged as handlers log them.
void sendEncoded(const Conn& conn, const base::Result<std::string>& encoded);
// Encodes and sends a reply envelope.
void sendReply(const Conn& conn, std::string command, std::string payload);

// The connection registry.
std::shared_ptr<std::mutex> getConnWriteMu(const Conn& conn);
void registerClient(const Conn& conn);
void unregisterClient(const Conn& conn);
// A copy of the registered connections, taken under the registry lock.
std::vector<Conn> registeredClients();
// Drops a connection whose write failed: unregisters and closes it.
void dropClient(const Conn& conn);

}  // namespace service
