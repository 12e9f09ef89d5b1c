#include "factoryLib/sync.hpp"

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
#include "service/device.hpp"
#include "service/libmu.hpp"
#include "service/progress.hpp"
#include "soundLib/soundlib.hpp"

namespace factoryLib {
namespace {

constexpr const char* kCommand = "userLibSync";
constexpr std::uint32_t maxImageInstruments = 0x10000;

// waveLibData whole, with capacity for its fill so that the fill never moves it.
base::Result<std::vector<std::uint8_t>> readSampleData(std::uint32_t& padding) {
  const std::string path = waveLibDataPath;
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
  if (*length > waveLibMaxSize) {
    return base::fail(base::errorf("{} holds {} bytes, more than the module's {}", path, *length, waveLibMaxSize));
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
  std::lock_guard lock(service::libMu);
  if (base::Error err = FactoryLibLoadDefault()) return base::fail(err);
  const soundLib::SLib& lib = soundLib::SoundLib;
  const std::uint32_t builtIn = factLib.DrumInstNum;
  FactoryLibMergeSoundLib(lib.Name, lib.Version, lib.Kits);
  // Instruments are numbered in 16 bits; past that, regions would name the wrong instruments.
  if (factLib.DrumInstNum > maxImageInstruments) {
    return base::fail(base::errorf("the library has {} pads with samples; the module takes at most {}",
                                   factLib.DrumInstNum - builtIn, maxImageInstruments - builtIn));
  }
  SyncImages out;
  out.image = FactoryLibWrite();
  auto data = readSampleData(out.padding);
  if (!data) {
    base::logf("Error reading waveLibData: {}", data.error());
    return base::fail(data.error());
  }
  out.data = std::move(*data);
  return out;
}

void handleUserLibSync(const server::Conn& conn) {
  auto claim = service::claimDevice(service::DeviceOperation::UserLibSync);
  if (!claim) {
    service::sendReply(conn, kCommand, "busy");
    return;
  }
  service::sendReply(conn, kCommand, "start");
  base::logLine("FactoryLibSync");

  // The claim ends first, so that a page told the outcome already sees the module free.
  auto fail = [&](const base::Error& err) {
    base::logf("User lib sync failed: {}", err);
    claim.reset();
    service::sendReply(conn, kCommand, fmt::format("failed: {}", err));
  };

  // The library is read once, under libMu; the module is written without it, so the page's
  // library commands answer during a long sync.
  auto sync = prepareUserLibSync();
  if (!sync) return fail(sync.error());

  // The writer announces file 4 with RemoteVer's EX_SLIB version and CRC-32. The package's own
  // pair comes back once the image is written, so that a later "fwUpdate" of the package's
  // EX_SLIB image is not announced with this image's CRC and refused by the module.
  const fw::RemoteVersion package = fw::RemoteVer.Get();
  const std::uint32_t crc = base::Crc32(sync->image);
  fw::RemoteVer.Update([crc](fw::RemoteVersion& r) {
    r.ExSlibVer = userLibImageVersion;
    r.ExSlibCrc32 = crc;
  });
  base::Error err = service::runRelayed(conn, kCommand, [&](service::ProgressWriter w) {
    return fw::UpdateFw(service::deviceAddr, fw::fileExSlib, sync->image, std::move(w));
  });
  fw::RemoteVer.Update([&package](fw::RemoteVersion& r) {
    r.ExSlibVer = package.ExSlibVer;
    r.ExSlibCrc32 = package.ExSlibCrc32;
  });
  if (err) return fail(err);
  base::logLine("User slib UpdateProgress done");

  if (sync->padding > 0) {
    sync->data.resize(sync->data.size() + sync->padding);
    base::logf("Added {} bytes of padding to align waveLibData to {} bytes", sync->padding, userDataAlignment);
  }
  err = service::runRelayed(conn, kCommand, [&](service::ProgressWriter w) {
    return fw::UpdateExtData(service::deviceAddr, fw::fileExUserSdata, sync->data, std::move(w));
  });
  if (err) return fail(err);
  base::logLine("User sdata UpdateProgress done");

  claim.reset();  // Stat "connected", progress 0
  service::sendReply(conn, kCommand, "done");
}

}  // namespace factoryLib
