// Figures for the serial protocol against the unthrottled simulated module: a 20 MB image in
// 256-byte WriteData packets, and one full ScanDevice. Both sides run in the calling thread, so
// its CPU time is the whole cost of the program's side plus the module's. Nothing is asserted.

#include <time.h>

#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crc32.hpp"
#include "base/log.hpp"
#include "devsim/module.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"

namespace {

constexpr std::size_t kImageBytes = 20'000'000;
constexpr std::size_t kPacket = 256;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void quietLog() {
  static const bool once = [] {
    (void)base::LogToFile(testsupport::MakeTempDir("devsim-bench") + "/log");
    return true;
  }();
  (void)once;
}

std::vector<std::uint8_t> testImage() {
  const std::string bytes = testsupport::Pattern(kImageBytes, 1);
  return {bytes.begin(), bytes.end()};
}

// Announce once per image, then every packet as the image writer sends it.
void BM_WriteImage20MB(benchmark::State& state) {
  quietLog();
  const std::vector<std::uint8_t> image = testImage();
  const std::uint32_t crc = base::Crc32(image);
  devsim::Module module({.mode = devsim::Mode::Download});
  ota::SetSerialDriver(module.Driver());
  ota::SerialSession session;
  if (session.Open("/dev/ttyACM0")) {
    state.SkipWithError("cannot open the module's port");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double cpuStart = processCpuSeconds();
    if (!ota::SetUpdate(session.port(), 1, devsim::FileFw, 1, kImageBytes, crc, kPacket, 1)) {
      state.SkipWithError("SetUpdate failed");
      break;
    }
    for (std::size_t at = 0; at < image.size(); at += kPacket) {
      const auto chunk = std::span(image).subspan(at, std::min(kPacket, image.size() - at));
      if (base::Error err = ota::WriteData(session.port(), 1, static_cast<std::uint32_t>(at), chunk)) {
        state.SkipWithError(err.message().c_str());
        break;
      }
    }
    cpu += processCpuSeconds() - cpuStart;
  }
  session.Close();
  ota::SetSerialDriver(nullptr);
  const double megabytes = static_cast<double>(state.iterations()) * kImageBytes / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
  state.counters["packets"] = static_cast<double>((kImageBytes + kPacket - 1) / kPacket);
  state.counters["cpu_ms_per_MB"] = megabytes > 0 ? cpu * 1e3 / megabytes : 0;
}
BENCHMARK(BM_WriteImage20MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The module's share of the figure above: the same packets as prebuilt frames, written raw and
// their 18-byte answers read raw, without the protocol code.
void BM_ModuleOnly20MB(benchmark::State& state) {
  const std::vector<std::uint8_t> image = testImage();
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at < image.size(); at += kPacket) {
    std::vector<std::uint8_t> body;
    const auto chunk = std::span(image).subspan(at, std::min(kPacket, image.size() - at));
    for (std::uint32_t v : {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(chunk.size())}) {
      for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    body.insert(body.end(), chunk.begin(), chunk.end());
    frames.push_back(ota::buildRequest(1, ota::WriteOpCode, body));
  }
  devsim::Module module({.mode = devsim::Mode::Download});
  auto port = *module.Driver()->Open("/dev/ttyACM0", ota::DefaultBaudRate);
  const auto announce = ota::buildRequest(
      1, ota::SetUpdateOpCode,
      std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0x01, 0x31, 0x2D, 0x00, 0, 0, 0, 0, 0, 0, 1, 0});
  std::array<std::uint8_t, 64> answer{};
  double cpu = 0;
  for (auto _ : state) {
    const double cpuStart = processCpuSeconds();
    (void)port->Write(announce);
    (void)ota::ReadExactly(*port, std::span(answer).first(28), ota::Deadline(ota::ExchangeDeadline));
    for (const auto& f : frames) {
      (void)port->Write(f);
      if (base::Error err = ota::ReadExactly(*port, std::span(answer).first(18), ota::Deadline(ota::ExchangeDeadline))) {
        state.SkipWithError(err.message().c_str());
        break;
      }
    }
    cpu += processCpuSeconds() - cpuStart;
  }
  const double megabytes = static_cast<double>(state.iterations()) * kImageBytes / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
  state.counters["cpu_ms_per_MB"] = megabytes > 0 ? cpu * 1e3 / megabytes : 0;
}
BENCHMARK(BM_ModuleOnly20MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ReadSystemInfo of four fields, the block's file selection and its 128 bytes, on one port.
void BM_ScanDevice(benchmark::State& state) {
  quietLog();
  devsim::Module module({.mode = devsim::Mode::Download});
  ota::SetSerialDriver(module.Driver());
  ota::SharedDevice device;
  double cpu = 0;
  for (auto _ : state) {
    const double cpuStart = processCpuSeconds();
    if (base::Error err = ota::ScanDevice(1, device)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    cpu += processCpuSeconds() - cpuStart;
  }
  ota::SetSerialDriver(nullptr);
  state.counters["cpu_us_per_scan"] =
      state.iterations() > 0 ? cpu * 1e6 / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_ScanDevice)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The frame seal alone, over a WriteData request of 256 data bytes.
void BM_Crc16WriteFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> frame(8 + 8 + kPacket, 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(ota::CalculateCRC16(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Crc16WriteFrame);

}  // namespace

BENCHMARK_MAIN();
