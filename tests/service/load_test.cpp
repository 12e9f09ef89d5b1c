// Eight pages at once against the service while a firmware update and a library sync run on the
// simulated module: every reply well-formed and in its place, both device operations done, mode
// requests made during them refused, and the library on disk whole and equal to what the pages
// were told.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/crc32.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "factoryLib/factorylib.hpp"
#include "factoryLib/wavelib.hpp"
#include "fw/firmware.hpp"
#include "fw/fw_support.hpp"
#include "fw/package.hpp"
#include "fw/page_support.hpp"
#include "service/command.hpp"
#include "service/library.hpp"
#include "service/probe.hpp"
#include "service/sync.hpp"
#include "soundLib/soundlib.hpp"
#include "support/firmware.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"
#include "support/workdir.hpp"

using namespace std::chrono_literals;
using namespace fwtest;
using testsupport::Eventually;
using ::testing::ElementsAreArray;

namespace {

constexpr int kClients = 8;
constexpr int kCommands = 1000;
// The commands after which a page waits until both device operations have ended, so that the
// load lasts as long as they do.
constexpr int kParkAt = 900;
constexpr std::size_t kMaxOwnSamples = 5;
constexpr const char* kModuleId = "TV2612240001";

std::size_t roundUp(std::size_t n, std::size_t block) { return (n + block - 1) / block * block; }

// What the pages and the thread that runs the device operations share.
struct Shared {
  // Open while a device operation holds the device and is kept from the port: the only time a
  // page asks for normal mode.
  std::atomic<bool> modeWindow{false};
  std::atomic<int> window{0};         // counts the openings
  std::atomic<int> normalPending{0};  // "normal" requests whose following status call is unanswered
  std::atomic<int> normalsSent{0};
  std::atomic<long> commandsDone{0};
  std::array<std::atomic<int>, kClients> lastNormalWindow{};  // the window of each page's last "normal"
  std::array<std::atomic<bool>, kClients> waiting{};          // in a scan behind the port, parked or finished

  std::mutex mu;
  std::condition_variable cv;
  bool operationsOver = false;
};

// One page: its own samples (name -> sound), its last saved library, and every fault it saw.
struct PageRun {
  int id = 0;
  std::map<std::string, std::string> samples;
  std::optional<soundLib::SLib> lastSaved;
  std::vector<std::string> faults;
  std::map<std::string, long> asked;
  long broadcasts = 0;
};

enum class Cmd {
  Import,
  DuplicateImport,
  Delete,
  DeleteMissing,
  Save,
  GetLib,
  GetWaveLib,
  GetWaveFile,
  Status,
  Versions,
  Mode,
  DeviceScan,
  MidiScan
};

class Page {
 public:
  Page(PageRun& run, Shared& shared, std::uint16_t port, const fw::RemoteVersion& package)
      : run_(run), shared_(shared), package_(package), rng_(static_cast<unsigned>(run.id) + 1) {
    auto c = WsClient::Connect(port);
    if (!c) {
      fault("connect: " + c.error().message());
      return;
    }
    ws_.emplace(std::move(*c));
  }

  void Run() {
    if (!ws_) return;
    // Weights: the reads the page makes most, then the library changes, then the rest.
    std::discrete_distribution<int> pick({14, 1, 8, 1, 8, 10, 10, 5, 22, 3, 12, 3, 3});
    for (n_ = 0; n_ < kCommands; ++n_) {
      if (n_ == kParkAt) park();
      const Cmd cmd = n_ == kCommands - 1 ? Cmd::Save : static_cast<Cmd>(pick(rng_));
      do_(cmd);
      ++shared_.commandsDone;
      if (lost_ || run_.faults.size() > 20) break;  // past a lost reply nothing can be matched
    }
    shared_.waiting[run_.id] = true;
  }

 private:
  std::string prefix() const { return fmt::format("page {} command {}: ", run_.id, n_); }
  void fault(const std::string& what) { run_.faults.push_back(prefix() + what); }

  bool send(std::string_view command, std::string_view payload) {
    ++run_.asked[std::string(command)];
    auto text = base::json::Encode(service::Command{std::string(command), std::string(payload)});
    if (base::Error err = ws_->Send(text.value())) {
      fault(fmt::format("send {}: {}", command, err.message()));
      return false;
    }
    return true;
  }

  // The next message that is not a broadcast, which must be the reply named `name`.
  std::optional<std::string> reply(std::string_view name) {
    for (;;) {
      auto m = ws_->Recv(60s);
      if (!m) {
        fault(fmt::format("no reply to {}: {}", name, m.error().message()));
        lost_ = true;
        return std::nullopt;
      }
      service::Command c;
      if (base::Error err = base::json::DecodeOver(*m, c)) {
        fault(fmt::format("undecodable reply to {}: {}: {:.200}", name, err.message(), *m));
        lost_ = true;
        return std::nullopt;
      }
      if (c.command == "updateProgress") {
        ++run_.broadcasts;
        const bool percent = !c.payload.empty() && c.payload.size() <= 3 &&
                             std::all_of(c.payload.begin(), c.payload.end(), ::isdigit) && std::stoi(c.payload) <= 100;
        if (!percent) fault("progress broadcast " + c.payload);
        if (base::json::Encode(c).value() != *m) fault("progress broadcast not in the envelope's form: " + *m);
        continue;
      }
      // The other pages' saves and imports, told to this one.
      if (c.command == "libChanged") {
        if (c.payload != "sound" && c.payload != "wave") fault("libChanged " + c.payload);
        continue;
      }
      if (c.command != name) {
        fault(fmt::format("asked {}, answered {:.200}", name, *m));
        lost_ = true;
        return std::nullopt;
      }
      // getWaveFile's reply also names the file; every other is the bare envelope.
      if (name != "getWaveFile" && base::json::Encode(c).value() != *m) {
        fault(fmt::format("{} reply not in the envelope's form: {:.200}", name, *m));
      }
      return name == "getWaveFile" ? *m : c.payload;
    }
  }

  std::optional<std::string> ask(std::string_view command, std::string_view payload = "") {
    if (!send(command, payload)) return std::nullopt;
    return reply(command);
  }

  // A record decoded from a payload that must be exactly its encoding: nothing missing, nothing else.
  template <class T>
  std::optional<T> decodeExact(std::string_view what, const std::string& payload) {
    T value{};
    if (base::Error err = base::json::DecodeOver(payload, value)) {
      fault(fmt::format("{} payload: {}: {:.200}", what, err.message(), payload));
      return std::nullopt;
    }
    if (base::json::Encode(value).value() != payload)
      fault(fmt::format("{} payload has another shape: {:.200}", what, payload));
    return value;
  }

  std::string ownName(std::size_t k) const {
    auto it = run_.samples.begin();
    std::advance(it, static_cast<long>(k % run_.samples.size()));
    return it->first;
  }
  std::string randomOwn() { return ownName(rng_()); }

  void do_(Cmd cmd) {
    if (run_.samples.empty() && (cmd == Cmd::Delete || cmd == Cmd::DuplicateImport || cmd == Cmd::GetWaveFile)) {
      cmd = Cmd::Import;
    }
    if (cmd == Cmd::Import && run_.samples.size() >= kMaxOwnSamples) cmd = Cmd::Delete;
    switch (cmd) {
      case Cmd::Import: {
        const std::string name = fmt::format("c{}-{}.wav", run_.id, n_);
        const std::size_t bytes = 2 * std::uniform_int_distribution<std::size_t>(100, 2500)(rng_);
        std::string sound = testsupport::Pattern(bytes, static_cast<unsigned>(run_.id * 100'000 + n_));
        const auto r = ask("waveImport", importPayload(name, sound));
        if (!r) return;
        if (*r != "ok") return fault("import " + name + ": " + *r);
        run_.samples[name] = std::move(sound);
        return;
      }
      case Cmd::DuplicateImport: {
        const std::string name = randomOwn();
        const auto r = ask("waveImport", importPayload(name, "\x01\x02\x03\x04"));
        if (r && *r != fmt::format("Wave file '{}' already exists in library", name)) fault("second import: " + *r);
        return;
      }
      case Cmd::Delete: {
        const std::string name = randomOwn();
        const auto r = ask("waveDelete", name);
        if (!r) return;
        if (*r != "ok") return fault("delete " + name + ": " + *r);
        run_.samples.erase(name);
        return;
      }
      case Cmd::DeleteMissing: {
        const std::string name = fmt::format("c{}-never-{}.wav", run_.id, n_);
        const auto r = ask("waveDelete", name);
        if (r && *r != fmt::format("wave sample {} not found", name)) fault("delete of a missing sample: " + *r);
        return;
      }
      case Cmd::Save: {
        soundLib::SLib lib = library();
        const auto r = ask("libSave", base::json::Encode(lib).value());
        if (!r) return;
        if (!r->empty()) return fault("libSave answered " + *r);
        run_.lastSaved = std::move(lib);
        return;
      }
      case Cmd::GetLib: {
        const auto r = ask("getLib");
        if (!r) return;
        const auto lib = decodeExact<soundLib::SLib>("getLib", *r);
        if (!lib || !lib->Kits) return;
        for (const auto& kit : *lib->Kits) {
          if (!kit.Name.starts_with("Load")) fault("getLib: a kit no page saved: " + kit.Name);
        }
        return;
      }
      case Cmd::GetWaveLib: {
        const auto r = ask("getWaveLib");
        if (r) checkWaveLib(*r);
        return;
      }
      case Cmd::GetWaveFile: {
        const std::string name = randomOwn();
        const auto r = ask("getWaveFile", name);
        if (r) checkWaveFile(name, *r);
        return;
      }
      case Cmd::Status: {
        if (const auto r = ask("getDevStatus")) checkStatus(*r);
        return;
      }
      case Cmd::Versions: {
        // The scan waits for the port, which the device operations' thread may be holding.
        shared_.waiting[run_.id] = true;
        const auto r = ask("getFwVersion");
        shared_.waiting[run_.id] = false;
        if (r) checkVersions(*r);
        return;
      }
      case Cmd::Mode: return modeRequest();
      case Cmd::DeviceScan: (void)send("deviceScan", rng_() % 2 ? "connected" : "disconnected"); return;
      case Cmd::MidiScan:
        // Never "connected": that would tell the service the module shows its MIDI port, which
        // it does not in download mode.
        (void)send("midiDeviceScan", rng_() % 2 ? "disconnected" : "maybe");
        return;
    }
  }

  // "download" (where the module already is), a word the service does not know, or, only while
  // a device operation holds the device, "normal", followed by a status call that takes it or
  // another page's request from the queue.
  void modeRequest() {
    const int choice = static_cast<int>(rng_() % 3);
    if (choice == 2) {
      ++shared_.normalPending;
      if (shared_.modeWindow) {
        const int window = shared_.window;
        if (send("setDeviceMode", "normal")) {
          ++shared_.normalsSent;
          shared_.lastNormalWindow[run_.id] = window;
          if (const auto r = ask("getDevStatus")) checkStatus(*r);
        }
        --shared_.normalPending;
        return;
      }
      --shared_.normalPending;
    }
    (void)send("setDeviceMode", choice == 1 ? "sideways" : "download");
  }

  void park() {
    shared_.waiting[run_.id] = true;
    std::unique_lock lock(shared_.mu);
    shared_.cv.wait(lock, [&] { return shared_.operationsOver; });
    shared_.waiting[run_.id] = false;
  }

  static std::string importPayload(const std::string& name, const std::string& sound) {
    return base::json::Encode(factoryLib::PayloadWaveFile{name, base::Base64Encode(testsupport::Wav(sound))}).value();
  }

  // One to three kits over this page's samples, each pad's layer a random one of them or none.
  soundLib::SLib library() {
    soundLib::SLib lib{.Name = "load", .Version = std::to_string(n_), .Kits = std::vector<soundLib::SLibKit>{}};
    const int kits = 1 + static_cast<int>(rng_() % 3);
    for (int k = 0; k < kits; ++k) {
      soundLib::SLibKit kit{.Name = fmt::format("Load{}-{}-{}", run_.id, n_, k),
                            .Pads = std::vector<soundLib::SLibPad>{}};
      for (int pad = 0; pad < 16; ++pad) {
        const std::string name = run_.samples.empty() || rng_() % 4 == 0 ? "" : randomOwn();
        kit.Pads->push_back({.KeyValue = 0,
                             .Samples = std::vector<soundLib::SLibSample>{
                                 {.Name = name, .VelLow = 0, .VelHi = 127, .Loop = rng_() % 2 == 0}}});
      }
      lib.Kits->push_back(std::move(kit));
    }
    return lib;
  }

  void checkWaveLib(const std::string& payload) {
    const auto lib = decodeExact<factoryLib::WaveLib>("getWaveLib", payload);
    if (!lib) return;
    const std::string own = fmt::format("c{}-", run_.id);
    std::set<std::string> seen;
    std::uint32_t at = 0;
    for (const auto& s : lib->WaveSamples ? *lib->WaveSamples : std::vector<factoryLib::waveSample>{}) {
      if (s.Offset != at || s.Length % factoryLib::waveBlockSize != 0) {
        fault(
            fmt::format("getWaveLib: {} at {} ({} bytes), where {} was expected", s.FileName, s.Offset, s.Length, at));
      }
      at = s.Offset + s.Length;
      if (!s.FileName.starts_with(own)) continue;
      seen.insert(s.FileName);
      const auto mine = run_.samples.find(s.FileName);
      if (mine == run_.samples.end()) {
        fault("getWaveLib lists " + s.FileName + ", which this page deleted or never had");
      } else if (s.LoopEnd != static_cast<std::int64_t>(mine->second.size()) ||
                 s.Length != roundUp(mine->second.size(), factoryLib::waveBlockSize)) {
        fault(fmt::format("getWaveLib: {} has {} bytes ({} filled); its sound has {}", s.FileName, s.LoopEnd, s.Length,
                          mine->second.size()));
      }
    }
    if (lib->Size != at) fault(fmt::format("getWaveLib: Size {} where the samples end at {}", lib->Size, at));
    if (seen.size() != run_.samples.size()) {
      fault(fmt::format("getWaveLib lists {} of this page's {} samples", seen.size(), run_.samples.size()));
    }
  }

  void checkWaveFile(const std::string& name, const std::string& message) {
    factoryLib::WaveFileResponse r;
    if (base::Error err = base::json::DecodeOver(message, r)) return fault("getWaveFile: " + err.message());
    if (base::json::Encode(r).value() != message) fault("getWaveFile reply has another shape");
    if (r.FileName != name) return fault("getWaveFile answered for " + r.FileName);
    auto wav = base::Base64Decode(r.Payload);
    const std::string& sound = run_.samples.at(name);
    const std::size_t filled = roundUp(sound.size(), factoryLib::waveBlockSize);
    if (!wav || wav->size() != 44 + filled || wav->compare(44, sound.size(), sound) != 0 ||
        wav->find_first_not_of('\0', 44 + sound.size()) != std::string::npos) {
      fault("getWaveFile " + name + ": not the sound that was imported, zero-filled");
    }
  }

  void checkStatus(const std::string& payload) {
    const auto s = decodeExact<service::DeviceStatus>("getDevStatus", payload);
    if (!s) return;
    static const std::set<std::string> stats{"connected", "fwUpdate", "userLibSync"};
    if (s->Model != "TARV" || !stats.contains(s->Stat) || s->Mode != "download" || s->UpdateProcess < 0 ||
        s->UpdateProcess > 100 || !s->Error.empty()) {
      fault("getDevStatus " + payload);
    }
  }

  void checkVersions(const std::string& payload) {
    const auto v = decodeExact<fw::DeviceVersion>("getFwVersion", payload);
    if (!v) return;
    if (v->SerialNum != kModuleId || v->RemoteFwVer != package_.FwVer || v->RemoteSlibVer != package_.SlibVer ||
        v->RemoteMlibVer != package_.MlibVer || v->RemoteExSdataVer != package_.ExSdataVer ||
        v->RemoteExSlibVer != package_.ExSlibVer) {  // a sync's image never stands in for the package's
      fault("getFwVersion " + payload);
    }
  }

  PageRun& run_;
  Shared& shared_;
  const fw::RemoteVersion package_;
  std::mt19937 rng_;
  std::optional<WsClient> ws_;
  int n_ = 0;
  bool lost_ = false;
};

// Every message of a device operation on its page, up to its last ("done" or "failed: ...").
std::vector<service::Command> UntilOver(WsClient& c, const std::string& op) {
  std::vector<service::Command> got;
  for (;;) {
    auto m = c.Recv(60s);
    if (!m) {
      ADD_FAILURE() << op << " ended without a last answer: " << m.error().message();
      return got;
    }
    got.push_back(decode(*m));
    if (got.back().command == op && (got.back().payload == "done" || got.back().payload.starts_with("failed: "))) {
      return got;
    }
  }
}

// Progress values in order, split at each 100 into the writes they belong to.
std::vector<std::vector<int>> Writes(const std::vector<service::Command>& all, const std::string& op) {
  std::vector<std::vector<int>> out(1);
  for (const auto& c : all) {
    if (c.command != op || c.payload == "start" || c.payload == "done") continue;
    out.back().push_back(std::stoi(c.payload));
    if (out.back().back() == 100) out.emplace_back();
  }
  out.pop_back();
  return out;
}

class Load : public ModuleFixture {
 protected:
  Load() : ModuleFixture({.mode = devsim::Mode::Download, .restartDelay = 50ms}) {}

  void SetUp() override {
    ModuleFixture::SetUp();
    in_.emplace(dir_.path());
    service::loadLibraries();
    // The package as the start's check leaves it, from a package stored by an earlier run.
    package_ = testsupport::StoreFirmwarePackage(".");
    fw::aes256Key = testsupport::TestFirmwareKey();
    ASSERT_FALSE(fw::CheckPackage());
    service::startDeviceProbeLoop(100ms);
    ASSERT_TRUE(Eventually([] { return service::getProbeStatus().Mode == "download"; }, 10s));
  }
  void TearDown() override {
    service::stopDeviceProbeLoop();
    fw::aes256Key.clear();
    in_.reset();
    ModuleFixture::TearDown();
  }

  std::size_t LogCount(std::string_view message) const {
    const auto all = LogMessages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }

  // Runs one device operation from `page` while the load goes on: held before the port until the
  // pages have asked for normal mode, refused a second operation, then let through to its end.
  std::vector<service::Command> Operate(Shared& shared, WsClient& page, WsClient& other, const std::string& op,
                                        const std::string& stat) {
    std::optional<ota::SerialSession> port;
    port.emplace();  // the operation's first write waits here
    SendCommand(page, op);
    std::vector<service::Command> got = Until(page, op, "start");

    EXPECT_EQ(AskPage(other, "userLibSync"), "busy");
    EXPECT_EQ(AskPage(other, "updateAllFw"), "busy");
    EXPECT_EQ(AskPage(other, "fwUpdate", "firmware"), "busy");
    EXPECT_EQ(StatOf(other), stat);

    // Normal mode asked for while the operation holds the device: refused, by this page and by
    // each page that is not waiting for the port itself.
    const int window = ++shared.window;
    shared.modeWindow = true;
    SendCommand(other, "setDeviceMode", "normal");
    ++shared.normalsSent;
    EXPECT_EQ(StatOf(other), stat);
    EXPECT_TRUE(Eventually(
        [&] {
          for (int i = 0; i < kClients; ++i) {
            if (shared.lastNormalWindow[i] != window && !shared.waiting[i]) return false;
          }
          return true;
        },
        60s));
    shared.modeWindow = false;
    EXPECT_TRUE(Eventually([&] { return shared.normalPending == 0; }, 60s));
    // Every "normal" is now in the queue or gone from it; five requests of the mode the module is
    // in push out whatever of them is left, before the device is free again.
    for (int i = 0; i < static_cast<int>(service::setModeQueueSize); ++i)
      SendCommand(other, "setDeviceMode", "download");
    EXPECT_EQ(StatOf(other), stat);

    port.reset();
    const auto rest = UntilOver(page, op);
    got.insert(got.end(), rest.begin(), rest.end());
    return got;
  }

  std::optional<testsupport::EnterDir> in_;
  fw::Package package_;
};

TEST_F(Load, EightPagesWhileAnUpdateAndASyncRun) {
  Shared shared;
  std::vector<PageRun> runs(kClients);
  std::vector<std::jthread> pages;
  for (int i = 0; i < kClients; ++i) {
    runs[i].id = i;
    pages.emplace_back([&, i] { Page(runs[i], shared, port(), package_.version).Run(); });
  }

  // However the operations end, the parked pages go on (declared after them: it runs first).
  struct Release {
    Shared& shared;
    ~Release() {
      {
        std::lock_guard lock(shared.mu);
        shared.operationsOver = true;
      }
      shared.cv.notify_all();
    }
  };
  std::optional<Release> release(std::in_place, shared);

  WsClient ops = Connect(), other = Connect();
  ASSERT_TRUE(Eventually([&] { return shared.commandsDone >= 400; }, 120s));
  const auto update = Operate(shared, ops, other, "updateAllFw", "fwUpdate");
  const auto sync = Operate(shared, ops, other, "userLibSync", "userLibSync");

  release.reset();
  pages.clear();  // joins

  // Each page: every reply in its place and as the page expected.
  for (const auto& run : runs) {
    std::string faults;
    for (std::size_t i = 0; i < std::min<std::size_t>(run.faults.size(), 10); ++i) faults += run.faults[i] + "\n";
    EXPECT_TRUE(run.faults.empty()) << run.faults.size() << " faults, the first:\n" << faults;
  }

  // The update: its five stages (every image of the package is newer than the module's), each
  // from 0 to 100; the sync: the image, then the data.
  std::vector<std::string> stages;
  for (const auto& c : update) {
    if (c.command == "updateAllFwStage") stages.push_back(c.payload);
  }
  EXPECT_THAT(stages, ElementsAreArray(Seq({"firmware", "slib", "mlib", "exslib", "exsdata"})));
  EXPECT_EQ(update.back().payload, "done");
  EXPECT_EQ(sync.back().payload, "done");
  EXPECT_EQ(fw::RemoteVer.Get(), package_.version);  // the sync gave the package's EX_SLIB pair back
  for (const auto& [all, op, writes] : {std::tuple{&update, "updateAllFw", 5u}, std::tuple{&sync, "userLibSync", 2u}}) {
    const auto values = Writes(*all, op);
    EXPECT_EQ(values.size(), writes) << op;
    for (const auto& w : values) {
      EXPECT_TRUE(std::is_sorted(w.begin(), w.end())) << op;
      EXPECT_EQ(w.front(), 0) << op;
    }
  }

  // Every "normal" was taken from the queue while an operation held the device, and refused, or
  // pushed out of it; the module never left download mode.
  const std::size_t taken = LogCount("setMode:  normal");
  EXPECT_EQ(taken + LogCount("Mode request queue full, dropped:  normal") + LogCount("Mode request dropped:  normal"),
            static_cast<std::size_t>(shared.normalsSent));
  EXPECT_GE(shared.normalsSent, 2);
  EXPECT_EQ(LogCount("Mode switch ignored during update/sync"), taken);
  EXPECT_EQ(LogCount("setMode to normal"), 0u);
  EXPECT_EQ(LogCount("setMode to download"), 0u);
  EXPECT_EQ(module_.Stats()[devsim::Op::ActiveUpdate], 0u);
  EXPECT_EQ(module_.CurrentMode(), devsim::Mode::Download);
  for (const auto& line : LogMessages()) {
    EXPECT_FALSE(line.starts_with("Closing connection")) << line;
  }

  // The module holds the package's images, then, after one more sync with the load over, the
  // library as it now is.
  const fw::FirmwareImages images = testsupport::SmallFirmwareImages();
  for (const auto& [file, image] : {std::pair{devsim::FileFw, &images.fw}, std::pair{devsim::FileSlib, &images.slib},
                                    std::pair{devsim::FileMlib, &images.mlib}}) {
    EXPECT_EQ(module_.FileData(file), image->bytes) << int(file);
    EXPECT_EQ(module_.Record(file).version, image->version) << int(file);
  }
  EXPECT_EQ(module_.ReadStorage(0, images.exSdata.bytes.size()), images.exSdata.bytes);
  EXPECT_EQ(module_.Record(devsim::FileExSdata).version, images.exSdata.version);
  SendCommand(ops, "userLibSync");
  EXPECT_EQ(UntilOver(ops, "userLibSync").back().payload, "done");
  EXPECT_EQ(module_.FileData(devsim::FileExSlib), FileBytes(factoryLib::libDataPath));
  EXPECT_EQ(module_.Record(devsim::FileExSlib).version, service::userLibImageVersion);
  Bytes data = FileBytes(factoryLib::waveLibDataPath);
  data.resize(roundUp(data.size(), kBlock), 0);
  EXPECT_EQ(module_.ReadStorage(kUserBase, data.size()), data);

  // The library: the index agrees with the data file and with every page's own samples, both
  // files agree with memory, and a reload reads what memory held.
  std::unique_lock lock(service::libMu);
  const factoryLib::WaveLib held = factoryLib::waveLib;
  factoryLib::WaveLib onDisk;
  EXPECT_FALSE(base::json::DecodeOver(base::ReadFile(factoryLib::waveLibJsonPath).value_or(""), onDisk));
  EXPECT_EQ(onDisk, held);
  const std::string bytes = base::ReadFile(factoryLib::waveLibDataPath).value_or("");
  EXPECT_EQ(bytes.size(), held.Size);
  std::map<std::string, std::string> expected;
  for (const auto& run : runs) expected.insert(run.samples.begin(), run.samples.end());
  std::vector<std::string> names;
  std::uint32_t at = 0;
  for (const auto& s : held.WaveSamples ? *held.WaveSamples : std::vector<factoryLib::waveSample>{}) {
    names.push_back(s.FileName);
    EXPECT_EQ(s.Offset, at) << s.FileName;
    at = s.Offset + s.Length;
    ASSERT_LE(at, bytes.size()) << s.FileName;
    const auto want = expected.find(s.FileName);
    if (want == expected.end()) continue;  // reported below
    EXPECT_EQ(s.Length, roundUp(want->second.size(), factoryLib::waveBlockSize)) << s.FileName;
    EXPECT_TRUE(bytes.compare(s.Offset, want->second.size(), want->second) == 0) << s.FileName;
    EXPECT_EQ(bytes.substr(s.Offset + want->second.size(), s.Length - want->second.size()),
              std::string(s.Length - want->second.size(), '\0'))
        << s.FileName;
  }
  EXPECT_EQ(at, held.Size);
  std::vector<std::string> want;
  for (const auto& [name, sound] : expected) want.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want);

  // The last save was some page's last command, after that page's own deletes and after every
  // other page had ended: memory and slib.json are exactly that page's last library.
  const soundLib::SLib kits = soundLib::SoundLib;
  soundLib::SLib saved;
  EXPECT_FALSE(base::json::DecodeOver(base::ReadFile(soundLib::slibPath).value_or(""), saved));
  EXPECT_EQ(saved, kits);
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const PageRun& r) { return r.lastSaved == kits; }));

  factoryLib::waveLib = {};
  soundLib::SoundLib = {};
  lock.unlock();
  service::loadLibraries();
  lock.lock();
  EXPECT_EQ(factoryLib::waveLib, held);
  EXPECT_EQ(soundLib::SoundLib, kits);
}

}  // namespace
