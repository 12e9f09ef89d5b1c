#pragma once
// The one open serial port and the lock over it, finding the device among the system's ports,
// and the record of what it told us.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The states of Stat while a long operation (firmware update, library sync) owns the device.
bool isLongOperation(std::string_view stat);

// A Device shared between the scan, the handlers and the update tasks. Every access goes
// through deviceMu, held only inside these accessors and never around port I/O.
class SharedDevice {
 public:
  // A consistent copy of every field.
  Device Get() const {
    std::lock_guard lock(deviceMu);
    return fields_;
  }
  // Changes some fields at once and returns what `change` returns, so a test and a change of
  // the fields are one locked step; `change` must be short and must not call back in.
  template <class F>
  decltype(auto) Update(F&& change) {
    std::lock_guard lock(deviceMu);
    return change(fields_);
  }
  void Set(Device fields) {
    std::lock_guard lock(deviceMu);
    fields_ = std::move(fields);
  }

 private:
  mutable std::mutex deviceMu;
  Device fields_;
};

// Held around every use of the serial port, from before the open (or the scan) until after the
// close: scans, mode switches, image writes and wipes never overlap. Never held while waiting for
// anything but the port, and never taken inside deviceMu.
extern std::mutex serialMu;

// The open port, or null. Whoever opens it holds serialMu until it is closed.
std::shared_ptr<Port> serialPort();

// Opens `port` (8N1, DTR and RTS on) as serialPort with the read timeout DefaultTimeout.
base::Error InitSerial(const std::string& port, int baudRate);

// Closes serialPort if one is open; none is open afterwards.
void CloseSerial();

// One turn at the serial port: holds serialMu from construction to destruction and, once Open
// has succeeded, the open port, which it closes (CloseSerial) on every way out. A scan may run
// inside a session before Open, since ScanDevice opens and closes ports itself.
class SerialSession {
 public:
  SerialSession();  // waits for serialMu
  ~SerialSession();
  SerialSession(const SerialSession&) = delete;
  SerialSession& operator=(const SerialSession&) = delete;

  // InitSerial(name, baudRate); its error as InitSerial gives it. A second Open closes the first.
  base::Error Open(const std::string& name, int baudRate = DefaultBaudRate);
  bool IsOpen() const { return port_ != nullptr; }
  // The open port; only after a successful Open.
  Port& port() const { return *port_; }
  // Closes the port now; the session keeps serialMu.
  void Close();

 private:
  std::unique_lock<std::mutex> lock_;
  std::shared_ptr<Port> port_;
};

// Finds the first port where the device answers, and reads its identity into `device`.
// No port is open afterwards. Callers hold serialMu (a SerialSession with no port open).
// Stat becomes "connected" or "Timeout", except while a long operation's state is set.
base::Error ScanDevice(std::uint8_t deviceAddr, SharedDevice& device);

// What the user is told of a port the scan would open but may not.
std::string PortRefusedNotice(std::string_view port);
// The notices of the ports that the scans were last refused for permission, in the order found;
// each is logged once when its port is first refused, and goes when the port opens or is no
// longer listed.
std::vector<std::string> PortNotices();

// The text from startIdx up to the first zero byte; "Unknown" when it is empty or unended.
std::string extractNullTerminatedString(std::span<const std::uint8_t> data, std::size_t startIdx);

// The text with its characters (code points) in reverse order.
std::string reverseString(const std::string& s);

}  // namespace ota
