// The two long device writes, "updateAllFw" and "userLibSync", against a module that fails them
// at each step of the update protocol: it stops answering, spoils an answer's CRC, is pulled out
// in the middle of an answer, or refuses the request. Every case must end with a "failed: ..."
// answer and nothing after it, the device free again, and the next update, with the module
// well, must write everything. One ctest test per row, so that ctest runs rows side by side. The
// module's port bounds every wait for an answer to one second (the wipe's too), so that a silent
// device costs that instead of the exchange's 10 s; a device that answers does so at once.

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "base/json.hpp"
#include "factoryLib/factlibdefault.hpp"
#include "factoryLib/wavelib.hpp"
#include "fw/firmware.hpp"
#include "fw/fw_support.hpp"
#include "fw/page_support.hpp"
#include "service/library.hpp"
#include "service/sync.hpp"
#include "support/serial_lock.hpp"
#include "support/wav.hpp"
#include "support/workdir.hpp"

using namespace std::chrono_literals;
using namespace fwtest;
using devsim::Fault;
using devsim::Op;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

enum class Command { UpdateAllFw, UserLibSync };
// Which of the command's two writes the fault lands in: the image writer (file 0 or file 4,
// announced, wiped, written in chunks, ended) or the external-data writer that follows it (file
// 128 or file 129, announced, compared block by block, rewritten where it differs, read back,
// ended).
enum class Writer { Image, Data };
enum class Point { Announcement, Wipe, Chunk, BlockCrc, End };
enum class Kind { Silence, BadCrc, Removal, Refusal };

struct Row {
  Command command;
  Writer writer;
  Point point;
  Kind kind;
  // The command's last answer: whole, or up to where the CRC values of a spoilt answer begin.
  std::string outcome;
};

Op opOf(Point p) {
  switch (p) {
    case Point::Announcement: return Op::SetUpdate;
    case Point::Wipe: return Op::Wipe;
    case Point::Chunk: return Op::WriteData;
    case Point::BlockCrc: return Op::ReadExtStorageCRC32;
    case Point::End: return Op::EndUpdate;
  }
  return Op::SetUpdate;
}

std::uint8_t fileOf(Command c, Writer w) {
  if (c == Command::UpdateAllFw) return w == Writer::Image ? devsim::FileFw : devsim::FileExSdata;
  return w == Writer::Image ? devsim::FileExSlib : devsim::FileExUserSdata;
}

// One answer spoilt, as the row names it, and only in the row's write.
Fault faultOf(const Row& r) {
  const Op op = opOf(r.point);
  const std::uint8_t file = fileOf(r.command, r.writer);
  switch (r.kind) {
    case Kind::Silence: return Fault::Silence().On(op).OnFile(file);
    case Kind::BadCrc: return Fault::CorruptCrc().On(op).OnFile(file);
    // The answer's head arrives, then the port fails.
    case Kind::Removal: return Fault::RemovedAfter(4).On(op).OnFile(file);
    case Kind::Refusal: break;
  }
  switch (r.point) {
    case Point::Announcement: return Fault::RefusedUpdate().OnFile(file);
    case Point::Chunk: return Fault::RefusedWrite().OnFile(file);
    // The module's verdict on the whole file: the length or CRC it holds is not the announced.
    case Point::End: return Fault::BadBlock().OnFile(file);
    case Point::Wipe:
    case Point::BlockCrc: break;
  }
  ADD_FAILURE() << "the device has no refusal for this request";
  return Fault::Silence();
}

std::string name(Command c) { return c == Command::UpdateAllFw ? "updateAllFw" : "userLibSync"; }

// The row as gtest shows it: its outcome, which names the command's stage and the failure.
void PrintTo(const Row& r, std::ostream* os) { *os << '"' << r.outcome << '"'; }

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  const Row& r = info.param;
  static const char* const points[] = {"Announcement", "Wipe", "Chunk", "BlockCrc", "End"};
  static const char* const kinds[] = {"Silence", "BadCrc", "Removal", "Refusal"};
  return name(r.command) + "_" + (r.writer == Writer::Image ? "image" : "data") + "_" +
         points[static_cast<int>(r.point)] + "_" + kinds[static_cast<int>(r.kind)];
}

// The firmware and EX_SDATA stages run (the package's are newer); the other images are current.
// Small images: 700 bytes of firmware in three chunks, one block of EX_SDATA.
Package twoStages() {
  Package p;
  p.fwVer = 0x00010300;
  p.exSdataVer = 0x00010100;
  p.exSdataLength = kBlock;
  return p;
}

// 1,000 bytes of samples, sent as one block.
constexpr std::size_t kSampleBytes = 1000;

class DeviceFaults : public ModuleFixture, public ::testing::WithParamInterface<Row> {
 protected:
  DeviceFaults()
      : ModuleFixture({.mode = devsim::Mode::Download, .restartDelay = 50ms, .pace = {.answerWithin = 1s}}) {}

  void SetUp() override {
    ModuleFixture::SetUp();
    in_.emplace(dir_.path());
    service::loadLibraries();
    page_.emplace(Connect());
    if (GetParam().command == Command::UpdateAllFw) {
      twoStages().Install();
      ReadVersions();  // the page reads them first; the update goes by that scan
    } else {
      std::lock_guard lock(service::libMu);
      std::ofstream(factoryLib::waveLibDataPath, std::ios::binary) << testsupport::Pattern(kSampleBytes, 3);
    }
  }
  void TearDown() override {
    page_.reset();
    in_.reset();
    ModuleFixture::TearDown();
  }

  WsClient& page() { return *page_; }

  void ReadVersions() {
    fw::DeviceVersion v;
    const std::string payload = AskPage(page(), "getFwVersion");
    EXPECT_FALSE(base::json::DecodeOver(payload, v)) << payload;
  }

  // The command's own answers, up to its last: "done", "busy" or "failed: ...". Progress
  // broadcasts and stage names are left out.
  std::vector<std::string> Run() {
    const std::string command = name(GetParam().command);
    SendCommand(page(), command);
    std::vector<std::string> payloads;
    for (;;) {
      auto m = page().Recv(60s);
      if (!m) {
        ADD_FAILURE() << command << " ended without a last answer: " << m.error().message();
        return payloads;
      }
      const service::Command c = decode(*m);
      if (c.command != command) continue;
      payloads.push_back(c.payload);
      if (c.payload == "done" || c.payload == "busy" || c.payload.starts_with("failed: ")) return payloads;
    }
  }

  // The files announced for writing, in order (the scan's selection of the information block
  // left out).
  std::vector<std::uint8_t> Announced() {
    std::vector<std::uint8_t> files;
    for (const auto& r : Only(Sent(), Op::SetUpdate)) {
      if (r.body.size() > 1 && r.body[1] != devsim::FileInfo) files.push_back(r.body[1]);
    }
    return files;
  }

  // Everything the command's first success must leave on the module.
  void ExpectModuleHoldsTheUpdate() {
    if (GetParam().command == Command::UpdateAllFw) {
      const fw::RemoteVersion r = fw::RemoteVer.Get();
      const Bytes& fwImage = fw::RamFS.at("tarvoFw.bin");
      const Bytes& exSdata = fw::RamFS.at("tarvoExSdata.bin");
      EXPECT_EQ(module_.FileData(devsim::FileFw), fwImage);
      EXPECT_EQ(module_.Record(devsim::FileFw),
                (devsim::FileRecord{r.FwVer, static_cast<std::uint32_t>(fwImage.size()), base::Crc32(fwImage)}));
      EXPECT_EQ(module_.ReadStorage(0, exSdata.size()), exSdata);
      EXPECT_EQ(module_.Record(devsim::FileExSdata),
                (devsim::FileRecord{r.ExSdataVer, static_cast<std::uint32_t>(exSdata.size()), base::Crc32(exSdata)}));
      const ota::Device d = service::Device.Get();
      EXPECT_TRUE(d.FwUpToDate && d.SlibUpToDate && d.MlibUpToDate && d.ExSlibUpToDate && d.ExSdataUpToDate);
      return;
    }
    // An empty sound library: the default image, byte for byte, under the sync's version.
    const Bytes image(factoryLib::factLibDataDefault.begin(), factoryLib::factLibDataDefault.end());
    EXPECT_EQ(module_.FileData(devsim::FileExSlib), image);
    EXPECT_EQ(module_.Record(devsim::FileExSlib),
              (devsim::FileRecord{service::userLibImageVersion, static_cast<std::uint32_t>(image.size()),
                                  base::Crc32(image)}));
    const std::string sound = testsupport::Pattern(kSampleBytes, 3);
    Bytes data(sound.begin(), sound.end());
    data.resize(kBlock, 0);
    EXPECT_EQ(module_.ReadStorage(kUserBase, kBlock), data);
    EXPECT_EQ(module_.Record(devsim::FileExUserSdata), (devsim::FileRecord{0, kBlock, base::Crc32(data)}));
  }

  std::optional<testsupport::EnterDir> in_;
  std::optional<WsClient> page_;
};

TEST_P(DeviceFaults, EndsFailedAndTheNextUpdateWritesEverything) {
  const Row& row = GetParam();
  const std::uint8_t imageFile = fileOf(row.command, Writer::Image);
  const std::uint8_t dataFile = fileOf(row.command, Writer::Data);
  (void)Sent();
  module_.Arm(faultOf(row));

  const auto payloads = Run();
  ASSERT_FALSE(payloads.empty());
  const std::string& last = payloads.back();
  if (row.outcome.ends_with("0x")) {
    EXPECT_THAT(last, StartsWith(row.outcome));
  } else {
    EXPECT_EQ(last, row.outcome);
  }
  EXPECT_EQ(payloads.front(), "start");
  // No success claimed: the failing write never reached 100, and nothing says "done".
  EXPECT_EQ(std::count(payloads.begin(), payloads.end(), "100"), row.writer == Writer::Data ? 1 : 0);
  EXPECT_EQ(std::count(payloads.begin(), payloads.end(), "done"), 0);
  // A failed image write ends the command: the data is never announced.
  const std::vector<std::uint8_t> announced =
      row.writer == Writer::Image ? std::vector{imageFile} : std::vector{imageFile, dataFile};
  EXPECT_EQ(Announced(), announced);

  // The connection's next answer is the status's: nothing of the command came after its failure.
  const auto after = Exchange(page(), "getDevStatus");
  EXPECT_THAT(Replies(after), ElementsAre(StartsWith("getDevStatus {")));
  service::DeviceStatus status;
  EXPECT_FALSE(base::json::DecodeOver(after.back().payload, status));
  EXPECT_EQ(status.Stat, "connected");
  EXPECT_EQ(status.UpdateProcess, 0);
  EXPECT_EQ(ota::serialPort(), nullptr);
  EXPECT_TRUE(testsupport::SerialPortFree());

  // The module well again (plugged back in where it was pulled out), the same command succeeds.
  module_.ClearFaults();
  if (!module_.Attached()) module_.Attach(devsim::Mode::Download);
  if (row.command == Command::UpdateAllFw) ReadVersions();  // as the page does after the failure
  const auto again = Run();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back(), "done");
  ExpectModuleHoldsTheUpdate();
  EXPECT_EQ(StatOf(page()), "connected");
  EXPECT_TRUE(testsupport::SerialPortFree());
}

// The matrix: each point once per command, in the write that has it or where its failure leaves
// the most behind: the announcement, the wipe and a chunk in the image writer (nothing written
// yet), the block CRC reads and the end in the data writer (the image is in, the blocks are
// written, and the next update only has to end what is there). Left out, and why:
// - a refused wipe: the module's answer to a wipe only names the file wiped; it has no refusal.
// - a refused block CRC read: the answer always carries a CRC; the module cannot refuse it.
// - a wipe in the data writer, a block CRC read in the image writer: neither writer makes one.
// - a data writer's chunk: a failed chunk is sent once more and the block's read-back decides,
//   so one spoilt answer is no failure (the writer's own tests cover the retry and the
//   read-back).
const Row rows[] = {
    // "updateAllFw": the firmware stage (file 0), then EX_SDATA (file 128).
    {Command::UpdateAllFw, Writer::Image, Point::Announcement, Kind::Silence,
     "failed: firmware: failed to read response header: device did not answer within 1s"},
    {Command::UpdateAllFw, Writer::Image, Point::Announcement, Kind::BadCrc,
     "failed: firmware: CRC mismatch: received 0x"},
    {Command::UpdateAllFw, Writer::Image, Point::Announcement, Kind::Removal,
     "failed: firmware: failed to read response packet length: Other error: Input/output error"},
    {Command::UpdateAllFw, Writer::Image, Point::Announcement, Kind::Refusal,
     "failed: firmware: data length mismatch: expected 256, got 0"},
    {Command::UpdateAllFw, Writer::Image, Point::Wipe, Kind::Silence, "failed: firmware: Firmware wipe timeout"},
    {Command::UpdateAllFw, Writer::Image, Point::Wipe, Kind::BadCrc, "failed: firmware: CRC mismatch: received 0x"},
    {Command::UpdateAllFw, Writer::Image, Point::Wipe, Kind::Removal,
     "failed: firmware: failed to send wipe command: Other error: Input/output error"},
    {Command::UpdateAllFw, Writer::Image, Point::Chunk, Kind::Silence,
     "failed: firmware: failed to read response header: device did not answer within 1s"},
    {Command::UpdateAllFw, Writer::Image, Point::Chunk, Kind::BadCrc, "failed: firmware: CRC mismatch: received 0x"},
    {Command::UpdateAllFw, Writer::Image, Point::Chunk, Kind::Removal,
     "failed: firmware: failed to read response packet length: Other error: Input/output error"},
    {Command::UpdateAllFw, Writer::Image, Point::Chunk, Kind::Refusal,
     "failed: firmware: data length mismatch: expected 256, got 0"},
    // The data writer goes on after a refused announcement as after any other; nothing it
    // sends is taken, and the read-back of the first block it rewrote says so.
    {Command::UpdateAllFw, Writer::Data, Point::Announcement, Kind::Refusal, "failed: exsdata: block 0 verify failed"},
    {Command::UpdateAllFw, Writer::Data, Point::BlockCrc, Kind::Silence,
     "failed: exsdata: failed to read response: device did not answer within 1s"},
    {Command::UpdateAllFw, Writer::Data, Point::BlockCrc, Kind::BadCrc, "failed: exsdata: CRC mismatch: received 0x"},
    {Command::UpdateAllFw, Writer::Data, Point::BlockCrc, Kind::Removal,
     "failed: exsdata: failed to read response: Other error: Input/output error"},
    {Command::UpdateAllFw, Writer::Data, Point::End, Kind::Silence,
     "failed: exsdata: failed to read response header: device did not answer within 1s"},
    {Command::UpdateAllFw, Writer::Data, Point::End, Kind::BadCrc, "failed: exsdata: CRC mismatch: received 0x"},
    {Command::UpdateAllFw, Writer::Data, Point::End, Kind::Removal,
     "failed: exsdata: failed to read response packet length: Other error: Input/output error"},
    {Command::UpdateAllFw, Writer::Data, Point::End, Kind::Refusal, "failed: exsdata: bad block"},
    // "userLibSync": the image (file 4), then the samples (file 129).
    {Command::UserLibSync, Writer::Image, Point::Announcement, Kind::Silence,
     "failed: failed to read response header: device did not answer within 1s"},
    {Command::UserLibSync, Writer::Image, Point::Announcement, Kind::BadCrc, "failed: CRC mismatch: received 0x"},
    {Command::UserLibSync, Writer::Image, Point::Announcement, Kind::Removal,
     "failed: failed to read response packet length: Other error: Input/output error"},
    {Command::UserLibSync, Writer::Image, Point::Announcement, Kind::Refusal,
     "failed: data length mismatch: expected 256, got 0"},
    {Command::UserLibSync, Writer::Image, Point::Wipe, Kind::Silence, "failed: Firmware wipe timeout"},
    {Command::UserLibSync, Writer::Image, Point::Wipe, Kind::BadCrc, "failed: CRC mismatch: received 0x"},
    {Command::UserLibSync, Writer::Image, Point::Wipe, Kind::Removal,
     "failed: failed to send wipe command: Other error: Input/output error"},
    {Command::UserLibSync, Writer::Image, Point::Chunk, Kind::Silence,
     "failed: failed to read response header: device did not answer within 1s"},
    {Command::UserLibSync, Writer::Image, Point::Chunk, Kind::BadCrc, "failed: CRC mismatch: received 0x"},
    {Command::UserLibSync, Writer::Image, Point::Chunk, Kind::Removal,
     "failed: failed to read response packet length: Other error: Input/output error"},
    {Command::UserLibSync, Writer::Image, Point::Chunk, Kind::Refusal,
     "failed: data length mismatch: expected 256, got 0"},
    {Command::UserLibSync, Writer::Data, Point::Announcement, Kind::Refusal, "failed: block 0 verify failed"},
    {Command::UserLibSync, Writer::Data, Point::BlockCrc, Kind::Silence,
     "failed: failed to read response: device did not answer within 1s"},
    {Command::UserLibSync, Writer::Data, Point::BlockCrc, Kind::BadCrc, "failed: CRC mismatch: received 0x"},
    {Command::UserLibSync, Writer::Data, Point::BlockCrc, Kind::Removal,
     "failed: failed to read response: Other error: Input/output error"},
    {Command::UserLibSync, Writer::Data, Point::End, Kind::Silence,
     "failed: failed to read response header: device did not answer within 1s"},
    {Command::UserLibSync, Writer::Data, Point::End, Kind::BadCrc, "failed: CRC mismatch: received 0x"},
    {Command::UserLibSync, Writer::Data, Point::End, Kind::Removal,
     "failed: failed to read response packet length: Other error: Input/output error"},
    {Command::UserLibSync, Writer::Data, Point::End, Kind::Refusal, "failed: bad block"},
};

INSTANTIATE_TEST_SUITE_P(Matrix, DeviceFaults, ::testing::ValuesIn(rows), rowName);

}  // namespace
