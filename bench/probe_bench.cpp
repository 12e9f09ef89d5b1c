// Figures for device presence: the time of one probe tick against the demo module in each of
// its modes (beside a bare protocol round trip on the same module), and the idle cost of the whole program with the demo module attached while one
// page polls "getDevStatus" once a second. Prints figures; asserts nothing.
//
//   probe_bench [idle seconds]      (default 60; 0 skips the whole-program figure)

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "devsim/module.hpp"
#include "ota/protocol.hpp"
#include "quillon/demo.hpp"
#include "service/probe.hpp"
#include "support/logfile.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double bareExchangeMs(devsim::Module& module) {
  auto port = module.Driver()->Open("/dev/ttyACM0", ota::DefaultBaudRate);
  if (!port) return 0;
  const auto request = ota::buildRequest(1, ota::ReadSystemInfoOpCode, std::vector<std::uint8_t>{0, 0, 0, 0});
  std::array<std::uint8_t, 18> answer{};
  std::vector<double> times;
  for (int i = 0; i < 41; ++i) {
    const auto t0 = Clock::now();
    (void)(*port)->Write(request);
    if (ota::ReadExactly(**port, answer, ota::Deadline(ota::ExchangeDeadline))) return 0;
    times.push_back(ms(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void tickFigures(const std::string& dir) {
  const testsupport::LogFile log(dir + "/log");
  if (log.error()) return;
  auto module = quillon::InstallDemoDevice();
  std::vector<double> medians;
  for (devsim::Mode mode : {devsim::Mode::Normal, devsim::Mode::Download}) {
    module->Restart(mode);
    while (module->CurrentMode() != mode) std::this_thread::sleep_for(10ms);
    std::vector<double> times;
    for (int i = 0; i < 41; ++i) {
      const auto t0 = Clock::now();
      service::probeDevice();
      times.push_back(ms(Clock::now() - t0));
    }
    std::sort(times.begin(), times.end());
    medians.push_back(times[times.size() / 2]);
    std::printf("probe tick, module in %s mode (mode seen: %s): median %.3f ms, min %.3f ms, max %.3f ms\n",
                mode == devsim::Mode::Normal ? "normal" : "download", service::getProbeStatus().Mode.c_str(),
                times[times.size() / 2], times.front(), times.back());
  }
  // Anchor in the same run: one bare ReadSystemInfo round trip on the module's port (raw frame,
  // no protocol code, no scan), the exchange a download-mode tick makes seven of.
  const double bare = bareExchangeMs(*module);
  if (bare > 0) {
    std::printf(
        "anchor: bare ReadSystemInfo round trip median %.3f ms; tick / anchor: normal %.1f x, download %.1f x\n", bare,
        medians[0] / bare, medians[1] / bare);
  }
}

// User plus system CPU time of a process, from /proc.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // After the name: state is field 3, utime 14, stime 15.
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void idleFigure(const std::string& dir, int seconds) {
  testsupport::Child child(QUILLON_BIN, {"--headless", "--demo", "--no-browser", "--workdir", dir + "/work"}, dir);
  auto client = testsupport::WsClient::ConnectWhenListening(8888, 20000ms);
  if (!client) {
    std::printf("idle: the program did not start (ports 3000 and 8888 must be free)\n%s", child.Stderr().c_str());
    return;
  }
  // Let the start settle (first probe, page unpacked) before measuring.
  std::this_thread::sleep_for(3s);
  std::printf("idle: measuring %d s with one client polling getDevStatus each second...\n", seconds);
  std::fflush(stdout);
  const double before = cpuSeconds(child.Pid());
  const auto t0 = Clock::now();
  for (int i = 0; i < seconds; ++i) {
    (void)client->Send(R"({"command":"getDevStatus","payload":""})");
    (void)client->Recv(5000ms);
    std::this_thread::sleep_until(t0 + std::chrono::seconds(i + 1));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds(child.Pid()) - before;
  std::printf("idle: %.1f ms CPU per minute of wall time, %.3f %% of one core (%.1f s measured)\n", cpu / wall * 60'000,
              cpu / wall * 100, wall);
  child.Signal(SIGTERM);
  (void)child.Wait(5000ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const testsupport::TempDir dir("probe_bench");
  tickFigures(dir.path());
  if (seconds > 0) idleFigure(dir.path(), seconds);
}
