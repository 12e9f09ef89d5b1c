// The firmware commands as the page sends them, over a real WebSocket client, against the
// simulated module.

#include "service/fwcommands.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "base/json.hpp"
#include "base/pattern.hpp"
#include "fw/firmware.hpp"
#include "fw/fw_support.hpp"
#include "fw/page_support.hpp"
#include "fw/writer.hpp"
#include "service/command.hpp"
#include "service/device.hpp"
#include "support/ask.hpp"
#include "support/process.hpp"
#include "support/serial_lock.hpp"

using namespace std::chrono_literals;
using namespace fwtest;
using devsim::Fault;
using devsim::Op;
using testsupport::Ask;
using testsupport::Eventually;
using testsupport::SendCommand;
using testsupport::WsClient;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

fw::DeviceVersion Versions(WsClient& c) {
  fw::DeviceVersion v;
  const std::string payload = AskPage(c, "getFwVersion");
  EXPECT_FALSE(base::json::DecodeOver(payload, v)) << payload;
  return v;
}

class FwCommands : public ModuleFixture {
 protected:
  FwCommands() : ModuleFixture({.mode = devsim::Mode::Download, .restartDelay = 50ms}) {}

  void SetUp() override {
    ModuleFixture::SetUp();
    service::Device.Update([](ota::Device& d) { d.Port.clear(); });  // the scan finds it
  }

  bool upToDate(bool fw, bool slib, bool mlib, bool exSlib, bool exSdata) {
    const ota::Device d = service::Device.Get();
    return d.FwUpToDate == fw && d.SlibUpToDate == slib && d.MlibUpToDate == mlib && d.ExSlibUpToDate == exSlib &&
           d.ExSdataUpToDate == exSdata;
  }
};

TEST_F(FwCommands, VersionsOfTheDeviceBesideThePackagesAlsoAsGetVersion) {
  Package p;
  p.fwVer = 0x00020000;
  p.exSdataVer = 0x00010500;
  p.Install();
  WsClient page = Connect();
  SendCommand(page, "getFwVersion");
  auto reply = page.Recv(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"command":"getFwVersion","payload":"{\"serialNum\":\"TV2612240001\",\"fwVer\":66051,)"
                    R"(\"slibVer\":65792,\"mlibVer\":65536,\"exSlibVer\":65537,\"exSdataVer\":65536,)"
                    R"(\"bootloaderVer\":65540,\"remoteFwVer\":131072,\"remoteSlibVer\":65792,)"
                    R"(\"remoteMlibVer\":65536,\"remoteExSlibVer\":65537,\"remoteExSdataVer\":66816}"})");
  SendCommand(page, "getVersion");
  auto again = page.Recv(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *reply);

  // Without a device: the failed scan is logged and the last versions read go out again.
  module_.Remove();
  SendCommand(page, "getFwVersion");
  auto stale = page.Recv(10s);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, *reply);
  EXPECT_TRUE(WaitForLog("Error scanning device: no USB serial port found"));
}

// Firmware and EX_SDATA older than the package's, the rest current: two stages, each with its
// progress relayed after it was broadcast, then a scan that finds everything current.
TEST_F(FwCommands, UpdateAllFwWritesTheOlderImagesWithTheirProgress) {
  Package p;
  p.fwVer = 0x00010300;
  p.exSdataVer = 0x00010100;
  p.Install();
  WsClient page = Connect();
  (void)Versions(page);  // the page asks for the versions first; the update uses that scan

  // A write nobody relays, just before: none of its values may reach the update's relay.
  EXPECT_EQ(AskPage(page, "fwUpdate", "slib"), "ok");
  SendCommand(page, "updateAllFw");
  const auto got = Until(page, "updateAllFw", "done");
  std::vector<std::string> replies = Replies(got);
  EXPECT_THAT(replies, ElementsAreArray(Seq({"updateAllFw start", "updateAllFwStage firmware", "updateAllFw 0",
                                             "updateAllFw 0", "updateAllFw 36", "updateAllFw 73", "updateAllFw 100",
                                             "updateAllFwStage exsdata", "updateAllFw 0", "updateAllFw 0",
                                             "updateAllFw 50", "updateAllFw 100", "updateAllFw done"})));
  // The slib write's broadcast comes first, then the two stages'.
  EXPECT_THAT(Broadcast(got),
              ElementsAreArray(Seq({"0", "0", "85", "100", "0", "0", "36", "73", "100", "0", "0", "50", "100"})));
  // Each relayed value after its broadcast.
  std::size_t broadcastSeen = 0, relayedSeen = 0;
  for (const auto& c : got) {
    if (c.command == "updateProgress") ++broadcastSeen;
    if (c.command == "updateAllFw" && c.payload != "start" && c.payload != "done") {
      ++relayedSeen;
      EXPECT_GE(broadcastSeen, relayedSeen + 4);
    }
  }

  EXPECT_EQ(module_.Record(devsim::FileFw).version, 0x00010300u);
  EXPECT_EQ(module_.Record(devsim::FileExSdata).version, 0x00010100u);
  EXPECT_TRUE(upToDate(true, true, true, true, true));
  EXPECT_EQ(StatOf(page), "connected");
  EXPECT_EQ(service::Device.Get().UpdateProcess, 0);
  const fw::DeviceVersion v = Versions(page);
  EXPECT_EQ(v.FwVer, v.RemoteFwVer);
  EXPECT_EQ(v.ExSdataVer, v.RemoteExSdataVer);
}

TEST_F(FwCommands, UpdateAllFwWithEverythingCurrentRunsNoStage) {
  Package p;
  p.slibVer = 0x00010000;  // older than the device's: counts as current
  p.Install();
  WsClient page = Connect();
  (void)Versions(page);
  (void)module_.TakeWrites();
  SendCommand(page, "updateAllFw");
  EXPECT_THAT(Replies(Until(page, "updateAllFw", "done")), ElementsAre("updateAllFw start", "updateAllFw done"));
  EXPECT_THAT(Only(Sent(), Op::WriteData), IsEmpty());
  EXPECT_TRUE(WaitForLog("Scanning device...", 5000ms, 2));  // the scan after the stages
  EXPECT_TRUE(upToDate(true, true, true, true, true));
}

// After the wipe the device restarts with every version zero: each stage whose package
// version is above zero runs, in table order.
TEST_F(FwCommands, AfterAWipeEveryStageRunsAndTheVersionsAreCurrent) {
  Package p;
  p.mlibVer = 0;  // a package without MLIB
  p.Install();
  WsClient page = Connect();
  (void)Versions(page);
  EXPECT_EQ(AskPage(page, "wipeFwVersions"), "done");
  EXPECT_EQ(module_.Stats()[Op::Reboot], 1u);
  ASSERT_TRUE(Eventually([&] { return module_.CurrentMode() == devsim::Mode::Download; }, 5000ms));
  const fw::DeviceVersion wiped = Versions(page);
  EXPECT_EQ(std::vector<std::uint32_t>({wiped.FwVer, wiped.SlibVer, wiped.MlibVer, wiped.ExSlibVer, wiped.ExSdataVer}),
            std::vector<std::uint32_t>(5, 0));

  SendCommand(page, "updateAllFw");
  std::vector<std::string> stages;
  for (const auto& r : Replies(Until(page, "updateAllFw", "done"))) {
    if (r.starts_with("updateAllFwStage ")) stages.push_back(r.substr(17));
  }
  EXPECT_THAT(stages, ElementsAre("firmware", "slib", "exslib", "exsdata"));
  const fw::DeviceVersion v = Versions(page);
  EXPECT_EQ(std::vector<std::uint32_t>({v.FwVer, v.SlibVer, v.MlibVer, v.ExSlibVer, v.ExSdataVer}),
            std::vector<std::uint32_t>({kFwVer, kSlibVer, 0, kExSlibVer, kExSdataVer}));
  EXPECT_TRUE(upToDate(true, true, true, true, true));
}

// A stage whose write fails ends the update: no later stage runs, the closing scan, flags and
// state still follow, and the stage's error is the last answer, with no "done" after it.
TEST_F(FwCommands, AFailingStageEndsTheUpdateWithItsError) {
  Package p;
  p.fwVer = 0x00010300;
  p.exSdataVer = 0x00010100;
  p.Install();
  WsClient page = Connect();
  (void)Versions(page);
  module_.Arm(Fault::BadBlock());
  SendCommand(page, "updateAllFw");
  EXPECT_THAT(Replies(Until(page, "updateAllFw", "failed: firmware: bad block")),
              ElementsAreArray(Seq({"updateAllFw start", "updateAllFwStage firmware", "updateAllFw 0", "updateAllFw 0",
                                    "updateAllFw 36", "updateAllFw 73", "updateAllFw 0",
                                    "updateAllFw failed: firmware: bad block"})));
  EXPECT_TRUE(WaitForLog("Scanning device...", 5000ms, 2));  // the scan after the stages
  EXPECT_EQ(module_.Record(devsim::FileExSdata).version, kExSdataVer);
  EXPECT_TRUE(upToDate(false, true, true, true, false));
  // The next answer is the status's: nothing of the update came after its failure.
  EXPECT_THAT(Replies(Exchange(page, "getDevStatus")), ElementsAre(StartsWith("getDevStatus {")));
  EXPECT_EQ(StatOf(page), "connected");
}

// "fwUpdate" writes the named image whatever the device holds; names outside its table are
// refused before anything is sent.
TEST_F(FwCommands, FwUpdatePayloads) {
  Package p;
  p.exSdataLength = kBlock;
  p.Install();
  WsClient page = Connect();
  (void)Versions(page);
  const struct {
    const char* payload;
    std::optional<std::uint8_t> file;  // written, or refused
    const char* entry;
  } cases[] = {
      {"firmware", devsim::FileFw, "tarvoFw.bin"},
      {"slib", devsim::FileSlib, "tarvoSlib.bin"},
      {"mib", devsim::FileMlib, "tarvoMlib.bin"},
      {"exslib", devsim::FileExSlib, "tarvoExSlib.bin"},
      {"exsdata", devsim::FileExSdata, "tarvoExSdata.bin"},
      {"mlib", std::nullopt, ""},
      {"MIB", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"Firmware", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    (void)module_.TakeWrites();
    EXPECT_EQ(AskPage(page, "fwUpdate", c.payload), c.file ? "ok" : "Invalid payload");
    // The connection's next command is read once the write is over; until then its progress
    // goes out only as the broadcast, nothing under the command's name.
    const auto until = Exchange(page, "getDevStatus");
    for (std::size_t i = 0; i + 1 < until.size(); ++i) EXPECT_EQ(until[i].command, "updateProgress");
    EXPECT_NE(until.back().payload.find(R"("stat":"connected")"), std::string::npos) << until.back().payload;
    const auto sent = Sent();
    if (!c.file) {
      EXPECT_THAT(sent, IsEmpty());
      continue;
    }
    const Bytes& content = fw::RamFS.at(c.entry);
    if (*c.file == devsim::FileExSdata) {
      EXPECT_EQ(module_.ReadStorage(0, content.size()), content);
    } else {
      EXPECT_EQ(module_.FileData(*c.file), content);
      EXPECT_FALSE(Only(sent, Op::Wipe).empty());
    }
    EXPECT_EQ(module_.Record(*c.file).crc32, base::Crc32(content));
    // The claim's end keeps the write's last value.
    EXPECT_TRUE(Eventually([] { return service::Device.Get().UpdateProcess == 100; }, 5000ms));
  }
}

TEST_F(FwCommands, WipeFwVersionsAnswers) {
  Package().Install();
  WsClient page = Connect();
  (void)Versions(page);
  const struct {
    const char* name;
    std::function<void(devsim::Module&)> prepare;
    std::string reply;
    bool wiped;  // the module erased its versions (a spoilt answer still follows the erase)
    bool rebooted;
  } cases[] = {
      {"the port does not open", [](devsim::Module& m) { m.Remove(); },
       "init serial failed: failed to open serial port: Serial port not found", false, false},
      {"the wipe fails", [](devsim::Module& m) { m.Arm(Fault::WrongOpcode(0x16).On(Op::Wipe)); },
       "wipe failed: opcode mismatch: expected 0x06, got 0x16", true, false},
      {"success", [](devsim::Module&) {}, "done", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module_.Attach(devsim::Mode::Download);
    const auto reboots = module_.Stats()[Op::Reboot];
    c.prepare(module_);
    EXPECT_EQ(AskPage(page, "wipeFwVersions"), c.reply);
    EXPECT_EQ(module_.Stats()[Op::Reboot] - reboots, c.rebooted ? 1u : 0u);
    EXPECT_EQ(module_.Record(devsim::FileFw).version == 0, c.wiped);
    EXPECT_EQ(ota::serialPort(), nullptr);
    EXPECT_TRUE(testsupport::SerialPortFree());
  }
  EXPECT_TRUE(WaitForLog("Firmware wipe completed", 5000ms, 2));
}

// While one page updates, every long operation from another page is answered "busy" at once.
TEST_F(FwCommands, SecondOperationsFromAnotherPageAreBusy) {
  Package p;
  p.fwVer = 0x00010300;
  p.Install();
  WsClient updater = Connect();
  WsClient other = Connect();
  (void)Versions(updater);
  std::optional<ota::SerialSession> port;
  port.emplace();  // the stage's writer waits for the port until the others have asked
  SendCommand(updater, "updateAllFw");
  EXPECT_THAT(Replies(Until(updater, "updateAllFwStage", "firmware")),
              ElementsAre("updateAllFw start", "updateAllFwStage firmware"));
  EXPECT_EQ(AskPage(other, "fwUpdate", "firmware"), "busy");
  EXPECT_EQ(AskPage(other, "updateAllFw"), "busy");
  EXPECT_EQ(AskPage(other, "wipeFwVersions"), "busy");
  EXPECT_EQ(StatOf(other), "fwUpdate");
  port.reset();
  EXPECT_EQ(Replies(Until(updater, "updateAllFw", "done")).size(), 6u);  // 0, 0, 36, 73, 100, done
  EXPECT_EQ(module_.Record(devsim::FileFw).version, 0x00010300u);
  // A sync's claim refuses them too.
  auto claim = service::claimDevice(service::DeviceOperation::UserLibSync);
  ASSERT_TRUE(claim);
  EXPECT_EQ(AskPage(other, "wipeFwVersions"), "busy");
  EXPECT_EQ(AskPage(other, "fwUpdate", "slib"), "busy");
  EXPECT_EQ(AskPage(other, "updateAllFw"), "busy");
  claim.reset();
  EXPECT_EQ(module_.Stats()[Op::Wipe], 1u);
}

}  // namespace
