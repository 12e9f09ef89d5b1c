// The built-in default image keeps what the module's own factory image is known to hold.

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "factoryLib/factlibdefault.hpp"
#include "factoryLib/factorylib.hpp"
#include "support/bytes.hpp"

using namespace factoryLib;

namespace {

// Every region of every preset, with its preset.
template <class F>
void eachRegion(const FactoryLib& lib, F f) {
  for (const FactoryPreset& p : *lib.Presets) {
    for (const Region& r : *p.Regions) f(p, r);
  }
}

std::size_t countRegions(const FactoryLib& lib, const std::function<bool(const Region&)>& pred) {
  std::size_t n = 0;
  eachRegion(lib, [&](const FactoryPreset&, const Region& r) { n += pred(r) ? 1 : 0; });
  return n;
}

// The first region (as "preset N region: why") for which `bad` gives a reason, or "".
std::string firstBadRegion(const FactoryLib& lib, const std::function<std::string(const Region&)>& bad) {
  std::string found;
  eachRegion(lib, [&](const FactoryPreset& p, const Region& r) {
    if (!found.empty()) return;
    std::string why = bad(r);
    if (!why.empty()) found = fmt::format("{} key {}: {}", p.Name, r.LoKey, why);
  });
  return found;
}

template <class T>
std::string range(std::string_view field, const std::vector<T>& values, T low, T high) {
  const auto [mn, mx] = std::minmax_element(values.begin(), values.end());
  if (*mn == low && *mx == high) return "";
  return fmt::format("{} runs from {} to {}, not {} to {}", field, *mn, *mx, low, high);
}

template <class T>
std::vector<T> regionValues(const FactoryLib& lib, T Region::*field) {
  std::vector<T> out;
  eachRegion(lib, [&](const FactoryPreset&, const Region& r) { out.push_back(r.*field); });
  return out;
}

TEST(DefaultImage, KeepsEveryKnownFact) {
  FactoryLib lib;
  ASSERT_FALSE(DecodeImage(factLibDataDefault, lib));
  ASSERT_TRUE(lib.Presets && lib.Insts && lib.Samples);
  for (const FactoryPreset& p : *lib.Presets) ASSERT_TRUE(p.Regions) << p.Name;
  const auto& insts = *lib.Insts;
  const auto& samples = *lib.Samples;

  // Each fact gives "" when it holds, else what is wrong.
  struct Fact {
    std::string what;
    std::function<std::string()> check;
  };
  const std::vector<Fact> facts = {
      {"126,128 bytes, read from their own offsets",
       [&] {
         if (factLibDataDefault.size() != 126'128) return std::string("wrong size");
         const std::uint32_t want[] = {123'352, 2, 40, 168, 30, 30, 408, 422};  // Length .. DrumSampleNum
         for (std::size_t i = 0; i < 8; ++i) {
           const std::uint32_t got = testsupport::Le32At(factLibDataDefault, 4 + 4 * i);
           if (got != want[i]) return fmt::format("header word at {} is {}", 4 + 4 * i, got);
         }
         bool zeroTail = std::all_of(factLibDataDefault.begin() + 36, factLibDataDefault.begin() + 64,
                                     [](std::uint8_t b) { return b == 0; });
         return zeroTail ? std::string() : std::string("Dummy or Name holds a byte other than 0");
       }},
      {"header",
       [&] {
         const bool ok = lib.Header == std::array<std::uint8_t, 4>{'s', 'l', 'i', 'b'} && lib.Length == 123'352 &&
                         lib.Version == 2 && lib.PresetSize == 40 && lib.RegionSize == 168 && lib.PresetNum == 30 &&
                         lib.DrummPresetNum == 30 && lib.DrumInstNum == 408 && lib.DrumSampleNum == 422 &&
                         lib.Name.empty() && lib.Dummy == std::array<std::uint8_t, 8>{};
         return ok ? "" : "a header field is off";
       }},
      {"30 presets numbered 1 to 30 in bank 128, named PR + number + style",
       [&] {
         if (lib.Presets->size() != 30) return std::string("not 30 presets");
         const std::regex name("PR([0-9]{3})[A-Z]+");
         std::vector<std::string> seen;
         for (std::size_t i = 0; i < 30; ++i) {
           const FactoryPreset& p = (*lib.Presets)[i];
           std::smatch m;
           if (p.Preset != i + 1 || p.Bank != 128) return fmt::format("{} is {}:{}", p.Name, p.Bank, p.Preset);
           if (!std::regex_match(p.Name, m, name) || std::stoul(m[1]) != i + 1) return p.Name;
           seen.push_back(p.Name);
         }
         if (seen[0] != "PR001ROCK" || seen[1] != "PR002JAZZ") return seen[0] + ", " + seen[1];
         std::sort(seen.begin(), seen.end());
         return std::adjacent_find(seen.begin(), seen.end()) == seen.end() ? std::string()
                                                                           : std::string("a name twice");
       }},
      {"16 to 27 regions a preset, 555 in all, as each RegionNum says",
       [&] {
         std::vector<std::size_t> counts;
         for (const FactoryPreset& p : *lib.Presets) {
           if (p.RegionNum != p.Regions->size()) return p.Name + ": RegionNum is not its regions";
           counts.push_back(p.Regions->size());
         }
         std::size_t total = 0;
         for (std::size_t c : counts) total += c;
         if (total != 555) return fmt::format("{} regions", total);
         return range<std::size_t>("regions a preset", counts, 16, 27);
       }},
      {"every region for a single key",
       [&] { return firstBadRegion(lib, [](const Region& r) { return r.LoKey == r.HiKey ? "" : "a key range"; }); }},
      {"velocity splits on some pads, each pad's layers covering 0 to 127 without overlap",
       [&] {
         std::size_t splitPads = 0;
         for (const FactoryPreset& p : *lib.Presets) {
           std::map<int, std::vector<std::pair<int, int>>> pads;
           for (const Region& r : *p.Regions) pads[r.LoKey].push_back({r.LoVel, r.HiVel});
           for (auto& [key, layers] : pads) {
             std::sort(layers.begin(), layers.end());
             int next = 0;
             for (auto [lo, hi] : layers) {
               if (lo != next || hi < lo) return fmt::format("{} key {}: layers do not tile", p.Name, key);
               next = hi + 1;
             }
             if (next != 128) return fmt::format("{} key {}: layers end at {}", p.Name, key, next - 1);
             splitPads += layers.size() > 1 ? 1 : 0;
           }
         }
         return splitPads > 0 ? std::string() : std::string("no pad is split");
       }},
      {"LoopEnd = LoopStart - 1 in 552 regions",
       [&] {
         std::size_t n = countRegions(lib, [](const Region& r) { return r.LoopEnd == r.LoopStart - 1; });
         return n == 552 ? std::string() : fmt::format("{} regions", n);
       }},
      {"PitchKeyCenter 60, PitchKeyTrack 100, InitialFilterFc 13500, DelayModLFO 1.0 everywhere",
       [&] {
         return firstBadRegion(lib, [](const Region& r) {
           return r.PitchKeyCenter == 60 && r.PitchKeyTrack == 100 && r.InitialFilterFc == 13500 &&
                          r.DelayModLFO == 1.0f
                      ? ""
                      : "a fixed parameter differs";
         });
       }},
      {"attenuation 0 to 12.5",
       [&] { return range("Attenuation", regionValues(lib, &Region::Attenuation), 0.0f, 12.5f); }},
      {"pan -0.12 to 0.14", [&] { return range("Pan", regionValues(lib, &Region::Pan), -0.12f, 0.14f); }},
      {"reverb send 0.15 to 0.5",
       [&] { return range("ReverbSend", regionValues(lib, &Region::ReverbSend), 0.15f, 0.5f); }},
      {"408 instruments with root 60, in index order, most using one sample, their samples in sequence",
       [&] {
         if (insts.size() != 408) return std::string("not 408");
         std::size_t single = 0;
         std::int32_t next = 0;
         for (std::size_t i = 0; i < insts.size(); ++i) {
           const Inst& in = insts[i];
           if (in.Index != i || in.Root != 60 || in.SampleIdx != next || in.SamplesNum == 0) return in.Name;
           next += in.SamplesNum;
           single += in.SamplesNum == 1 ? 1 : 0;
         }
         if (next != 422) return fmt::format("the instruments use {} samples", next);
         return single > insts.size() / 2 ? std::string() : fmt::format("only {} use one sample", single);
       }},
      {"each region plays a sample of its own instrument at that sample's rate",
       [&] {
         return firstBadRegion(lib, [&](const Region& r) -> std::string {
           if (r.LinkRegionIndex >= insts.size()) return "links no instrument";
           const Inst& in = insts[r.LinkRegionIndex];
           for (int k = 0; k < in.SamplesNum; ++k) {
             const Sample& s = samples[static_cast<std::size_t>(in.SampleIdx + k)];
             if (s.Offset == r.Offset && s.End == r.End && s.SampleRate == r.SampleRate && s.LoVel == r.LoVel &&
                 s.HiVel == r.HiVel) {
               return "";
             }
           }
           return "matches none of " + in.Name + "'s samples";
         });
       }},
      {"422 samples at 12,000 to 44,100 Hz over all keys, at root 60",
       [&] {
         if (samples.size() != 422) return std::string("not 422");
         std::vector<std::uint32_t> rates;
         for (const Sample& s : samples) {
           if (s.LoKey != 0 || s.HiKey != 127 || s.PitchKeyCenter != 60) return std::string("a key field differs");
           rates.push_back(s.SampleRate);
         }
         return range<std::uint32_t>("SampleRate", rates, 12'000, 44'100);
       }},
      {"factory sounds below word address 0x1000000",
       [&] {
         auto below = [](std::uint32_t w) { return w < 0x1000000; };
         for (const Sample& s : samples) {
           if (!below(s.Offset) || !below(s.End) || !below(s.LoopStart) || !below(s.LoopEnd) || s.End <= s.Offset) {
             return fmt::format("sample at {}", s.Offset);
           }
         }
         return firstBadRegion(lib, [&](const Region& r) {
           return below(r.Offset) && below(r.End) && below(r.LoopStart) && below(r.LoopEnd) ? "" : "past the area";
         });
       }},
      {"every LoopMode, Group and Flags 0",
       [&] {
         for (const Sample& s : samples) {
           if (s.LoopMode != 0 || s.Group != 0) return std::string("a sample loops or groups");
         }
         return firstBadRegion(lib, [](const Region& r) {
           return r.LoopMode == 0 && r.Group == 0 && r.Flags == 0 ? "" : "loops, groups or has flags";
         });
       }},
  };
  for (const Fact& f : facts) EXPECT_EQ(f.check(), "") << f.what;
}

}  // namespace
