#pragma once
// The attached device as the service knows it, and the claim a long device operation holds.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ota/device.hpp"

namespace service {

// The one device record; its fields are guarded inside (deviceMu), so any task may read it.
extern ota::SharedDevice Device;

// The device address of every exchange.
inline constexpr std::uint8_t deviceAddr = 1;

// One scan under ota::serialMu, as the service's start does it.
void scanDeviceOnce();

// While Stat says a long operation runs (ota::isLongOperation), it owns the device: no scan,
// mode switch, wipe or second long operation starts.
bool deviceBusy();

// The operations that claim the device, and what each leaves behind when it ends.
enum class DeviceOperation {
  FwUpdate,        // Stat "fwUpdate"; at the end "connected", the progress kept
  UpdateAllFw,     // Stat "fwUpdate"; at the end "connected" and progress 0
  UserLibSync,     // Stat "userLibSync"; at the end "connected" and progress 0
  WipeFwVersions,  // Stat unchanged; only the busy test (take it with ota::serialMu held)
};

// The device, claimed for one operation until destroyed. Taken with claimDevice.
class DeviceClaim {
 public:
  DeviceClaim(DeviceClaim&& other) noexcept : op_(other.op_), held_(std::exchange(other.held_, false)) {}
  DeviceClaim& operator=(DeviceClaim&&) = delete;
  DeviceClaim(const DeviceClaim&) = delete;
  ~DeviceClaim();

 private:
  friend std::optional<DeviceClaim> claimDevice(DeviceOperation op);
  explicit DeviceClaim(DeviceOperation op) : op_(op), held_(true) {}
  DeviceOperation op_;
  bool held_;
};

// Nothing when another long operation runs (the handler answers "busy"); otherwise the claim,
// with Stat set to the operation's state and UpdateProcess to 0 in the same locked step as the
// test.
std::optional<DeviceClaim> claimDevice(DeviceOperation op);

}  // namespace service
