// SIGKILL of the real program at random moments of the library's writes: "waveImport",
// "waveDelete", "libSave", and the launcher's archive import. After each kill the program starts
// again in the same folder, and what it shows over the page's protocol and what its files hold
// must be the library of before the operation or of after it, whole; nothing that a write in
// progress leaves may remain once the start has recovered.
//
// QUILLON_KILL_SEED=N draws the same operations and delays again (each family prints its seed;
// where a kill lands still depends on the machine's pace); QUILLON_KILLS=N spreads N kills over
// the four families instead of 200.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/pattern.hpp"
#include "factoryLib/wavelib.hpp"
#include "quillon/archive.hpp"
#include "service/command.hpp"
#include "soundLib/soundlib.hpp"
#include "support/ask.hpp"
#include "support/logfile.hpp"
#include "support/own_child.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::Eventually;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlock = factoryLib::waveBlockSize;
constexpr int kDefaultKills = 200;
constexpr int kFamilies = 4;
// Past the operation's measured duration, so that some kills find it finished.
constexpr double kDelaySpread = 1.3;
constexpr int kCalibrations = 3;
// A start's first line about the libraries, and the one after it has loaded them.
constexpr const char* kLoadingLine = "Parsing factory lib";
constexpr const char* kListeningLine = "Try to listen on port";

std::uint32_t blocksOf(std::size_t bytes) { return static_cast<std::uint32_t>((bytes + kBlock - 1) / kBlock * kBlock); }

std::uint64_t runSeed() {
  static const std::uint64_t seed = []() -> std::uint64_t {
    if (const char* s = std::getenv("QUILLON_KILL_SEED"); s && *s) return std::stoull(s);
    std::random_device device;
    return std::uint64_t{device()} << 32 | std::uint64_t{device()};
  }();
  return seed;
}

int killsPerFamily() {
  int total = kDefaultKills;
  if (const char* s = std::getenv("QUILLON_KILLS"); s && *s) total = std::max(1, std::atoi(s));
  return (total + kFamilies - 1) / kFamilies;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How many log lines have a message that begins with `prefix`.
int countLogged(const std::string& log, const std::string& prefix) {
  int n = 0;
  for (const std::string& m : testsupport::LogMessagesIn(log)) n += m.starts_with(prefix);
  return n;
}

// When the last log line whose message begins with `prefix` was written, in microseconds since
// the epoch (the log's lines carry the local time to the microsecond).
std::optional<std::int64_t> loggedAt(const std::string& log, const std::string& prefix) {
  std::optional<std::int64_t> at;
  std::istringstream in(testsupport::LogText(log));
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 27 || line.compare(27, prefix.size(), prefix) != 0) continue;
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &micros) != 7) {
      continue;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    at = std::int64_t{std::mktime(&tm)} * 1'000'000 + micros;
  }
  return at;
}

std::string envelope(std::string command, std::string payload) {
  return base::json::Encode(service::Command{std::move(command), std::move(payload)}).value();
}

// One sample as the page imports it, with the preview its index entry must show.
struct Sound {
  std::string name;
  std::string pcm;  // 16-bit mono sound data
  std::uint32_t rate = 0;
  std::array<std::int32_t, factoryLib::wavePreviewPoints> preview{};
  std::shared_ptr<const std::string> importMessage;  // its "waveImport", made once

  std::string stored() const {
    std::string s = pcm;
    s.resize(blocksOf(pcm.size()), '\0');
    return s;
  }
};
using SoundPtr = std::shared_ptr<const Sound>;

// The RMS outline of the sound zero-filled to its blocks, scaled so that its peak is 255.
std::array<std::int32_t, factoryLib::wavePreviewPoints> previewOf(const std::string& pcm) {
  std::vector<float> values(blocksOf(pcm.size()) / 2, 0.0f);
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    values[i] = static_cast<float>(static_cast<std::int16_t>(testsupport::GetU16(pcm, 2 * i)));
  }
  const std::vector<float> points = factoryLib::calculateRmsPreview(values, factoryLib::wavePreviewPoints);
  const float peak = *std::max_element(points.begin(), points.end());
  std::array<std::int32_t, factoryLib::wavePreviewPoints> preview{};
  if (peak == 0.0f) return preview;
  for (std::size_t i = 0; i < preview.size(); ++i) {
    preview[i] = static_cast<std::int32_t>(static_cast<double>(points[i]) / static_cast<double>(peak) * 255.0);
  }
  return preview;
}

SoundPtr makeSound(std::string name, std::size_t bytes, std::uint32_t seed, std::uint32_t rate, bool importable) {
  auto s = std::make_shared<Sound>();
  s->name = std::move(name);
  const auto pattern = base::PatternBytes(bytes & ~std::size_t{1}, seed | 1);
  s->pcm.assign(pattern.begin(), pattern.end());
  s->rate = rate;
  s->preview = previewOf(s->pcm);
  if (importable) {
    const std::string wav = testsupport::Wav(s->pcm, {.rate = rate});
    s->importMessage = std::make_shared<const std::string>(envelope(
        "waveImport", base::json::Encode(factoryLib::PayloadWaveFile{s->name, base::Base64Encode(wav)}).value()));
  }
  return s;
}

// A library as the user sees it: the samples in their order, and the text of slib.json (none
// when there is no such file). A delete clears the layers naming its sample in the running
// program's kits only; `kitsShown` holds those until the program starts again.
struct Library {
  std::vector<SoundPtr> samples;
  std::optional<std::string> slib;
  std::optional<std::string> kitsShown;

  std::uint32_t size() const {
    std::uint32_t n = 0;
    for (const auto& s : samples) n += blocksOf(s->pcm.size());
    return n;
  }
  bool holds(const SoundPtr& s) const { return std::ranges::find(samples, s) != samples.end(); }
  // The index as "getWaveLib" gives it.
  factoryLib::WaveLib index() const {
    factoryLib::WaveLib w;
    w.MaxSize = factoryLib::waveLibMaxSize;
    w.WaveSamples.emplace();
    for (const auto& s : samples) {
      w.WaveSamples->push_back({.FileName = s->name,
                                .Length = blocksOf(s->pcm.size()),
                                .LoopType = "no_loop",
                                .LoopStart = 0,
                                .LoopEnd = static_cast<std::int64_t>(s->pcm.size()),
                                .SampleRate = s->rate,
                                .Offset = w.Size,
                                .Preview = s->preview});
      w.Size += blocksOf(s->pcm.size());
    }
    return w;
  }
  std::string data() const {
    std::string d;
    for (const auto& s : samples) d += s->stored();
    return d;
  }
  // Where `data` (the data file, none when missing) departs from the samples.
  std::optional<std::string> dataDiffers(const std::optional<std::string>& data) const {
    const std::string_view got = data ? std::string_view(*data) : std::string_view();
    if (got.size() != size()) return fmt::format("waveLibData holds {} bytes, not {}", got.size(), size());
    std::size_t at = 0;
    for (const auto& s : samples) {
      const std::size_t fill = blocksOf(s->pcm.size()) - s->pcm.size();
      if (got.substr(at, s->pcm.size()) != s->pcm ||
          got.substr(at + s->pcm.size(), fill).find_first_not_of('\0') != std::string_view::npos) {
        return fmt::format("waveLibData holds other bytes for {} at {}", s->name, at);
      }
      at += s->pcm.size() + fill;
    }
    return std::nullopt;
  }
  // "getLib" holds the kits as the program encodes them: the file's record, or an empty one.
  std::string getLib() const {
    if (kitsShown) return *kitsShown;
    return slib ? *slib : base::json::Encode(soundLib::SLib{}).value();
  }
  // As a fresh start reads it.
  Library restarted() const { return {samples, slib, std::nullopt}; }
  bool sameAs(const Library& other) const { return samples == other.samples && slib == other.slib; }
};

// A null list and an empty one are the same library.
bool sameIndex(factoryLib::WaveLib a, factoryLib::WaveLib b) {
  if (!a.WaveSamples) a.WaveSamples.emplace();
  if (!b.WaveSamples) b.WaveSamples.emplace();
  return a == b;
}

std::string describe(const factoryLib::WaveLib& w) {
  std::string names;
  for (const auto& s : w.WaveSamples.value_or(std::vector<factoryLib::waveSample>{})) {
    names += fmt::format(" {}@{}+{}", s.FileName, s.Offset, s.Length);
  }
  return fmt::format("Size {}:{}", w.Size, names);
}

std::optional<std::string> readIfThere(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = base::ReadFile(path);
  return text ? std::optional<std::string>(std::move(*text)) : std::optional<std::string>("<unreadable>");
}

// Kits of random shape whose layers name the given samples (and some that are not there).
std::string randomKits(std::mt19937_64& rng, const std::string& name, int kits,
                       const std::vector<std::string>& samples) {
  soundLib::SLib lib{name, fmt::format("1.{}", rng() % 100), std::vector<soundLib::SLibKit>{}};
  for (int k = 0; k < kits; ++k) {
    soundLib::SLibKit kit{fmt::format("Kit {:03} {}", k, rng() % 1000), std::vector<soundLib::SLibPad>{}};
    for (int p = 0; p < 16; ++p) {
      soundLib::SLibPad pad{soundLib::padKeyValue(p), std::vector<soundLib::SLibSample>{}};
      const int layers = 1 + static_cast<int>(rng() % 4);
      for (int l = 0; l < layers; ++l) {
        const auto low = static_cast<std::int64_t>(rng() % 64);
        std::string sample = samples.empty() || rng() % 5 == 0 ? fmt::format("gone-{}.wav", rng() % 50)
                                                               : samples[rng() % samples.size()];
        pad.Samples->push_back(
            {std::move(sample), low, low + 1 + static_cast<std::int64_t>(rng() % 63), rng() % 2 == 0});
      }
      kit.Pads->push_back(std::move(pad));
    }
    lib.Kits->push_back(std::move(kit));
  }
  return base::json::Encode(lib).value();
}

// Files a write in progress leaves in the working folder: the commit's journal and its draft,
// staged contents, temporary files, an export's zip. The folder holds no other hidden file.
std::vector<std::string> writeTraces(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The folder's lock file stays for good; it is no trace of an unfinished write.
    const bool kept = name == ".demoFwKey" || name == ".quillon.lock";
    if ((name.starts_with(".") && !kept) || name.starts_with("exportLib_")) found.push_back(name);
  }
  std::ranges::sort(found);
  return found;
}

// The real program in its working folder, with one page connected.
class Program {
 public:
  Program(std::string workdir, std::string logs) : workdir_(std::move(workdir)), logs_(std::move(logs)) {}

  void start() {
    launch();
    page_ = testsupport::ConnectToChild(*child_, 8888, 30000ms);
    ASSERT_TRUE(page_) << "the program did not start: " << child_->Stderr();
  }
  // Started, no page connected.
  void launch() {
    child_ = std::make_unique<Child>(
        QUILLON_BIN, std::vector<std::string>{"--headless", "--demo", "--no-browser", "--workdir", workdir_}, logs_);
    ++starts_;
  }
  // SIGKILL and the process reaped; `alreadySent` when the kill was sent at its moment.
  void kill(bool alreadySent = false) {
    if (!alreadySent) ::kill(child_->Pid(), SIGKILL);
    const auto status = child_->Wait(10000ms);
    page_.reset();
    ASSERT_EQ(status, 128 + SIGKILL) << "the program ended before its kill: " << child_->Stderr();
  }
  void stop() {
    page_.reset();
    child_->Signal(SIGTERM);
    ASSERT_EQ(child_->Wait(10000ms), 0) << child_->Stderr();
  }
  pid_t pid() const { return child_->Pid(); }
  WsClient& page() { return *page_; }
  std::string logPath() const { return workdir_ + "/log"; }
  int starts() const { return starts_; }

 private:
  std::string workdir_, logs_;
  std::unique_ptr<Child> child_;
  std::optional<WsClient> page_;
  int starts_ = 0;
};

// An archive made by the export from a folder holding the library as the program writes it.
struct Archive {
  std::string path;
  Library library;
  std::string index, data;  // its waveLib.json and waveLibData; its slib.json is the library's
};

// One operation to kill: a page's message, or an archive to import.
struct Shot {
  Library after;
  std::shared_ptr<const std::string> message;  // the envelope the page sends
  std::string reply;                           // the reply's command
  std::string replyText;                       // its payload when the operation succeeded
  std::string startLine;                       // what the log holds once the operation has begun
  const Archive* archive = nullptr;
  double work = 0;  // how much it has to do, in bytes: its times are taken to grow with it
};

Shot pageShot(Library after, std::string message, std::string reply, std::string replyText, std::string startLine) {
  auto sent = std::make_shared<const std::string>(std::move(message));
  const auto bytes = static_cast<double>(sent->size());
  return {
      std::move(after), std::move(sent), std::move(reply), std::move(replyText), std::move(startLine), nullptr, bytes};
}

struct Tally {
  int kills = 0, notStarted = 0, inProgress = 0, midWrite = 0, replied = 0, becameNew = 0, stayedOld = 0;
  // Where the wall time went, s: the operations' preparation (the unkilled ones included), the
  // killed ones up to their kill, the starts after them, the checks.
  double preparing = 0, shooting = 0, starting = 0, checking = 0;
  // Starts killed while they had a write to recover: the recovery done by then, or cut short
  // with some of the files it removes already gone.
  int recoveryKills = 0, recovered = 0, recoveryCut = 0;
};

// An unkilled operation's times after it was sent, ms: its reply, and the log line that shows
// it began (where the log has one).
struct Timing {
  double total = 0;
  std::optional<double> begin;
};

class Kills;

struct Family {
  const char* name;
  void (*prepare)(Kills&);  // the library the kills start from, unkilled
  Shot (*next)(Kills&);     // unkilled steps that keep the operation possible, then the operation
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class Kills : public ::testing::TestWithParam<Family> {
 public:
  std::mt19937_64& engine() { return rng_; }
  std::uint64_t random() { return rng_(); }
  Library& now() { return now_; }
  std::string scratch(const std::string& name) const { return dir_ / name; }
  int nextId() { return ++ids_; }
  std::vector<Archive>& archives() { return archives_; }
  std::vector<SoundPtr>& pool() { return pool_; }

  // An operation that runs to its end, its reply checked; the folder then holds `shot.after`.
  void settle(const Shot& shot) {
    if (shot.archive) {
      ASSERT_NO_FATAL_FAILURE(program_.stop());
      Child child(IMPORT_CHILD_BIN, {work(), shot.archive->path}, dir_ / "logs");
      ASSERT_NO_FATAL_FAILURE(waitReady(child));
      const auto sentAt = Clock::now();
      ::kill(child.Pid(), SIGUSR1);
      ASSERT_TRUE(Eventually([&] { return child.Stdout().find("notice ") != std::string::npos; }, 60000ms))
          << child.Stderr();
      timing_ = {std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count(), std::nullopt};
      EXPECT_NE(child.Stdout().find("notice " + shot.replyText + "\n"), std::string::npos) << child.Stdout();
      ASSERT_NO_FATAL_FAILURE(program_.start());
    } else {
      const auto sentAt = Clock::now();
      const std::int64_t sentWall = wallMicros();
      ASSERT_FALSE(program_.page().Send(*shot.message)) << shot.reply;
      auto reply = awaitReply(shot.reply, 60000ms);
      timing_ = {std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count(), std::nullopt};
      ASSERT_TRUE(reply) << shot.reply << " was not answered";
      ASSERT_EQ(*reply, shot.replyText) << shot.reply;
      if (auto began = shot.startLine.empty() ? std::nullopt : loggedAt(program_.logPath(), shot.startLine)) {
        timing_.begin = std::clamp(static_cast<double>(*began - sentWall) / 1000.0, 0.0, timing_.total);
      }
    }
    now_ = shot.after;
    filesNow_ = shot.archive;
    ASSERT_NO_FATAL_FAILURE(check(now_, now_, true, nullptr, filesNow_, filesNow_, false));
  }

 protected:
  Kills()
      : seed_(runSeed() + 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(familyIndex())),
        rng_(seed_),
        dir_(std::string("kills-") + GetParam().name),
        program_(dir_ / "work", dir_ / "logs") {
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "logs");
  }

  static int familyIndex();
  std::string work() const { return dir_ / "work"; }

  void SetUp() override {
    std::printf("%s: seed %llu (QUILLON_KILL_SEED=%llu draws the same again), %d kills\n", GetParam().name,
                static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(runSeed()), killsPerFamily());
    std::fflush(stdout);
  }

  void TearDown() override {
    std::printf(
        "%s: %d kills: %d before the operation began, %d in progress (%d with its write in progress), %d after the "
        "reply; the library after: %d new, %d old; %d starts of the program; the operation took %.0f ms (began at "
        "%.0f ms); %d starts killed while recovering (%d had recovered, %d were cut short within the recovery); "
        "time %.1f s preparing, %.1f s up to the kills, %.1f s starting, %.1f s checking\n",
        GetParam().name, tally_.kills, tally_.notStarted, tally_.inProgress, tally_.midWrite, tally_.replied,
        tally_.becameNew, tally_.stayedOld, program_.starts(), calibration_.total, calibration_.begin.value_or(0),
        tally_.recoveryKills, tally_.recovered, tally_.recoveryCut, tally_.preparing, tally_.shooting, tally_.starting,
        tally_.checking);
    std::fflush(stdout);
  }

  void run() {
    ASSERT_NO_FATAL_FAILURE(program_.start());
    const auto loading = loggedAt(program_.logPath(), kLoadingLine);
    const auto listening = loggedAt(program_.logPath(), kListeningLine);
    ASSERT_TRUE(loading && listening);
    loadingTime_ = static_cast<double>(*listening - *loading);
    ASSERT_NO_FATAL_FAILURE(GetParam().prepare(*this));
    // Three operations run unkilled, each on a program just started as the killed ones are (its
    // memory not yet touched by one): the median of their times, for their work, spreads the
    // kills.
    std::vector<std::pair<Timing, double>> runs;
    for (int i = 0; i < kCalibrations; ++i) {
      ASSERT_NO_FATAL_FAILURE(program_.kill());
      ASSERT_NO_FATAL_FAILURE(program_.start());
      now_ = now_.restarted();
      Shot shot = GetParam().next(*this);
      if (HasFatalFailure()) return;
      ASSERT_NO_FATAL_FAILURE(settle(shot));
      runs.emplace_back(timing_, shot.work);
    }
    std::ranges::sort(runs, {}, [](const auto& r) { return r.first.total / r.second; });
    std::tie(calibration_, calibrationWork_) = runs[runs.size() / 2];
    for (int k = 0; k < killsPerFamily(); ++k) {
      const auto preparingAt = Clock::now();
      Shot shot = GetParam().next(*this);
      tally_.preparing += secondsSince(preparingAt);
      if (HasFatalFailure()) return;
      ASSERT_NO_FATAL_FAILURE(shoot(shot, killPlan(shot.work / calibrationWork_)));
    }
    ASSERT_NO_FATAL_FAILURE(program_.kill());
  }

 private:
  // When to kill: half of the kills from the send to a bit past the reply, the unkilled
  // operation's times scaled by `scale`; the other half, where the log shows when the
  // operation's own work begins (after the message's transfer and decoding), from that line to a
  // bit past that work's end.
  struct KillPlan {
    bool fromStartLine = false;
    std::chrono::microseconds delay{0};
  };
  KillPlan killPlan(double scale) {
    const double total = calibration_.total * 1000 * scale;
    if (calibration_.begin && rng_() % 2 == 0) {
      std::uniform_real_distribution<double> within(0, (total - *calibration_.begin * 1000 * scale) * kDelaySpread);
      return {true, std::chrono::microseconds(static_cast<std::int64_t>(within(rng_)))};
    }
    std::uniform_real_distribution<double> any(0, total * kDelaySpread);
    return {false, std::chrono::microseconds(static_cast<std::int64_t>(any(rng_)))};
  }

  void waitReady(Child& child) {
    ASSERT_TRUE(Eventually([&] { return child.Stdout().find("ready\n") != std::string::npos; }, 30000ms))
        << child.Stderr();
  }

  // The reply named `command`, skipping whatever else the program sends; none once the
  // connection ended.
  std::optional<std::string> awaitReply(const std::string& command, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto message =
          program_.page().Recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!message) return std::nullopt;
      service::Command got;
      if (!base::json::DecodeOver(*message, got) && got.command == command) return got.payload;
    }
    return std::nullopt;
  }

  // The operation, killed `delay` after it was sent; the program then starts again and the
  // folder must hold the library of before or of after.
  void shoot(const Shot& shot, KillPlan plan) {
    const auto shotAt = Clock::now();
    const Library before = now_.restarted();
    const Archive* filesBefore = filesNow_;
    std::optional<std::string> reply;
    bool started = false;
    std::chrono::microseconds killedAfter = plan.delay;
    if (shot.archive) {
      ASSERT_NO_FATAL_FAILURE(program_.stop());
      Child child(IMPORT_CHILD_BIN, {work(), shot.archive->path}, dir_ / "logs");
      ASSERT_NO_FATAL_FAILURE(waitReady(child));
      std::atomic<bool> killed = false;
      const pid_t pid = child.Pid();
      const auto sentAt = Clock::now();
      ::kill(pid, SIGUSR1);
      std::jthread killer([&] {
        std::this_thread::sleep_until(sentAt + plan.delay);
        ::kill(pid, SIGKILL);
        killed = true;
      });
      ASSERT_TRUE(
          Eventually([&] { return killed.load() || child.Stdout().find("notice ") != std::string::npos; }, 60000ms));
      killer.join();
      ASSERT_EQ(child.Wait(10000ms), 128 + SIGKILL) << child.Stderr();
      const std::string out = child.Stdout();
      if (auto at = out.find("notice "); at != std::string::npos)
        reply = out.substr(at + 7, out.find('\n', at) - at - 7);
      started = child.Stderr().find(shot.startLine) != std::string::npos;
    } else {
      const pid_t pid = program_.pid();
      const std::string log = program_.logPath();
      const int earlier = countLogged(log, shot.startLine);
      const auto sentAt = Clock::now();
      std::jthread killer([&] {
        if (plan.fromStartLine) {
          while (countLogged(log, shot.startLine) == earlier && Clock::now() < sentAt + 60s) {
            std::this_thread::sleep_for(1ms);
          }
          std::this_thread::sleep_for(plan.delay);
        } else {
          std::this_thread::sleep_until(sentAt + plan.delay);
        }
        ::kill(pid, SIGKILL);
        killedAfter = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sentAt);
      });
      (void)program_.page().Send(*shot.message);  // fails when the kill comes first
      reply = awaitReply(shot.reply, 60000ms);
      killer.join();
      ASSERT_NO_FATAL_FAILURE(program_.kill(true));
      started = countLogged(log, shot.startLine) > earlier;
    }
    const std::vector<std::string> traces = writeTraces(work());
    ++tally_.kills;
    if (reply) {
      ++tally_.replied;
      EXPECT_EQ(*reply, shot.replyText) << shot.reply;
    } else if (!started) {
      ++tally_.notStarted;
    } else {
      ++tally_.inProgress;
      if (!traces.empty()) ++tally_.midWrite;
    }
    tally_.shooting += secondsSince(shotAt);

    SCOPED_TRACE(fmt::format("{} kill {} at {} us (QUILLON_KILL_SEED={}): {}, left [{}]", GetParam().name, tally_.kills,
                             killedAfter.count(), runSeed(),
                             reply     ? "after the reply"
                             : started ? "in progress"
                                       : "before it began",
                             fmt::join(traces, " ")));
    const auto startAt = Clock::now();
    // Half of the starts that have a write to recover are killed too, while they recover.
    const bool recoveryKilled = !traces.empty() && rng_() % 2 == 0;
    if (recoveryKilled) {
      ASSERT_NO_FATAL_FAILURE(killWhileRecovering(traces));
    }
    ASSERT_NO_FATAL_FAILURE(program_.start());
    if (!traces.empty() && !recoveryKilled) learnRecoveryTime();
    tally_.starting += secondsSince(startAt);
    const auto checkAt = Clock::now();
    bool isNew = false;
    ASSERT_NO_FATAL_FAILURE(check(before, shot.after.restarted(), !reply, &isNew, filesBefore, shot.archive, true));
    tally_.checking += secondsSince(checkAt);
    isNew ? ++tally_.becameNew : ++tally_.stayedOld;
    now_ = isNew ? shot.after.restarted() : before;
    filesNow_ = isNew ? shot.archive : filesBefore;
  }

  // How long this start took from its first line about the libraries to the end of its recovery.
  void learnRecoveryTime() {
    const auto loading = loggedAt(program_.logPath(), kLoadingLine);
    auto recovered = loggedAt(program_.logPath(), "Undid an interrupted change");
    if (!recovered) recovered = loggedAt(program_.logPath(), "Finished an interrupted change");
    if (!recovered) recovered = loggedAt(program_.logPath(), "Removed ");  // temporary files
    if (loading && recovered) recoveryTime_ = std::max(recoveryTime_, static_cast<double>(*recovered - *loading));
  }

  // What the start logged about the libraries, for a failure's message.
  std::string startLog() const {
    std::string text;
    for (const auto& m : testsupport::LogMessagesIn(program_.logPath())) {
      if (m.find("ibrar") != std::string::npos || m.find("ave") != std::string::npos ||
          m.find("rror") != std::string::npos || m.find("nterrupted") != std::string::npos) {
        text += "    " + m.substr(0, 300) + "\n";
      }
    }
    return text;
  }

  // Starts the program and kills it a random delay after it begins to load the libraries (the
  // device library first, then the recovery and the sample libraries), up to a bit past the
  // longest recovery seen so far (before one is seen, the loading of the first start).
  void killWhileRecovering(const std::vector<std::string>& traces) {
    std::filesystem::remove(program_.logPath());  // so that only this start's lines are waited for
    program_.launch();
    const auto launchedAt = Clock::now();
    std::optional<std::int64_t> loading;
    while (!(loading = loggedAt(program_.logPath(), kLoadingLine)) && Clock::now() - launchedAt < 30s) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(loading) << "the start did not load the libraries";
    std::uniform_real_distribution<double> after(0, (recoveryTime_ > 0 ? recoveryTime_ : loadingTime_) * kDelaySpread);
    const std::int64_t killAt = *loading + static_cast<std::int64_t>(after(rng_));
    std::this_thread::sleep_for(std::chrono::microseconds(std::max<std::int64_t>(0, killAt - wallMicros())));
    ASSERT_NO_FATAL_FAILURE(program_.kill());
    // Of what the write left, what this start had not yet dealt with (it may leave a temporary
    // file of its own, which the next start removes).
    std::vector<std::string> left;
    std::ranges::set_intersection(writeTraces(work()), traces, std::back_inserter(left));
    ++tally_.recoveryKills;
    if (left.empty()) {
      ++tally_.recovered;
    } else if (left != traces) {
      ++tally_.recoveryCut;
    }
  }

  // The library the running program shows and the folder holds must be `before` or `after`,
  // each part from the same one; the one before only while `oldAllowed`. `isNew` tells which.
  // Where the archive whose files the folder holds before or after is known, they must be its
  // files. `readBack` also reads one sample back as the page plays it.
  void check(const Library& before, const Library& after, bool oldAllowed, bool* isNew, const Archive* filesBefore,
             const Archive* filesAfter, bool readBack) {
    const std::string dir = work();
    EXPECT_EQ(writeTraces(dir), std::vector<std::string>{}) << "left after the start's recovery; it logged:\n"
                                                            << startLog();

    factoryLib::WaveLib index;
    const std::string list = testsupport::Ask(program_.page(), "getWaveLib");
    ASSERT_FALSE(base::json::DecodeOver(list, index)) << list.substr(0, 200);
    const std::string kits = testsupport::Ask(program_.page(), "getLib");
    const std::optional<std::string> slib = readIfThere(dir + "/slib.json");
    const std::optional<std::string> data = readIfThere(dir + "/waveLibData");

    // Each part's own verdict, so that a failure says which parts are of neither library.
    auto parts = [&](const Library& lib) {
      std::vector<std::string> wrong;
      if (!sameIndex(index, lib.index()))
        wrong.push_back("index " + describe(index) + ", not " + describe(lib.index()));
      if (kits != lib.getLib()) wrong.push_back("getLib");
      if (slib != lib.slib) wrong.push_back(slib ? "slib.json" : "slib.json missing");
      if (auto differs = lib.dataDiffers(data)) wrong.push_back(*differs);
      return wrong;
    };
    const auto oldWrong = parts(before);
    const auto newWrong = before.sameAs(after) && !before.kitsShown && !after.kitsShown ? oldWrong : parts(after);
    const bool asOld = oldWrong.empty() && oldAllowed;
    ASSERT_TRUE(asOld || newWrong.empty())
        << "the library is neither the one before nor the one after:\n  as before: "
        << fmt::format("{}", fmt::join(oldWrong, "; "))
        << "\n  as after: " << fmt::format("{}", fmt::join(newWrong, "; "))
        << (oldAllowed ? "" : "\n  (the reply had come: only after counts)") << "\n  the start logged:\n"
        << startLog();
    if (isNew) *isNew = !asOld || before.sameAs(after);

    // An archive's files go in as they are: byte for byte the old set or the new one.
    if (const Archive* a = asOld ? filesBefore : filesAfter) {
      EXPECT_EQ(readIfThere(dir + "/waveLib.json"), a->index);
      EXPECT_EQ(data, a->data);
      EXPECT_EQ(slib, a->library.slib);
    }
    const Library& shown = asOld ? before : after;
    if (readBack && !shown.samples.empty()) {
      const Sound& s = *shown.samples[rng_() % shown.samples.size()];
      const std::string payload = testsupport::Ask(program_.page(), "getWaveFile", s.name);
      auto wav = base::Base64Decode(payload);
      ASSERT_TRUE(wav) << s.name;
      ASSERT_EQ(wav->size(), 44 + blocksOf(s.pcm.size())) << s.name;
      EXPECT_EQ(testsupport::GetU32(*wav, 24), s.rate) << s.name;
      EXPECT_TRUE(std::string_view(*wav).substr(44) == s.stored()) << s.name << " reads back other bytes";
    }
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  testsupport::TempDir dir_;
  Program program_;
  Library now_;
  std::vector<SoundPtr> pool_;
  std::vector<Archive> archives_;
  const Archive* filesNow_ = nullptr;  // the archive whose files the folder holds, when known
  int ids_ = 0;
  Timing timing_, calibration_;
  double calibrationWork_ = 1;
  double loadingTime_ = 0;   // us from the start's first line about the libraries to listening
  double recoveryTime_ = 0;  // the longest from that line to the end of a recovery seen so far
  Tally tally_;
};

// ---- the families

constexpr std::uint32_t kRates[] = {22050, 44100, 48000};

SoundPtr randomSound(Kills& k, const std::string& prefix, std::size_t minBytes, std::size_t maxBytes, bool importable) {
  std::uniform_int_distribution<std::size_t> bytes(minBytes, maxBytes);
  const int id = k.nextId();
  return makeSound(fmt::format("{}-{}.wav", prefix, id), bytes(k.engine()), static_cast<std::uint32_t>(k.random()),
                   kRates[k.random() % 3], importable);
}

void fillPool(Kills& k, const std::string& prefix, int sounds, std::size_t minBytes, std::size_t maxBytes) {
  for (int i = 0; i < sounds; ++i) k.pool().push_back(randomSound(k, prefix, minBytes, maxBytes, true));
}

// A sound of the pool that the library lacks and has room for, if any.
SoundPtr pick(Kills& k) {
  std::vector<SoundPtr> fit;
  for (const auto& s : k.pool()) {
    if (!k.now().holds(s) && k.now().size() + blocksOf(s->pcm.size()) <= factoryLib::waveFileLengthLimit)
      fit.push_back(s);
  }
  return fit.empty() ? nullptr : fit[k.random() % fit.size()];
}

std::vector<std::string> namesOf(const Library& lib) {
  std::vector<std::string> names;
  for (const auto& s : lib.samples) names.push_back(s->name);
  return names;
}

Shot importShot(Kills& k, const SoundPtr& s) {
  Shot shot{k.now(),
            s->importMessage,
            "waveImport",
            "ok",
            "WaveFileImport " + s->name,
            nullptr,
            static_cast<double>(s->importMessage->size())};
  shot.after.samples.push_back(s);
  return shot;
}

Shot saveShot(Kills& k, int minKits, int maxKits) {
  const int kits = minKits + static_cast<int>(k.random() % static_cast<std::uint64_t>(maxKits - minKits + 1));
  std::string text = randomKits(k.engine(), fmt::format("Lib {}", k.nextId()), kits, namesOf(k.now()));
  Library after = k.now();
  after.slib = text;
  after.kitsShown.reset();
  return pageShot(std::move(after), envelope("libSave", text), "libSave", "", "Received payload: ");
}

Shot deleteShot(Kills& k, std::size_t at) {
  const std::string name = k.now().samples[at]->name;
  Library after = k.now();
  after.samples.erase(after.samples.begin() + static_cast<std::ptrdiff_t>(at));
  // The running program's layers that named it name none.
  soundLib::SLib kits;
  EXPECT_FALSE(base::json::DecodeOver(k.now().getLib(), kits));
  std::vector<soundLib::SLibKit> noKits;
  std::vector<soundLib::SLibPad> noPads;
  std::vector<soundLib::SLibSample> noLayers;
  for (auto& kit : kits.Kits ? *kits.Kits : noKits) {
    for (auto& pad : kit.Pads ? *kit.Pads : noPads) {
      for (auto& layer : pad.Samples ? *pad.Samples : noLayers) {
        if (layer.Name == name) layer.Name.clear();
      }
    }
  }
  after.kitsShown = base::json::Encode(kits).value();
  Shot shot = pageShot(std::move(after), envelope("waveDelete", name), "waveDelete", "ok", "Deleting wave file: ");
  shot.work = k.now().size();  // the data file is read and written again
  return shot;
}

// Sizeable samples, so that the kill often lands inside the append; an empty library when the
// next would not fit, so that imports also make the data file anew.
void prepareImports(Kills& k) {
  fillPool(k, "imp", 8, 1'500'000, 5'000'000);
  ASSERT_NO_FATAL_FAILURE(k.settle(saveShot(k, 2, 4)));
}

Shot nextImport(Kills& k) {
  SoundPtr s = pick(k);
  if (!s) {
    EXPECT_NO_FATAL_FAILURE(k.settle(pageShot(Library{}, envelope("waveEmpty", ""), "waveEmpty", "ok", "")));
    EXPECT_NO_FATAL_FAILURE(k.settle(saveShot(k, 2, 4)));
    s = pick(k);
  }
  return importShot(k, s);
}

// A full library, so that the rewrite of its data file takes a while; refilled as it empties.
constexpr std::size_t kDeleteKeep = 5;

void refill(Kills& k) {
  while (k.now().samples.size() < kDeleteKeep) {
    SoundPtr s = pick(k);
    if (!s) break;
    ASSERT_NO_FATAL_FAILURE(k.settle(importShot(k, s)));
  }
}

void prepareDeletes(Kills& k) {
  fillPool(k, "del", 8, 2'000'000, 3'500'000);
  ASSERT_NO_FATAL_FAILURE(refill(k));
  ASSERT_NO_FATAL_FAILURE(k.settle(saveShot(k, 2, 4)));
}

Shot nextDelete(Kills& k) {
  EXPECT_NO_FATAL_FAILURE(refill(k));
  return deleteShot(k, k.random() % k.now().samples.size());
}

// Kits of a sizeable library (100 kits are about 400 KB), beside a few samples that stay.
void prepareSaves(Kills& k) {
  fillPool(k, "kit", 2, 100'000, 300'000);
  for (const auto& s : k.pool()) ASSERT_NO_FATAL_FAILURE(k.settle(importShot(k, s)));
}

Shot nextSave(Kills& k) { return saveShot(k, 30, 150); }

// Three archives of libraries as large as imports allow, exported by the program's own code;
// each import replaces all three files.
constexpr int kArchives = 3;

void prepareArchives(Kills& k) {
  for (int a = 0; a < kArchives; ++a) {
    Archive archive;
    const std::string src = k.scratch(fmt::format("src{}", a));
    fs::create_directories(src);
    while (archive.library.samples.size() < 4) {
      SoundPtr s = randomSound(k, fmt::format("arc{}", a), 2'000'000, 4'500'000, false);
      if (archive.library.size() + blocksOf(s->pcm.size()) > factoryLib::waveFileLengthLimit) break;
      archive.library.samples.push_back(std::move(s));
    }
    archive.library.slib = randomKits(k.engine(), fmt::format("Archive {}", a), 40, namesOf(archive.library));
    archive.index = base::json::EncodeIndent(archive.library.index()).value();
    archive.data = archive.library.data();
    ASSERT_FALSE(base::WriteFileAtomic(src + "/waveLib.json", archive.index));
    ASSERT_FALSE(base::WriteFileAtomic(src + "/waveLibData", archive.data));
    ASSERT_FALSE(base::WriteFileAtomic(src + "/slib.json", *archive.library.slib));
    archive.path = k.scratch(fmt::format("library{}.wlib", a));
    {
      testsupport::EnterDir in(src);
      const quillon::Notice notice = quillon::exportLibrary(archive.path);
      ASSERT_EQ(notice.kind, quillon::Notice::Kind::Information) << notice.text;
    }
    k.archives().push_back(std::move(archive));
  }
}

Shot nextArchive(Kills& k) {
  std::vector<const Archive*> others;
  for (const Archive& a : k.archives()) {
    if (!a.library.sameAs(k.now())) others.push_back(&a);
  }
  const Archive* a = others[k.random() % others.size()];
  return {a->library,
          nullptr,
          "",
          "information: Successfully imported " + fs::path(a->path).filename().string(),
          "Importing file: ",
          a,
          static_cast<double>(fs::file_size(a->path))};
}

const Family kFamilyTable[] = {
    {"waveImport", prepareImports, nextImport},
    {"waveDelete", prepareDeletes, nextDelete},
    {"libSave", prepareSaves, nextSave},
    {"archiveImport", prepareArchives, nextArchive},
};

int Kills::familyIndex() {
  for (int i = 0; i < kFamilies; ++i) {
    if (std::string_view(kFamilyTable[i].name) == GetParam().name) return i;
  }
  return 0;
}

TEST_P(Kills, TheLibraryIsTheOldOrTheNewOneWhole) { run(); }

INSTANTIATE_TEST_SUITE_P(Program, Kills, ::testing::ValuesIn(kFamilyTable),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
