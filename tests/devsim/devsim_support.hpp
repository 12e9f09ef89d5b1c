#pragma once
// Request frames spelled out from the byte layouts, and port helpers, for the module's tests.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/pattern.hpp"
#include "devsim/module.hpp"
#include "support/bytes.hpp"
#include "support/errors.hpp"
#include "support/serial_lock.hpp"

namespace devsimtest {

using testsupport::Be32;
using testsupport::Bytes;
using testsupport::Cat;
using testsupport::ErrorText;
using testsupport::Hex;
using testsupport::Le32;
using testsupport::SerialPortFree;

// A module whose serial port is up and answering from the start. It answers wipes and ends of
// update at once, so the host need not pause for it.
inline const devsim::Options downloadMode{.mode = devsim::Mode::Download,
                                          .pace = {.answerWithin = std::nullopt, .checkPause = {}}};

// Appends the CRC-16, low byte first.
inline Bytes sealed(Bytes bytes) {
  const std::uint16_t crc = devsim::Crc16(bytes);
  bytes.push_back(static_cast<std::uint8_t>(crc));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return bytes;
}

// A whole frame as device address 1 sends or receives it.
inline Bytes frame(std::uint8_t opcode, const Bytes& body, std::uint8_t address = 1) {
  return testsupport::Frame(devsim::Crc16, address, opcode, body);
}
inline Bytes frame(devsim::Op op, const Bytes& body) { return frame(static_cast<std::uint8_t>(op), body); }

inline Bytes setUpdateBody(std::uint8_t file, std::uint32_t version, std::uint32_t length, std::uint32_t crc) {
  return Cat({{0x01, file}, Be32(version), Be32(length), Be32(crc), Be32(256)});
}

inline Bytes writeBody(std::uint32_t start, const Bytes& data) {
  return Cat({Be32(start), Be32(static_cast<std::uint32_t>(data.size())), data});
}

// Bytes of a deterministic test image.
inline Bytes image(std::size_t length, std::uint8_t seed) {
  return base::PatternBytes(length, 0x9E3779B9u * (seed + 1u));
}

inline std::shared_ptr<ota::Port> openPort(const devsim::Module& module, const std::string& name = "/dev/ttyACM0") {
  auto port = module.Driver()->Open(name, ota::DefaultBaudRate);
  return port ? *port : nullptr;
}

// Everything that arrives until a read comes back empty (or fails).
inline Bytes drain(ota::Port& port) {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = port.Read(buf);
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// Reads until `size` bytes have come (or a read comes back empty).
inline Bytes readAnswer(ota::Port& port, std::size_t size) {
  Bytes out(size);
  std::size_t got = 0;
  while (got < size) {
    auto n = port.Read(std::span(out).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace devsimtest
