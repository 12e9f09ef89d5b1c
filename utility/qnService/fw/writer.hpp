#pragma once
// The image writers: one image into one of the device's files over the update protocol.
//
// UpdateFw announces an internal file, wipes it and streams the image in 256-byte chunks.
// UpdateExtData compares the CRC-32 of every 128 KiB block of the external storage that the
// data covers and rewrites only the blocks that differ. Each takes serialMu (a SerialSession)
// for its whole run and opens the port that the device record it is given names at that time
// (a scan may have moved it while the writer waited), so a caller must not hold it, and reports its progress on the writer it is
// given: a relay's (ProgressRelay::TakeWriter) for a handler that waits for the write, or an
// unwatched one (the overloads without it), whose values still reach every page. The writer is
// ended with the result, so a relay never waits for a write that failed.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "fw/progress.hpp"
#include "ota/device.hpp"
#include "ota/serial.hpp"

namespace fw {

// The chunk length of every WriteData; the device's own maximum packet size is not used.
inline constexpr std::uint32_t fwWriteFrameLength = 256;
// Per-chunk log lines are written from level 2 on.
inline constexpr int LOG_LEVEL = 2;

// The external storage's block, and where the user's sample data (file 129) begins.
inline constexpr std::uint32_t extBlockSize = 131072;
inline constexpr std::uint32_t userDataFirstBlock = 256;

// The device's files.
inline constexpr std::uint8_t fileFirmware = 0;
inline constexpr std::uint8_t fileSlib = 2;
inline constexpr std::uint8_t fileMlib = 3;
inline constexpr std::uint8_t fileExSlib = 4;
inline constexpr std::uint8_t fileVersions = 6;
inline constexpr std::uint8_t fileExSdata = 128;
inline constexpr std::uint8_t fileExUserSdata = 129;

// How long the device may take to confirm the wipe of a file: 200 s for SLIB, 10 s for the
// firmware, MLIB, EX_SLIB and EX_SDATA, 1 s for any other file.
std::chrono::milliseconds wipeTimeLimit(std::uint8_t fileID);

// The version and CRC-32 with which a file is announced.
struct Announcement {
  std::uint32_t version = 0;
  std::uint32_t crc32 = 0;
};

// The package's pair for file `fileID` as RemoteVer holds it (0 and 0 for a file it has none for).
Announcement PackageAnnouncement(std::uint8_t fileID);

// Writes `fwBuffer` as the whole of file `fileID`, announced with `announced` (the package's
// pair for a package image, its own for an image made here, such as the library sync's).
// Progress 0 after the announcement, offset x 100 / length before each chunk, 100 once the
// device accepted the file (0 when it refused it).
base::Error UpdateFw(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                     std::span<const std::uint8_t> fwBuffer, Announcement announced, ProgressWriter progress);
base::Error UpdateFw(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                     std::span<const std::uint8_t> fwBuffer, Announcement announced);

// Writes `fwBuffer` into the external storage: file 128 (EX_SDATA, from block 0, RemoteVer's
// version and CRC-32) or 129 (user sample data, from block 256, version 0, announced filled
// with zero bytes to whole blocks). A last block that the data does not fill is compared and
// written as if filled with zero bytes; the caller's bytes are never read past their end or
// changed. A chunk that fails is tried once more; every rewritten block's CRC-32 is read back
// before the update is ended, and one that still differs fails it ("block %d verify failed").
// Progress 0 after the announcement, block x 100 / blocks before each block, then 100.
base::Error UpdateExtData(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                          std::span<const std::uint8_t> fwBuffer, ProgressWriter progress);
base::Error UpdateExtData(const ota::SharedDevice& device, std::uint8_t deviceAddr, std::uint8_t fileID,
                          std::span<const std::uint8_t> fwBuffer);

// What the module's information block records of one of its files.
struct FileRecord {
  std::uint32_t version = 0;
  std::uint32_t length = 0;
  std::uint32_t crc32 = 0;
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// Reads the module's information block and returns its record of `fileID` (0, 2, 3, 4, 128 or
// 129; any other file has none). The caller holds the port (a SerialSession).
base::Result<FileRecord> ReadFileRecord(ota::Port& port, std::uint8_t deviceAddr, std::uint8_t fileID);

// External data as the module holds it: the blocks of `data` (file 128 or 129, the last block
// filled with zero bytes) whose CRC-32 differs from the module's, read one by one.
struct ExtComparison {
  std::uint8_t fileID = 0;
  std::uint32_t firstBlock = 0;
  FileRecord announced;                   // what an update of the data would announce
  std::vector<std::uint32_t> deviceCrcs;  // per block, as the module read them
  std::vector<std::uint32_t> dataCrcs;    // per block of the data
  std::vector<std::uint32_t> differing;   // blocks to rewrite, ascending
};
base::Result<ExtComparison> CompareExtData(ota::Port& port, std::uint8_t deviceAddr, std::uint8_t fileID,
                                           std::span<const std::uint8_t> data);

// Writes the blocks that `known` (CompareExtData over the same bytes) found differing: announces
// the file, rewrites those blocks, reads each back and ends the update, as UpdateExtData does
// without reading every block's CRC again. Progress 0 after the announcement, then
// written x 100 / to write before each block, then 100.
base::Error UpdateExtBlocks(const ota::SharedDevice& device, std::uint8_t deviceAddr,
                            std::span<const std::uint8_t> data, const ExtComparison& known, ProgressWriter progress);

// The wipe of one file, confirmed within `timeout` or failed with "Firmware wipe timeout". The
// bound is the exchange's own deadline, so nothing touches the port once this has returned.
base::Error wipeWithTimeout(ota::Port& port, std::uint8_t deviceAddr, std::uint8_t fileID,
                            std::chrono::milliseconds timeout);

// The first `fileLength` bytes of `fwBuffer` in chunks of fwWriteFrameLength at rising offsets,
// each preceded by its progress value.
base::Error writeBufferedData(ota::Port& port, std::uint8_t deviceAddr, std::span<const std::uint8_t> fwBuffer,
                              std::uint32_t fileLength, const ProgressWriter& progress);

// The device's CRC-32 of blocks blk to blk + num - 1, asked one by one; the first failure alone.
base::Result<std::vector<std::uint32_t>> ReadExtCrc32(ota::Port& port, std::uint8_t deviceAddr, std::uint32_t blk,
                                                      std::uint32_t num);

}  // namespace fw
