// The HTTP listener against local processes that hold connections open, send nothing, name
// another host or find the system out of descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "server/http.hpp"
#include "support/logfile.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"

using testsupport::Eventually;
using namespace std::chrono_literals;

namespace {

std::size_t entries(const char* dir) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(dir, ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}
std::size_t openDescriptors() { return entries("/proc/self/fd"); }
std::size_t threads() { return entries("/proc/self/task"); }

// A plain client socket, for requests no well-behaved client sends.
class Peer {
 public:
  explicit Peer(std::uint16_t port, bool connectNow = true) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (connectNow) connect(port);
  }
  void connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // What arrives until the server closes, or nothing when it has not closed within `timeout`.
  std::optional<std::string> untilClosed(std::chrono::milliseconds timeout = 5000ms) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;  // EOF, or reset after the answer
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The first answer's status line, read as far as its end.
  std::string statusLine(std::chrono::milliseconds timeout = 5000ms) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c[512];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) break;
      got.append(c, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_ = -1;
};

class Listener {
 public:
  explicit Listener(server::HttpLimits limits = {}, server::HttpHandler extra = {}) {
    server::Router router;
    router.handle("/hello", [](server::HttpRequest& r) { r.respond(200, "text/plain", "hello"); });
    router.handle("/throw", [](server::HttpRequest&) { throw std::runtime_error("a handler's fault"); });
    if (extra) router.handle("/extra", std::move(extra));
    server_ = std::make_unique<server::HttpServer>(std::move(router), limits);
    if (base::Error err = server_->Listen(":0")) ADD_FAILURE() << err.message();
    serving_ = std::jthread([s = server_.get()] { (void)s->Serve(); });
  }
  ~Listener() {
    server_->Stop();
    serving_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  std::string get(const std::string& path, const std::string& host) {
    Peer p(port());
    p.send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    return p.statusLine();
  }

 private:
  std::unique_ptr<server::HttpServer> server_;
  std::jthread serving_;
};

class Http : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(base::LogToFile(log_)); }
  void TearDown() override { base::LogToStderr(); }
  bool logged(const std::string& m, std::chrono::milliseconds t = 5000ms) {
    if (Eventually([&] { return testsupport::LogHas(log_, m); }, t)) return true;
    ADD_FAILURE() << "not logged: " << m << "\nlog:\n" << testsupport::LogText(log_);
    return false;
  }
  testsupport::TempDir dir_{"http"};
  const std::string log_ = dir_ / "log";
};

// A page reaches us as 127.0.0.1 or localhost at our port; a name that merely resolves here (DNS
// rebinding) or another port is refused, an upgrade with 403 like a foreign origin.
TEST_F(Http, ARequestForAnotherHostIsMisdirectedAndAnUpgradeForbidden) {
  Listener l;
  const std::string port = std::to_string(l.port());
  struct Case {
    std::string host;
    bool served;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost:" + port, true},
      {"127.0.0.1", true},
      {"localhost", true},
      {"evil.example:" + port, false},
      {"127.0.0.1.evil.example:" + port, false},
      {"127.0.0.1:" + port + "0", false},
      {"127.0.0.1:1", false},
      {"127.0.0.1:" + port + "x", false},
      {"127.0.0.1:", false},
      {"[::1]:" + port, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(l.get("/hello", c.host), c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 421 Misdirected Request") << c.host;
    Peer up(l.port());
    up.send("GET /hello HTTP/1.1\r\nHost: " + c.host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // /hello takes no upgrade and answers 200; only the host check forbids.
    EXPECT_EQ(up.statusLine(), c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden") << c.host;
  }
  // No Host at all, as an HTTP/1.0 tool might send it.
  Peer bare(l.port());
  bare.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bare.statusLine(), "HTTP/1.0 421 Misdirected Request");
  EXPECT_TRUE(logged("http: refused a request for host evil.example:" + port + " on port " + port));
}

// Headers of a router go on every answer through it, the server's own refusals included.
TEST_F(Http, ARoutersHeadersGoOnEveryAnswer) {
  server::Router router;
  router.always("X-Frame-Options", "DENY");
  router.handle("/a", [](server::HttpRequest& r) { r.respond(200, "text/plain", "a", {{"X-Own", "1"}}); });
  server::HttpServer s(std::move(router));
  ASSERT_FALSE(s.Listen(":0"));
  std::jthread serving([&] { (void)s.Serve(); });
  for (auto [request, status] : std::vector<std::pair<std::string, std::string>>{
           {"GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "200 OK"},
           {"GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "404 Not Found"},
           {"HEAD /a HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "200 OK"},
           {"GET /a HTTP/1.1\r\nHost: elsewhere\r\n\r\n", "421 Misdirected Request"},
           {"GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", "400 Bad Request"},
       }) {
    Peer p(s.port());
    p.send(request);
    auto whole = p.untilClosed();
    ASSERT_TRUE(whole) << request;
    EXPECT_EQ(whole->substr(0, whole->find("\r\n")), "HTTP/1.1 " + status) << request;
    EXPECT_NE(whole->find("X-Frame-Options: DENY\r\n"), std::string::npos) << request << *whole;
  }
  s.Stop();
}

// Connections that send nothing, or stop half-way through a header, or sit idle after a
// request, are closed after their time-outs; a request that arrives in time is served.
TEST_F(Http, IdleAndHalfSentRequestsAreClosedAfterTheirTimeOuts) {
  Listener l({.maxConnections = 64, .headerTimeout = 300ms, .idleTimeout = 600ms, .writeTimeout = 1s});
  Peer silent(l.port());
  Peer half(l.port());
  half.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  Peer kept(l.port());
  kept.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(kept.statusLine(), "HTTP/1.1 200 OK");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.untilClosed(5000ms), "");
  EXPECT_EQ(half.untilClosed(5000ms), "");
  // The kept-alive connection had its answer and then its idle time.
  auto rest = kept.untilClosed(5000ms);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->find("HTTP/1.1"), std::string::npos) << *rest;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // no earlier than its idle time-out

  // A slow client that keeps to the time-outs is served on the same connection twice.
  Peer slow(l.port());
  slow.send("GET /hello HTTP/1.1\r\nHost: 12");
  std::this_thread::sleep_for(100ms);
  slow.send("7.0.0.1\r\n\r\n");
  EXPECT_EQ(slow.statusLine(), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(300ms);  // past the header time-out, within the idle one
  slow.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto second = slow.untilClosed();
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("HTTP/1.1 200 OK"), std::string::npos) << *second;
}

// Beyond the bound a new connection is answered 503 and closed at once; once one ends, the next
// is served; the threads and descriptors of every connection go with it.
TEST_F(Http, ConnectionsBeyondTheBoundAreRefusedAndNothingIsLeftBehind) {
  constexpr std::size_t kBound = 8;
  Listener l({.maxConnections = kBound, .headerTimeout = 10s, .idleTimeout = 60s, .writeTimeout = 1s});
  // One whole connection first: what the process makes once, on first use, is no leftover.
  const std::size_t threadsBefore = threads();
  EXPECT_EQ(l.get("/hello", "127.0.0.1"), "HTTP/1.1 200 OK");
  ASSERT_TRUE(Eventually([&] { return threads() <= threadsBefore; }, 5000ms));
  const std::size_t fdsBefore = openDescriptors();
  std::vector<Peer> idle;
  for (std::size_t i = 0; i < kBound; ++i) idle.emplace_back(l.port());
  // The server has taken all of them (each a thread of its own) before the next one comes.
  ASSERT_TRUE(Eventually([&] { return threads() >= threadsBefore + kBound; }, 5000ms))
      << threadsBefore << " -> " << threads();
  for (int i = 0; i < 20; ++i) {
    Peer extra(l.port());
    auto got = extra.untilClosed(2000ms);
    ASSERT_TRUE(got) << "a connection beyond the bound was held";
    EXPECT_EQ(got->substr(0, got->find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  }
  EXPECT_TRUE(logged(
      fmt::format("http 127.0.0.1:{}: {} connections open; refusing new ones until one ends", l.port(), kBound)));
  EXPECT_LE(threads(), threadsBefore + kBound);
  idle.pop_back();
  EXPECT_TRUE(Eventually([&] { return l.get("/hello", "127.0.0.1") == "HTTP/1.1 200 OK"; }, 5000ms));
  idle.clear();
  EXPECT_TRUE(Eventually([&] { return openDescriptors() <= fdsBefore && threads() <= threadsBefore; }, 10000ms))
      << "descriptors " << fdsBefore << " -> " << openDescriptors() << ", threads " << threadsBefore << " -> "
      << threads();
}

// A handler that throws ends its own connection; the server and other connections go on.
TEST_F(Http, AConnectionsExceptionEndsThatConnectionOnly) {
  Listener l;
  EXPECT_EQ(l.get("/throw", "127.0.0.1"), "");
  EXPECT_TRUE(logged("http: connection ended: a handler's fault"));
  EXPECT_EQ(l.get("/hello", "127.0.0.1"), "HTTP/1.1 200 OK");
}

// Holds every free descriptor of the process until released.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorsTaken() { release(); }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// With no descriptor left the listener cannot accept: it says so and goes on, and serves once
// descriptors are back.
TEST_F(Http, WithoutDescriptorsTheServerWaitsAndServesOnceTheyAreBack) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A low limit keeps the table small enough to fill.
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, openDescriptors() + 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};

  std::unique_ptr<DescriptorsTaken> taken;
  Listener l;
  // Everything the server does in the window below is done once before: the sanitizers' checks
  // of a first call need descriptors of their own.
  EXPECT_EQ(l.get("/hello", "127.0.0.1"), "HTTP/1.1 200 OK");
  base::logf("accept tcp {}: {}; trying again", "warm", "up");
  // Out of descriptors at accept: the connection waits in the backlog. The log is read through
  // a descriptor opened before, as none is left to open it then.
  const int logFd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  auto logHas = [&](const std::string& m) {
    std::string text(1 << 20, '\0');
    ssize_t n = ::pread(logFd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text.find(m) != std::string::npos;
  };
  // An accept under way may already hold a descriptor for the first, which stays open and
  // silent meanwhile: the second finds none.
  Peer first(l.port(), false), waiting(l.port(), false);
  taken = std::make_unique<DescriptorsTaken>();
  for (Peer* p : {&first, &waiting}) p->connect(l.port());
  EXPECT_TRUE(Eventually(
      [&] { return logHas(fmt::format("accept tcp 127.0.0.1:{}: Too many open files; trying again", l.port())); },
      5000ms));
  taken->release();
  ::close(logFd);
  for (Peer* p : {&first, &waiting}) p->send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(first.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(waiting.statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(l.get("/hello", "127.0.0.1"), "HTTP/1.1 200 OK");
  EXPECT_TRUE(logged(fmt::format("accept tcp 127.0.0.1:{}: accepting again", l.port())));
}

}  // namespace
