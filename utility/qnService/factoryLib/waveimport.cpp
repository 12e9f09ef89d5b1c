// Import and delete: the two changes of the wave library that touch both of its files. Each
// leaves memory, waveLib.json and waveLibData agreeing, whether it succeeds or fails.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "factoryLib/wav.hpp"
#include "factoryLib/wavelib.hpp"

namespace factoryLib {
namespace {

std::uint32_t roundUpToBlock(std::uint32_t size) { return (size + waveBlockSize - 1) / waveBlockSize * waveBlockSize; }

// Sum of squares in index order, one rounding per step, as the stored previews were made;
// `sample(i)` gives sample i. This file is built without floating-point contraction. Four
// windows are summed side by side, each still in index order, so that the additions of one
// window do not each wait for the one before; a long sample's windows are shared among a few
// threads, each window still summed whole by one, so the values are the same.
template <class Sample>
std::vector<float> rmsPoints(std::size_t n, int points, Sample sample) {
  if (points <= 0) return {};
  std::vector<float> out(static_cast<std::size_t>(points), 0.0f);
  const std::size_t w = n / static_cast<std::size_t>(points);
  if (w == 0) return out;
  auto add = [&](float sum, std::size_t j) {
    const float x = sample(j);
    const float square = x * x;
    return sum + square;
  };
  // Points [from, to), `from` a multiple of four.
  auto range = [&](std::size_t from, std::size_t to) {
    std::size_t i = from;
    for (; i + 4 <= to; i += 4) {
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      for (std::size_t j = i * w; j < i * w + w; ++j) {
        s0 = add(s0, j);
        s1 = add(s1, j + w);
        s2 = add(s2, j + 2 * w);
        s3 = add(s3, j + 3 * w);
      }
      out[i] = std::sqrt(s0 / static_cast<float>(w));
      out[i + 1] = std::sqrt(s1 / static_cast<float>(w));
      out[i + 2] = std::sqrt(s2 / static_cast<float>(w));
      out[i + 3] = std::sqrt(s3 / static_cast<float>(w));
    }
    for (; i < to; ++i) {
      float sum = 0.0f;
      for (std::size_t j = i * w; j < i * w + w; ++j) sum = add(sum, j);
      out[i] = std::sqrt(sum / static_cast<float>(w));
    }
  };
  constexpr std::size_t kParallelFrom = 1 << 20;  // samples; below it a thread costs more than it saves
  const std::size_t parts = n < kParallelFrom ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  const std::size_t share = (out.size() / parts + 3) / 4 * 4;
  std::vector<std::jthread> others;
  for (std::size_t p = 1; p < parts && p * share < out.size(); ++p) {
    others.emplace_back(range, p * share, std::min(out.size(), (p + 1) * share));
  }
  range(0, std::min(out.size(), share));
  others.clear();  // joins
  return out;
}

// The preview of sound data zero-filled to `length` bytes, read as 16-bit little-endian samples.
std::array<std::int32_t, wavePreviewPoints> previewOf(std::string_view sound, std::uint32_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(sound.data());
  const std::size_t stored = sound.size() / 2;  // the data size is even: whole samples only
  std::vector<float> points = rmsPoints(length / 2, wavePreviewPoints, [&](std::size_t i) {
    if (i >= stored) return 0.0f;
    return static_cast<float>(static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  });
  float m = 0.0f;
  for (float v : points) m = v > m ? v : m;
  std::array<std::int32_t, wavePreviewPoints> preview{};
  if (m == 0.0f) return preview;  // silence
  for (std::size_t i = 0; i < preview.size(); ++i) {
    preview[i] = static_cast<std::int32_t>(static_cast<double>(points[i]) / static_cast<double>(m) * 255.0);
  }
  return preview;
}

// The index must never claim bytes the data file lacks.
base::Error dataFileShort(std::uint64_t have, std::uint32_t need) {
  return base::errorf("sample data file holds {} bytes, fewer than the library's size {}", have, need);
}

// A commit that failed past its commit point has still made the change: the files hold it once
// recovered, which is tried at once. Memory keeps the new library, or the next change would be
// laid over the old Size and offsets.
void adoptCommitted() {
  if (base::Error err = base::RecoverFiles(libraryJournalPath))
    base::logf("error finishing the change of the library files: {}", err);
}

}  // namespace

base::Error waveDataCheck(std::string_view file) {
  auto format = ReadWaveFormat(file);
  if (!format) {
    base::logf("error reading format: {}", format.error());
    format = WaveFormat{};
  }
  if (format->AudioFormat != 1) return base::errorf("invalid audio format: {}", format->AudioFormat);
  if (format->NumChannels != 1) return base::errorf("invalid number of channels: {}", format->NumChannels);
  auto chunk = LocateWaveData(file);
  if (!chunk) return chunk.error();
  if (chunk->size == 0 || chunk->size > waveFileLengthLimit) return base::errorf("invalid data size: {}", chunk->size);
  return {};
}

std::vector<float> calculateRmsPreview(std::span<const float> samples, int points) {
  return rmsPoints(samples.size(), points, [&](std::size_t i) { return samples[i]; });
}

base::Error WaveFileImport(std::string_view fileName, std::string_view data) {
  base::logf("WaveFileImport {}", base::quoteForLog(fileName));
  if (waveLibNotLoaded) {
    base::logf("Error opening sample data file for appending: {}", waveLibNotLoaded);
    return waveLibNotLoaded;
  }
  auto file = base::Base64Decode(data);
  if (!file) {
    base::logf("Error decoding base64 data: {}", file.error());
    return file.error();
  }
  if (base::Error err = waveDataCheck(*file)) {
    base::logf("Error checking wave file {}: {}", base::quoteForLog(fileName), err);
    return err;
  }
  auto chunk = LocateWaveData(*file);
  if (!chunk) {
    base::logf("Error reading wave header {}: {}", base::quoteForLog(fileName), chunk.error());
    return chunk.error();
  }
  auto sound = ReadWaveData(*file, *chunk);
  if (!sound) {
    base::logf("Error reading wave data {}: {}", base::quoteForLog(fileName), sound.error());
    return sound.error();
  }
  auto format = ReadWaveFormat(*file);
  if (!format) {
    base::logf("Error getting wave format {}: {}", base::quoteForLog(fileName), format.error());
    return format.error();
  }

  const auto dataSize = static_cast<std::uint32_t>(sound->size());  // at most the limit, checked above
  const std::uint32_t length = roundUpToBlock(dataSize);
  const std::uint32_t size = waveLib.Size;
  if (static_cast<std::uint32_t>(size + length) > waveFileLengthLimit) {
    base::logf("Wave file length limit exceeded: current={} + new={} > limit={}", size, length, waveFileLengthLimit);
    return base::errorf("wave file length limit exceeded: current={} + new={} > limit={}", size, length,
                        waveFileLengthLimit);
  }

  const std::string path = waveLibDataPath;
  // A missing file is made only for an empty library: under a non-empty index it is refused.
  std::error_code missing;
  if (size != 0 || std::filesystem::exists(path, missing)) {
    auto fd = base::OpenFile(path, O_RDONLY);
    if (!fd) {
      base::logf("Error opening sample data file for appending: {}", fd.error());
      return fd.error();
    }
    // New data goes at Size. Bytes past it are the rest of an append that never reached the
    // index (the append drops them); a file shorter than Size would put this sample's data at
    // the wrong place.
    auto onDisk = base::FileLength(*fd, path);
    if (!onDisk) {
      base::logf("Error opening sample data file for appending: {}", onDisk.error());
      return onDisk.error();
    }
    if (*onDisk < size) {
      base::Error err = dataFileShort(*onDisk, size);
      base::logf("Error opening sample data file for appending: {}", err);
      return err;
    }
  }

  const auto preview = previewOf(*sound, length);

  // The entry goes into the held index at once (copying 3,000 entries would cost more than the
  // rest) and comes out again unless the commit gets past its point.
  const bool wasNull = !waveLib.WaveSamples;
  auto& samples = wasNull ? waveLib.WaveSamples.emplace() : *waveLib.WaveSamples;
  samples.push_back(waveSample{
      .FileName = std::string(fileName),
      .Length = length,
      .LoopType = "no_loop",
      .LoopStart = 0,
      .LoopEnd = dataSize,
      .SampleRate = format->SampleRate,
      .Offset = size,
      .Preview = preview,
  });
  waveLib.Size = size + length;
  auto takeBack = [&] {
    samples.pop_back();
    if (wasNull) waveLib.WaveSamples.reset();
    waveLib.Size = size;
  };
  auto text = WaveLibIndexText(waveLib);
  if (!text) {
    base::logf("error marshaling waveLib to JSON: {}", text.error());
    takeBack();
    return text.error();
  }

  // The sample's bytes are appended, never the whole file rewritten; the commit cuts them off
  // again unless the new index is in place too.
  static const std::string zeros(waveBlockSize, '\0');
  base::FileCommit commit(libraryJournalPath);
  commit.Append(path, size, {*sound, std::string_view(zeros).substr(0, length - dataSize)})
      .Replace(waveLibJsonPath, *text);
  if (base::Error err = commit.Run()) {
    if (commit.FailedPath() == path) {
      base::logf("Error appending sample data to file: {}", err);
    } else {
      base::logf("error writing waveLib to JSON file: {}", err);
    }
    if (commit.Committed()) {
      adoptCommitted();
    } else {
      takeBack();
    }
    return err;
  }
  return {};
}

base::Error WaveSampleDelete(std::string_view fileName) {
  if (waveLibNotLoaded) {
    base::logf("error reading sample data file: {}", waveLibNotLoaded);
    return waveLibNotLoaded;
  }
  const waveSample* found = findWaveSample(fileName);
  if (!found) {
    base::logf("WaveSampleDelete wave sample {} not found", base::quoteForLog(fileName));
    return base::errorf("wave sample {} not found", fileName);
  }
  const auto k = static_cast<std::size_t>(found - waveLib.WaveSamples->data());
  const std::uint32_t offset = found->Offset;
  const std::uint32_t length = found->Length;
  base::logf("WaveSampleDelete {} offset {} length {}", k, offset, length);

  const std::string dataPath = waveLibDataPath;
  std::uint64_t onDisk = 0;
  {
    auto fd = base::OpenFile(dataPath, O_RDONLY);
    auto fileLength = fd ? base::FileLength(*fd, dataPath) : base::Result<std::uint64_t>(base::fail(fd.error()));
    if (!fileLength) {
      base::logf("error reading sample data file: {}", fileLength.error());
      return fileLength.error();
    }
    onDisk = *fileLength;
  }
  if (onDisk < waveLib.Size) {
    base::Error err = dataFileShort(onDisk, waveLib.Size);
    base::logf("error reading sample data file: {}", err);
    return err;
  }
  if (static_cast<std::uint64_t>(offset) + length > waveLib.Size) {
    base::Error err = base::errorf("wave sample {} lies outside the library's size {}", fileName, waveLib.Size);
    base::logf("error reading sample data file: {}", base::quoteForLog(err.message()));
    return err;
  }

  // The entry comes out of the held index at once and goes back unless the commit gets past
  // its point; the index is built from the kept entry texts, with the later offsets lowered.
  auto& samples = *waveLib.WaveSamples;
  const std::uint32_t size = waveLib.Size;
  waveSample removed = std::move(samples[k]);
  samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t j = k; j < samples.size(); ++j) samples[j].Offset -= length;
  waveLib.Size = size - length;
  auto putBack = [&] {
    for (std::size_t j = k; j < samples.size(); ++j) samples[j].Offset += length;
    samples.insert(samples.begin() + static_cast<std::ptrdiff_t>(k), std::move(removed));
    waveLib.Size = size;
  };
  auto text = WaveLibIndexText(waveLib);
  if (!text) {
    base::logf("error marshaling waveSamples to JSON: {}", text.error());
    putBack();
    return text.error();
  }

  // Only the bytes after the sample move, in place, once the new index is in; a tail past Size
  // (an append that never reached the index) goes with the cut. A delete of the last sample is
  // the cut alone.
  base::FileCommit del(libraryJournalPath);
  base::Error err = del.Shift(dataPath, offset, length, size).Replace(waveLibJsonPath, *text).Run();
  if (err) {
    if (del.FailedPath() == dataPath) {
      base::logf("error writing updated sample data file: {}", err);
    } else {
      base::logf("error writing waveSamples to JSON file: {}", err);
    }
    if (del.Committed()) {
      adoptCommitted();
    } else {
      putBack();
    }
    return err;
  }
  return {};
}

}  // namespace factoryLib
