#pragma once
// The service's process-wide records back to how a fresh process holds them.

#include <mutex>
#include <shared_mutex>

#include "factoryLib/factorylib.hpp"
#include "factoryLib/wavelib.hpp"
#include "service/device.hpp"
#include "service/libmu.hpp"
#include "service/probe.hpp"
#include "soundLib/soundlib.hpp"

namespace testsupport {

// The device record, the probe's status and its pending mode requests, and the three libraries.
// Call it while no task of the service (probe loop, command) is running, as a fixture's SetUp
// and TearDown do.
inline void resetProcessRecords() {
  service::Device.Set({});
  {
    std::unique_lock lock(service::probeMu);
    service::probeStatus = {};
  }
  while (service::setModeCh.try_recv()) {
  }
  std::lock_guard lock(service::libMu);
  factoryLib::waveLib = {};
  factoryLib::factLib = {};
  soundLib::SoundLib = {};
}

}  // namespace testsupport
