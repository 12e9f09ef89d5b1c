#include "base/crc32.hpp"

#include <zlib.h>

namespace base {

std::uint32_t Crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::uint32_t Crc32(std::span<const std::byte> data, std::uint32_t crc) {
  return Crc32(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), crc);
}

std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
#ifdef _WIN32
  // zlib's 64-bit form is not in every build of it; the libraries stay far below 2 GiB.
  return static_cast<std::uint32_t>(crc32_combine(crcA, crcB, static_cast<z_off_t>(lengthB)));
#else
  return static_cast<std::uint32_t>(crc32_combine64(crcA, crcB, static_cast<z_off64_t>(lengthB)));
#endif
}

}  // namespace base
