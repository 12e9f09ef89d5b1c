#pragma once
// The firmware package as the program holds it after the start's check: the version record it
// settled on, the unpacked entries, and the five images the writers put into the device.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace fw {

// The version record of a package, as the firmware server publishes it and as it is stored
// beside the local package.
struct RemoteVersion {
  std::string Model;
  std::uint32_t Build = 0;
  std::string FwPackMd5;
  std::uint32_t FwVer = 0, FwCrc32 = 0;
  std::uint32_t SlibVer = 0, SlibCrc32 = 0;
  std::uint32_t MlibVer = 0, MlibCrc32 = 0;
  std::uint32_t ExSlibVer = 0, ExSlibCrc32 = 0;
  std::uint32_t ExSdataVer = 0, ExSdataCrc32 = 0;

  friend bool operator==(const RemoteVersion&, const RemoteVersion&) = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("Model", &RemoteVersion::Model),
                      field("Build", &RemoteVersion::Build),
                      field("FwPackMd5", &RemoteVersion::FwPackMd5),
                      field("FwVer", &RemoteVersion::FwVer),
                      field("FwCrc32", &RemoteVersion::FwCrc32),
                      field("SlibVer", &RemoteVersion::SlibVer),
                      field("SlibCrc32", &RemoteVersion::SlibCrc32),
                      field("MlibVer", &RemoteVersion::MlibVer),
                      field("MlibCrc32", &RemoteVersion::MlibCrc32),
                      field("ExSlibVer", &RemoteVersion::ExSlibVer),
                      field("ExSlibCrc32", &RemoteVersion::ExSlibCrc32),
                      field("ExSdataVer", &RemoteVersion::ExSdataVer),
                      field("ExSdataCrc32", &RemoteVersion::ExSdataCrc32)};
  }
};

// The versions on the device beside the package's, as the version command answers them.
struct DeviceVersion {
  std::string SerialNum;
  std::uint32_t FwVer = 0, SlibVer = 0, MlibVer = 0, ExSlibVer = 0, ExSdataVer = 0;
  std::uint32_t BootloaderVer = 0;
  std::uint32_t RemoteFwVer = 0, RemoteSlibVer = 0, RemoteMlibVer = 0, RemoteExSlibVer = 0, RemoteExSdataVer = 0;

  friend bool operator==(const DeviceVersion&, const DeviceVersion&) = default;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("serialNum", &DeviceVersion::SerialNum),
                      field("fwVer", &DeviceVersion::FwVer),
                      field("slibVer", &DeviceVersion::SlibVer),
                      field("mlibVer", &DeviceVersion::MlibVer),
                      field("exSlibVer", &DeviceVersion::ExSlibVer),
                      field("exSdataVer", &DeviceVersion::ExSdataVer),
                      field("bootloaderVer", &DeviceVersion::BootloaderVer),
                      field("remoteFwVer", &DeviceVersion::RemoteFwVer),
                      field("remoteSlibVer", &DeviceVersion::RemoteSlibVer),
                      field("remoteMlibVer", &DeviceVersion::RemoteMlibVer),
                      field("remoteExSlibVer", &DeviceVersion::RemoteExSlibVer),
                      field("remoteExSdataVer", &DeviceVersion::RemoteExSdataVer)};
  }
};

// RemoteVer is set whole by the start's check, and two of its fields later by the library
// sync while writers and handlers read it from other tasks: every access is one locked step.
class SharedRemoteVersion {
 public:
  RemoteVersion Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(RemoteVersion v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  template <class F>
  decltype(auto) Update(F&& change) {
    std::lock_guard lock(mu_);
    return change(value_);
  }

 private:
  mutable std::mutex mu_;  // guards value_
  RemoteVersion value_;
};

// The program's one current version record, all zero until the start's check sets it.
extern SharedRemoteVersion RemoteVer;

// Every entry of the last unpacked package that is not a folder, by its name in the archive.
// Filled by the start's check before any task reads it; not changed afterwards.
using RamFileSystem = std::map<std::string, std::vector<std::uint8_t>>;
extern RamFileSystem RamFS;

// The five images, views of RamFS's contents (no copies); empty until the check finds them.
extern std::span<const std::uint8_t> FwBuffer;
extern std::span<const std::uint8_t> SlibBuffer;
extern std::span<const std::uint8_t> MlibBuffer;
extern std::span<const std::uint8_t> ExSlibBuffer;
extern std::span<const std::uint8_t> ExSdataBuffer;

// Points the five buffers at RamFS's entries of their names; a missing entry keeps its buffer.
void selectImages();

// Tests: RemoteVer zero, RamFS and the buffers empty, local mode off.
void resetFirmwareRecords();

}  // namespace fw
