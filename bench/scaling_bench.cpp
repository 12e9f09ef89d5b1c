// How the cost of each library command grows with the library: for libraries of 10, 100, 1,000
// and 3,000 samples of 4-6 KB (built through "waveImport") and a sound library of 100 kits of 16
// pads, one row per command, each beside its bare anchor measured in the same run and as a
// ratio: an import, deleting the first and the last sample, "getWaveLib", "getLib", "libSave",
// the start to the first answer, and a sync with nothing to send and after one new sample
// against the simulated module at the demo's link speed. Each size runs in a child process of
// its own. Prints figures; asserts nothing.
//
//   scaling_bench [--no-sync] [sizes...]      (default sizes: 10 100 1000 3000)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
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
#include "base/crc32.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "devsim/module.hpp"
#include "factoryLib/factorylib.hpp"
#include "factoryLib/wavelib.hpp"
#include "fw/writer.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"
#include "server/http.hpp"
#include "service/command.hpp"
#include "service/device.hpp"
#include "service/libmu.hpp"
#include "service/library.hpp"
#include "service/progress.hpp"
#include "service/service.hpp"
#include "soundLib/soundlib.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"
#include "support/ws_client.hpp"
#include "sync_anchors.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kBlock = fw::extBlockSize;
constexpr std::uint32_t kDemoLinkSpeed = 1'000'000;
constexpr int kKits = 100;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void check(const base::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::fflush(stdout);
  std::_Exit(1);  // the service's tasks still run: no destructors
}

template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

void row(const std::string& name, double value, const std::string& anchorName, double anchor) {
  std::printf("  %-34s %9.2f ms   %-46s %9.2f ms   %6.2fx\n", name.c_str(), value, anchorName.c_str(), anchor,
              anchor > 0 ? value / anchor : 0.0);
}

std::string command(const std::string& name, const std::string& payload = "") {
  return base::json::Encode(service::Command{name, payload}).value();
}

service::Command decode(const std::string& text) {
  service::Command c;
  (void)base::json::DecodeOver(text, c);
  return c;
}

// Sends one message and waits for the answer named `name`.
std::string ask(testsupport::WsClient& c, const std::string& message, const std::string& name) {
  check(c.Send(message), "send");
  for (;;) {
    auto m = c.Recv(600s);
    if (!m) check(m.error(), "reply");
    service::Command got = decode(*m);
    if (got.command == name) return got.payload;
  }
}

std::string sampleName(std::size_t i) { return fmt::format("sample-{:04d} snare & kick.wav", i); }

// A tone with some noise, 4,000 to 6,000 bytes: previews and Base64 see ordinary data.
std::string sound(std::size_t i) {
  const std::size_t bytes = 4000 + (i * 2654435761u) % 1001 * 2;
  std::string noise = testsupport::Pattern(bytes, static_cast<unsigned>(i + 1));
  std::vector<std::int16_t> v(bytes / 2);
  for (std::size_t k = 0; k < v.size(); ++k) {
    v[k] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(k) * 0.05 + static_cast<double>(i)) +
                                     static_cast<signed char>(noise[k]) * 16);
  }
  return testsupport::Samples16(v);
}

std::string importMessage(const std::string& name, const std::string& snd) {
  return command(
      "waveImport",
      base::json::Encode(factoryLib::PayloadWaveFile{name, base::Base64Encode(testsupport::Wav(snd))}).value());
}

std::uint32_t stored(std::size_t bytes) { return static_cast<std::uint32_t>((bytes + 2047) / 2048 * 2048); }

// ---- bare anchors: the same bytes through plain system calls, in a folder of their own

void bareWriteFlush(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    check(base::Error("bare write"), path.c_str());
  }
  ::close(fd);
}

// An import's bare work: the sample's stored bytes appended and flushed, then the same number of
// index bytes written and flushed.
double bareImport(const std::string& dir, std::string_view sample, std::string_view index) {
  const std::string data = dir + "/data";
  const auto t0 = Clock::now();
  const int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0 || ::write(fd, sample.data(), sample.size()) != static_cast<ssize_t>(sample.size()) || ::fsync(fd) != 0) {
    check(base::Error("bare append"), "bare");
  }
  ::close(fd);
  bareWriteFlush(dir + "/index", index);
  return ms(Clock::now() - t0);
}

// A delete's bare work: the bytes after the sample moved down in place, flushed, the file cut and
// flushed. The file is put back afterwards, outside the time.
double bareMove(const std::string& path, const std::string& content, std::uint64_t at, std::uint64_t gap) {
  check(base::WriteFileAtomic(path, content), "bare file");
  const int fd = ::open(path.c_str(), O_RDWR);
  std::string buffer(std::size_t{1} << 20, '\0');
  const std::uint64_t end = content.size();
  const auto t0 = Clock::now();
  for (std::uint64_t from = at + gap; from < end; from += buffer.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - from));
    if (::pread(fd, buffer.data(), n, static_cast<off_t>(from)) != static_cast<ssize_t>(n) ||
        ::pwrite(fd, buffer.data(), n, static_cast<off_t>(from - gap)) != static_cast<ssize_t>(n)) {
      check(base::Error("bare move"), path.c_str());
    }
  }
  if (end > at + gap && ::fsync(fd) != 0) check(base::Error("bare sync"), path.c_str());
  if (::ftruncate(fd, static_cast<off_t>(end - gap)) != 0 || ::fsync(fd) != 0) check(base::Error("bare cut"), "");
  const double t = ms(Clock::now() - t0);
  ::close(fd);
  return t;
}

std::string kitJson(int k, std::size_t samples) {
  std::string pads;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string top = sampleName((static_cast<std::size_t>(k) * 16 + i) % samples);
    if (i) pads += ",";
    pads += R"({"keyValue":)" + std::to_string(36 + i) + R"(,"Samples":[{"name":")" + top +
            R"(","velLow":0,"velHi":127,"loop":false},{"name":"","velLow":0,"velHi":0,"loop":false}]})";
  }
  return R"({"name":"Kit )" + std::to_string(k) + R"(","pads":[)" + pads + "]}";
}

std::string libJson(std::size_t samples) {
  std::string kits;
  for (int k = 0; k < kKits; ++k) kits += (k ? "," : "") + kitJson(k, samples);
  return R"({"name":"bench","version":"1","kits":[)" + kits + "]}";
}

// ---- the bare service of the start's anchor: reads the library files whole, then answers

int serveBare(const std::string& dir) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = net::ip::tcp;
  fs::current_path(dir);
  for (const char* path : {factoryLib::waveLibJsonPath, factoryLib::waveLibDataPath, soundLib::slibPath}) {
    (void)base::ReadFile(path);
  }
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  tcp::socket socket(ioc);
  acceptor.accept(socket);
  websocket::stream<tcp::socket> ws(std::move(socket));
  boost::system::error_code ec;
  ws.accept(ec);
  const std::string reply = command("getWaveLib", "{}");
  while (!ec) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) break;
    ws.text(true);
    ws.write(net::buffer(reply), ec);
  }
  return 0;
}

int serveService(const std::string& dir) {
  fs::current_path(dir);
  if (base::LogToFile("log.start")) return 1;
  service::loadLibraries();
  server::HttpServer server(service::serviceRouter());
  if (server.Listen(":0")) return 1;
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  (void)server.Serve();
  return 0;
}

// From the process's start to the answer of its first "getWaveLib".
double startToFirstAnswer(const std::string& dir, const char* mode) {
  const auto t0 = Clock::now();
  testsupport::Child child("/proc/self/exe", std::vector<std::string>{mode, dir}, dir);
  std::uint16_t port = 0;
  // Polled finely: the anchor is a few milliseconds.
  for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(200us)) {
    std::istringstream in(child.Stdout());
    if (in >> port) break;
  }
  if (port == 0) check(base::Error("the child did not listen: " + child.Stderr()), mode);
  auto c = testsupport::WsClient::Connect(port);
  if (!c) check(c.error(), "connect");
  (void)ask(*c, command("getWaveLib"), "getWaveLib");
  return ms(Clock::now() - t0);
}

// ---- syncs

double sync(testsupport::WsClient& c) {
  const auto t0 = Clock::now();
  check(c.Send(command("userLibSync")), "send");
  for (;;) {
    auto m = c.Recv(600s);
    if (!m) check(m.error(), "sync");
    const service::Command got = decode(*m);
    if (got.command != "userLibSync") continue;
    if (got.payload == "done") break;
    if (got.payload == "busy" || got.payload.starts_with("failed")) check(base::Error(got.payload), "sync");
  }
  return ms(Clock::now() - t0);
}

// ---- one library size

int runSize(std::size_t n, bool withSync) {
  const std::string dir = testsupport::MakeTempDir("scaling-bench");
  const std::string bareDir = testsupport::MakeTempDir("scaling-bare");
  fs::current_path(dir);
  check(base::LogToFile("log"), "log");
  std::jthread progress([](std::stop_token st) { service::UpdateProgress(st); });
  service::loadLibraries();
  devsim::Module module({.mode = devsim::Mode::Download});
  ota::SetSerialDriver(module.Driver());
  service::Device.Update([](ota::Device& d) { d.Port = "/dev/ttyACM0"; });

  server::HttpServer server(service::serviceRouter());
  check(server.Listen(":0"), "listen");
  std::jthread serving([&] { (void)server.Serve(); });
  auto page = testsupport::WsClient::ConnectWhenListening(server.port(), 10s);
  if (!page) check(base::Error("no connection"), "connect");
  auto& c = *page;
  const int runs = n >= 1000 ? 7 : 15;

  // Built from empty, each import beside its bare work on the same bytes.
  double build = 0, buildBare = 0;
  std::vector<double> firstTenth, lastTenth;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string snd = sound(i);
    const std::string message = importMessage(sampleName(i), snd);
    const auto t0 = Clock::now();
    if (ask(c, message, "waveImport") != "ok") check(base::Error("import refused"), "import");
    const double t = ms(Clock::now() - t0);
    build += t;
    std::string padded = snd;
    padded.resize(stored(snd.size()), '\0');
    const std::string index(fs::file_size(factoryLib::waveLibJsonPath), 'i');
    buildBare += bareImport(bareDir, padded, index);
    if (i < n / 10) firstTenth.push_back(t);
  }
  const double indexBytes = static_cast<double>(fs::file_size(factoryLib::waveLibJsonPath));
  std::printf("%zu samples: waveLibData %zu bytes, waveLib.json %.0f bytes (%.0f per sample), %d kits of 16 pads\n", n,
              static_cast<std::size_t>(fs::file_size(factoryLib::waveLibDataPath)), indexBytes,
              indexBytes / static_cast<double>(n), kKits);
  row("build from empty (" + std::to_string(n) + " imports)", build, "their bare appends + index writes", buildBare);
  if (!firstTenth.empty()) {
    std::printf("  %-34s %9.2f ms   (%.2fx the first tenth's median cost per import)\n", "  at the first tenth's cost",
                median(firstTenth) * static_cast<double>(n), build / (median(firstTenth) * static_cast<double>(n)));
  }

  // An import at this size, and deleting it again (the last sample).
  {
    std::vector<double> imp, impBare, del, delBare;
    for (int r = 0; r < runs; ++r) {
      const std::string snd = sound(n + 1 + static_cast<std::size_t>(r));
      const std::string message = importMessage("extra.wav", snd);
      auto t0 = Clock::now();
      if (ask(c, message, "waveImport") != "ok") check(base::Error("import refused"), "import");
      imp.push_back(ms(Clock::now() - t0));
      std::string padded = snd;
      padded.resize(stored(snd.size()), '\0');
      const std::string index(fs::file_size(factoryLib::waveLibJsonPath), 'i');
      impBare.push_back(bareImport(bareDir, padded, index));

      t0 = Clock::now();
      if (ask(c, command("waveDelete", "extra.wav"), "waveDelete") != "ok") check(base::Error("delete"), "delete");
      del.push_back(ms(Clock::now() - t0));
      // Bare: the cut and the index's bytes written and flushed.
      const std::string path = bareDir + "/cut";
      const std::string content(fs::file_size(factoryLib::waveLibDataPath) + padded.size(), 'd');
      check(base::WriteFileAtomic(path, content), "bare file");
      const std::string after(fs::file_size(factoryLib::waveLibJsonPath), 'i');
      t0 = Clock::now();
      const int fd = ::open(path.c_str(), O_RDWR);
      if (::ftruncate(fd, static_cast<off_t>(content.size() - padded.size())) != 0 || ::fsync(fd) != 0) {
        check(base::Error("bare cut"), "");
      }
      ::close(fd);
      bareWriteFlush(bareDir + "/index", after);
      delBare.push_back(ms(Clock::now() - t0));
    }
    row("waveImport", median(imp), "append + flush, index write + flush", median(impBare));
    row("waveDelete of the last sample", median(del), "cut + flush, index write + flush", median(delBare));
  }

  // Deleting the first sample, imported again at the end after each run.
  {
    std::vector<double> del, moveBare, moveIndexBare;
    const std::string content = base::ReadFile(factoryLib::waveLibDataPath).value();
    for (int r = 0; r < runs; ++r) {
      std::string first;
      std::uint32_t length = 0;
      {
        std::lock_guard lock(service::libMu);
        first = factoryLib::waveLib.WaveSamples->front().FileName;
        length = factoryLib::waveLib.WaveSamples->front().Length;
      }
      const std::string data = fs::file_size(factoryLib::waveLibDataPath) == content.size()
                                   ? base::ReadFile(factoryLib::waveLibDataPath).value()
                                   : content;
      auto t0 = Clock::now();
      if (ask(c, command("waveDelete", first), "waveDelete") != "ok") check(base::Error("delete"), "delete");
      del.push_back(ms(Clock::now() - t0));
      const std::string index(fs::file_size(factoryLib::waveLibJsonPath), 'i');
      const double move = bareMove(bareDir + "/move", data, 0, length);
      moveBare.push_back(move);
      t0 = Clock::now();
      bareWriteFlush(bareDir + "/index", index);
      moveIndexBare.push_back(move + ms(Clock::now() - t0));
      const std::size_t i = std::stoul(first.substr(7, 4));
      if (ask(c, importMessage(first, sound(i)), "waveImport") != "ok") check(base::Error("import"), "re-import");
    }
    row("waveDelete of the first sample", median(del), "in-place move of the bytes after it", median(moveBare));
    row("", median(del), "the move + index write + flush", median(moveIndexBare));
  }

  // The sound library: 100 kits of 16 pads naming the samples.
  const std::string lib = libJson(n);
  {
    std::vector<double> save, saveBare;
    const std::string message = command("libSave", lib);
    std::string unknown = message;
    unknown.replace(unknown.find("libSave"), 7, "libSavf");
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      (void)ask(c, message, "libSave");
      save.push_back(ms(Clock::now() - t0));
      const std::string slib = base::ReadFile(soundLib::slibPath).value();
      t0 = Clock::now();
      check(base::WriteFileAtomic(bareDir + "/slib.json", slib), "bare slib");
      check(c.Send(unknown), "send");
      if (!c.Recv(60s)) check(base::Error("no answer"), "unknown");
      saveBare.push_back(ms(Clock::now() - t0));
    }
    row("libSave of 100 kits", median(save), "atomic write of slib.json + round trip", median(saveBare));
  }

  // The two reads: the reply's encoding, then the bytes over the socket.
  for (const char* name : {"getWaveLib", "getLib"}) {
    std::vector<double> get, getBare;
    std::size_t bytes = 0;
    for (int r = 0; r < runs * 2; ++r) {
      auto t0 = Clock::now();
      bytes = ask(c, command(name), name).size();
      get.push_back(ms(Clock::now() - t0));
      // Bare: the same record encoded, and a message of the reply's size round the socket.
      const std::string unknown = command("noSuchCommand", std::string(bytes, 'x'));
      t0 = Clock::now();
      {
        std::lock_guard lock(service::libMu);
        const auto text = std::string_view(name) == "getLib" ? base::json::Encode(soundLib::SoundLib)
                                                             : base::json::Encode(factoryLib::waveLib);
        if (!text) check(text.error(), "encode");
      }
      check(c.Send(unknown), "send");
      if (!c.Recv(60s)) check(base::Error("no answer"), "unknown");
      getBare.push_back(ms(Clock::now() - t0));
    }
    row(std::string(name) + " (" + std::to_string(bytes) + " bytes)", median(get),
        "encode + the same bytes round the socket", median(getBare));
  }

  // The start: a fresh service process over these files, to its first answer.
  {
    std::vector<double> start, startBare;
    for (int r = 0; r < std::min(runs, 5); ++r) {
      start.push_back(startToFirstAnswer(dir, "--serve"));
      startBare.push_back(startToFirstAnswer(dir, "--bare"));
    }
    row("start to the first answer", median(start), "process + files read whole + Beast", median(startBare));
  }

  if (withSync) {
    // A first sync unthrottled puts everything on the module; then at the demo's link speed.
    (void)sync(c);
    module.SetLinkSpeed(kDemoLinkSpeed);
    const std::vector<std::uint8_t> image = syncanchors::FileBytes(factoryLib::libDataPath);
    const std::vector<std::uint8_t> data = syncanchors::Filled(syncanchors::FileBytes(factoryLib::waveLibDataPath));
    const double nothing = sync(c);
    // Nothing to write: nothing announced or ended either, the CRC reads alone.
    const double bareCrcs = 1e3 * syncanchors::BareCrcReads(static_cast<std::uint32_t>(data.size() / kBlock));
    row("sync, nothing to send", nothing, "bare protocol: the CRC reads", bareCrcs);

    const std::uint32_t before = static_cast<std::uint32_t>(fs::file_size(factoryLib::waveLibDataPath));
    if (ask(c, importMessage("new.wav", sound(n + 100)), "waveImport") != "ok") check(base::Error("import"), "new");
    const double one = sync(c);
    const std::vector<std::uint8_t> after = syncanchors::Filled(syncanchors::FileBytes(factoryLib::waveLibDataPath));
    std::vector<std::uint32_t> changed;
    for (std::uint32_t b = before / kBlock; b < after.size() / kBlock; ++b) changed.push_back(b);
    const double bareOne = 1e3 * syncanchors::BareSync(image, after, changed, false);
    row("sync after one new sample", one, "bare protocol: CRC reads + " + std::to_string(changed.size()) + " block(s)",
        bareOne);
    module.SetLinkSpeed(0);
  }

  page.reset();
  server.Stop();
  ota::SetSerialDriver(nullptr);
  std::fflush(stdout);
  std::error_code ec;
  fs::current_path("/");
  fs::remove_all(dir, ec);
  fs::remove_all(bareDir, ec);
  std::_Exit(0);  // the service's tasks still run: no destructors
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serveService(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--bare") return serveBare(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--size") return runSize(std::stoul(argv[2]), std::string(argv[3]) == "1");
  bool withSync = true;
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-sync") {
      withSync = false;
    } else {
      sizes.emplace_back(argv[i]);
    }
  }
  if (sizes.empty()) sizes = {"10", "100", "1000", "3000"};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Scaling of the library commands; medians; each figure beside its bare anchor, as a ratio\n");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const std::string& size : sizes) {
    std::fflush(stdout);
    const std::string cmd = self + " --size " + size + (withSync ? " 1" : " 0");
    if (std::system(cmd.c_str()) != 0) std::printf("  (size %s failed)\n", size.c_str());
  }
  return 0;
}
