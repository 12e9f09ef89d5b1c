#pragma once
// The built-in default library image: the module's 30 factory kits, which every sync starts
// from. Made at build time by factlibgen (factlibgen.cpp) and compiled in.

#include <cstddef>
#include <cstdint>
#include <span>

namespace factoryLib {

inline constexpr std::size_t factLibDataDefaultSize = 126'128;

extern const std::span<const std::uint8_t, factLibDataDefaultSize> factLibDataDefault;

}  // namespace factoryLib
