#include "factoryLib/merge.hpp"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "base/file.hpp"
#include "base/log.hpp"
#include "factoryLib/wavelib.hpp"

namespace factoryLib {
namespace {

// libData is rewritten whole by FactoryLibWrite; until then it is empty, so a file left from an
// earlier sync is never taken for this one's image.
void restartLibDataFile() {
  if (std::remove(libDataPath) != 0 && errno != ENOENT) {
    base::logf("error removing libDataPath file: {}", base::SysError("remove", libDataPath));
  }
  auto created = base::OpenFile(libDataPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!created) base::logf("error creating libDataPath file: {}", created.error());
}

Sample sampleOf(const Region& r) {
  return Sample{
      .LoopMode = 0,
      .SampleRate = r.SampleRate,
      .LoKey = 0,
      .HiKey = 127,
      .LoVel = r.LoVel,
      .HiVel = r.HiVel,
      .Group = 0,
      .Offset = r.Offset,
      .End = r.End,
      .LoopStart = r.Offset,
      .LoopEnd = r.End,
      .Transpose = 0,
      .Tune = 0,
      .PitchKeyCenter = mergeRootKey,
  };
}

template <typename T>
std::vector<T>& items(base::List<T>& list) {
  if (!list) list.emplace();
  return *list;
}

// A null list reads as an empty one.
template <typename T>
const std::vector<T>& itemsOf(const base::List<T>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

// The wave library's samples by name, the first of each name as findWaveSample finds it: built
// once per merge, so each layer's sample is found in constant time, not by a walk of the list.
using SampleIndex = std::unordered_map<std::string_view, const waveSample*>;

SampleIndex indexSamples() {
  SampleIndex index;
  if (!waveLib.WaveSamples) return index;
  index.reserve(waveLib.WaveSamples->size());
  for (const waveSample& s : *waveLib.WaveSamples) index.try_emplace(s.FileName, &s);
  return index;
}

base::Error linkSample(Region& region, std::int64_t hiKey, std::int64_t loKey, std::int64_t hiVel, std::int64_t loVel,
                       std::string_view sampleName, const waveSample* sample) {
  if (!sample) return base::errorf("sample {} not found in waveSamples", sampleName);

  region.HiKey = static_cast<std::uint8_t>(hiKey);
  region.LoKey = static_cast<std::uint8_t>(loKey);
  region.HiVel = static_cast<std::uint8_t>(hiVel);
  region.LoVel = static_cast<std::uint8_t>(loVel);
  region.AmpEnv.Delay = 0;
  region.AmpEnv.Attack = 0;
  region.AmpEnv.Decay = 0;
  region.AmpEnv.Sustain = 1.0f;
  region.AmpEnv.Release = 0.1f;
  region.AmpEnv.KeynumToHold = 0;
  region.AmpEnv.KeynumToDecay = 0;
  region.SampleRate = static_cast<std::uint16_t>(sample->SampleRate);
  region.DelayModLFO = 1.0f;
  region.InitialFilterFc = 13500;

  // Frames of 16-bit words, the zero fill included; held a fifth longer than the sound.
  const std::uint32_t frames = sample->Length / 2;
  const float held = static_cast<float>(frames) * 1.2f;
  region.AmpEnv.Hold = held / static_cast<float>(region.SampleRate);

  const std::uint32_t word = (sample->Offset + userSampleLibIndexOffset) / 2;
  region.Offset = word;
  region.End = word + frames;
  region.LoopStart = word;
  region.LoopEnd = word + frames;

  region.PitchKeyCenter = mergeRootKey;
  region.PitchKeyTrack = 100;
  region.Transpose = mergeRootKey - static_cast<std::int32_t>(region.HiKey);
  return {};
}

}  // namespace

base::Error linkPadToRegion(Region& region, std::int64_t hiKey, std::int64_t loKey, std::int64_t hiVel,
                            std::int64_t loVel, std::string_view sampleName) {
  return linkSample(region, hiKey, loKey, hiVel, loVel, sampleName, findWaveSample(sampleName));
}

void FactoryLibMergeSoundLib(const std::string& /*name*/, const std::string& /*version*/,
                             const base::List<soundLib::SLibKit>& kits, Dump dump) {
  if (dump == Dump::Files) restartLibDataFile();
  const SampleIndex samples = indexSamples();
  FactoryLib& lib = factLib;
  for (const soundLib::SLibKit& kit : itemsOf(kits)) {
    FactoryPreset preset{.Name = kit.Name,
                         .Preset = static_cast<std::uint16_t>(lib.PresetNum + 1),
                         .Bank = userPresetBank,
                         .RegionNum = 0,
                         .VelToFc = 0,
                         .VelTodB = 0,
                         .Regions = std::vector<Region>{}};
    bool instAdded = false;
    const auto& pads = itemsOf(kit.Pads);
    for (std::size_t n = 0; n < pads.size(); ++n) {
      const soundLib::SLibPad& pad = pads[n];
      if (n >= modulePads) {
        if (!itemsOf(pad.Samples).empty()) {
          base::logf("pad {} of kit {} is not on the module; skipped", n + 1, base::quoteForLog(kit.Name));
        }
        continue;
      }
      const auto index = static_cast<std::int64_t>(n);
      Inst inst{.Name = kit.Name + "-" + std::string(soundLib::padName(index)),
                .Index = static_cast<std::uint16_t>(lib.DrumInstNum),
                .SamplesNum = 0,
                .Root = mergeRootKey,
                .SampleIdx = static_cast<std::int32_t>(lib.DrumSampleNum)};
      const int key = soundLib::padKeyValue(index);
      for (const soundLib::SLibSample& layer : itemsOf(pad.Samples)) {
        if (layer.Name.empty()) continue;
        Region region{};
        const auto found = samples.find(layer.Name);
        base::Error err = linkSample(region, key, key, layer.VelHi, layer.VelLow, layer.Name,
                                     found == samples.end() ? nullptr : found->second);
        region.LinkRegionIndex = inst.Index;
        if (err) {
          base::logf("error linking pad to region: {}", err);
          continue;
        }
        items(preset.Regions).push_back(region);
        ++preset.RegionNum;
        items(lib.Samples).push_back(sampleOf(region));
        ++inst.SamplesNum;
        ++lib.DrumSampleNum;
      }
      if (inst.SamplesNum > 0) {
        items(lib.Insts).push_back(std::move(inst));
        ++lib.DrumInstNum;
        instAdded = true;
      }
    }
    if (instAdded) {
      items(lib.Presets).push_back(std::move(preset));
      ++lib.PresetNum;
      ++lib.DrummPresetNum;
    }
  }
  if (dump == Dump::Files) WriteFactoryLibJson(libMergeJsonPath);
}

}  // namespace factoryLib
