#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_serial.hpp"
#include "ota/device.hpp"
#include "ota/porterror.hpp"
#include "ota/protocol.hpp"
#include "support/bytes.hpp"
#include "support/process.hpp"
#include "support/serial_lock.hpp"

using namespace std::chrono_literals;
using otatest::Bytes;
using otatest::frame;
using testsupport::Be32At;
using testsupport::Le32;
using testsupport::SerialPortFree;
using testsupport::ToHex;
using testsupport::Eventually;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

namespace {

Bytes badCRC(Bytes f) {
  f.back() ^= 0xFF;
  return f;
}

// A device in download mode as the scan sees it: four system values and the information block.
struct Module {
  std::array<std::uint32_t, 4> system{0x11, 0x22, 0x33, 0x44};
  Bytes block = Bytes(128, 0);
  std::set<std::uint32_t> brokenFields;  // answered with a bad CRC
  bool brokenBlock = false;
  bool failSetUpdate = false;

  std::function<std::optional<Bytes>(const Bytes&)> responder() const {
    return [m = *this](const Bytes& req) -> std::optional<Bytes> {
      switch (req[3]) {
        case ota::ReadSystemInfoOpCode: {
          const std::uint32_t field = Be32At(req, 8);
          Bytes body = Bytes{0xAA, 0xBB, 0xCC, 0xDD};
          const Bytes value = Le32(field < 4 ? m.system[field] : 0);
          body.insert(body.end(), value.begin(), value.end());
          Bytes f = frame(1, ota::ReadSystemInfoOpCode, body);
          return m.brokenFields.contains(field) ? badCRC(f) : f;
        }
        case ota::SetUpdateOpCode: {
          if (m.failSetUpdate) return badCRC(frame(1, ota::SetUpdateOpCode, Bytes(18, 0)));
          Bytes body{ota::StatusSlaveResponseUpdateAvailable};
          body.insert(body.end(), req.begin() + 9, req.begin() + 26);
          return frame(1, ota::SetUpdateOpCode, body);
        }
        case ota::ReadOpCode: {
          Bytes body(req.begin() + 8, req.begin() + 16);
          body.insert(body.end(), m.block.begin(), m.block.end());
          Bytes f = frame(1, ota::ReadOpCode, body);
          return m.brokenBlock ? badCRC(f) : f;
        }
        default: return std::nullopt;
      }
    };
  }
};

// A block naming the model "ABC" (stored reversed) and the identifier "SN-0042".
Bytes sampleBlock() {
  Bytes b(128, 0);
  const std::string model = "CBA", id = "SN-0042";
  std::copy(model.begin(), model.end(), b.begin());
  std::copy(id.begin(), id.end(), b.begin() + 16);
  for (std::uint32_t i = 0; i < 18; ++i) {
    const Bytes v = Le32(0x01000000u * (i + 1) + 0x010203u);
    std::copy(v.begin(), v.end(), b.begin() + 32 + 4 * i);
  }
  // Bytes beyond the last field are not read.
  std::fill(b.begin() + 104, b.end(), 0xEE);
  return b;
}

class Scan : public ::testing::Test {
 protected:
  void SetUp() override { ota::SetSerialDriver(driver_); }
  void TearDown() override {
    ota::CloseSerial();
    ota::SetSerialDriver(nullptr);
  }

  base::Error scan() {
    base::Error err = ota::ScanDevice(1, device_);
    EXPECT_EQ(ota::serialPort(), nullptr) << "a scan always ends with the port closed";
    return err;
  }

  std::shared_ptr<otatest::FakeDriver> driver_ = std::make_shared<otatest::FakeDriver>();
  ota::SharedDevice device_;
  otatest::LogCapture log_;
};

TEST_F(Scan, NoPortsAtAll) {
  device_.Update([](ota::Device& d) { d.Stat = "connected"; });
  EXPECT_EQ(scan().message(), "no USB serial port found");
  EXPECT_EQ(device_.Get().Stat, "connected");
  EXPECT_THAT(log_.Messages(), ElementsAre("Scanning device...", "ports []", "Closing serial port..."));
}

TEST_F(Scan, ListingFails) {
  driver_->FailList(ota::PortError(ota::PortErrorCode::ErrorEnumeratingPorts, "no /sys"));
  EXPECT_EQ(scan().message(), "failed to get serial ports: Could not enumerate serial ports: no /sys");
}

TEST_F(Scan, OnlyNamesWithTheMarksAreTried) {
  const std::vector<std::string> tried = {"COM1", "COM7", "/dev/ttyACM0", "/dev/ttyUSB3", "/dev/cu.usbmodem14101"};
  const std::vector<std::string> passed = {"ttyS0", "/dev/ttyS1", "com3", "/dev/ttyacm0", "/dev/cu.Bluetooth", "Usb1"};
  std::vector<std::string> all;
  for (std::size_t i = 0; i < std::max(tried.size(), passed.size()); ++i) {
    if (i < passed.size()) all.push_back(passed[i]);
    if (i < tried.size()) all.push_back(tried[i]);
  }
  driver_->SetNames(all);
  for (const auto& name : all) driver_->FailOpen(name, ota::PortError(ota::PortErrorCode::PortBusy));
  device_.Update([](ota::Device& d) { d.Stat = "before"; });

  EXPECT_EQ(scan().message(), "no USB serial port found");
  EXPECT_EQ(driver_->Opened(), tried);
  EXPECT_EQ(device_.Get().Stat, "before") << "no candidate could be opened";
  const auto messages = log_.Messages();
  for (const auto& name : passed) EXPECT_THAT(messages, Not(Contains(name)));
  for (const auto& name : tried) EXPECT_THAT(messages, Contains(name));
  EXPECT_THAT(messages, Contains("failed to initialize serial port: failed to open serial port: Serial port busy"));
}

TEST_F(Scan, SilentFirstCandidateThenAnAnsweringSecond) {
  driver_->SetNames({"/dev/ttyS0", "/dev/ttyACM0", "/dev/ttyACM1"});
  Module module;
  module.block = sampleBlock();
  driver_->line("/dev/ttyACM1")->SetResponder(module.responder());

  ASSERT_FALSE(scan());
  const ota::Device d = device_.Get();
  EXPECT_EQ(d.Stat, "connected");
  EXPECT_EQ(d.Port, "/dev/ttyACM1");
  EXPECT_EQ(d.Model, "ABC");
  EXPECT_EQ(d.Id, "SN-0042");

  const std::string hexBlock = fmt::format("{:02x}", fmt::join(module.block, ""));
  EXPECT_THAT(log_.Messages(), ElementsAreArray(std::vector<std::string>{
                                   "Scanning device...",
                                   "ports [/dev/ttyS0 /dev/ttyACM0 /dev/ttyACM1]",
                                   "/dev/ttyACM0",
                                   "Opening serial port: /dev/ttyACM0",
                                   "Serial port opened successfully",
                                   "Timeout waiting for response header",
                                   "Closing serial port...",
                                   "/dev/ttyACM1",
                                   "Opening serial port: /dev/ttyACM1",
                                   "Serial port opened successfully",
                                   "Reading system info...",
                                   "System info read successfully 17",
                                   "Bootloader version read successfully 34",
                                   "Product model read successfully 51",
                                   "Partition bit map read successfully 68",
                                   "ReadData pack length:  136",
                                   "ReadData response start address and length:  0 128",
                                   "Read device information",
                                   "device info: " + hexBlock,
                                   "Closing serial port...",
                               }));

  // The silent candidate was closed before the next was opened, which ended its probe's wait.
  auto silent = driver_->line("/dev/ttyACM0");
  EXPECT_THAT(silent->Calls(), ElementsAre("timeout 200", ::testing::StartsWith("write "), "close"));
  EXPECT_TRUE(Eventually([&] { return silent->BlockedReads() == 0; }, 5000ms));

  // The scan's requests, in order, on the port that answered.
  auto writes = driver_->line("/dev/ttyACM1")->Writes();
  ASSERT_EQ(writes.size(), 7u);
  EXPECT_EQ(ToHex(writes[0]), "5A 5A 01 07 00 00 00 04 00 00 00 00 1A 36");
  for (std::uint32_t field = 0; field < 4; ++field) {
    EXPECT_EQ(writes[1 + field][3], ota::ReadSystemInfoOpCode);
    EXPECT_EQ(Be32At(writes[1 + field], 8), field);
  }
  EXPECT_EQ(ToHex(std::span(writes[5]).first(26)),
            "5A 5A 01 03 00 00 00 12 01 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00");
  EXPECT_EQ(ToHex(writes[6]), "5A 5A 01 01 00 00 00 08 00 00 00 00 00 00 00 80 BA 70");
}

TEST_F(Scan, InformationBlockFillsTheRecord) {
  driver_->SetNames({"COM4"});
  Module module;
  module.system = {0x00010002, 7, 0xDEADBEEF, 0x0F};
  module.block = sampleBlock();
  driver_->line("COM4")->SetResponder(module.responder());
  ASSERT_FALSE(scan());
  const ota::Device d = device_.Get();
  EXPECT_EQ(d.HardwareVersion, 0x00010002u);
  EXPECT_EQ(d.BootloaderVersion, 7u);
  EXPECT_EQ(d.ProductModel, 0xDEADBEEFu);
  EXPECT_EQ(d.PartitionBitMap, 0x0Fu);
  const std::array<std::uint32_t, 18> got = {
      d.FwVer,      d.FwLength,      d.FwCrc32,      d.SlibVer,        d.SlibLength,        d.SlibCrc32,
      d.MlibVer,    d.MlibLength,    d.MlibCrc32,    d.ExSlibVer,      d.ExSlibLength,      d.ExSlibCrc32,
      d.ExSdataVer, d.ExSdataLength, d.ExSdataCrc32, d.ExUserSdataVer, d.ExUserSdataLength, d.ExUserSdataCrc32,
  };
  for (std::uint32_t i = 0; i < 18; ++i) EXPECT_EQ(got[i], 0x01000000u * (i + 1) + 0x010203u) << "field " << i;
}

TEST_F(Scan, FirmwareVersionIsLittleEndian) {
  driver_->SetNames({"COM4"});
  Module module;
  module.block[32] = 0x03;
  driver_->line("COM4")->SetResponder(module.responder());
  ASSERT_FALSE(scan());
  EXPECT_EQ(device_.Get().FwVer, 3u);
  EXPECT_EQ(device_.Get().Model, "Unknown");
  EXPECT_EQ(device_.Get().Id, "Unknown");
}

TEST_F(Scan, ModelLongerThanItsSlot) {
  // The end of the model is searched over the whole block; the identifier then starts inside it.
  driver_->SetNames({"COM4"});
  Module module;
  const std::string stored = "ZYXWVUTSRQPONMLKJIH";  // 19 characters, its zero at 19
  std::copy(stored.begin(), stored.end(), module.block.begin());
  driver_->line("COM4")->SetResponder(module.responder());
  ASSERT_FALSE(scan());
  EXPECT_EQ(device_.Get().Model, "HIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(device_.Get().Id, "JIH");
}

TEST_F(Scan, AFailedSystemReadKeepsItsField) {
  driver_->SetNames({"COM4"});
  device_.Update([](ota::Device& d) { d.BootloaderVersion = 99; });
  Module module;
  module.brokenFields = {1};
  module.failSetUpdate = true;  // not looked at
  module.block = sampleBlock();
  driver_->line("COM4")->SetResponder(module.responder());
  ASSERT_FALSE(scan());
  const ota::Device d = device_.Get();
  EXPECT_EQ(d.BootloaderVersion, 99u);
  EXPECT_EQ(d.ProductModel, 0x33u) << "the scan goes on after a failed field";
  EXPECT_EQ(d.Model, "ABC");
  EXPECT_THAT(log_.Messages(), Contains(::testing::StartsWith("failed to read bootloader version: CRC mismatch: ")));
}

TEST_F(Scan, UnreadableBlockKeepsTheIdentityAndEndsInOrder) {
  driver_->SetNames({"COM4"});
  device_.Update([](ota::Device& d) {
    d.Model = "OLD";
    d.Id = "ID-1";
    d.FwVer = 5;
    d.ExUserSdataCrc32 = 6;
    d.Port = "COM9";
  });
  Module module;
  module.brokenBlock = true;
  driver_->line("COM4")->SetResponder(module.responder());
  ASSERT_FALSE(scan()) << "the device answered; only its block was lost";
  const ota::Device d = device_.Get();
  EXPECT_EQ(d.Model, "OLD");
  EXPECT_EQ(d.Id, "ID-1");
  EXPECT_EQ(d.FwVer, 5u);
  EXPECT_EQ(d.ExUserSdataCrc32, 6u);
  EXPECT_EQ(d.HardwareVersion, 0x11u);
  EXPECT_EQ(d.Port, "COM4");
  EXPECT_EQ(d.Stat, "connected");
  const auto messages = log_.Messages();
  // The read is reported as done, then its failure.
  const auto done = std::find(messages.begin(), messages.end(), "Read device information");
  ASSERT_NE(done, messages.end());
  ASSERT_NE(done + 1, messages.end());
  EXPECT_THAT(*(done + 1), ::testing::StartsWith("failed to read device information: CRC mismatch: "));
  EXPECT_THAT(messages, Not(Contains(::testing::StartsWith("device info: "))));
  EXPECT_EQ(messages.back(), "Closing serial port...");
}

TEST_F(Scan, AWrongAnswerIsAFailedProbe) {
  driver_->SetNames({"COM3"});
  device_.Update([](ota::Device& d) { d.Port = "COM9"; });
  driver_->line("COM3")->SetResponder(
      [](const Bytes&) { return badCRC(frame(1, ota::ReadSystemInfoOpCode, Bytes(8))); });
  EXPECT_EQ(scan().message(), "no USB serial port found");
  EXPECT_EQ(device_.Get().Stat, "Timeout");
  EXPECT_EQ(device_.Get().Port, "COM9") << "only an answering port is remembered";
  EXPECT_THAT(log_.Messages(), Contains(::testing::StartsWith("Probe failed: CRC mismatch: received 0x")));
}

// An update or sync that claimed the device while a scan ran keeps its state through the scan.
TEST_F(Scan, ALongOperationsStateOutlivesTheScan) {
  Module module;
  driver_->SetNames({"COM4", "COM5"});
  driver_->line("COM5")->SetResponder(module.responder());
  for (const char* busy : {"fwUpdate", "userLibSync"}) {
    device_.Update([&](ota::Device& d) { d.Stat = busy; });
    ASSERT_FALSE(scan()) << "COM4 stays silent, COM5 answers";
    EXPECT_EQ(device_.Get().Stat, busy);
    EXPECT_EQ(device_.Get().Port, "COM5") << "the rest of the record is the scan's";
  }
  driver_->SetNames({"COM4"});
  EXPECT_EQ(scan().message(), "no USB serial port found");
  EXPECT_EQ(device_.Get().Stat, "userLibSync");
}

TEST_F(Scan, EveryRequestCarriesTheAddressItWasGiven) {
  driver_->SetNames({"COM4"});
  Module module;
  driver_->line("COM4")->SetResponder(module.responder());
  ASSERT_FALSE(ota::ScanDevice(2, device_));
  const auto writes = driver_->line("COM4")->Writes();
  ASSERT_EQ(writes.size(), 7u) << "probe, four system fields, file selection, block";
  for (const Bytes& w : writes) EXPECT_EQ(w.at(2), 0x02) << ToHex(w);
}

TEST_F(Scan, AnAbandonedProbeNeverTouchesALaterOpening) {
  driver_->SetNames({"/dev/ttyACM0"});
  auto line = driver_->line("/dev/ttyACM0");
  EXPECT_EQ(scan().message(), "no USB serial port found");
  EXPECT_EQ(device_.Get().Stat, "Timeout");

  // Closing the candidate ended the probe's wait.
  ASSERT_EQ(driver_->Handles().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return line->BlockedReads() == 0; }, 5000ms));

  // The device wakes up; the next user opens the same name and gets every byte of its answer.
  Module module;
  line->SetResponder(module.responder());
  {
    ota::SerialSession session;
    ASSERT_FALSE(session.Open("/dev/ttyACM0"));
    auto value = ota::ReadSystemInfo(session.port(), 1, 2);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, 0x33u);
  }
  EXPECT_EQ(line->Writes().size(), 2u) << "the probe sent its one request and nothing more";
  // An empty read of the probe may end just before the close: its next read then fails on its own
  // closed handle, and that is the last thing the abandoned probe does.
  EXPECT_LE(line->CallsAfterClose(), 1);
  EXPECT_THAT(line->Calls(), ElementsAre("timeout 200", ::testing::StartsWith("write "), "close", "timeout 200",
                                         ::testing::StartsWith("write "), "close"));
}

TEST_F(Scan, ClosingWakesAProbeStillWaiting) {
  // A probe that waits on its own handle is woken by the close of that handle, not of another.
  auto line = driver_->line("COM5");
  auto first = driver_->Open("COM5", ota::DefaultBaudRate).value();
  auto second = driver_->Open("COM5", ota::DefaultBaudRate).value();
  ASSERT_FALSE(first->SetReadTimeout(60s));
  auto probe = std::async(std::launch::async, [&] { return ota::ReadSystemInfo(*first, 1, 0); });
  ASSERT_TRUE(Eventually([&] { return line->BlockedReads() == 1; }, 5000ms));
  ASSERT_FALSE(second->Close());
  EXPECT_EQ(probe.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(first->Close());
  auto r = probe.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read response: Port has been closed");
  EXPECT_EQ(first->Write(Bytes{1}).message(), "Port has been closed");
  EXPECT_EQ(first->Close().message(), "Port has been closed");
}

TEST(InitSerial, OpensWithTheDefaultTimeout) {
  auto driver = std::make_shared<otatest::FakeDriver>();
  ota::SetSerialDriver(driver);
  otatest::LogCapture log;
  ASSERT_FALSE(ota::InitSerial("COM3", ota::DefaultBaudRate));
  ASSERT_NE(ota::serialPort(), nullptr);
  EXPECT_EQ(ota::serialPort()->Name(), "COM3");
  ota::CloseSerial();
  EXPECT_EQ(ota::serialPort(), nullptr);
  ota::CloseSerial();  // with none open it only logs
  EXPECT_THAT(driver->line("COM3")->Calls(), ElementsAre("timeout 200", "close"));
  EXPECT_THAT(log.Messages(), ElementsAre("Opening serial port: COM3", "Serial port opened successfully",
                                          "Closing serial port...", "Closing serial port..."));
  ota::SetSerialDriver(nullptr);
}

TEST(InitSerial, Failures) {
  auto driver = std::make_shared<otatest::FakeDriver>();
  ota::SetSerialDriver(driver);
  driver->FailOpen("COM3", ota::PortError(ota::PortErrorCode::PermissionDenied, "Permission denied"));
  EXPECT_EQ(ota::InitSerial("COM3", ota::DefaultBaudRate).message(),
            "failed to open serial port: Permission denied: Permission denied");
  EXPECT_EQ(ota::serialPort(), nullptr);

  driver->line("COM4")->FailSetTimeout(ota::PortError(ota::PortErrorCode::InvalidTimeoutValue));
  EXPECT_EQ(ota::InitSerial("COM4", ota::DefaultBaudRate).message(),
            "failed to set read timeout: Timeout value invalid or not supported");
  EXPECT_EQ(ota::serialPort(), nullptr);
  EXPECT_THAT(driver->line("COM4")->Calls(), ElementsAre("close"));
  ota::SetSerialDriver(nullptr);
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override { ota::SetSerialDriver(driver_); }
  void TearDown() override { ota::SetSerialDriver(nullptr); }

  std::shared_ptr<otatest::FakeDriver> driver_ = std::make_shared<otatest::FakeDriver>();
  otatest::LogCapture log_;
};

TEST_F(Session, HoldsTheLockAndClosesThePortOnEveryWayOut) {
  auto line = driver_->line("COM3");
  // An early return after a failing command is one of the ways out.
  auto useAndFail = [&]() -> base::Error {
    ota::SerialSession session;
    EXPECT_FALSE(SerialPortFree());
    if (base::Error err = session.Open("COM3")) return err;
    EXPECT_EQ(ota::serialPort().get(), &session.port());
    if (base::Error err = ota::Reboot(session.port(), 1, 50ms)) return err;
    ADD_FAILURE() << "the silent line answered";
    return {};
  };
  EXPECT_EQ(useAndFail().message(), "failed to read response: device did not answer within 50ms");
  EXPECT_EQ(ota::serialPort(), nullptr);
  EXPECT_TRUE(SerialPortFree());
  EXPECT_EQ(line->Calls().front(), "timeout 200");
  EXPECT_EQ(line->Calls().back(), "close");
  EXPECT_EQ(line->CallsAfterClose(), 0);
  EXPECT_THAT(log_.Messages(), ElementsAre("Opening serial port: COM3", "Serial port opened successfully", "Reboot",
                                           "Closing serial port..."));
}

TEST_F(Session, FailedOpenLeavesNothingToClose) {
  driver_->FailOpen("COM3", ota::PortError(ota::PortErrorCode::PortBusy));
  {
    ota::SerialSession session;
    EXPECT_EQ(session.Open("COM3").message(), "failed to open serial port: Serial port busy");
    EXPECT_FALSE(session.IsOpen());
    EXPECT_FALSE(SerialPortFree()) << "the lock is held until the session ends";
  }
  EXPECT_TRUE(SerialPortFree());
  EXPECT_THAT(log_.Messages(), ElementsAre("Opening serial port: COM3"));
}

TEST_F(Session, ScansInsideASessionThenOpensTheDevicesPort) {
  driver_->SetNames({"COM4"});
  Module module;
  driver_->line("COM4")->SetResponder(module.responder());
  ota::SharedDevice device;
  ota::SerialSession session;
  ASSERT_FALSE(ota::ScanDevice(1, device));
  EXPECT_EQ(ota::serialPort(), nullptr);
  ASSERT_FALSE(session.Open(device.Get().Port));
  EXPECT_EQ(ota::ReadSystemInfo(session.port(), 1, 3).value_or(0), 0x44u);
  // A second opening replaces the first, which is closed.
  ASSERT_FALSE(session.Open("COM4"));
  EXPECT_EQ(driver_->Handles().size(), 3u);
  EXPECT_EQ(driver_->Handles()[1]->Write(Bytes{1}).message(), "Port has been closed");
  session.Close();
  EXPECT_EQ(ota::serialPort(), nullptr);
  EXPECT_FALSE(session.IsOpen());
}

TEST(ExtractNullTerminatedString, Cases) {
  struct Case {
    Bytes data;
    std::size_t start;
    const char* want;
  };
  const Bytes abc{'a', 'b', 'c', 0, 'd', 'e', 0};
  for (const Case& c : {
           Case{abc, 0, "abc"},
           Case{abc, 1, "bc"},
           Case{abc, 3, "Unknown"},  // empty text
           Case{abc, 4, "de"},
           Case{{'x', 'y'}, 0, "Unknown"},  // never ended
           Case{abc, 7, "Unknown"},         // past the end
           Case{{}, 0, "Unknown"},
       }) {
    EXPECT_EQ(ota::extractNullTerminatedString(c.data, c.start), c.want) << c.start;
  }
}

TEST(ReverseString, ByCharacterNotByte) {
  EXPECT_EQ(ota::reverseString("CBA"), "ABC");
  EXPECT_EQ(ota::reverseString(""), "");
  EXPECT_EQ(ota::reverseString("a\xC3\xA9z"),
            "z\xC3\xA9"
            "a");  // é stays whole
  EXPECT_EQ(ota::reverseString("\xE2\x82\xAC"
                               "1"),
            "1\xE2\x82\xAC");  // €
}

}  // namespace
