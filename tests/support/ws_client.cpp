#include "support/ws_client.hpp"

#include "support/process.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;
  bool readDone = false;
  error_code readEc;

  // Runs handlers until `done` or the deadline; false on time-out.
  template <class Pred>
  bool runUntil(Pred done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      if (ioc.run_one_until(deadline) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ioc.restart();
      }
    }
    return true;
  }
};

namespace {

error_code connectTcp(tcp::socket& socket, std::uint16_t port, int receiveBuffer = 0) {
  error_code ec;
  if (receiveBuffer > 0) {
    socket.open(tcp::v4(), ec);
    if (!ec) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
    if (ec) return ec;
  }
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);  // as browsers do for WebSockets
  return ec;
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() {
  if (!impl_) return;
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

namespace {

// Connects and asks for the upgrade; the response's status tells how the server answered.
error_code handshake(websocket::stream<tcp::socket>& ws, std::uint16_t port, const std::string& origin,
                     const std::string& path, websocket::response_type& res, int receiveBuffer = 0) {
  if (error_code ec = connectTcp(beast::get_lowest_layer(ws), port, receiveBuffer)) return ec;
  if (!origin.empty()) {
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
  }
  error_code ec;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
  return ec;
}

}  // namespace

std::optional<WsClient> WsClient::ConnectWhenListening(std::uint16_t port, std::chrono::milliseconds timeout) {
  std::optional<WsClient> client;
  Eventually(
      [&] {
        auto c = Connect(port);
        if (c) client.emplace(std::move(*c));
        return client.has_value();
      },
      timeout);
  return client;
}

base::Result<WsClient> WsClient::Connect(std::uint16_t port, std::string origin, int receiveBuffer) {
  auto impl = std::make_unique<Impl>();
  impl->ws.read_message_max(0);
  websocket::response_type res;
  if (error_code ec = handshake(impl->ws, port, origin, "/ws", res, receiveBuffer)) {
    return base::fail(base::errorf("handshake: {} (status {})", ec.message(), res.result_int()));
  }
  return WsClient(std::move(impl));
}

int WsClient::HandshakeStatus(std::uint16_t port, std::string origin, std::string path) {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  websocket::response_type res;
  (void)handshake(ws, port, origin, path, res);
  return res.result_int();
}

base::Error WsClient::Send(std::string_view text) {
  bool done = false;
  error_code result;
  impl_->ws.text(true);
  impl_->ws.async_write(net::buffer(text.data(), text.size()), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!impl_->runUntil([&] { return done; }, std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
    return base::Error("write timed out");
  }
  if (result) return base::errorf("write: {}", result.message());
  return {};
}

base::Result<std::string> WsClient::Recv(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (!s.reading) {
    s.reading = true;
    s.readDone = false;
    s.ws.async_read(s.buffer, [&s](error_code ec, std::size_t) {
      s.readEc = ec;
      s.readDone = true;
    });
  }
  if (!s.runUntil([&] { return s.readDone; }, std::chrono::steady_clock::now() + timeout)) {
    return base::fail(base::Error("timeout"));
  }
  s.reading = false;
  if (s.readEc) return base::fail(base::errorf("read: {}", s.readEc.message()));
  std::string message = beast::buffers_to_string(s.buffer.data());
  s.buffer.consume(s.buffer.size());
  return message;
}

std::vector<std::string> WsClient::Drain(std::chrono::milliseconds quiet) {
  std::vector<std::string> got;
  while (auto m = Recv(quiet)) got.push_back(*m);
  return got;
}

void WsClient::Abort() {
  error_code ignored;
  auto& socket = beast::get_lowest_layer(impl_->ws);
  // RST instead of FIN, so the server sees a broken connection.
  socket.set_option(net::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// ---- RawWsClient

namespace {
#ifdef _WIN32
constexpr int kCloseOnExec = 0, kNoSignal = 0;  // Winsock has neither
int closeSocket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
int pollIn(int fd, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
#else
constexpr int kCloseOnExec = SOCK_CLOEXEC, kNoSignal = MSG_NOSIGNAL;
int closeSocket(int fd) { return ::close(fd); }
int pollIn(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
#endif
}  // namespace

base::Result<RawWsClient> RawWsClient::Connect(std::uint16_t port) {
  int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM | kCloseOnExec, 0));
  if (fd < 0) return base::fail(base::Error("socket failed"));
  RawWsClient c(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(base::errorf("connect: {}", std::strerror(errno)));
  }
  const std::string request = fmt::format(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port);
  if (base::Error err = c.Write(request)) return base::fail(err);
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    if (pollIn(fd, 5000) <= 0) return base::fail(base::Error("no answer to the upgrade"));
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return base::fail(base::Error("the server closed during the upgrade"));
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (!answer.starts_with("HTTP/1.1 101")) return base::fail(base::Error("upgrade refused: " + answer.substr(0, 40)));
  c.pending_ = answer.substr(answer.find("\r\n\r\n") + 4);
  return c;
}

RawWsClient::RawWsClient(RawWsClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) closeSocket(fd_);
}

std::string RawWsClient::FrameHeader(int opcode, bool fin, std::uint64_t length) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  if (length < 126) {
    h += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    h += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  }
  h.append(4, '\0');  // the masking key
  return h;
}

std::string RawWsClient::TextFrame(std::string_view payload, bool fin) {
  return FrameHeader(1, fin, payload.size()) + std::string(payload);
}

base::Error RawWsClient::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), kNoSignal);
    if (n < 0) return base::errorf("send: {}", std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<int> RawWsClient::CloseCode(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string& in = pending_;
  char buf[65536];
  for (;;) {
    // A whole server frame (never masked) at the front?
    if (in.size() >= 2) {
      const auto b1 = static_cast<unsigned char>(in[1]) & 0x7F;
      std::size_t head = b1 == 126 ? 4 : b1 == 127 ? 10 : 2;
      std::uint64_t len = b1;
      if (in.size() >= head && b1 >= 126) {
        len = 0;
        for (std::size_t i = 2; i < head; ++i) len = len << 8 | static_cast<unsigned char>(in[i]);
      }
      if (in.size() >= head && in.size() - head >= len) {
        if ((static_cast<unsigned char>(in[0]) & 0x0F) == 8) {
          if (len < 2) return 1005;  // a close frame without a code
          return static_cast<unsigned char>(in[head]) << 8 | static_cast<unsigned char>(in[head + 1]);
        }
        in.erase(0, head + len);
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail(base::Error("timeout"));
    if (pollIn(fd_, static_cast<int>(left.count())) <= 0) return base::fail(base::Error("timeout"));
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return base::fail(base::Error("the connection ended without a close frame"));
    in.append(buf, static_cast<std::size_t>(n));
  }
}

std::pair<int, std::string> HttpGet(std::uint16_t port, std::string target) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  if (connectTcp(socket, port)) return {0, ""};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(false);
  error_code ec;
  http::write(socket, req, ec);
  if (ec) return {0, ""};
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return {0, ""};
  return {res.result_int(), res.body()};
}

HttpReply HttpFetch(std::uint16_t port, std::string method, std::string target,
                    const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  if (connectTcp(socket, port)) return {};
#ifdef _WIN32
  const DWORD timeout = 5000;  // a server that never answers fails the request, not the test run
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
#else
  timeval timeout{5, 0};  // a server that never answers fails the request, not the test run
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
#endif
  http::request<http::empty_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  req.keep_alive(false);
  error_code ec;
  http::write(socket, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  if (method == "HEAD") parser.skip(true);  // the length is announced, no body follows
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  auto& res = parser.get();
  HttpReply reply{static_cast<int>(res.result_int()), {}, res.body()};
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  return reply;
}

}  // namespace testsupport
