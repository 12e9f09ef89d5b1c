// The running program against local processes and sites that try to crash, frame or steer it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/firmware.hpp"
#include "support/logfile.hpp"
#include "support/own_child.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

using testsupport::Child;
using testsupport::Eventually;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace {

std::size_t entries(const std::string& dir) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(dir, ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

struct Usage {
  std::size_t fds = 0, threads = 0;
  long rssKiB = 0;
};
Usage usageOf(pid_t pid) {
  const std::string proc = fmt::format("/proc/{}", pid);
  return {entries(proc + "/fd"), entries(proc + "/task"), testsupport::ProcStatusKiB(pid, "VmRSS:")};
}
std::ostream& operator<<(std::ostream& o, const Usage& u) {
  return o << u.fds << " descriptors, " << u.threads << " threads, " << u.rssKiB << " KiB resident";
}

// A connection to 127.0.0.1:port that sends nothing; -1 when it could not be made.
int idleConnection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first line of what a raw request is answered with.
std::string statusLineFor(std::uint16_t port, const std::string& request) {
  int fd = idleConnection(port);
  if (fd < 0) return "no connection";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::StoreFirmwarePackage(dir_ / "work"); }

  // The program with its descriptors limited as a desktop session limits them.
  std::unique_ptr<Child> start(int descriptorLimit = 0) {
    std::vector<std::string> args = {"--headless", "--no-browser", "--workdir", dir_ / "work"};
    if (descriptorLimit == 0) return std::make_unique<Child>(QUILLON_BIN, args, dir_.path());
    std::vector<std::string> sh = {"-c", fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", descriptorLimit),
                                   QUILLON_BIN};
    sh.insert(sh.end(), args.begin(), args.end());
    return std::make_unique<Child>("/bin/sh", sh, dir_.path());
  }
  std::string logPath() const { return dir_ / "work/log"; }

  testsupport::TempDir dir_{"hostile"};
};

bool answersACommand(WsClient& page) {
  if (page.Send(R"({"command":"nope","payload":""})")) return false;
  return page.Recv().value_or("") == R"({"error":"Unknown command"})";
}

// More idle connections than the program has descriptors: it neither aborts nor keeps a thread
// and a descriptor for each; a page is answered meanwhile, and once they are gone the program
// holds what it held before.
TEST_F(Hostile, ManyIdleConnectionsNeitherEndTheProgramNorStayInIt) {
  constexpr int kLimit = 1024, kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kIdle + 200) {  // this test's own end of each connection
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kIdle + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  ASSERT_GE(own.rlim_cur, rlim_t{kIdle + 200}) << "the test needs " << kIdle + 200 << " descriptors";

  auto child = start(kLimit);
  {
    auto warm = testsupport::ConnectToChild(*child, 8888, 10000ms);  // what a first page makes once
    ASSERT_TRUE(warm) << child->Stderr();
    ASSERT_TRUE(answersACommand(*warm));
    ASSERT_TRUE(testsupport::ListenerNotOf(child->Pid(), 3000).empty());
  }
  ASSERT_TRUE(Eventually([&] { return testsupport::LogHas(logPath(), "Client disconnected 0"); }, 5000ms));
  const Usage before = usageOf(child->Pid());

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = idleConnection(3000);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // The program has taken what it will hold and refused the rest.
  ASSERT_TRUE(Eventually(
      [&] {
        return testsupport::LogHas(logPath(),
                                   "http 127.0.0.1:3000: 64 connections open; "
                                   "refusing new ones until one ends");
      },
      10000ms));
  Usage during;
  {
    auto page = WsClient::Connect(8888, "http://127.0.0.1:3000");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(answersACommand(*page));
    during = usageOf(child->Pid());
    EXPECT_TRUE(child->Running());
  }
  // Each held connection costs one descriptor and one thread, within the bound; the page's own
  // connection adds its socket, its context's three and two threads.
  EXPECT_LE(during.fds, before.fds + 64 + 8) << during;
  EXPECT_LE(during.threads, before.threads + 64 + 4) << during;

  for (int fd : idle) ::close(fd);
  Usage after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = usageOf(child->Pid());
        return after.fds <= before.fds && after.threads <= before.threads;
      },
      15000ms))
      << "before: " << before << "; after: " << after;
  std::cout << "before: " << before << "\nduring: " << during << "\nafter:  " << after << "\n";
  EXPECT_TRUE(child->Running());
  auto again = WsClient::Connect(8888, "http://127.0.0.1:3000");
  ASSERT_TRUE(again);
  EXPECT_TRUE(answersACommand(*again));
}

// No other site may frame the page or read it through a name of its own that resolves here.
TEST_F(Hostile, ThePageRefusesFramesAndAnswersOnlyForItsOwnHost) {
  auto child = start();
  auto page = testsupport::ConnectToChild(*child, 8888, 10000ms);
  ASSERT_TRUE(page) << child->Stderr();
  ASSERT_TRUE(Eventually([] { return testsupport::HttpGet(3000, "/").first == 200; }, 10000ms));
  for (const std::string target : {"/", "/index.html", "/missing"}) {
    auto reply = testsupport::HttpFetch(3000, "GET", target);
    ASSERT_NE(reply.status, 0) << target;
    const std::string csp = reply.headers["content-security-policy"];
    for (const std::string part : {"default-src 'self'", "frame-ancestors 'none'", "ws://127.0.0.1:8888"}) {
      EXPECT_NE(csp.find(part), std::string::npos) << target << ": " << csp;
    }
    EXPECT_EQ(reply.headers["x-frame-options"], "DENY") << target;
    EXPECT_EQ(reply.headers["referrer-policy"], "no-referrer") << target;
  }
  EXPECT_EQ(testsupport::HttpFetch(3000, "GET", "/", {{"Host", "rebound.example:3000"}}).status, 421);
  EXPECT_EQ(testsupport::HttpFetch(3000, "GET", "/", {{"Host", "localhost:3000"}}).status, 200);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: {}\r\nOrigin: http://127.0.0.1:3000\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  EXPECT_EQ(statusLineFor(8888, fmt::format(fmt::runtime(upgrade), "rebound.example:8888")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(statusLineFor(8888, fmt::format(fmt::runtime(upgrade), "127.0.0.1:8888")),
            "HTTP/1.1 101 Switching Protocols");
}

// What a page sends is quoted in the log; it cannot write a line of its own there.
TEST_F(Hostile, ACommandCannotForgeALogLine) {
  auto child = start();
  auto page = testsupport::ConnectToChild(*child, 8888, 10000ms);
  ASSERT_TRUE(page) << child->Stderr();
  ASSERT_FALSE(page->Send(R"({"command":"nope\nFAKE 2027/01/01 Service started\r\u2028x","payload":""})"));
  EXPECT_EQ(page->Recv().value_or(""), R"({"error":"Unknown command"})");
  ASSERT_TRUE(Eventually(
      [&] {
        return testsupport::LogHas(logPath(),
                                   R"(Unknown command: nope\nFAKE 2027/01/01 Service started\r\xE2\x80\xA8x)");
      },
      5000ms))
      << testsupport::LogText(logPath());
  for (const auto& line : testsupport::LogMessagesIn(logPath())) EXPECT_FALSE(line.starts_with("FAKE")) << line;
}

}  // namespace
