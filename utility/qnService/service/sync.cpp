#include "service/sync.hpp"

#include <cerrno>
#include <mutex>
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
  if (base::Error err = factoryLib::FactoryLibLoadDefault()) return base::fail(err);
  const soundLib::SLib& lib = soundLib::SoundLib;
  const std::uint32_t builtIn = factoryLib::factLib.DrumInstNum;
  factoryLib::FactoryLibMergeSoundLib(lib.Name, lib.Version, lib.Kits);
  // Instruments are numbered in 16 bits; past that, regions would name the wrong instruments.
  if (factoryLib::factLib.DrumInstNum > maxImageInstruments) {
    return base::fail(base::errorf("the library has {} pads with samples; the module takes at most {}",
                                   factoryLib::factLib.DrumInstNum - builtIn, maxImageInstruments - builtIn));
  }
  SyncImages out;
  out.image = factoryLib::FactoryLibWrite();
  auto data = readSampleData(out.padding);
  if (!data) {
    base::logf("Error reading waveLibData: {}", data.error());
    return base::fail(data.error());
  }
  out.data = std::move(*data);
  return out;
}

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
  base::Error err = runRelayed(conn, kCommand, [&](fw::ProgressWriter w) {
    return fw::UpdateFw(Device, deviceAddr, fw::fileExSlib, sync->image, announced, std::move(w));
  });
  if (err) return fail(err);
  base::logLine("User slib UpdateProgress done");

  if (sync->padding > 0) {
    sync->data.resize(sync->data.size() + sync->padding);
    base::logf("Added {} bytes of padding to align waveLibData to {} bytes", sync->padding, userDataAlignment);
  }
  err = runRelayed(conn, kCommand, [&](fw::ProgressWriter w) {
    return fw::UpdateExtData(Device, deviceAddr, fw::fileExUserSdata, sync->data, std::move(w));
  });
  if (err) return fail(err);
  base::logLine("User sdata UpdateProgress done");

  claim.reset();  // Stat "connected", progress 0
  sendReply(conn, kCommand, "done");
}

}  // namespace service
