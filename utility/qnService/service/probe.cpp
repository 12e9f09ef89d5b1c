#include "service/probe.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"
#include "service/command.hpp"
#include "service/device.hpp"
#include "service/midi.hpp"
#include "service/service.hpp"

namespace service {

ProbeStatus probeStatus;
std::shared_mutex probeMu;

base::Channel<std::string> setModeCh(setModeQueueSize);

namespace {

std::mutex probeTaskMu;  // guards probeTask
std::jthread probeTask;

// The MIDI output ports, through one session of the driver that ends (releasing the driver)
// before this returns.
base::Result<std::vector<std::string>> listMidiOuts() {
  auto session = GetMidiDriver()->Connect();
  if (!session) return base::fail(session.error());
  return (*session)->OutPorts();
}

void switchToNormal() {
  base::logLine("setMode to normal");
  ota::SerialSession session;
  // An update may have started while we waited for the port: a scan would overwrite its Stat
  // and ActiveUpdate would restart the device under it.
  if (deviceBusy()) {
    base::logLine("Mode switch ignored during update/sync");
    return;
  }
  if (base::Error err = ota::ScanDevice(deviceAddr, Device)) {
    base::logf("Error scanning device: {}", err);
    return;
  }
  const ota::Device d = Device.Get();
  // A device whose firmware or libraries were never written stays where it can be written.
  if (d.FwVer == 0 || d.SlibVer == 0 || d.MlibVer == 0 || d.ExSlibVer == 0 || d.ExSdataVer == 0) {
    base::logLine("ActiveUpdate ignored: one or more firmware versions are zero");
    return;
  }
  // Neither failure changes what follows (the probe sees the mode the device is in), but a
  // switch that did not happen must show in the log.
  base::Error err = session.Open(d.Port);
  if (!err) err = ota::ActiveUpdate(session.port(), deviceAddr);
  if (err) base::logf("Error sending ActiveUpdate: {}", err);
}

void switchToDownload() {
  base::logLine("setMode to download");
  auto session = GetMidiDriver()->Connect();
  auto names = session ? (*session)->OutPorts() : base::fail(session.error());
  if (!names) {
    base::logf("Error getting MIDI outs: {}", names.error());
    return;
  }
  base::logf("MIDI OUT  [{}]", fmt::join(*names, " "));
  // Every port, not only the device's: a module whose port is named otherwise still switches.
  for (std::size_t i = 0; i < names->size(); ++i) {
    if ((*session)->Open(i)) continue;
    (void)(*session)->Send(switchToDownloadMsg);
    (void)(*session)->Close();
  }
}

}  // namespace

void setProbeStatus(bool midiAvailable, bool serialAvailable) {
  std::unique_lock lock(probeMu);
  probeStatus.MidiAvailable = midiAvailable;
  probeStatus.SerialAvailable = serialAvailable;
  probeStatus.Mode = midiAvailable ? "normal" : serialAvailable ? "download" : "unknown";
  probeStatus.LastUpdated = std::chrono::system_clock::now();
}

ProbeStatus getProbeStatus() {
  std::shared_lock lock(probeMu);
  return probeStatus;
}

bool isDeviceMidiPort(std::string_view name) { return name.find(midiModelCode) != std::string_view::npos; }

void probeDevice() {
  if (deviceBusy()) return;

  bool midi = false;
  if (auto names = listMidiOuts())
    midi = std::any_of(names->begin(), names->end(), [](const std::string& n) { return isDeviceMidiPort(n); });

  bool serial = false;
  {
    ota::SerialSession session;
    // An update may have started while we waited for the port; its Stat must survive.
    if (deviceBusy()) return;
    serial = !ota::ScanDevice(deviceAddr, Device);
    Device.Update([&](ota::Device& d) { d.SeriaPortlStat = serial ? "connected" : "disconnected"; });
  }
  Device.Update([&](ota::Device& d) { d.MidiStat = midi ? "connected" : "disconnected"; });
  setProbeStatus(midi, serial);
}

void startDeviceProbeLoop(std::chrono::milliseconds period) {
  std::lock_guard lock(probeTaskMu);
  if (probeTask.joinable()) return;
  probeTask = std::jthread([period](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      {
        std::unique_lock wait(mu);
        cv.wait_until(wait, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) return;
      probeDevice();
      // Ticks that passed during a slow probe are dropped, not run back to back.
      const auto now = std::chrono::steady_clock::now();
      do next += period;
      while (next <= now);
    }
  });
}

void stopDeviceProbeLoop() {
  std::lock_guard lock(probeTaskMu);
  if (!probeTask.joinable()) return;
  probeTask.request_stop();
  probeTask.join();
  probeTask = std::jthread();
}

void setDeviceMode(const std::string& mode) {
  base::logf("setDeviceMode:  {}", base::quoteForLog(mode));
  // A full queue gives up its oldest request instead of blocking: a connection stuck here
  // could never send the status call that drains the queue. The newest wish is the user's.
  for (std::size_t attempt = 0; attempt <= setModeQueueSize; ++attempt) {
    if (setModeCh.try_send(mode)) return;
    if (auto oldest = setModeCh.try_recv())
      base::logf("Mode request queue full, dropped:  {}", base::quoteForLog(*oldest));
  }
  base::logf("Mode request dropped:  {}", base::quoteForLog(mode));
}

void handleGetDevStatus(const server::Conn& conn) {
  const std::string mode = getProbeStatus().Mode;
  const std::string stat = Device.Get().Stat;

  if (auto request = setModeCh.try_recv()) {
    base::logf("setMode:  {}", base::quoteForLog(*request));
    const bool toNormal = *request == "normal" && mode == "download";
    const bool toDownload = *request == "download" && mode == "normal";
    if (toNormal || toDownload) {
      if (deviceBusy()) {
        base::logLine("Mode switch ignored during update/sync");
      } else if (toNormal) {
        switchToNormal();
      } else {
        switchToDownload();
      }
    }
  } else {
    base::logLine("No setMode");
  }

  const DeviceStatus devStatus{
      .Model = std::string(midiModelCode),
      .Stat = stat,
      .Mode = mode,
      .UpdateProcess = Device.Get().UpdateProcess,
      .Error = {},
  };
  auto status = base::json::Encode(devStatus);
  base::Result<std::string> message = status ? base::json::Encode(Command{"getDevStatus", *status}) : status;
  if (!message) {
    base::logf("Error marshalling dev status: {}", message.error());
    return;
  }
  base::logf("Sending dev status: {}", *message);
  if (base::Error err = writeWS(conn, *message)) base::logf("Error writing message: {}", err);
}

void tellPortNotices(const server::Conn& conn, std::set<std::string>& told) {
  for (std::string& text : ota::PortNotices()) {
    if (told.contains(text)) continue;
    sendReply(conn, "notice", text);
    told.insert(std::move(text));
  }
}

void handleDeviceScan(const std::string& payload) {
  const std::string stat = payload == "connected" ? "connected" : "disconnected";
  Device.Update([&](ota::Device& d) { d.MidiStat = stat; });
  base::logf("MidiStat:  {}", stat);
}

void handleMidiDeviceScan(const std::string& payload) {
  if (payload != "connected" && payload != "disconnected") return;
  Device.Update([&](ota::Device& d) { d.MidiStat = payload; });
  setProbeStatus(payload == "connected", getProbeStatus().SerialAvailable);
}

}  // namespace service
