#pragma once
// Device presence and mode: a task that watches the device's MIDI port and its serial answer,
// the status the page polls, and the switches between normal and download mode.

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "service/conn.hpp"

namespace service {

// The service's model; it picks the per-model firmware settings and is never read from the
// device.
inline constexpr std::string_view CurrentModel = "TARVO";

// What the device's MIDI port name contains, and the model every status reports.
inline constexpr std::string_view midiModelCode = "TARV";

// The SysEx "otaUpdateApp" that sends the device into download mode.
inline constexpr std::array<std::uint8_t, 14> switchToDownloadMsg = {0xF0, 0x6F, 0x74, 0x61, 0x55, 0x70, 0x64,
                                                                     0x61, 0x74, 0x65, 0x41, 0x70, 0x70, 0xF7};

inline constexpr std::chrono::seconds probePeriod{2};

struct ProbeStatus {
  bool MidiAvailable = false;
  bool SerialAvailable = false;
  std::string Mode;  // "normal", "download", "unknown"; empty until the first probe
  std::chrono::system_clock::time_point LastUpdated{};
};

extern ProbeStatus probeStatus;  // guarded by probeMu
extern std::shared_mutex probeMu;

void setProbeStatus(bool midiAvailable, bool serialAvailable);
ProbeStatus getProbeStatus();

// What the page is told.
struct DeviceStatus {
  std::string Model;
  std::string Stat;
  std::string Mode;
  int UpdateProcess = 0;
  std::string Error;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("model", &DeviceStatus::Model), base::json::field("stat", &DeviceStatus::Stat),
                      base::json::field("mode", &DeviceStatus::Mode),
                      base::json::field("updateProcess", &DeviceStatus::UpdateProcess),
                      base::json::field("error", &DeviceStatus::Error)};
  }
};

// Mode requests from any connection, taken one per status call by any connection.
inline constexpr std::size_t setModeQueueSize = 5;
extern base::Channel<std::string> setModeCh;

// Sends `conn` each notice of a port the scan may not open ({"command":"notice","payload":TEXT})
// that `told` (the connection's own record) does not hold yet, so that a page shows it once.
void tellPortNotices(const server::Conn& conn, std::set<std::string>& told);

// Starts the probe task; the first probe comes one period after the call. A second call
// while it runs does nothing.
void startDeviceProbeLoop(std::chrono::milliseconds period = probePeriod);
// Stops the probe task and waits for it (tests; the program never stops it).
void stopDeviceProbeLoop();
// One probe tick: skipped during a long operation, otherwise MIDI listing, scan, status.
void probeDevice();

// True when a name is the device's MIDI port.
bool isDeviceMidiPort(std::string_view name);

void setDeviceMode(const std::string& mode);
void handleGetDevStatus(const server::Conn& conn);
void handleDeviceScan(const std::string& payload);
void handleMidiDeviceScan(const std::string& payload);

}  // namespace service
