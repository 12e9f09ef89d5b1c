// The image writers against the unthrottled simulated module: UpdateFw of a 20 MB image, and
// UpdateExtData of 20 MB of user sample data with every block differing and with one block
// differing. Each figure is printed beside anchors measured in the same run: a memcpy of the
// bytes, the module alone (prebuilt frames, no protocol code), and the bare protocol (the same
// exchanges through the protocol functions, without the writer's progress and log lines).
// Every write pays the device's fixed pauses (a second before the answer to Wipe and to
// EndUpdate), so the data phase is also shown on its own. Prints medians; asserts nothing.
//
//   writer_bench [runs]          (runs per figure, default 3)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crc32.hpp"
#include "base/log.hpp"
#include "base/pattern.hpp"
#include "devsim/module.hpp"
#include "fw/firmware.hpp"
#include "fw/writer.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"
#include "service/device.hpp"
#include "service/progress.hpp"
#include "support/process.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBytes = 20'000'000;
constexpr std::uint32_t kBlock = fw::extBlockSize;
constexpr std::uint32_t kChunk = fw::fwWriteFrameLength;
constexpr std::uint64_t kUserBase = std::uint64_t{fw::userDataFirstBlock} * kBlock;

int runs = 3;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Median seconds of `body`, with `prepare` run untimed before each.
double timed(const std::function<void()>& prepare, const std::function<void()>& body) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    prepare();
    const auto t0 = Clock::now();
    body();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return median(std::move(t));
}

void check(const base::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::exit(1);
}

template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

double mbps(std::size_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; }

void row(const char* name, std::size_t bytes, double s, double anchor, const char* anchorName) {
  std::printf("  %-44s %9.1f ms  %7.1f MB/s  %5.2fx %s\n", name, s * 1e3, mbps(bytes, s), s / anchor, anchorName);
}

void anchorRow(const char* name, std::size_t bytes, double s) {
  std::printf("  %-44s %9.1f ms  %7.1f MB/s\n", name, s * 1e3, mbps(bytes, s));
}

// The module alone: every chunk as a prebuilt WriteData frame written raw, its answer read raw.
double moduleAlone(devsim::Module& module, const std::vector<std::uint8_t>& data, std::uint8_t file,
                   std::uint32_t length) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    std::vector<std::uint8_t> body;
    const auto chunk = std::span(data).subspan(at, std::min<std::size_t>(kChunk, data.size() - at));
    for (std::uint32_t v : {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(chunk.size())}) {
      for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    body.insert(body.end(), chunk.begin(), chunk.end());
    frames.push_back(ota::buildRequest(1, ota::WriteOpCode, body));
  }
  auto port = *module.Driver()->Open("/dev/ttyACM0", ota::DefaultBaudRate);
  std::array<std::uint8_t, 32> answer{};
  const double s = timed(
      [&] { check(errOf(ota::SetUpdate(*port, 1, file, 1, length, 0, 256, 1)), "announce"); },
      [&] {
        for (const auto& f : frames) {
          (void)port->Write(f);
          check(ota::ReadExactly(*port, std::span(answer).first(18), ota::Deadline(ota::ExchangeDeadline)), "raw");
        }
      });
  (void)port->Close();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
  const std::string dir = testsupport::MakeTempDir("writer-bench");
  check(base::LogToFile(dir + "/log"), "log");
  std::jthread progress([](std::stop_token st) { service::UpdateProgress(st); });

  devsim::Module module({.mode = devsim::Mode::Download});
  ota::SetSerialDriver(module.Driver());
  service::Device.Update([](ota::Device& d) { d.Port = "/dev/ttyACM0"; });

  const std::vector<std::uint8_t> image = base::PatternBytes(kBytes, 1);
  fw::RemoteVer.Set({.FwVer = 0x00020000, .FwCrc32 = base::Crc32(image)});
  std::printf("Image writers, %zu bytes, unthrottled simulated module, median of %d\n", kBytes, runs);

  std::vector<std::uint8_t> copy(kBytes);
  const double memcpyS = timed([] {},
                               [&] {
                                 std::memcpy(copy.data(), image.data(), kBytes);
                                 asm volatile("" : : "r"(copy.data()) : "memory");
                               });

  // ---- UpdateFw
  const double moduleS = moduleAlone(module, image, devsim::FileFw, kBytes);
  const double bareS =
      timed([] {},
            [&] {
              ota::SerialSession session;
              check(session.Open("/dev/ttyACM0"), "open");
              check(errOf(ota::SetUpdate(session.port(), 1, fw::fileFirmware, 1, kBytes, 0, 256, 1)), "announce");
              for (std::size_t at = 0; at < kBytes; at += kChunk) {
                const auto chunk = std::span(image).subspan(at, std::min<std::size_t>(kChunk, kBytes - at));
                check(ota::WriteData(session.port(), 1, static_cast<std::uint32_t>(at), chunk), "write");
              }
            });
  const double dataS =
      timed([] {},
            [&] {
              ota::SerialSession session;
              check(session.Open("/dev/ttyACM0"), "open");
              check(errOf(ota::SetUpdate(session.port(), 1, fw::fileFirmware, 1, kBytes, 0, 256, 1)), "announce");
              fw::ProgressWriter w;
              check(fw::writeBufferedData(session.port(), 1, image, kBytes, w), "writeBufferedData");
              w.End();
            });
  // The log lines of the data phase alone, from one task: two per chunk from the writer, one
  // per value from the progress task. Each is one write(2) of its own.
  const double logS = timed([] {},
                            [&] {
                              for (std::size_t at = 0; at < kBytes; at += kChunk) {
                                base::logf("Firmware writing {} bytes", at);
                                base::logf("Firmware written {} bytes", at);
                                base::logf("UpdateProgress:  {}", at * 100 / kBytes);
                              }
                            });
  const double updateFwS = timed(
      [] {},
      [&] {
        check(fw::UpdateFw(service::Device, 1, fw::fileFirmware, image, fw::PackageAnnouncement(fw::fileFirmware)),
              "UpdateFw");
      });
  std::printf("UpdateFw of a 20 MB image (%zu chunks)\n", (kBytes + kChunk - 1) / kChunk);
  anchorRow("anchor: memcpy", kBytes, memcpyS);
  anchorRow("anchor: the module alone (raw frames)", kBytes, moduleS);
  anchorRow("anchor: bare protocol (WriteData loop)", kBytes, bareS);
  anchorRow("anchor: the data phase's log lines alone (3 a chunk)", kBytes, logS);
  anchorRow("anchor: bare protocol plus those log lines", kBytes, bareS + logS);
  row("data phase (writeBufferedData, progress, log)", kBytes, dataS, bareS, "bare protocol");
  row("data phase", kBytes, dataS, bareS + logS, "bare protocol plus log lines");
  row("whole UpdateFw (announce, wipe, data, end)", kBytes, updateFwS, bareS, "bare protocol");
  row("whole UpdateFw less the device's 2 s of pauses", kBytes, updateFwS - 2.0, bareS, "bare protocol");

  // ---- UpdateExtData, file 129
  const std::vector<std::uint8_t> samples = base::PatternBytes(kBytes, 2);
  const std::uint32_t blocks = static_cast<std::uint32_t>((kBytes + kBlock - 1) / kBlock);
  const std::size_t filledLength = std::size_t{blocks} * kBlock;
  std::vector<std::uint8_t> filled = samples;
  filled.resize(filledLength, 0);
  const std::uint32_t filledCrc = base::Crc32(filled);
  const std::vector<std::uint8_t> other = base::PatternBytes(filledLength, 3);
  std::vector<std::uint8_t> oneOff = filled;
  oneOff[std::size_t{blocks / 2} * kBlock + 5] ^= 0x5A;

  // The exchanges UpdateExtData makes, through the protocol functions alone: announce, a CRC per
  // block, every chunk of the blocks given, end.
  const auto bareExt = [&](const std::vector<std::uint32_t>& rewrite) {
    ota::SerialSession session;
    check(session.Open("/dev/ttyACM0"), "open");
    check(errOf(ota::SetUpdate(session.port(), 1, fw::fileExUserSdata, 0, static_cast<std::uint32_t>(filledLength),
                               filledCrc, 256, 1)),
          "announce");
    for (std::uint32_t i = 0; i < blocks; ++i) {
      check(errOf(ota::ReadExtStorageCRC32(session.port(), 1, fw::userDataFirstBlock + i)), "crc");
    }
    for (std::uint32_t i : rewrite) {
      for (std::uint32_t k = 0; k < kBlock; k += kChunk) {
        const std::size_t at = std::size_t{i} * kBlock + k;
        check(ota::WriteData(session.port(), 1, static_cast<std::uint32_t>(at), std::span(filled).subspan(at, kChunk)),
              "write");
      }
    }
    check(ota::EndUpdate(session.port(), 1), "end");
  };
  std::vector<std::uint32_t> all(blocks);
  for (std::uint32_t i = 0; i < blocks; ++i) all[i] = i;

  const auto loadOther = [&] { module.LoadImage(devsim::FileExUserSdata, other, 0); };
  const auto loadOneOff = [&] { module.LoadImage(devsim::FileExUserSdata, oneOff, 0); };
  const double moduleExtS =
      moduleAlone(module, filled, devsim::FileExUserSdata, static_cast<std::uint32_t>(filledLength));
  const double bareAllS = timed(loadOther, [&] { bareExt(all); });
  const double allS = timed(
      loadOther, [&] { check(fw::UpdateExtData(service::Device, 1, fw::fileExUserSdata, samples), "UpdateExtData"); });
  const double bareOneS = timed(loadOneOff, [&] { bareExt({blocks / 2}); });
  const double bareCrcsS = timed([] {}, [&] { bareExt({}); });
  const double oneS = timed(
      loadOneOff, [&] { check(fw::UpdateExtData(service::Device, 1, fw::fileExUserSdata, samples), "UpdateExtData"); });
  const std::size_t blockBytes = kBlock;
  std::printf("UpdateExtData of 20 MB of user sample data (%u blocks), every block differing\n", blocks);
  anchorRow("anchor: memcpy", kBytes, memcpyS);
  anchorRow("anchor: the module alone (raw frames)", filledLength, moduleExtS);
  anchorRow("anchor: bare protocol (announce, CRCs, writes, end)", filledLength, bareAllS);
  row("whole UpdateExtData", filledLength, allS, bareAllS, "bare protocol");
  row("whole UpdateExtData less the device's 1 s pause", filledLength, allS - 1.0, bareAllS - 1.0,
      "bare protocol less its pause");
  std::printf("UpdateExtData of the same 20 MB, one block differing\n");
  anchorRow("anchor: bare protocol, CRC reads only", 0, bareCrcsS);
  anchorRow("anchor: bare protocol, CRC reads plus one block", blockBytes, bareOneS);
  row("whole UpdateExtData", blockBytes, oneS, bareOneS, "CRC reads plus one block");

  const auto stored = module.ReadStorage(kUserBase, filledLength);
  if (stored != filled) std::printf("  (the module does not hold the data written!)\n");
  ota::SetSerialDriver(nullptr);
  progress.request_stop();
  return 0;
}
