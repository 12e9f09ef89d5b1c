// A long run of the real demo program as a page uses it: one page connected for the whole run,
// polling "getDevStatus" once a second (the page's rate) and reading what the page reads, and a
// save plus "userLibSync" of a small user library every minute with the demo module in download
// mode. Every 30 s it samples the program's resident memory, open descriptors and threads, then
// prints the series, the start, end and largest figures and the slope after warm-up. Asserts
// nothing; the figures are for reading. Opens ports 3000 and 8888 (see scripts/soak).
//
//   soak [minutes] [sample seconds] [sync seconds]      (defaults 30 30 60)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "service/command.hpp"
#include "service/probe.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"
#include "support/ws_client.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Sample {
  double minutes;
  long rssKiB;
  long fds;
  long threads;
};

long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// Least-squares slope of y over x.
double slope(const std::vector<Sample>& s, long Sample::*field) {
  if (s.size() < 2) return 0;
  double mx = 0, my = 0;
  for (const auto& p : s) mx += p.minutes, my += static_cast<double>(p.*field);
  mx /= static_cast<double>(s.size());
  my /= static_cast<double>(s.size());
  double num = 0, den = 0;
  for (const auto& p : s) {
    num += (p.minutes - mx) * (static_cast<double>(p.*field) - my);
    den += (p.minutes - mx) * (p.minutes - mx);
  }
  return den > 0 ? num / den : 0;
}

// The page's side: one connection, a reader that sorts every message by its name, and counts
// of what was asked and what came back.
class Page {
 public:
  explicit Page(testsupport::WsClient c) : c_(std::move(c)) {}

  void Ask(const std::string& command, const std::string& payload = "") {
    auto text = base::json::Encode(service::Command{command, payload});
    if (!text || c_.Send(*text)) {
      ++sendFailures;
      return;
    }
    ++awaited;
  }

  // Reads and handles messages until `until`.
  void ReadUntil(Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return;
      auto m = c_.Recv(left);
      if (!m) {
        if (m.error().message() != "timeout") {  // the connection ended
          std::printf("the page's connection ended: %s\n", m.error().message().c_str());
          closed = true;
          std::this_thread::sleep_until(until);
        }
        return;
      }
      handle(*m);
    }
  }

  void StartSync(const std::string& lib) {
    syncWanted = true;
    Ask("libSave", lib);
  }

  std::string mode, stat;
  long awaited = 0, replies = 0, sendFailures = 0, broadcasts = 0, unexpected = 0;
  long syncs = 0, syncFailures = 0, syncBusy = 0, importsOk = 0;
  bool syncWanted = false, syncRunning = false, closed = false;
  Clock::time_point syncStarted;
  std::vector<double> syncSeconds;

 private:
  void handle(const std::string& text) {
    service::Command m;
    if (base::json::DecodeOver(text, m)) {
      ++unexpected;
      std::printf("undecodable message: %.200s\n", text.c_str());
      return;
    }
    if (m.command == "updateProgress") {
      ++broadcasts;
      return;
    }
    if (m.command == "userLibSync") {
      if (m.payload == "start") {
        --awaited, ++replies;
        syncRunning = true;
        return;
      }
      if (!m.payload.empty() && std::all_of(m.payload.begin(), m.payload.end(), ::isdigit)) return;  // progress
      syncRunning = false;
      if (m.payload == "done") {
        ++syncs;
        syncSeconds.push_back(std::chrono::duration<double>(Clock::now() - syncStarted).count());
        Ask("getFwVersion");  // as the page does after a sync
      } else if (m.payload == "busy") {
        --awaited, ++replies, ++syncBusy;
      } else {
        ++syncFailures;
        std::printf("sync answered: %s\n", m.payload.c_str());
      }
      return;
    }
    if (m.command == "getDevStatus") {
      service::DeviceStatus s;
      if (base::json::DecodeOver(m.payload, s)) ++unexpected;
      mode = s.Mode;
      stat = s.Stat;
    } else if (m.command == "libSave") {
      if (syncWanted) {
        syncWanted = false;
        syncStarted = Clock::now();
        Ask("userLibSync");
      }
    } else if (m.command == "waveImport") {
      if (m.payload == "ok") ++importsOk;
      else std::printf("import answered: %s\n", m.payload.c_str());
    } else if (m.command != "getFwVersion" && m.command != "getLib" && m.command != "getWaveLib") {
      ++unexpected;
      std::printf("unexpected message: %.200s\n", text.c_str());
      return;
    }
    --awaited, ++replies;
  }

  testsupport::WsClient c_;
};

std::string kitJson(int kit, int shift, int samples) {
  std::string pads;
  for (int i = 0; i < 16; ++i) {
    const std::string name = i < samples ? "soak" + std::to_string((i + shift) % samples) + ".wav" : "";
    if (i) pads += ",";
    pads += R"({"keyValue":0,"Samples":[{"name":")" + name + R"(","velLow":0,"velHi":127,"loop":false}]})";
  }
  return R"({"name":"Soak)" + std::to_string(kit) + R"(","pads":[)" + pads + "]}";
}

// Two kits over the samples; `shift` turns the pads, so that each save changes the image.
std::string libJson(int shift, int samples) {
  return R"({"name":"soak","version":"1","kits":[)" + kitJson(1, shift, samples) + "," +
         kitJson(2, shift + 1, samples) + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30;
  const int sampleSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int syncSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
  constexpr int kSamples = 4;
  constexpr std::size_t kSampleBytes = 48'000;  // 4 x 48 kB: two 128 KiB blocks of user data

  const std::string dir = testsupport::MakeTempDir("soak");
  std::printf("soak: %.1f min, sampling every %d s, a sync every %d s; folder %s\n", minutes, sampleSeconds,
              syncSeconds, dir.c_str());
  testsupport::Child child(QUILLON_BIN, {"--headless", "--demo", "--no-browser", "--workdir", dir + "/work"}, dir);
  auto client = testsupport::WsClient::ConnectWhenListening(8888, 30000ms);
  if (!client) {
    std::printf("the program did not start (ports 3000 and 8888 must be free)\n%s", child.Stderr().c_str());
    return 1;
  }
  const pid_t pid = child.Pid();
  Page page(std::move(*client));
  const auto [indexStatus, indexBody] = testsupport::HttpGet(3000, "/");
  std::printf("page: GET / on 3000 answered %d (%zu bytes)\n", indexStatus, indexBody.size());

  // What the page asks once it is connected.
  for (const char* c : {"getDevStatus", "getFwVersion", "getLib", "getWaveLib"}) page.Ask(c);
  for (int i = 0; i < kSamples; ++i) {
    const std::string wav = testsupport::Wav(testsupport::Pattern(kSampleBytes, static_cast<unsigned>(i + 1)));
    page.Ask("waveImport", R"({"fileName":"soak)" + std::to_string(i) + R"(.wav","data":")" +
                               base::Base64Encode(std::string_view(wav)) + R"("})");
  }
  page.Ask("getWaveLib");  // as the page does after its imports
  page.ReadUntil(Clock::now() + 2s);

  // Download mode: the request waits for the next status call, the restart takes 1.5 s and the
  // mode shows at the probe after it.
  page.Ask("setDeviceMode", "download");
  --page.awaited;  // no answer of its own
  const auto switchBy = Clock::now() + 30s;
  while (page.mode != "download" && Clock::now() < switchBy && !page.closed) {
    page.Ask("getDevStatus");
    page.ReadUntil(Clock::now() + 1s);
  }
  std::printf("module mode: %s (imports answered ok: %ld of %d)\n", page.mode.c_str(), page.importsOk, kSamples);
  if (page.mode != "download") return 1;

  std::vector<Sample> series;
  auto sample = [&](double atMinutes) {
    const Sample s{atMinutes, testsupport::ProcStatusKiB(pid, "VmRSS:"), openDescriptors(pid),
                   testsupport::ProcStatusKiB(pid, "Threads:")};
    series.push_back(s);
    std::printf(
        "%6.1f min  VmRSS %7ld kB  fds %4ld  threads %3ld  syncs %ld (failed %ld, busy %ld)  replies %ld  awaited %ld\n",
        s.minutes, s.rssKiB, s.fds, s.threads, page.syncs, page.syncFailures, page.syncBusy, page.replies,
        page.awaited);
    std::fflush(stdout);
  };

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  auto nextSample = t0;
  auto nextSync = t0;
  int shift = 0;
  for (auto tick = t0; tick < end && !page.closed && child.Running(); tick += 1s) {
    const auto now = Clock::now();
    if (now >= nextSample) {
      sample(std::chrono::duration<double>(now - t0).count() / 60);
      nextSample += std::chrono::seconds(sampleSeconds);
    }
    if (now >= nextSync) {
      if (page.syncRunning || page.syncWanted) {
        std::printf("a sync is still running after %d s\n", syncSeconds);
      } else {
        page.StartSync(libJson(shift++, kSamples));
        if (shift % 5 == 0) {  // a page reload's fetch and reads, now and then
          (void)testsupport::HttpGet(3000, "/");
          page.Ask("getLib");
          page.Ask("getWaveLib");
        }
      }
      nextSync += std::chrono::seconds(syncSeconds);
    }
    page.Ask("getDevStatus");
    page.ReadUntil(tick + 1s);
  }
  page.ReadUntil(Clock::now() + 3s);
  sample(std::chrono::duration<double>(Clock::now() - t0).count() / 60);

  // Warm-up: the first fifth of the run, at most 5 minutes.
  const double warm = std::min(5.0, minutes / 5);
  std::vector<Sample> after;
  for (const auto& s : series)
    if (s.minutes >= warm) after.push_back(s);
  auto figures = [&](const char* what, long Sample::*field, const char* unit) {
    long mx = 0;
    for (const auto& s : series) mx = std::max(mx, s.*field);
    std::printf("%s: start %ld, end %ld, max %ld %s; slope after %.1f min warm-up %+.2f %s/min (whole run %+.2f)\n",
                what, series.front().*field, series.back().*field, mx, unit, warm, slope(after, field), unit,
                slope(series, field));
  };
  figures("VmRSS", &Sample::rssKiB, "kB");
  figures("descriptors", &Sample::fds, "fds");
  figures("threads", &Sample::threads, "threads");
  double total = 0, longest = 0;
  for (double s : page.syncSeconds) total += s, longest = std::max(longest, s);
  std::printf("syncs: %ld done, %ld failed, %ld busy; mean %.2f s, longest %.2f s (save to done)\n", page.syncs,
              page.syncFailures, page.syncBusy, page.syncSeconds.empty() ? 0 : total / page.syncSeconds.size(),
              longest);
  std::printf(
      "page: %ld replies, %ld progress broadcasts, %ld unanswered at the end, %ld failed sends, %ld unexpected\n",
      page.replies, page.broadcasts, page.awaited, page.sendFailures, page.unexpected);
  std::printf("program %s; its log: %s/work/log\n", child.Running() ? "still running" : "ENDED", dir.c_str());
  child.Signal(SIGTERM);
  (void)child.Wait(5000ms);
  return 0;
}
