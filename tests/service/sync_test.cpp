// "userLibSync" as the page sends it, over a real WebSocket client, against the simulated module:
// the user's kits into file 4, the user's samples into the storage from block 256.

#include "service/sync.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/crc32.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/pattern.hpp"
#include "factoryLib/factlibdefault.hpp"
#include "factoryLib/factorylib.hpp"
#include "factoryLib/wavelib.hpp"
#include "fw/firmware.hpp"
#include "fw/fw_support.hpp"
#include "fw/page_support.hpp"
#include "fw/writer.hpp"
#include "service/library.hpp"
#include "soundLib/soundlib.hpp"
#include "support/process.hpp"
#include "support/serial_lock.hpp"
#include "support/wav.hpp"
#include "support/workdir.hpp"

using namespace std::chrono_literals;
using namespace fwtest;
using devsim::Fault;
using devsim::Op;
using testsupport::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// A kit named `name` whose pads 1, 2, ... play the named samples; the other pads are empty.
std::string kitJson(std::string_view name, const std::vector<std::string>& samples) {
  std::string pads;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string sample = i < samples.size() ? samples[i] : "";
    if (i) pads += ",";
    pads += R"({"keyValue":0,"Samples":[{"name":")" + sample + R"(","velLow":0,"velHi":127,"loop":false}]})";
  }
  return R"({"name":")" + std::string(name) + R"(","pads":[)" + pads + "]}";
}

std::string libJson(const std::vector<std::string>& kits) {
  std::string all;
  for (const auto& k : kits) all += (all.empty() ? "" : ",") + k;
  return R"({"name":"mine","version":"1","kits":[)" + all + "]}";
}

// The requests of each update, split at its announcement; the update of `file`.
std::vector<Request> UpdateOf(const std::vector<Request>& all, std::uint8_t file) {
  std::vector<Request> out;
  bool in = false;
  for (const auto& r : all) {
    if (r.op == static_cast<std::uint8_t>(Op::SetUpdate)) in = r.body.size() > 1 && r.body[1] == file;
    if (in) out.push_back(r);
  }
  return out;
}

// The status as a page sees it; progress broadcasts that come first are passed over.
service::DeviceStatus StatusOf(WsClient& c) {
  service::DeviceStatus status;
  const std::string payload = AskPage(c, "getDevStatus");
  EXPECT_FALSE(base::json::DecodeOver(payload, status)) << payload;
  return status;
}

// The payloads of the sync's own messages, progress broadcasts left out.
std::vector<std::string> SyncPayloads(const std::vector<service::Command>& all) {
  std::vector<std::string> out;
  for (const auto& c : all) {
    if (c.command == "userLibSync") out.push_back(c.payload);
  }
  return out;
}

class UserLibSync : public ModuleFixture {
 protected:
  UserLibSync() : ModuleFixture({.mode = devsim::Mode::Download, .restartDelay = 50ms}) {}

  void SetUp() override {
    ModuleFixture::SetUp();
    in_.emplace(dir_.path());
    service::loadLibraries();
    page_.emplace(Connect());
  }
  void TearDown() override {
    page_.reset();
    in_.reset();
    ModuleFixture::TearDown();
  }

  WsClient& page() { return *page_; }

  // A sample of `bytes` bytes of sound, imported as the page imports it.
  std::string Import(const std::string& name, std::size_t bytes, unsigned seed) {
    const std::string sound = testsupport::Pattern(bytes, seed);
    const std::string payload =
        base::json::Encode(factoryLib::PayloadWaveFile{name, base::Base64Encode(testsupport::Wav(sound))}).value();
    EXPECT_EQ(AskPage(page(), "waveImport", payload), "ok") << name;
    return sound;
  }
  void Save(const std::vector<std::string>& kits) { EXPECT_EQ(AskPage(page(), "libSave", libJson(kits)), ""); }

  // Every message of one sync up to its last ("done", "failed: ..." or "busy").
  std::vector<service::Command> Sync(WsClient& c) {
    SendCommand(c, "userLibSync");
    std::vector<service::Command> got;
    for (;;) {
      auto m = c.Recv(60s);
      if (!m) {
        ADD_FAILURE() << "the sync ended without a last answer: " << m.error().message();
        return got;
      }
      got.push_back(decode(*m));
      const auto& last = got.back();
      if (last.command == "userLibSync" &&
          (last.payload == "done" || last.payload == "busy" || last.payload.starts_with("failed: "))) {
        return got;
      }
    }
  }
  std::vector<service::Command> Sync() { return Sync(page()); }

  // The module holds what the sync made: the merged image (./libData) as file 4, announced with
  // the image's version and CRC-32, and waveLibData filled to whole blocks from block 256.
  void ExpectModuleHoldsTheLibrary() {
    const Bytes image = FileBytes(factoryLib::libDataPath);
    EXPECT_EQ(module_.FileData(devsim::FileExSlib), image);
    EXPECT_EQ(module_.Record(devsim::FileExSlib).version, service::userLibImageVersion);
    EXPECT_EQ(module_.Record(devsim::FileExSlib).crc32, base::Crc32(image));
    Bytes data =
        std::filesystem::exists(factoryLib::waveLibDataPath) ? FileBytes(factoryLib::waveLibDataPath) : Bytes{};
    data.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
    EXPECT_EQ(module_.ReadStorage(kUserBase, data.size()), data);
  }

  void ExpectFreeAndConnected() {
    const service::DeviceStatus s = StatusOf(page());
    EXPECT_EQ(s.Stat, "connected");
    EXPECT_EQ(s.UpdateProcess, 0);
    EXPECT_EQ(ota::serialPort(), nullptr);
    EXPECT_TRUE(testsupport::SerialPortFree());
  }

  std::optional<testsupport::EnterDir> in_;
  std::optional<WsClient> page_;
};

// Progress values of one stage: from 0, never falling, ending at 100.
void ExpectStage(const std::vector<std::string>& values) {
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), "0");
  EXPECT_EQ(values.back(), "100");
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LE(std::stoi(values[i - 1]), std::stoi(values[i]));
}

TEST_F(UserLibSync, KitsAndSamplesReachTheModuleInOrder) {
  Import("kick.wav", 150'000, 1);
  Import("snare.wav", 60'000, 2);
  Save({kitJson("Rock", {"kick.wav", "snare.wav"}), kitJson("Jazz", {"", "snare.wav"})});

  const auto got = Sync();
  const auto payloads = SyncPayloads(got);
  ASSERT_GE(payloads.size(), 6u);
  EXPECT_EQ(payloads.front(), "start");
  EXPECT_EQ(payloads.back(), "done");
  const auto firstEnd = std::find(payloads.begin(), payloads.end(), "100");
  ASSERT_NE(firstEnd, payloads.end());
  ExpectStage({payloads.begin() + 1, firstEnd + 1});
  // The data: 212,992 bytes, two blocks, each announced before it is compared.
  EXPECT_THAT(std::vector(firstEnd + 1, payloads.end() - 1), ElementsAre("0", "0", "50", "100"));
  // Every value also went to every page, each before its relayed copy.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& c) { return c.command == "updateProgress"; }),
            static_cast<long>(payloads.size() - 2));

  ExpectModuleHoldsTheLibrary();
  factoryLib::FactoryLib onModule;
  ASSERT_FALSE(factoryLib::DecodeImage(module_.FileData(devsim::FileExSlib), onModule));
  ASSERT_EQ(onModule.Presets->size(), 32u);
  EXPECT_EQ((*onModule.Presets)[30].Name, "Rock");
  EXPECT_EQ((*onModule.Presets)[31].Name, "Jazz");
  EXPECT_EQ((*onModule.Presets)[31].Preset, 32);
  EXPECT_EQ(onModule.Insts->back().Name, "Jazz-02");
  EXPECT_EQ(onModule.Samples->back().Offset, (kUserBase + 151'552) / 2);  // snare after kick's 151,552 bytes
  ExpectFreeAndConnected();
  EXPECT_TRUE(WaitForLog("FactoryLibSync"));
  EXPECT_TRUE(WaitForLog("User slib UpdateProgress done"));
  EXPECT_TRUE(WaitForLog("Added 49152 bytes of padding to align waveLibData to 131072 bytes"));
  EXPECT_TRUE(WaitForLog("User sdata UpdateProgress done"));
}

TEST_F(UserLibSync, AnEmptyLibraryWritesTheDefaultImage) {
  const auto payloads = SyncPayloads(Sync());
  EXPECT_EQ(payloads.back(), "done");
  const Bytes image = module_.FileData(devsim::FileExSlib);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), factoryLib::factLibDataDefault.begin(),
                         factoryLib::factLibDataDefault.end()));
  ExpectModuleHoldsTheLibrary();
}

// The data file as it stands is sent filled to whole blocks; without one (after "waveEmpty")
// the library has no samples: a module that holds none either is not written at all, and the
// sync still ends with "done".
TEST_F(UserLibSync, TheDataGoesFilledToWholeBlocks) {
  const struct {
    const char* name;
    std::optional<std::size_t> length;
    std::uint32_t announced;
    const char* paddingLine;
  } cases[] = {
      {"no data file", std::nullopt, 0, nullptr},
      {"200,000 bytes", 200'000, 262'144, "Added 62144 bytes of padding to align waveLibData to 131072 bytes"},
      {"two whole blocks", 262'144, 262'144, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(service::libMu);
      std::filesystem::remove(factoryLib::waveLibDataPath);
      if (c.length) {
        std::ofstream(factoryLib::waveLibDataPath, std::ios::binary) << testsupport::Pattern(*c.length, 7);
      }
    }
    (void)Sent();
    const auto paddingLines = [this] {
      const auto lines = LogMessages();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Added "); });
    };
    const auto paddedBefore = paddingLines();
    EXPECT_EQ(SyncPayloads(Sync()).back(), "done");
    const auto data = UpdateOf(Sent(), fw::fileExUserSdata);
    if (!c.length) {
      EXPECT_THAT(data, IsEmpty());
    } else {
      ASSERT_FALSE(data.empty());
      EXPECT_EQ(Be32At(data.front().body, 6), c.announced);  // status, file, version, then the length
    }
    ExpectModuleHoldsTheLibrary();
    EXPECT_EQ(paddingLines() - paddedBefore, c.paddingLine ? 1 : 0);
    if (c.paddingLine) {
      EXPECT_TRUE(WaitForLog(c.paddingLine));
    }
  }
}

// A sync after one sample was replaced by one of the same length compares every block and
// rewrites only those the sample lies in; the image, whose addresses did not change, equals the
// module's and is not sent at all.
TEST_F(UserLibSync, ARepeatedSyncRewritesOnlyTheBlocksThatChanged) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < 4; ++i) {
    names.push_back("s" + std::to_string(i) + ".wav");
    Import(names.back(), 100'000, 10 + i);  // 100,352 bytes each in the data file
  }
  Save({kitJson("Four", names)});
  ASSERT_EQ(SyncPayloads(Sync()).back(), "done");
  (void)Sent();

  // The last sample (bytes 301,056 to 401,407: blocks 2 and 3) replaced by another sound.
  EXPECT_EQ(AskPage(page(), "waveDelete", "s3.wav"), "ok");
  Import("s3.wav", 100'000, 99);
  Save({kitJson("Four", names)});
  ASSERT_EQ(SyncPayloads(Sync()).back(), "done");

  const auto sent = Sent();
  const auto data = UpdateOf(sent, fw::fileExUserSdata);
  std::set<std::uint32_t> written;
  for (std::uint32_t at : FirstWords(data, Op::WriteData)) written.insert(at / kBlock);
  EXPECT_THAT(written, ElementsAre(2u, 3u));
  EXPECT_EQ(Only(data, Op::WriteData).size(), 2u * kBlock / fw::fwWriteFrameLength);
  // Four compared before anything is written, the two rewritten read back.
  EXPECT_THAT(FirstWords(sent, Op::ReadExtStorageCRC32), ElementsAre(256u, 257u, 258u, 259u, 258u, 259u));
  EXPECT_THAT(UpdateOf(sent, fw::fileExSlib), IsEmpty());
  ExpectModuleHoldsTheLibrary();
}

// The messages of one command among everything a sync sent.
std::vector<std::string> PayloadsOf(const std::vector<service::Command>& all, std::string_view command) {
  std::vector<std::string> out;
  for (const auto& c : all) {
    if (c.command == command) out.push_back(c.payload);
  }
  return out;
}

// A sync sends only what differs from what the module reports, and tells the page so before it
// writes: nothing at all when the module already holds this library (no announcement, wipe,
// write or end: the block CRCs and the module's records are only read), only the image and the
// new sample's blocks after one import.
TEST_F(UserLibSync, OnlyWhatDiffersFromTheModuleIsWritten) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < 5; ++i) {
    names.push_back("s" + std::to_string(i) + ".wav");
    Import(names.back(), 100'000, 20 + i);  // 100,352 bytes each: five samples in four blocks
  }
  Save({kitJson("Five", names)});
  ASSERT_EQ(SyncPayloads(Sync()).back(), "done");
  ExpectModuleHoldsTheLibrary();

  const struct {
    const char* name;
    std::function<void()> change;
    bool image;                      // file 4 written
    std::set<std::uint32_t> blocks;  // data blocks written
    bool dataUpdate;                 // file 129 announced and ended
    std::uint32_t totalBlocks;
  } cases[] = {
      {"nothing changed", [] {}, false, {}, false, 4},
      // 501,760 bytes to 602,112: the sixth sample lies in blocks 3 and 4, the fifth block new.
      {"one new sample on a pad",
       [&] {
         names.push_back("s5.wav");
         Import("s5.wav", 100'000, 40);
         Save({kitJson("Five", names)});
       },
       true,
       {3u, 4u},
       true,
       5},
      {"then nothing again", [] {}, false, {}, false, 5},
      // The last sample deleted and its pad emptied: the image changes, and of the data only
      // block 3, whose end the sample filled and the zero fill now does; block 4 is no longer sent.
      {"the last sample deleted",
       [&] {
         EXPECT_EQ(AskPage(page(), "waveDelete", "s5.wav"), "ok");
         names.pop_back();
         Save({kitJson("Five", names)});
       },
       true,
       {3u},
       true,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    (void)Sent();
    const devsim::Counters before = module_.Stats();
    const auto dumps = [] {
      std::vector<ino_t> ids;
      for (const char* path : {factoryLib::libDataPath, factoryLib::libMergeJsonPath, factoryLib::libJsonPath}) {
        struct stat st {};
        ids.push_back(::stat(path, &st) == 0 ? st.st_ino : 0);
      }
      return ids;
    };
    const auto dumpsBefore = dumps();
    const auto got = Sync();
    const auto sent = Sent();
    const devsim::Counters after = module_.Stats();
    ASSERT_EQ(SyncPayloads(got).back(), "done");

    // What the module was asked to do.
    const auto image = UpdateOf(sent, fw::fileExSlib);
    const auto data = UpdateOf(sent, fw::fileExUserSdata);
    EXPECT_EQ(!image.empty(), c.image);
    EXPECT_EQ(!data.empty(), c.dataUpdate);
    EXPECT_EQ(Only(sent, Op::Wipe).size(), c.image ? 1u : 0u);
    std::set<std::uint32_t> written;
    for (std::uint32_t at : FirstWords(data, Op::WriteData)) written.insert(at / kBlock);
    EXPECT_EQ(written, c.blocks);
    const std::uint64_t imageChunks = c.image ? (module_.FileData(devsim::FileExSlib).size() + 255) / 256 : 0;
    EXPECT_EQ(after[Op::WriteData] - before[Op::WriteData], imageChunks + c.blocks.size() * (kBlock / 256));
    EXPECT_EQ(after[Op::EndUpdate] - before[Op::EndUpdate], (c.image ? 1u : 0u) + (c.dataUpdate ? 1u : 0u));
    // Every block compared once, each rewritten one read back once.
    EXPECT_EQ(after[Op::ReadExtStorageCRC32] - before[Op::ReadExtStorageCRC32], c.totalBlocks + c.blocks.size());

    // The page heard the plan before any progress, and the stages' progress ends at 100 each.
    const auto plans = PayloadsOf(got, "userLibSyncPlan");
    ASSERT_EQ(plans.size(), 1u);
    service::SyncPlan plan;
    ASSERT_FALSE(base::json::DecodeOver(plans.front(), plan)) << plans.front();
    EXPECT_EQ(plan.Image, c.image);
    EXPECT_EQ(plan.Blocks, c.blocks.size());
    EXPECT_EQ(plan.TotalBlocks, c.totalBlocks);
    EXPECT_EQ(plan.Bytes, (c.image ? module_.FileData(devsim::FileExSlib).size() : 0) + c.blocks.size() * kBlock);
    const bool anything = c.image || !c.blocks.empty();
    EXPECT_EQ(plan.Seconds > 0, anything);
    const auto planAt =
        std::find_if(got.begin(), got.end(), [](const auto& m) { return m.command == "userLibSyncPlan"; });
    const auto firstValue = std::find_if(
        got.begin(), got.end(), [](const auto& m) { return m.command == "userLibSync" && m.payload != "start"; });
    EXPECT_LT(planAt, firstValue);
    const auto payloads = SyncPayloads(got);
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), "100"), 2);
    if (!c.image) {
      // Straight to 100: the image stage sends no other value.
      ASSERT_GE(payloads.size(), 2u);
      EXPECT_EQ(payloads[1], "100");
    }
    // The time left, told while the writes run, reaches 0 before "done".
    const auto left = PayloadsOf(got, "userLibSyncLeft");
    if (anything) {
      ASSERT_FALSE(left.empty());
      EXPECT_EQ(left.back(), "0");
    } else {
      EXPECT_THAT(left, IsEmpty());
    }
    ExpectModuleHoldsTheLibrary();
    EXPECT_EQ(module_.Record(devsim::FileExUserSdata).length, c.totalBlocks * kBlock);
    // The side files are replaced only when the image they describe changed; lib.json never.
    const auto dumpsAfter = dumps();
    EXPECT_EQ(dumpsAfter[0] != dumpsBefore[0], c.image);
    EXPECT_EQ(dumpsAfter[1] != dumpsBefore[1], c.image);
    EXPECT_EQ(dumpsAfter[2], dumpsBefore[2]);
  }
}

// A device write that ends without 100 ends the sync with its error: no "done", the device free
// and "connected" again, and the next sync succeeds.
TEST_F(UserLibSync, AFailedWriteAnswersFailedAndTheNextSyncSucceeds) {
  Import("kick.wav", 150'000, 1);
  Save({kitJson("Rock", {"kick.wav"})});
  const struct {
    const char* name;
    std::function<void(devsim::Module&)> fault;
    std::size_t imageStagesDone;  // 100s relayed before the failure
  } cases[] = {
      {"the module is gone", [](devsim::Module& m) { m.Remove(); }, 0},
      {"the image's end is refused", [](devsim::Module& m) { m.Arm(Fault::BadBlock().On(Op::EndUpdate)); }, 0},
      // The blocks are compared before anything is written.
      {"the block CRCs come spoilt",
       [](devsim::Module& m) { m.Arm(Fault::CorruptCrc().On(Op::ReadExtStorageCRC32).Always()); }, 0},
      {"a rewritten block reads back wrong",
       [](devsim::Module& m) {
         m.Arm(Fault::RefusedWrite().On(Op::WriteData).OnFile(devsim::FileExUserSdata).Always());
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A module that holds neither this image nor these samples, so that both stages write.
    module_.LoadImage(devsim::FileExSlib, base::PatternBytes(4096, 0x4C3), 0x00010001);
    module_.LoadImage(devsim::FileExUserSdata, Bytes(kBlock * 2, 0), 0);
    c.fault(module_);
    const auto payloads = SyncPayloads(Sync());
    ASSERT_FALSE(payloads.empty());
    EXPECT_THAT(payloads.back(), StartsWith("failed: "));
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), "100"), static_cast<long>(c.imageStagesDone));
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), "done"), 0);
    ExpectFreeAndConnected();

    module_.ClearFaults();
    module_.Attach(devsim::Mode::Download);
    EXPECT_EQ(SyncPayloads(Sync()).back(), "done");
    ExpectModuleHoldsTheLibrary();
  }
}

// The image is announced with its own version and CRC-32 through RemoteVer; the package's pair
// comes back after it, so the package's EX_SLIB image can still be written afterwards.
TEST_F(UserLibSync, ThePackagesExSlibCanStillBeWrittenAfterASync) {
  const Bytes exSlib = base::PatternBytes(5'000, 4);
  fw::RamFS = {{"tarvoExSlib.bin", exSlib}};
  fw::selectImages();
  fw::RemoteVersion package;
  package.Model = "TARVO";
  package.ExSlibVer = 0x00010100;
  package.ExSlibCrc32 = base::Crc32(exSlib);
  fw::RemoteVer.Set(package);

  EXPECT_EQ(SyncPayloads(Sync()).back(), "done");
  ExpectModuleHoldsTheLibrary();
  EXPECT_EQ(fw::RemoteVer.Get().ExSlibVer, 0x00010100u);
  EXPECT_EQ(fw::RemoteVer.Get().ExSlibCrc32, base::Crc32(exSlib));

  EXPECT_EQ(AskPage(page(), "fwUpdate", "exslib"), "ok");
  EXPECT_TRUE(Eventually([&] { return module_.Record(devsim::FileExSlib).version == 0x00010100u; }, 10s));
  EXPECT_EQ(module_.FileData(devsim::FileExSlib), exSlib);
}

// The sync announces its image with the image's own version and CRC-32 without lending them to
// RemoteVer: another page asking for the versions while the sync waits to write is told the
// package's EX_SLIB, not the image's. Its scan queues for the port ahead of the sync's writer, so
// it is answered while the sync runs.
TEST_F(UserLibSync, VersionsAskedDuringASyncShowThePackagesExSlib) {
  Import("kick.wav", 20'000, 1);
  Save({kitJson("Rock", {"kick.wav"})});
  fw::RemoteVersion package;
  package.Model = "TARVO";
  package.ExSlibVer = 0x00010100;
  package.ExSlibCrc32 = base::Crc32(base::PatternBytes(5'000, 4));
  fw::RemoteVer.Set(package);
  WsClient other = Connect();
  std::optional<ota::SerialSession> port;
  port.emplace();  // both the scan and the image's writer wait here
  SendCommand(other, "getFwVersion");
  ASSERT_TRUE(WaitForLogPrefix("Received: {\"command\":\"getFwVersion\""));
  std::this_thread::sleep_for(100ms);  // lets its scan reach the port first
  SendCommand(page(), "userLibSync");
  EXPECT_THAT(SyncPayloads(Until(page(), "userLibSync", "start")), ElementsAre("start"));
  ASSERT_TRUE(WaitForLog("FactoryLibSync"));
  std::this_thread::sleep_for(300ms);  // the library is merged and the writer waits for the port
  port.reset();

  auto answer = other.Recv(60s);
  ASSERT_TRUE(answer) << answer.error().message();
  const service::Command asked = decode(*answer);
  ASSERT_EQ(asked.command, "getFwVersion");
  fw::DeviceVersion seen;
  ASSERT_FALSE(base::json::DecodeOver(asked.payload, seen)) << asked.payload;
  EXPECT_EQ(seen.RemoteExSlibVer, package.ExSlibVer);
  EXPECT_EQ(SyncPayloads(Until(page(), "userLibSync", "done")).back(), "done");
  ExpectModuleHoldsTheLibrary();
  EXPECT_EQ(fw::RemoteVer.Get().ExSlibVer, package.ExSlibVer);
  EXPECT_EQ(fw::RemoteVer.Get().ExSlibCrc32, package.ExSlibCrc32);
}

// A data file that is there but cannot be sent ends the sync before anything is written.
TEST_F(UserLibSync, ADataFileThatCannotBeSentWritesNothing) {
  const Bytes before = module_.FileData(devsim::FileExSlib);
  const struct {
    const char* name;
    std::function<void()> make;
    const char* reply;
  } cases[] = {
      {"a folder", [] { std::filesystem::create_directory(factoryLib::waveLibDataPath); },
       "failed: read ./waveLibData: not a regular file"},
      {"larger than the module's capacity",
       [] {
         std::ofstream(factoryLib::waveLibDataPath).close();
         std::filesystem::resize_file(factoryLib::waveLibDataPath, factoryLib::waveLibMaxSize + 1ull);
       },
       "failed: ./waveLibData holds 213909505 bytes, more than the module's 213909504"},
      {"shorter than its index (moved away)",
       [] {
         ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibJsonPath,
                                            R"({"Size":8192,"WaveSamples":[{"FileName":"a.wav","Length":8192}]})"));
         factoryLib::WaveLibResume();
       },
       "failed: the sample data file ./waveLibData holds 0 bytes but the index needs 8192: put the file back, or "
       "empty the library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(service::libMu);
      std::filesystem::remove_all(factoryLib::waveLibDataPath);
      c.make();
    }
    (void)Sent();
    EXPECT_THAT(SyncPayloads(Sync()), ElementsAre("start", c.reply));
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_EQ(module_.FileData(devsim::FileExSlib), before);
    ExpectFreeAndConnected();
  }
  EXPECT_TRUE(WaitForLogPrefix("Error reading waveLibData: ", 5000ms, 3));
}

// While a sync runs, another page's device operations are "busy", its status shows the sync and
// its rising progress, and its library commands answer: libMu is not held while the module is
// written.
TEST_F(UserLibSync, AnotherPageSeesTheSyncAndIsRefusedItsOwn) {
  Import("kick.wav", 150'000, 1);
  Save({kitJson("Rock", {"kick.wav"})});
  WsClient other = Connect();
  std::optional<ota::SerialSession> port;
  port.emplace();  // the image's writer waits here for the port
  SendCommand(page(), "userLibSync");
  EXPECT_THAT(SyncPayloads(Until(page(), "userLibSync", "start")), ElementsAre("start"));
  ASSERT_TRUE(WaitForLog("FactoryLibSync"));

  EXPECT_EQ(AskPage(other, "userLibSync"), "busy");
  EXPECT_EQ(AskPage(other, "fwUpdate", "firmware"), "busy");
  EXPECT_EQ(AskPage(other, "updateAllFw"), "busy");
  EXPECT_THAT(AskPage(other, "getLib"), HasSubstr("Rock"));
  EXPECT_THAT(AskPage(other, "getWaveLib"), HasSubstr("kick.wav"));
  EXPECT_EQ(StatusOf(other).Stat, "userLibSync");

  module_.SetLinkSpeed(400'000);  // long enough to watch
  port.reset();
  std::vector<int> seen;
  for (;;) {
    const service::DeviceStatus s = StatusOf(other);
    if (s.Stat != "userLibSync") break;
    seen.push_back(s.UpdateProcess);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(SyncPayloads(Until(page(), "userLibSync", "done")).back(), "done");
  const auto rising = std::adjacent_find(seen.begin(), seen.end(), std::less<int>());
  EXPECT_NE(rising, seen.end()) << "no rise among " << seen.size() << " statuses";
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int v) { return v > 0 && v < 100; }));
  ExpectModuleHoldsTheLibrary();
  ExpectFreeAndConnected();
}

// Instruments are numbered in 16 bits: a library with more pads than that is refused before
// anything is written, rather than sent with regions that name the wrong instruments.
TEST_F(UserLibSync, ALibraryPastTheImagesNumberingIsRefused) {
  Import("kick.wav", 2'000, 1);
  const auto useKits = [](std::size_t kits) {
    std::lock_guard lock(service::libMu);
    const soundLib::SLibPad pad{0, std::vector{soundLib::SLibSample{"kick.wav", 0, 127, false}}};
    soundLib::SoundLib.Kits = std::vector(kits, soundLib::SLibKit{"K", std::vector(16, pad)});
  };
  // 408 built-in instruments and 16 a kit: 4,070 kits fit in 65,536, 4,071 do not.
  useKits(4'071);
  (void)Sent();
  EXPECT_THAT(SyncPayloads(Sync()),
              ElementsAre("start", "failed: the library has 65136 pads with samples; the module takes at most 65128"));
  EXPECT_THAT(Sent(), IsEmpty());
}

}  // namespace
