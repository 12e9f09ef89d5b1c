#pragma once
// A WebSocket client for tests, over loopback, with time-outs on every wait.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace testsupport {

class WsClient {
 public:
  struct Impl;
  // ws://127.0.0.1:port/ws; an empty origin sends no Origin header. A `receiveBuffer` above 0
  // sets the socket's receive buffer before connecting (a page that reads slowly or never).
  static base::Result<WsClient> Connect(std::uint16_t port, std::string origin = "", int receiveBuffer = 0);
  // The HTTP status the server answers an upgrade request with (101 when it upgrades).
  // Connects as soon as a server listens on `port`; nothing when none does within `timeout`.
  static std::optional<WsClient> ConnectWhenListening(std::uint16_t port, std::chrono::milliseconds timeout);
  static int HandshakeStatus(std::uint16_t port, std::string origin, std::string path = "/ws");

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  base::Error Send(std::string_view text);
  // The next message; an error after `timeout` (the read stays pending for the next call) or
  // when the connection ends.
  base::Result<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Every message that arrives within `quiet` of the previous one.
  std::vector<std::string> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // Drops the TCP connection without a close frame, as a crashed browser does.
  void Abort();

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A WebSocket opened by hand over a plain socket, for frames no well-behaved client sends.
class RawWsClient {
 public:
  // Connects to ws://127.0.0.1:port/ws (no Origin header) and completes the upgrade.
  static base::Result<RawWsClient> Connect(std::uint16_t port);
  RawWsClient(RawWsClient&& other) noexcept;
  RawWsClient& operator=(RawWsClient&&) = delete;
  ~RawWsClient();

  // A client frame's header (masked, with the key 0, so the payload goes as it is) announcing
  // `length` payload bytes.
  static std::string FrameHeader(int opcode, bool fin, std::uint64_t length);
  // A whole text frame.
  static std::string TextFrame(std::string_view payload, bool fin = true);

  base::Error Write(std::string_view bytes);
  // The code of the server's close frame, skipping any data frames before it; an error when
  // the connection ends without one or nothing comes within `timeout`.
  base::Result<int> CloseCode(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  explicit RawWsClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;  // bytes read past the upgrade's answer
};

// One plain HTTP GET; returns the status (0 when the request failed) and the body.
std::pair<int, std::string> HttpGet(std::uint16_t port, std::string target);

struct HttpReply {
  int status = 0;                              // 0 when the request failed or no answer came within 5 s
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP request with any method and a target sent exactly as given, with `headers` besides
// Host.
HttpReply HttpFetch(std::uint16_t port, std::string method, std::string target,
                    const std::map<std::string, std::string>& headers = {});

}  // namespace testsupport
