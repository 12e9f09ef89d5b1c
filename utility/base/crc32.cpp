#include "base/crc32.hpp"

#include <zlib.h>

namespace base {

std::uint32_t Crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::uint32_t Crc32(std::span<const std::byte> data, std::uint32_t crc) {
  return Crc32(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), crc);
}

}  // namespace base
