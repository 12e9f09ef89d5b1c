// The library sync as the page starts it ("userLibSync" over a WebSocket) against the simulated
// module: a 20 MB sample library in two kits synced to a fresh module, then synced again after
// its last sample was replaced, unthrottled and at the demo's link speed (1 MB/s). Each figure
// is printed beside anchors measured in the same run: memcpy, a bare atomic file write, and the
// bare protocol (the same exchanges through the protocol functions, without the writers'
// progress and log lines). Every image write pays the device's fixed pauses (a second before
// the answers to Wipe and to EndUpdate). Last, a sync with nothing to send beside the bare CRC
// reads, and one after a new sample beside the bare image plus that sample's block. Prints
// figures; asserts nothing.
//
//   sync_bench [runs] [--differs-only]   (runs per unthrottled figure, default 3; one at link
//                                          speed; --differs-only: the last part alone)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/crc32.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/pattern.hpp"
#include "devsim/module.hpp"
#include "factoryLib/factorylib.hpp"
#include "factoryLib/merge.hpp"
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

using syncanchors::BareCrcReads;
using syncanchors::BareSync;
using syncanchors::FileBytes;
using syncanchors::Filled;

// A full library: 19 sounds of 1,000,000 bytes (1,001,472 in the data file) and one of 970,000
// (971,776), 19,999,744 bytes of the 20,000,000 an import may leave.
constexpr std::size_t kSamples = 20;
constexpr std::size_t kSoundBytes = 1'000'000;
constexpr std::size_t kLastSoundBytes = 970'000;
constexpr std::uint32_t kBlock = fw::extBlockSize;
constexpr std::uint32_t kChunk = fw::fwWriteFrameLength;
constexpr std::uint32_t kDemoLinkSpeed = 1'000'000;

int runs = 3;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double timed(int n, const std::function<void()>& prepare, const std::function<void()>& body) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    prepare();
    const auto t0 = Clock::now();
    body();
    t.push_back(seconds(t0, Clock::now()));
  }
  return median(std::move(t));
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

void row(const char* name, double s, double anchor, const char* anchorName) {
  std::printf("  %-52s %9.1f ms  %6.2fx %s\n", name, s * 1e3, s / anchor, anchorName);
}
void anchorRow(const char* name, double s) { std::printf("  %-52s %9.1f ms\n", name, s * 1e3); }

std::string sampleName(std::size_t i) { return fmt::format("s{}.wav", i); }

std::string kitJson(const std::string& name, std::size_t first, std::size_t count) {
  std::string pads;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string sample = i < count ? sampleName(first + i) : "";
    if (i) pads += ",";
    pads += R"({"keyValue":0,"Samples":[{"name":")" + sample + R"(","velLow":0,"velHi":127,"loop":false},)" +
            R"({"name":"","velLow":0,"velHi":0,"loop":false}]})";
  }
  return R"({"name":")" + name + R"(","pads":[)" + pads + "]}";
}

std::string command(const std::string& name, const std::string& payload = "") {
  return base::json::Encode(service::Command{name, payload}).value();
}

service::Command decode(const std::string& text) {
  service::Command c;
  (void)base::json::DecodeOver(text, c);
  return c;
}

std::string ask(testsupport::WsClient& c, const std::string& name, const std::string& payload = "") {
  check(c.Send(command(name, payload)), "send");
  for (;;) {
    auto m = c.Recv(120s);
    if (!m) check(m.error(), "reply");
    service::Command got = decode(*m);
    if (got.command == name) return got.payload;
  }
}

struct SyncFigures {
  double whole = 0;      // from sending to "done"
  double dataStage = 0;  // from the image's 100 to the data's 100
  std::size_t bytesToModule = 0;
};

SyncFigures sync(testsupport::WsClient& c, devsim::Module& module) {
  (void)module.TakeWrites();
  SyncFigures f;
  const auto t0 = Clock::now();
  check(c.Send(command("userLibSync")), "send");
  Clock::time_point imageDone{};
  for (;;) {
    auto m = c.Recv(600s);
    if (!m) check(m.error(), "sync");
    const service::Command got = decode(*m);
    if (got.command != "userLibSync") continue;
    if (got.payload == "100") {
      if (imageDone == Clock::time_point{}) {
        imageDone = Clock::now();
      } else {
        f.dataStage = seconds(imageDone, Clock::now());
      }
    }
    if (got.payload == "done") break;
    if (got.payload == "busy" || got.payload.starts_with("failed")) {
      check(base::Error(got.payload), "sync");
    }
  }
  f.whole = seconds(t0, Clock::now());
  f.bytesToModule = module.TakeWrites().size();
  return f;
}

// The image written whole (announced, wiped, written, ended), then the data announced, the given
// blocks written and read back, and ended: the least the protocol does to send those two.
double bareImageAndBlocks(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& data,
                          const std::vector<std::uint32_t>& blocks) {
  const auto t0 = Clock::now();
  ota::SerialSession session;
  check(session.Open("/dev/ttyACM0"), "open");
  ota::Port& port = session.port();
  const auto length = static_cast<std::uint32_t>(image.size());
  check(errOf(ota::SetUpdate(port, 1, fw::fileExSlib, 65801, length, base::Crc32(image), 256, 0)), "announce");
  check(ota::Wipe(port, 1, fw::fileExSlib, 10s), "wipe");
  for (std::size_t at = 0; at < image.size(); at += kChunk) {
    check(ota::WriteData(port, 1, static_cast<std::uint32_t>(at),
                         std::span(image).subspan(at, std::min<std::size_t>(kChunk, image.size() - at))),
          "write");
  }
  check(ota::EndUpdate(port, 1), "end");
  check(errOf(ota::SetUpdate(port, 1, fw::fileExUserSdata, 0, static_cast<std::uint32_t>(data.size()),
                             base::Crc32(data), 256, 0)),
        "announce");
  for (std::uint32_t i : blocks) {
    for (std::uint32_t k = 0; k < kBlock; k += kChunk) {
      const std::size_t at = std::size_t{i} * kBlock + k;
      check(ota::WriteData(port, 1, static_cast<std::uint32_t>(at), std::span(data).subspan(at, kChunk)), "write");
    }
  }
  for (std::uint32_t i : blocks) check(errOf(ota::ReadExtStorageCRC32(port, 1, fw::userDataFirstBlock + i)), "crc");
  check(ota::EndUpdate(port, 1), "end");
  return seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  bool differsOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--differs-only") {
      differsOnly = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  const std::string dir = testsupport::MakeTempDir("sync-bench");
  fs::current_path(dir);
  check(base::LogToFile("log"), "log");
  std::jthread progress([](std::stop_token st) { service::UpdateProgress(st); });
  service::loadLibraries();

  devsim::Module module({.mode = devsim::Mode::Download});
  ota::SetSerialDriver(module.Driver());
  service::Device.Update([](ota::Device& d) { d.Port = "/dev/ttyACM0"; });
  module.RecordWrites(true);

  server::HttpServer server(service::serviceRouter());
  check(server.Listen(":0"), "listen");
  std::jthread serving([&] { (void)server.Serve(); });
  auto page = testsupport::WsClient::ConnectWhenListening(server.port(), 10s);
  if (!page) check(base::Error("no connection"), "connect");

  // The library: 20 samples of about 1 MB, on the pads of two kits.
  for (std::size_t i = 0; i < kSamples; ++i) {
    const std::size_t bytes = i + 1 == kSamples ? kLastSoundBytes : kSoundBytes;
    const std::string wav = testsupport::Wav(testsupport::Pattern(bytes, static_cast<unsigned>(i + 1)));
    const std::string payload =
        base::json::Encode(factoryLib::PayloadWaveFile{sampleName(i), base::Base64Encode(wav)}).value();
    if (ask(*page, "waveImport", payload) != "ok") check(base::Error("import refused"), "import");
  }
  const std::string lib = R"({"name":"bench","version":"1","kits":[)" + kitJson("Rock", 0, 16) + "," +
                          kitJson("Jazz", 16, kSamples - 16) + "]}";
  (void)ask(*page, "libSave", lib);
  const std::size_t dataBytes = fs::file_size(factoryLib::waveLibDataPath);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Library sync: %zu samples, waveLibData %zu bytes (%zu blocks), two kits; median of %d\n", kSamples,
              dataBytes, (dataBytes + kBlock - 1) / kBlock, runs);

  // ---- merge and image, no device
  double parseS = 0, mergeS = 0, writeS = 0;
  {
    std::vector<double> p, m, w;
    for (int i = 0; i < std::max(runs, 5); ++i) {
      std::lock_guard lock(service::libMu);
      const auto t0 = Clock::now();
      check(factoryLib::FactoryLibLoadDefault(), "parse");
      const auto t1 = Clock::now();
      const auto& s = soundLib::SoundLib;
      factoryLib::FactoryLibMergeSoundLib(s.Name, s.Version, s.Kits);
      const auto t2 = Clock::now();
      (void)factoryLib::FactoryLibWrite();
      const auto t3 = Clock::now();
      p.push_back(seconds(t0, t1));
      m.push_back(seconds(t1, t2));
      w.push_back(seconds(t2, t3));
    }
    parseS = median(p);
    mergeS = median(m);
    writeS = median(w);
  }
  const std::vector<std::uint8_t> image = FileBytes(factoryLib::libDataPath);
  std::vector<std::uint8_t> copy(image.size());
  const double memcpyS = timed(
      11, [] {},
      [&] {
        std::memcpy(copy.data(), image.data(), image.size());
        asm volatile("" : : "r"(copy.data()) : "memory");
      });
  const double bareWriteS = timed(
      11, [] {},
      [&] {
        // write, flush, rename: what any atomic replacement of a file costs
        const int fd = ::open("bare.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) std::exit(1);
        (void)::fsync(fd);
        (void)::close(fd);
        (void)::rename("bare.tmp", "bare.bin");
      });
  std::printf(
      "Merge and image (%zu bytes; each step also writes its file: lib.json, libMerge.json, libData;"
      " a sync writes only the last two, and only when they change)\n",
      image.size());
  anchorRow("anchor: memcpy of the image", memcpyS);
  anchorRow("anchor: a bare atomic write of the image (write, fsync, rename)", bareWriteS);
  anchorRow("parse the default image, lib.json", parseS);
  anchorRow("merge the kits, libMerge.json", mergeS);
  row("write the image, libData", writeS, bareWriteS, "bare atomic write");
  row("merge and image write (the three)", parseS + mergeS + writeS, 3 * bareWriteS, "three bare atomic writes");

  // ---- the sync, unthrottled, then at the demo's link speed
  const auto replaceLast = [&](unsigned seed) {
    const std::string last = sampleName(kSamples - 1);
    (void)ask(*page, "waveDelete", last);
    const std::string wav = testsupport::Wav(testsupport::Pattern(kLastSoundBytes, seed));
    (void)ask(*page, "waveImport",
              base::json::Encode(factoryLib::PayloadWaveFile{last, base::Base64Encode(wav)}).value());
    (void)ask(*page, "libSave", lib);
  };
  const auto changedBlocks = [&] {
    std::lock_guard lock(service::libMu);
    const auto& samples = *factoryLib::waveLib.WaveSamples;
    std::vector<std::uint32_t> out;
    for (std::uint32_t b = samples.back().Offset / kBlock; b * std::size_t{kBlock} < dataBytes; ++b) out.push_back(b);
    return out;
  };

  for (const std::uint32_t speed : {0u, kDemoLinkSpeed}) {
    if (differsOnly) break;
    const int n = speed ? 1 : runs;
    module.SetLinkSpeed(speed);
    std::vector<SyncFigures> firsts, seconds_;
    for (int i = 0; i < n; ++i) {
      // A fresh module's image and storage differ from the library's in every block.
      module.LoadImage(devsim::FileExSlib, base::PatternBytes(4096, 0x4C3), 0x00010001);
      module.LoadImage(devsim::FileExUserSdata, std::vector<std::uint8_t>(dataBytes + kBlock, 0xA5), 0);
      firsts.push_back(sync(*page, module));
      replaceLast(100 + static_cast<unsigned>(i));
      seconds_.push_back(sync(*page, module));
    }
    const auto med = [](std::vector<SyncFigures> v, double SyncFigures::*f) {
      std::vector<double> x;
      for (const auto& s : v) x.push_back(s.*f);
      return median(x);
    };
    const std::vector<std::uint8_t> data = Filled(FileBytes(factoryLib::waveLibDataPath));
    std::vector<std::uint32_t> all(data.size() / kBlock);
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    const std::vector<std::uint32_t> changed = changedBlocks();
    const double bareFirst = timed(
        n, [] {}, [&] { (void)BareSync(image, data, all, true); });
    const double bareFirstData = timed(
        n, [] {}, [&] { (void)BareSync(image, data, all, false); });
    const double bareSecond = timed(
        n, [] {}, [&] { (void)BareSync(image, data, changed, true); });
    const double bareSecondData = timed(
        n, [] {}, [&] { (void)BareSync(image, data, changed, false); });
    const double bareCrcs = timed(
        n, [] {}, [&] { (void)BareSync(image, data, {}, false); });

    std::printf("Sync %s (median of %d)\n", speed ? "at the demo's link speed, 1 MB/s" : "unthrottled", n);
    std::printf("  first sync: %zu bytes to the module; second: %zu bytes (%zu blocks changed = %zu bytes of data)\n",
                firsts.back().bytesToModule, seconds_.back().bytesToModule, changed.size(),
                changed.size() * std::size_t{kBlock});
    anchorRow("anchor: bare protocol, first sync (image, every block)", bareFirst);
    anchorRow("anchor: bare protocol, its data stage", bareFirstData);
    anchorRow("anchor: bare protocol, CRC reads plus the changed blocks", bareSecondData);
    anchorRow("anchor: bare protocol, CRC reads only", bareCrcs);
    anchorRow("anchor: bare protocol, second sync (image, changed blocks)", bareSecond);
    row("first sync, whole", med(firsts, &SyncFigures::whole), bareFirst, "bare first sync");
    row("first sync, data stage", med(firsts, &SyncFigures::dataStage), bareFirstData, "bare data stage");
    row("second sync, whole", med(seconds_, &SyncFigures::whole), bareSecond, "bare second sync");
    row("second sync, data stage", med(seconds_, &SyncFigures::dataStage), bareSecondData,
        "bare CRC reads plus changed blocks");
    row("second sync, data stage less the 1 s pause", med(seconds_, &SyncFigures::dataStage) - 1.0,
        bareSecondData - 1.0, "the same less its pause");
  }
  // ---- only what differs, at the demo's link speed: a sync with nothing to send, then one after
  // a new sample on a pad of a kit of its own
  {
    module.SetLinkSpeed(kDemoLinkSpeed);
    // Room for one more sample: the library is full. Its pad in Jazz is left without a sample.
    if (ask(*page, "waveDelete", sampleName(kSamples - 1)) != "ok") check(base::Error("delete refused"), "delete");
    (void)ask(*page, "libSave", lib);
    (void)sync(*page, module);  // the module holds the library
    // The side files a sync leaves: their inodes before and after tell which it replaced.
    const char* sideFiles[] = {factoryLib::libDataPath, factoryLib::libMergeJsonPath, factoryLib::libJsonPath};
    const auto inodes = [&] {
      std::vector<std::uint64_t> ids;
      for (const char* f : sideFiles) {
        struct stat st {};
        ids.push_back(::stat(f, &st) == 0 ? st.st_ino : 0);
      }
      return ids;
    };
    const auto written = [&](const std::vector<std::uint64_t>& before) {
      std::uintmax_t bytes = 0;
      const auto after = inodes();
      for (std::size_t i = 0; i < after.size(); ++i) {
        std::error_code ec;
        if (after[i] != before[i]) bytes += fs::file_size(sideFiles[i], ec);
      }
      return bytes;
    };
    std::uintmax_t allSide = 0;
    for (const char* f : sideFiles) {
      std::error_code ec;
      const auto n = fs::file_size(f, ec);
      if (!ec) allSide += n;
    }
    const auto beforeNothing = inodes();
    std::vector<double> nothing;
    std::size_t nothingBytes = 0;
    for (int i = 0; i < runs; ++i) {
      const SyncFigures f = sync(*page, module);
      nothing.push_back(f.whole);
      nothingBytes = f.bytesToModule;
    }
    const std::vector<std::uint8_t> data = Filled(FileBytes(factoryLib::waveLibDataPath));
    const auto blocks = static_cast<std::uint32_t>(data.size() / kBlock);
    const double crcs = timed(
        runs, [] {}, [&] { (void)BareCrcReads(blocks); });
    // The local part a sync cannot skip without a record of the data it trusts: reading
    // waveLibData whole and each block's CRC-32.
    const double readAndCrc = timed(
        runs, [] {},
        [&] {
          const std::vector<std::uint8_t> bytes = FileBytes(factoryLib::waveLibDataPath);
          std::uint32_t crc = 0;
          for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
            crc ^= base::Crc32(std::span(bytes).subspan(at, std::min<std::size_t>(kBlock, bytes.size() - at)));
          }
          asm volatile("" : : "r"(crc) : "memory");
        });
    // What a sync sent for the same before it compared the image: the image again, every CRC,
    // the two updates' ends.
    const double resent = timed(
        1, [] {}, [&] { (void)BareSync(image, data, {}, true); });

    const std::string wav = testsupport::Wav(testsupport::Pattern(5'000, 77));
    if (ask(*page, "waveImport",
            base::json::Encode(factoryLib::PayloadWaveFile{"new.wav", base::Base64Encode(wav)}).value()) != "ok") {
      check(base::Error("import refused"), "import");
    }
    const std::string newKit =
        R"({"name":"New","pads":[{"keyValue":0,"Samples":[{"name":"new.wav","velLow":0,"velHi":127,"loop":false}]}]})";
    (void)ask(*page, "libSave",
              R"({"name":"bench","version":"1","kits":[)" + kitJson("Rock", 0, 16) + "," +
                  kitJson("Jazz", 16, kSamples - 16) + "," + newKit + "]}");
    const std::uintmax_t nothingSide = written(beforeNothing);
    const auto beforeAdded = inodes();
    const SyncFigures added = sync(*page, module);
    const std::uintmax_t addedSide = written(beforeAdded);
    std::vector<std::uint32_t> newBlocks;
    {
      std::lock_guard lock(service::libMu);
      const auto& last = factoryLib::waveLib.WaveSamples->back();
      for (std::uint32_t b = last.Offset / kBlock; b <= (last.Offset + last.Length - 1) / kBlock; ++b) {
        newBlocks.push_back(b);
      }
    }
    const std::vector<std::uint8_t> newImage = FileBytes(factoryLib::libDataPath);
    const std::vector<std::uint8_t> newData = Filled(FileBytes(factoryLib::waveLibDataPath));
    const double bareAdded = timed(
        1, [] {}, [&] { (void)bareImageAndBlocks(newImage, newData, newBlocks); });
    const double bareAddedCrcs = bareAdded + crcs;

    std::printf("Only what differs, at the demo's link speed (nothing to send: median of %d)\n", runs);
    std::printf("  nothing to send: %zu bytes to the module; one new sample: %zu bytes (image %zu, %zu block%s)\n",
                nothingBytes, added.bytesToModule, newImage.size(), newBlocks.size(), newBlocks.size() == 1 ? "" : "s");
    std::printf(
        "  side files (libData, libMerge.json, lib.json: %ju bytes together) written by the syncs with nothing"
        " to send: %ju bytes; by the one after a new sample: %ju bytes\n",
        allSide, nothingSide, addedSide);
    anchorRow("anchor: bare CRC reads alone", crcs);
    anchorRow("anchor: bare resend of the image with the CRC reads", resent);
    anchorRow("anchor: bare image plus the new sample's block", bareAdded);
    anchorRow("anchor: reading waveLibData and its block CRCs, no device", readAndCrc);
    row("sync with nothing to send", median(nothing), crcs, "bare CRC reads");
    row("sync with nothing to send", median(nothing), crcs + readAndCrc, "bare CRC reads plus the data's read");
    row("sync after one new sample", added.whole, bareAdded, "bare image plus its block");
    row("sync after one new sample", added.whole, bareAddedCrcs, "the same plus the CRC reads");
  }
  const std::vector<std::uint8_t> held = FileBytes(factoryLib::waveLibDataPath);
  if (module.ReadStorage(std::uint64_t{fw::userDataFirstBlock} * kBlock, held.size()) != held) {
    std::printf("  (the module does not hold the library's data!)\n");
  }

  page.reset();
  server.Stop();
  ota::SetSerialDriver(nullptr);
  progress.request_stop();
  std::error_code ec;
  fs::current_path("/");
  fs::remove_all(dir, ec);
  return 0;
}
