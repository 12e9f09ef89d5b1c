// Whole-program figures for the wave library, as the page feels them: a 20 MB import from
// sending the message to the "ok", beside a bare Beast server that only receives the same
// message and answers it; getWaveLib of a 2,000-sample library, and deleting the first sample of
// a full library; then what the import's file commit costs beside a bare write. The service and
// the bare server run as child processes so that their peak memory is their own. Prints
// figures; asserts nothing.
//
//   library_bench [runs]          (runs per figure, default 11)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "factoryLib/wavelib.hpp"
#include "service/command.hpp"
#include "service/library.hpp"
#include "service/service.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The service alone, in `dir`, on a free port; prints "port pid" once it listens.
int serve(const std::string& dir) {
  fs::current_path(dir);
  if (base::LogToFile("log")) return 1;
  service::loadLibraries();
  server::HttpServer server(service::serviceRouter());
  if (server.Listen(":0")) return 1;
  std::printf("%u %d\n", server.port(), static_cast<int>(::getpid()));
  std::fflush(stdout);
  (void)server.Serve();
  return 0;
}

// The anchor: Beast on its own, one thread per connection, reading each message whole into a
// flat buffer and answering it with a short reply; prints "port pid" once it listens.
int serveBare() {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = net::ip::tcp;
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  std::printf("%u %d\n", acceptor.local_endpoint().port(), static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::thread([s = std::move(socket)]() mutable {
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.read_message_max(64 << 20);
      boost::system::error_code ec;
      ws.accept(ec);
      const std::string reply = R"({"command":"waveImport","payload":"ok"})";
      while (!ec) {
        boost::beast::flat_buffer buffer;  // fresh for each message, as a server without state has it
        ws.read(buffer, ec);
        if (ec) break;
        ws.text(true);
        ws.write(net::buffer(reply), ec);
      }
    }).detach();
  }
}

struct Service {
  std::unique_ptr<testsupport::Child> child;
  std::uint16_t port = 0;
  int pid = 0;
};

Service startService(const std::string& dir, const char* mode = "--serve") {
  Service s;
  s.child = std::make_unique<testsupport::Child>("/proc/self/exe", std::vector<std::string>{mode, dir}, dir);
  testsupport::Eventually(
      [&] {
        std::istringstream in(s.child->Stdout());
        return static_cast<bool>(in >> s.port >> s.pid);
      },
      std::chrono::seconds(10));
  if (s.port == 0) {
    std::fprintf(stderr, "service did not start: %s\n", s.child->Stderr().c_str());
    std::exit(1);
  }
  return s;
}

void resetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string command(const std::string& name, const std::string& payload) {
  return base::json::Encode(service::Command{name, payload}).value();
}

std::string payloadOf(const std::string& reply) {
  service::Command c;
  (void)base::json::DecodeOver(reply, c);
  return c.payload;
}

std::string roundTrip(testsupport::WsClient& c, const std::string& message) {
  if (c.Send(message)) return "<send failed>";
  auto reply = c.Recv(std::chrono::seconds(60));
  return reply ? payloadOf(*reply) : "<no reply>";
}

std::string importMessage(const std::string& name, const std::string& wav) {
  return command("waveImport", base::json::Encode(factoryLib::PayloadWaveFile{name, base::Base64Encode(wav)}).value());
}

// A tone with some noise: previews and Base64 see ordinary data.
std::string sound(std::size_t bytes, unsigned seed) {
  std::string noise = testsupport::Pattern(bytes, seed);
  std::vector<std::int16_t> v(bytes / 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.05) +
                                     static_cast<signed char>(noise[i]) * 16);
  }
  return testsupport::Samples16(v);
}

struct Figures {
  std::vector<double> ms;
  void add(Clock::time_point t0) { ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count()); }
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %8.2f ms   min %8.2f   max %8.2f   (%zu runs)\n", what, ms[ms.size() / 2], ms.front(),
                ms.back(), ms.size());
  }
};

void benchImport(int runs) {
  const std::string dir = testsupport::MakeTempDir("bench-import");
  Service svc = startService(dir);
  auto client = testsupport::WsClient::Connect(svc.port).value();
  // The largest data chunk whose stored blocks fit the 20,000,000-byte limit.
  constexpr std::size_t kData = 20'000'000 / 2048 * 2048;
  const std::string wav = testsupport::Wav(sound(kData, 1));
  const std::string message = importMessage("big.wav", wav);
  Figures f;
  long peak = 0, before = 0;
  for (int r = 0; r < runs; ++r) {
    roundTrip(client, command("waveEmpty", ""));
    before = testsupport::ProcStatusKiB(svc.pid, "VmRSS:");
    resetPeak(svc.pid);
    auto t0 = Clock::now();
    std::string reply = roundTrip(client, message);
    f.add(t0);
    peak = std::max(peak, testsupport::ProcStatusKiB(svc.pid, "VmHWM:"));
    if (reply != "ok") std::printf("import failed: %s\n", reply.c_str());
  }

  // The same bytes under a command name the service does not know: its receive, the envelope's
  // decoding and a short answer, without the import's own work.
  std::string unknown = message;
  unknown.replace(message.find("waveImport"), 10, "waveImpora");
  Figures u;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    if (client.Send(unknown) || !client.Recv(std::chrono::seconds(60))) std::printf("unknown command unanswered\n");
    u.add(t0);
  }

  // The same message to the bare server, in turns with nothing else running.
  const std::string bareDir = testsupport::MakeTempDir("bench-bare");
  Service bare = startService(bareDir, "--bare");
  auto bareClient = testsupport::WsClient::Connect(bare.port).value();
  Figures b;
  long barePeak = 0;
  for (int r = 0; r < runs; ++r) {
    resetPeak(bare.pid);
    auto t0 = Clock::now();
    std::string reply = roundTrip(bareClient, message);
    b.add(t0);
    barePeak = std::max(barePeak, testsupport::ProcStatusKiB(bare.pid, "VmHWM:"));
    if (reply != "ok") std::printf("bare receive failed: %s\n", reply.c_str());
  }

  std::printf("WAV file %zu bytes (data %zu), message %zu bytes\n", wav.size(), kData, message.size());
  f.print("waveImport of the WAV, send to \"ok\"");
  u.print("the same bytes as an unknown command");
  b.print("anchor: bare Beast receive of the message");
  std::printf("%-44s %8.2f x the anchor (medians)\n", "import / bare receive", f.median() / b.median());
  std::printf("%-44s %8.2f x the anchor (medians)\n", "unknown command / bare receive", u.median() / b.median());
  std::printf("%-44s %8.1f MB  (%.2f x the WAV; %.1f MB resident before)\n", "service peak resident memory",
              static_cast<double>(peak) / 1024, static_cast<double>(peak) * 1024 / static_cast<double>(wav.size()),
              static_cast<double>(before) / 1024);
  std::printf("%-44s %8.1f MB  (%.2f x the WAV)\n", "anchor: bare Beast peak resident memory",
              static_cast<double>(barePeak) / 1024,
              static_cast<double>(barePeak) * 1024 / static_cast<double>(wav.size()));
  bare.child.reset();
  fs::remove_all(bareDir);

  // A full library of ten samples; the first one deleted, then imported again at the end.
  roundTrip(client, command("waveEmpty", ""));
  constexpr std::size_t kPart = 20'000'000 / 10 / 2048 * 2048;
  std::vector<std::string> parts;
  for (int i = 0; i < 10; ++i) {
    parts.push_back(
        importMessage(fmt::format("part{}.wav", i), testsupport::Wav(sound(kPart, 10 + static_cast<unsigned>(i)))));
    roundTrip(client, parts.back());
  }
  Figures d;
  peak = 0;
  for (int r = 0; r < runs; ++r) {
    const int first = r % 10;
    resetPeak(svc.pid);
    auto t0 = Clock::now();
    std::string reply = roundTrip(client, command("waveDelete", fmt::format("part{}.wav", first)));
    d.add(t0);
    peak = std::max(peak, testsupport::ProcStatusKiB(svc.pid, "VmHWM:"));
    if (reply != "ok") std::printf("delete failed: %s\n", reply.c_str());
    roundTrip(client, parts[static_cast<std::size_t>(first)]);
  }
  std::printf("library of 10 x %zu bytes = %zu bytes\n", kPart, 10 * kPart);
  d.print("waveDelete of the first sample");
  std::printf("%-44s %8.1f MB\n", "service peak resident memory", static_cast<double>(peak) / 1024);
  fs::remove_all(dir);
}

void benchGetWaveLib(int runs) {
  const std::string dir = testsupport::MakeTempDir("bench-list");
  factoryLib::WaveLib lib;
  lib.WaveSamples.emplace();
  std::string noise = testsupport::Pattern(2000 * 100, 7);
  for (std::uint32_t i = 0; i < 2000; ++i) {
    factoryLib::waveSample s;
    s.FileName = fmt::format("sample-{:04d} snare & kick.wav", i);
    s.Length = 8192;
    s.LoopType = "no_loop";
    s.LoopEnd = 8000;
    s.SampleRate = 44100;
    s.Offset = i * 8192;
    for (std::size_t p = 0; p < 100; ++p) s.Preview[p] = static_cast<unsigned char>(noise[i * 100 + p]);
    lib.WaveSamples->push_back(s);
    lib.Size += s.Length;
  }
  if (base::WriteFileAtomic(dir + "/waveLib.json", base::json::EncodeIndent(lib).value())) std::exit(1);
  // The data the index names: without it the start would drop every entry.
  if (base::WriteFileAtomic(dir + "/waveLibData", std::string(lib.Size, '\0'))) std::exit(1);
  Service svc = startService(dir);
  auto client = testsupport::WsClient::Connect(svc.port).value();
  const std::string message = command("getWaveLib", "");
  std::size_t bytes = 0;
  Figures f;
  for (int r = 0; r < runs * 20; ++r) {
    auto t0 = Clock::now();
    bytes = roundTrip(client, message).size();
    f.add(t0);
  }
  std::printf("index of 2,000 samples, payload %zu bytes\n", bytes);
  f.print("getWaveLib, send to reply");
  fs::remove_all(dir);
}

}  // namespace

// What the import's commit costs on this disk: one 20 MB sample appended and a 2,000-entry
// index replaced through base::FileCommit (journal written twice, everything flushed), beside the
// anchor of the same bytes written bare (append, flush, atomic write of the index).
void benchCommit(int runs) {
  const std::string dir = testsupport::MakeTempDir("bench-commit");
  const std::string data = dir + "/waveLibData", index = dir + "/waveLib.json", journal = dir + "/.libCommit.json";
  const std::string sample = sound(20'000'000 / 2048 * 2048, 3);
  const std::string indexText(1'000'000, 'i');  // about the indented index of 2,000 samples
  Figures commit, bare;
  for (int r = 0; r < runs; ++r) {
    fs::remove(data);
    auto t0 = Clock::now();
    base::FileCommit c(journal);
    if (base::Error err = c.Append(data, 0, sample).Replace(index, indexText).Run())
      std::printf("commit failed: %s\n", err.message().c_str());
    commit.add(t0);

    fs::remove(data);
    t0 = Clock::now();
    auto fd = base::OpenFile(data, O_WRONLY | O_CREAT);
    if (!fd || base::WriteAt(*fd, data, 0, sample) || ::fsync(fd->get()) != 0 || fd->close(data) ||
        base::WriteFileAtomic(index, indexText)) {
      std::printf("bare write failed\n");
    }
    bare.add(t0);
  }
  commit.print("FileCommit: append 20 MB + replace 1 MB");
  bare.print("anchor: append, fsync, WriteFileAtomic");
  std::sort(commit.ms.begin(), commit.ms.end());
  std::sort(bare.ms.begin(), bare.ms.end());
  std::printf("%-44s %8.2f x the anchor\n", "commit / anchor (medians)",
              commit.ms[commit.ms.size() / 2] / bare.ms[bare.ms.size() / 2]);
  fs::remove_all(dir);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--bare") return serveBare();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  base::LogToFile("/dev/null");
  benchImport(runs);
  benchGetWaveLib(runs);
  benchCommit(runs);
  return 0;
}
