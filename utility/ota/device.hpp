#pragma once
// The one open serial port, finding the device among the system's ports, and the record of
// what it told us.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.hpp"
#include "ota/serial.hpp"

namespace ota {

// The record of the attached device, fields in their fixed order.
struct Device {
  std::string Model;
  std::string Id;
  std::uint32_t FwVer = 0, FwLength = 0, FwCrc32 = 0;
  std::uint32_t SlibVer = 0, SlibLength = 0, SlibCrc32 = 0;
  std::uint32_t MlibVer = 0, MlibLength = 0, MlibCrc32 = 0;
  std::uint32_t ExSlibVer = 0, ExSlibLength = 0, ExSlibCrc32 = 0;
  std::uint32_t ExSdataVer = 0, ExSdataLength = 0, ExSdataCrc32 = 0;
  std::uint32_t ExUserSdataVer = 0, ExUserSdataLength = 0, ExUserSdataCrc32 = 0;
  std::string Stat;
  std::string MidiStat;
  std::string SeriaPortlStat;
  std::string Error;
  int UpdateProcess = 0;
  bool FwUpToDate = false, SlibUpToDate = false, MlibUpToDate = false;
  bool ExSlibUpToDate = false, ExSdataUpToDate = false, ExUserSdataUpToDate = false;
  std::string Port;
  std::uint32_t HardwareVersion = 0;
  std::uint32_t BootloaderVersion = 0;
  std::uint32_t ProductModel = 0;
  std::uint32_t PartitionBitMap = 0;
};

// A Device shared between the scan, the handlers and the update tasks. Every access goes
// through deviceMu, held only inside these accessors and never around port I/O.
class SharedDevice {
 public:
  // A consistent copy of every field.
  Device Get() const {
    std::lock_guard lock(deviceMu);
    return fields_;
  }
  // Changes some fields at once; `change` must be short and must not call back in.
  template <class F>
  void Update(F&& change) {
    std::lock_guard lock(deviceMu);
    change(fields_);
  }
  void Set(Device fields) {
    std::lock_guard lock(deviceMu);
    fields_ = std::move(fields);
  }

 private:
  mutable std::mutex deviceMu;
  Device fields_;
};

// The open port, or null. Whoever opens it holds the service's serialMu until it is closed.
std::shared_ptr<Port> serialPort();

// Opens `port` (8N1, DTR and RTS on) as serialPort with the read timeout DefaultTimeout.
base::Error InitSerial(const std::string& port, int baudRate);

// Closes serialPort if one is open; none is open afterwards.
void CloseSerial();

// Finds the first port where the device answers, and reads its identity into `device`.
// No port is open afterwards. Callers hold serialMu.
base::Error ScanDevice(std::uint8_t deviceAddr, SharedDevice& device);

// The text from startIdx up to the first zero byte; "Unknown" when it is empty or unended.
std::string extractNullTerminatedString(std::span<const std::uint8_t> data, std::size_t startIdx);

// The text with its characters (code points) in reverse order.
std::string reverseString(const std::string& s);

}  // namespace ota
