#pragma once
// The MIDI driver layer: only what the program needs of the system's MIDI service (output
// ports, never inputs), so the probe runs the same over RtMidi and over the simulated module.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace service {

// One use of the system's MIDI service: list the output ports, then open them one at a time by
// their place in that list. Destroying the session releases the driver.
class MidiSession {
 public:
  virtual ~MidiSession() = default;
  // The output port names in the system's order.
  virtual base::Result<std::vector<std::string>> OutPorts() = 0;
  // Opens the port at `index` of the last listing; an open port is closed first.
  virtual base::Error Open(std::size_t index) = 0;
  // One whole message on the open port.
  virtual base::Error Send(std::span<const std::uint8_t> message) = 0;
  virtual base::Error Close() = 0;
};

class MidiDriver {
 public:
  virtual ~MidiDriver() = default;
  // Reaches the system's MIDI service. Failing to is a listing error for the callers.
  virtual base::Result<std::unique_ptr<MidiSession>> Connect() = 0;
};

// The MIDI service of this machine, through RtMidi.
std::shared_ptr<MidiDriver> SystemMidiDriver();

// The driver every MIDI operation goes through; chosen once at start (the system's by default).
void SetMidiDriver(std::shared_ptr<MidiDriver> driver);
std::shared_ptr<MidiDriver> GetMidiDriver();

}  // namespace service
