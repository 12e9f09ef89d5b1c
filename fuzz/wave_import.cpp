// The whole import of a "waveImport" payload, as the command runs it, into a fresh working
// folder each time. The input is the payload's JSON text; an input that does not begin with '{'
// is taken for the WAV file itself and sent as a page would, so that mutations reach the WAV
// reader without having to keep the Base64 whole. Each payload is imported twice under two names,
// so that the second import appends to a library that is not empty.
//
// After every import, whether it succeeded or not, memory, waveLib.json and waveLibData agree:
// Size is the data file's length, every sample lies inside it, and a failed import changed nothing.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "factoryLib/wav.hpp"
#include "factoryLib/wavelib.hpp"
#include "fuzz.hpp"

namespace {

namespace fs = std::filesystem;
using factoryLib::waveLib;

std::string fileOrEmpty(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void checkAgreement(const factoryLib::WaveLib& before, bool imported, std::string_view sound) {
  const std::string data = fileOrEmpty(factoryLib::waveLibDataPath);
  FUZZ_CHECK(waveLib.Size == data.size());
  if (!imported) {
    FUZZ_CHECK(waveLib == before);
    return;
  }
  FUZZ_CHECK(waveLib.WaveSamples &&
             waveLib.WaveSamples->size() == (before.WaveSamples ? before.WaveSamples->size() : 0) + 1);
  std::uint64_t end = 0;
  for (const auto& s : *waveLib.WaveSamples) {
    FUZZ_CHECK(s.Offset == end && s.Length % factoryLib::waveBlockSize == 0);
    FUZZ_CHECK(s.LoopEnd >= 0 && static_cast<std::uint64_t>(s.LoopEnd) <= s.Length);
    end += s.Length;
  }
  FUZZ_CHECK(end == waveLib.Size);
  // The new sample's bytes are the WAV's data chunk, zero-filled to its length.
  const auto& added = waveLib.WaveSamples->back();
  FUZZ_CHECK(std::string_view(data).substr(added.Offset, sound.size()) == sound);
  FUZZ_CHECK(data.find_first_not_of('\0', added.Offset + sound.size()) == std::string::npos);
  // The index on disk is the one in memory.
  factoryLib::WaveLib onDisk;
  FUZZ_CHECK(!base::json::DecodeOver(fileOrEmpty(factoryLib::waveLibJsonPath), onDisk));
  FUZZ_CHECK(onDisk == waveLib);
}

void import(const std::string& name, std::string_view data, std::string_view sound) {
  const factoryLib::WaveLib before = waveLib;
  const bool imported = !factoryLib::WaveFileImport(name, data);
  checkAgreement(before, imported, sound);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  fuzz::enterScratchFolder("wave-import");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  for (const char* path : {factoryLib::waveLibDataPath, factoryLib::waveLibJsonPath, factoryLib::libraryJournalPath}) {
    fs::remove(path, ec);
  }
  waveLib = {};
  waveLib.MaxSize = factoryLib::waveLibMaxSize;

  std::string payload(fuzz::text(data, size));
  if (payload.empty() || payload.front() != '{') {
    auto text = base::json::Encode(factoryLib::PayloadWaveFile{"kick.wav", base::Base64Encode(payload)});
    FUZZ_CHECK(text.has_value());
    payload = std::move(*text);
  }
  factoryLib::PayloadWaveFile request;
  if (base::json::DecodeOver(payload, request)) return 0;  // the command answers nothing
  const std::string_view base64 = request.Data.view();

  // What the sample's bytes will be, when the file is one the import takes.
  std::string sound;
  if (auto file = base::Base64Decode(base64)) {
    if (auto chunk = factoryLib::LocateWaveData(*file)) {
      if (auto bytes = factoryLib::ReadWaveData(*file, *chunk)) sound = *bytes;
    }
  }
  import(request.FileName, base64, sound);
  import(request.FileName + ".2", base64, sound);
  return 0;
}
