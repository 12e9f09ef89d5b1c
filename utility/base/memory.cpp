#include "base/memory.hpp"

#include <cstdint>

#include "base/platform.hpp"

namespace base {

void AdviseHugePages(void* data, std::size_t bytes) {
  if (bytes < kLargeBuffer) return;
  constexpr std::uintptr_t kHuge = 2 << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) sys::AdviseLargePages(reinterpret_cast<void*>(begin), end - begin);
}

}  // namespace base
