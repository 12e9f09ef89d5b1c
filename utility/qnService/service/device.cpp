#include "service/device.hpp"

namespace service {

ota::SharedDevice Device;
std::mutex serialMu;

void scanDeviceOnce() {
  std::lock_guard lock(serialMu);
  // The scan logs every step itself; no device attached is a normal start.
  (void)ota::ScanDevice(deviceAddr, Device);
}

}  // namespace service
