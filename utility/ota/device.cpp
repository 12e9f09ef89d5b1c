#include "ota/device.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "ota/porterror.hpp"
#include "ota/protocol.hpp"

namespace ota {
namespace {

std::mutex portMu;  // guards openPort (the pointer); the port itself is serialMu's
std::shared_ptr<Port> openPort;

void setPort(std::shared_ptr<Port> port) {
  std::lock_guard lock(portMu);
  openPort = std::move(port);
}

std::shared_ptr<Port> takePort() {
  std::lock_guard lock(portMu);
  return std::exchange(openPort, nullptr);
}

bool qualifies(const std::string& name) {
  for (std::string_view part : {"usb", "USB", "ACM", "COM"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at + 3]} << 24) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at];
}

// Asks the device on `port` for its hardware version, on a task of its own. The outcome goes to
// a one-slot queue, so a probe the scan no longer waits for finishes without blocking; it holds
// its own handle, which fails every call once the scan has closed it.
std::shared_ptr<base::Channel<base::Error>> startProbe(std::shared_ptr<Port> port, std::uint8_t deviceAddr) {
  auto outcome = std::make_shared<base::Channel<base::Error>>(1);
  std::thread([port = std::move(port), outcome, deviceAddr] {
    auto value = ReadSystemInfo(*port, deviceAddr, 0);
    outcome->try_send(value ? base::Error() : value.error());
  }).detach();
  return outcome;
}

struct InfoField {
  std::uint32_t fieldId;
  std::uint32_t Device::*target;
  const char* success;
  const char* failure;
};

constexpr std::array<InfoField, 4> kInfoFields = {{
    {0, &Device::HardwareVersion, "System info read successfully", "failed to read system info"},
    {1, &Device::BootloaderVersion, "Bootloader version read successfully", "failed to read bootloader version"},
    {2, &Device::ProductModel, "Product model read successfully", "failed to read product model"},
    {3, &Device::PartitionBitMap, "Partition bit map read successfully", "failed to read partition bit map"},
}};

// The eighteen version, length and CRC-32 words from offset 32, in record order.
constexpr std::array<std::uint32_t Device::*, 18> kBlockFields = {
    &Device::FwVer,          &Device::FwLength,          &Device::FwCrc32,
    &Device::SlibVer,        &Device::SlibLength,        &Device::SlibCrc32,
    &Device::MlibVer,        &Device::MlibLength,        &Device::MlibCrc32,
    &Device::ExSlibVer,      &Device::ExSlibLength,      &Device::ExSlibCrc32,
    &Device::ExSdataVer,     &Device::ExSdataLength,     &Device::ExSdataCrc32,
    &Device::ExUserSdataVer, &Device::ExUserSdataLength, &Device::ExUserSdataCrc32,
};

constexpr std::uint32_t kInfoBlockSize = 128;
constexpr std::uint8_t kInfoFile = 0xFF;

// The identity of the device that has just answered on `port`.
void readIdentity(Port& port, std::uint8_t deviceAddr, SharedDevice& device) {
  base::logLine("Reading system info...");
  for (const InfoField& f : kInfoFields) {
    auto value = ReadSystemInfo(port, deviceAddr, f.fieldId);
    if (!value) {
      base::logf("{}: {}", f.failure, value.error());
      continue;
    }
    base::logf("{} {}", f.success, *value);
    device.Update([&](Device& d) { d.*f.target = *value; });
  }

  (void)SetUpdate(port, deviceAddr, kInfoFile, 0, 0, 0, 256, 1);  // selects the block; its answer tells nothing

  auto block = ReadData(port, deviceAddr, 0, kInfoBlockSize);
  base::logLine("Read device information");
  if (!block) {
    // Without the block the record keeps what the last reading found, as for the fields above.
    base::logf("failed to read device information: {}", block.error());
  } else {
    base::logf("device info: {:02x}", fmt::join(*block, ""));
    std::string model = extractNullTerminatedString(*block, 0);
    if (model != "Unknown") model = reverseString(model);
    std::string id = extractNullTerminatedString(*block, 16);
    device.Update([&](Device& d) {
      d.Model = std::move(model);
      d.Id = std::move(id);
      for (std::size_t i = 0; i < kBlockFields.size(); ++i) d.*kBlockFields[i] = le32(*block, 32 + 4 * i);
    });
  }

  device.Update([&](Device& d) {
    d.Port = port.Name();
    if (!isLongOperation(d.Stat)) d.Stat = "connected";
  });
}

// A long operation claimed while the scan ran keeps its state: the page must go on seeing it,
// and a second operation must go on being refused. Its own end sets "connected".
void setStat(SharedDevice& device, const char* stat) {
  device.Update([&](Device& d) {
    if (!isLongOperation(d.Stat)) d.Stat = stat;
  });
}

std::mutex refusedMu;                   // guards refusedPorts
std::vector<std::string> refusedPorts;  // ports refused for permission, in the order found

void noteRefused(const std::string& port) {
  std::lock_guard lock(refusedMu);
  if (std::find(refusedPorts.begin(), refusedPorts.end(), port) != refusedPorts.end()) return;
  refusedPorts.push_back(port);
  base::logLine(PortRefusedNotice(port));
}

void forgetRefused(const std::string& port) {
  std::lock_guard lock(refusedMu);
  std::erase(refusedPorts, port);
}

// A port that is gone (unplugged) has nothing left to mend.
void keepRefusedAmong(const std::vector<std::string>& listed) {
  std::lock_guard lock(refusedMu);
  std::erase_if(refusedPorts,
                [&](const std::string& p) { return std::find(listed.begin(), listed.end(), p) == listed.end(); });
}

}  // namespace

std::string PortRefusedNotice(std::string_view port) {
  return fmt::format(
      "The module's port {} cannot be opened: permission denied. Add yourself to the dialout group and log in again.",
      port);
}

std::vector<std::string> PortNotices() {
  std::lock_guard lock(refusedMu);
  std::vector<std::string> out;
  for (const auto& port : refusedPorts) out.push_back(PortRefusedNotice(port));
  return out;
}

std::mutex serialMu;

bool isLongOperation(std::string_view stat) { return stat == "fwUpdate" || stat == "userLibSync"; }

std::shared_ptr<Port> serialPort() {
  std::lock_guard lock(portMu);
  return openPort;
}

base::Error InitSerial(const std::string& port, int baudRate) {
  base::logf("Opening serial port: {}", port);
  auto opened = GetSerialDriver()->Open(port, baudRate);
  if (!opened) {
    setPort(nullptr);
    return base::errorf("failed to open serial port: {}", opened.error());
  }
  base::logLine("Serial port opened successfully");
  std::shared_ptr<Port> p = *opened;
  if (base::Error err = p->SetReadTimeout(DefaultTimeout)) {
    (void)p->Close();
    setPort(nullptr);
    return base::errorf("failed to set read timeout: {}", err);
  }
  setPort(std::move(p));
  return {};
}

void CloseSerial() {
  base::logLine("Closing serial port...");
  if (std::shared_ptr<Port> port = takePort()) (void)port->Close();
}

SerialSession::SerialSession() : lock_(serialMu) {}

SerialSession::~SerialSession() { Close(); }

base::Error SerialSession::Open(const std::string& name, int baudRate) {
  Close();
  if (base::Error err = InitSerial(name, baudRate)) return err;
  port_ = serialPort();
  return {};
}

void SerialSession::Close() {
  if (!port_) return;
  port_ = nullptr;
  CloseSerial();
}

base::Error ScanDevice(std::uint8_t deviceAddr, SharedDevice& device) {
  base::logLine("Scanning device...");
  struct CloseOnExit {
    ~CloseOnExit() { CloseSerial(); }
  } closeOnExit;

  auto names = GetSerialDriver()->ListPorts();
  if (!names) return base::errorf("failed to get serial ports: {}", names.error());
  base::logf("ports [{}]", fmt::join(*names, " "));
  keepRefusedAmong(*names);

  for (const std::string& name : *names) {
    if (!qualifies(name)) continue;
    base::logLine(name);
    if (base::Error err = InitSerial(name, DefaultBaudRate)) {
      base::logf("failed to initialize serial port: {}", err);
      if (err.is(ErrPermissionDenied)) noteRefused(name);
      continue;
    }
    forgetRefused(name);
    std::shared_ptr<Port> port = serialPort();
    auto outcome = startProbe(port, deviceAddr);
    std::optional<base::Error> probed = outcome->recv_for(DefaultTimeout);
    if (!probed) {
      base::logLine("Timeout waiting for response header");
      setStat(device, "Timeout");
      CloseSerial();  // also ends the abandoned probe's wait
      continue;
    }
    if (*probed) {
      base::logf("Probe failed: {}", *probed);
      setStat(device, "Timeout");
      CloseSerial();
      continue;
    }
    setStat(device, "connected");
    readIdentity(*port, deviceAddr, device);
    return {};
  }
  return base::Error("no USB serial port found");
}

std::string extractNullTerminatedString(std::span<const std::uint8_t> data, std::size_t startIdx) {
  if (startIdx >= data.size()) return "Unknown";
  auto rest = data.subspan(startIdx);
  auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (end == rest.end() || end == rest.begin()) return "Unknown";
  return std::string(rest.begin(), end);
}

std::string reverseString(const std::string& s) {
  // Split into UTF-8 sequences; a stray byte counts as one character of its own.
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    chars.emplace_back(s.data() + i, len);
    i += len;
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
  return out;
}

}  // namespace ota
