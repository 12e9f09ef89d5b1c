#pragma once
// The user's wave library: the index waveLib (also in waveLib.json) over the data file
// waveLibData, where each sample's sound data sits at its Offset, zero-filled to its Length.
//
// Every function here reads or changes waveLib or its files: the caller holds service::libMu.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace factoryLib {

inline constexpr const char* waveLibJsonPath = "waveLib.json";
inline constexpr const char* waveLibDataPath = "./waveLibData";
// The journal of changes that span several library files (base::FileCommit): an import or
// delete (waveLibData and waveLib.json), an archive import (those and slib.json). The service
// start recovers it before it loads the libraries.
inline constexpr const char* libraryJournalPath = ".libCommit.json";

// Capacity shown to the user (204 MiB). Imports are held to waveFileLengthLimit instead.
inline constexpr std::uint32_t waveLibMaxSize = 213'909'504;
// The largest data chunk of one file, and the largest Size an import may leave.
inline constexpr std::uint32_t waveFileLengthLimit = 20'000'000;
// Samples are stored in whole blocks of this many bytes.
inline constexpr std::uint32_t waveBlockSize = 2048;
inline constexpr int wavePreviewPoints = 100;

// No field has a key name of its own: keys are the field names.
struct waveSample {
  std::string FileName;
  std::uint32_t Length = 0;  // bytes in waveLibData, a multiple of waveBlockSize
  std::string LoopType;
  std::int64_t LoopStart = 0;
  std::int64_t LoopEnd = 0;  // the WAV data size before the fill
  std::uint32_t SampleRate = 0;
  std::uint32_t Offset = 0;
  std::array<std::int32_t, wavePreviewPoints> Preview{};

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("FileName", &waveSample::FileName), field("Length", &waveSample::Length),
                      field("LoopType", &waveSample::LoopType), field("LoopStart", &waveSample::LoopStart),
                      field("LoopEnd", &waveSample::LoopEnd),   field("SampleRate", &waveSample::SampleRate),
                      field("Offset", &waveSample::Offset),     field("Preview", &waveSample::Preview)};
  }
  bool operator==(const waveSample&) const = default;
};

struct WaveLib {
  std::uint32_t Size = 0;  // length of waveLibData; where the next sample goes
  std::uint32_t CRC = 0;   // carried through, never computed
  std::uint32_t MaxSize = 0;
  base::List<waveSample> WaveSamples;  // in Offset order

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("Size", &WaveLib::Size), field("CRC", &WaveLib::CRC), field("MaxSize", &WaveLib::MaxSize),
                      field("WaveSamples", &WaveLib::WaveSamples)};
  }
  bool operator==(const WaveLib&) const = default;
};

// The "waveImport" request: the whole WAV file in Base64. Decoded, `Data` refers to the payload
// text rather than copying its 27 MB.
struct PayloadWaveFile {
  std::string FileName;
  base::json::StringRef Data;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("fileName", &PayloadWaveFile::FileName),
                      base::json::field("data", &PayloadWaveFile::Data)};
  }
};

// The "getWaveFile" reply, which is no plain envelope: it names the file too.
struct WaveFileResponse {
  std::string Command;
  std::string FileName;
  std::string Payload;  // the WAV file in Base64; empty when there is none

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("command", &WaveFileResponse::Command),
                      base::json::field("fileName", &WaveFileResponse::FileName),
                      base::json::field("payload", &WaveFileResponse::Payload)};
  }
};

// The one wave library of the process.
extern WaveLib waveLib;

// Why imports and deletes are refused, empty while they are not: the index on disk exists but
// the last WaveLibResume could not read or decode it (laid over an index they do not hold, they
// would write over the samples it names), or the data file holds fewer bytes than the index
// needs (an import would append at the wrong place). The page is shown it too.
extern base::Error waveLibNotLoaded;

// The first entry named `fileName` (names compare byte for byte), or nullptr.
const waveSample* findWaveSample(std::string_view fileName);

// Writes waveLib.json (indented) from waveLib; failures are only logged.
void WriteSampleLibToFile();

// The indented text of `lib` (byte for byte base::json::EncodeIndent(lib)), put together from
// each entry's text as the last call left it: only entries not seen then are encoded, so an
// import encodes one entry and a delete none. An entry's Offset is written afresh each time. The
// text lives in one buffer of its own, until the next call.
base::Result<std::string_view> WaveLibIndexText(const WaveLib& lib);

// Reads waveLib.json over waveLib and checks that waveLibData can be read; logs any failure.
// The index is then fitted to the data file, losing nothing: a data file shorter than the index
// needs leaves both files as they are and sets waveLibNotLoaded; bytes past Size that no
// journal accounts for move (through commits) to a side file named with the time beside the data
// file. Without `fit` (a change of the library files is still unfinished, so the two may hold a
// commit's parts that its recovery needs) both files are left as they are.
void WaveLibResume(bool fit = true);

// While the data file is shorter than the index needs: looks at it again, and once it holds
// what the index needs (put back while the service runs) ends the refusal, fitting it as a
// start would.
void WaveLibRecheckDataFile();

// Empty index with the shown capacity; both files removed, the data file first. No index file
// is written. When a removal fails, the error says which, and the index is read again from
// what is left.
base::Error WaveLibEmpty();

struct WaveFile {
  std::string bytes;  // a 16-bit mono WAV file, or empty
  std::uint32_t sampleRate = 0;
};

// The stored sample `fileName` as a WAV file with the canonical 44-byte header; empty bytes and
// rate 0 when there is no such sample or its data cannot be read.
WaveFile WaveFileDataGet(std::string_view fileName);

// The acceptance test of an imported file: mono PCM with a data chunk of 1 to
// waveFileLengthLimit bytes.
base::Error waveDataCheck(std::string_view file);

// Root-mean-square outline of `samples` in `points` windows of equal length, in single precision.
std::vector<float> calculateRmsPreview(std::span<const float> samples, int points);

// Adds the WAV file (Base64 in `data`) as `fileName`. Either the sample is in memory, in
// waveLibData and in waveLib.json, or nothing has changed.
base::Error WaveFileImport(std::string_view fileName, std::string_view data);

// Removes the first sample named `fileName` and closes its gap in waveLibData. Either both files
// and memory have the new library, or nothing has changed.
base::Error WaveSampleDelete(std::string_view fileName);

}  // namespace factoryLib
