#pragma once
// The demo: the simulated drum module plugged in as the program's serial and MIDI devices.

#include <chrono>
#include <memory>

#include "devsim/module.hpp"
#include "service/midi.hpp"

namespace quillon {

// The module's MIDI side as a MIDI driver: its output ports, and messages sent to them.
std::shared_ptr<service::MidiDriver> SimMidiDriver(std::shared_ptr<devsim::Module> module);

// How the demo module behaves: slow enough that progress and mode switches can be watched.
devsim::Options DemoModuleOptions();

// Creates the demo module and makes it the serial and MIDI driver of everything that follows.
std::shared_ptr<devsim::Module> InstallDemoDevice(devsim::Options options = DemoModuleOptions());

}  // namespace quillon
