#include "quillon/demo.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/pattern.hpp"
#include "fw/package.hpp"
#include "server/http.hpp"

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

fw::FirmwareImages DemoFirmwareImages() {
  // The module's factory versions are 1.2.3, 1.1.0, 1.0.0, 1.0.1 and 1.0.0.
  return {
      .fw = {base::PatternBytes(96 << 10, 0xF1), 0x00010300},
      .slib = {base::PatternBytes(64 << 10, 0x51), 0x00010200},
      .mlib = {base::PatternBytes(48 << 10, 0x3A), 0x00010100},
      .exSlib = {base::PatternBytes(32 << 10, 0xE5), 0x00010100},
      .exSdata = {base::PatternBytes(3 * devsim::BlockSize, 0xED), 0x00010100},
  };
}

base::Result<std::string> DemoFirmwareKey(const std::string& path) {
  // What a run stopped while it wrote the key left beside it.
  (void)base::RemoveTemporaries(path);
  if (auto text = base::ReadFile(path)) {
    std::string key = *text;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (fw::DecodePackageKey(key)) return key;
  }
  auto key = fw::RandomKeyHex();
  if (!key) return key;
  if (base::Error err = base::WriteFileAtomic(path, *key + "\n", 0600)) {
    return base::fail(base::errorf("demo firmware key: {}", err));
  }
  return key;
}

base::Result<std::uint16_t> StartDemoFirmwareServer() {
  auto key = DemoFirmwareKey();
  if (!key) return base::fail(key.error());
  // The same images under the same key give the same package, so a folder's stored package stays
  // current across runs.
  auto package = fw::MakePackage(DemoFirmwareImages(), *key, 1, fw::CurrentModel, true);
  if (!package) return base::fail(base::errorf("demo firmware package: {}", package.error()));

  auto enc = std::make_shared<std::string>(package->encrypted.begin(), package->encrypted.end());
  auto record = std::make_shared<std::string>(fw::VersionFileText(package->version));
  server::Router router;
  router.handle("/tarvoFw.json",
                [record](server::HttpRequest& r) { (void)r.respond(200, "application/json", *record); });
  router.handle("/tarvoFw.enc",
                [enc](server::HttpRequest& r) { (void)r.respond(200, "application/octet-stream", *enc); });
  // Lives as long as the program, which ends without destructors.
  auto* server = new server::HttpServer(std::move(router));
  if (base::Error err = server->Listen(":0")) return base::fail(base::errorf("demo firmware server: {}", err));
  std::thread([server] { server->Serve(); }).detach();

  fw::SetFirmwareServer(fmt::format("http://127.0.0.1:{}", server->port()));
  fw::aes256Key = *key;
  return server->port();
}

}  // namespace quillon
