#pragma once
// Request frames spelled out from the byte layouts, and a port helper, for the module's tests.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/module.hpp"

namespace devsimtest {

using Bytes = std::vector<std::uint8_t>;

// A module whose serial port is up and answering from the start.
inline const devsim::Options downloadMode{.mode = devsim::Mode::Download};

// "5A 5A 01" -> bytes.
inline Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Appends the CRC-16, low byte first.
inline Bytes sealed(Bytes bytes) {
  const std::uint16_t crc = devsim::Crc16(bytes);
  bytes.push_back(static_cast<std::uint8_t>(crc));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return bytes;
}

// A whole frame as device address 1 sends or receives it.
inline Bytes frame(std::uint8_t opcode, const Bytes& body, std::uint8_t address = 1) {
  return sealed(cat({{0x5A, 0x5A, address, opcode}, be32(static_cast<std::uint32_t>(body.size())), body}));
}
inline Bytes frame(devsim::Op op, const Bytes& body) {
  return frame(static_cast<std::uint8_t>(op), body);
}

inline Bytes setUpdateBody(std::uint8_t file, std::uint32_t version, std::uint32_t length,
                           std::uint32_t crc) {
  return cat({{0x01, file}, be32(version), be32(length), be32(crc), be32(256)});
}

inline Bytes writeBody(std::uint32_t start, const Bytes& data) {
  return cat({be32(start), be32(static_cast<std::uint32_t>(data.size())), data});
}

// Bytes of a deterministic test image.
inline Bytes image(std::size_t length, std::uint8_t seed) {
  Bytes out(length);
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

inline std::shared_ptr<ota::Port> openPort(const devsim::Module& module,
                                           const std::string& name = "/dev/ttyACM0") {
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
