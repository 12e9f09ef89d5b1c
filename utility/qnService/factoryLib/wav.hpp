#pragma once
// Our reader of RIFF WAVE files: just what an import relies on. Files come from the page as
// whole byte strings, so everything here works on a view of those bytes and copies nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace factoryLib {

// The first "fmt " chunk's leading fields.
struct WaveFormat {
  std::uint16_t AudioFormat = 0;  // 1 = PCM
  std::uint16_t NumChannels = 0;
  std::uint32_t SampleRate = 0;
  std::uint32_t ByteRate = 0;
  std::uint16_t BlockAlign = 0;
  std::uint16_t BitsPerSample = 0;
};

// Where the first "data" chunk's bytes start and how many there are: the declared size made
// even, since an odd chunk carries a fill byte. The bytes need not all be in the file.
struct WaveDataChunk {
  std::size_t offset = 0;
  std::uint64_t size = 0;
};

base::Result<WaveFormat> ReadWaveFormat(std::string_view file);
// Fails with "Data chunk is not found" when the walk reaches the end without one.
base::Result<WaveDataChunk> LocateWaveData(std::string_view file);
// The chunk's bytes; fails when the file ends before them.
base::Result<std::string_view> ReadWaveData(std::string_view file, const WaveDataChunk& chunk);

}  // namespace factoryLib
