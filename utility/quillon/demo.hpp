#pragma once
// The demo: the simulated drum module plugged in as the program's serial and MIDI devices.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "devsim/module.hpp"
#include "fw/packmaker.hpp"
#include "service/midi.hpp"

namespace quillon {

// The module's MIDI side as a MIDI driver: its output ports, and messages sent to them.
std::shared_ptr<service::MidiDriver> SimMidiDriver(std::shared_ptr<devsim::Module> module);

// How the demo module behaves: slow enough that progress and mode switches can be watched.
devsim::Options DemoModuleOptions();

// Creates the demo module and makes it the serial and MIDI driver of everything that follows.
std::shared_ptr<devsim::Module> InstallDemoDevice(devsim::Options options = DemoModuleOptions());

// ---- The demo firmware server.

// The file in the working folder that keeps the demo's package key (mode 0600): made once, so
// that a folder's stored demo package stays readable across runs. It is never the deployment's key.
inline constexpr const char* kDemoKeyFile = ".demoFwKey";

// The images the demo server publishes: each newer than the demo module's factory version, small
// enough that an update over the demo module's link takes seconds, EX_SDATA in whole blocks.
fw::FirmwareImages DemoFirmwareImages();

// The key kept in `path`, made (random) and written there when the file is missing or holds no key.
base::Result<std::string> DemoFirmwareKey(const std::string& path = kDemoKeyFile);

// Starts a loopback HTTP server on a free port that publishes the demo package and its version
// record, and points the firmware settings (server and key) at it. Its port.
base::Result<std::uint16_t> StartDemoFirmwareServer();

}  // namespace quillon
