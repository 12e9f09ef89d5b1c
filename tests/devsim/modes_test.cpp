// The module's two faces: its MIDI port in normal mode, its serial port in download mode, and the
// switches between them, seen through the program's own scan and protocol code.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devsim/module.hpp"
#include "devsim_support.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using namespace devsimtest;
using devsim::Mode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kTarvo = "TARVO:TARVO MIDI 1 20:0";
const std::string kThrough = "Midi Through:Midi Through Port-0 14:0";
const Bytes kSwitch(devsim::SwitchToDownload.begin(), devsim::SwitchToDownload.end());

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A factory-fresh module beside another MIDI output and a silent serial port, behind the
// program's serial driver.
class Modes : public ::testing::Test {
 protected:
  explicit Modes(std::chrono::milliseconds restartDelay = 30ms, Mode mode = Mode::Normal)
      : module({.mode = mode, .serialPorts = {"/dev/ttyS0"}, .restartDelay = restartDelay, .midiPorts = {kThrough}}) {}
  void SetUp() override { ota::SetSerialDriver(module.Driver()); }
  void TearDown() override {
    ota::CloseSerial();
    ota::SetSerialDriver(nullptr);
  }

  std::vector<std::string> serialPorts() { return *module.Driver()->ListPorts(); }
  std::string scan() { return ErrorText(ota::ScanDevice(1, device)); }
  std::string openError() {
    auto port = module.Driver()->Open("/dev/ttyACM0", ota::DefaultBaudRate);
    return port ? std::string() : port.error().message();
  }

  devsim::Module module;
  ota::SharedDevice device;
};

TEST_F(Modes, FactoryModuleShowsItsMidiPortAndNoSerialPort) {
  EXPECT_EQ(module.CurrentMode(), Mode::Normal);
  EXPECT_THAT(module.MidiOutputs(), ElementsAre(kThrough, kTarvo));
  EXPECT_THAT(module.MidiOutputs().back(), HasSubstr("TARV"));
  EXPECT_THAT(serialPorts(), ElementsAre("/dev/ttyS0"));
  EXPECT_EQ(openError(), "Serial port not found");
  EXPECT_EQ(scan(), "no USB serial port found");
  for (std::uint8_t file :
       {devsim::FileFw, devsim::FileSlib, devsim::FileMlib, devsim::FileExSlib, devsim::FileExSdata}) {
    EXPECT_NE(module.Record(file).version, 0u) << static_cast<int>(file);
  }
  EXPECT_NE(module.System().hardwareVersion, 0u);
  EXPECT_NE(module.System().bootloaderVersion, 0u);
}

TEST_F(Modes, SwitchMessageLeadsToDownloadModeAndActiveUpdateBackToNormal) {
  ASSERT_FALSE(module.MidiSend(kTarvo, kSwitch));
  ASSERT_TRUE(testsupport::Eventually([&] { return contains(serialPorts(), "/dev/ttyACM0"); }, 5s));
  EXPECT_EQ(module.CurrentMode(), Mode::Download);
  EXPECT_THAT(module.MidiOutputs(), ElementsAre(kThrough));
  EXPECT_EQ(ErrorText(module.MidiSend(kTarvo, kSwitch)), "MIDI port not found");

  ASSERT_EQ(scan(), "");
  const ota::Device d = device.Get();
  EXPECT_EQ(d.Model, "TARVO");
  EXPECT_EQ(d.Port, "/dev/ttyACM0");
  for (std::uint32_t v : {d.FwVer, d.SlibVer, d.MlibVer, d.ExSlibVer, d.ExSdataVer}) EXPECT_NE(v, 0u);

  {
    ota::SerialSession session;
    ASSERT_FALSE(session.Open(d.Port));
    ASSERT_FALSE(ota::ActiveUpdate(session.port(), 1));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return contains(module.MidiOutputs(), kTarvo); }, 5s));
  EXPECT_EQ(module.CurrentMode(), Mode::Normal);
  EXPECT_THAT(module.MidiOutputs(), ElementsAre(kThrough, kTarvo));
  EXPECT_THAT(serialPorts(), ElementsAre("/dev/ttyS0"));
  EXPECT_EQ(scan(), "no USB serial port found");

  // Only the send that got through is kept.
  EXPECT_THAT(module.TakeMidi(), ElementsAre(devsim::MidiMessage{kTarvo, kSwitch}));
}

// A restart that never ends within the test.
class SlowRestart : public Modes {
 protected:
  SlowRestart() : Modes(10min) {}
};

TEST_F(SlowRestart, NeitherSideShowsUntilTheRestartIsDone) {
  const struct {
    const char* name;
    Mode from;
    std::function<void(devsim::Module&)> trigger;
  } cases[] = {
      {"switch message in normal mode", Mode::Normal,
       [](devsim::Module& m) { ASSERT_FALSE(m.MidiSend(kTarvo, kSwitch)); }},
      {"ActiveUpdate in download mode", Mode::Download,
       [](devsim::Module&) {
         ota::SerialSession session;
         ASSERT_FALSE(session.Open("/dev/ttyACM0"));
         ASSERT_FALSE(ota::ActiveUpdate(session.port(), 1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module.Attach(c.from);
    c.trigger(module);
    EXPECT_EQ(module.CurrentMode(), Mode::Restarting);
    EXPECT_THAT(module.MidiOutputs(), ElementsAre(kThrough));
    EXPECT_EQ(ErrorText(module.MidiSend(kTarvo, kSwitch)), "MIDI port not found");
    EXPECT_THAT(serialPorts(), ElementsAre("/dev/ttyS0"));
    EXPECT_EQ(openError(), "Serial port not found");
    EXPECT_EQ(scan(), "no USB serial port found");
  }
}

// A wrong restart would show at once as Restarting: the delay is longer than the test.
TEST_F(SlowRestart, OtherMessagesAndOtherPortsChangeNothingAndEverySendIsRecorded) {
  Bytes changed = kSwitch;
  changed[5] ^= 0x20;
  Bytes longer = kSwitch;
  longer.push_back(0xF8);
  const struct {
    const char* name;
    std::string port;
    Bytes message;
  } cases[] = {
      {"a note on the module's port", kTarvo, Hex("90 3C 7F")},
      {"the switch message without its end byte", kTarvo, Bytes(kSwitch.begin(), kSwitch.end() - 1)},
      {"the switch message with a letter in another case", kTarvo, changed},
      {"the switch message and one byte more", kTarvo, longer},
      {"an empty message", kTarvo, {}},
      {"the switch message on another port", kThrough, kSwitch},
  };
  std::vector<devsim::MidiMessage> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(module.MidiSend(c.port, c.message));
    sent.push_back({c.port, c.message});
    EXPECT_EQ(module.CurrentMode(), Mode::Normal);
    EXPECT_THAT(module.MidiOutputs(), ElementsAre(kThrough, kTarvo));
  }
  EXPECT_EQ(module.TakeMidi(), sent);
  EXPECT_TRUE(module.TakeMidi().empty());

  // Names not listed: an unknown one, and the module's own once it is pulled out.
  EXPECT_EQ(ErrorText(module.MidiSend("TARVO", kSwitch)), "MIDI port not found");
  module.Remove();
  EXPECT_THAT(module.MidiOutputs(), ElementsAre(kThrough));
  EXPECT_EQ(ErrorText(module.MidiSend(kTarvo, Hex("90 3C 7F"))), devsim::MidiNotFoundText);
  ASSERT_FALSE(module.MidiSend(kThrough, Hex("80 3C 00")));
  EXPECT_THAT(module.TakeMidi(), ElementsAre(devsim::MidiMessage{kThrough, Hex("80 3C 00")}));

  module.Attach();
  EXPECT_EQ(module.CurrentMode(), Mode::Normal);
  EXPECT_THAT(module.MidiOutputs(), ElementsAre(kThrough, kTarvo));
}

// Several senders, a reader of the lists and a taker of the record at once: every message is
// taken exactly once, each sender's in its order.
TEST_F(SlowRestart, ConcurrentSendsAreEachRecordedOnceInTheirOrder) {
  constexpr int kSenders = 4, kEach = 200;
  std::atomic<int> running = kSenders;
  std::vector<devsim::MidiMessage> taken;
  std::thread taker([&] {
    while (running > 0) {
      for (auto& m : module.TakeMidi()) taken.push_back(std::move(m));
      EXPECT_THAT(module.MidiOutputs(), ElementsAre(kThrough, kTarvo));
      EXPECT_THAT(serialPorts(), ElementsAre("/dev/ttyS0"));
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const Bytes note{0x90, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(i)};
        EXPECT_FALSE(module.MidiSend(i % 2 ? kThrough : kTarvo, note));
      }
      --running;
    });
  }
  for (auto& t : senders) t.join();
  taker.join();
  for (auto& m : module.TakeMidi()) taken.push_back(std::move(m));

  ASSERT_EQ(taken.size(), std::size_t{kSenders * kEach});
  std::map<int, int> next;
  for (const auto& m : taken) {
    ASSERT_EQ(m.bytes.size(), 3u);
    const int s = m.bytes[1], i = m.bytes[2];
    EXPECT_EQ(i, next[s]) << "sender " << s;
    EXPECT_EQ(m.port, i % 2 ? kThrough : kTarvo);
    next[s] = i + 1;
  }
  EXPECT_EQ(module.CurrentMode(), Mode::Normal);
}

}  // namespace
