#include "factoryLib/wavelib.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// Set while waveLibNotLoaded says the data file lacks bytes the index names: only then can
// putting the file back end the refusal.
bool dataFileShort = false;

std::uint64_t bytesTheIndexNeeds() {
  std::uint64_t end = waveLib.Size;
  if (waveLib.WaveSamples) {
    for (const waveSample& s : *waveLib.WaveSamples)
      end = std::max(end, static_cast<std::uint64_t>(s.Offset) + s.Length);
  }
  return end;
}

// "./waveLibData.unindexed-20270102-040356", one not yet taken: beside the data file, as every
// file a library commit changes must be.
std::string sideFileName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = fmt::format("{}.unindexed-{}", waveLibDataPath, stamp);
  std::string name = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(name, ec); ++n) name = fmt::format("{}-{}", base, n);
  return name;
}

// Bytes past the index's end that no journal accounts for (a change of an older build, a file
// copied over) are nobody's to throw away. They are copied whole to a side file first and only
// then cut off: stopped between the two, the next start finds them in both places, never in
// neither.
void keepUnindexedTail(std::uint64_t size, std::uint64_t length) {
  auto fd = base::OpenFile(waveLibDataPath, O_RDONLY);
  if (!fd) {
    base::logf("error keeping the unindexed end of the sample data file: {}", fd.error());
    return;
  }
  // Mapped, not read: the tail may be far larger than any library.
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t from = size / static_cast<std::uint64_t>(page) * static_cast<std::uint64_t>(page);
  void* map = ::mmap(nullptr, length - from, PROT_READ, MAP_PRIVATE, fd->get(), static_cast<off_t>(from));
  if (map == MAP_FAILED) {
    base::logf("error keeping the unindexed end of the sample data file: {}", base::SysError("mmap", waveLibDataPath));
    return;
  }
  const std::string side = sideFileName();
  base::Error err;
  {
    base::FileCommit copy(libraryJournalPath);
    copy.Replace(side, std::string_view(static_cast<const char*>(map) + (size - from), length - size));
    err = copy.Run();
  }
  ::munmap(map, length - from);
  if (err) {
    base::logf("error keeping the unindexed end of the sample data file in {}: {}", side, err);
    return;
  }
  base::FileCommit cut(libraryJournalPath);
  cut.Append(waveLibDataPath, size, std::vector<std::string_view>{});
  if (base::Error cutErr = cut.Run()) {
    base::logf("error cutting the sample data file back to {} bytes: {}", size, cutErr);
    return;
  }
  base::logf("Moved {} bytes past the end of the wave index from {} to {}", length - size, waveLibDataPath, side);
}

// Fits the index to the data file without losing a byte of either. A file shorter than the
// index (moved, on a disk not mounted) leaves the index loaded and its file as it is, and
// refuses changes until the file is back or the library is emptied: an import would otherwise
// append at the wrong place and rewrite the index without the samples it cannot see.
void fitIndexToDataFile(std::uint64_t dataLength) {
  const std::uint64_t need = bytesTheIndexNeeds();
  if (dataLength < need) {
    waveLibNotLoaded = base::errorf(
        "the sample data file {} holds {} bytes but the index needs {}: put the file back, or empty the library",
        waveLibDataPath, dataLength, need);
    dataFileShort = true;
    base::logLine(waveLibNotLoaded.message());
    return;
  }
  if (waveLib.Size < need) {
    // The samples are all there; only the index's own total lags behind them.
    base::logf("WaveLib size {} set to {}, the end of its last sample", waveLib.Size, need);
    waveLib.Size = static_cast<std::uint32_t>(need);
    WriteSampleLibToFile();
  }
  if (dataLength > waveLib.Size) keepUnindexedTail(waveLib.Size, dataLength);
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

base::Result<std::string_view> WaveLibIndexText(const WaveLib& lib) {
  // One buffer for every call: a fresh string of the whole index each time would cost its
  // megabytes' first touch and their unmapping at every import and delete.
  static std::string out;
  out.clear();
  fmt::format_to(std::back_inserter(out),
                 "{{\n  \"Size\": {},\n  \"CRC\": {},\n  \"MaxSize\": {},\n  \"WaveSamples\": ", lib.Size, lib.CRC,
                 lib.MaxSize);
  if (!lib.WaveSamples) {
    out += "null\n}";
    return std::string_view(out);
  }
  const std::vector<waveSample>& samples = *lib.WaveSamples;
  if (samples.empty()) {
    entryTexts.clear();
    out += "[]\n}";
    return std::string_view(out);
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
  return std::string_view(out);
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
  dataFileShort = false;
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
    if (fit && !std::filesystem::exists(waveLibDataPath, ec) && !ec) fitIndexToDataFile(0);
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
    fitIndexToDataFile(*length);
  } else {
    base::logLine("WaveLib not fitted to the sample data file: a change of the library files is unfinished");
  }
  base::logLine("WaveLib resumed");
}

void WaveLibRecheckDataFile() {
  if (!dataFileShort) return;
  std::uint64_t length = 0;
  struct stat st {};
  if (::stat(waveLibDataPath, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return;  // a folder's length says nothing of samples
    length = static_cast<std::uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return;  // nothing can be said of a file that cannot be looked at
  }
  if (length < bytesTheIndexNeeds()) return;
  waveLibNotLoaded = {};
  dataFileShort = false;
  base::logf("The sample data file {} holds the samples of the index again", waveLibDataPath);
  fitIndexToDataFile(length);
}

base::Error WaveLibEmpty() {
  // The data goes first: an index left without its data makes the next start refuse changes
  // until the library is emptied again, while data left without an index would be kept aside.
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
  dataFileShort = false;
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
