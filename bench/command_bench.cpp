// Figures for the command path, each beside a bare Beast server measured in the same run:
//   - a small command's round trip over loopback (median, 99th percentile, context switches);
//   - a 27 MB envelope's round trip (a "waveImport" of a 20,000,000-byte WAV is about as large);
//   - 10,000 "updateProgress" values broadcast to 8 pages, one of which never reads;
//   - decoding the envelope, beside boost::json::parse of the same text; and decoding a real
//     "waveImport" envelope (a 20 MB WAV in Base64 inside the payload's JSON text, so the
//     payload string is full of escapes) beside boost::json::parse and a memcpy of its bytes.
// Prints figures; asserts nothing.
//
//   command_bench [round trips [service|bare]]      (default 20000, every figure)
//   command_bench decode                            (the decoding figures alone)
//
// System calls per command are counted from outside, with only one side's round trips:
//   strace -f -c -o calls.txt command_bench 20000 service    (and: ... 20000 bare)
// and the total divided by the round trips (the client's own calls are in both).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "factoryLib/wavelib.hpp"
#include "service/command.hpp"
#include "service/progress.hpp"
#include "service/service.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"
#include "support/ws_client.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kLargePayload = 27'000'000;
constexpr int kBroadcastValues = 10'000;
constexpr int kPages = 8;  // one of them stuck

const std::string kSmall = R"({"command":"nope","payload":""})";
const std::string kReply = R"({"error":"Unknown command"})";
const std::string kProgress = R"({"command":"updateProgress","payload":"42"})";

std::string largeEnvelope() {
  return R"({"command":"waveImportLike","payload":")" + std::string(kLargePayload, 'Q') + "\"}";
}

// Keeps the compiler from dropping a copy nobody reads.
void benchmarkSink(const std::string& s) { asm volatile("" : : "r"(s.data()) : "memory"); }

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The service on a free loopback port for the rest of the run, with its progress task.
std::uint16_t servicePort() {
  static std::uint16_t port = [] {
    (void)base::LogToFile(testsupport::MakeTempDir("bench") + "/log");
    auto* server = new server::HttpServer(service::serviceRouter());
    if (server->Listen(":0")) std::abort();
    std::thread([server] { (void)server->Serve(); }).detach();
    std::thread([] { service::UpdateProgress(std::stop_token{}); }).detach();
    return server->port();
  }();
  return port;
}

// The anchor: Beast on its own, one thread per connection doing synchronous reads and writes.
// It answers each message with the short reply, except "burst N", which it answers with N
// progress messages.
std::uint16_t barePort() {
  static std::uint16_t port = [] {
    auto* ioc = new net::io_context;
    auto* acceptor = new tcp::acceptor(*ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    std::thread([ioc, acceptor] {
      for (;;) {
        tcp::socket socket(*ioc);
        acceptor->accept(socket);
        socket.set_option(tcp::no_delay(true));
        std::thread([s = std::move(socket)]() mutable {
          websocket::stream<tcp::socket> ws(std::move(s));
          ws.read_message_max(64 << 20);
          boost::system::error_code ec;
          ws.accept(ec);
          beast::flat_buffer buffer;
          while (!ec) {
            ws.read(buffer, ec);
            if (ec) break;
            std::string in = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            ws.text(true);
            if (in.starts_with("burst ")) {
              int n = std::atoi(in.c_str() + 6);
              for (int i = 0; i < n && !ec; ++i) ws.write(net::buffer(kProgress), ec);
            } else {
              ws.write(net::buffer(kReply), ec);
            }
          }
        }).detach();
      }
    }).detach();
    return acceptor->local_endpoint().port();
  }();
  return port;
}

long contextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

struct RoundTrips {
  double p50 = 0, p99 = 0, max = 0;
  double switches = 0;  // context switches of the whole process per round trip
  bool ok = true;
};

RoundTrips roundTrips(std::uint16_t port, const std::string& message, int count, std::chrono::milliseconds timeout) {
  RoundTrips r;
  auto client = testsupport::WsClient::Connect(port);
  if (!client) return {.ok = false};
  for (int i = 0; i < std::min(count / 10, 200); ++i) {  // warm up
    (void)client->Send(message);
    (void)client->Recv(timeout);
  }
  std::vector<double> times;
  times.reserve(count);
  const long switches0 = contextSwitches();
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    (void)client->Send(message);
    auto reply = client->Recv(timeout);
    times.push_back(us(Clock::now() - t0));
    if (!reply) {
      r.ok = false;
      break;
    }
  }
  r.switches = static_cast<double>(contextSwitches() - switches0) / static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  r.p50 = times[times.size() / 2];
  r.p99 = times[times.size() * 99 / 100];
  r.max = times.back();
  return r;
}

void printRoundTrips(const char* what, int count, const RoundTrips& svc, const RoundTrips& bare, const char* unit,
                     double scale) {
  std::printf("%s, %d round trips%s\n", what, count, svc.ok && bare.ok ? "" : " (SOME FAILED)");
  std::printf("  service:   median %9.1f %s   p99 %9.1f %s   max %9.1f %s   %.1f context switches each\n",
              svc.p50 / scale, unit, svc.p99 / scale, unit, svc.max / scale, unit, svc.switches);
  std::printf("  bare Beast: median %9.1f %s   p99 %9.1f %s   max %9.1f %s   %.1f context switches each\n",
              bare.p50 / scale, unit, bare.p99 / scale, unit, bare.max / scale, unit, bare.switches);
  std::printf("  ratio:      median %.2f   p99 %.2f\n", svc.p50 / bare.p50, svc.p99 / bare.p99);
}

// A page that never reads: its receive buffer is as small as the system allows.
std::optional<testsupport::WsClient> stuckPage(std::uint16_t port) {
  auto c = testsupport::WsClient::Connect(port, "", 4096);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// Seven reading pages (and, for the service, one stuck page); `start` makes the server send
// kBroadcastValues messages to each. The time until every reader holds all of them.
double broadcast(std::uint16_t port, bool withStuck,
                 const std::function<void(std::vector<testsupport::WsClient>&)>& start, int& delivered) {
  std::vector<testsupport::WsClient> readers;
  for (int i = 0; i < kPages - 1; ++i) {
    auto c = testsupport::WsClient::Connect(port);
    if (!c) return -1;
    readers.push_back(std::move(*c));
  }
  std::optional<testsupport::WsClient> stuck;
  if (withStuck) stuck = stuckPage(port);
  std::atomic<int> got{0};
  std::this_thread::sleep_for(100ms);  // every connection registered
  auto t0 = Clock::now();
  start(readers);
  std::vector<std::thread> tasks;
  for (auto& r : readers) {
    tasks.emplace_back([&r, &got] {
      for (int i = 0; i < kBroadcastValues; ++i) {
        if (!r.Recv(20000ms)) return;
        ++got;
      }
    });
  }
  for (auto& t : tasks) t.join();
  delivered = got.load();
  return us(Clock::now() - t0);
}

void broadcastFigures() {
  const int want = (kPages - 1) * kBroadcastValues;
  int bareGot = 0, svcGot = 0;
  double bare = broadcast(
      barePort(), false,
      [](std::vector<testsupport::WsClient>& rs) {
        for (auto& r : rs) (void)r.Send("burst " + std::to_string(kBroadcastValues));
      },
      bareGot);
  double svc = broadcast(
      servicePort(), true,
      [](std::vector<testsupport::WsClient>&) {
        std::thread([] {
          fw::ProgressWriter writer;
          for (int i = 0; i < kBroadcastValues; ++i) writer.Send(i % 100);
          writer.End();
        }).detach();
      },
      svcGot);
  std::printf("broadcast of %d values to %d pages\n", kBroadcastValues, kPages);
  std::printf("  service, one page stuck: %8.1f ms, %d of %d delivered to the readers\n", svc / 1000, svcGot, want);
  std::printf("  bare Beast, 7 pages:     %8.1f ms, %d of %d delivered\n", bare / 1000, bareGot, want);
  std::printf("  ratio: %.2f\n", svc / bare);
}

// What the page sends for a 20,000,000-byte sample.
std::string realImportEnvelope() {
  const std::string wav = testsupport::Wav(testsupport::Pattern(20'000'000 / 2048 * 2048, 5));
  const std::string payload =
      base::json::Encode(factoryLib::PayloadWaveFile{"big.wav", base::Base64Encode(wav)}).value();
  return base::json::Encode(service::Command{"waveImport", payload}).value();
}

template <class F>
double bestMs(int n, F f) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, us(Clock::now() - t0) / 1000);
  }
  return best;
}

void decodeFigures() {
  constexpr int n = 7;
  {
    const std::string message = largeEnvelope();
    const double ours = bestMs(n, [&] {
      service::Command cmd;
      if (base::Error err = base::json::DecodeOver(message, cmd))
        std::printf("decode failed: %s\n", err.message().c_str());
    });
    const double anchor = bestMs(n, [&] {
      auto v = boost::json::parse(message);
      if (!v.is_object()) std::printf("parse failed\n");
    });
    std::printf("decode of the 27 MB envelope: %.1f ms; boost::json::parse %.1f ms; ratio %.2f\n", ours, anchor,
                ours / anchor);
  }
  const std::string message = realImportEnvelope();
  const double gb = static_cast<double>(message.size()) / 1e9;
  service::Command cmd;
  const double ours = bestMs(n, [&] {
    cmd = {};
    if (base::Error err = base::json::DecodeOver(message, cmd))
      std::printf("decode failed: %s\n", err.message().c_str());
  });
  const double parse = bestMs(n, [&] {
    auto v = boost::json::parse(message);
    if (!v.is_object()) std::printf("parse failed\n");
  });
  std::string copy(message.size(), '\0');
  const double copyMs = bestMs(n, [&] {
    std::memcpy(copy.data(), message.data(), message.size());
    benchmarkSink(copy);
  });
  factoryLib::PayloadWaveFile request;
  const double inner = bestMs(n, [&] {
    request = {};
    if (base::Error err = base::json::DecodeOver(cmd.payload, request))
      std::printf("decode failed: %s\n", err.message().c_str());
  });
  std::printf("decode of a real %zu-byte \"waveImport\" envelope (best of %d)\n", message.size(), n);
  std::printf("  base::json::DecodeOver: %7.1f ms  %5.2f GB/s\n", ours, gb / ours * 1000);
  std::printf("  boost::json::parse:     %7.1f ms  %5.2f GB/s   ratio %.2f\n", parse, gb / parse * 1000, ours / parse);
  std::printf("  memcpy:                 %7.1f ms  %5.2f GB/s   ratio %.2f\n", copyMs, gb / copyMs * 1000,
              ours / copyMs);
  std::printf("  then its payload into PayloadWaveFile: %.1f ms  %.2f GB/s\n", inner,
              static_cast<double>(cmd.payload.size()) / 1e9 / inner * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "decode") {  // the decoding figures alone
    decodeFigures();
    return 0;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  // "service" or "bare": only that side's small round trips, for counting system calls from
  // outside (strace -c -f), client included.
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty()) {
    auto r = roundTrips(only == "bare" ? barePort() : servicePort(), kSmall, count, 5000ms);
    std::printf("%s: small command, %d round trips: median %.1f us, p99 %.1f us\n", only.c_str(), count, r.p50, r.p99);
    std::fflush(stdout);
    std::_Exit(0);
  }
  decodeFigures();
  {
    auto svc = roundTrips(servicePort(), kSmall, count, 5000ms);
    auto bare = roundTrips(barePort(), kSmall, count, 5000ms);
    printRoundTrips("small command", count, svc, bare, "us", 1);
  }
  {
    const std::string big = largeEnvelope();
    auto svc = roundTrips(servicePort(), big, 20, 30000ms);
    auto bare = roundTrips(barePort(), big, 20, 30000ms);
    printRoundTrips("27 MB envelope", 20, svc, bare, "ms", 1000);
  }
  broadcastFigures();  // last: a service that blocks on the stuck page never finishes it
  std::fflush(stdout);
  std::_Exit(0);
}
