#include "service/sync.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/crc32.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "factoryLib/factorylib.hpp"
#include "factoryLib/merge.hpp"
#include "factoryLib/wavelib.hpp"
#include "fw/firmware.hpp"
#include "fw/writer.hpp"
#include "ota/device.hpp"
#include "service/conn.hpp"
#include "service/device.hpp"
#include "service/libmu.hpp"
#include "service/progress.hpp"
#include "soundLib/soundlib.hpp"

namespace service {
namespace {

constexpr const char* kCommand = "userLibSync";
constexpr std::uint32_t maxImageInstruments = 0x10000;

// waveLibData whole, with capacity for its fill so that the fill never moves it.
base::Result<std::vector<std::uint8_t>> readSampleData(std::uint32_t& padding) {
  const std::string path = factoryLib::waveLibDataPath;
  padding = 0;
  struct stat st {};
  // After "waveEmpty" there is no data file: the library has no samples.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::uint8_t>{};
    return base::fail(base::SysError("stat", path));
  }
  // Sample data is a plain file; anything else would be sent as if it were the samples.
  if (!S_ISREG(st.st_mode)) return base::fail(base::errorf("read {}: not a regular file", path));
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::fail(fd.error());
  auto length = base::FileLength(*fd, path);
  if (!length) return base::fail(length.error());
  // More than the module's capacity for samples cannot be sent (nor, past 4 GiB, announced).
  if (*length > factoryLib::waveLibMaxSize) {
    return base::fail(
        base::errorf("{} holds {} bytes, more than the module's {}", path, *length, factoryLib::waveLibMaxSize));
  }
  const std::uint64_t rest = *length % userDataAlignment;
  padding = rest == 0 ? 0 : static_cast<std::uint32_t>(userDataAlignment - rest);
  std::vector<std::uint8_t> data;
  data.reserve(*length + padding);
  data.resize(*length);
  if (base::Error err = base::ReadAt(*fd, path, 0, reinterpret_cast<char*>(data.data()), data.size())) {
    return base::fail(err);
  }
  return data;
}

// The image (libData) and the merge's dump (libMerge.json) say what the last sync made; nothing
// reads them. They are written only when they would change (the image differs from libData, or
// one is missing), so a sync of an unchanged library writes no file at all.
void writeSyncDumps(const std::vector<std::uint8_t>& image) {
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  struct stat st {};
  if (::stat(factoryLib::libMergeJsonPath, &st) == 0 && S_ISREG(st.st_mode)) {
    auto held = base::ReadFile(factoryLib::libDataPath);
    if (held && *held == bytes) return;
  }
  if (base::Error err = base::WriteFileAtomic(factoryLib::libDataPath, bytes, 0644)) {
    base::logf("error writing factory lib data to file: {}", err);
  }
  factoryLib::WriteFactoryLibJson(factoryLib::libMergeJsonPath);
}

}  // namespace

base::Result<SyncImages> prepareUserLibSync() {
  std::lock_guard lock(libMu);
  // An index whose data file lacks its samples would give the module regions over bytes that
  // are not there.
  factoryLib::WaveLibRecheckDataFile();
  if (factoryLib::waveLibNotLoaded) {
    base::logf("Error reading waveLibData: {}", factoryLib::waveLibNotLoaded);
    return base::fail(factoryLib::waveLibNotLoaded);
  }
  // The built-in default image is parsed once and copied at every later sync; its dump
  // (lib.json) is the start's, the same every time.
  static std::optional<factoryLib::FactoryLib> parsedDefault;
  if (!parsedDefault) {
    if (base::Error err = factoryLib::FactoryLibLoadDefault(factoryLib::Dump::None)) return base::fail(err);
    parsedDefault = factoryLib::factLib;
  } else {
    factoryLib::factLib = *parsedDefault;
  }
  const soundLib::SLib& lib = soundLib::SoundLib;
  const std::uint32_t builtIn = factoryLib::factLib.DrumInstNum;
  factoryLib::FactoryLibMergeSoundLib(lib.Name, lib.Version, lib.Kits, factoryLib::Dump::None);
  // Instruments are numbered in 16 bits; past that, regions would name the wrong instruments.
  if (factoryLib::factLib.DrumInstNum > maxImageInstruments) {
    return base::fail(base::errorf("the library has {} pads with samples; the module takes at most {}",
                                   factoryLib::factLib.DrumInstNum - builtIn, maxImageInstruments - builtIn));
  }
  SyncImages out;
  out.image = factoryLib::EncodeImage(factoryLib::factLib);
  writeSyncDumps(out.image);
  auto data = readSampleData(out.padding);
  if (!data) {
    base::logf("Error reading waveLibData: {}", data.error());
    return base::fail(data.error());
  }
  out.data = std::move(*data);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Bytes on the wire per exchange (request and answer frames), for the time estimate: a 256-byte
// chunk write, and a block CRC read (also a read-back).
constexpr double kChunkWire = 284;
constexpr double kCrcReadWire = 20;
// The information block's selection and read.
constexpr double kRecordReadWire = 200;

// The writes' speed of the last sync in bytes on the wire per second (0: none measured yet).
std::atomic<double> lastWriteRate{0};

// What a sync found on the module before it writes.
struct Comparison {
  bool image = false;
  fw::ExtComparison data;
  bool dataUpdate = false;
};

// Reads the module's records of the image and the data and every data block's CRC-32, in one
// turn at the port.
base::Result<Comparison> compareWithModule(const SyncImages& sync, const fw::Announcement& image, double& readRate,
                                           double& pause) {
  const auto start = Clock::now();
  ota::SerialSession session;
  if (base::Error err = session.Open(Device.Get().Port)) {
    base::logf("failed to open serial: {}", err);
    return base::fail(err);
  }
  ota::Port& port = session.port();
  pause = std::chrono::duration<double>(port.pace().checkPause).count();
  auto exSlib = fw::ReadFileRecord(port, deviceAddr, fw::fileExSlib);
  if (!exSlib) return base::fail(base::errorf("failed to read the module's records: {}", exSlib.error()));
  auto userData = fw::ReadFileRecord(port, deviceAddr, fw::fileExUserSdata);
  if (!userData) return base::fail(base::errorf("failed to read the module's records: {}", userData.error()));
  // The data compared as it will go, filled to whole blocks, without filling it here.
  auto blocks = fw::CompareExtData(port, deviceAddr, fw::fileExUserSdata, sync.data);
  if (!blocks) return base::fail(blocks.error());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (seconds > 0) readRate = (2 * kRecordReadWire + kCrcReadWire * blocks->dataCrcs.size()) / seconds;

  Comparison c;
  // The version too: a module that holds these bytes under the package's version shows that
  // version, not the user library's.
  c.image = !(*exSlib == fw::FileRecord{image.version, static_cast<std::uint32_t>(sync.image.size()), image.crc32});
  c.data = std::move(*blocks);
  // Matching blocks under another record (a library that shrank) still need the update's end,
  // which records the new length and CRC-32.
  c.dataUpdate = !c.data.differing.empty() || !(*userData == c.data.announced);
  return c;
}

// Time left, from the bytes still to go and the speed the writes have shown so far, plus the
// device's fixed pauses still ahead (before its answers to a wipe and to an update's end).
class TimeLeft {
 public:
  TimeLeft(const server::Conn& conn, double total, double rate, int pauses, double pause)
      : conn_(conn), total_(total), rate_(rate), pauses_(pauses), pause_(pause) {}

  double Seconds() const { return (rate_ > 0 ? (total_ - done_) / rate_ : 0) + pauses_ * pause_; }
  void Told(std::uint32_t seconds) { told_ = seconds; }

  // The stage that began with `before` of the total done has sent `percent` of its `stageWire`.
  // `pausesAtStart` of its pauses lie before its first chunk (the wipe's), the others at its end.
  void Update(double before, double stageWire, int percent, int pausesAtStart, int pausesAtEnd) {
    const auto now = Clock::now();
    done_ = before + stageWire * percent / 100;
    if (percent > 0 && !moving_) {
      // The first chunks are through: the pauses before them are over, and the speed is
      // measured from here, without them.
      moving_ = true;
      pauses_ -= pausesAtStart;
      from_ = now;
      fromDone_ = done_;
    }
    if (percent == 100) {
      pauses_ = std::max(0, pauses_ - (moving_ ? 0 : pausesAtStart) - pausesAtEnd);
      moving_ = false;
    }
    const double elapsed = std::chrono::duration<double>(now - from_).count();
    if (moving_ && elapsed > 0.05 && done_ > fromDone_) {
      rate_ = (done_ - fromDone_) / elapsed;
      lastWriteRate = rate_;
    }
    const auto left = static_cast<std::uint32_t>(std::ceil(std::max(0.0, Seconds())));
    if (left != told_) {
      told_ = left;
      sendReply(conn_, "userLibSyncLeft", std::to_string(left));
    }
  }

 private:
  const server::Conn& conn_;
  double total_;
  double rate_;
  int pauses_;
  double pause_;
  double done_ = 0;
  bool moving_ = false;
  Clock::time_point from_{};
  double fromDone_ = 0;
  std::uint32_t told_ = 0;
};

// One stage's progress relayed as kCommand messages, and the time left beside it.
struct Stage {
  double before = 0;  // wire bytes of the stages before it
  double wire = 0;    // its own
  int pausesAtStart = 0;
  int pausesAtEnd = 0;
};

base::Error relayStage(ProgressRelay& relay, const server::Conn& conn, TimeLeft& left, const Stage& stage) {
  for (;;) {
    auto value = relay.Next();
    if (!value) return value.error();
    sendReply(conn, kCommand, std::to_string(*value));
    left.Update(stage.before, stage.wire, *value, stage.pausesAtStart, stage.pausesAtEnd);
    if (*value == 100) return {};
  }
}

// A stage with nothing to send: its progress goes to 100 at once, to every page as always.
base::Error nothingToSend(fw::ProgressWriter w) {
  w.Send(100);
  w.End();
  return {};
}

}  // namespace

void handleUserLibSync(const server::Conn& conn) {
  auto claim = claimDevice(DeviceOperation::UserLibSync);
  if (!claim) {
    sendReply(conn, kCommand, "busy");
    return;
  }
  sendReply(conn, kCommand, "start");
  base::logLine("FactoryLibSync");

  // The claim ends first, so that a page told the outcome already sees the module free.
  auto fail = [&](const base::Error& err) {
    base::logf("User lib sync failed: {}", err);
    claim.reset();
    sendReply(conn, kCommand, fmt::format("failed: {}", err));
  };

  // The library is read once, under libMu; the module is written without it, so the page's
  // library commands answer during a long sync.
  auto sync = prepareUserLibSync();
  if (!sync) return fail(sync.error());

  // The image goes with its own version and CRC-32; RemoteVer keeps the package's pair, which
  // the versions command shows and a later "fwUpdate" of the package's EX_SLIB announces.
  const fw::Announcement announced{userLibImageVersion, base::Crc32(sync->image)};

  // Only what differs from what the module holds is sent: the plan first, so the page can say it.
  double readRate = 0, pause = 0;
  auto found = compareWithModule(*sync, announced, readRate, pause);
  if (!found) return fail(found.error());
  const double imageChunks = std::ceil(static_cast<double>(sync->image.size()) / fw::fwWriteFrameLength);
  const Stage imageStage{.before = 0,
                         .wire = found->image ? imageChunks * kChunkWire : 0,
                         .pausesAtStart = found->image ? 1 : 0,
                         .pausesAtEnd = found->image ? 1 : 0};
  const double blockWire = fw::extBlockSize / fw::fwWriteFrameLength * kChunkWire + kCrcReadWire;
  const Stage dataStage{.before = imageStage.wire,
                        .wire = static_cast<double>(found->data.differing.size()) * blockWire,
                        .pausesAtStart = 0,
                        .pausesAtEnd = found->dataUpdate ? 1 : 0};
  // The speed the last sync's writes showed; before any, the CRC reads' (which, short, run
  // slower per byte: the first estimate errs long).
  const double rate = lastWriteRate > 0 ? lastWriteRate.load() : readRate;
  SyncPlan plan;
  plan.Image = found->image;
  plan.Blocks = static_cast<std::uint32_t>(found->data.differing.size());
  plan.TotalBlocks = static_cast<std::uint32_t>(found->data.dataCrcs.size());
  plan.Bytes = (found->image ? sync->image.size() : 0) + std::uint64_t{plan.Blocks} * fw::extBlockSize;
  TimeLeft left(conn, imageStage.wire + dataStage.wire, rate,
                imageStage.pausesAtStart + imageStage.pausesAtEnd + dataStage.pausesAtEnd, pause);
  if (found->image || plan.Blocks > 0) {
    plan.Seconds = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(left.Seconds())));
  }
  left.Told(plan.Seconds);
  base::logf("Sync plan: image {}, {} of {} blocks, {} bytes", plan.Image ? "changed" : "unchanged", plan.Blocks,
             plan.TotalBlocks, plan.Bytes);
  if (auto text = base::json::Encode(plan)) {
    sendReply(conn, "userLibSyncPlan", *text);
  } else {
    base::logf("Error marshalling response: {}", text.error());
  }

  base::Error err = runRelayed(
      [&](fw::ProgressWriter w) {
        if (!found->image) return nothingToSend(std::move(w));
        return fw::UpdateFw(Device, deviceAddr, fw::fileExSlib, sync->image, announced, std::move(w));
      },
      [&](ProgressRelay& relay) { return relayStage(relay, conn, left, imageStage); });
  if (err) return fail(err);
  base::logLine("User slib UpdateProgress done");

  if (sync->padding > 0) {
    sync->data.resize(sync->data.size() + sync->padding);
    base::logf("Added {} bytes of padding to align waveLibData to {} bytes", sync->padding, userDataAlignment);
  }
  err = runRelayed(
      [&](fw::ProgressWriter w) {
        if (!found->dataUpdate) return nothingToSend(std::move(w));
        return fw::UpdateExtBlocks(Device, deviceAddr, sync->data, found->data, std::move(w));
      },
      [&](ProgressRelay& relay) { return relayStage(relay, conn, left, dataStage); });
  if (err) return fail(err);
  base::logLine("User sdata UpdateProgress done");

  claim.reset();  // Stat "connected", progress 0
  sendReply(conn, kCommand, "done");
}

}  // namespace service
