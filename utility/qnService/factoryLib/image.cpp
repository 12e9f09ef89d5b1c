// The image codec: bytes to records and back, nothing else (no log, no files), so that the
// build's default-image generator can use it as well.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "factoryLib/factorylib.hpp"

namespace factoryLib {
namespace {

// ---- reading: every read lies inside a range that checkLayout has proved is in the image

template <class T>
T get(const std::uint8_t* at) {
  static_assert(std::is_integral_v<T>);
  T v;
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}

float getF32(const std::uint8_t* at) { return std::bit_cast<float>(get<std::uint32_t>(at)); }

// The text of a name field: zero bytes dropped from both ends, everything else kept.
std::string getName(const std::uint8_t* at) {
  const std::uint8_t* begin = at;
  const std::uint8_t* end = at + nameSize;
  while (begin != end && *begin == 0) ++begin;
  while (end != begin && end[-1] == 0) --end;
  return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

Envelope getEnvelope(const std::uint8_t* at) {
  return {getF32(at), getF32(at + 4), getF32(at + 8), getF32(at + 12),
          getF32(at + 16), getF32(at + 20), getF32(at + 24), getF32(at + 28)};
}

FactoryPreset getPreset(const std::uint8_t* at) {
  FactoryPreset p;
  p.Name = getName(at);
  p.Preset = get<std::uint16_t>(at + 20);
  p.Bank = get<std::uint16_t>(at + 22);
  p.RegionNum = get<std::uint32_t>(at + 24);
  p.VelToFc = getF32(at + 28);
  p.VelTodB = getF32(at + 32);
  return p;
}

Region getRegion(const std::uint8_t* at) {
  Region r;
  r.SampleRate = get<std::uint16_t>(at);
  r.LinkRegionIndex = get<std::uint16_t>(at + 2);
  r.LoKey = at[4];
  r.HiKey = at[5];
  r.LoVel = at[6];
  r.HiVel = at[7];
  r.Group = at[8];
  r.LoopMode = at[9];
  r.Flags = at[10];
  r.Offset = get<std::uint32_t>(at + 12);
  r.End = get<std::uint32_t>(at + 16);
  r.LoopStart = get<std::uint32_t>(at + 20);
  r.LoopEnd = get<std::uint32_t>(at + 24);
  r.Transpose = get<std::int32_t>(at + 28);
  r.Tune = get<std::int32_t>(at + 32);
  r.PitchKeyCenter = get<std::int32_t>(at + 36);
  r.PitchKeyTrack = get<std::int32_t>(at + 40);
  r.Attenuation = getF32(at + 44);
  r.Pan = getF32(at + 48);
  r.ReverbSend = getF32(at + 52);
  r.DelayModLFO = getF32(at + 56);
  r.DelayVibLFO = getF32(at + 60);
  r.InitialFilterFc = get<std::int32_t>(at + 64);
  r.FreqModLFO = get<std::int32_t>(at + 68);
  r.ModLfoToPitch = get<std::int32_t>(at + 72);
  r.ModLfoToFilterFc = get<std::int32_t>(at + 76);
  r.ModLfoToVolume = get<std::int32_t>(at + 80);
  r.ModEnvToPitch = get<std::int32_t>(at + 84);
  r.ModEnvToFilterFc = get<std::int32_t>(at + 88);
  r.InitialFilterQ = get<std::int32_t>(at + 92);
  r.FreqVibLFO = get<std::int32_t>(at + 96);
  r.VibLfoToPitch = get<std::int32_t>(at + 100);
  r.AmpEnv = getEnvelope(at + 104);
  r.ModEnv = getEnvelope(at + 136);
  return r;
}

Inst getInst(const std::uint8_t* at) {
  return {getName(at), get<std::uint16_t>(at + 20), get<std::uint16_t>(at + 22), get<std::int32_t>(at + 24),
          get<std::int32_t>(at + 28)};
}

Sample getSample(const std::uint8_t* at) {
  Sample s;
  s.LoopMode = at[0];  // the device reads the first byte alone
  s.SampleRate = get<std::uint32_t>(at + 4);
  s.LoKey = at[8];
  s.HiKey = at[9];
  s.LoVel = at[10];
  s.HiVel = at[11];
  s.Group = get<std::uint32_t>(at + 12);
  s.Offset = get<std::uint32_t>(at + 16);
  s.End = get<std::uint32_t>(at + 20);
  s.LoopStart = get<std::uint32_t>(at + 24);
  s.LoopEnd = get<std::uint32_t>(at + 28);
  s.Transpose = get<std::int32_t>(at + 32);
  s.Tune = get<std::int32_t>(at + 36);
  s.PitchKeyCenter = get<std::int32_t>(at + 40);
  return s;
}

base::Error shortImage(std::size_t size, const std::string& record, std::size_t offset, std::size_t need) {
  return base::errorf("image too short: {} at offset {} needs {} bytes, {} left", record, offset, need,
                      size - offset);
}

// Walks the image by its counts without allocating, so that a count no image of this size can
// hold is refused before anything is reserved for it. Names the first record that does not fit.
base::Error checkLayout(std::span<const std::uint8_t> image) {
  const std::size_t size = image.size();
  if (size < headerRecordSize) return shortImage(size, "header", 0, headerRecordSize);
  const std::uint8_t* data = image.data();
  const std::uint32_t presetNum = get<std::uint32_t>(data + 20);
  const std::uint32_t instNum = get<std::uint32_t>(data + 28);
  const std::uint32_t sampleNum = get<std::uint32_t>(data + 32);

  std::size_t pos = headerRecordSize;
  // Each pass takes at least one preset record, so the loop ends within size / 40 passes.
  for (std::uint32_t p = 0; p < presetNum; ++p) {
    if (size - pos < presetRecordSize) {
      return shortImage(size, fmt::format("preset {} of {}", p, presetNum), pos, presetRecordSize);
    }
    const std::uint32_t regionNum = get<std::uint32_t>(data + pos + 24);
    pos += presetRecordSize;
    const std::size_t fit = (size - pos) / regionRecordSize;
    if (regionNum > fit) {
      return shortImage(size, fmt::format("region {} of {} in preset {}", fit, regionNum, p),
                        pos + fit * regionRecordSize, regionRecordSize);
    }
    pos += regionNum * regionRecordSize;
  }
  const std::size_t instFit = (size - pos) / instRecordSize;
  if (instNum > instFit) {
    return shortImage(size, fmt::format("instrument {} of {}", instFit, instNum), pos + instFit * instRecordSize,
                      instRecordSize);
  }
  pos += instNum * instRecordSize;
  const std::size_t sampleFit = (size - pos) / sampleRecordSize;
  if (sampleNum > sampleFit) {
    return shortImage(size, fmt::format("sample {} of {}", sampleFit, sampleNum), pos + sampleFit * sampleRecordSize,
                      sampleRecordSize);
  }
  return {};
}

// Callers append only when a count is non-zero, so a section with none stays null in the dumps.
template <class T>
std::vector<T>& appendTarget(base::List<T>& list, std::size_t adding) {
  if (!list) list.emplace();
  list->reserve(list->size() + adding);
  return *list;
}

// ---- writing into a buffer of ImageSize bytes, zero-filled, so reserved bytes stay 0

template <class T>
void put(std::uint8_t* at, T v) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  std::memcpy(at, &v, sizeof v);
}

void putF32(std::uint8_t* at, float v) { put(at, std::bit_cast<std::uint32_t>(v)); }

// A longer text is cut to its first 20 bytes; a shorter one keeps the zero fill after it.
void putName(std::uint8_t* at, const std::string& name) {
  std::memcpy(at, name.data(), std::min(name.size(), nameSize));
}

void putEnvelope(std::uint8_t* at, const Envelope& e) {
  putF32(at, e.Delay);
  putF32(at + 4, e.Attack);
  putF32(at + 8, e.Hold);
  putF32(at + 12, e.Decay);
  putF32(at + 16, e.Sustain);
  putF32(at + 20, e.Release);
  putF32(at + 24, e.KeynumToHold);
  putF32(at + 28, e.KeynumToDecay);
}

void putPreset(std::uint8_t* at, const FactoryPreset& p) {
  putName(at, p.Name);
  put(at + 20, p.Preset);
  put(at + 22, p.Bank);
  put(at + 24, p.RegionNum);
  putF32(at + 28, p.VelToFc);
  putF32(at + 32, p.VelTodB);
}

void putRegion(std::uint8_t* at, const Region& r) {
  put(at, r.SampleRate);
  put(at + 2, r.LinkRegionIndex);
  at[4] = r.LoKey;
  at[5] = r.HiKey;
  at[6] = r.LoVel;
  at[7] = r.HiVel;
  at[8] = r.Group;
  at[9] = r.LoopMode;
  at[10] = r.Flags;
  put(at + 12, r.Offset);
  put(at + 16, r.End);
  put(at + 20, r.LoopStart);
  put(at + 24, r.LoopEnd);
  put(at + 28, r.Transpose);
  put(at + 32, r.Tune);
  put(at + 36, r.PitchKeyCenter);
  put(at + 40, r.PitchKeyTrack);
  putF32(at + 44, r.Attenuation);
  putF32(at + 48, r.Pan);
  putF32(at + 52, r.ReverbSend);
  putF32(at + 56, r.DelayModLFO);
  putF32(at + 60, r.DelayVibLFO);
  put(at + 64, r.InitialFilterFc);
  put(at + 68, r.FreqModLFO);
  put(at + 72, r.ModLfoToPitch);
  put(at + 76, r.ModLfoToFilterFc);
  put(at + 80, r.ModLfoToVolume);
  put(at + 84, r.ModEnvToPitch);
  put(at + 88, r.ModEnvToFilterFc);
  put(at + 92, r.InitialFilterQ);
  put(at + 96, r.FreqVibLFO);
  put(at + 100, r.VibLfoToPitch);
  putEnvelope(at + 104, r.AmpEnv);
  putEnvelope(at + 136, r.ModEnv);
}

void putInst(std::uint8_t* at, const Inst& i) {
  putName(at, i.Name);
  put(at + 20, i.Index);
  put(at + 22, i.SamplesNum);
  put(at + 24, i.Root);
  put(at + 28, i.SampleIdx);
}

void putSample(std::uint8_t* at, const Sample& s) {
  put(at, s.LoopMode);
  put(at + 4, s.SampleRate);
  at[8] = s.LoKey;
  at[9] = s.HiKey;
  at[10] = s.LoVel;
  at[11] = s.HiVel;
  put(at + 12, s.Group);
  put(at + 16, s.Offset);
  put(at + 20, s.End);
  put(at + 24, s.LoopStart);
  put(at + 28, s.LoopEnd);
  put(at + 32, s.Transpose);
  put(at + 36, s.Tune);
  put(at + 40, s.PitchKeyCenter);
}

template <class T>
std::size_t sizeOf(const base::List<T>& list) {
  return list ? list->size() : 0;
}

}  // namespace

base::Error DecodeImage(std::span<const std::uint8_t> image, FactoryLib& into) {
  if (base::Error err = checkLayout(image)) return err;
  const std::uint8_t* at = image.data();

  std::memcpy(into.Header.data(), at, into.Header.size());
  into.Length = get<std::uint32_t>(at + 4);
  into.Version = get<std::uint32_t>(at + 8);
  into.PresetSize = get<std::uint32_t>(at + 12);
  into.RegionSize = get<std::uint32_t>(at + 16);
  into.PresetNum = get<std::uint32_t>(at + 20);
  into.DrummPresetNum = get<std::uint32_t>(at + 24);
  into.DrumInstNum = get<std::uint32_t>(at + 28);
  into.DrumSampleNum = get<std::uint32_t>(at + 32);
  std::memcpy(into.Dummy.data(), at + 36, into.Dummy.size());
  into.Name = getName(at + 44);
  at += headerRecordSize;

  if (into.PresetNum > 0) {
    auto& presets = appendTarget(into.Presets, into.PresetNum);
    for (std::uint32_t p = 0; p < into.PresetNum; ++p) {
      FactoryPreset& preset = presets.emplace_back(getPreset(at));
      at += presetRecordSize;
      if (preset.RegionNum == 0) continue;
      auto& regions = appendTarget(preset.Regions, preset.RegionNum);
      for (std::uint32_t r = 0; r < preset.RegionNum; ++r, at += regionRecordSize) regions.push_back(getRegion(at));
    }
  }
  if (into.DrumInstNum > 0) {
    auto& insts = appendTarget(into.Insts, into.DrumInstNum);
    for (std::uint32_t i = 0; i < into.DrumInstNum; ++i, at += instRecordSize) insts.push_back(getInst(at));
  }
  if (into.DrumSampleNum > 0) {
    auto& samples = appendTarget(into.Samples, into.DrumSampleNum);
    for (std::uint32_t s = 0; s < into.DrumSampleNum; ++s, at += sampleRecordSize) samples.push_back(getSample(at));
  }
  return {};
}

std::size_t ImageSize(const FactoryLib& lib) {
  std::size_t size = headerRecordSize;
  if (lib.Presets) {
    for (const FactoryPreset& p : *lib.Presets) size += presetRecordSize + sizeOf(p.Regions) * regionRecordSize;
  }
  return size + sizeOf(lib.Insts) * instRecordSize + sizeOf(lib.Samples) * sampleRecordSize;
}

std::vector<std::uint8_t> EncodeImage(const FactoryLib& lib) {
  std::vector<std::uint8_t> out(ImageSize(lib));
  std::uint8_t* at = out.data();

  std::memcpy(at, lib.Header.data(), lib.Header.size());
  put(at + 4, lib.Length);
  put(at + 8, lib.Version);
  put(at + 12, lib.PresetSize);
  put(at + 16, lib.RegionSize);
  put(at + 20, lib.PresetNum);
  put(at + 24, lib.DrummPresetNum);
  put(at + 28, lib.DrumInstNum);
  put(at + 32, lib.DrumSampleNum);
  std::memcpy(at + 36, lib.Dummy.data(), lib.Dummy.size());
  putName(at + 44, lib.Name);
  at += headerRecordSize;

  if (lib.Presets) {
    for (const FactoryPreset& p : *lib.Presets) {
      putPreset(at, p);
      at += presetRecordSize;
      if (!p.Regions) continue;
      for (const Region& r : *p.Regions) {
        putRegion(at, r);
        at += regionRecordSize;
      }
    }
  }
  if (lib.Insts) {
    for (const Inst& i : *lib.Insts) {
      putInst(at, i);
      at += instRecordSize;
    }
  }
  if (lib.Samples) {
    for (const Sample& s : *lib.Samples) {
      putSample(at, s);
      at += sampleRecordSize;
    }
  }
  return out;
}

}  // namespace factoryLib
