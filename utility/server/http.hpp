#pragma once
// The HTTP and WebSocket server under the command service and the web host. Beast stays inside
// http.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "server/wsconn.hpp"

namespace server {

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

// One received HTTP request and the connection it came on, until a handler answers it or
// takes the connection over (WebSocket upgrade).
class HttpRequest {
 public:
  struct Impl;
  explicit HttpRequest(std::unique_ptr<Impl> impl);
  ~HttpRequest();

  std::string_view path() const;  // the target without its query, still percent-encoded
  // Empty when the header is absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  // Answers the request; the connection then stays open for the next request when the client
  // asked for keep-alive. A HEAD request gets the header only, with the body's length.
  base::Error respond(int status, std::string_view contentType, std::string body,
                      std::initializer_list<HttpHeader> headers = {});
  // The same with headers chosen at run time.
  base::Error respond(int status, std::string_view contentType, std::string body, std::span<const HttpHeader> headers);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using HttpHandler = std::function<void(HttpRequest&)>;

// Exact paths to handlers; every other path goes to the fallback, or is answered 404 without one.
class Router {
 public:
  void handle(std::string path, HttpHandler handler);
  void fallback(HttpHandler handler);
  const HttpHandler* find(std::string_view path) const;
  // A header that every response through this router carries, the server's own refusals too.
  void always(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& alwaysHeaders() const { return always_; }

 private:
  std::map<std::string, HttpHandler, std::less<>> routes_;
  HttpHandler fallback_;
  std::vector<std::pair<std::string, std::string>> always_;
};

// What one listener lets its connections hold, so that threads and descriptors stay bounded
// whatever a local process opens. A browser opens at most 6 connections to one host and one
// WebSocket per page, so 64 serve several browsers and windows at once; at 64 per port the
// program's two ports stay far below the usual limit of 1,024 descriptors, with the library's
// files and the module's port open beside them.
struct HttpLimits {
  std::size_t maxConnections = 64;  // beyond it a new connection is answered 503 and closed
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);  // a request's header, once begun
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);    // between keep-alive requests
  // A response's write that makes no progress for this long ends the connection.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
};

// True when a Host header names this machine's loopback as a page would reach it: 127.0.0.1 or
// localhost, at `port` or with no port. Anything else is another name that resolved here (DNS
// rebinding) or a forged request.
bool IsLocalHost(std::string_view host, std::uint16_t port);

// A listener on 127.0.0.1 that gives each connection a task of its own. A request whose Host is
// not local is answered 421 (403 for a WebSocket upgrade).
class HttpServer {
 public:
  explicit HttpServer(Router router, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `addr` is ":PORT" (port 0 picks a free one). Binds the loopback address only: the browser
  // runs on this machine and nothing else should reach the service.
  base::Error Listen(std::string_view addr);
  std::uint16_t port() const;
  // Accepts until the listener fails or Stop is called; always returns the error that ended it.
  base::Error Serve();
  base::Error ListenAndServe(std::string_view addr);
  // Ends Serve from another task. Connections already accepted go on.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Upgrader {
  // Beast reads frames straight into the message, so only the write side has a buffer to size.
  std::size_t writeBufferSize = 0;
  std::size_t messageLimit = kMessageLimit;
  SendLimits sendLimits;
  // The socket's send buffer in bytes; 0 leaves the system's, which grows to megabytes (tests
  // shrink it so that a page that stops reading shows at once).
  int socketSendBuffer = 0;
  // True when a request with this Origin header (empty when absent) may upgrade.
  std::function<bool(HttpRequest&)> checkOrigin;

  // Turns the request into a WebSocket. On failure the HTTP request has been answered with an
  // error status (403 for a refused origin).
  base::Result<Conn> Upgrade(HttpRequest& request) const;
};

}  // namespace server
