#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <RtMidi.h>
#include <fmt/format.h>

#include "service/midi.hpp"

namespace service {
namespace {

// RtMidi reports through this callback once it is set, instead of printing and throwing.
struct ErrorSink {
  std::string text;
  static void callback(RtMidiError::Type type, const std::string& text, void* self) {
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
    static_cast<ErrorSink*>(self)->text = text;
  }
  base::Error take() {
    if (text.empty()) return {};
    return base::Error(std::exchange(text, {}));
  }
};

class RtMidiSession final : public MidiSession {
 public:
  explicit RtMidiSession(std::unique_ptr<RtMidiOut> out) : out_(std::move(out)) {
    out_->setErrorCallback(&ErrorSink::callback, &sink_);
  }

  base::Result<std::vector<std::string>> OutPorts() override {
    try {
      std::vector<std::string> names;
      const unsigned count = out_->getPortCount();
      if (auto err = sink_.take()) return base::fail(err);
      for (unsigned i = 0; i < count; ++i) {
        names.push_back(out_->getPortName(i));
        if (auto err = sink_.take()) return base::fail(err);
      }
      return names;
    } catch (const RtMidiError& e) {
      return base::fail(base::Error(e.getMessage()));
    }
  }

  base::Error Open(std::size_t index) override {
    try {
      if (out_->isPortOpen()) out_->closePort();
      out_->openPort(static_cast<unsigned>(index), "Quillon");
      return sink_.take();
    } catch (const RtMidiError& e) {
      return base::Error(e.getMessage());
    }
  }

  base::Error Send(std::span<const std::uint8_t> message) override {
    try {
      if (!out_->isPortOpen()) return base::Error("MIDI output port is not open");
      out_->sendMessage(message.data(), message.size());
      return sink_.take();
    } catch (const RtMidiError& e) {
      return base::Error(e.getMessage());
    }
  }

  base::Error Close() override {
    try {
      out_->closePort();
      return sink_.take();
    } catch (const RtMidiError& e) {
      return base::Error(e.getMessage());
    }
  }

 private:
  ErrorSink sink_;
  std::unique_ptr<RtMidiOut> out_;
};

class RtMidiDriver final : public MidiDriver {
 public:
  base::Result<std::unique_ptr<MidiSession>> Connect() override {
#if defined(__linux__)
    // Without the sequencer device ALSA and RtMidi both print to stderr before failing, which
    // the probe would repeat every tick; the answer is the same without the noise.
    static constexpr const char* sequencer = "/dev/snd/seq";
    if (::access(sequencer, R_OK | W_OK) != 0) {
      return base::fail(
          base::Error(fmt::format("cannot reach the ALSA sequencer: {}: {}", sequencer, std::strerror(errno))));
    }
    // ALSA's sequencer is the system's MIDI service here; with no ports RtMidi would go on to
    // try JACK on every listing.
    constexpr RtMidi::Api api = RtMidi::LINUX_ALSA;
#else
    constexpr RtMidi::Api api = RtMidi::UNSPECIFIED;
#endif
    try {
      auto out = std::make_unique<RtMidiOut>(api, "Quillon");
      return std::unique_ptr<MidiSession>(std::make_unique<RtMidiSession>(std::move(out)));
    } catch (const RtMidiError& e) {
      return base::fail(base::Error(e.getMessage()));
    }
  }
};

std::mutex driverMu;  // guards driver
std::shared_ptr<MidiDriver> driver;

}  // namespace

std::shared_ptr<MidiDriver> SystemMidiDriver() { return std::make_shared<RtMidiDriver>(); }

void SetMidiDriver(std::shared_ptr<MidiDriver> d) {
  std::lock_guard lock(driverMu);
  driver = std::move(d);
}

std::shared_ptr<MidiDriver> GetMidiDriver() {
  std::lock_guard lock(driverMu);
  if (!driver) driver = SystemMidiDriver();
  return driver;
}

}  // namespace service
