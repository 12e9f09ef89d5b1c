#include "service/device.hpp"

namespace service {

ota::SharedDevice Device;

void scanDeviceOnce() {
  ota::SerialSession session;
  // The scan logs every step itself; no device attached is a normal start.
  (void)ota::ScanDevice(deviceAddr, Device);
}

bool deviceBusy() {
  return Device.Update([](const ota::Device& d) { return ota::isLongOperation(d.Stat); });
}

namespace {

const char* stateOf(DeviceOperation op) {
  switch (op) {
    case DeviceOperation::FwUpdate:
    case DeviceOperation::UpdateAllFw: return "fwUpdate";
    case DeviceOperation::UserLibSync: return "userLibSync";
    case DeviceOperation::WipeFwVersions: break;
  }
  return nullptr;
}

}  // namespace

std::optional<DeviceClaim> claimDevice(DeviceOperation op) {
  const bool claimed = Device.Update([op](ota::Device& d) {
    if (ota::isLongOperation(d.Stat)) return false;
    if (const char* state = stateOf(op)) {
      d.Stat = state;
      d.UpdateProcess = 0;
    }
    return true;
  });
  if (!claimed) return std::nullopt;
  return DeviceClaim(op);
}

DeviceClaim::~DeviceClaim() {
  if (!held_ || op_ == DeviceOperation::WipeFwVersions) return;
  Device.Update([this](ota::Device& d) {
    d.Stat = "connected";
    if (op_ != DeviceOperation::FwUpdate) d.UpdateProcess = 0;
  });
}

}  // namespace service
