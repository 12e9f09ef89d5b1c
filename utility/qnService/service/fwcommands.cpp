#include "service/fwcommands.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "base/log.hpp"
#include "fw/firmware.hpp"
#include "fw/writer.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"
#include "service/command.hpp"
#include "service/device.hpp"
#include "service/progress.hpp"

namespace service {
namespace {

using server::Conn;
using fw::RemoteVer;
using fw::RemoteVersion;

// A package image's writer: each announces the image with the package's version and CRC-32.
using Writer = base::Error (*)(std::uint8_t fileID, std::span<const std::uint8_t>, fw::ProgressWriter);

base::Error writeInternal(std::uint8_t fileID, std::span<const std::uint8_t> image, fw::ProgressWriter w) {
  return fw::UpdateFw(Device, deviceAddr, fileID, image, fw::PackageAnnouncement(fileID), std::move(w));
}
base::Error writeExternal(std::uint8_t fileID, std::span<const std::uint8_t> image, fw::ProgressWriter w) {
  return fw::UpdateExtData(Device, deviceAddr, fileID, image, std::move(w));
}

// Where each image comes from and how it is written.
struct Image {
  std::uint8_t fileID;
  const std::span<const std::uint8_t>* buffer;  // read when the write starts
  Writer write;
};

constexpr Image firmwareImage{fw::fileFirmware, &fw::FwBuffer, writeInternal};
constexpr Image slibImage{fw::fileSlib, &fw::SlibBuffer, writeInternal};
constexpr Image mlibImage{fw::fileMlib, &fw::MlibBuffer, writeInternal};
constexpr Image exSlibImage{fw::fileExSlib, &fw::ExSlibBuffer, writeInternal};
constexpr Image exSdataImage{fw::fileExSdata, &fw::ExSdataBuffer, writeExternal};

struct Stage {
  const char* logLine;
  const char* payload;
  std::uint32_t ota::Device::*deviceVer;
  std::uint32_t RemoteVersion::*remoteVer;
  Image image;
};

const std::array<Stage, 5> stages{{
    {"Updating Firmware...", "firmware", &ota::Device::FwVer, &RemoteVersion::FwVer, firmwareImage},
    {"Updating SLIB...", "slib", &ota::Device::SlibVer, &RemoteVersion::SlibVer, slibImage},
    {"Updating MLIB...", "mlib", &ota::Device::MlibVer, &RemoteVersion::MlibVer, mlibImage},
    {"Updating EX_SLIB...", "exslib", &ota::Device::ExSlibVer, &RemoteVersion::ExSlibVer, exSlibImage},
    {"Updating EX_SDATA...", "exsdata", &ota::Device::ExSdataVer, &RemoteVersion::ExSdataVer, exSdataImage},
}};

// The names "fwUpdate" takes; MLIB's is three letters here.
const std::array<std::pair<std::string_view, Image>, 5> fwUpdateImages{{
    {"firmware", firmwareImage},
    {"slib", slibImage},
    {"mib", mlibImage},
    {"exslib", exSlibImage},
    {"exsdata", exSdataImage},
}};

void scanLogged() {
  ota::SerialSession session;
  if (base::Error err = ota::ScanDevice(deviceAddr, Device)) base::logf("Error scanning device: {}", err);
}

// Runs one stage's writer in a task of its own while its progress goes to the page; the
// writer's error when it ended without 100.
base::Error runStage(const Stage& stage, const Conn& conn) {
  return runRelayed(
      [image = stage.image](fw::ProgressWriter w) {
        return image.write(image.fileID, *image.buffer, std::move(w));  // it logs its own steps
      },
      [&conn](ProgressRelay& relay) { return streamProgress(relay, conn); });
}

}  // namespace

void handleGetFwVersion(const Conn& conn) {
  scanLogged();
  const ota::Device d = Device.Get();
  const RemoteVersion r = RemoteVer.Get();
  const fw::DeviceVersion version{
      .SerialNum = d.Id,
      .FwVer = d.FwVer,
      .SlibVer = d.SlibVer,
      .MlibVer = d.MlibVer,
      .ExSlibVer = d.ExSlibVer,
      .ExSdataVer = d.ExSdataVer,
      .BootloaderVer = d.BootloaderVersion,
      .RemoteFwVer = r.FwVer,
      .RemoteSlibVer = r.SlibVer,
      .RemoteMlibVer = r.MlibVer,
      .RemoteExSlibVer = r.ExSlibVer,
      .RemoteExSdataVer = r.ExSdataVer,
  };
  auto payload = base::json::Encode(version);
  auto message = payload ? base::json::Encode(Command{"getFwVersion", *payload}) : payload;
  if (!message) {
    base::logf("Error marshalling fw version: {}", message.error());
    return;
  }
  if (base::Error err = writeWS(conn, *message)) base::logf("Error writing message: {}", err);
}

void handleFwUpdate(const Conn& conn, const std::string& payload) {
  const auto row =
      std::find_if(fwUpdateImages.begin(), fwUpdateImages.end(), [&](const auto& r) { return r.first == payload; });
  if (row == fwUpdateImages.end()) {
    sendReply(conn, "fwUpdate", "Invalid payload");
    return;
  }
  auto claim = claimDevice(DeviceOperation::FwUpdate);
  if (!claim) {
    sendReply(conn, "fwUpdate", "busy");
    return;
  }
  sendReply(conn, "fwUpdate", "ok");
  // Nobody relays this write; its values still reach every page. The writer logs its outcome.
  const Image& image = row->second;
  (void)image.write(image.fileID, *image.buffer, fw::ProgressWriter());
}

base::Error streamProgress(ProgressRelay& relay, const Conn& conn) { return relay.RelayTo(conn, "updateAllFw"); }

void handleUpdateAllFw(const Conn& conn) {
  auto claim = claimDevice(DeviceOperation::UpdateAllFw);
  if (!claim) {
    sendReply(conn, "updateAllFw", "busy");
    return;
  }
  sendReply(conn, "updateAllFw", "start");

  // "done" only when every stage wrote its image; a failure is the last word instead, so the
  // page never reads a success after it.
  std::string outcome = "done";
  for (const Stage& stage : stages) {
    // The versions of the last scan; none is made before the stages.
    const std::uint32_t onDevice = Device.Get().*stage.deviceVer;
    if (onDevice >= RemoteVer.Get().*stage.remoteVer) continue;
    base::logLine(stage.logLine);
    sendReply(conn, "updateAllFwStage", stage.payload);
    if (base::Error err = runStage(stage, conn)) {
      base::logf("Stage {} failed: {}", stage.payload, err);
      outcome = fmt::format("failed: {}: {}", stage.payload, err);
      break;
    }
  }

  scanLogged();
  const RemoteVersion r = RemoteVer.Get();
  Device.Update([&](ota::Device& d) {
    d.FwUpToDate = d.FwVer >= r.FwVer;
    d.SlibUpToDate = d.SlibVer >= r.SlibVer;
    d.MlibUpToDate = d.MlibVer >= r.MlibVer;
    d.ExSlibUpToDate = d.ExSlibVer >= r.ExSlibVer;
    d.ExSdataUpToDate = d.ExSdataVer >= r.ExSdataVer;
  });
  claim.reset();  // Stat "connected", progress 0
  sendReply(conn, "updateAllFw", outcome);
}

void handleWipeFwVersions(const Conn& conn) {
  // This handler's replies go out without logging a failure.
  auto reply = [&conn](const std::string& payload) {
    if (auto message = base::json::Encode(Command{"wipeFwVersions", payload})) {
      (void)writeWS(conn, *message);
    }
  };
  // The port is free again before the page hears the outcome, so its next command finds it free.
  auto wipe = []() -> std::string {
    if (!claimDevice(DeviceOperation::WipeFwVersions)) return "busy";
    ota::SerialSession session;
    // An update may have claimed the device while we waited for the port.
    if (!claimDevice(DeviceOperation::WipeFwVersions)) return "busy";
    if (base::Error err = session.Open(Device.Get().Port)) {
      return fmt::format("init serial failed: {}", err);
    }
    if (base::Error err = fw::wipeWithTimeout(session.port(), deviceAddr, fw::fileVersions, wipeVersionsLimit)) {
      return fmt::format("wipe failed: {}", err);
    }
    (void)ota::Reboot(session.port(), deviceAddr);  // the device restarts whatever it answers
    return "done";
  };
  reply(wipe());
}

}  // namespace service
