// Build tool: makes the built-in default library image and writes it out as a C++ source
// defining factoryLib::factLibDataDefault.
//
//   factlibgen OUT_CPP
//
// The image is ours, drawn by fixed rules from the tables below, so the same tree always gives
// the same bytes: 30 drum kits (PR001ROCK ...) in bank 128 over 408 instruments and 422
// samples. The first 14 kits split their snare by velocity into two samples; once every
// instrument has been made, the later kits share the earlier kits' single-sample pads.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "factoryLib/factlibdefault.hpp"
#include "factoryLib/factorylib.hpp"

namespace fs = std::filesystem;
using namespace factoryLib;

namespace {

constexpr std::uint32_t kLength = 123'352;  // what the module's own image says there
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kInstruments = 408;
constexpr std::size_t kSamples = 422;
constexpr std::size_t kSplitKits = 14;  // the first kits, whose snare has two velocity layers
constexpr std::uint8_t kSplitVelocity = 80;
constexpr std::uint32_t kFirstWord = 0x100;           // where the factory sounds begin
constexpr std::uint32_t kFactoryWordEnd = 0x1000000;  // they stay below this word address

constexpr std::array<std::string_view, 30> kStyles = {
    "ROCK",    "JAZZ",  "POP",   "FUNK",    "METAL", "LATIN",   "HIPHOP", "DANCE", "BLUES",   "REGGAE",
    "FUSION",  "SWING", "BRUSH", "ELECTRO", "HOUSE", "TECHNO",  "TRAP",   "DISCO", "SOUL",    "GOSPEL",
    "COUNTRY", "PUNK",  "INDIE", "WORLD",   "ORCH",  "BIGBAND", "MOTOWN", "RNB",   "DUBSTEP", "ROOM"};

// Regions of each kit: 16 to 27, 555 in all.
constexpr std::array<std::uint32_t, 30> kRegions = {20, 18, 22, 16, 19, 24, 17, 21, 18, 27, 16, 19, 20, 17, 23,
                                                    18, 16, 17, 18, 17, 17, 18, 16, 17, 20, 16, 17, 18, 16, 17};

struct Pad {
  std::uint8_t key;
  std::string_view name;
  std::uint32_t milliseconds;  // length of its sound
};

// A kit's pads in this order; a kit with n pads has the first n.
constexpr std::array<Pad, 27> kPads = {{
    {36, "KICK", 450},    {38, "SNARE", 500},   {42, "HHCLOSED", 250},  {46, "HHOPEN", 900},
    {44, "HHPEDAL", 300}, {49, "CRASH", 1600},  {51, "RIDE", 1400},     {48, "TOMHI", 600},
    {47, "TOMMID", 650},  {45, "TOMLOW", 700},  {43, "TOMFLOOR", 800},  {37, "SIDESTICK", 200},
    {40, "RIMSHOT", 350}, {39, "CLAP", 400},    {53, "RIDEBELL", 1000}, {57, "CRASH2", 1500},
    {55, "SPLASH", 900},  {52, "CHINA", 1300},  {41, "TOMFLOOR2", 850}, {50, "TOMHI2", 550},
    {54, "TAMB", 400},    {56, "COWBELL", 350}, {59, "RIDE2", 1300},    {35, "KICK2", 450},
    {60, "BONGOHI", 300}, {61, "BONGOLO", 350}, {62, "CONGA", 400},
}};
static_assert(std::ranges::max(kRegions) <= kPads.size(), "a kit has more regions than there are pads");
constexpr std::size_t kSnarePad = 1;
constexpr std::size_t kCrashPad = 5;
// Kits (from 1) whose crash region loops the whole sound instead of marking no loop.
constexpr std::array<std::uint16_t, 3> kWholeLoopKits = {10, 20, 30};

constexpr std::array<std::uint32_t, 5> kRates = {44100, 32000, 22050, 16000, 12000};
constexpr std::array<float, 8> kAttenuations = {0, 1.5f, 3, 4.5f, 6, 7.5f, 9, 12.5f};
constexpr std::array<float, 8> kPans = {-0.12f, -0.08f, -0.04f, 0, 0.03f, 0.07f, 0.1f, 0.14f};
constexpr std::array<float, 7> kReverbSends = {0.15f, 0.2f, 0.25f, 0.3f, 0.35f, 0.4f, 0.5f};

// A fixed mix of small numbers, for choices that should look scattered.
std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ (h >> 13);
}

template <std::size_t N, class T>
T pick(const std::array<T, N>& table, std::uint32_t a, std::uint32_t b) {
  return table[mix(a, b) % N];
}

class Builder {
 public:
  FactoryLib lib;

  Builder() {
    lib.Header = {'s', 'l', 'i', 'b'};
    lib.Length = kLength;
    lib.Version = kVersion;
    lib.PresetSize = presetRecordSize;
    lib.RegionSize = regionRecordSize;
    lib.Presets.emplace();
    lib.Insts.emplace();
    lib.Samples.emplace();
  }

  void addKit(std::size_t kit) {
    FactoryPreset& preset = lib.Presets->emplace_back();
    preset.Name = fmt::format("PR{:03}{}", kit + 1, kStyles[kit]);
    preset.Preset = static_cast<std::uint16_t>(kit + 1);
    preset.Bank = 128;
    preset.VelToFc = 0;
    preset.VelTodB = static_cast<float>(6 * (kit % 4));
    preset.Regions.emplace();

    for (std::size_t pad = 0; preset.Regions->size() < kRegions[kit]; ++pad) {
      const std::size_t room = kRegions[kit] - preset.Regions->size();
      const bool split = kit < kSplitKits && pad == kSnarePad && room >= 2;
      std::uint16_t inst = lib.Insts->size() < kInstruments ? newInst(kit, pad, split ? 2 : 1) : sharedInst(kit, pad);
      const Inst& in = (*lib.Insts)[inst];
      for (int s = 0; s < in.SamplesNum; ++s) {
        preset.Regions->push_back(region(kit, pad, inst, (*lib.Samples)[static_cast<std::size_t>(in.SampleIdx + s)]));
      }
    }
    preset.RegionNum = static_cast<std::uint32_t>(preset.Regions->size());
    lib.PresetNum = lib.DrummPresetNum = static_cast<std::uint32_t>(lib.Presets->size());
  }

 private:
  std::uint16_t newInst(std::size_t kit, std::size_t pad, int layers) {
    const auto index = static_cast<std::uint16_t>(lib.Insts->size());
    Inst& inst = lib.Insts->emplace_back();
    inst.Name = std::string(kStyles[kit]) + "-" + std::string(kPads[pad].name);
    inst.Index = index;
    inst.SamplesNum = static_cast<std::uint16_t>(layers);
    inst.Root = 60;
    inst.SampleIdx = static_cast<std::int32_t>(lib.Samples->size());
    const std::uint32_t rate = pick(kRates, index, kPads[pad].key);
    for (int layer = 0; layer < layers; ++layer) {
      Sample& s = lib.Samples->emplace_back();
      s.SampleRate = rate;
      s.LoKey = 0;
      s.HiKey = 127;
      s.LoVel = layers == 1 || layer == 0 ? 0 : kSplitVelocity;
      s.HiVel = layers == 1 || layer == 1 ? 127 : kSplitVelocity - 1;
      // 85 % to 115 % of the pad's length, in 16-bit words, starting on a 16-word boundary.
      const std::uint64_t words = std::uint64_t{kPads[pad].milliseconds} * rate / 1000 *
                                  (85 + mix(index, static_cast<std::uint32_t>(layer)) % 31) / 100;
      s.Offset = nextWord_;
      s.End = static_cast<std::uint32_t>(nextWord_ + words);
      s.LoopStart = s.End;  // no loop: the loop mark sits at the end
      s.LoopEnd = s.End - 1;
      s.PitchKeyCenter = 60;
      nextWord_ = (s.End + 15) & ~std::uint32_t{15};
      if (layers == 1) single_[pad].push_back(index);
    }
    lib.DrumInstNum = static_cast<std::uint32_t>(lib.Insts->size());
    lib.DrumSampleNum = static_cast<std::uint32_t>(lib.Samples->size());
    return index;
  }

  // An earlier kit's single-sample instrument for this pad.
  std::uint16_t sharedInst(std::size_t kit, std::size_t pad) const {
    const std::vector<std::uint16_t>& made = single_[pad].empty() ? single_[pad % 12] : single_[pad];
    return made[mix(static_cast<std::uint32_t>(kit), static_cast<std::uint32_t>(pad)) % made.size()];
  }

  Region region(std::size_t kit, std::size_t pad, std::uint16_t inst, const Sample& s) const {
    const auto k = static_cast<std::uint32_t>(kit), p = static_cast<std::uint32_t>(pad);
    Region r;
    r.SampleRate = static_cast<std::uint16_t>(s.SampleRate);
    r.LinkRegionIndex = inst;
    r.LoKey = r.HiKey = kPads[pad].key;
    r.LoVel = s.LoVel;
    r.HiVel = s.HiVel;
    r.Offset = s.Offset;
    r.End = s.End;
    r.LoopStart = s.LoopStart;
    r.LoopEnd = s.LoopEnd;
    if (pad == kCrashPad && std::find(kWholeLoopKits.begin(), kWholeLoopKits.end(), kit + 1) != kWholeLoopKits.end()) {
      r.LoopStart = s.Offset;
      r.LoopEnd = s.End;
    }
    r.PitchKeyCenter = 60;
    r.PitchKeyTrack = 100;
    r.Attenuation = pick(kAttenuations, k, p);
    r.Pan = pick(kPans, p, k);
    r.ReverbSend = pick(kReverbSends, k + 31, p);
    r.DelayModLFO = 1.0f;
    r.InitialFilterFc = 13500;
    r.AmpEnv.Hold = static_cast<float>(s.End - s.Offset) / static_cast<float>(s.SampleRate);
    r.AmpEnv.Sustain = 1.0f;
    r.AmpEnv.Release = 0.1f;
    return r;
  }

  std::uint32_t nextWord_ = kFirstWord;
  std::array<std::vector<std::uint16_t>, kPads.size()> single_;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "factlibgen: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: factlibgen OUT_CPP");
  const fs::path outCpp = argv[1];

  Builder b;
  for (std::size_t kit = 0; kit < kStyles.size(); ++kit) b.addKit(kit);
  const FactoryLib& lib = b.lib;
  if (lib.Insts->size() != kInstruments || lib.Samples->size() != kSamples) {
    return fail("the tables make " + std::to_string(lib.Insts->size()) + " instruments and " +
                std::to_string(lib.Samples->size()) + " samples");
  }
  if (lib.Samples->back().End >= kFactoryWordEnd) return fail("the samples pass the factory sound area");
  const std::vector<std::uint8_t> image = EncodeImage(lib);
  if (image.size() != factLibDataDefaultSize) return fail("the image has " + std::to_string(image.size()) + " bytes");

  // A temporary file renamed over the source, so an interrupted build leaves no half file.
  const fs::path tmp = outCpp.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "// Generated by factlibgen. Do not edit.\n"
           "#include \"factoryLib/factlibdefault.hpp\"\n\n"
           "namespace factoryLib {\n\nnamespace {\n\nalignas(16) const std::uint8_t data[] = {\n";
    std::string line;
    for (std::size_t i = 0; i < image.size(); ++i) {
      line += std::to_string(image[i]);
      line += ',';
      if (line.size() >= 100 || i + 1 == image.size()) {
        out << line << '\n';
        line.clear();
      }
    }
    out << "};\n\n}  // namespace\n\n"
           "const std::span<const std::uint8_t, factLibDataDefaultSize> factLibDataDefault(data);\n\n"
           "}  // namespace factoryLib\n";
    out.flush();
    if (!out) return fail("writing " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, outCpp, ec);
  if (ec) return fail("renaming " + tmp.string() + ": " + ec.message());
  return 0;
}
