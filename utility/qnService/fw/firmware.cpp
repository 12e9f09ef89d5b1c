#include "fw/firmware.hpp"

#include "fw/package.hpp"

#include <array>
#include <utility>

namespace fw {

SharedRemoteVersion RemoteVer;
RamFileSystem RamFS;
std::span<const std::uint8_t> FwBuffer;
std::span<const std::uint8_t> SlibBuffer;
std::span<const std::uint8_t> MlibBuffer;
std::span<const std::uint8_t> ExSlibBuffer;
std::span<const std::uint8_t> ExSdataBuffer;

void selectImages() {
  const std::array<std::pair<const char*, std::span<const std::uint8_t>*>, 5> images{{
      {"tarvoFw.bin", &FwBuffer},
      {"tarvoSlib.bin", &SlibBuffer},
      {"tarvoMlib.bin", &MlibBuffer},
      {"tarvoExSlib.bin", &ExSlibBuffer},
      {"tarvoExSdata.bin", &ExSdataBuffer},
  }};
  for (const auto& [name, buffer] : images) {
    if (auto it = RamFS.find(name); it != RamFS.end()) *buffer = it->second;
  }
}

void resetFirmwareRecords() {
  RemoteVer.Set({});
  FwBuffer = SlibBuffer = MlibBuffer = ExSlibBuffer = ExSdataBuffer = {};
  RamFS.clear();
  loadLocal = false;
}

}  // namespace fw
