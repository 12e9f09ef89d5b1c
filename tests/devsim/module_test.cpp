// The module's device side at the byte level: requests written as raw frames, answers read raw.

#include "devsim/module.hpp"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "devsim_support.hpp"

using namespace std::chrono_literals;
using namespace devsimtest;
using devsim::Fault;
using devsim::Op;
using ::testing::ElementsAre;

namespace {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = openPort(module);
    ASSERT_NE(port, nullptr);
    ASSERT_FALSE(port->SetReadTimeout(20ms));
  }

  Bytes exchange(const Bytes& request) {
    EXPECT_FALSE(port->Write(request));
    return drain(*port);
  }
  // For answers of a known size: no wait for a read to time out.
  Bytes exchange(const Bytes& request, std::size_t answerSize) {
    EXPECT_FALSE(port->Write(request));
    return readAnswer(*port, answerSize);
  }

  // Announce, wipe, write in 256-byte packets, end: the verdict byte of EndUpdate.
  std::uint8_t writeFile(std::uint8_t file, const Bytes& data, std::uint32_t version, std::uint32_t announcedCrc,
                         bool wipeFirst = true) {
    exchange(frame(Op::SetUpdate, setUpdateBody(file, version, static_cast<std::uint32_t>(data.size()), announcedCrc)));
    if (wipeFirst) exchange(frame(Op::Wipe, {file}));
    for (std::size_t at = 0; at < data.size(); at += 256) {
      const Bytes chunk(data.begin() + at, data.begin() + std::min(at + 256, data.size()));
      exchange(frame(Op::WriteData, writeBody(static_cast<std::uint32_t>(at), chunk)), 18);
    }
    const Bytes answer = exchange(frame(Op::EndUpdate, {}));
    return answer.size() == 11 ? answer[8] : 0xEE;
  }

  devsim::Module module{downloadMode};
  std::shared_ptr<ota::Port> port;
};

TEST(Crc16, CheckValues) {
  EXPECT_EQ(devsim::Crc16({}), 0xFFFF);
  EXPECT_EQ(devsim::Crc16(Bytes{'a', 'b', 'c'}), 0x5749);
  EXPECT_EQ(devsim::Crc16(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x4B37);
}

// Requests as the host sends them, each with the device's whole answer.
TEST_F(ModuleTest, AnswersEachCommandByteForByte) {
  const std::uint32_t erasedCrc = base::Crc32(Bytes(devsim::BlockSize, 0xFF));
  const std::uint32_t block0Crc = base::Crc32(module.ReadStorage(0, devsim::BlockSize));
  const struct {
    const char* name;
    Bytes request;
    Bytes answer;
  } cases[] = {
      {"ActiveUpdate", Hex("5A 5A 01 05 00 00 00 00 F2 9C"), Hex("5A 5A 01 05 00 00 00 00 F2 9C")},
      {"Reboot", Hex("5A 5A 01 08 00 00 00 00 DF 5D"), Hex("5A 5A 01 08 00 00 00 00 DF 5D")},
      {"ReadSystemInfo field 0", Hex("5A 5A 01 07 00 00 00 04 00 00 00 00 1A 36"),
       sealed(Hex("5A 5A 01 07 00 00 00 08 00 00 00 00 01 00 02 00"))},
      {"ReadSystemInfo field 3", frame(Op::ReadSystemInfo, Be32(3)),
       sealed(Hex("5A 5A 01 07 00 00 00 08 00 00 00 03 5D 00 00 00"))},
      {"ReadSystemInfo unknown field", frame(Op::ReadSystemInfo, Be32(9)),
       sealed(Hex("5A 5A 01 07 00 00 00 08 00 00 00 09 00 00 00 00"))},
      {"ReadExtStorageCRC32 of block 256", Hex("5A 5A 01 09 00 00 00 04 00 00 01 00 57 C6"),
       sealed(Cat({Hex("5A 5A 01 09 00 00 00 04"), Be32(erasedCrc)}))},
      {"ReadExtStorageCRC32 of block 0", frame(Op::ReadExtStorageCRC32, Be32(0)),
       sealed(Cat({Hex("5A 5A 01 09 00 00 00 04"), Be32(block0Crc)}))},
      {"ReadExtStorageCRC32 past the storage", frame(Op::ReadExtStorageCRC32, Be32(devsim::StorageBlocks)),
       sealed(Hex("5A 5A 01 09 00 00 00 04 00 00 00 00"))},
      {"SetUpdate of a known file", frame(Op::SetUpdate, setUpdateBody(3, 0x00020000, 1000, 0xCAFEF00D)),
       sealed(Hex("5A 5A 01 03 00 00 00 12 80 03 00 02 00 00 00 00 03 E8 CA FE F0 0D 00 00 01 00"))},
      {"SetUpdate of an unknown file", frame(Op::SetUpdate, setUpdateBody(5, 1, 2, 3)),
       sealed(Hex("5A 5A 01 03 00 00 00 12 81 05 00 00 00 01 00 00 00 02 00 00 00 03 00 00 01 00"))},
      {"Wipe of file 6, with the host's trailing zero byte", Hex("5A 5A 01 06 00 00 00 01 06 9C 24 00"),
       sealed(Hex("5A 5A 01 06 00 00 00 01 06"))},
      {"EndUpdate with nothing announced", Hex("5A 5A 01 04 00 00 00 00 CF 5C"),
       sealed(Hex("5A 5A 01 04 00 00 00 01 01"))},
      {"ReadData with nothing selected", Hex("5A 5A 01 01 00 00 00 08 00 00 00 00 00 00 00 80 BA 70"),
       sealed(Hex("5A 5A 01 01 00 00 00 08 00 00 00 00 00 00 00 00"))},
      {"WriteData with nothing announced", Hex("5A 5A 01 02 00 00 00 0B 00 00 01 00 00 00 00 03 61 62 63 5C 53"),
       sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 01 00 00 00 00 00"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim::Module fresh(downloadMode);
    auto p = openPort(fresh);
    ASSERT_FALSE(p->SetReadTimeout(20ms));
    ASSERT_FALSE(p->Write(c.request));
    EXPECT_EQ(drain(*p), c.answer);
  }
}

TEST_F(ModuleTest, InformationBlockHoldsIdentityAndRecordsLittleEndian) {
  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileInfo, 0, 0, 0)));
  const Bytes answer = exchange(Hex("5A 5A 01 01 00 00 00 08 00 00 00 00 00 00 00 80 BA 70"));
  ASSERT_EQ(answer.size(), 8u + 8 + 128 + 2);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 16), Hex("5A 5A 01 01 00 00 00 88 00 00 00 00 00 00 00 80"));
  EXPECT_EQ(sealed(Bytes(answer.begin(), answer.end() - 2)), answer);

  const Bytes block(answer.begin() + 16, answer.end() - 2);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 6), std::string("OVRAT\0", 6));
  EXPECT_EQ(std::string(block.begin() + 16, block.begin() + 29), std::string("TV2612240001\0", 13));
  const auto word = [&](std::size_t at) { return Bytes(block.begin() + at, block.begin() + at + 4); };
  const std::uint8_t files[] = {devsim::FileFw,     devsim::FileSlib,    devsim::FileMlib,
                                devsim::FileExSlib, devsim::FileExSdata, devsim::FileExUserSdata};
  for (int slot = 0; slot < 6; ++slot) {
    SCOPED_TRACE(slot);
    const devsim::FileRecord r = module.Record(files[slot]);
    EXPECT_EQ(word(32 + 12 * slot), Le32(r.version));
    EXPECT_EQ(word(36 + 12 * slot), Le32(r.length));
    EXPECT_EQ(word(40 + 12 * slot), Le32(r.crc32));
  }
  EXPECT_EQ(Bytes(block.begin() + 104, block.end()), Bytes(24, 0));
}

TEST_F(ModuleTest, FactoryFreshModuleHoldsFiveVersionedImagesWithTheirCrcs) {
  for (std::uint8_t file : {devsim::FileFw, devsim::FileSlib, devsim::FileMlib, devsim::FileExSlib}) {
    SCOPED_TRACE(static_cast<int>(file));
    const Bytes data = module.FileData(file);
    EXPECT_NE(module.Record(file).version, 0u);
    EXPECT_EQ(module.Record(file).length, data.size());
    EXPECT_EQ(module.Record(file).crc32, base::Crc32(data));
  }
  const devsim::FileRecord ex = module.Record(devsim::FileExSdata);
  EXPECT_NE(ex.version, 0u);
  EXPECT_EQ(ex.length % devsim::BlockSize, 0u);
  EXPECT_EQ(ex.crc32, base::Crc32(module.ReadStorage(0, ex.length)));
  EXPECT_EQ(module.Record(devsim::FileExUserSdata), devsim::FileRecord{});
  EXPECT_NE(module.System().hardwareVersion, 0u);
  EXPECT_NE(module.System().bootloaderVersion, 0u);
}

TEST_F(ModuleTest, AnnouncedFileIsWipedRewrittenAndRecorded) {
  const Bytes data = image(1000, 1);
  const std::uint32_t crc = base::Crc32(data);
  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileMlib, 0x00020000, 1000, crc)));
  EXPECT_EQ(exchange(frame(Op::Wipe, {devsim::FileMlib})), sealed(Hex("5A 5A 01 06 00 00 00 01 03")));
  EXPECT_EQ(module.Record(devsim::FileMlib), devsim::FileRecord{});
  EXPECT_TRUE(module.FileData(devsim::FileMlib).empty());

  const Bytes first(data.begin(), data.begin() + 256);
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(0, first))),
            sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 00 00 00 00 01 00")));
  for (std::size_t at = 256; at < data.size(); at += 256) {
    const Bytes chunk(data.begin() + at, data.begin() + std::min<std::size_t>(at + 256, data.size()));
    exchange(frame(Op::WriteData, writeBody(static_cast<std::uint32_t>(at), chunk)));
  }
  EXPECT_EQ(exchange(frame(Op::EndUpdate, {})), sealed(Hex("5A 5A 01 04 00 00 00 01 00")));
  EXPECT_EQ(module.Record(devsim::FileMlib), (devsim::FileRecord{0x00020000, 1000, crc}));
  EXPECT_EQ(module.FileData(devsim::FileMlib), data);
}

TEST_F(ModuleTest, EndUpdateAnswersBadBlockWhenTheWrittenBytesDisagree) {
  const Bytes data = image(700, 2);
  const std::uint32_t crc = base::Crc32(data);
  const struct {
    const char* name;
    Bytes written;
    std::uint32_t announcedCrc;
    bool wipe;
    std::uint8_t verdict;
  } cases[] = {
      {"right bytes", data, crc, true, 0},
      {"announced CRC differs", data, crc ^ 1, true, 1},
      {"last packet missing", Bytes(data.begin(), data.begin() + 512), crc, true, 1},
      {"one byte changed",
       [&] {
         Bytes d = data;
         d[300] ^= 0x40;
         return d;
       }(),
       crc, true, 1},
      {"no wipe over the longer factory image", data, crc, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim::Module fresh(downloadMode);
    port = openPort(fresh);
    ASSERT_FALSE(port->SetReadTimeout(20ms));
    const devsim::FileRecord before = fresh.Record(devsim::FileSlib);
    // Announce the full length whatever is written, as a writer that lost a packet would.
    exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileSlib, 0x00030000, 700, c.announcedCrc)));
    if (c.wipe) exchange(frame(Op::Wipe, {devsim::FileSlib}));
    for (std::size_t at = 0; at < c.written.size(); at += 256) {
      const Bytes chunk(c.written.begin() + at, c.written.begin() + std::min<std::size_t>(at + 256, c.written.size()));
      exchange(frame(Op::WriteData, writeBody(static_cast<std::uint32_t>(at), chunk)), 18);
    }
    const Bytes answer = exchange(frame(Op::EndUpdate, {}));
    EXPECT_EQ(answer, sealed(Cat({Hex("5A 5A 01 04 00 00 00 01"), {c.verdict}})));
    if (c.verdict == 0) {
      EXPECT_EQ(fresh.Record(devsim::FileSlib), (devsim::FileRecord{0x00030000, 700, crc}));
    } else if (c.wipe) {
      EXPECT_EQ(fresh.Record(devsim::FileSlib), devsim::FileRecord{});  // wiped, nothing recorded
    } else {
      EXPECT_EQ(fresh.Record(devsim::FileSlib), before);
    }
  }
}

TEST_F(ModuleTest, BadBlockFaultRefusesAGoodFileOnce) {
  const Bytes data = image(300, 3);
  module.Arm(Fault::BadBlock());
  EXPECT_EQ(writeFile(devsim::FileExSlib, data, 7, base::Crc32(data)), 1);
  EXPECT_EQ(module.Record(devsim::FileExSlib).version, 0u);
  EXPECT_EQ(writeFile(devsim::FileExSlib, data, 7, base::Crc32(data)), 0);
  EXPECT_EQ(module.Record(devsim::FileExSlib).version, 7u);
}

TEST_F(ModuleTest, WritesOutsideTheAnnouncedFileAreRefusedWithLengthZero) {
  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileFw, 1, 300, 0)));
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(256, Bytes(44, 1)))),
            sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 01 00 00 00 00 2C")));
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(256, Bytes(45, 1)))),
            sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 01 00 00 00 00 00")));
  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileInfo, 0, 0, 0)));
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(0, Bytes(4, 0)))),
            sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 00 00 00 00 00 00")));
  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileExSdata, 1, 257u * devsim::BlockSize, 0)));
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(0, Bytes(4, 0)))),
            sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 00 00 00 00 00 00")));
}

// External storage is written in whole blocks: the last block of a file that ends inside it
// takes writes up to the block's end, while the end of the update checks the announced bytes.
TEST_F(ModuleTest, ExternalFileTakesItsLastBlockWholeAndIsCheckedOverItsLength) {
  const std::uint32_t length = devsim::BlockSize + 1000;
  Bytes filled = image(2 * devsim::BlockSize, 6);
  std::fill(filled.begin() + length, filled.end(), 0);
  const std::uint32_t crc = base::Crc32(std::span(filled).first(length));
  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileExSdata, 9, length, crc)));
  for (std::uint32_t at = 0; at < filled.size(); at += 256) {
    const Bytes chunk(filled.begin() + at, filled.begin() + at + 256);
    EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(at, chunk)), 18),
              sealed(Cat({Hex("5A 5A 01 02 00 00 00 08"), Be32(at), Be32(256)})));
  }
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(2 * devsim::BlockSize, Bytes(1, 0))), 18),
            sealed(Cat({Hex("5A 5A 01 02 00 00 00 08"), Be32(2 * devsim::BlockSize), Be32(0)})));
  EXPECT_EQ(exchange(frame(Op::EndUpdate, {})), sealed(Hex("5A 5A 01 04 00 00 00 01 00")));
  EXPECT_EQ(module.Record(devsim::FileExSdata), (devsim::FileRecord{9, length, crc}));
  EXPECT_EQ(module.BlockCrc(1), base::Crc32(std::span(filled).subspan(devsim::BlockSize)));
}

TEST_F(ModuleTest, RefusedWriteStoresNothingAndAnswersLengthZero) {
  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileMlib, 1, 512, 0)));
  exchange(frame(Op::Wipe, {devsim::FileMlib}));
  module.Arm(Fault::RefusedWrite());
  const Bytes chunk = image(256, 7);
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(0, chunk)), 18),
            sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 00 00 00 00 00 00")));
  EXPECT_TRUE(module.FileData(devsim::FileMlib).empty());
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(0, chunk)), 18),
            sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 00 00 00 00 01 00")));
  EXPECT_EQ(module.FileData(devsim::FileMlib), chunk);
}

// A refused announcement is answered "unavailable" with the fields echoed, and nothing is
// selected: the writes that follow store nothing and the end records nothing.
TEST_F(ModuleTest, RefusedUpdateSelectsNothingOnce) {
  const Bytes data = image(300, 8);
  const std::uint32_t crc = base::Crc32(data);
  const devsim::FileRecord before = module.Record(devsim::FileMlib);
  module.Arm(Fault::RefusedUpdate());
  // The scan's selection of the information block is no update and is left alone.
  EXPECT_EQ(exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileInfo, 0, 0, 0)))[8], 0x80);
  EXPECT_EQ(exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileMlib, 9, 300, crc))),
            sealed(Cat({Hex("5A 5A 01 03 00 00 00 12 81 03"), Be32(9), Be32(300), Be32(crc), Be32(256)})));
  EXPECT_EQ(exchange(frame(Op::WriteData, writeBody(0, Bytes(data.begin(), data.begin() + 256))), 18),
            sealed(Hex("5A 5A 01 02 00 00 00 08 00 00 00 00 00 00 00 00")));
  EXPECT_EQ(exchange(frame(Op::EndUpdate, {})), sealed(Hex("5A 5A 01 04 00 00 00 01 01")));
  EXPECT_EQ(module.Record(devsim::FileMlib), before);
  EXPECT_EQ(writeFile(devsim::FileMlib, data, 9, crc), 0);
  EXPECT_EQ(module.Record(devsim::FileMlib), (devsim::FileRecord{9, 300, crc}));
}

// A fault limited to a file passes over the answers about other files: the SetUpdate and Wipe
// naming another, and the requests while another is selected.
TEST_F(ModuleTest, FaultOnAFileWaitsForThatFile) {
  const Bytes data = image(300, 9);
  const std::uint32_t crc = base::Crc32(data);
  module.Arm(Fault::BadBlock().OnFile(devsim::FileExSlib));
  module.Arm(Fault::Silence().On(Op::Wipe).OnFile(devsim::FileExSlib));
  EXPECT_EQ(writeFile(devsim::FileMlib, data, 5, crc), 0);
  EXPECT_EQ(module.Record(devsim::FileMlib).version, 5u);
  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileExSlib, 6, 300, crc)));
  EXPECT_EQ(exchange(frame(Op::Wipe, {devsim::FileExSlib})), Bytes{});
  EXPECT_EQ(writeFile(devsim::FileExSlib, data, 6, crc, false), 1);
  EXPECT_EQ(writeFile(devsim::FileExSlib, data, 6, crc), 0);
  EXPECT_EQ(module.Record(devsim::FileExSlib).version, 6u);
}

TEST_F(ModuleTest, UserSampleDataLivesFromBlock256WithRealBlockCrcs) {
  const Bytes data = image(2 * devsim::BlockSize, 4);
  const std::uint32_t crc = base::Crc32(data);
  const Bytes block1(data.begin() + devsim::BlockSize, data.end());
  const Bytes erased(devsim::BlockSize, 0xFF);
  const auto blockCrc = [&](std::uint32_t block) {
    const Bytes answer = exchange(frame(Op::ReadExtStorageCRC32, Be32(block)));
    return answer.size() == 14 ? Bytes(answer.begin() + 8, answer.begin() + 12) : Bytes{};
  };

  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileExUserSdata, 0, 2 * devsim::BlockSize, crc)));
  // Only block 1 of the file is written; its offsets count from the file's start.
  for (std::uint32_t k = 0; k < devsim::BlockSize; k += 256) {
    exchange(
        frame(Op::WriteData, writeBody(devsim::BlockSize + k, Bytes(block1.begin() + k, block1.begin() + k + 256))),
        18);
  }
  EXPECT_EQ(blockCrc(256), Be32(base::Crc32(erased)));
  EXPECT_EQ(blockCrc(257), Be32(base::Crc32(block1)));
  EXPECT_EQ(exchange(frame(Op::EndUpdate, {})), sealed(Hex("5A 5A 01 04 00 00 00 01 01")));  // block 0 unwritten

  exchange(frame(Op::SetUpdate, setUpdateBody(devsim::FileExUserSdata, 0, 2 * devsim::BlockSize, crc)));
  for (std::uint32_t k = 0; k < devsim::BlockSize; k += 256) {
    exchange(frame(Op::WriteData, writeBody(k, Bytes(data.begin() + k, data.begin() + k + 256))), 18);
  }
  EXPECT_EQ(blockCrc(256), Be32(base::Crc32(Bytes(data.begin(), data.begin() + devsim::BlockSize))));
  EXPECT_EQ(exchange(frame(Op::EndUpdate, {})), sealed(Hex("5A 5A 01 04 00 00 00 01 00")));
  EXPECT_EQ(module.Record(devsim::FileExUserSdata), (devsim::FileRecord{0, 2 * devsim::BlockSize, crc}));
  EXPECT_EQ(module.ReadStorage(std::uint64_t{devsim::UserFirstBlock} * devsim::BlockSize, data.size()), data);
  // The sample data of file 0x80 is untouched.
  EXPECT_EQ(module.BlockCrc(0), base::Crc32(module.ReadStorage(0, devsim::BlockSize)));
  EXPECT_EQ(module.Record(devsim::FileExSdata).crc32, base::Crc32(module.ReadStorage(0, 2 * devsim::BlockSize)));

  // Wiping the user data erases its blocks and its entry, and nothing of file 0x80.
  const std::uint32_t sampleCrc = module.BlockCrc(0);
  exchange(frame(Op::Wipe, {devsim::FileExUserSdata}), 11);
  EXPECT_EQ(blockCrc(256), Be32(base::Crc32(erased)));
  EXPECT_EQ(module.Record(devsim::FileExUserSdata), devsim::FileRecord{});
  EXPECT_EQ(module.BlockCrc(0), sampleCrc);
}

TEST_F(ModuleTest, WipeOfTheVersionRecordZeroesEveryVersionAndKeepsTheImages) {
  const devsim::FileRecord fw = module.Record(devsim::FileFw);
  const Bytes fwData = module.FileData(devsim::FileFw);
  EXPECT_EQ(exchange(Hex("5A 5A 01 06 00 00 00 01 06 9C 24 00")), sealed(Hex("5A 5A 01 06 00 00 00 01 06")));
  for (std::uint8_t file : {devsim::FileFw, devsim::FileSlib, devsim::FileMlib, devsim::FileExSlib, devsim::FileExSdata,
                            devsim::FileExUserSdata}) {
    EXPECT_EQ(module.Record(file).version, 0u) << static_cast<int>(file);
  }
  EXPECT_EQ(module.Record(devsim::FileFw).length, fw.length);
  EXPECT_EQ(module.Record(devsim::FileFw).crc32, fw.crc32);
  EXPECT_EQ(module.FileData(devsim::FileFw), fwData);

  // A later update records its version again.
  const Bytes data = image(100, 5);
  EXPECT_EQ(writeFile(devsim::FileMlib, data, 0x00040000, base::Crc32(data)), 0);
  EXPECT_EQ(module.Record(devsim::FileMlib).version, 0x00040000u);
  EXPECT_EQ(module.Record(devsim::FileFw).version, 0u);
}

TEST_F(ModuleTest, ActiveUpdateAnswersThenLeavesDownloadMode) {
  EXPECT_EQ(exchange(Hex("5A 5A 01 05 00 00 00 00 F2 9C")), Hex("5A 5A 01 05 00 00 00 00 F2 9C"));
  EXPECT_EQ(module.CurrentMode(), devsim::Mode::Normal);
  EXPECT_EQ(exchange(frame(Op::ReadSystemInfo, Be32(0))), Bytes{});
  EXPECT_EQ(module.Stats().unanswered, 14u);  // the open handle stays, silent
  EXPECT_THAT(*module.Driver()->ListPorts(), ElementsAre());
  EXPECT_THAT(module.MidiOutputs(), ElementsAre("TARVO:TARVO MIDI 1 20:0"));
}

TEST_F(ModuleTest, RebootAnswersAndComesBackInDownloadModeAfterItsDelay) {
  devsim::Module slow({.mode = devsim::Mode::Download, .restartDelay = 10min});
  port = openPort(slow);
  ASSERT_FALSE(port->SetReadTimeout(20ms));
  EXPECT_EQ(exchange(Hex("5A 5A 01 08 00 00 00 00 DF 5D")), Hex("5A 5A 01 08 00 00 00 00 DF 5D"));
  EXPECT_EQ(slow.CurrentMode(), devsim::Mode::Restarting);
  EXPECT_EQ(exchange(frame(Op::ReadSystemInfo, Be32(0))), Bytes{});

  // With no delay it answers again at once.
  EXPECT_EQ(exchange(Hex("5A 5A 01 08 00 00 00 00 DF 5D")), Bytes{});
  devsim::Module quick(downloadMode);
  port = openPort(quick);
  ASSERT_FALSE(port->SetReadTimeout(20ms));
  exchange(Hex("5A 5A 01 08 00 00 00 00 DF 5D"));
  EXPECT_EQ(quick.CurrentMode(), devsim::Mode::Download);
  EXPECT_EQ(exchange(frame(Op::ReadSystemInfo, Be32(1))).size(), 18u);
}

TEST(ModuleModes, HandleKeptThroughNormalModeIsSilentUntilDownloadModeReturns) {
  devsim::Module module(downloadMode);
  auto port = openPort(module);
  ASSERT_NE(port, nullptr);
  ASSERT_FALSE(port->SetReadTimeout(20ms));
  module.Restart(devsim::Mode::Normal);
  EXPECT_EQ(module.Driver()->Open("/dev/ttyACM0", 115200).error().message(), "Serial port not found");
  ASSERT_FALSE(port->Write(Hex("5A 5A 01 07 00 00 00 04 00 00 00 00 1A 36")));
  EXPECT_EQ(drain(*port), Bytes{});
  module.Restart(devsim::Mode::Download);
  ASSERT_FALSE(port->Write(Hex("5A 5A 01 07 00 00 00 04 00 00 00 00 1A 36")));
  EXPECT_EQ(drain(*port).size(), 18u);
}

TEST_F(ModuleTest, IgnoresFramesItCannotTakeAndFindsTheNextHeader) {
  Bytes badCrc = frame(Op::ReadSystemInfo, Be32(0));
  badCrc.back() ^= 1;
  const struct {
    const char* name;
    Bytes request;
    std::uint64_t devsim::Counters::*counter;
  } ignored[] = {
      {"wrong CRC", badCrc, &devsim::Counters::badCrc},
      {"another address", frame(0x07, Be32(0), 2), &devsim::Counters::foreign},
      {"unknown opcode", frame(0x0A, {}), &devsim::Counters::malformed},
      {"body of the wrong size", frame(Op::Reboot, {1}), &devsim::Counters::malformed},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = module.Stats().*c.counter;
    EXPECT_EQ(exchange(c.request), Bytes{});
    EXPECT_EQ(module.Stats().*c.counter, before + 1);
  }
  // Stray bytes, a lone header byte and a claimed body too long to be ours are skipped.
  const Bytes request = frame(Op::ReadSystemInfo, Be32(1));
  EXPECT_EQ(exchange(Cat({Hex("00 5A 13 5A 5A 01 07 FF FF FF FF"), request})).size(), 18u);
  EXPECT_EQ(module.Stats()[Op::ReadSystemInfo], 1u);
}

TEST_F(ModuleTest, RequestSplitAcrossWritesIsAnsweredOnceWhole) {
  const Bytes request = Hex("5A 5A 01 07 00 00 00 04 00 00 00 01 DB F6");
  EXPECT_EQ(sealed(Bytes(request.begin(), request.end() - 2)), request);
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    EXPECT_EQ(exchange(Bytes{request[i]}), Bytes{});
  }
  const Bytes answer = exchange(Bytes{request.back()});
  EXPECT_EQ(answer, sealed(Cat({Hex("5A 5A 01 07 00 00 00 08 00 00 00 01"), Le32(module.System().bootloaderVersion)})));
}

TEST_F(ModuleTest, FaultsSpoilTheBytesTheyName) {
  const Bytes request = frame(Op::ReadSystemInfo, Be32(0));
  const Bytes good = sealed(Hex("5A 5A 01 07 00 00 00 08 00 00 00 00 01 00 02 00"));
  const auto withCrc = [](Bytes head, std::uint16_t crc) {
    head.push_back(static_cast<std::uint8_t>(crc));
    head.push_back(static_cast<std::uint8_t>(crc >> 8));
    return head;
  };
  const Bytes body(good.begin(), good.end() - 2);
  const std::uint16_t crc = devsim::Crc16(body);
  const struct {
    const char* name;
    Fault fault;
    Bytes answer;
  } cases[] = {
      {"silence", Fault::Silence(), {}},
      {"wrong header", Fault::WrongHeader(0x1234), sealed(Hex("12 34 01 07 00 00 00 08 00 00 00 00 01 00 02 00"))},
      {"wrong address", Fault::WrongAddress(2), sealed(Hex("5A 5A 02 07 00 00 00 08 00 00 00 00 01 00 02 00"))},
      {"wrong opcode", Fault::WrongOpcode(0x7F), sealed(Hex("5A 5A 01 7F 00 00 00 08 00 00 00 00 01 00 02 00"))},
      {"corrupted CRC", Fault::CorruptCrc(), withCrc(body, static_cast<std::uint16_t>(~crc))},
      {"swapped CRC", Fault::SwappedCrc(), withCrc(body, static_cast<std::uint16_t>(crc << 8 | crc >> 8))},
      {"slow wipe leaves other commands alone", Fault::SlowWipe(10min), good},
      {"bad block leaves other commands alone", Fault::BadBlock(), good},
      {"refused write leaves other commands alone", Fault::RefusedWrite(), good},
      {"refused update leaves other commands alone", Fault::RefusedUpdate(), good},
      {"limited to a file nothing is about", Fault::Silence().OnFile(devsim::FileFw), good},
      {"limited to another command", Fault::Silence().On(Op::WriteData), good},
  };
  ASSERT_NE(crc >> 8, crc & 0xFF);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module.ClearFaults();
    module.Arm(c.fault);
    EXPECT_EQ(exchange(request), c.answer);
    EXPECT_EQ(exchange(request), good);  // armed for one answer
  }
}

TEST_F(ModuleTest, FaultsCountTheirAnswersAndCombine) {
  const Bytes request = frame(Op::ReadSystemInfo, Be32(0));
  const Bytes good = sealed(Hex("5A 5A 01 07 00 00 00 08 00 00 00 00 01 00 02 00"));
  module.Arm(Fault::Silence().On(Op::ReadSystemInfo).Times(2));
  EXPECT_EQ(exchange(frame(Op::Reboot, {})).size(), 10u);  // not its command, not counted
  EXPECT_EQ(exchange(request), Bytes{});
  EXPECT_EQ(exchange(request), Bytes{});
  EXPECT_EQ(exchange(request), good);

  module.Arm(Fault::WrongAddress(9).Always());
  module.Arm(Fault::WrongHeader(0xA5A5));
  EXPECT_EQ(exchange(request), sealed(Hex("A5 A5 09 07 00 00 00 08 00 00 00 00 01 00 02 00")));
  EXPECT_EQ(exchange(request), sealed(Hex("5A 5A 09 07 00 00 00 08 00 00 00 00 01 00 02 00")));
  EXPECT_EQ(exchange(request), sealed(Hex("5A 5A 09 07 00 00 00 08 00 00 00 00 01 00 02 00")));
  module.ClearFaults();
  EXPECT_EQ(exchange(request), good);
}

TEST_F(ModuleTest, SilencedRequestIsStillCarriedOut) {
  module.Arm(Fault::Silence().On(Op::Wipe));
  EXPECT_EQ(exchange(frame(Op::Wipe, {devsim::FileVersions})), Bytes{});
  EXPECT_EQ(module.Record(devsim::FileFw).version, 0u);
}

TEST_F(ModuleTest, SlowWipeAnswersOnlyAfterItsDelay) {
  module.Arm(Fault::SlowWipe(600ms));
  ASSERT_FALSE(port->Write(frame(Op::Wipe, {devsim::FileExSlib})));
  std::uint8_t buf[32];
  EXPECT_EQ(port->Read(buf), 0u);  // 20 ms: nothing yet
  ASSERT_FALSE(port->SetReadTimeout(60s));
  Bytes answer;
  while (answer.size() < 11) {
    auto n = port->Read(buf);
    ASSERT_TRUE(n.has_value());
    answer.insert(answer.end(), buf, buf + *n);
  }
  EXPECT_EQ(answer, sealed(Hex("5A 5A 01 06 00 00 00 01 04")));
}

TEST_F(ModuleTest, SilenceMidAnswerDeliversItsFirstBytesThenNothing) {
  module.Arm(Fault::SilentAfter(5).On(Op::ReadSystemInfo));
  const Bytes request = frame(Op::ReadSystemInfo, Be32(0));
  EXPECT_THAT(exchange(request), ElementsAre(0x5A, 0x5A, 0x01, 0x07, 0x00));
  // Still there and answering: the reads only time out, and the next request gets all of its answer.
  std::uint8_t buf[32];
  EXPECT_EQ(port->Read(buf), 0u);
  EXPECT_TRUE(module.Attached());
  EXPECT_EQ(exchange(request, 18).size(), 18u);
}

// A read's own limit ends its wait before a long read timeout does; what has arrived still comes.
TEST_F(ModuleTest, ReadUntilEndsTheWaitAtItsLimit) {
  ASSERT_FALSE(port->SetReadTimeout(60s));
  std::uint8_t buf[32];
  auto quiet = std::async(std::launch::async, [&] { return port->ReadUntil(buf, ota::Port::Clock::now() + 50ms); });
  ASSERT_EQ(quiet.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(quiet.get(), 0u);
  ASSERT_FALSE(port->Write(frame(Op::Reboot, {})));
  EXPECT_EQ(port->ReadUntil(buf, ota::Port::Clock::now() - 1s), 10u) << "bytes already there";
}

TEST_F(ModuleTest, RemovalMidAnswerDeliversItsFirstBytesThenFails) {
  module.Arm(Fault::RemovedAfter(5));
  ASSERT_FALSE(port->Write(frame(Op::ReadSystemInfo, Be32(0))));
  std::uint8_t buf[32];
  auto n = port->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_THAT(Bytes(buf, buf + *n), ElementsAre(0x5A, 0x5A, 0x01, 0x07, 0x00));
  for (int i = 0; i < 2; ++i) {
    auto r = port->Read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Other error: Input/output error");
  }
  EXPECT_EQ(port->Write(frame(Op::Reboot, {})).message(), "Other error: Input/output error");
  EXPECT_EQ(port->ResetInputBuffer().message(), "Other error: Input/output error");
  EXPECT_FALSE(module.Attached());

  auto driver = module.Driver();
  EXPECT_THAT(*driver->ListPorts(), ElementsAre());
  EXPECT_EQ(driver->Open("/dev/ttyACM0", 115200).error().message(), "Serial port not found");
  EXPECT_FALSE(port->Close());
  EXPECT_EQ(port->Close().message(), "Port has been closed");

  module.Attach(devsim::Mode::Download);
  auto again = openPort(module);
  ASSERT_NE(again, nullptr);
  ASSERT_FALSE(again->SetReadTimeout(20ms));
  ASSERT_FALSE(again->Write(frame(Op::ReadSystemInfo, Be32(0))));
  EXPECT_EQ(drain(*again).size(), 18u);
}

TEST(ModuleRemoval, RemoveWakesAWaitingReadWithTheError) {
  devsim::Module module(downloadMode);
  auto port = openPort(module);
  ASSERT_FALSE(port->SetReadTimeout(0ms));  // waits for ever
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t buf[8];
    return port->Read(buf);
  });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  module.Remove();
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Other error: Input/output error");
}

TEST(ModulePorts, ListsTheSystemsPortsAndOnlyItsOwnAnswers) {
  devsim::Module module({.mode = devsim::Mode::Download, .portName = "COM7", .serialPorts = {"COM1", "COM7", "ttyS0"}});
  auto driver = module.Driver();
  EXPECT_THAT(*driver->ListPorts(), ElementsAre("COM1", "COM7", "ttyS0"));
  for (const char* name : {"COM1", "ttyS0"}) {
    SCOPED_TRACE(name);
    auto port = openPort(module, name);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->Name(), name);
    ASSERT_FALSE(port->SetReadTimeout(20ms));
    ASSERT_FALSE(port->Write(frame(Op::ReadSystemInfo, Be32(0))));
    EXPECT_EQ(drain(*port), Bytes{});
  }
  auto port = openPort(module, "COM7");
  ASSERT_FALSE(port->SetReadTimeout(20ms));
  ASSERT_FALSE(port->Write(frame(Op::ReadSystemInfo, Be32(0))));
  EXPECT_EQ(drain(*port).size(), 18u);

  module.Remove();
  EXPECT_THAT(*driver->ListPorts(), ElementsAre("COM1", "ttyS0"));
  EXPECT_EQ(driver->Open("nope", 115200).error().message(), "Serial port not found");
  EXPECT_EQ(driver->Open("COM1", 0).error().message(), "Port speed invalid or not supported");
}

TEST(ModulePorts, AHandleNeverReachesALaterOpening) {
  devsim::Module module(downloadMode);
  auto driver = module.Driver();
  auto first = openPort(module);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(driver->Open("/dev/ttyACM0", 115200).error().message(), "Serial port busy");
  ASSERT_FALSE(first->Write(frame(Op::ReadSystemInfo, Be32(0))));  // answer left unread
  ASSERT_FALSE(first->Close());

  auto second = openPort(module);
  ASSERT_NE(second, nullptr);
  ASSERT_FALSE(second->SetReadTimeout(20ms));
  EXPECT_EQ(drain(*second), Bytes{});  // nothing of the first opening
  std::uint8_t buf[4];
  for (const base::Error& err : {first->Write(Bytes{1}), first->SetReadTimeout(1ms), first->ResetInputBuffer(),
                                 first->ResetOutputBuffer(), first->Close(), first->Read(buf).error()}) {
    EXPECT_EQ(err.message(), "Port has been closed");
  }
  ASSERT_FALSE(second->Write(frame(Op::ReadSystemInfo, Be32(0))));
  EXPECT_EQ(drain(*second).size(), 18u);
  EXPECT_EQ(second->SetReadTimeout(-1ms).message(), "Timeout value invalid or not supported");
}

TEST(ModulePorts, CloseFromAnotherThreadWakesAWaitingRead) {
  devsim::Module module(downloadMode);
  auto port = openPort(module);
  ASSERT_FALSE(port->SetReadTimeout(0ms));
  auto read = std::async(std::launch::async, [&] {
    std::uint8_t buf[8];
    return port->Read(buf);
  });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(port->Close());
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Port has been closed");
}

TEST_F(ModuleTest, ReadTimesOutEmptyAndOnlyArrivedBytesAreFlushed) {
  std::uint8_t buf[32];
  EXPECT_EQ(port->Read(buf), 0u);

  // An answer still in flight survives a flush made right after the write, as the host's Wipe
  // relies on; one already being read is dropped by it.
  ASSERT_FALSE(port->Write(frame(Op::ReadSystemInfo, Be32(0))));
  ASSERT_FALSE(port->ResetInputBuffer());
  ASSERT_FALSE(port->ResetOutputBuffer());
  EXPECT_EQ(drain(*port).size(), 18u);

  ASSERT_FALSE(port->Write(frame(Op::ReadSystemInfo, Be32(0))));
  EXPECT_EQ(port->Read(std::span(buf, 4)), 4u);
  ASSERT_FALSE(port->ResetInputBuffer());
  EXPECT_EQ(drain(*port), Bytes{});
}

TEST(ModuleLink, ThrottledLinkPacesTheAnswer) {
  // The 14-byte request alone takes 0.7 s.
  devsim::Module module({.mode = devsim::Mode::Download, .linkSpeed = 20});
  auto port = openPort(module);
  ASSERT_FALSE(port->SetReadTimeout(20ms));
  ASSERT_FALSE(port->Write(frame(Op::ReadSystemInfo, Be32(0))));
  std::uint8_t buf[32];
  EXPECT_EQ(port->Read(buf), 0u);  // the request has not even reached the device
  ASSERT_FALSE(port->SetReadTimeout(10s));
  Bytes answer;
  int reads = 0;
  while (answer.size() < 18) {
    auto n = port->Read(buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    answer.insert(answer.end(), buf, buf + *n);
    ++reads;
  }
  EXPECT_EQ(answer, sealed(Hex("5A 5A 01 07 00 00 00 08 00 00 00 00 01 00 02 00")));
  EXPECT_GT(reads, 1);

  module.SetLinkSpeed(0);
  ASSERT_FALSE(port->Write(frame(Op::ReadSystemInfo, Be32(0))));
  EXPECT_EQ(port->Read(buf), 18u);
}

TEST(ModuleRecording, KeepsEveryWrittenByte) {
  devsim::Module module(downloadMode);
  auto port = openPort(module);
  module.RecordWrites(true);
  const Bytes wipe = Hex("5A 5A 01 06 00 00 00 01 06 9C 24 00");
  ASSERT_FALSE(port->Write(wipe));
  ASSERT_FALSE(port->Write(Bytes{0x42}));
  EXPECT_EQ(module.TakeWrites(), Cat({wipe, {0x42}}));
  EXPECT_EQ(module.TakeWrites(), Bytes{});
  EXPECT_EQ(module.Stats().strayBytes, 2u);  // the zero after the wipe's CRC, and 0x42
}

}  // namespace
