// The image writers against the simulated module: what they send, what the module ends up
// holding, and the progress a relay sees.

#include "fw/writer.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "base/pattern.hpp"
#include "fw/firmware.hpp"
#include "fw_support.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"
#include "support/errors.hpp"
#include "support/serial_lock.hpp"

using namespace std::chrono_literals;
using namespace fwtest;
using devsim::Fault;
using devsim::Op;
using testsupport::ErrorText;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Bytes of a test image, exactly `length` long, so that a read past its end is caught.
Bytes image(std::size_t length, std::uint8_t seed) { return base::PatternBytes(length, 0x2545F491u * (seed + 1u)); }

Bytes zeroFilled(Bytes data, std::size_t length) {
  data.resize(length, 0);
  return data;
}

// RemoteVer's version and CRC-32 for the file, as the package would give them for `data`.
void publish(std::uint8_t file, const Bytes& data, std::uint32_t version) {
  const std::uint32_t crc = base::Crc32(data);
  fw::RemoteVer.Update([&](fw::RemoteVersion& r) {
    switch (file) {
      case fw::fileFirmware: r.FwVer = version, r.FwCrc32 = crc; break;
      case fw::fileSlib: r.SlibVer = version, r.SlibCrc32 = crc; break;
      case fw::fileMlib: r.MlibVer = version, r.MlibCrc32 = crc; break;
      case fw::fileExSlib: r.ExSlibVer = version, r.ExSlibCrc32 = crc; break;
      case fw::fileExSdata: r.ExSdataVer = version, r.ExSdataCrc32 = crc; break;
      default: ADD_FAILURE() << "no version for file " << int{file};
    }
  });
}

std::vector<std::uint8_t> ops(const std::vector<Request>& sent) {
  std::vector<std::uint8_t> out;
  for (const auto& r : sent) out.push_back(r.op);
  return out;
}

constexpr std::uint8_t kSet = static_cast<std::uint8_t>(Op::SetUpdate);
constexpr std::uint8_t kWipe = static_cast<std::uint8_t>(Op::Wipe);
constexpr std::uint8_t kWrite = static_cast<std::uint8_t>(Op::WriteData);
constexpr std::uint8_t kEnd = static_cast<std::uint8_t>(Op::EndUpdate);

// The announcement's body as the writers send it.
Bytes announcement(std::uint8_t file, std::uint32_t version, std::uint32_t length, std::uint32_t crc) {
  return testsupport::Cat({{0x01, file},
                           testsupport::Be32(version),
                           testsupport::Be32(length),
                           testsupport::Be32(crc),
                           testsupport::Be32(256)});
}

class Writer : public ModuleFixture {
 protected:
  // The writer's log lines from its start, without the protocol's own.
  std::vector<std::string> writerLog() const {
    std::vector<std::string> out;
    for (const auto& m : LogMessages()) {
      for (const char* p :
           {"Starting ", "Firmware", "Writing firmware", "failed to", "invalid", "Num of block", "Crc m", "block "}) {
        if (m.starts_with(p)) {
          out.push_back(m);
          break;
        }
      }
    }
    return out;
  }
};

TEST_F(Writer, UpdateFwAnnouncesWipesWritesInChunksAndEnds) {
  const Bytes data = image(1000, 1);
  const std::uint32_t crc = base::Crc32(data);
  publish(fw::fileMlib, data, 0x00020100);

  const Watched w = Watch([&](fw::ProgressWriter p) {
    return fw::UpdateFw(service::Device, 1, fw::fileMlib, data, fw::PackageAnnouncement(fw::fileMlib), std::move(p));
  });
  EXPECT_FALSE(w.result) << ErrorText(w.result);
  EXPECT_THAT(w.progress, ElementsAre(0, 0, 25, 51, 76, 100));

  const auto sent = Sent();
  ASSERT_THAT(ops(sent), ElementsAre(kSet, kWipe, kWrite, kWrite, kWrite, kWrite, kEnd));
  EXPECT_EQ(sent[0].body, announcement(fw::fileMlib, 0x00020100, 1000, crc));
  EXPECT_EQ(sent[1].body, Bytes{fw::fileMlib});
  EXPECT_THAT(FirstWords(sent, Op::WriteData), ElementsAre(0u, 256u, 512u, 768u));
  EXPECT_EQ(Be32At(sent[5].body, 4), 232u);  // the last chunk is what is left
  EXPECT_EQ(module_.FileData(devsim::FileMlib), data);
  EXPECT_EQ(module_.Record(devsim::FileMlib), (devsim::FileRecord{0x00020100, 1000, crc}));

  auto log = writerLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log.back().starts_with("Firmware update completed in  ")) << log.back();
  log.pop_back();
  EXPECT_THAT(
      log, ElementsAreArray(std::vector<std::string>{
               "Starting firmware update...",
               fmt::format("Firmware update set file 3 version 20100 crc32 {:x} length 1000", crc), "Firmware wipe...",
               "Firmware wipe completed", "Firmware wipe completed", "Writing firmware... 1000",
               "Firmware writing 0 bytes", "Firmware written 0 bytes", "Firmware writing 256 bytes",
               "Firmware written 256 bytes", "Firmware writing 512 bytes", "Firmware written 512 bytes",
               "Firmware writing 768 bytes", "Firmware written 768 bytes", "Firmware written"}));
  EXPECT_EQ(ota::serialPort(), nullptr);
  EXPECT_TRUE(testsupport::SerialPortFree());
}

// The plain call: nobody relays it, every page still gets its values.
TEST_F(Writer, UpdateFwWithoutARelayReachesEveryPage) {
  auto page = Connect();
  ASSERT_TRUE(WaitForClients(1));
  const Bytes data = image(600, 2);
  publish(fw::fileExSlib, data, 0x00010203);
  EXPECT_FALSE(fw::UpdateFw(service::Device, 1, fw::fileExSlib, data, fw::PackageAnnouncement(fw::fileExSlib)));
  std::vector<std::string> got;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        for (auto& m : page.Drain()) got.push_back(std::move(m));
        return got.size() >= 5;
      },
      5000ms));
  std::vector<std::string> want;
  for (int v : {0, 0, 42, 85, 100})
    want.push_back(R"({"command":"updateProgress","payload":")" + std::to_string(v) + "\"}");
  EXPECT_EQ(got, want);
  EXPECT_EQ(module_.FileData(devsim::FileExSlib), data);
}

// Each way an UpdateFw can end, with the values a relay sees and what the writer returns.
TEST_F(Writer, UpdateFwFailuresEndTheRelayWithTheirError) {
  struct Case {
    const char* name;
    std::size_t length;
    std::function<void(devsim::Module&)> prepare;
    std::vector<int> progress;
    std::string error;
    std::vector<std::uint8_t> ops;
  };
  const std::vector<Case> cases = {
      {"empty image", 0, [](devsim::Module&) {}, {0, 100}, "", {kSet, kWipe, kEnd}},
      {"end refused",
       600,
       [](devsim::Module& m) { m.Arm(Fault::BadBlock()); },
       {0, 0, 42, 85, 0},
       "bad block",
       {kSet, kWipe, kWrite, kWrite, kWrite, kEnd}},
      {"port does not open",
       600,
       [](devsim::Module& m) { m.Remove(); },
       {},
       "failed to open serial port: Serial port not found",
       {}},
      {"announcement refused",
       600,
       [](devsim::Module& m) { m.Arm(Fault::CorruptCrc().On(Op::SetUpdate)); },
       {},
       "CRC mismatch",
       {kSet}},
      {"wipe fails",
       600,
       [](devsim::Module& m) { m.Arm(Fault::WrongOpcode(0x16).On(Op::Wipe)); },
       {0},
       "opcode mismatch: expected 0x06, got 0x16",
       {kSet, kWipe}},
      {"chunk fails",
       600,
       [](devsim::Module& m) { m.Arm(Fault::RefusedWrite()); },
       {0, 0},
       "data length mismatch: expected 256, got 0",
       {kSet, kWipe, kWrite}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module_.Attach(devsim::Mode::Download);
    module_.ClearFaults();
    c.prepare(module_);
    (void)module_.TakeWrites();
    const Bytes data = image(c.length, 3);
    const Watched w = Watch([&](fw::ProgressWriter p) {
      return fw::UpdateFw(service::Device, 1, fw::fileFirmware, data, fw::PackageAnnouncement(fw::fileFirmware),
                          std::move(p));
    });
    EXPECT_EQ(w.progress, c.progress);
    EXPECT_TRUE(ErrorText(w.result).starts_with(c.error)) << ErrorText(w.result);
    EXPECT_EQ(ErrorText(w.relayEnd), ErrorText(w.result));
    EXPECT_EQ(ops(Sent()), c.ops);
    EXPECT_EQ(ota::serialPort(), nullptr);
  }
  EXPECT_TRUE(testsupport::SerialPortFree());
}

TEST_F(Writer, WhatIsLoggedWhenTheEndIsRefused) {
  module_.Arm(Fault::BadBlock());
  const Bytes data = image(10, 4);
  EXPECT_EQ(
      ErrorText(fw::UpdateFw(service::Device, 1, fw::fileFirmware, data, fw::PackageAnnouncement(fw::fileFirmware))),
      "bad block");
  const auto log = writerLog();
  ASSERT_FALSE(log.empty());
  // The elapsed time with its units, as in 1m3.25s or 850ms.
  EXPECT_THAT(log.back(), ::testing::MatchesRegex(R"(Firmware update failed in  ([0-9]+m)?[0-9]+(\.[0-9]+)?m?s)"));
  EXPECT_THAT(log, ::testing::Contains("Firmware written"));
}

TEST(WipeTimeLimit, PerFile) {
  const struct {
    std::uint8_t file;
    std::chrono::milliseconds limit;
  } rows[] = {{0, 10s}, {2, 200s}, {3, 10s}, {4, 10s}, {128, 10s}, {1, 1s}, {5, 1s}, {6, 1s}, {129, 1s}, {255, 1s}};
  for (const auto& r : rows) EXPECT_EQ(fw::wipeTimeLimit(r.file), r.limit) << static_cast<int>(r.file);
}

// A wipe confirmed after 1.5 s: within the firmware's 10 s, past the 1 s of a file without a
// limit of its own. The late confirmation reaches nobody: the port is closed before it comes,
// and the next write's own wipe is answered for its own file.
TEST_F(Writer, SlowWipeIsWaitedForWithinTheFilesLimitOnly) {
  module_.Arm(Fault::SlowWipe(1500ms));
  const Bytes data = image(300, 5);
  publish(fw::fileFirmware, data, 0x00020000);
  EXPECT_FALSE(fw::UpdateFw(service::Device, 1, fw::fileFirmware, data, fw::PackageAnnouncement(fw::fileFirmware)));
  EXPECT_EQ(module_.FileData(devsim::FileFw), data);

  module_.Arm(Fault::SlowWipe(1500ms));
  const Watched w = Watch([&](fw::ProgressWriter p) {
    return fw::UpdateFw(service::Device, 1, 5, data, fw::PackageAnnouncement(5), std::move(p));
  });
  EXPECT_EQ(ErrorText(w.result), "Firmware wipe timeout");
  EXPECT_TRUE(w.result.is(ota::ErrNoAnswer));
  EXPECT_EQ(w.progress, std::vector<int>{0});
  EXPECT_EQ(ErrorText(w.relayEnd), "Firmware wipe timeout");
  EXPECT_THAT(writerLog(), ::testing::Contains("Firmware wipe timeout"));
  EXPECT_EQ(ota::serialPort(), nullptr);
  EXPECT_TRUE(testsupport::SerialPortFree());

  const Bytes next = image(400, 6);
  publish(fw::fileMlib, next, 0x00020000);
  EXPECT_FALSE(fw::UpdateFw(service::Device, 1, fw::fileMlib, next, fw::PackageAnnouncement(fw::fileMlib)));
  EXPECT_EQ(module_.FileData(devsim::FileMlib), next);
}

TEST_F(Writer, UpdateExtDataFillsUserDataToWholeBlocksAndWritesEachBlock) {
  const Bytes data = image(300000, 7);
  const Bytes filled = zeroFilled(data, 3 * kBlock);
  const std::uint32_t crc = base::Crc32(filled);

  const Watched w = Watch([&](fw::ProgressWriter p) {
    return fw::UpdateExtData(service::Device, 1, fw::fileExUserSdata, data, std::move(p));
  });
  EXPECT_FALSE(w.result) << ErrorText(w.result);
  EXPECT_THAT(w.progress, ElementsAre(0, 0, 33, 66, 100));

  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().op, kSet);
  EXPECT_EQ(sent.front().body, announcement(fw::fileExUserSdata, 0, 3 * kBlock, crc));
  EXPECT_EQ(sent.back().op, kEnd);
  EXPECT_THAT(Only(sent, Op::Wipe), IsEmpty());
  // Asked before the writes, and read back after them.
  EXPECT_THAT(FirstWords(sent, Op::ReadExtStorageCRC32), ElementsAre(256u, 257u, 258u, 256u, 257u, 258u));
  EXPECT_EQ(FirstWords(sent, Op::WriteData), Offsets(0, 3 * kBlock));
  for (const auto& r : Only(sent, Op::WriteData)) ASSERT_EQ(Be32At(r.body, 4), 256u);
  EXPECT_EQ(module_.ReadStorage(kUserBase, 3 * kBlock), filled);
  EXPECT_EQ(module_.Record(devsim::FileExUserSdata), (devsim::FileRecord{0, 3 * kBlock, crc}));
  EXPECT_THAT(writerLog(), ::testing::Contains("Num of block: 3"));
  EXPECT_EQ(ota::serialPort(), nullptr);
}

// Only the blocks whose CRC differs are written, at offsets counted from the file's start.
TEST_F(Writer, UpdateExtDataRewritesOnlyTheBlocksThatDiffer) {
  const Bytes data = image(2 * kBlock, 8);
  Bytes onDevice = data;
  onDevice[kBlock + 77] ^= 0x01;
  module_.LoadImage(devsim::FileExUserSdata, onDevice, 0);
  (void)module_.TakeWrites();

  const Watched w = Watch([&](fw::ProgressWriter p) {
    return fw::UpdateExtData(service::Device, 1, fw::fileExUserSdata, data, std::move(p));
  });
  EXPECT_FALSE(w.result) << ErrorText(w.result);
  EXPECT_THAT(w.progress, ElementsAre(0, 0, 50, 100));
  const auto sent = Sent();
  EXPECT_THAT(FirstWords(sent, Op::ReadExtStorageCRC32), ElementsAre(256u, 257u, 257u));
  EXPECT_EQ(FirstWords(sent, Op::WriteData), Offsets(kBlock, 2 * kBlock));
  EXPECT_EQ(module_.ReadStorage(kUserBase, 2 * kBlock), data);
  const auto log = writerLog();
  EXPECT_THAT(log, ::testing::Contains(
                       fmt::format("Crc match: 0 {0:08x} {0:08x}\t", base::Crc32(std::span(data).first(kBlock)))));
  EXPECT_THAT(log, ::testing::Contains(fmt::format("Crc mismatch: 1 {:08x} {:08x}",
                                                   base::Crc32(std::span(onDevice).subspan(kBlock)),
                                                   base::Crc32(std::span(data).subspan(kBlock)))));
}

TEST_F(Writer, UpdateExtDataEdgeCases) {
  struct Case {
    const char* name;
    std::uint8_t file;
    std::size_t length;
    bool preload;  // the module already holds the (filled) data
    std::vector<int> progress;
    std::string error;
    std::vector<std::uint32_t> crcBlocks;
    std::size_t writes;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"every block matches",
       fw::fileExUserSdata,
       2 * kBlock + 5,
       true,
       {0, 0, 33, 66, 100},
       "",
       {256, 257, 258},
       0,
       true},
      {"no bytes at all", fw::fileExUserSdata, 0, false, {0, 100}, "", {}, 0, true},
      {"file 4 is no external file", fw::fileExSlib, 1000, false, {}, "invalid file ID: 4", {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = image(c.length, 9);
    if (c.preload) module_.LoadImage(c.file, zeroFilled(data, (c.length + kBlock - 1) / kBlock * kBlock), 0);
    (void)module_.TakeWrites();
    const auto before = LogMessages().size();
    const Watched w =
        Watch([&](fw::ProgressWriter p) { return fw::UpdateExtData(service::Device, 1, c.file, data, std::move(p)); });
    EXPECT_EQ(ErrorText(w.result), c.error);
    EXPECT_EQ(w.progress, c.progress);
    const auto sent = Sent();
    EXPECT_EQ(FirstWords(sent, Op::ReadExtStorageCRC32), c.crcBlocks);
    EXPECT_EQ(Only(sent, Op::WriteData).size(), c.writes);
    EXPECT_EQ(!Only(sent, Op::EndUpdate).empty(), c.ended);
    EXPECT_EQ(Only(sent, Op::SetUpdate).empty(), !c.ended);
    const auto log = LogMessages();
    const std::vector<std::string> since(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    if (c.length == 0) {
      EXPECT_EQ(Only(sent, Op::SetUpdate).at(0).body, announcement(c.file, 0, 0, 0));
      EXPECT_THAT(since, ::testing::Contains("Num of block: 0"));
    }
    if (!c.ended) {
      // The port was opened and closed again.
      EXPECT_THAT(since, ::testing::Contains("Serial port opened successfully"));
      EXPECT_THAT(since, ::testing::Contains("Closing serial port..."));
    }
    EXPECT_EQ(ota::serialPort(), nullptr);
  }
}

// A chunk the device refuses once is sent again; one it refuses twice leaves its block damaged,
// which the read-back finds: the update fails without 100 and is not ended.
TEST_F(Writer, UpdateExtDataRetriesAChunkOnceAndVerifiesEveryRewrittenBlock) {
  const Bytes data = image(2 * kBlock, 10);
  {
    module_.Arm(Fault::RefusedWrite());
    const Watched w = Watch([&](fw::ProgressWriter p) {
      return fw::UpdateExtData(service::Device, 1, fw::fileExUserSdata, data, std::move(p));
    });
    EXPECT_FALSE(w.result) << ErrorText(w.result);
    EXPECT_THAT(w.progress, ElementsAre(0, 0, 50, 100));
    const auto writes = FirstWords(Sent(), Op::WriteData);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], 0u);
    EXPECT_EQ(writes[1], 0u);  // the refused chunk again
    EXPECT_EQ(writes.size(), 2 * kBlock / 256 + 1);
    EXPECT_EQ(module_.ReadStorage(kUserBase, 2 * kBlock), data);
    EXPECT_THAT(writerLog(), ::testing::Contains("failed to write data: data length mismatch: expected 256, got 0"));
  }
  {
    const Bytes changed = image(2 * kBlock, 11);
    module_.Arm(Fault::RefusedWrite().Times(2));
    const Watched w = Watch([&](fw::ProgressWriter p) {
      return fw::UpdateExtData(service::Device, 1, fw::fileExUserSdata, changed, std::move(p));
    });
    EXPECT_EQ(ErrorText(w.result), "block 0 verify failed");
    EXPECT_EQ(ErrorText(w.relayEnd), "block 0 verify failed");
    EXPECT_THAT(w.progress, ElementsAre(0, 0, 50));
    const auto sent = Sent();
    EXPECT_THAT(FirstWords(sent, Op::ReadExtStorageCRC32), ElementsAre(256u, 257u, 256u));
    EXPECT_THAT(Only(sent, Op::EndUpdate), IsEmpty());
    EXPECT_EQ(ota::serialPort(), nullptr);
  }
}

// The read-back reads its own answers even when the last chunk's write failed part way through
// its answer: a refused file fails on the block it damaged, and chunks whose answers came
// spoilt but whose data was taken pass.
TEST_F(Writer, UpdateExtDataReadsBackAfterChunksThatFailed) {
  const struct {
    const char* name;
    Fault fault;
    const char* error;  // "" for success
  } cases[] = {
      {"every chunk refused", Fault::RefusedUpdate(), "block 0 verify failed"},
      {"every chunk's answer from another address", Fault::WrongAddress(2).On(Op::WriteData).Always(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module_.ClearFaults();
    const Bytes data = image(kBlock, 13);
    module_.LoadImage(devsim::FileExUserSdata, image(kBlock, 14), 0);
    module_.Arm(c.fault);
    const Watched w = Watch([&](fw::ProgressWriter p) {
      return fw::UpdateExtData(service::Device, 1, fw::fileExUserSdata, data, std::move(p));
    });
    EXPECT_EQ(ErrorText(w.result), c.error);
    EXPECT_THAT(FirstWords(Sent(), Op::ReadExtStorageCRC32), ElementsAre(256u, 256u));
    EXPECT_EQ(module_.ReadStorage(kUserBase, kBlock) == data, *c.error == '\0');
    EXPECT_EQ(ota::serialPort(), nullptr);
  }
}

// An EX_SDATA image that ends inside a block: its last block is written filled with zeros and
// compared so, never read past the image, and a second run finds every block current.
TEST_F(Writer, ExSdataEndingInsideABlockIsWrittenAndComparedZeroFilled) {
  const Bytes data = image(kBlock + 1000, 12);
  const std::uint32_t crc = base::Crc32(data);
  publish(fw::fileExSdata, data, 0x00020000);
  const Watched w = Watch(
      [&](fw::ProgressWriter p) { return fw::UpdateExtData(service::Device, 1, fw::fileExSdata, data, std::move(p)); });
  EXPECT_FALSE(w.result) << ErrorText(w.result);
  EXPECT_THAT(w.progress, ElementsAre(0, 0, 50, 100));
  auto sent = Sent();
  EXPECT_EQ(sent.front().body, announcement(fw::fileExSdata, 0x00020000, kBlock + 1000, crc));
  EXPECT_THAT(FirstWords(sent, Op::ReadExtStorageCRC32), ElementsAre(0u, 1u, 0u, 1u));
  EXPECT_EQ(FirstWords(sent, Op::WriteData), Offsets(0, 2 * kBlock));
  EXPECT_EQ(module_.ReadStorage(0, 2 * kBlock), zeroFilled(data, 2 * kBlock));
  EXPECT_EQ(module_.Record(devsim::FileExSdata), (devsim::FileRecord{0x00020000, kBlock + 1000, crc}));

  EXPECT_FALSE(fw::UpdateExtData(service::Device, 1, fw::fileExSdata, data));
  sent = Sent();
  EXPECT_THAT(FirstWords(sent, Op::ReadExtStorageCRC32), ElementsAre(0u, 1u));
  EXPECT_THAT(Only(sent, Op::WriteData), IsEmpty());
}

TEST_F(Writer, ReadExtCrc32AsksBlockByBlockAndStopsAtTheFirstFailure) {
  ota::SerialSession session;
  ASSERT_FALSE(session.Open("/dev/ttyACM0"));
  auto crcs = fw::ReadExtCrc32(session.port(), 1, 0, 3);
  ASSERT_TRUE(crcs) << ErrorText(crcs);
  EXPECT_THAT(*crcs, ElementsAre(module_.BlockCrc(0), module_.BlockCrc(1), module_.BlockCrc(2)));

  (void)module_.TakeWrites();
  module_.Arm(Fault::CorruptCrc().On(Op::ReadExtStorageCRC32));
  auto failed = fw::ReadExtCrc32(session.port(), 1, 256, 3);
  EXPECT_TRUE(ErrorText(failed).starts_with("CRC mismatch")) << ErrorText(failed);
  EXPECT_THAT(FirstWords(Sent(), Op::ReadExtStorageCRC32), ElementsAre(256u));
}

}  // namespace
