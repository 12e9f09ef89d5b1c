#include "service/http.hpp"

#include <charconv>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// All WebSocket I/O runs on this one thread; the tasks that read and write only wait for it.
// Beast allows one read and one write in flight on a stream, but not from two threads at once.
struct NetThread {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
  std::jthread thread{[this] { ioc.run(); }};
};

net::io_context& netContext() {
  static NetThread* net = new NetThread;  // never stopped: connections live until the process ends
  return net->ioc;
}

// The state of one accepted TCP connection while it speaks HTTP.
struct HttpConn {
  explicit HttpConn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  bool taken = false;  // handed over to a WebSocket
};

}  // namespace

// ---- HttpRequest

struct HttpRequest::Impl {
  HttpConn& conn;
  http::request<http::string_body> req;
  std::string path;
  bool answered = false;
};

HttpRequest::HttpRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  std::string_view target(impl_->req.target().data(), impl_->req.target().size());
  impl_->path = std::string(target.substr(0, target.find('?')));
}
HttpRequest::~HttpRequest() = default;

std::string_view HttpRequest::path() const { return impl_->path; }

std::string_view HttpRequest::header(std::string_view name) const {
  auto it = impl_->req.find(beast::string_view(name.data(), name.size()));
  if (it == impl_->req.end()) return {};
  return {it->value().data(), it->value().size()};
}
bool HttpRequest::hasHeader(std::string_view name) const {
  return impl_->req.find(beast::string_view(name.data(), name.size())) != impl_->req.end();
}

base::Error HttpRequest::respond(int status, std::string_view contentType, std::string body,
                                 std::initializer_list<HttpHeader> headers) {
  if (impl_->conn.taken) return base::Error("http: connection has been hijacked");
  auto fill = [&](auto& res) {
    res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
    res.set("X-Content-Type-Options", "nosniff");
    for (const HttpHeader& h : headers) {
      res.set(beast::string_view(h.name.data(), h.name.size()), beast::string_view(h.value.data(), h.value.size()));
    }
    res.keep_alive(impl_->req.keep_alive());
  };
  impl_->answered = true;
  error_code ec;
  if (impl_->req.method() == http::verb::head) {
    http::response<http::empty_body> res{static_cast<http::status>(status), impl_->req.version()};
    fill(res);
    res.content_length(body.size());
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(impl_->conn.socket, sr, ec);
  } else {
    http::response<http::string_body> res{static_cast<http::status>(status), impl_->req.version()};
    fill(res);
    res.body() = std::move(body);
    res.prepare_payload();
    http::write(impl_->conn.socket, res, ec);
  }
  if (ec) return base::errorf("http: write response: {}", ec.message());
  return {};
}

// ---- Router

void Router::handle(std::string path, HttpHandler handler) { routes_[std::move(path)] = std::move(handler); }

void Router::fallback(HttpHandler handler) { fallback_ = std::move(handler); }

const HttpHandler* Router::find(std::string_view path) const {
  auto it = routes_.find(path);
  if (it != routes_.end()) return &it->second;
  return fallback_ ? &fallback_ : nullptr;
}

// ---- HttpServer

namespace {

void serveConnection(const std::shared_ptr<const Router>& router, tcp::socket socket) {
  HttpConn conn(std::move(socket));
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    error_code ec;
    http::read(conn.socket, conn.buffer, parser, ec);
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset) break;
    if (ec) {
      http::response<http::string_body> res{http::status::bad_request, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = "400 Bad Request";
      res.prepare_payload();
      http::write(conn.socket, res, ec);
      break;
    }
    HttpRequest request(std::make_unique<HttpRequest::Impl>(HttpRequest::Impl{conn, parser.release(), {}}));
    if (const HttpHandler* handler = router->find(request.path())) {
      (*handler)(request);
    } else {
      request.respond(404, "text/plain; charset=utf-8", "404 page not found\n");
    }
    if (conn.taken) return;
    if (!request.impl().answered) request.respond(200, "text/plain; charset=utf-8", "");
    if (!request.impl().req.keep_alive()) break;
  }
  error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn.socket.close(ignored);
}

bool temporaryAcceptError(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_reset || ec.value() == ENFILE;
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Router> router;
  net::io_context ioc{1};  // only for the acceptor's synchronous calls
  tcp::acceptor acceptor{ioc};
  std::string addr;

  // Stop runs in another task than the blocked accept: it only shuts the socket down, by its
  // number, and only while the acceptor still owns that number.
  std::mutex closeMu;  // guards the three below
  int fd = -1;
  bool closed = false;
  bool stopped = false;

  void close() {
    std::lock_guard lock(closeMu);
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
  }
  bool isStopped() {
    std::lock_guard lock(closeMu);
    return stopped;
  }
};

HttpServer::HttpServer(Router router) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::make_shared<const Router>(std::move(router));
}
HttpServer::~HttpServer() = default;

base::Error HttpServer::Listen(std::string_view addr) {
  std::string_view portText = addr.substr(addr.rfind(':') + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return base::errorf("listen tcp {}: invalid port", addr);
  }
  tcp::endpoint ep(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  impl_->addr = fmt::format("127.0.0.1:{}", port);
  auto fail = [&](std::string_view op, const error_code& ec) {
    error_code ignored;
    impl_->acceptor.close(ignored);
    return base::errorf("listen tcp {}: {}: {}", impl_->addr, op, ec.message());
  };
  error_code ec;
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
#ifdef _WIN32
  impl_->acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  // Lets a restarted program take its port back while old connections sit in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (ec) return fail("setsockopt", ec);
  impl_->acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  std::lock_guard lock(impl_->closeMu);
  impl_->fd = impl_->acceptor.native_handle();
  impl_->closed = false;
  return {};
}

std::uint16_t HttpServer::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

base::Error HttpServer::Serve() {
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    tcp::socket socket(net::make_strand(netContext()));
    error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (impl_->isStopped()) {
      impl_->close();
      return base::Error("http: Server closed");
    }
    if (ec) {
      if (temporaryAcceptError(ec)) {
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      impl_->close();
      return base::errorf("accept tcp {}: {}", impl_->addr, ec.message());
    }
    delay = std::chrono::milliseconds(5);
    socket.set_option(tcp::no_delay(true), ec);
    std::jthread(serveConnection, impl_->router, std::move(socket)).detach();  // ends with its connection
  }
}

base::Error HttpServer::ListenAndServe(std::string_view addr) {
  if (base::Error err = Listen(addr)) return err;
  return Serve();
}

void HttpServer::Stop() {
  std::lock_guard lock(impl_->closeMu);
  impl_->stopped = true;
  // Shutting the listening socket down wakes the blocked accept.
  if (!impl_->closed && impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

// ---- WsConn

struct WsConn::Impl {
  explicit Impl(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::mutex writeMu;  // Beast allows one write in flight; callers' locks may be replaced under them
};

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;

base::Result<std::string> WsConn::Read() {
  std::string message;
  auto buffer = net::dynamic_buffer(message);  // the message grows in place: no copy of big imports
  std::promise<error_code> done;
  auto result = done.get_future();
  net::dispatch(impl_->ws.get_executor(), [this, &buffer, done = std::move(done)]() mutable {
    impl_->ws.async_read(buffer,
                         [done = std::move(done)](error_code ec, std::size_t) mutable { done.set_value(ec); });
  });
  if (error_code ec = result.get()) return base::fail(base::errorf("websocket: read: {}", ec.message()));
  return message;
}

base::Error WsConn::WriteText(std::string_view message) {
  std::lock_guard lock(impl_->writeMu);
  std::promise<error_code> done;
  auto result = done.get_future();
  net::dispatch(impl_->ws.get_executor(), [this, message, done = std::move(done)]() mutable {
    impl_->ws.text(true);
    impl_->ws.async_write(net::buffer(message.data(), message.size()),
                          [done = std::move(done)](error_code ec, std::size_t) mutable { done.set_value(ec); });
  });
  if (error_code ec = result.get()) return base::errorf("websocket: write: {}", ec.message());
  return {};
}

void WsConn::Close() {
  net::dispatch(impl_->ws.get_executor(), [self = shared_from_this()] {
    auto& socket = beast::get_lowest_layer(self->impl_->ws);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

// ---- Upgrader

base::Result<Conn> Upgrader::Upgrade(HttpRequest& request) const {
  if (checkOrigin && !checkOrigin(request)) {
    request.respond(403, "text/plain; charset=utf-8", "Forbidden\n");
    return base::fail(base::Error("websocket: request origin not allowed"));
  }
  HttpRequest::Impl& r = request.impl();
  auto impl = std::make_unique<WsConn::Impl>(std::move(r.conn.socket));
  r.conn.taken = true;
  auto& ws = impl->ws;
  if (writeBufferSize > 0) ws.write_buffer_bytes(writeBufferSize);
  ws.read_message_max(0);  // whole WAV files arrive as one message; no size limit
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "quillon");
  }));
  error_code ec;
  ws.accept(r.req, ec);  // a request that is no upgrade is answered 400 here
  if (ec) {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    return base::fail(base::errorf("websocket: upgrade: {}", ec.message()));
  }
  return std::make_shared<WsConn>(std::move(impl));
}

}  // namespace service
