#pragma once
// The service's process-wide records back to how a fresh process holds them, and a fixture that
// starts each test so.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "factoryLib/factorylib.hpp"
#include "factoryLib/wavelib.hpp"
#include "fw/firmware.hpp"
#include "service/device.hpp"
#include "service/libmu.hpp"
#include "service/probe.hpp"
#include "soundLib/soundlib.hpp"
#include "support/workdir.hpp"

namespace testsupport {

// The device record, the probe's status and its pending mode requests, the firmware package
// in memory, and the three libraries.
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
  fw::resetFirmwareRecords();
  std::lock_guard lock(service::libMu);
  factoryLib::waveLib = {};
  factoryLib::waveLibNotLoaded = {};
  factoryLib::factLib = {};
  soundLib::SoundLib = {};
}

// One wave-library entry, with only the fields a test gives.
inline factoryLib::waveSample WaveEntry(std::string name, std::uint32_t offset, std::uint32_t length,
                                        std::uint32_t rate) {
  factoryLib::waveSample s;
  s.FileName = std::move(name);
  s.Offset = offset;
  s.Length = length;
  s.SampleRate = rate;
  s.LoopType = "no_loop";
  return s;
}

// A test that starts as a fresh process of the service does: the records empty, and a fresh
// working folder with the log in its file "log".
class FreshProcessTest : public ::testing::Test {
 protected:
  explicit FreshProcessTest(const std::string& tag) : dir_(tag) {}
  void SetUp() override {
    ASSERT_FALSE(dir_.error());
    resetProcessRecords();
  }
  void TearDown() override { resetProcessRecords(); }
  std::string log() const { return dir_.log(); }
  std::vector<std::string> logMessages() const { return dir_.logMessages(); }

  WorkDir dir_;
};

}  // namespace testsupport
