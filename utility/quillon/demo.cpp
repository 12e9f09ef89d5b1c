#include "quillon/demo.hpp"

#include <fmt/format.h>

#include "ota/serial.hpp"

namespace quillon {
namespace {

class SimMidiSession final : public service::MidiSession {
 public:
  explicit SimMidiSession(std::shared_ptr<devsim::Module> module) : module_(std::move(module)) {}

  base::Result<std::vector<std::string>> OutPorts() override {
    listing_ = module_->MidiOutputs();
    return listing_;
  }

  base::Error Open(std::size_t index) override {
    open_.reset();
    if (index >= listing_.size()) {
      return base::Error(fmt::format("MIDI output port {} is not in the list", index));
    }
    // A port that went away since the listing fails at the first send, as a real one does.
    open_ = listing_[index];
    return {};
  }

  base::Error Send(std::span<const std::uint8_t> message) override {
    if (!open_) return base::Error("MIDI output port is not open");
    return module_->MidiSend(*open_, message);
  }

  base::Error Close() override {
    open_.reset();
    return {};
  }

 private:
  std::shared_ptr<devsim::Module> module_;
  std::vector<std::string> listing_;
  std::optional<std::string> open_;
};

class SimMidi final : public service::MidiDriver {
 public:
  explicit SimMidi(std::shared_ptr<devsim::Module> module) : module_(std::move(module)) {}
  base::Result<std::unique_ptr<service::MidiSession>> Connect() override {
    return std::unique_ptr<service::MidiSession>(std::make_unique<SimMidiSession>(module_));
  }

 private:
  std::shared_ptr<devsim::Module> module_;
};

}  // namespace

std::shared_ptr<service::MidiDriver> SimMidiDriver(std::shared_ptr<devsim::Module> module) {
  return std::make_shared<SimMidi>(std::move(module));
}

devsim::Options DemoModuleOptions() {
  devsim::Options o;
  o.mode = devsim::Mode::Normal;
  // A machine's usual company: a built-in serial port that never qualifies, and ALSA's
  // through port, which gets the switch message too and ignores it.
  o.serialPorts = {"/dev/ttyS0", o.portName};
  o.midiPorts = {"Midi Through:Midi Through Port-0 14:0"};
  o.linkSpeed = 1'000'000;  // about 1 MB/s, so that an update's progress can be followed
  o.restartDelay = std::chrono::milliseconds(1500);
  return o;
}

std::shared_ptr<devsim::Module> InstallDemoDevice(devsim::Options options) {
  auto module = std::make_shared<devsim::Module>(std::move(options));
  ota::SetSerialDriver(module->Driver());
  service::SetMidiDriver(SimMidiDriver(module));
  return module;
}

}  // namespace quillon
