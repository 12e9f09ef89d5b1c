#include "server/http.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.hpp"
#include "base/memory.hpp"

namespace server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The home of accepted sockets while they speak HTTP, with synchronous calls only: nobody runs
// it. Never destroyed, as connections outlive the server that accepted them. A WebSocket moves
// its socket to an io_context of its own.
net::io_context& socketContext() {
  static auto* ioc = new net::io_context;
  return *ioc;
}

using Clock = std::chrono::steady_clock;

// A connection's socket, non-blocking, with every wait a poll bounded by a deadline: no peer
// holds the connection's task longer than the time-outs allow. Beast reads and writes it as a
// synchronous stream.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  TimedSocket(tcp::socket& s, std::chrono::milliseconds writeTimeout) : s_(s), writeTimeout_(writeTimeout) {}
  executor_type get_executor() { return s_.get_executor(); }

  // Reads fail with timed_out once `t` has passed.
  void readBy(Clock::time_point t) { readBy_ = t; }

  // Waits until a byte can be read or `t` passes; false on time-out or error.
  bool waitReadable(Clock::time_point t, error_code& ec) { return wait(POLLIN, t, ec); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = s_.read_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!wait(POLLIN, readBy_, ec)) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Each write may wait for the peer as long as the write time-out, counted afresh whenever
  // the peer takes some bytes.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = s_.write_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!wait(POLLOUT, Clock::now() + writeTimeout_, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool wait(short events, Clock::time_point deadline, error_code& ec) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ec = net::error::timed_out;
        return false;
      }
      const int ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
#ifdef _WIN32
      WSAPOLLFD p{s_.native_handle(), events, 0};
      const int r = ::WSAPoll(&p, 1, ms);
      if (r < 0) {
        ec = error_code(::WSAGetLastError(), boost::system::system_category());
        return false;
      }
#else
      pollfd p{s_.native_handle(), events, 0};
      const int r = ::poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
#endif
      if (r > 0) {
        ec = {};
        return true;
      }
    }
  }

  tcp::socket& s_;
  const std::chrono::milliseconds writeTimeout_;
  Clock::time_point readBy_ = Clock::time_point::max();
};

// The state of one accepted TCP connection while it speaks HTTP.
struct HttpConn {
  HttpConn(tcp::socket s, const HttpLimits& limits, std::shared_ptr<net::io_context> c = nullptr)
      : context(std::move(c)), socket(std::move(s)), stream(socket, limits.writeTimeout) {}
  // Windows: the socket's own io_context, which a WebSocket goes on running it on (Winsock
  // cannot move a socket to another one). Elsewhere the socket is in socketContext().
  std::shared_ptr<net::io_context> context;
  tcp::socket socket;
  TimedSocket stream;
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
  const Router* router = nullptr;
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
  return respond(status, contentType, std::move(body), std::span<const HttpHeader>(headers.begin(), headers.size()));
}

base::Error HttpRequest::respond(int status, std::string_view contentType, std::string body,
                                 std::span<const HttpHeader> headers) {
  if (impl_->conn.taken) return base::Error("http: connection has been hijacked");
  auto fill = [&](auto& res) {
    res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
    res.set("X-Content-Type-Options", "nosniff");
    if (impl_->router) {
      for (const auto& [name, value] : impl_->router->alwaysHeaders()) res.set(name, value);
    }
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
    http::write_header(impl_->conn.stream, sr, ec);
  } else {
    http::response<http::string_body> res{static_cast<http::status>(status), impl_->req.version()};
    fill(res);
    res.body() = std::move(body);
    res.prepare_payload();
    http::write(impl_->conn.stream, res, ec);
  }
  if (ec) return base::errorf("http: write response: {}", ec.message());
  return {};
}

// ---- Router

void Router::handle(std::string path, HttpHandler handler) { routes_[std::move(path)] = std::move(handler); }

void Router::fallback(HttpHandler handler) { fallback_ = std::move(handler); }

void Router::always(std::string name, std::string value) { always_.emplace_back(std::move(name), std::move(value)); }

const HttpHandler* Router::find(std::string_view path) const {
  auto it = routes_.find(path);
  if (it != routes_.end()) return &it->second;
  return fallback_ ? &fallback_ : nullptr;
}

// ---- HttpServer

bool IsLocalHost(std::string_view host, std::uint16_t port) {
  std::string_view name = host, portText;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
    unsigned p = 0;
    auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    if (err != std::errc() || end != portText.data() + portText.size() || p != port) return false;
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto is = [&](std::string_view want) {
    return name.size() == want.size() &&
           std::equal(name.begin(), name.end(), want.begin(), [&](char a, char b) { return lower(a) == b; });
  };
  return is("127.0.0.1") || is("localhost");
}

namespace {

// Answers with `status` and ends the connection; for requests the server refuses itself.
void refuse(const Router& router, HttpConn& conn, unsigned version, http::status status, std::string_view text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : router.alwaysHeaders()) res.set(name, value);
  res.set(http::field::connection, "close");
  res.body() = fmt::format("{} {}\n", static_cast<unsigned>(status), text);
  res.prepare_payload();
  error_code ignored;
  http::write(conn.stream, res, ignored);
}

void serveRequests(const Router& router, const HttpLimits& limits, HttpConn& conn) {
  error_code ec;
  conn.socket.non_blocking(true, ec);
  if (ec) return;
  const std::uint16_t localPort = conn.socket.local_endpoint(ec).port();
  if (ec) return;
  // A new connection has the header time-out from its start; a kept-alive one may wait idle
  // for its next request, and then has the header time-out from that request's first byte.
  auto headerBy = Clock::now() + limits.headerTimeout;
  for (bool first = true;; first = false) {
    if (!first) {
      if (conn.buffer.size() == 0 && !conn.stream.waitReadable(Clock::now() + limits.idleTimeout, ec)) break;
      headerBy = Clock::now() + limits.headerTimeout;
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    conn.stream.readBy(headerBy);
    http::read_header(conn.stream, conn.buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      conn.stream.readBy(Clock::now() + limits.headerTimeout);  // the body, at most 1 MB, as promptly
      http::read(conn.stream, conn.buffer, parser, ec);
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::timed_out) {
      break;
    }
    if (ec) {
      refuse(router, conn, 11, http::status::bad_request, "Bad Request");
      break;
    }
    const auto& req = parser.get();
    const auto host = req[http::field::host];
    if (!IsLocalHost(std::string_view(host.data(), host.size()), localPort)) {
      // A page served from another name that resolves here must not read ours or open the service.
      base::logf("http: refused a request for host {} on port {}", base::quoteForLog({host.data(), host.size()}),
                 localPort);
      if (websocket::is_upgrade(req)) {
        refuse(router, conn, req.version(), http::status::forbidden, "Forbidden");
      } else {
        refuse(router, conn, req.version(), http::status::misdirected_request, "Misdirected Request");
      }
      break;
    }
    HttpRequest request(
        std::make_unique<HttpRequest::Impl>(HttpRequest::Impl{conn, parser.release(), {}, false, &router}));
    if (const HttpHandler* handler = router.find(request.path())) {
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

// The connection's task. Whatever it throws (a handler, or the system out of descriptors,
// threads or memory while a connection is set up) ends this connection, never the process.
void serveConnection(const std::shared_ptr<const Router>& router, const HttpLimits& limits, tcp::socket socket,
                     std::shared_ptr<net::io_context> context) {
  try {
    HttpConn conn(std::move(socket), limits, std::move(context));
    serveRequests(*router, limits, conn);
  } catch (const std::exception& e) {
    base::logf("http: connection ended: {}", e.what());
  }
}

// Beyond the bound: a short answer, written only as far as the socket takes it at once, and
// the connection is closed.
void refuseBusy(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nRetry-After: 10\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
  error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(net::buffer(kBusy), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool temporaryAcceptError(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory || ec == net::error::connection_reset ||
         ec.value() == ENFILE;
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Router> router;
  HttpLimits limits;
  // Connections whose task runs; shared with the tasks, which outlive the server.
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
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

HttpServer::HttpServer(Router router, HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::make_shared<const Router>(std::move(router));
  impl_->limits = limits;
  // The accepted sockets' home is made here, not by the first accept: its descriptors then
  // exist before anyone counts what a connection leaves behind.
  socketContext();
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
  impl_->addr = fmt::format("127.0.0.1:{}", HttpServer::port());  // the port it got, when asked for any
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
  bool acceptFailing = false, full = false;  // each logged once when it begins
  for (;;) {
#ifdef _WIN32
    auto context = std::make_shared<net::io_context>();
    tcp::socket socket(*context);
#else
    std::shared_ptr<net::io_context> context;
    tcp::socket socket(socketContext());
#endif
    error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (impl_->isStopped()) {
      impl_->close();
      return base::Error("http: Server closed");
    }
    if (ec) {
      if (temporaryAcceptError(ec)) {
        // Out of descriptors or memory: the connection waits in the backlog until some are back.
        if (!acceptFailing) base::logf("accept tcp {}: {}; trying again", impl_->addr, ec.message());
        acceptFailing = true;
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      impl_->close();
      return base::errorf("accept tcp {}: {}", impl_->addr, ec.message());
    }
    if (acceptFailing) base::logf("accept tcp {}: accepting again", impl_->addr);
    acceptFailing = false;
    delay = std::chrono::milliseconds(5);
    if (impl_->open->load() >= impl_->limits.maxConnections) {
      if (!full) {
        base::logf("http {}: {} connections open; refusing new ones until one ends", impl_->addr,
                   impl_->limits.maxConnections);
      }
      full = true;
      refuseBusy(socket);
      continue;
    }
    full = false;
    socket.set_option(tcp::no_delay(true), ec);
    ++*impl_->open;
    try {
      std::thread([router = impl_->router, limits = impl_->limits, open = impl_->open, s = std::move(socket),
                   context = std::move(context)]() mutable {
        serveConnection(router, limits, std::move(s), std::move(context));
        --*open;
      }).detach();  // ends with its connection
    } catch (const std::system_error& e) {
      --*impl_->open;  // the socket went with the task that never started
      base::logf("http {}: cannot start a connection's task: {}", impl_->addr, e.what());
    }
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
#ifdef _WIN32
  // Winsock's accept does not wake for a shutdown; a connection of our own wakes it, and Serve
  // then sees the stop and drops it.
  if (!impl_->closed && impl_->fd >= 0) {
    error_code ec;
    const auto ep = impl_->acceptor.local_endpoint(ec);
    if (!ec) {
      net::io_context io;
      tcp::socket wake(io);
      wake.connect(tcp::endpoint(net::ip::address_v4::loopback(), ep.port()), ec);
    }
  }
#else
  if (!impl_->closed && impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
#endif
}

// ---- WsConn
//
// Each connection runs its stream on an io_context of its own, and exactly one thread at a time
// runs it (holds the "runner" role, under `mu`): the connection's reader while it waits for a
// message, a sender that finds nobody running it (it writes at once, in its own thread, and
// never waits for the peer), or the connection's standby writer, which takes over whatever a
// slow peer leaves unwritten. So a command's round trip needs no hop to another thread, and
// Beast's rule holds: one read and one write at a time, never from two threads at once.

namespace {
std::atomic<std::uint64_t> lastConnId{0};

// How long a closing handshake that a read began may wait for the page to hang up.
constexpr auto kClosingTimeout = std::chrono::seconds(5);
}  // namespace

struct WsConn::Impl {
  using Clock = std::chrono::steady_clock;
  struct Queued {
    std::string text;
    Clock::time_point at;
  };
  enum class Runner { None, Reader, Sender, Standby };

  Impl(int fd, SendLimits l, std::size_t max) : limits(l), messageLimit(max) {
    beast::get_lowest_layer(ws).assign(tcp::v4(), fd);
  }
  // The socket stays on the io_context it was accepted on (Windows), which becomes this one's.
  Impl(std::shared_ptr<net::io_context> context, tcp::socket socket, SendLimits l, std::size_t max)
      : home(std::move(context)), ioc(*home), ws(std::move(socket)), limits(l), messageLimit(max) {}

  std::shared_ptr<net::io_context> home = std::make_shared<net::io_context>();
  net::io_context& ioc = *home;  // first: it outlives the objects below, which use it
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  websocket::stream<tcp::socket> ws{ioc};  // touched only by the runner
  const SendLimits limits;
  const std::size_t messageLimit;
  const std::uint64_t id = ++lastConnId;

  // The connection's one lock, its write lock: the queue, the runner role and the flags below.
  // Never held while the stream is used.
  std::mutex mu;
  std::condition_variable readerCv;   // the role was given up while the reader wants it
  std::condition_variable standbyCv;  // the standby is wanted, or the connection is gone
  Runner runner = Runner::None;
  bool readerWants = false;    // the reader waits for the role
  bool standbyCalled = false;  // work is left that nobody runs
  bool finished = false;       // the connection is gone; the standby drains and ends
  int posted = 0;              // work handed to the runner and not yet started
  std::deque<Queued> queue;    // the front is being written while `writing`
  // What the queue holds, by the bound: messages larger than it, and the bytes of the others.
  std::size_t bigQueued = 0;
  std::size_t smallQueuedBytes = 0;
  bool writing = false;
  std::uint64_t writeSeq = 0;  // counts the writes started, to tell one from the next
  bool closed = false;
  std::string failure;  // why sends fail once closed

  // Marks the connection closed and drops the queue, but for a message being written, which
  // the write's end drops; false when it already was closed. Call with `mu`.
  bool markClosedLocked(std::string why) {
    if (closed) return false;
    closed = true;
    failure = std::move(why);
    dropQueueLocked();
    return true;
  }
  void dropQueueLocked() {
    auto keep = writing && !queue.empty() ? 1 : 0;
    queue.erase(queue.begin() + keep, queue.end());
    bigQueued = smallQueuedBytes = 0;
    if (keep) countLocked(queue.front().text, true);
  }
  void countLocked(const std::string& text, bool in) {
    if (text.size() > limits.maxQueuedBytes) {
      bigQueued = in ? bigQueued + 1 : bigQueued - 1;
    } else {
      smallQueuedBytes = in ? smallQueuedBytes + text.size() : smallQueuedBytes - text.size();
    }
  }
  bool workLeftLocked() const { return writing || posted > 0; }

  // By the runner.
  void closeSocket() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Gives the role up; the standby takes over work that is left, unless the reader comes.
  void releaseRole() {
    std::lock_guard lock(mu);
    runner = Runner::None;
    if (readerWants) {
      readerCv.notify_one();
    } else if (workLeftLocked()) {
      standbyCalled = true;
      standbyCv.notify_one();
    }
  }

  // Runs one handler, or waits for one no longer than the message being written may still wait
  // (nor past `until`); a message that has waited too long closes the connection. By the runner.
  void runOne(std::optional<Clock::time_point> until = {});

  // Runs `f` on the stream: here and now when nobody runs it, else by the runner.
  template <class F>
  void serve(F f) {
    {
      std::lock_guard lock(mu);
      if (runner != Runner::None || readerWants) {
        ++posted;
        net::post(ioc, [this, f = std::move(f)]() mutable {
          {
            std::lock_guard lock(mu);
            --posted;
          }
          f();
        });
        return;
      }
      runner = Runner::Sender;
    }
    f();
    ioc.poll();  // what the peer takes at once is written here; never waits for it
    releaseRole();
  }

  void standbyLoop();
};

namespace {
void closeStalled(WsConn::Impl& s, bool byRunner, const std::string& cause);
std::string waitedText(std::chrono::milliseconds wait);
}  // namespace

void WsConn::Impl::runOne(std::optional<Clock::time_point> until) {
  std::optional<Clock::time_point> stallAt;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu);
    if (writing && !closed && !queue.empty()) {
      stallAt = queue.front().at + limits.maxWait;
      seq = writeSeq;
    }
  }
  std::optional<Clock::time_point> deadline = stallAt;
  if (until && (!deadline || *until < *deadline)) deadline = until;
  if (!deadline) {
    ioc.run_one();
    return;
  }
  if (ioc.run_one_until(*deadline) > 0 || !stallAt || Clock::now() < *stallAt) return;
  bool same;
  {
    std::lock_guard lock(mu);
    same = writing && !closed && writeSeq == seq;
  }
  if (same) closeStalled(*this, true, waitedText(limits.maxWait));
}

namespace {

constexpr std::string_view kStoppedReading = "the client stopped reading";

std::string waitedText(std::chrono::milliseconds wait) {
  const std::string shown =
      wait.count() % 1000 == 0 ? fmt::format("{}s", wait.count() / 1000) : fmt::format("{}ms", wait.count());
  return fmt::format("a message has waited {} to be taken", shown);
}

// A client that stopped reading: logged once, with which bound it met, then closed.
void closeStalled(WsConn::Impl& s, bool byRunner, const std::string& cause) {
  {
    std::lock_guard lock(s.mu);
    if (!s.markClosedLocked(fmt::format("websocket: write: {}", kStoppedReading))) return;
  }
  base::logf("Closing connection {}: {}: {}", s.id, kStoppedReading, cause);
  if (byRunner) {
    s.closeSocket();
  } else {
    s.serve([&s] { s.closeSocket(); });
  }
}

// Writes the queue's front, then the next, until the queue is empty. By the runner.
void writeFront(WsConn::Impl& s) {
  const WsConn::Impl::Queued* front = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.queue.empty()) {
      s.writing = false;
      s.dropQueueLocked();
      return;
    }
    front = &s.queue.front();  // stays in place while others are queued behind it
    ++s.writeSeq;
  }
  s.ws.text(true);
  s.ws.async_write(net::buffer(front->text), [&s](error_code ec, std::size_t) {
    {
      std::lock_guard lock(s.mu);
      if (ec) s.markClosedLocked(fmt::format("websocket: write: {}", ec.message()));
      if (s.closed) {
        s.writing = false;
        s.dropQueueLocked();
        if (ec) s.closeSocket();
        return;
      }
      s.countLocked(s.queue.front().text, false);
      s.queue.pop_front();
    }
    writeFront(s);
  });
}

}  // namespace

void WsConn::Impl::standbyLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    standbyCv.wait(lock, [&] { return finished || (standbyCalled && runner == Runner::None && !readerWants); });
    if (finished) break;
    runner = Runner::Standby;
    standbyCalled = false;
    while (!readerWants && !finished && workLeftLocked()) {
      lock.unlock();
      runOne();  // a post from the reader or the connection's end wakes it
      lock.lock();
    }
    runner = Runner::None;
    if (readerWants) readerCv.notify_one();
  }
  // Nobody else runs the stream any more: close it and let the cancelled operations end.
  runner = Runner::Standby;
  lock.unlock();
  closeSocket();
  work.reset();
  ioc.run();
}

namespace {

// The message being read, as a dynamic buffer over the string it is returned in. Reads write
// straight into it: the bytes a read is given are not zero-filled first, and once a frame's
// header is in, the string is reserved for the rest of that frame (never past the message
// limit), so a message in one frame is neither grown by doubling nor copied. A reservation is
// address space only; the memory in use follows the bytes that arrive, whatever a header says.
// What the messages still arriving on all connections hold, and its bound: one local process
// with many connections, each sent a large message half-way, would otherwise hold gigabytes.
std::atomic<std::size_t> arrivingBytes{0};
std::atomic<std::size_t> arrivingLimit{kArrivingLimit};

class MessageBuffer {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  MessageBuffer(std::string& s, std::size_t max) : s_(s), max_(max) {}
  ~MessageBuffer() { arrivingBytes -= size_ + prepared_; }  // the whole message is no longer arriving
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  // Room for the next read; a read the bound of all connections would not hold fails (Beast
  // turns the exception into buffer_overflow, which ends this connection only).
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_ - size_) throw std::length_error("websocket: message buffer overflow");
    arrivingBytes -= prepared_;
    prepared_ = 0;
    if (arrivingBytes.fetch_add(n) + n > arrivingLimit.load()) {
      arrivingBytes -= n;
      throw std::length_error("websocket: the messages arriving on all connections exceed their bound");
    }
    prepared_ = n;
    s_.resize_and_overwrite(size_ + n, [](char*, std::size_t length) { return length; });
    return {s_.data() + size_, n};
  }
  void commit(std::size_t n) {
    const std::size_t taken = std::min({n, s_.size() - size_, prepared_});
    size_ += taken;
    arrivingBytes -= prepared_ - taken;
    prepared_ = 0;
    s_.resize(size_);
  }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
    arrivingBytes -= n;
  }

  // Room for `more` bytes past what is held. A message of many small frames still grows
  // geometrically, so that it is not copied once per frame.
  void reserveFor(std::size_t more) {
    more = std::min(more, max_ - size_);
    if (size_ + more <= s_.capacity()) return;
    s_.reserve(std::max(size_ + more, std::min(max_, 2 * s_.capacity())));
    base::AdviseHugePages(s_.data(), s_.capacity());
  }

 private:
  std::string& s_;
  const std::size_t max_;
  std::size_t size_ = 0;
  std::size_t prepared_ = 0;  // counted in arrivingBytes until a commit takes what came
};

// Reads a message, each read taking what the socket holds, up to the end of the frame. By the
// reader, as runner.
struct ReadOp {
  WsConn::Impl& s;
  MessageBuffer buffer;
  bool done = false;
  error_code ec;

  void step() {
    s.ws.async_read_some(buffer, s.messageLimit, [this](error_code e, std::size_t) {
      if (e || s.ws.is_message_done()) {
        ec = e;
        done = true;
        return;
      }
      // The frame under way has its header read: what is left of it (an empty frame's end
      // gives 1, and the next header is read into the first small piece).
      buffer.reserveFor(s.ws.read_size_hint(1));
      step();
    });
  }
};

}  // namespace

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The standby holds the state until it has drained it, after the connection is gone.
  std::thread([s = impl_] { s->standbyLoop(); }).detach();
}

WsConn::~WsConn() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  s.finished = true;
  s.markClosedLocked("websocket: write: the connection is closed");
  net::post(s.ioc, [] {});  // wakes a standby waiting in the stream
  s.standbyCv.notify_one();
}

std::uint64_t WsConn::id() const { return impl_->id; }

base::Result<std::string> WsConn::Read() {
  auto keep = shared_from_this();
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.runner != Impl::Runner::None) {
      s.readerWants = true;
      net::post(s.ioc, [] {});  // wakes the standby out of its wait in the stream
      s.readerCv.wait(lock, [&] { return s.runner == Impl::Runner::None; });
      s.readerWants = false;
    }
    s.runner = Impl::Runner::Reader;
  }
  std::string message;
  ReadOp op{s, MessageBuffer(message, s.messageLimit), false, {}};
  op.step();
  // Once a read has begun the closing handshake (a frame above the limit, or the page's close
  // frame), Beast waits for the page to hang up and times nothing. So the wait is bounded here:
  // first the socket stops receiving, which ends it as the hang-up would (the read then reports
  // why it closed), and if a page that goes on sending keeps it going, the socket is closed.
  std::optional<Impl::Clock::time_point> closingBy;
  int closingStep = 0;
  while (!op.done) {
    const auto now = Impl::Clock::now();
    if (closingStep == 0 && !s.ws.is_open()) {
      closingBy = now + kClosingTimeout;
      closingStep = 1;
    } else if (closingBy && now >= *closingBy) {
      if (closingStep == 1) {
        error_code ignored;
        beast::get_lowest_layer(s.ws).shutdown(tcp::socket::shutdown_receive, ignored);
        closingBy = now + kClosingTimeout;
        closingStep = 2;
      } else {
        s.closeSocket();
        closingBy.reset();
      }
    }
    s.runOne(closingBy);
  }
  s.releaseRole();
  if (op.ec == websocket::error::message_too_big) {
    base::logf("Closing connection {}: a message exceeds {} bytes", s.id, s.messageLimit);
  } else if (op.ec == websocket::error::buffer_overflow) {
    base::logf("Closing connection {}: the messages arriving on all connections would exceed {} bytes", s.id,
               arrivingLimit.load());
  }
  if (op.ec) return base::fail(base::errorf("websocket: read: {}", op.ec.message()));
  return message;
}

base::Error WsConn::Send(std::string message) {
  Impl& s = *impl_;
  bool queued = false, start = false;
  std::string cause;  // why the connection counts as no longer reading
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return base::Error(s.failure);
    const auto now = Impl::Clock::now();
    // The bound is on what waits behind the message being written, and never on one message: a
    // reply of any size, one more behind it, and what is sent meanwhile go to a page that reads.
    // Held at most: the message in flight, one larger than the bound, the bound, this message.
    std::size_t bigBehind = s.bigQueued, smallBehind = s.smallQueuedBytes;
    if (!s.queue.empty()) {
      const std::size_t front = s.queue.front().text.size();
      if (front > s.limits.maxQueuedBytes) {
        --bigBehind;
      } else {
        smallBehind -= front;
      }
    }
    if (smallBehind > s.limits.maxQueuedBytes) {
      cause = fmt::format("{} bytes wait behind the message being written, more than {}", smallBehind,
                          s.limits.maxQueuedBytes);
    } else if (bigBehind > 1) {
      cause = fmt::format("{} messages larger than {} bytes wait behind the message being written", bigBehind,
                          s.limits.maxQueuedBytes);
    } else if (!s.queue.empty() && now - s.queue.front().at >= s.limits.maxWait) {
      cause = waitedText(s.limits.maxWait);
    }
    if (cause.empty()) {
      s.countLocked(message, true);
      s.queue.push_back({std::move(message), now});
      queued = true;
      start = !s.writing;  // else the write under way goes on to this one
      s.writing = true;
    }
  }
  if (!queued) {
    closeStalled(s, false, cause);
    return base::errorf("websocket: write: {}", kStoppedReading);
  }
  if (start) s.serve([&s] { writeFront(s); });
  return {};
}

void WsConn::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.markClosedLocked("websocket: write: the connection is closed");
  }
  s.serve([&s] { s.closeSocket(); });
}

std::size_t SetArrivingLimit(std::size_t bytes) { return arrivingLimit.exchange(bytes); }
std::size_t ArrivingBytes() { return arrivingBytes.load(); }

// ---- Upgrader

base::Result<Conn> Upgrader::Upgrade(HttpRequest& request) const {
  if (checkOrigin && !checkOrigin(request)) {
    request.respond(403, "text/plain; charset=utf-8", "Forbidden\n");
    return base::fail(base::Error("websocket: request origin not allowed"));
  }
  HttpRequest::Impl& r = request.impl();
  // A connection's stream and its standby writer need a descriptor and a thread each, which
  // may be out: then this connection fails, with the reason in the log, and the server goes on.
  std::unique_ptr<WsConn::Impl> impl;
#ifdef _WIN32
  r.conn.taken = true;
  try {
    impl = std::make_unique<WsConn::Impl>(r.conn.context, std::move(r.conn.socket), sendLimits, messageLimit);
  } catch (const std::exception& e) {
    return base::fail(base::errorf("websocket: upgrade: {}", e.what()));
  }
#else
  error_code released;
  int fd = r.conn.socket.release(released);
  r.conn.taken = true;
  if (released) return base::fail(base::errorf("websocket: upgrade: {}", released.message()));
  try {
    impl = std::make_unique<WsConn::Impl>(fd, sendLimits, messageLimit);
  } catch (const std::exception& e) {
    ::close(fd);
    return base::fail(base::errorf("websocket: upgrade: {}", e.what()));
  }
#endif
  auto& ws = impl->ws;
  if (writeBufferSize > 0) ws.write_buffer_bytes(writeBufferSize);
  if (socketSendBuffer > 0) {
    error_code ignored;
    beast::get_lowest_layer(ws).set_option(net::socket_base::send_buffer_size(socketSendBuffer), ignored);
  }
  ws.read_message_max(messageLimit);
  // Reads wait as long as the page. A closing handshake that a read began is bounded in Read, as
  // Beast times only the handshakes its own calls start.
  ws.set_option(websocket::stream_base::timeout{
      .handshake_timeout = kClosingTimeout, .idle_timeout = websocket::stream_base::none(), .keep_alive_pings = false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "quillon"); }));
  error_code ec;
  ws.accept(r.req, ec);  // a request that is no upgrade is answered 400 here
  if (ec) {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    return base::fail(base::errorf("websocket: upgrade: {}", ec.message()));
  }
  try {
    return std::make_shared<WsConn>(std::move(impl));
  } catch (const std::exception& e) {
    return base::fail(base::errorf("websocket: upgrade: {}", e.what()));
  }
}

}  // namespace server
