#include "quillon/archive_summary.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "factoryLib/wavelib.hpp"
#include "soundLib/soundlib.hpp"
#include "zip/reader.hpp"

namespace quillon {

namespace {

// An index larger than this is no library an export made; the import says what is wrong with it.
constexpr std::uint64_t kIndexLimit = std::uint64_t{64} << 20;

base::Result<std::size_t> countKits(const std::string& text) {
  soundLib::SLib lib;
  if (base::Error err = base::json::DecodeOver(text, lib)) return base::fail(base::errorf("slib.json: {}", err));
  return lib.Kits ? lib.Kits->size() : 0;
}

base::Result<factoryLib::WaveLib> readIndex(const std::string& text) {
  factoryLib::WaveLib wave;
  if (base::Error err = base::json::DecodeOver(text, wave)) return base::fail(base::errorf("waveLib.json: {}", err));
  return wave;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

base::Result<LibrarySummary> SummarizeArchive(const std::string& path) {
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return base::fail(file.error());
  auto archive = zipread::ZipReader::Open(std::move(*file));
  if (!archive) return base::fail(base::errorf("invalid zip format: {}", archive.error()));
  LibrarySummary summary;
  std::optional<std::uint64_t> dataLength;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto name = archive->name(i);
    auto length = archive->length(i);
    if (!name || !length) continue;  // the import names what is wrong with the entry
    if (*name == "waveLibData") dataLength = *length;
    if (*name != "slib.json" && *name != "waveLib.json") continue;
    if (*length > kIndexLimit) return base::fail(base::errorf("{} in the archive is too large", *name));
    auto entry = archive->OpenEntry(i);
    if (!entry) return base::fail(entry.error());
    auto text = entry->ReadAll();
    if (!text) return base::fail(text.error());
    if (*name == "slib.json") {
      auto kits = countKits(*text);
      if (!kits) return base::fail(kits.error());
      summary.kits = *kits;
    } else {
      auto wave = readIndex(*text);
      if (!wave) return base::fail(wave.error());
      summary.samples = wave->WaveSamples ? wave->WaveSamples->size() : 0;
      if (!dataLength) summary.sampleBytes = wave->Size;
    }
  }
  if (dataLength) summary.sampleBytes = *dataLength;
  return summary;
}

base::Result<LibrarySummary> SummarizeWorkingLibrary() {
  // Every library file is replaced whole by a rename, so each read sees one whole version.
  LibrarySummary summary;
  summary.kits = 0;
  summary.samples = 0;
  auto read = [](const char* path) -> base::Result<std::optional<std::string>> {
    struct stat st {};
    if (::stat(path, &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    auto text = base::ReadFile(path);
    if (!text) return base::fail(text.error());
    return std::optional<std::string>(std::move(*text));
  };
  auto slib = read(soundLib::slibPath);
  if (!slib) return base::fail(slib.error());
  if (*slib) {
    auto kits = countKits(**slib);
    if (!kits) return base::fail(kits.error());
    summary.kits = *kits;
  }
  auto index = read(factoryLib::waveLibJsonPath);
  if (!index) return base::fail(index.error());
  if (*index) {
    auto wave = readIndex(**index);
    if (!wave) return base::fail(wave.error());
    summary.samples = wave->WaveSamples ? wave->WaveSamples->size() : 0;
  }
  struct stat st {};
  if (::stat(factoryLib::waveLibDataPath, &st) == 0) summary.sampleBytes = static_cast<std::uint64_t>(st.st_size);
  return summary;
}

std::string DescribeBytes(std::uint64_t bytes) {
  if (bytes < 1000) return plural(static_cast<std::size_t>(bytes), "byte", "bytes");
  // Below what would round up to "1000.0 KB".
  if (bytes < 999'950) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1e3);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

std::string DescribeLibrary(const LibrarySummary& s) {
  const std::string kits = s.kits ? plural(*s.kits, "kit", "kits") : "no kits file (the kits here are kept)";
  const std::string samples = s.samples ? fmt::format("{} ({} of sample data)", plural(*s.samples, "sample", "samples"),
                                                      DescribeBytes(s.sampleBytes))
                                        : "no sample index (the samples here are kept)";
  return kits + " and " + samples;
}

}  // namespace quillon
