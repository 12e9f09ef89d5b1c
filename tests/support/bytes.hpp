#pragma once
// Byte strings spelled out field by field, so that a test shows exactly which bytes it sends or
// expects.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

inline Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// "5A 5A 01" -> bytes.
inline Bytes Hex(std::string_view text) {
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

// Bytes -> "5A 5A 01".
inline std::string ToHex(std::span<const std::uint8_t> bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }

inline Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

inline Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

inline std::uint32_t Be32At(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

inline std::uint32_t Le32At(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24;
}

inline void SetLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame of the device link: 5A 5A, address, opcode, the length field (the body's length unless
// given), the body, then the CRC-16 that `crc16` computes over all of that, low byte first. Each
// suite names its CRC: the module's tests use the simulator's own, not the program's.
template <class Crc16>
Bytes Frame(Crc16 crc16, std::uint8_t addr, std::uint8_t opcode, const Bytes& body,
            std::optional<std::uint32_t> packLength = std::nullopt) {
  Bytes f = Cat({{0x5A, 0x5A, addr, opcode}, Be32(packLength.value_or(static_cast<std::uint32_t>(body.size()))), body});
  const std::uint16_t crc = crc16(std::span<const std::uint8_t>(f));
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

}  // namespace testsupport
