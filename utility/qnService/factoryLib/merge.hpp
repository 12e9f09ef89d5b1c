#pragma once
// The user's kits merged into factLib: one preset per kit that has a usable layer, one
// instrument per such pad, one region and one sample record per usable layer, all pointing at
// the user's sample data as the device holds it from userSampleLibIndexOffset on.
//
// Both functions read waveLib and change factLib: the caller holds service::libMu.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "factoryLib/factorylib.hpp"
#include "soundLib/soundlib.hpp"

namespace factoryLib {

// Byte address in the device's sample memory where waveLibData begins (block 256).
inline constexpr std::uint32_t userSampleLibIndexOffset = 0x2000000;
// Root of every new instrument and PitchKeyCenter of every new region and sample.
inline constexpr int mergeRootKey = 60;
inline constexpr std::uint16_t userPresetBank = 128;
// The module has 16 pads; a pad past them has no key to sound on.
inline constexpr std::size_t modulePads = 16;

// Fills `region` from the first wave sample named `sampleName`: keys and velocities cut to 8
// bits, envelope, rate, and the sample's word addresses in the device's memory. Without such a
// sample: "sample <name> not found in waveSamples", and `region` is left as it was.
base::Error linkPadToRegion(Region& region, std::int64_t hiKey, std::int64_t loKey, std::int64_t hiVel,
                            std::int64_t loVel, std::string_view sampleName);

// Appends `kits` to factLib as presets PresetNum + 1 onwards (counters kept equal to the lists),
// after replacing libDataPath with an empty file; then writes libMerge.json. The library's
// name and version are not used: the image keeps the default image's name.
// With Dump::None neither libDataPath nor libMerge.json is touched.
void FactoryLibMergeSoundLib(const std::string& name, const std::string& version,
                             const base::List<soundLib::SLibKit>& kits, Dump dump = Dump::Files);

}  // namespace factoryLib
