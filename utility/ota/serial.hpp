#pragma once
// The serial port layer: a narrow table of operations, so the protocol runs the same over a
// real port (libserialport) and over the simulated module.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ota {

inline constexpr int DefaultBaudRate = 115200;
inline constexpr std::chrono::milliseconds DefaultTimeout{200};
// How long the host leaves the device to check a whole file or wipe one before it reads the answer.
inline constexpr std::chrono::milliseconds CheckPause{1000};

// What the device behind a port needs of the host's waits. A real module needs the defaults: no
// bound beyond each exchange's own, and the whole pause. A simulated module answers at once or
// never, so a test may give its ports shorter ones, and a silent device then costs less than a
// whole exchange deadline.
struct Pace {
  // The longest any exchange on the port waits for its answer, whatever its caller allows.
  std::optional<std::chrono::milliseconds> answerWithin;
  std::chrono::milliseconds checkPause = CheckPause;
};

// One open port. Close may be called from any thread while another thread waits in Read: that
// Read then fails, and every later call on this handle fails with "Port has been closed". A
// handle never refers to a later opening of the same name.
class Port {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Port() = default;
  virtual const std::string& Name() const = 0;
  virtual base::Error SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  // Up to buf.size() bytes as soon as at least one has arrived; 0 bytes (no error) when the read
  // timeout passes with nothing.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) { return ReadUntil(buf, Clock::time_point::max()); }
  // The same, but the wait also ends at `until` when that comes first; bytes already there are
  // still returned after it.
  virtual base::Result<std::size_t> ReadUntil(std::span<std::uint8_t> buf, Clock::time_point until) = 0;
  virtual base::Error Write(std::span<const std::uint8_t> data) = 0;
  virtual base::Error ResetInputBuffer() = 0;
  virtual base::Error ResetOutputBuffer() = 0;
  virtual base::Error Close() = 0;

  // Fixed when the port is opened, before another thread sees it.
  const Pace& pace() const { return pace_; }

 protected:
  void setPace(const Pace& pace) { pace_ = pace; }

 private:
  Pace pace_;
};

class SerialDriver {
 public:
  virtual ~SerialDriver() = default;
  // The system's port names in the system's order.
  virtual base::Result<std::vector<std::string>> ListPorts() = 0;
  // 8N1, no flow control, DTR and RTS on.
  virtual base::Result<std::shared_ptr<Port>> Open(const std::string& name, int baudRate) = 0;
};

// The real ports of this machine.
std::shared_ptr<SerialDriver> SystemSerialDriver();

// The driver every port operation goes through; chosen once at start (the system's by default).
void SetSerialDriver(std::shared_ptr<SerialDriver> driver);
std::shared_ptr<SerialDriver> GetSerialDriver();

}  // namespace ota
