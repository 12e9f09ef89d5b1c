#pragma once
// The attached device as the service knows it, and the lock over its serial port.

#include <mutex>

#include "ota/device.hpp"

namespace service {

// The one device record; its fields are guarded inside (deviceMu), so any task may read it.
extern ota::SharedDevice Device;

// Held by whoever opens the port, sends commands or scans, from before the open until after
// the close. Never held while waiting for anything but the port.
extern std::mutex serialMu;

// The device address of every exchange.
inline constexpr std::uint8_t deviceAddr = 1;

// One scan under serialMu, as the service's start does it.
void scanDeviceOnce();

}  // namespace service
