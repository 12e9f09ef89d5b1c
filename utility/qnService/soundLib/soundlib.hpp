#pragma once
// The user sound library: kits of pads, each pad a list of sample layers that name wave-library
// samples. One library lives in memory (SoundLib) and in the file slib.json.
//
// Every function here reads or changes SoundLib or its file: the caller holds service::libMu.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace soundLib {

inline constexpr const char* slibPath = "slib.json";

struct SLibSample {
  std::string Name;  // FileName of a wave-library sample; empty: the layer has none
  std::int64_t VelLow = 0;
  std::int64_t VelHi = 0;
  bool Loop = false;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("name", &SLibSample::Name), base::json::field("velLow", &SLibSample::VelLow),
                      base::json::field("velHi", &SLibSample::VelHi), base::json::field("loop", &SLibSample::Loop)};
  }
  bool operator==(const SLibSample&) const = default;
};

struct SLibPad {
  std::int64_t KeyValue = 0;
  base::List<SLibSample> Samples;

  // "Samples" has no key name of its own, so it keeps the field's spelling.
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("keyValue", &SLibPad::KeyValue),
                      base::json::field("Samples", &SLibPad::Samples)};
  }
  bool operator==(const SLibPad&) const = default;
};

struct SLibKit {
  std::string Name;
  base::List<SLibPad> Pads;  // position = pad index

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("name", &SLibKit::Name), base::json::field("pads", &SLibKit::Pads)};
  }
  bool operator==(const SLibKit&) const = default;
};

struct SLib {
  std::string Name;
  std::string Version;
  base::List<SLibKit> Kits;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("name", &SLib::Name), base::json::field("version", &SLib::Version),
                      base::json::field("kits", &SLib::Kits)};
  }
  bool operator==(const SLib&) const = default;
};

// The one library of the process.
extern SLib SoundLib;

// MIDI note and display name of the pad at `index` (0 to 15); 0 and "" for any other index.
int padKeyValue(std::int64_t index);
std::string_view padName(std::int64_t index);

// Reads slib.json over SoundLib. A missing or bad file is logged and returned; what was decoded
// before a wrong-typed value stays.
base::Error SoundLibResume();

}  // namespace soundLib
