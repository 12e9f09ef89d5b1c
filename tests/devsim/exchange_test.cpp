// Whole exchanges of the protocol's commands, through the real framing code, against the module.

#include <functional>
#include <future>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "devsim/module.hpp"
#include "devsim_support.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"

using namespace std::chrono_literals;
using namespace devsimtest;
using devsim::Fault;
using devsim::Op;

namespace {

// The module behind the program's serial driver, its port open in a session.
class Exchange : public ::testing::Test {
 protected:
  explicit Exchange(devsim::Options options = downloadMode) : module(std::move(options)) {}
  void SetUp() override {
    ota::SetSerialDriver(module.Driver());
    session.emplace();
    ASSERT_FALSE(session->Open("/dev/ttyACM0"));
  }
  void TearDown() override {
    session.reset();
    ota::SetSerialDriver(nullptr);
  }
  ota::Port& port() { return session->port(); }
  // Ends the session's turn at the port, for tests that scan.
  void closePort() { session->Close(); }

  // Announce, wipe, 256-byte packets, end, as the image writer does.
  base::Error writeImage(std::uint8_t file, const Bytes& data, std::uint32_t version) {
    const std::uint32_t crc = base::Crc32(data);
    if (auto s = ota::SetUpdate(port(), 1, file, version, static_cast<std::uint32_t>(data.size()), crc, 256, 1); !s) {
      return s.error();
    }
    if (auto err = ota::Wipe(port(), 1, file)) return err;
    for (std::size_t at = 0; at < data.size(); at += 256) {
      const auto chunk = std::span(data).subspan(at, std::min<std::size_t>(256, data.size() - at));
      if (auto err = ota::WriteData(port(), 1, static_cast<std::uint32_t>(at), chunk)) return err;
    }
    return ota::EndUpdate(port(), 1);
  }

  devsim::Module module;
  std::optional<ota::SerialSession> session;
};

TEST_F(Exchange, ReadSystemInfoGivesTheFourSystemValues) {
  const devsim::SystemValues v = module.System();
  const std::uint32_t expected[] = {v.hardwareVersion, v.bootloaderVersion, v.productModel, v.partitionBitMap};
  for (std::uint32_t field = 0; field < 4; ++field) {
    auto got = ota::ReadSystemInfo(port(), 1, field);
    ASSERT_TRUE(got) << ErrorText(got);
    EXPECT_EQ(*got, expected[field]) << field;
  }
}

TEST_F(Exchange, SetUpdateThenReadDataGivesTheInformationBlock) {
  auto status = ota::SetUpdate(port(), 1, devsim::FileInfo, 0, 0, 0, 256, 1);
  ASSERT_TRUE(status) << ErrorText(status);
  EXPECT_EQ(*status, ota::StatusSlaveResponseUpdateAvailable);
  auto block = ota::ReadData(port(), 1, 0, 128);
  ASSERT_TRUE(block) << ErrorText(block);
  const auto info = module.InfoBlock();
  EXPECT_EQ(*block, Bytes(info.begin(), info.end()));

  auto unknown = ota::SetUpdate(port(), 1, 0x05, 0, 0, 0, 256, 1);
  ASSERT_TRUE(unknown) << ErrorText(unknown);
  EXPECT_EQ(*unknown, ota::StatusSlaveResponseUpdateUnavailable);
}

TEST_F(Exchange, WholeImageWriteIsRecordedAndReadBack) {
  const Bytes data = image(1000, 7);
  ASSERT_FALSE(writeImage(devsim::FileMlib, data, 0x00020100));
  EXPECT_EQ(module.Record(devsim::FileMlib), (devsim::FileRecord{0x00020100, 1000, base::Crc32(data)}));
  EXPECT_EQ(module.FileData(devsim::FileMlib), data);

  ASSERT_TRUE(ota::SetUpdate(port(), 1, devsim::FileMlib, 0, 0, 0, 256, 1));
  auto back = ota::ReadData(port(), 1, 256, 256);
  ASSERT_TRUE(back) << ErrorText(back);
  EXPECT_EQ(*back, Bytes(data.begin() + 256, data.begin() + 512));
}

TEST_F(Exchange, EndUpdateReportsBadBlock) {
  // Written without a wipe over the longer factory image: the device's check fails.
  const Bytes data = image(512, 8);
  ASSERT_TRUE(ota::SetUpdate(port(), 1, devsim::FileSlib, 9, 512, base::Crc32(data), 256, 1));
  ASSERT_FALSE(ota::WriteData(port(), 1, 0, std::span(data).first(256)));
  ASSERT_FALSE(ota::WriteData(port(), 1, 256, std::span(data).subspan(256)));
  EXPECT_EQ(ErrorText(ota::EndUpdate(port(), 1)), "bad block");
  EXPECT_NE(module.Record(devsim::FileSlib).version, 9u);

  module.Arm(Fault::BadBlock());
  EXPECT_EQ(ErrorText(writeImage(devsim::FileSlib, data, 9)), "bad block");
  EXPECT_EQ(module.Record(devsim::FileSlib), devsim::FileRecord{});  // wiped, not recorded
}

TEST_F(Exchange, ReadExtStorageCRC32GivesRealBlockCrcs) {
  auto block0 = ota::ReadExtStorageCRC32(port(), 1, 0);
  ASSERT_TRUE(block0) << ErrorText(block0);
  EXPECT_EQ(*block0, base::Crc32(module.ReadStorage(0, devsim::BlockSize)));
  auto user = ota::ReadExtStorageCRC32(port(), 1, devsim::UserFirstBlock);
  ASSERT_TRUE(user) << ErrorText(user);
  EXPECT_EQ(*user, base::Crc32(Bytes(devsim::BlockSize, 0xFF)));

  // A block of user data written through file 0x81 at file offsets.
  const Bytes data = image(devsim::BlockSize, 9);
  ASSERT_TRUE(ota::SetUpdate(port(), 1, devsim::FileExUserSdata, 0, devsim::BlockSize, base::Crc32(data), 256, 1));
  for (std::uint32_t k = 0; k < devsim::BlockSize; k += 256) {
    ASSERT_FALSE(ota::WriteData(port(), 1, k, std::span(data).subspan(k, 256)));
  }
  auto written = ota::ReadExtStorageCRC32(port(), 1, devsim::UserFirstBlock);
  ASSERT_TRUE(written) << ErrorText(written);
  EXPECT_EQ(*written, base::Crc32(data));
  ASSERT_FALSE(ota::EndUpdate(port(), 1));
  EXPECT_EQ(module.Record(devsim::FileExUserSdata), (devsim::FileRecord{0, devsim::BlockSize, base::Crc32(data)}));
}

TEST_F(Exchange, WipeOfFileSixThenRebootLeavesEveryVersionZero) {
  ASSERT_FALSE(ota::Wipe(port(), 1, devsim::FileVersions));
  ASSERT_FALSE(ota::Reboot(port(), 1));
  closePort();

  ota::SharedDevice device;
  ASSERT_FALSE(ota::ScanDevice(1, device));
  const ota::Device d = device.Get();
  for (std::uint32_t v : {d.FwVer, d.SlibVer, d.MlibVer, d.ExSlibVer, d.ExSdataVer, d.ExUserSdataVer}) {
    EXPECT_EQ(v, 0u);
  }
  EXPECT_EQ(d.FwLength, module.Record(devsim::FileFw).length);
}

TEST_F(Exchange, ActiveUpdateLeavesDownloadModeAndTheScanFindsNothing) {
  ASSERT_FALSE(ota::ActiveUpdate(port(), 1));
  EXPECT_EQ(module.CurrentMode(), devsim::Mode::Normal);
  closePort();

  ota::SharedDevice device;
  EXPECT_EQ(ErrorText(ota::ScanDevice(1, device)), "no USB serial port found");
  EXPECT_EQ(device.Get().Stat, "");  // its port left the list: nothing was probed
  EXPECT_EQ(ota::serialPort(), nullptr);
}

class ScanExchange : public Exchange {
 protected:
  ScanExchange() : Exchange({.mode = devsim::Mode::Download, .serialPorts = {"COM1", "/dev/ttyS0", "/dev/ttyACM0"}}) {}
};

TEST_F(ScanExchange, ScanPassesASilentPortAndReadsTheWholeIdentity) {
  closePort();
  ota::SharedDevice device;
  ASSERT_FALSE(ota::ScanDevice(1, device));
  const ota::Device d = device.Get();
  EXPECT_EQ(d.Model, "TARVO");
  EXPECT_EQ(d.Id, "TV2612240001");
  EXPECT_EQ(d.Port, "/dev/ttyACM0");
  EXPECT_EQ(d.Stat, "connected");
  const devsim::SystemValues v = module.System();
  EXPECT_EQ(d.HardwareVersion, v.hardwareVersion);
  EXPECT_EQ(d.BootloaderVersion, v.bootloaderVersion);
  EXPECT_EQ(d.ProductModel, v.productModel);
  EXPECT_EQ(d.PartitionBitMap, v.partitionBitMap);
  const struct {
    std::uint8_t file;
    std::uint32_t ver, length, crc;
  } fields[] = {
      {devsim::FileFw, d.FwVer, d.FwLength, d.FwCrc32},
      {devsim::FileSlib, d.SlibVer, d.SlibLength, d.SlibCrc32},
      {devsim::FileMlib, d.MlibVer, d.MlibLength, d.MlibCrc32},
      {devsim::FileExSlib, d.ExSlibVer, d.ExSlibLength, d.ExSlibCrc32},
      {devsim::FileExSdata, d.ExSdataVer, d.ExSdataLength, d.ExSdataCrc32},
      {devsim::FileExUserSdata, d.ExUserSdataVer, d.ExUserSdataLength, d.ExUserSdataCrc32},
  };
  for (const auto& f : fields) {
    EXPECT_EQ((devsim::FileRecord{f.ver, f.length, f.crc}), module.Record(f.file)) << static_cast<int>(f.file);
  }
  EXPECT_NE(d.FwVer, 0u);
  EXPECT_EQ(ota::serialPort(), nullptr);
}

TEST_F(ScanExchange, SilentProbeCountsAsTimeoutAndTheNextScanSucceeds) {
  closePort();
  module.Arm(Fault::Silence().On(Op::ReadSystemInfo));
  ota::SharedDevice device;
  EXPECT_EQ(ErrorText(ota::ScanDevice(1, device)), "no USB serial port found");
  EXPECT_EQ(device.Get().Stat, "Timeout");
  ASSERT_FALSE(ota::ScanDevice(1, device));
  EXPECT_EQ(device.Get().Stat, "connected");
}

TEST_F(Exchange, RemovedDeviceFailsTheScanProbeAndComesBack) {
  closePort();
  module.Arm(Fault::RemovedAfter(6).On(Op::ReadSystemInfo));
  ota::SharedDevice device;
  EXPECT_EQ(ErrorText(ota::ScanDevice(1, device)), "no USB serial port found");
  EXPECT_EQ(ErrorText(ota::InitSerial("/dev/ttyACM0", 115200)), "failed to open serial port: Serial port not found");
  module.Attach(devsim::Mode::Download);
  ASSERT_FALSE(ota::ScanDevice(1, device));
  EXPECT_EQ(device.Get().Model, "TARVO");
}

// One answer spoilt by a fault, and the error the protocol code makes of it.
TEST(ExchangeFaults, EachFaultGivesTheProtocolsError) {
  const auto crcOf = [](const Bytes& b) { return devsim::Crc16(b); };
  const Bytes sysInfo0 = Hex("5A 5A 01 07 00 00 00 08 00 00 00 00 01 00 02 00");
  const Bytes reboot = Hex("5A 5A 01 08 00 00 00 00");
  const auto swap = [](std::uint16_t c) { return static_cast<std::uint16_t>(c << 8 | c >> 8); };
  const std::string removed = "Other error: Input/output error";
  const Bytes abc{'a', 'b', 'c'};

  const struct {
    const char* name;
    std::optional<Fault> fault;
    std::function<std::string(ota::Port&)> run;
    std::string error;
  } cases[] = {
      {"wrong header on ReadData", Fault::WrongHeader(0x1234).On(Op::ReadData),
       [](ota::Port& port) {
         (void)ota::SetUpdate(port, 1, 0xFF, 0, 0, 0, 256, 1);
         return ErrorText(ota::ReadData(port, 1, 0, 128));
       },
       "invalid response header: 0x1234"},
      {"wrong address on SetUpdate", Fault::WrongAddress(2),
       [](ota::Port& port) { return ErrorText(ota::SetUpdate(port, 1, 0xFF, 0, 0, 0, 256, 1)); },
       "device address mismatch: expected 0x01, got 0x02"},
      {"wrong opcode on WriteData", Fault::WrongOpcode(0x7F).On(Op::WriteData),
       [&](ota::Port& port) {
         (void)ota::SetUpdate(port, 1, devsim::FileFw, 1, 3, 0, 256, 1);
         return ErrorText(ota::WriteData(port, 1, 0, abc));
       },
       "opcode mismatch: expected 0x02, got 0x7F"},
      {"corrupted CRC on ReadSystemInfo", Fault::CorruptCrc(),
       [](ota::Port& port) { return ErrorText(ota::ReadSystemInfo(port, 1, 0)); },
       fmt::format("CRC mismatch: received 0x{:04X}, calculated 0x{:04X}", static_cast<std::uint16_t>(~crcOf(sysInfo0)),
                   crcOf(sysInfo0))},
      {"swapped CRC on Reboot", Fault::SwappedCrc(), [](ota::Port& port) { return ErrorText(ota::Reboot(port, 1)); },
       fmt::format("CRC mismatch: received 0x{:04X}, calculated 0x{:04X}", swap(crcOf(reboot)), crcOf(reboot))},
      {"removed in the head of a WriteData answer", Fault::RemovedAfter(3).On(Op::WriteData),
       [&](ota::Port& port) {
         (void)ota::SetUpdate(port, 1, devsim::FileFw, 1, 3, 0, 256, 1);
         return ErrorText(ota::WriteData(port, 1, 0, abc));
       },
       "failed to read response address and opcode: " + removed},
      {"removed before a ReadExtStorageCRC32 answer", Fault::RemovedAfter(0),
       [](ota::Port& port) { return ErrorText(ota::ReadExtStorageCRC32(port, 1, 0)); },
       "failed to read response: " + removed},
      {"write past the announced length (the device refuses it)", std::nullopt,
       [&](ota::Port& port) {
         (void)ota::SetUpdate(port, 1, devsim::FileFw, 1, 2, 0, 256, 1);
         return ErrorText(ota::WriteData(port, 1, 0, abc));
       },
       "data length mismatch: expected 3, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim::Module module(downloadMode);
    ota::SetSerialDriver(module.Driver());
    ota::SerialSession session;
    ASSERT_FALSE(session.Open("/dev/ttyACM0", 115200));
    if (c.fault) module.Arm(*c.fault);
    EXPECT_EQ(c.run(session.port()), c.error);
    // A command that empties the input first is not fooled by what was left unread.
    if (module.Attached()) {
      auto status = ota::SetUpdate(session.port(), 1, devsim::FileInfo, 0, 0, 0, 256, 1);
      EXPECT_TRUE(status) << ErrorText(status);
    }
  }
  ota::SetSerialDriver(nullptr);
}

template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// A module that falls silent in the middle of its answer: every command fails at its deadline,
// naming the field it was reading, and the session that ran it leaves the port to the next user.
constexpr std::chrono::milliseconds kWithin{100};

TEST(ExchangeDeadlines, SilenceMidAnswerFailsEachCommandAndFreesThePort) {
  const std::string late = ": device did not answer within 100ms";
  const Bytes abc{'a', 'b', 'c'};
  const struct {
    const char* name;
    Op op;
    std::uint32_t sent;  // bytes of the answer that get out
    std::function<base::Error(ota::Port&)> run;
    std::string error;
  } cases[] = {
      {"ReadData in its address and length", Op::ReadData, 10,
       [](ota::Port& port) {
         (void)ota::SetUpdate(port, 1, devsim::FileInfo, 0, 0, 0, 256, 1);
         return errorOf(ota::ReadData(port, 1, 0, 16, kWithin));
       },
       "failed to read response address and length" + late},
      {"ReadData in its CRC", Op::ReadData, 33,
       [](ota::Port& port) {
         (void)ota::SetUpdate(port, 1, devsim::FileInfo, 0, 0, 0, 256, 1);
         return errorOf(ota::ReadData(port, 1, 0, 16, kWithin));
       },
       "failed to read response CRC" + late},
      {"WriteData in its head", Op::WriteData, 2,
       [&](ota::Port& port) {
         (void)ota::SetUpdate(port, 1, devsim::FileFw, 1, 3, 0, 256, 1);
         return ota::WriteData(port, 1, 0, abc, kWithin);
       },
       "failed to read response address and opcode" + late},
      {"SetUpdate in its file identifier", Op::SetUpdate, 9,
       [](ota::Port& port) { return errorOf(ota::SetUpdate(port, 1, devsim::FileInfo, 0, 0, 0, 256, 1, kWithin)); },
       "failed to read response fileID" + late},
      {"EndUpdate before its header", Op::EndUpdate, 1,
       [](ota::Port& port) { return ota::EndUpdate(port, 1, kWithin); }, "failed to read response header" + late},
      {"ActiveUpdate", Op::ActiveUpdate, 5, [](ota::Port& port) { return ota::ActiveUpdate(port, 1, kWithin); },
       "Error reading active update response" + late},
      {"Wipe in its file identifier", Op::Wipe, 8,
       [](ota::Port& port) { return ota::Wipe(port, 1, devsim::FileExSlib, kWithin); },
       "failed to read response fileID" + late},
      {"ReadSystemInfo", Op::ReadSystemInfo, 12,
       [](ota::Port& port) { return errorOf(ota::ReadSystemInfo(port, 1, 0, kWithin)); },
       "failed to read response" + late},
      {"Reboot", Op::Reboot, 3, [](ota::Port& port) { return ota::Reboot(port, 1, kWithin); },
       "failed to read response" + late},
      {"ReadExtStorageCRC32", Op::ReadExtStorageCRC32, 13,
       [](ota::Port& port) { return errorOf(ota::ReadExtStorageCRC32(port, 1, 0, kWithin)); },
       "failed to read response" + late},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim::Module module(downloadMode);
    ota::SetSerialDriver(module.Driver());
    module.Arm(Fault::SilentAfter(c.sent).On(c.op));
    auto done = std::async(std::launch::async, [&] {
      ota::SerialSession session;
      if (base::Error err = session.Open("/dev/ttyACM0")) return err;
      return c.run(session.port());
    });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the command still waits";
    const base::Error err = done.get();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(err.is(ota::ErrNoAnswer));
    EXPECT_TRUE(module.Attached()) << "silent, not removed";
    EXPECT_EQ(ota::serialPort(), nullptr);
    EXPECT_TRUE(SerialPortFree());
  }
  ota::SetSerialDriver(nullptr);
}

// However long the deadline, a device pulled out mid-answer ends the command at once.
TEST(ExchangeDeadlines, RemovalMidAnswerDoesNotWaitForTheDeadline) {
  const std::string removed = "Other error: Input/output error";
  const struct {
    const char* name;
    Op op;
    std::uint32_t sent;
    std::function<base::Error(ota::Port&)> run;
    std::string error;
  } cases[] = {
      {"ReadSystemInfo", Op::ReadSystemInfo, 7,
       [](ota::Port& port) { return errorOf(ota::ReadSystemInfo(port, 1, 0, 1h)); },
       "failed to read response: " + removed},
      {"SetUpdate", Op::SetUpdate, 4,
       [](ota::Port& port) { return errorOf(ota::SetUpdate(port, 1, devsim::FileInfo, 0, 0, 0, 256, 1, 1h)); },
       "failed to read response packet length: " + removed},
      {"ReadData", Op::ReadData, 20,
       [](ota::Port& port) {
         (void)ota::SetUpdate(port, 1, devsim::FileInfo, 0, 0, 0, 256, 1);
         return errorOf(ota::ReadData(port, 1, 0, 128, 1h));
       },
       "failed to read response data: " + removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim::Module module(downloadMode);
    ota::SetSerialDriver(module.Driver());
    module.Arm(Fault::RemovedAfter(c.sent).On(c.op));
    ota::SerialSession session;
    ASSERT_FALSE(session.Open("/dev/ttyACM0"));
    const base::Error err = c.run(session.port());
    EXPECT_EQ(err.message(), c.error);
    EXPECT_FALSE(err.is(ota::ErrNoAnswer));
  }
  ota::SetSerialDriver(nullptr);
}

TEST_F(Exchange, SlowWipeIsWaitedFor) {
  module.Arm(Fault::SlowWipe(1500ms));
  EXPECT_FALSE(ota::Wipe(port(), 1, devsim::FileExSlib));
  EXPECT_EQ(module.Record(devsim::FileExSlib), devsim::FileRecord{});
}

TEST_F(Exchange, ThrottledLinkCarriesTheSameBytes) {
  module.SetLinkSpeed(20000);
  ASSERT_TRUE(ota::SetUpdate(port(), 1, devsim::FileInfo, 0, 0, 0, 256, 1));
  auto block = ota::ReadData(port(), 1, 0, 128);
  ASSERT_TRUE(block) << ErrorText(block);
  const auto info = module.InfoBlock();
  EXPECT_EQ(*block, Bytes(info.begin(), info.end()));
}

TEST_F(Exchange, LoadedImageIsWhatTheScanReports) {
  const Bytes data = image(2048, 10);
  module.LoadImage(devsim::FileExSlib, data, 0x00050000);
  closePort();
  ota::SharedDevice device;
  ASSERT_FALSE(ota::ScanDevice(1, device));
  EXPECT_EQ(device.Get().ExSlibVer, 0x00050000u);
  EXPECT_EQ(device.Get().ExSlibLength, 2048u);
  EXPECT_EQ(device.Get().ExSlibCrc32, base::Crc32(data));
}

}  // namespace
