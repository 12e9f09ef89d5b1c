// The image codec: bytes to records and back, nothing else (no log, no files), so that the
// build's default-image generator can use it as well.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

#include "factoryLib/factorylib.hpp"

namespace factoryLib {
namespace {

// ---- the records' layouts: one table per record, walked by the reader and by the writer, so
// that a field is read from the very bytes it is written to

// How a field's bytes hold its member. ByType: by the member's type (a little-endian integer of
// its size, an f32, a zero-filled name, a byte array carried as it is, a nested envelope).
// FirstByteOfFour: a 32-bit value of which the device reads the first byte alone, and so do we.
struct ByType {};
struct FirstByteOfFour {};

template <class Rec, class T, class How>
struct Field {
  std::size_t at;  // from the record's start
  T Rec::*member;
};

template <class How = ByType, class Rec, class T>
constexpr Field<Rec, T, How> fieldAt(std::size_t at, T Rec::*member) {
  return {at, member};
}

inline constexpr std::size_t envelopeRecordSize = 32;

template <class T>
inline constexpr bool isByteArray = false;
template <std::size_t N>
inline constexpr bool isByteArray<std::array<std::uint8_t, N>> = true;

// The bytes a field takes, from its member's type alone, so that no table can give a second width.
template <class Rec, class T, class How>
constexpr std::size_t widthOf(const Field<Rec, T, How>&) {
  if constexpr (std::is_same_v<How, FirstByteOfFour>) {
    static_assert(std::is_same_v<T, std::int32_t>);
    return 4;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return nameSize;
  } else if constexpr (std::is_same_v<T, Envelope>) {
    return envelopeRecordSize;
  } else if constexpr (isByteArray<T>) {
    return std::tuple_size_v<T>;
  } else {
    static_assert(std::is_integral_v<T> || (std::is_same_v<T, float> && sizeof(float) == 4));
    return sizeof(T);
  }
}

constexpr auto envelopeFields = std::tuple{
    fieldAt(0, &Envelope::Delay),         fieldAt(4, &Envelope::Attack),         fieldAt(8, &Envelope::Hold),
    fieldAt(12, &Envelope::Decay),        fieldAt(16, &Envelope::Sustain),       fieldAt(20, &Envelope::Release),
    fieldAt(24, &Envelope::KeynumToHold), fieldAt(28, &Envelope::KeynumToDecay),
};

constexpr auto headerFields = std::tuple{
    fieldAt(0, &FactoryLib::Header),          fieldAt(4, &FactoryLib::Length),
    fieldAt(8, &FactoryLib::Version),         fieldAt(12, &FactoryLib::PresetSize),
    fieldAt(16, &FactoryLib::RegionSize),     fieldAt(20, &FactoryLib::PresetNum),
    fieldAt(24, &FactoryLib::DrummPresetNum), fieldAt(28, &FactoryLib::DrumInstNum),
    fieldAt(32, &FactoryLib::DrumSampleNum),  fieldAt(36, &FactoryLib::Dummy),
    fieldAt(44, &FactoryLib::Name),
};

// Bytes 36 to 39 are reserved: written as 0, skipped on reading.
constexpr auto presetFields = std::tuple{
    fieldAt(0, &FactoryPreset::Name),       fieldAt(20, &FactoryPreset::Preset),  fieldAt(22, &FactoryPreset::Bank),
    fieldAt(24, &FactoryPreset::RegionNum), fieldAt(28, &FactoryPreset::VelToFc), fieldAt(32, &FactoryPreset::VelTodB),
};

// Byte 11 is reserved: written as 0, skipped on reading.
constexpr auto regionFields = std::tuple{
    fieldAt(0, &Region::SampleRate),
    fieldAt(2, &Region::LinkRegionIndex),
    fieldAt(4, &Region::LoKey),
    fieldAt(5, &Region::HiKey),
    fieldAt(6, &Region::LoVel),
    fieldAt(7, &Region::HiVel),
    fieldAt(8, &Region::Group),
    fieldAt(9, &Region::LoopMode),
    fieldAt(10, &Region::Flags),
    fieldAt(12, &Region::Offset),
    fieldAt(16, &Region::End),
    fieldAt(20, &Region::LoopStart),
    fieldAt(24, &Region::LoopEnd),
    fieldAt(28, &Region::Transpose),
    fieldAt(32, &Region::Tune),
    fieldAt(36, &Region::PitchKeyCenter),
    fieldAt(40, &Region::PitchKeyTrack),
    fieldAt(44, &Region::Attenuation),
    fieldAt(48, &Region::Pan),
    fieldAt(52, &Region::ReverbSend),
    fieldAt(56, &Region::DelayModLFO),
    fieldAt(60, &Region::DelayVibLFO),
    fieldAt(64, &Region::InitialFilterFc),
    fieldAt(68, &Region::FreqModLFO),
    fieldAt(72, &Region::ModLfoToPitch),
    fieldAt(76, &Region::ModLfoToFilterFc),
    fieldAt(80, &Region::ModLfoToVolume),
    fieldAt(84, &Region::ModEnvToPitch),
    fieldAt(88, &Region::ModEnvToFilterFc),
    fieldAt(92, &Region::InitialFilterQ),
    fieldAt(96, &Region::FreqVibLFO),
    fieldAt(100, &Region::VibLfoToPitch),
    fieldAt(104, &Region::AmpEnv),
    fieldAt(136, &Region::ModEnv),
};

constexpr auto instFields = std::tuple{
    fieldAt(0, &Inst::Name),  fieldAt(20, &Inst::Index),     fieldAt(22, &Inst::SamplesNum),
    fieldAt(24, &Inst::Root), fieldAt(28, &Inst::SampleIdx),
};

constexpr auto sampleFields = std::tuple{
    fieldAt<FirstByteOfFour>(0, &Sample::LoopMode),
    fieldAt(4, &Sample::SampleRate),
    fieldAt(8, &Sample::LoKey),
    fieldAt(9, &Sample::HiKey),
    fieldAt(10, &Sample::LoVel),
    fieldAt(11, &Sample::HiVel),
    fieldAt(12, &Sample::Group),
    fieldAt(16, &Sample::Offset),
    fieldAt(20, &Sample::End),
    fieldAt(24, &Sample::LoopStart),
    fieldAt(28, &Sample::LoopEnd),
    fieldAt(32, &Sample::Transpose),
    fieldAt(36, &Sample::Tune),
    fieldAt(40, &Sample::PitchKeyCenter),
};

// Fields in offset order, none over the one before it, none past the record's end.
template <class Table>
constexpr bool laidOut(const Table& table, std::size_t recordSize) {
  std::size_t end = 0;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        ((ok = ok && f.at >= end && f.at + widthOf(f) <= recordSize, end = f.at + widthOf(f)), ...);
      },
      table);
  return ok;
}

template <class A, class B>
constexpr bool sameMember(A a, B b) {
  if constexpr (std::is_same_v<A, B>) {
    return a == b;
  } else {
    return false;
  }
}

// No member named twice, and as many as the record has members outside its lists (the JSON field
// lists name every member): so every member has exactly one place.
template <class Table>
constexpr bool eachMemberOnce(const Table& table, std::size_t members) {
  std::size_t pairs = 0;
  std::apply(
      [&](const auto&... a) {
        auto countSame = [&](const auto& x) { ((pairs += sameMember(x.member, a.member) ? 1 : 0), ...); };
        (countSame(a), ...);
      },
      table);
  return pairs == std::tuple_size_v<Table> && members == std::tuple_size_v<Table>;
}

template <class Rec>
constexpr std::size_t memberCount = std::tuple_size_v<decltype(Rec::jsonFields())>;

static_assert(laidOut(envelopeFields, envelopeRecordSize) && eachMemberOnce(envelopeFields, memberCount<Envelope>));
static_assert(laidOut(headerFields, headerRecordSize) && eachMemberOnce(headerFields, memberCount<FactoryLib> - 3));
static_assert(laidOut(presetFields, presetRecordSize) && eachMemberOnce(presetFields, memberCount<FactoryPreset> - 1));
static_assert(laidOut(regionFields, regionRecordSize) && eachMemberOnce(regionFields, memberCount<Region>));
static_assert(laidOut(instFields, instRecordSize) && eachMemberOnce(instFields, memberCount<Inst>));
static_assert(laidOut(sampleFields, sampleRecordSize) && eachMemberOnce(sampleFields, memberCount<Sample>));

// Where `member` lies in the record `table` lays out; npos when it has no place there.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
template <class Table, class Rec, class T>
constexpr std::size_t offsetOf(const Table& table, T Rec::*member) {
  std::size_t at = npos;
  std::apply([&](const auto&... f) { ((at = sameMember(f.member, member) ? f.at : at), ...); }, table);
  return at;
}

// The counts the layout check reads before any record is decoded.
constexpr std::size_t presetNumAt = offsetOf(headerFields, &FactoryLib::PresetNum);
constexpr std::size_t instNumAt = offsetOf(headerFields, &FactoryLib::DrumInstNum);
constexpr std::size_t sampleNumAt = offsetOf(headerFields, &FactoryLib::DrumSampleNum);
constexpr std::size_t regionNumAt = offsetOf(presetFields, &FactoryPreset::RegionNum);
static_assert(presetNumAt != npos && instNumAt != npos && sampleNumAt != npos && regionNumAt != npos);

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

template <class Rec, class Table>
void readRecord(const std::uint8_t* record, Rec& into, const Table& table);

template <class Rec, class T, class How>
void readField(const std::uint8_t* record, Rec& into, const Field<Rec, T, How>& f) {
  const std::uint8_t* at = record + f.at;
  T& v = into.*f.member;
  if constexpr (std::is_same_v<How, FirstByteOfFour>) {
    v = at[0];
  } else if constexpr (std::is_same_v<T, float>) {
    v = getF32(at);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = getName(at);
  } else if constexpr (std::is_same_v<T, Envelope>) {
    readRecord(at, v, envelopeFields);
  } else if constexpr (isByteArray<T>) {
    std::memcpy(v.data(), at, v.size());
  } else {
    v = get<T>(at);
  }
}

template <class Rec, class Table>
void readRecord(const std::uint8_t* record, Rec& into, const Table& table) {
  std::apply([&](const auto&... f) { (readField(record, into, f), ...); }, table);
}

base::Error shortImage(std::size_t size, const std::string& record, std::size_t offset, std::size_t need) {
  return base::errorf("image too short: {} at offset {} needs {} bytes, {} left", record, offset, need, size - offset);
}

// Walks the image by its counts without allocating, so that a count no image of this size can
// hold is refused before anything is reserved for it. Names the first record that does not fit.
base::Error checkLayout(std::span<const std::uint8_t> image) {
  const std::size_t size = image.size();
  if (size < headerRecordSize) return shortImage(size, "header", 0, headerRecordSize);
  const std::uint8_t* data = image.data();
  const std::uint32_t presetNum = get<std::uint32_t>(data + presetNumAt);
  const std::uint32_t instNum = get<std::uint32_t>(data + instNumAt);
  const std::uint32_t sampleNum = get<std::uint32_t>(data + sampleNumAt);

  std::size_t pos = headerRecordSize;
  // Each pass takes at least one preset record, so the loop ends within size / 40 passes.
  for (std::uint32_t p = 0; p < presetNum; ++p) {
    if (size - pos < presetRecordSize) {
      return shortImage(size, fmt::format("preset {} of {}", p, presetNum), pos, presetRecordSize);
    }
    const std::uint32_t regionNum = get<std::uint32_t>(data + pos + regionNumAt);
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

template <class Rec, class Table>
void writeRecord(std::uint8_t* record, const Rec& from, const Table& table);

template <class Rec, class T, class How>
void writeField(std::uint8_t* record, const Rec& from, const Field<Rec, T, How>& f) {
  std::uint8_t* at = record + f.at;
  const T& v = from.*f.member;
  if constexpr (std::is_same_v<T, float>) {
    putF32(at, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    putName(at, v);
  } else if constexpr (std::is_same_v<T, Envelope>) {
    writeRecord(at, v, envelopeFields);
  } else if constexpr (isByteArray<T>) {
    std::memcpy(at, v.data(), v.size());
  } else {
    put(at, v);  // FirstByteOfFour too: all four bytes
  }
}

template <class Rec, class Table>
void writeRecord(std::uint8_t* record, const Rec& from, const Table& table) {
  std::apply([&](const auto&... f) { (writeField(record, from, f), ...); }, table);
}

template <class T>
std::size_t sizeOf(const base::List<T>& list) {
  return list ? list->size() : 0;
}

}  // namespace

base::Error DecodeImage(std::span<const std::uint8_t> image, FactoryLib& into) {
  if (base::Error err = checkLayout(image)) return err;
  const std::uint8_t* at = image.data();

  readRecord(at, into, headerFields);
  at += headerRecordSize;

  if (into.PresetNum > 0) {
    auto& presets = appendTarget(into.Presets, into.PresetNum);
    for (std::uint32_t p = 0; p < into.PresetNum; ++p) {
      FactoryPreset& preset = presets.emplace_back();
      readRecord(at, preset, presetFields);
      at += presetRecordSize;
      if (preset.RegionNum == 0) continue;
      auto& regions = appendTarget(preset.Regions, preset.RegionNum);
      for (std::uint32_t r = 0; r < preset.RegionNum; ++r, at += regionRecordSize) {
        readRecord(at, regions.emplace_back(), regionFields);
      }
    }
  }
  if (into.DrumInstNum > 0) {
    auto& insts = appendTarget(into.Insts, into.DrumInstNum);
    for (std::uint32_t i = 0; i < into.DrumInstNum; ++i, at += instRecordSize) {
      readRecord(at, insts.emplace_back(), instFields);
    }
  }
  if (into.DrumSampleNum > 0) {
    auto& samples = appendTarget(into.Samples, into.DrumSampleNum);
    for (std::uint32_t s = 0; s < into.DrumSampleNum; ++s, at += sampleRecordSize) {
      readRecord(at, samples.emplace_back(), sampleFields);
    }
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

  writeRecord(at, lib, headerFields);
  at += headerRecordSize;

  if (lib.Presets) {
    for (const FactoryPreset& p : *lib.Presets) {
      writeRecord(at, p, presetFields);
      at += presetRecordSize;
      if (!p.Regions) continue;
      for (const Region& r : *p.Regions) {
        writeRecord(at, r, regionFields);
        at += regionRecordSize;
      }
    }
  }
  if (lib.Insts) {
    for (const Inst& i : *lib.Insts) {
      writeRecord(at, i, instFields);
      at += instRecordSize;
    }
  }
  if (lib.Samples) {
    for (const Sample& s : *lib.Samples) {
      writeRecord(at, s, sampleFields);
      at += sampleRecordSize;
    }
  }
  return out;
}

}  // namespace factoryLib
