#include "ota/serial.hpp"

#include <mutex>

namespace ota {
namespace {

std::mutex driverMu;  // guards driver
std::shared_ptr<SerialDriver> driver;

}  // namespace

void SetSerialDriver(std::shared_ptr<SerialDriver> d) {
  std::lock_guard lock(driverMu);
  driver = std::move(d);
}

std::shared_ptr<SerialDriver> GetSerialDriver() {
  std::lock_guard lock(driverMu);
  if (!driver) driver = SystemSerialDriver();
  return driver;
}

}  // namespace ota
