// Device presence and mode: the probe tick, the status command and the mode switches, against
// the simulated module through a real WebSocket client.

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "devsim/module.hpp"
#include "ota/device.hpp"
#include "ota/porterror.hpp"
#include "ota/serial.hpp"
#include "quillon/demo.hpp"
#include "service/command.hpp"
#include "service/device.hpp"
#include "service/midi.hpp"
#include "service/probe.hpp"
#include "support/ask.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/service_fixture.hpp"

using namespace std::chrono_literals;

using namespace testsupport;
using devsim::Mode;

namespace {

constexpr const char* kThrough = "Midi Through:Midi Through Port-0 14:0";

// A system whose MIDI service cannot be reached.
class UnreachableMidi final : public service::MidiDriver {
 public:
  base::Result<std::unique_ptr<service::MidiSession>> Connect() override {
    return base::fail(base::Error("no MIDI service here"));
  }
};

class ProbeTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    resetProcessRecords();
  }

  void TearDown() override {
    service::stopDeviceProbeLoop();
    resetProcessRecords();
    ota::SetSerialDriver(nullptr);
    service::SetMidiDriver(nullptr);
    module_.reset();
    ServiceFixture::TearDown();
  }

  devsim::Module& Plug(Mode mode) {
    devsim::Options o;
    o.mode = mode;
    o.serialPorts = {"/dev/ttyS0", o.portName};
    o.midiPorts = {kThrough};
    o.restartDelay = std::chrono::milliseconds(30);
    module_ = quillon::InstallDemoDevice(o);
    return *module_;
  }

  void WaitForMode(Mode mode) {
    ASSERT_TRUE(Eventually([&] { return module_->CurrentMode() == mode; }, 5000ms));
  }

  std::size_t LogCount(std::string_view message) const {
    auto all = LogMessages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }

  std::shared_ptr<devsim::Module> module_;
};

TEST(ProbeStatusTest, MidiWinsThenSerialThenUnknown) {
  struct Case {
    bool midi, serial;
    const char* mode;
  } cases[] = {{true, true, "normal"}, {true, false, "normal"}, {false, true, "download"}, {false, false, "unknown"}};
  for (const auto& c : cases) {
    const auto before = std::chrono::system_clock::now();
    service::setProbeStatus(c.midi, c.serial);
    const auto got = service::getProbeStatus();
    EXPECT_EQ(got.Mode, c.mode) << c.midi << c.serial;
    EXPECT_EQ(got.MidiAvailable, c.midi);
    EXPECT_EQ(got.SerialAvailable, c.serial);
    EXPECT_GE(got.LastUpdated, before);
  }
}

// This machine's MIDI service through RtMidi: a session when ALSA's sequencer can be reached, a
// listing error that says why otherwise; never an exception or a message on stderr.
TEST(SystemMidiDriverTest, ConnectsOrSaysWhy) {
  const bool reachable = ::access("/dev/snd/seq", R_OK | W_OK) == 0;
  const std::string why = reachable ? "" : std::strerror(errno);
  testing::internal::CaptureStderr();
  auto session = service::SystemMidiDriver()->Connect();
  if (!reachable) {
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "cannot reach the ALSA sequencer: /dev/snd/seq: " + why);
  } else {
    ASSERT_TRUE(session) << session.error().message();
    auto ports = (*session)->OutPorts();
    ASSERT_TRUE(ports) << ports.error().message();
    EXPECT_TRUE((*session)->Open(ports->size()));  // past the end of the list
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ProbeTest, StatusReplyIsExactWhateverTheDeviceReports) {
  auto c = Connect();
  // Before the first probe the mode is empty.
  SendCommand(c, "getDevStatus", "ignored");
  EXPECT_EQ(
      c.Recv().value(),
      R"({"command":"getDevStatus","payload":"{\"model\":\"TARV\",\"stat\":\"\",\"mode\":\"\",\"updateProcess\":0,\"error\":\"\"}"})");

  service::Device.Update([](ota::Device& d) {
    d.Model = "KRX540";
    d.Error = "device says no";
    d.Stat = "connected";
    d.UpdateProcess = 42;
  });
  service::setProbeStatus(false, true);
  const std::string want =
      R"({"command":"getDevStatus","payload":"{\"model\":\"TARV\",\"stat\":\"connected\",\"mode\":\"download\",\"updateProcess\":42,\"error\":\"\"}"})";
  SendCommand(c, "getDevStatus", "");
  EXPECT_EQ(c.Recv().value(), want);
  EXPECT_EQ(LogCount("No setMode"), 2u);
  EXPECT_EQ(LogCount("Sending dev status: " + want), 1u);
}

// A machine whose module port the user may not open (not in its group), or, with `refuse`
// false, one with no port left.
class RefusingDriver final : public ota::SerialDriver {
 public:
  explicit RefusingDriver(std::vector<std::string> names) : names_(std::move(names)) {}
  base::Result<std::vector<std::string>> ListPorts() override { return names_; }
  base::Result<std::shared_ptr<ota::Port>> Open(const std::string&, int) override {
    return base::fail(ota::PortError(ota::PortErrorCode::PermissionDenied, "Permission denied"));
  }

 private:
  std::vector<std::string> names_;
};

TEST_F(ProbeTest, APortClosedToTheUserIsToldOnceToEachPageAndOnceInTheLog) {
  const std::string notice =
      "The module's port /dev/ttyACM0 cannot be opened: permission denied. Add yourself to the dialout group and "
      "log in again.";
  const std::string told = R"({"command":"notice","payload":")" + notice + R"("})";
  const std::string unknown = R"({"error":"Unknown command"})";
  auto scanWith = [](std::vector<std::string> names) {
    ota::SetSerialDriver(std::make_shared<RefusingDriver>(std::move(names)));
    ota::SerialSession session;
    (void)ota::ScanDevice(service::deviceAddr, service::Device);
  };
  struct Forget {
    std::function<void()> scan;
    ~Forget() { scan(); }
  } forget{[&] { scanWith({}); }};

  auto before = Connect();
  scanWith({"/dev/ttyS0", "/dev/ttyACM0"});
  scanWith({"/dev/ttyS0", "/dev/ttyACM0"});  // the probe's next turn
  EXPECT_EQ(LogCount(notice), 1u);
  EXPECT_EQ(
      LogCount("failed to initialize serial port: failed to open serial port: Permission denied: Permission denied"),
      2u);

  // A page connected before and one after are each told once, after the reply of their next command.
  auto after = Connect();
  for (WsClient* page : {&before, &after}) {
    SendCommand(*page, "getDevStatus", "");
    SendCommand(*page, "getDevStatus", "");
    SendCommand(*page, "nope", "");
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(page->Recv().value_or("<none>"));
    EXPECT_TRUE(got[0].starts_with(R"({"command":"getDevStatus")")) << got[0];
    EXPECT_EQ(got[1], told);
    EXPECT_TRUE(got[2].starts_with(R"({"command":"getDevStatus")")) << got[2];
    EXPECT_EQ(got[3], unknown);
  }

  // Once the port is gone there is nothing to tell.
  scanWith({"/dev/ttyS0"});
  EXPECT_TRUE(ota::PortNotices().empty());
  auto later = Connect();
  SendCommand(later, "nope", "");
  SendCommand(later, "nope", "");
  EXPECT_EQ(later.Recv().value_or("<none>"), unknown);
  EXPECT_EQ(later.Recv().value_or("<none>"), unknown);
}

TEST_F(ProbeTest, ProbeFollowsTheModuleThroughItsModes) {
  auto& m = Plug(Mode::Normal);
  service::probeDevice();
  auto d = service::Device.Get();
  EXPECT_EQ(service::getProbeStatus().Mode, "normal");
  EXPECT_EQ(d.MidiStat, "connected");
  EXPECT_EQ(d.SeriaPortlStat, "disconnected");

  m.Restart(Mode::Download);
  WaitForMode(Mode::Download);
  service::probeDevice();
  d = service::Device.Get();
  EXPECT_EQ(service::getProbeStatus().Mode, "download");
  EXPECT_EQ(d.MidiStat, "disconnected");
  EXPECT_EQ(d.SeriaPortlStat, "connected");
  EXPECT_EQ(d.Stat, "connected");
  EXPECT_EQ(d.Port, "/dev/ttyACM0");
  EXPECT_EQ(d.Model, "TARVO");

  // A MIDI port reported while the serial side answers: MIDI wins.
  auto c = Connect();
  SendCommand(c, "midiDeviceScan", "connected");
  EXPECT_EQ(DevStatus(c).Mode, "normal");

  m.Remove();
  service::probeDevice();
  EXPECT_EQ(service::getProbeStatus().Mode, "unknown");
  EXPECT_EQ(service::Device.Get().SeriaPortlStat, "disconnected");
}

TEST_F(ProbeTest, UnreachableMidiServiceCountsAsNoPort) {
  Plug(Mode::Normal);
  service::SetMidiDriver(std::make_shared<UnreachableMidi>());
  service::probeDevice();
  EXPECT_EQ(service::getProbeStatus().Mode, "unknown");
  EXPECT_EQ(service::Device.Get().MidiStat, "disconnected");

  // Asked to switch, it logs the failure and sends nothing.
  service::setProbeStatus(true, false);
  auto c = Connect();
  SendCommand(c, "setDeviceMode", "download");
  EXPECT_EQ(DevStatus(c).Mode, "normal");
  EXPECT_EQ(LogCount("Error getting MIDI outs: no MIDI service here"), 1u);
  EXPECT_TRUE(module_->TakeMidi().empty());
}

TEST_F(ProbeTest, DownloadRequestSendsTheSwitchToEveryMidiPort) {
  auto& m = Plug(Mode::Normal);
  service::probeDevice();
  auto c = Connect();
  SendCommand(c, "setDeviceMode", "download");
  // The reply still tells the mode from before the switch.
  EXPECT_EQ(DevStatus(c).Mode, "normal");

  const std::vector<std::uint8_t> sysex{0xF0, 0x6F, 0x74, 0x61, 0x55, 0x70, 0x64,
                                        0x61, 0x74, 0x65, 0x41, 0x70, 0x70, 0xF7};
  auto sent = m.TakeMidi();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].port, kThrough);
  EXPECT_EQ(sent[1].port, "TARVO:TARVO MIDI 1 20:0");
  for (const auto& msg : sent) EXPECT_EQ(msg.bytes, sysex);
  for (const char* line : {"setDeviceMode:  download", "setMode:  download", "setMode to download",
                           "MIDI OUT  [Midi Through:Midi Through Port-0 14:0 TARVO:TARVO MIDI 1 20:0]"}) {
    EXPECT_EQ(LogCount(line), 1u) << line;
  }

  WaitForMode(Mode::Download);
  service::probeDevice();
  EXPECT_EQ(DevStatus(c).Mode, "download");
}

// "normal" goes out only to a device whose five images all have versions; the user's sample
// data is not one of them.
TEST_F(ProbeTest, NormalRequestNeedsEveryImageVersion) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> zeroed;
    bool sent;
  } cases[] = {
      {"all set", std::nullopt, true},
      {"no user data", devsim::FileExUserSdata, true},
      {"firmware", devsim::FileFw, false},
      {"sound library", devsim::FileSlib, false},
      {"second library", devsim::FileMlib, false},
      {"external library", devsim::FileExSlib, false},
      {"external samples", devsim::FileExSdata, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    resetProcessRecords();
    auto& m = Plug(Mode::Download);
    if (tc.zeroed) m.LoadImage(*tc.zeroed, std::vector<std::uint8_t>(16, 0x55), 0);
    service::probeDevice();
    auto c = Connect();
    SendCommand(c, "setDeviceMode", "normal");
    const std::size_t ignoredBefore = LogCount("ActiveUpdate ignored: one or more firmware versions are zero");
    EXPECT_EQ(DevStatus(c).Mode, "download");
    EXPECT_EQ(m.Stats()[devsim::Op::ActiveUpdate], tc.sent ? 1u : 0u);
    EXPECT_EQ(LogCount("ActiveUpdate ignored: one or more firmware versions are zero") - ignoredBefore,
              tc.sent ? 0u : 1u);
    EXPECT_FALSE(ota::serialPort());
    if (tc.sent) {
      WaitForMode(Mode::Normal);
      service::probeDevice();
      EXPECT_EQ(DevStatus(c).Mode, "normal");
    } else {
      EXPECT_EQ(m.CurrentMode(), Mode::Download);
    }
  }
}

TEST_F(ProbeTest, NormalRequestWhoseScanFailsSendsNothing) {
  auto& m = Plug(Mode::Download);
  service::probeDevice();
  m.Remove();
  auto c = Connect();
  SendCommand(c, "setDeviceMode", "normal");
  EXPECT_EQ(DevStatus(c).Mode, "download");
  EXPECT_EQ(LogCount("Error scanning device: no USB serial port found"), 1u);
  EXPECT_EQ(LogCount("ActiveUpdate ignored: one or more firmware versions are zero"), 0u);
  EXPECT_EQ(m.Stats()[devsim::Op::ActiveUpdate], 0u);
  EXPECT_FALSE(ota::serialPort());
}

TEST_F(ProbeTest, RequestsAreTakenOnePerStatusCall) {
  auto& m = Plug(Mode::Download);
  service::probeDevice();
  auto c = Connect();
  // The current mode and an unknown word are dropped after their log line.
  SendCommand(c, "setDeviceMode", "download");
  SendCommand(c, "setDeviceMode", "sideways");
  SendCommand(c, "setDeviceMode", "normal");
  DevStatus(c);
  EXPECT_EQ(LogCount("setMode:  download"), 1u);
  EXPECT_EQ(LogCount("setMode:  sideways"), 0u);
  DevStatus(c);
  EXPECT_EQ(LogCount("setMode:  sideways"), 1u);
  EXPECT_EQ(LogCount("setMode to download"), 0u);
  EXPECT_EQ(m.Stats()[devsim::Op::ActiveUpdate], 0u);
  DevStatus(c);
  EXPECT_EQ(LogCount("setMode to normal"), 1u);
  EXPECT_EQ(m.Stats()[devsim::Op::ActiveUpdate], 1u);
  DevStatus(c);
  EXPECT_EQ(LogCount("No setMode"), 1u);
  EXPECT_TRUE(m.TakeMidi().empty());
}

TEST_F(ProbeTest, FullQueueDropsItsOldestRequestInsteadOfBlocking) {
  Plug(Mode::Download);
  auto c = Connect();
  for (int i = 1; i <= 7; ++i) SendCommand(c, "setDeviceMode", "r" + std::to_string(i));
  // The connection still answers.
  DevStatus(c);
  EXPECT_EQ(LogCount("Mode request queue full, dropped:  r1"), 1u);
  EXPECT_EQ(LogCount("Mode request queue full, dropped:  r2"), 1u);
  for (int i = 3; i <= 7; ++i) {
    if (i > 3) DevStatus(c);
    EXPECT_EQ(LogCount("setMode:  r" + std::to_string(i)), 1u) << i;
  }
  DevStatus(c);
  EXPECT_EQ(LogCount("No setMode"), 1u);
}

TEST_F(ProbeTest, LongOperationsPauseTheProbeAndRefuseSwitches) {
  for (const char* busy : {"fwUpdate", "userLibSync"}) {
    SCOPED_TRACE(busy);
    resetProcessRecords();
    auto& m = Plug(Mode::Normal);
    service::probeDevice();
    service::Device.Update([&](ota::Device& d) { d.Stat = busy; });
    auto c = Connect();
    SendCommand(c, "setDeviceMode", "download");
    const std::size_t before = LogCount("Mode switch ignored during update/sync");
    const auto status = DevStatus(c);
    EXPECT_EQ(status.Stat, busy);
    EXPECT_EQ(LogCount("Mode switch ignored during update/sync") - before, 1u);
    EXPECT_TRUE(m.TakeMidi().empty());

    // The probe keeps its last view and leaves the port alone.
    m.Restart(Mode::Download);
    WaitForMode(Mode::Download);
    const auto last = service::getProbeStatus();
    const auto reads = m.Stats()[devsim::Op::ReadSystemInfo];
    service::probeDevice();
    EXPECT_EQ(service::getProbeStatus().LastUpdated, last.LastUpdated);
    EXPECT_EQ(service::getProbeStatus().Mode, "normal");
    EXPECT_EQ(m.Stats()[devsim::Op::ReadSystemInfo], reads);
    EXPECT_EQ(service::Device.Get().Stat, busy);
  }
}

// A status call that waits for the port while an update starts must not scan or switch under it.
TEST_F(ProbeTest, UpdateStartedWhileTheSwitchWaitsForThePortStopsIt) {
  auto& m = Plug(Mode::Download);
  service::probeDevice();
  const auto reads = m.Stats()[devsim::Op::ReadSystemInfo];
  auto c = Connect();
  SendCommand(c, "setDeviceMode", "normal");
  std::unique_lock port(ota::serialMu);
  SendCommand(c, "getDevStatus", "");
  ASSERT_TRUE(Eventually([&] { return LogCount("setMode to normal") == 1; }, 5000ms));
  service::Device.Update([](ota::Device& d) { d.Stat = "fwUpdate"; });
  port.unlock();

  ASSERT_TRUE(c.Recv());
  EXPECT_EQ(LogCount("Mode switch ignored during update/sync"), 1u);
  EXPECT_EQ(m.Stats()[devsim::Op::ActiveUpdate], 0u);
  EXPECT_EQ(m.Stats()[devsim::Op::ReadSystemInfo], reads);  // no second scan
  EXPECT_EQ(service::Device.Get().Stat, "fwUpdate");
  EXPECT_EQ(m.CurrentMode(), Mode::Download);
}

// A switch whose ActiveUpdate goes wrong says so in the log.
TEST_F(ProbeTest, FailedActiveUpdateIsLogged) {
  auto& m = Plug(Mode::Download);
  service::probeDevice();
  m.Arm(devsim::Fault::RemovedAfter(0).On(devsim::Op::ActiveUpdate));
  auto c = Connect();
  SendCommand(c, "setDeviceMode", "normal");
  DevStatus(c);
  EXPECT_EQ(m.Stats()[devsim::Op::ActiveUpdate], 1u);
  EXPECT_EQ(
      LogCount("Error sending ActiveUpdate: Error reading active update response: Other error: Input/output error"),
      1u);
  EXPECT_FALSE(ota::serialPort());
}

TEST_F(ProbeTest, ScanReportsSetMidiStatByTheirRules) {
  struct Case {
    const char* command;
    const char* payload;
    const char* midiStat;  // nullptr: unchanged
    const char* mode;      // the probe's mode afterwards
  } cases[] = {
      {"deviceScan", "connected", "connected", "download"},
      {"deviceScan", "Connected", "disconnected", "download"},
      {"deviceScan", "", "disconnected", "download"},
      {"midiDeviceScan", "connected", "connected", "normal"},
      {"midiDeviceScan", "disconnected", "disconnected", "download"},
      {"midiDeviceScan", "gone", nullptr, "download"},
  };
  auto c = Connect();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.command) + " " + tc.payload);
    service::Device.Update([](ota::Device& d) { d.MidiStat = "unchanged"; });
    service::setProbeStatus(false, true);
    SendCommand(c, tc.command, tc.payload);
    DevStatus(c);  // commands of one connection run in order
    EXPECT_EQ(service::Device.Get().MidiStat, tc.midiStat ? tc.midiStat : "unchanged");
    EXPECT_EQ(service::getProbeStatus().Mode, tc.mode);
    EXPECT_TRUE(service::getProbeStatus().SerialAvailable);
  }
  EXPECT_EQ(LogCount("MidiStat:  connected"), 1u);
  EXPECT_EQ(LogCount("MidiStat:  disconnected"), 2u);
}

TEST_F(ProbeTest, LoopProbesOnEveryTick) {
  Plug(Mode::Normal);
  service::startDeviceProbeLoop(std::chrono::milliseconds(20));
  ASSERT_TRUE(Eventually([] { return service::getProbeStatus().Mode == "normal"; }, 5000ms));
  const auto first = service::getProbeStatus().LastUpdated;
  EXPECT_TRUE(Eventually([&] { return service::getProbeStatus().LastUpdated > first; }, 5000ms));
  service::stopDeviceProbeLoop();
}

// The claim of the device for a long operation: the busy test and the marking in one step.
class DeviceClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { resetProcessRecords(); }
  void TearDown() override { resetProcessRecords(); }
};

TEST_F(DeviceClaimTest, EachOperationMarksAndReleasesTheDeviceAsItsCommandSays) {
  using Op = service::DeviceOperation;
  struct Case {
    const char* name;
    Op op;
    const char* during;  // Stat while claimed
    const char* after;   // Stat after the release
    int progressAfter;   // UpdateProcess after the release (the writer left 100)
  } cases[] = {
      {"fwUpdate", Op::FwUpdate, "fwUpdate", "connected", 100},
      {"updateAllFw", Op::UpdateAllFw, "fwUpdate", "connected", 0},
      {"userLibSync", Op::UserLibSync, "userLibSync", "connected", 0},
      {"wipeFwVersions", Op::WipeFwVersions, "Timeout", "Timeout", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::Device.Set({});
    service::Device.Update([](ota::Device& d) {
      d.Stat = "Timeout";
      d.UpdateProcess = 7;
    });
    {
      auto claim = service::claimDevice(c.op);
      ASSERT_TRUE(claim);
      const ota::Device d = service::Device.Get();
      EXPECT_EQ(d.Stat, c.during);
      EXPECT_EQ(d.UpdateProcess, c.op == Op::WipeFwVersions ? 7 : 0);
      service::Device.Update([](ota::Device& d) { d.UpdateProcess = 100; });
    }
    EXPECT_EQ(service::Device.Get().Stat, c.after);
    EXPECT_EQ(service::Device.Get().UpdateProcess, c.progressAfter);
  }
}

TEST_F(DeviceClaimTest, NoOperationStartsWhileAnotherRuns) {
  using Op = service::DeviceOperation;
  for (const char* busy : {"fwUpdate", "userLibSync"}) {
    for (Op op : {Op::FwUpdate, Op::UpdateAllFw, Op::UserLibSync, Op::WipeFwVersions}) {
      service::Device.Update([&](ota::Device& d) {
        d.Stat = busy;
        d.UpdateProcess = 42;
      });
      EXPECT_TRUE(service::deviceBusy());
      EXPECT_FALSE(service::claimDevice(op)) << busy << " " << static_cast<int>(op);
      // A refused claim leaves the running operation alone, also when it is dropped.
      EXPECT_EQ(service::Device.Get().Stat, busy);
      EXPECT_EQ(service::Device.Get().UpdateProcess, 42);
    }
  }
  // A claim moved elsewhere releases once, from its new place.
  service::Device.Update([](ota::Device& d) { d.Stat = "connected"; });
  std::optional<service::DeviceClaim> moved;
  {
    auto claim = service::claimDevice(Op::UserLibSync);
    ASSERT_TRUE(claim);
    moved.emplace(std::move(*claim));
  }
  EXPECT_EQ(service::Device.Get().Stat, "userLibSync");
  moved.reset();
  EXPECT_EQ(service::Device.Get().Stat, "connected");
}

// Two handlers that ask at the same moment: exactly one gets the device, every round.
TEST_F(DeviceClaimTest, TwoAtOnceLetExactlyOneThrough) {
  using Op = service::DeviceOperation;
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    service::Device.Update([](ota::Device& d) { d.Stat = "connected"; });
    std::latch start(2);
    std::latch tried(2);
    std::atomic<int> through{0};
    auto contender = [&](Op op) {
      start.arrive_and_wait();
      auto claim = service::claimDevice(op);
      if (claim) through.fetch_add(1);
      tried.arrive_and_wait();  // the winner holds its claim until both have asked
    };
    {
      std::jthread a(contender, round % 2 ? Op::FwUpdate : Op::UserLibSync);
      std::jthread b(contender, Op::UpdateAllFw);
    }
    ASSERT_EQ(through.load(), 1) << "round " << round;
    ASSERT_EQ(service::Device.Get().Stat, "connected") << "round " << round;
  }
}

}  // namespace
