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

// The module's share of the image figure: the same packets as prebuilt frames, written raw and
// their 18-byte answers read raw, without the protocol code. CPU seconds of one whole image.
class ModuleOnly {
 public:
  explicit ModuleOnly(const std::vector<std::uint8_t>& image) {
    for (std::size_t at = 0; at < image.size(); at += kPacket) {
      std::vector<std::uint8_t> body;
      const auto chunk = std::span(image).subspan(at, std::min(kPacket, image.size() - at));
      for (std::uint32_t v : {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(chunk.size())}) {
        for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(v >> shift));
      }
      body.insert(body.end(), chunk.begin(), chunk.end());
      frames_.push_back(ota::buildRequest(1, ota::WriteOpCode, body));
    }
    port_ = *module_.Driver()->Open("/dev/ttyACM0", ota::DefaultBaudRate);
  }

  base::Result<double> Run() {
    const auto announce =
        ota::buildRequest(1, ota::SetUpdateOpCode,
                          std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0x01, 0x31, 0x2D, 0x00, 0, 0, 0, 0, 0, 0, 1, 0});
    std::array<std::uint8_t, 64> answer{};
    const double cpuStart = processCpuSeconds();
    (void)port_->Write(announce);
    (void)ota::ReadExactly(*port_, std::span(answer).first(28), ota::Deadline(ota::ExchangeDeadline));
    for (const auto& f : frames_) {
      (void)port_->Write(f);
      if (base::Error err =
              ota::ReadExactly(*port_, std::span(answer).first(18), ota::Deadline(ota::ExchangeDeadline))) {
        return base::fail(err);
      }
    }
    return processCpuSeconds() - cpuStart;
  }

 private:
  std::vector<std::vector<std::uint8_t>> frames_;
  devsim::Module module_{{.mode = devsim::Mode::Download}};
  std::shared_ptr<ota::Port> port_;
};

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
  // Anchor in the same run: the module alone, frames prebuilt, no protocol code.
  ModuleOnly anchor(image);
  if (auto run = anchor.Run(); run && *run > 0 && state.iterations() > 0) {
    state.counters["x_module_only"] = cpu / static_cast<double>(state.iterations()) / *run;
  }
}
BENCHMARK(BM_WriteImage20MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ModuleOnly20MB(benchmark::State& state) {
  const std::vector<std::uint8_t> image = testImage();
  ModuleOnly anchor(image);
  double cpu = 0;
  for (auto _ : state) {
    auto run = anchor.Run();
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      break;
    }
    cpu += *run;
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
  const double perScan = state.iterations() > 0 ? cpu / static_cast<double>(state.iterations()) : 0;
  state.counters["cpu_us_per_scan"] = perScan * 1e6;
  // Anchor in the same run: the scan's seven request/answer pairs as raw ReadSystemInfo frames on
  // a port left open, without the protocol code, the port opening or the probe task.
  auto port = *module.Driver()->Open("/dev/ttyACM0", ota::DefaultBaudRate);
  const auto request = ota::buildRequest(1, ota::ReadSystemInfoOpCode, std::vector<std::uint8_t>{0, 0, 0, 0});
  std::array<std::uint8_t, 18> answer{};
  constexpr int kRounds = 1000;
  const double rawStart = processCpuSeconds();
  for (int i = 0; i < kRounds * 7; ++i) {
    (void)port->Write(request);
    (void)ota::ReadExactly(*port, answer, ota::Deadline(ota::ExchangeDeadline));
  }
  const double rawPerScan = (processCpuSeconds() - rawStart) / kRounds;
  if (rawPerScan > 0) state.counters["x_raw_exchanges"] = perScan / rawPerScan;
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
