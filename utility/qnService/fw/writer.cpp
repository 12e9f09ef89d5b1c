#include "fw/writer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/crc32.hpp"
#include "base/log.hpp"
#include "fw/firmware.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"

namespace fw {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxDataPackSize = 256;
constexpr std::uint8_t kUpdateStatus = 1;
// The device's information block: file 0xFF, 128 bytes.
constexpr std::uint8_t kInfoFile = 0xFF;
constexpr std::uint32_t kInfoBlockSize = 128;

std::string elapsedSince(Clock::time_point start) {
  return ota::durationText(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
}

const std::array<std::uint8_t, extBlockSize>& zeroBlock() {
  static const std::array<std::uint8_t, extBlockSize> zeros{};
  return zeros;
}

// `data` continued with zero bytes up to `length`, without a copy.
std::uint32_t crcFilled(std::span<const std::uint8_t> data, std::uint64_t length, std::uint32_t crc = 0) {
  crc = base::Crc32(data, crc);
  for (std::uint64_t left = length - data.size(); left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, extBlockSize));
    crc = base::Crc32(std::span(zeroBlock()).first(n), crc);
    left -= n;
  }
  return crc;
}

// The bytes of `data` from `at`, as far as they reach, up to `length`.
std::span<const std::uint8_t> within(std::span<const std::uint8_t> data, std::uint64_t at, std::uint64_t length) {
  if (at >= data.size()) return {};
  return data.subspan(static_cast<std::size_t>(at),
                      static_cast<std::size_t>(std::min<std::uint64_t>(length, data.size() - at)));
}

// One 256-byte chunk at `at`: a view of the data where it lies wholly inside, otherwise the
// data's last bytes (if any) and zeros, copied into `pad`.
std::span<const std::uint8_t> chunkAt(std::span<const std::uint8_t> data, std::uint64_t at,
                                      std::array<std::uint8_t, fwWriteFrameLength>& pad) {
  if (at + fwWriteFrameLength <= data.size()) return data.subspan(static_cast<std::size_t>(at), fwWriteFrameLength);
  pad.fill(0);
  const auto part = within(data, at, fwWriteFrameLength);
  std::copy(part.begin(), part.end(), pad.begin());
  return pad;
}

// Announces the file; progress 0 once the device took it.
base::Error announce(ota::Port& port, std::uint8_t deviceAddr, std::uint8_t fileID, const Announcement& file,
                     std::uint32_t length, const ProgressWriter& progress) {
  if (auto s =
          ota::SetUpdate(port, deviceAddr, fileID, file.version, length, file.crc32, kMaxDataPackSize, kUpdateStatus);
      !s) {
    base::logf("failed to set update: {}", s.error());
    return s.error();
  }
  progress.Send(0);
  base::logf("Firmware update set file {} version {:x} crc32 {:x} length {}", fileID, file.version, file.crc32, length);
  return {};
}

// Ends the update: 100 when the device accepts the file, 0 when it refuses it.
base::Error finish(ota::Port& port, std::uint8_t deviceAddr, Clock::time_point start, const ProgressWriter& progress) {
  if (base::Error err = ota::EndUpdate(port, deviceAddr)) {
    progress.Send(0);
    base::logf("Firmware update failed in  {}", elapsedSince(start));
    return err;
  }
  progress.Send(100);
  base::logf("Firmware update completed in  {}", elapsedSince(start));
  return {};
}

base::Error updateFw(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                     std::span<const std::uint8_t> fwBuffer, const Announcement& file, const ProgressWriter& progress) {
  base::logLine("Starting firmware update...");
  const auto start = Clock::now();
  ota::SerialSession session;
  if (base::Error err = session.Open(device.Get().Port)) {
    base::logf("failed to open serial: {}", err);
    return err;
  }
  ota::Port& port = session.port();
  const auto length = static_cast<std::uint32_t>(fwBuffer.size());
  if (base::Error err = announce(port, deviceAddr, fileID, file, length, progress)) return err;
  base::logLine("Firmware wipe...");
  if (base::Error err = wipeWithTimeout(port, deviceAddr, fileID, wipeTimeLimit(fileID))) return err;

  base::logf("Writing firmware... {}", length);
  if (base::Error err = writeBufferedData(port, deviceAddr, fwBuffer, length, progress)) return err;
  base::logLine("Firmware written");
  return finish(port, deviceAddr, start, progress);
}

// A chunk the device did not take is sent once more; the read-back of the block tells whether
// it arrived in the end.
void writeExtChunk(ota::Port& port, std::uint8_t deviceAddr, std::uint32_t at, std::span<const std::uint8_t> chunk) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Error err = ota::WriteData(port, deviceAddr, at, chunk);
    if (!err) return;
    base::logf("failed to write data: {}", err);
  }
}

std::vector<std::uint32_t> blockCrcs(std::span<const std::uint8_t> data, std::uint32_t blocks) {
  std::vector<std::uint32_t> crcs(blocks);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    crcs[i] = crcFilled(within(data, std::uint64_t{i} * extBlockSize, extBlockSize), extBlockSize);
  }
  return crcs;
}

// Where file 128 or 129 lies, what its update announces, and the CRC-32 of each of its blocks.
struct ExtTarget {
  std::uint32_t firstBlock = 0;
  FileRecord announced;
  std::uint32_t blocks = 0;
  std::vector<std::uint32_t> dataCrcs;
};

base::Result<ExtTarget> extTarget(std::uint8_t fileID, std::span<const std::uint8_t> data) {
  ExtTarget t;
  std::uint64_t length = data.size();
  if (fileID == fileExSdata) {
    const RemoteVersion r = RemoteVer.Get();
    t.announced.version = r.ExSdataVer;
    t.announced.crc32 = r.ExSdataCrc32;
  } else if (fileID == fileExUserSdata) {
    length = (length + extBlockSize - 1) / extBlockSize * extBlockSize;
    t.firstBlock = userDataFirstBlock;
  } else {
    return base::fail(base::errorf("invalid file ID: {}", fileID));
  }
  t.announced.length = static_cast<std::uint32_t>(length);
  t.blocks = static_cast<std::uint32_t>((length + extBlockSize - 1) / extBlockSize);
  t.dataCrcs = blockCrcs(data, t.blocks);
  // The filled data's CRC-32 from its blocks' own: one pass over the bytes, not two.
  if (fileID == fileExUserSdata) {
    for (std::uint32_t crc : t.dataCrcs) t.announced.crc32 = base::Crc32Combine(t.announced.crc32, crc, extBlockSize);
  }
  return t;
}

void writeBlock(ota::Port& port, std::uint8_t deviceAddr, std::span<const std::uint8_t> data, std::uint32_t i) {
  std::array<std::uint8_t, fwWriteFrameLength> pad{};
  const std::uint64_t blockStart = std::uint64_t{i} * extBlockSize;
  for (std::uint32_t k = 0; k < extBlockSize; k += fwWriteFrameLength) {
    // Offsets count from the start of the file; the device adds the file's first block.
    const std::uint64_t at = blockStart + k;
    writeExtChunk(port, deviceAddr, static_cast<std::uint32_t>(at), chunkAt(data, at, pad));
  }
}

// Reads every rewritten block's CRC back, then ends the update.
base::Error verifyAndFinish(ota::Port& port, std::uint8_t deviceAddr, std::uint32_t firstBlock,
                            const std::vector<std::uint32_t>& rewritten, const std::vector<std::uint32_t>& dataCrcs,
                            Clock::time_point start, const ProgressWriter& progress) {
  // A chunk whose write failed may have left the rest of its answer unread, and a CRC read does
  // not empty the input first: the read-back would take those bytes for its own answer.
  if (!rewritten.empty()) {
    if (base::Error err = port.ResetInputBuffer()) {
      base::logf("failed to read ext data crc32: {}", err);
      return err;
    }
  }
  // A write the device never took would otherwise leave a damaged block behind a success.
  for (std::uint32_t i : rewritten) {
    auto got = ota::ReadExtStorageCRC32(port, deviceAddr, firstBlock + i);
    if (!got) {
      base::logf("failed to read ext data crc32: {}", got.error());
      return got.error();
    }
    if (*got != dataCrcs[i]) {
      base::Error err = base::errorf("block {} verify failed", i);
      base::logf("{}: device {:08x}, data {:08x}", err, *got, dataCrcs[i]);
      return err;
    }
  }
  base::logLine("Firmware written ");
  return finish(port, deviceAddr, start, progress);
}

base::Error updateExtData(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                          std::span<const std::uint8_t> data, const ProgressWriter& progress) {
  base::logLine("Starting ext data update...");
  const auto start = Clock::now();
  ota::SerialSession session;
  if (base::Error err = session.Open(device.Get().Port)) {
    base::logf("failed to open serial: {}", err);
    return err;
  }
  ota::Port& port = session.port();
  auto target = extTarget(fileID, data);
  if (!target) return target.error();
  if (base::Error err = announce(port, deviceAddr, fileID, {target->announced.version, target->announced.crc32},
                                 target->announced.length, progress)) {
    return err;
  }

  const std::uint32_t blocks = target->blocks;
  auto deviceCrcs = ReadExtCrc32(port, deviceAddr, target->firstBlock, blocks);
  if (!deviceCrcs) {
    base::logf("failed to read ext data crc32: {}", deviceCrcs.error());
    return deviceCrcs.error();
  }
  base::logf("Num of block: {}", blocks);
  const std::vector<std::uint32_t>& dataCrcs = target->dataCrcs;

  std::vector<std::uint32_t> rewritten;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    progress.Send(static_cast<int>(std::uint64_t{i} * 100 / blocks));
    if ((*deviceCrcs)[i] == dataCrcs[i]) {
      base::logf("Crc match: {} {:08x} {:08x}\t", i, (*deviceCrcs)[i], dataCrcs[i]);
      continue;
    }
    base::logf("Crc mismatch: {} {:08x} {:08x}", i, (*deviceCrcs)[i], dataCrcs[i]);
    writeBlock(port, deviceAddr, data, i);
    rewritten.push_back(i);
  }
  return verifyAndFinish(port, deviceAddr, target->firstBlock, rewritten, dataCrcs, start, progress);
}

base::Error updateExtBlocks(const ota::SharedDevice& device, std::uint8_t deviceAddr,
                            std::span<const std::uint8_t> data, const ExtComparison& known,
                            const ProgressWriter& progress) {
  base::logLine("Starting ext data update...");
  const auto start = Clock::now();
  ota::SerialSession session;
  if (base::Error err = session.Open(device.Get().Port)) {
    base::logf("failed to open serial: {}", err);
    return err;
  }
  ota::Port& port = session.port();
  if (base::Error err = announce(port, deviceAddr, known.fileID, {known.announced.version, known.announced.crc32},
                                 known.announced.length, progress)) {
    return err;
  }
  base::logf("Num of block: {}", known.dataCrcs.size());
  const std::size_t count = known.differing.size();
  for (std::size_t k = 0; k < count; ++k) {
    progress.Send(static_cast<int>(k * 100 / count));
    const std::uint32_t i = known.differing[k];
    base::logf("Crc mismatch: {} {:08x} {:08x}", i, known.deviceCrcs[i], known.dataCrcs[i]);
    writeBlock(port, deviceAddr, data, i);
  }
  return verifyAndFinish(port, deviceAddr, known.firstBlock, known.differing, known.dataCrcs, start, progress);
}

}  // namespace

std::chrono::milliseconds wipeTimeLimit(std::uint8_t fileID) {
  using namespace std::chrono_literals;
  switch (fileID) {
    case fileSlib: return 200s;
    case fileFirmware:
    case fileMlib:
    case fileExSlib:
    case fileExSdata: return 10s;
    default: return 1s;
  }
}

Announcement PackageAnnouncement(std::uint8_t fileID) {
  const RemoteVersion r = RemoteVer.Get();
  switch (fileID) {
    case fileFirmware: return {r.FwVer, r.FwCrc32};
    case fileSlib: return {r.SlibVer, r.SlibCrc32};
    case fileMlib: return {r.MlibVer, r.MlibCrc32};
    case fileExSlib: return {r.ExSlibVer, r.ExSlibCrc32};
    case fileExSdata: return {r.ExSdataVer, r.ExSdataCrc32};
    default: return {};
  }
}

base::Error UpdateFw(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                     std::span<const std::uint8_t> fwBuffer, Announcement announced, ProgressWriter progress) {
  base::Error err = updateFw(device, deviceAddr, fileID, fwBuffer, announced, progress);
  progress.End(err);
  return err;
}

base::Error UpdateFw(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                     std::span<const std::uint8_t> fwBuffer, Announcement announced) {
  return UpdateFw(device, deviceAddr, fileID, fwBuffer, announced, ProgressWriter());
}

base::Error UpdateExtData(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                          std::span<const std::uint8_t> fwBuffer, ProgressWriter progress) {
  base::Error err = updateExtData(device, deviceAddr, fileID, fwBuffer, progress);
  progress.End(err);
  return err;
}

base::Error UpdateExtData(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                          std::span<const std::uint8_t> fwBuffer) {
  return UpdateExtData(device, deviceAddr, fileID, fwBuffer, ProgressWriter());
}

base::Result<FileRecord> ReadFileRecord(ota::Port& port, std::uint8_t deviceAddr, std::uint8_t fileID) {
  int slot = 0;
  switch (fileID) {
    case fileFirmware: slot = 0; break;
    case fileSlib: slot = 1; break;
    case fileMlib: slot = 2; break;
    case fileExSlib: slot = 3; break;
    case fileExSdata: slot = 4; break;
    case fileExUserSdata: slot = 5; break;
    default: return base::fail(base::errorf("file {} has no record", fileID));
  }
  // Selecting the block is no update; its answer tells nothing, as in the scan.
  (void)ota::SetUpdate(port, deviceAddr, kInfoFile, 0, 0, 0, kMaxDataPackSize, kUpdateStatus);
  auto block = ota::ReadData(port, deviceAddr, 0, kInfoBlockSize);
  if (!block) return base::fail(block.error());
  // Version, length and CRC-32 of each file, twelve bytes a file from byte 32.
  const std::size_t at = 32 + 12 * static_cast<std::size_t>(slot);
  if (block->size() < at + 12) {
    return base::fail(base::errorf("the device information holds {} bytes", block->size()));
  }
  const auto le32 = [&](std::size_t p) {
    return std::uint32_t{(*block)[p]} | std::uint32_t{(*block)[p + 1]} << 8 | std::uint32_t{(*block)[p + 2]} << 16 |
           std::uint32_t{(*block)[p + 3]} << 24;
  };
  return FileRecord{le32(at), le32(at + 4), le32(at + 8)};
}

base::Result<ExtComparison> CompareExtData(ota::Port& port, std::uint8_t deviceAddr, std::uint8_t fileID,
                                           std::span<const std::uint8_t> data) {
  auto target = extTarget(fileID, data);
  if (!target) return base::fail(target.error());
  ExtComparison c;
  c.fileID = fileID;
  c.firstBlock = target->firstBlock;
  c.announced = target->announced;
  auto deviceCrcs = ReadExtCrc32(port, deviceAddr, target->firstBlock, target->blocks);
  if (!deviceCrcs) {
    base::logf("failed to read ext data crc32: {}", deviceCrcs.error());
    return base::fail(deviceCrcs.error());
  }
  c.deviceCrcs = std::move(*deviceCrcs);
  c.dataCrcs = std::move(target->dataCrcs);
  for (std::uint32_t i = 0; i < target->blocks; ++i) {
    if (c.deviceCrcs[i] != c.dataCrcs[i]) c.differing.push_back(i);
  }
  return c;
}

base::Error UpdateExtBlocks(const ota::SharedDevice& device, std::uint8_t deviceAddr,
                            std::span<const std::uint8_t> data, const ExtComparison& known, ProgressWriter progress) {
  base::Error err = updateExtBlocks(device, deviceAddr, data, known, progress);
  progress.End(err);
  return err;
}

base::Error wipeWithTimeout(ota::Port& port, std::uint8_t deviceAddr, std::uint8_t fileID,
                            std::chrono::milliseconds timeout) {
  base::Error err = ota::Wipe(port, deviceAddr, fileID, timeout);
  if (err.is(ota::ErrNoAnswer)) {
    base::logLine("Firmware wipe timeout");
    return base::Error("Firmware wipe timeout", err);
  }
  if (err) {
    base::logf("failed to wipe: {}", err);
    return err;
  }
  // The wipe's own line and the writer's, as the log has always shown a confirmed wipe.
  base::logLine("Firmware wipe completed");
  base::logLine("Firmware wipe completed");
  return {};
}

base::Error writeBufferedData(ota::Port& port, std::uint8_t deviceAddr, std::span<const std::uint8_t> fwBuffer,
                              std::uint32_t fileLength, const ProgressWriter& progress) {
  for (std::uint64_t i = 0; i < fileLength; i += fwWriteFrameLength) {
    progress.Send(static_cast<int>(i * 100 / fileLength));
    const std::uint64_t endIndex = std::min<std::uint64_t>(i + fwWriteFrameLength, fileLength);
    if constexpr (LOG_LEVEL >= 2) base::logf("Firmware writing {} bytes", i);
    if (fwBuffer.size() < endIndex) {
      base::logf("invalid write range i={} endIndex={} len={}", i, endIndex, fwBuffer.size());
      return base::Error("invalid write range");
    }
    const auto chunk = fwBuffer.subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(endIndex - i));
    if (base::Error err = ota::WriteData(port, deviceAddr, static_cast<std::uint32_t>(i), chunk)) {
      base::logf("failed to write data: {}", err);
      return err;
    }
    if constexpr (LOG_LEVEL >= 2) base::logf("Firmware written {} bytes", i);
  }
  return {};
}

base::Result<std::vector<std::uint32_t>> ReadExtCrc32(ota::Port& port, std::uint8_t deviceAddr, std::uint32_t blk,
                                                      std::uint32_t num) {
  std::vector<std::uint32_t> crcs;
  crcs.reserve(num);
  for (std::uint32_t i = 0; i < num; ++i) {
    auto crc = ota::ReadExtStorageCRC32(port, deviceAddr, blk + i);
    if (!crc) return base::fail(crc.error());
    crcs.push_back(*crc);
  }
  return crcs;
}

}  // namespace fw
