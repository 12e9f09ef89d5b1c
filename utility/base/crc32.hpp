#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// CRC-32 (IEEE 802.3, as in zip). Pass the previous result as `crc` to continue a checksum.
std::uint32_t Crc32(std::span<const std::byte> data, std::uint32_t crc = 0);
std::uint32_t Crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// The CRC-32 of A followed by B from crc(A), crc(B) and B's length, without reading either.
std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

}  // namespace base
