#pragma once
// Bytes that look like data and come out the same on every run: the simulated module's factory
// images, the demo's firmware images, and the test and benchmark images.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

// `length` bytes of a xorshift32 sequence from `seed` (which must not be 0).
inline std::vector<std::uint8_t> PatternBytes(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> out(length);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace base
