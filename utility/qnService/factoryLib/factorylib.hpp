#pragma once
// The device's library image: presets (kits) with their regions, then instruments and samples,
// in the records below, and the one process-wide record factLib that the image is read into,
// merged into and written from.
//
// Every function here that reads or changes factLib or its files (libData, lib.json,
// libMerge.json) runs with service::libMu held by its caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace factoryLib {

inline constexpr const char* libDataPath = "./libData";
inline constexpr const char* libJsonPath = "lib.json";
inline constexpr const char* libMergeJsonPath = "libMerge.json";

// Record sizes in the image; the header's PresetSize and RegionSize are only carried.
inline constexpr std::size_t headerRecordSize = 64;
inline constexpr std::size_t presetRecordSize = 40;
inline constexpr std::size_t regionRecordSize = 168;
inline constexpr std::size_t instRecordSize = 32;
inline constexpr std::size_t sampleRecordSize = 44;
// Names are this many bytes, zero-filled; a longer text is cut.
inline constexpr std::size_t nameSize = 20;

// Times in seconds.
struct Envelope {
  float Delay = 0;
  float Attack = 0;
  float Hold = 0;
  float Decay = 0;
  float Sustain = 0;
  float Release = 0;
  float KeynumToHold = 0;
  float KeynumToDecay = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    using E = Envelope;
    return std::tuple{field("Delay", &E::Delay),
                      field("Attack", &E::Attack),
                      field("Hold", &E::Hold),
                      field("Decay", &E::Decay),
                      field("Sustain", &E::Sustain),
                      field("Release", &E::Release),
                      field("KeynumToHold", &E::KeynumToHold),
                      field("KeynumToDecay", &E::KeynumToDecay)};
  }
  bool operator==(const Envelope&) const = default;
};

// One sounding zone of a preset. Positions are 16-bit word addresses in the sample memory.
struct Region {
  std::uint16_t SampleRate = 0;
  std::uint16_t LinkRegionIndex = 0;  // the instrument it belongs to
  std::uint8_t LoKey = 0;
  std::uint8_t HiKey = 0;
  std::uint8_t LoVel = 0;
  std::uint8_t HiVel = 0;
  std::uint8_t Group = 0;
  std::uint8_t LoopMode = 0;
  std::uint8_t Flags = 0;
  std::uint32_t Offset = 0;
  std::uint32_t End = 0;
  std::uint32_t LoopStart = 0;
  std::uint32_t LoopEnd = 0;
  std::int32_t Transpose = 0;
  std::int32_t Tune = 0;
  std::int32_t PitchKeyCenter = 0;
  std::int32_t PitchKeyTrack = 0;
  float Attenuation = 0;
  float Pan = 0;
  float ReverbSend = 0;
  float DelayModLFO = 0;
  float DelayVibLFO = 0;
  std::int32_t InitialFilterFc = 0;
  std::int32_t FreqModLFO = 0;
  std::int32_t ModLfoToPitch = 0;
  std::int32_t ModLfoToFilterFc = 0;
  std::int32_t ModLfoToVolume = 0;
  std::int32_t ModEnvToPitch = 0;
  std::int32_t ModEnvToFilterFc = 0;
  std::int32_t InitialFilterQ = 0;
  std::int32_t FreqVibLFO = 0;
  std::int32_t VibLfoToPitch = 0;
  Envelope AmpEnv;
  Envelope ModEnv;

  static constexpr auto jsonFields() {
    using base::json::field;
    using R = Region;
    return std::tuple{field("SampleRate", &R::SampleRate),
                      field("LinkRegionIndex", &R::LinkRegionIndex),
                      field("LoKey", &R::LoKey),
                      field("HiKey", &R::HiKey),
                      field("LoVel", &R::LoVel),
                      field("HiVel", &R::HiVel),
                      field("Group", &R::Group),
                      field("LoopMode", &R::LoopMode),
                      field("Flags", &R::Flags),
                      field("Offset", &R::Offset),
                      field("End", &R::End),
                      field("LoopStart", &R::LoopStart),
                      field("LoopEnd", &R::LoopEnd),
                      field("Transpose", &R::Transpose),
                      field("Tune", &R::Tune),
                      field("PitchKeyCenter", &R::PitchKeyCenter),
                      field("PitchKeyTrack", &R::PitchKeyTrack),
                      field("Attenuation", &R::Attenuation),
                      field("Pan", &R::Pan),
                      field("ReverbSend", &R::ReverbSend),
                      field("DelayModLFO", &R::DelayModLFO),
                      field("DelayVibLFO", &R::DelayVibLFO),
                      field("InitialFilterFc", &R::InitialFilterFc),
                      field("FreqModLFO", &R::FreqModLFO),
                      field("ModLfoToPitch", &R::ModLfoToPitch),
                      field("ModLfoToFilterFc", &R::ModLfoToFilterFc),
                      field("ModLfoToVolume", &R::ModLfoToVolume),
                      field("ModEnvToPitch", &R::ModEnvToPitch),
                      field("ModEnvToFilterFc", &R::ModEnvToFilterFc),
                      field("InitialFilterQ", &R::InitialFilterQ),
                      field("FreqVibLFO", &R::FreqVibLFO),
                      field("VibLfoToPitch", &R::VibLfoToPitch),
                      field("AmpEnv", &R::AmpEnv),
                      field("ModEnv", &R::ModEnv)};
  }
  bool operator==(const Region&) const = default;
};

// A kit.
struct FactoryPreset {
  std::string Name;
  std::uint16_t Preset = 0;
  std::uint16_t Bank = 0;
  std::uint32_t RegionNum = 0;  // regions that follow the record in the image
  float VelToFc = 0;
  float VelTodB = 0;
  base::List<Region> Regions;

  static constexpr auto jsonFields() {
    using base::json::field;
    using P = FactoryPreset;
    return std::tuple{field("Name", &P::Name),           field("Preset", &P::Preset),   field("Bank", &P::Bank),
                      field("RegionNum", &P::RegionNum), field("VelToFc", &P::VelToFc), field("VelTodB", &P::VelTodB),
                      field("Regions", &P::Regions)};
  }
  bool operator==(const FactoryPreset&) const = default;
};

// A named pad: the SamplesNum sample records from SampleIdx on.
struct Inst {
  std::string Name;
  std::uint16_t Index = 0;  // its own position in the table
  std::uint16_t SamplesNum = 0;
  std::int32_t Root = 0;
  std::int32_t SampleIdx = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("Name", &Inst::Name), field("Index", &Inst::Index), field("SamplesNum", &Inst::SamplesNum),
                      field("Root", &Inst::Root), field("SampleIdx", &Inst::SampleIdx)};
  }
  bool operator==(const Inst&) const = default;
};

struct Sample {
  std::int32_t LoopMode = 0;  // only its low byte survives the image
  std::uint32_t SampleRate = 0;
  std::uint8_t LoKey = 0;
  std::uint8_t HiKey = 0;
  std::uint8_t LoVel = 0;
  std::uint8_t HiVel = 0;
  std::uint32_t Group = 0;
  std::uint32_t Offset = 0;
  std::uint32_t End = 0;
  std::uint32_t LoopStart = 0;
  std::uint32_t LoopEnd = 0;
  std::int32_t Transpose = 0;
  std::int32_t Tune = 0;
  std::int32_t PitchKeyCenter = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    using S = Sample;
    return std::tuple{field("LoopMode", &S::LoopMode), field("SampleRate", &S::SampleRate),
                      field("LoKey", &S::LoKey),       field("HiKey", &S::HiKey),
                      field("LoVel", &S::LoVel),       field("HiVel", &S::HiVel),
                      field("Group", &S::Group),       field("Offset", &S::Offset),
                      field("End", &S::End),           field("LoopStart", &S::LoopStart),
                      field("LoopEnd", &S::LoopEnd),   field("Transpose", &S::Transpose),
                      field("Tune", &S::Tune),         field("PitchKeyCenter", &S::PitchKeyCenter)};
  }
  bool operator==(const Sample&) const = default;
};

// The whole image. The counts are carried as they are, never recounted from the lists.
struct FactoryLib {
  std::array<std::uint8_t, 4> Header{};  // "slib"
  std::uint32_t Length = 0;              // carried, never recomputed
  std::uint32_t Version = 0;
  std::uint32_t PresetSize = 0;
  std::uint32_t RegionSize = 0;
  std::uint32_t PresetNum = 0;
  std::uint32_t DrummPresetNum = 0;
  std::uint32_t DrumInstNum = 0;
  std::uint32_t DrumSampleNum = 0;
  std::array<std::uint8_t, 8> Dummy{};
  std::string Name;
  base::List<FactoryPreset> Presets;
  base::List<Inst> Insts;
  base::List<Sample> Samples;

  static constexpr auto jsonFields() {
    using base::json::field;
    using F = FactoryLib;
    return std::tuple{field("Header", &F::Header),
                      field("Length", &F::Length),
                      field("Version", &F::Version),
                      field("PresetSize", &F::PresetSize),
                      field("RegionSize", &F::RegionSize),
                      field("PresetNum", &F::PresetNum),
                      field("DrummPresetNum", &F::DrummPresetNum),
                      field("DrumInstNum", &F::DrumInstNum),
                      field("DrumSampleNum", &F::DrumSampleNum),
                      field("Dummy", &F::Dummy),
                      field("Name", &F::Name),
                      field("Presets", &F::Presets),
                      field("Insts", &F::Insts),
                      field("Samples", &F::Samples)};
  }
  bool operator==(const FactoryLib&) const = default;
};

// The one library record of the process.
extern FactoryLib factLib;

// Reads the image into factLib: header fields set, records appended to the lists (so the caller
// empties factLib first), then lib.json written. A wrong magic is logged and reading goes on.
// An image shorter than its counts say is refused whole before anything is allocated: the error
// (also logged) names the record that ran out and its offset, and factLib is left empty.
// Whether a step writes its diagnostic file (lib.json, libMerge.json, libData). The sync leaves
// them to its own rule: nothing reads them, so it writes them only when they would change.
enum class Dump { Files, None };

base::Error FactoryLibParse(std::span<const std::uint8_t> image, Dump dump = Dump::Files);

// The image of factLib; also written to libDataPath. A failed file write is only logged.
std::vector<std::uint8_t> FactoryLibWrite();

// Empties factLib and reads the built-in default image into it.
base::Error FactoryLibLoadDefault(Dump dump = Dump::Files);

// Writes factLib as indented JSON to `path` (lib.json, libMerge.json); failures are logged.
void WriteFactoryLibJson(const char* path);

// The codec alone, without log, dump or file; the build's image generator uses it too.
//
// Checks that `image` holds every record its counts announce, then decodes it into `into` as
// FactoryLibParse does. On failure `into` is unchanged.
base::Error DecodeImage(std::span<const std::uint8_t> image, FactoryLib& into);
// The bytes of the records in `lib`: header, each preset and its regions, instruments, samples.
std::vector<std::uint8_t> EncodeImage(const FactoryLib& lib);
// The size EncodeImage gives for `lib`.
std::size_t ImageSize(const FactoryLib& lib);

}  // namespace factoryLib
