#include "factoryLib/wavelib.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"

namespace factoryLib {

WaveLib waveLib;
base::Error waveLibNotLoaded;

namespace {

constexpr std::size_t kWaveHeader = 44;

void putU16(char* at, std::uint16_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>(v >> 8);
}

void putU32(char* at, std::uint32_t v) {
  putU16(at, static_cast<std::uint16_t>(v & 0xFFFF));
  putU16(at + 2, static_cast<std::uint16_t>(v >> 16));
}

// What we store is 16-bit mono whatever the imported file said, so the header says so too.
void putWaveHeader(char* h, std::uint32_t length, std::uint32_t sampleRate) {
  std::memcpy(h, "RIFF", 4);
  putU32(h + 4, length + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  putU32(h + 16, 16);
  putU16(h + 20, 1);
  putU16(h + 22, 1);
  putU32(h + 24, sampleRate);
  putU32(h + 28, sampleRate * 2);
  putU16(h + 32, 2);
  putU16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  putU32(h + 40, length);
}

// Drops what the data file cannot back and cuts off what the index does not name, so that
// imports append at the file's end and every Offset points at its own sample again.
void fitIndexToDataFile(std::uint64_t dataLength, bool dataFileExists) {
  bool dropped = false;
  std::uint64_t end = 0;
  if (waveLib.WaveSamples) {
    std::erase_if(*waveLib.WaveSamples, [&](const waveSample& s) {
      if (static_cast<std::uint64_t>(s.Offset) + s.Length <= dataLength) return false;
      base::logf("Wave sample {} lies past the end of the sample data file ({} bytes), dropped",
                 base::quoteForLog(s.FileName), dataLength);
      dropped = true;
      return true;
    });
    for (const waveSample& s : *waveLib.WaveSamples)
      end = std::max(end, static_cast<std::uint64_t>(s.Offset) + s.Length);
  }
  if (dropped || waveLib.Size > dataLength || waveLib.Size < end) {
    base::logf("WaveLib size {} set to {}, the end of its last sample", waveLib.Size, end);
    waveLib.Size = static_cast<std::uint32_t>(end);  // at most dataLength, which Size was above
    WriteSampleLibToFile();
  }
  if (dataFileExists && dataLength > waveLib.Size) {
    if (::truncate(waveLibDataPath, static_cast<off_t>(waveLib.Size)) != 0) {
      base::logf("error cutting sample data file: {}", base::SysError("truncate", waveLibDataPath));
      return;
    }
    base::logf("Sample data file cut back from {} to {} bytes", dataLength, waveLib.Size);
  }
}

}  // namespace

const waveSample* findWaveSample(std::string_view fileName) {
  if (!waveLib.WaveSamples) return nullptr;
  for (const waveSample& s : *waveLib.WaveSamples) {
    if (s.FileName == fileName) return &s;
  }
  return nullptr;
}

namespace {

// One entry's indented text as it stands inside the index, cut around its Offset's digits.
struct EntryText {
  waveSample sample;   // what it encodes (its Offset aside)
  std::string before;  // from the entry's "{" up to and with "\"Offset\": "
  std::string after;   // from the Offset's end to the entry's "}"
};

// The texts of the entries the last index was built from, in its order. Kept while the caller
// holds service::libMu, as every user of the index does.
std::vector<EntryText> entryTexts;

bool sameBesidesOffset(const waveSample& a, const waveSample& b) {
  return a.Length == b.Length && a.LoopStart == b.LoopStart && a.LoopEnd == b.LoopEnd && a.SampleRate == b.SampleRate &&
         a.Preview == b.Preview && a.FileName == b.FileName && a.LoopType == b.LoopType;
}

base::Result<EntryText> encodeEntry(const waveSample& s) {
  auto text = base::json::EncodeIndent(s);
  if (!text) return base::fail(text.error());
  // Inside the index an entry stands two levels down: four more spaces on each of its lines.
  std::string indented;
  indented.reserve(text->size() + 4 * 120);
  for (char ch : *text) {
    indented.push_back(ch);
    if (ch == '\n') indented.append(4, ' ');
  }
  constexpr std::string_view key = "\"Offset\": ";
  const std::size_t at = indented.find(key, indented.find("\"SampleRate\": ")) + key.size();
  std::size_t end = at;
  while (end < indented.size() && indented[end] >= '0' && indented[end] <= '9') ++end;
  return EntryText{s, indented.substr(0, at), indented.substr(end)};
}

}  // namespace

base::Result<std::string> WaveLibIndexText(const WaveLib& lib) {
  std::string out = fmt::format(
      "{{\n  \"Size\": {},\n  \"CRC\": {},\n  \"MaxSize\": {},\n  \"WaveSamples\": ", lib.Size, lib.CRC, lib.MaxSize);
  if (!lib.WaveSamples) {
    out += "null\n}";
    return out;
  }
  const std::vector<waveSample>& samples = *lib.WaveSamples;
  if (samples.empty()) {
    entryTexts.clear();
    out += "[]\n}";
    return out;
  }
  // Walks the kept texts beside the entries: an entry taken out (a delete) is stepped over, an
  // entry not among them (an import, or a library loaded anew) is encoded.
  std::vector<EntryText> next;
  next.reserve(samples.size());
  std::size_t j = 0;
  for (const waveSample& s : samples) {
    if (j + 1 < entryTexts.size() && !sameBesidesOffset(entryTexts[j].sample, s) &&
        sameBesidesOffset(entryTexts[j + 1].sample, s)) {
      ++j;
    }
    if (j < entryTexts.size() && sameBesidesOffset(entryTexts[j].sample, s)) {
      next.push_back(std::move(entryTexts[j++]));
      continue;
    }
    auto text = encodeEntry(s);
    if (!text) return base::fail(text.error());
    next.push_back(std::move(*text));
  }
  entryTexts = std::move(next);
  std::size_t length = out.size() + 16;
  for (const EntryText& e : entryTexts) length += e.before.size() + e.after.size() + 18;
  out.reserve(length);
  out += "[";
  char digits[16];
  for (std::size_t i = 0; i < entryTexts.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    out += entryTexts[i].before;
    const auto r = std::to_chars(digits, digits + sizeof digits, samples[i].Offset);
    out.append(digits, r.ptr);
    out += entryTexts[i].after;
  }
  out += "\n  ]\n}";
  return out;
}

void WriteSampleLibToFile() {
  auto text = WaveLibIndexText(waveLib);
  if (!text) {
    base::logf("error marshaling waveSamples to JSON: {}", text.error());
    return;
  }
  if (base::Error err = base::WriteFileAtomic(waveLibJsonPath, *text, 0644)) {
    base::logf("error writing waveSamples to JSON file: {}", err);
  }
}

void WaveLibResume(bool fit) {
  waveLibNotLoaded = {};
  auto text = base::ReadFile(waveLibJsonPath);
  if (!text) {
    base::logf("error reading sample manifest file: {}", text.error());
    std::error_code ec;
    if (std::filesystem::exists(waveLibJsonPath, ec) || ec) {
      waveLibNotLoaded = base::errorf("the wave library was not loaded: {}", text.error());
    }
    return;
  }
  if (base::Error err = base::json::DecodeOver(*text, waveLib)) {
    base::logf("error unmarshaling JSON: {}", err);
    waveLibNotLoaded = base::errorf("the wave library was not loaded: {}: {}", waveLibJsonPath, err);
    return;
  }
  // Only whether the data can be read matters here; streaming it spares holding 200 MB.
  auto fd = base::OpenFile(waveLibDataPath, O_RDONLY);
  if (!fd) {
    base::logf("error reading sample data file: {}", fd.error());
    std::error_code ec;
    if (fit && !std::filesystem::exists(waveLibDataPath, ec) && !ec) fitIndexToDataFile(0, false);
    return;
  }
  auto length = base::FileLength(*fd, waveLibDataPath);
  if (!length) {
    base::logf("error reading sample data file: {}", length.error());
    return;
  }
  // What the index may keep is read before anything is fitted: a file that cannot be read (a
  // disk error, a folder in its place) says nothing about what it holds, so nothing is cut.
  const std::uint64_t kept = std::min<std::uint64_t>(waveLib.Size, *length);
  std::string buffer(std::size_t{1} << 20, '\0');
  for (std::uint64_t at = 0; at < kept; at += buffer.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kept - at));
    if (base::Error err = base::ReadAt(*fd, waveLibDataPath, at, buffer.data(), n)) {
      base::logf("error reading sample data file: {}", err);
      return;
    }
  }
  if (fit) {
    fitIndexToDataFile(*length, true);
  } else {
    base::logLine("WaveLib not fitted to the sample data file: a change of the library files is unfinished");
  }
  base::logLine("WaveLib resumed");
}

base::Error WaveLibEmpty() {
  // The data goes first: an index left without its data is fitted to nothing at the next start,
  // while data left without an index would sit under the next import's Size.
  base::Error err = base::RemoveFile(waveLibDataPath);
  if (!err) err = base::RemoveFile(waveLibJsonPath);
  waveLib = WaveLib{};
  waveLib.MaxSize = waveLibMaxSize;
  if (err) {
    // Memory follows what is left on disk, as the next start would read it.
    base::logf("error emptying the wave library: {}", err);
    WaveLibResume();
    return err;
  }
  waveLibNotLoaded = {};
  base::logLine("WaveLib empty");
  return {};
}

WaveFile WaveFileDataGet(std::string_view fileName) {
  const waveSample* s = findWaveSample(fileName);
  if (!s) return {};
  base::logf("WaveFile match {}", base::quoteForLog(fileName));
  auto fd = base::OpenFile(waveLibDataPath, O_RDONLY);
  if (!fd) {
    base::logf("error opening sample data file: {}", fd.error());
    return {};
  }
  // An edited index may claim up to 4 GiB; what the file cannot hold is not allocated.
  auto onDisk = base::FileLength(*fd, waveLibDataPath);
  if (!onDisk) {
    base::logf("error reading sample data file: {}", onDisk.error());
    return {};
  }
  if (static_cast<std::uint64_t>(s->Offset) + s->Length > *onDisk) {
    base::logLine("error reading sample data file: unexpected EOF");
    return {};
  }
  WaveFile out{std::string(kWaveHeader + s->Length, '\0'), s->SampleRate};
  if (base::Error err = base::ReadAt(*fd, waveLibDataPath, s->Offset, out.bytes.data() + kWaveHeader, s->Length)) {
    base::logf("error reading sample data file: {}", err);
    return {};
  }
  putWaveHeader(out.bytes.data(), s->Length, s->SampleRate);
  return out;
}

}  // namespace factoryLib
