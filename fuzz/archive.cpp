// The library archive import (processImportedLibrary) in a fresh working folder each time. The
// target is built with its own copy of the archive code in which the signature check is left out
// (QUILLON_FUZZ_UNSIGNED_ARCHIVES), so that mutated archives reach the checks behind it; the
// program's archive code always checks it.
//
// An input that begins with a zero byte is no zip but the entries to make one of, each a name
// and its content, all separated by zero bytes: libzip is not instrumented, so mutations of a zip
// seldom keep one, while the entries reach the library checks, the commit and the reload.
//
// All or none: a refused archive leaves the folder without library files, and after an import
// the files are the archive's, memory holds what they hold, and Size is the data file's length.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/json.hpp"
#include "factoryLib/wavelib.hpp"
#include "fuzz.hpp"
#include "fw/packmaker.hpp"
#include "quillon/archive.hpp"
#include "soundLib/soundlib.hpp"
#include "zip/reader.hpp"

namespace {

namespace fs = std::filesystem;

// The zip of the entries "name\0content\0name\0content..." (a last name without content gets
// none); nothing when the entries cannot be zipped (a name twice).
std::optional<std::vector<std::uint8_t>> zipOf(std::string_view entries) {
  std::vector<fw::ZipEntry> list;
  while (!entries.empty()) {
    const std::size_t nameEnd = std::min(entries.find('\0'), entries.size());
    fw::ZipEntry entry{std::string(entries.substr(0, nameEnd)), {}};
    entries.remove_prefix(std::min(nameEnd + 1, entries.size()));
    const std::size_t dataEnd = std::min(entries.find('\0'), entries.size());
    entry.data.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(dataEnd));
    entries.remove_prefix(std::min(dataEnd + 1, entries.size()));
    list.push_back(std::move(entry));
  }
  auto zip = fw::MakeZip(list, false);
  if (!zip) return std::nullopt;
  return std::move(*zip);
}

std::optional<std::string> fileIfAny(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  fuzz::enterScratchFolder("archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path(), ec);
  factoryLib::waveLib = {};
  factoryLib::waveLib.MaxSize = factoryLib::waveLibMaxSize;
  soundLib::SoundLib = {};

  std::span<const unsigned char> zip(data, size);
  std::optional<std::vector<std::uint8_t>> made;
  if (size > 0 && data[0] == 0) {
    made = zipOf(fuzz::text(data + 1, size - 1));
    if (!made) return 0;
    zip = *made;
  }
  const bool imported = !quillon::processImportedLibrary(zip);
  const std::map<std::string, const char*> files = {{"waveLib.json", factoryLib::waveLibJsonPath},
                                                    {"waveLibData", factoryLib::waveLibDataPath},
                                                    {"slib.json", soundLib::slibPath}};
  if (!imported) {
    for (const auto& [name, path] : files) FUZZ_CHECK(!fileIfAny(path));
    FUZZ_CHECK(!fileIfAny(factoryLib::libraryJournalPath));
    FUZZ_CHECK(factoryLib::waveLib.Size == 0 && !factoryLib::waveLib.WaveSamples);
    return 0;
  }
  // The last entry of each library name is what was installed.
  auto archive = zipread::ZipReader::Open(zip);
  FUZZ_CHECK(archive.has_value());
  std::map<std::string, std::string> installed;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto name = archive->name(i);
    FUZZ_CHECK(name.has_value());
    if (!files.contains(*name)) continue;
    auto entry = archive->OpenEntry(i);
    FUZZ_CHECK(entry.has_value());
    auto bytes = entry->ReadAll();
    FUZZ_CHECK(bytes.has_value());
    installed[*name] = std::move(*bytes);
  }
  for (const auto& [name, path] : files) {
    const auto onDisk = fileIfAny(path);
    if (const auto it = installed.find(name); it != installed.end()) {
      // The reload's fitting writes the index again in its own form.
      FUZZ_CHECK(onDisk && (name == "waveLib.json" || *onDisk == it->second));
    } else {
      FUZZ_CHECK(!onDisk);
    }
  }
  FUZZ_CHECK(!fileIfAny(factoryLib::libraryJournalPath));
  const std::string sampleData = fileIfAny(factoryLib::waveLibDataPath).value_or("");
  FUZZ_CHECK(factoryLib::waveLib.Size == sampleData.size());
  if (factoryLib::waveLib.WaveSamples) {
    for (const auto& s : *factoryLib::waveLib.WaveSamples) {
      FUZZ_CHECK(std::uint64_t{s.Offset} + s.Length <= sampleData.size());
    }
  }
  // Memory holds what the files hold.
  soundLib::SLib slib;
  if (auto text = fileIfAny(soundLib::slibPath)) (void)base::json::DecodeOver(*text, slib);
  FUZZ_CHECK(slib == soundLib::SoundLib);
  return 0;
}
