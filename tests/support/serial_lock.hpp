#pragma once
// Whether the serial port's lock is free, seen from another task.

#include <future>

#include "ota/device.hpp"

namespace testsupport {

// Whether another task could take serialMu now.
inline bool SerialPortFree() {
  return std::async(std::launch::async,
                    [] {
                      if (!ota::serialMu.try_lock()) return false;
                      ota::serialMu.unlock();
                      return true;
                    })
      .get();
}

}  // namespace testsupport
