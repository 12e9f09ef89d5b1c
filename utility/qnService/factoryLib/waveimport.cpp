// Import and delete: the two changes of the wave library that touch both of its files. Each
// leaves memory, waveLib.json and waveLibData agreeing, whether it succeeds or fails.

#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "factoryLib/datafile.hpp"
#include "factoryLib/wav.hpp"
#include "factoryLib/wavelib.hpp"

namespace factoryLib {
namespace {

std::uint32_t roundUpToBlock(std::uint32_t size) {
  return (size + waveBlockSize - 1) / waveBlockSize * waveBlockSize;
}

// Sum of squares in index order, one rounding per step, as the stored previews were made;
// `sample(i)` gives sample i. This file is built without floating-point contraction.
template <class Sample>
std::vector<float> rmsPoints(std::size_t n, int points, Sample sample) {
  if (points <= 0) return {};
  std::vector<float> out(static_cast<std::size_t>(points), 0.0f);
  const std::size_t w = n / static_cast<std::size_t>(points);
  if (w == 0) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t j = i * w; j < i * w + w; ++j) {
      const float x = sample(j);
      const float square = x * x;
      sum = sum + square;
    }
    out[i] = std::sqrt(sum / static_cast<float>(w));
  }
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
  base::logf("WaveFileImport {}", fileName);
  auto file = base::Base64Decode(data);
  if (!file) {
    base::logf("Error decoding base64 data: {}", file.error());
    return file.error();
  }
  if (base::Error err = waveDataCheck(*file)) {
    base::logf("Error checking wave file {}: {}", fileName, err);
    return err;
  }
  auto chunk = LocateWaveData(*file);
  if (!chunk) {
    base::logf("Error reading wave header {}: {}", fileName, chunk.error());
    return chunk.error();
  }
  auto sound = ReadWaveData(*file, *chunk);
  if (!sound) {
    base::logf("Error reading wave data {}: {}", fileName, sound.error());
    return sound.error();
  }
  auto format = ReadWaveFormat(*file);
  if (!format) {
    base::logf("Error getting wave format {}: {}", fileName, format.error());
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
  // Created only for an empty library: a missing file under a non-empty index is refused below.
  auto fd = openFile(path, size == 0 ? O_RDWR | O_CREAT : O_RDWR, 0644);
  if (!fd) {
    base::logf("Error opening sample data file for appending: {}", fd.error());
    return fd.error();
  }
  // New data goes at Size. Bytes past it are the rest of an append that never reached the
  // index; a file shorter than Size would put this sample's data at the wrong place.
  auto onDisk = fileLength(*fd, path);
  if (!onDisk) {
    base::logf("Error opening sample data file for appending: {}", onDisk.error());
    return onDisk.error();
  }
  if (*onDisk < size) {
    base::Error err = dataFileShort(*onDisk, size);
    base::logf("Error opening sample data file for appending: {}", err);
    return err;
  }
  if (*onDisk > size && ::ftruncate(fd->get(), size) != 0) {
    base::Error err = sysError("truncate", path);
    base::logf("Error opening sample data file for appending: {}", err);
    return err;
  }

  const auto preview = previewOf(*sound, length);

  // Any failure from here on cuts the file back, so that it again ends at Size.
  auto rollBack = [&](base::Error err) {
    if (::ftruncate(fd->get(), size) != 0) base::logf("Error restoring sample data file: {}", sysError("truncate", path));
    return err;
  };
  base::Error err = writeAt(*fd, path, size, *sound);
  if (!err) err = writeAt(*fd, path, static_cast<std::uint64_t>(size) + dataSize, std::string(length - dataSize, '\0'));
  // The index is about to name these bytes: they must be on disk before it is.
  if (!err && ::fdatasync(fd->get()) != 0) err = sysError("sync", path);
  if (err) {
    base::logf("Error appending sample data to file: {}", err);
    return rollBack(err);
  }

  const bool wasNull = !waveLib.WaveSamples;
  auto& samples = waveLib.WaveSamples ? *waveLib.WaveSamples : waveLib.WaveSamples.emplace();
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
  auto forget = [&](base::Error e) {
    samples.pop_back();
    if (wasNull) waveLib.WaveSamples.reset();
    waveLib.Size = size;
    return rollBack(std::move(e));
  };
  auto text = base::json::EncodeIndent(waveLib);
  if (!text) {
    base::logf("error marshaling waveLib to JSON: {}", text.error());
    return forget(text.error());
  }
  if (base::Error werr = base::WriteFileAtomic(waveLibJsonPath, *text, 0644)) {
    base::logf("error writing waveLib to JSON file: {}", werr);
    return forget(werr);
  }
  if (base::Error cerr = fd->close(path)) base::logf("Error closing sample data file: {}", cerr);
  return {};
}

base::Error WaveSampleDelete(std::string_view fileName) {
  const waveSample* found = findWaveSample(fileName);
  if (!found) {
    base::logf("WaveSampleDelete wave sample {} not found", fileName);
    return base::errorf("wave sample {} not found", fileName);
  }
  const auto k = static_cast<std::size_t>(found - waveLib.WaveSamples->data());
  const std::uint32_t offset = found->Offset;
  const std::uint32_t length = found->Length;
  base::logf("WaveSampleDelete {} offset {} length {}", k, offset, length);

  const std::string dataPath = waveLibDataPath;
  auto data = readWhole(dataPath);
  if (!data) {
    base::logf("error reading sample data file: {}", data.error());
    return data.error();
  }
  if (data->size() < waveLib.Size) {
    base::Error err = dataFileShort(data->size(), waveLib.Size);
    base::logf("error reading sample data file: {}", err);
    return err;
  }
  if (static_cast<std::uint64_t>(offset) + length > waveLib.Size) {
    base::Error err = base::errorf("wave sample {} lies outside the library's size {}", fileName, waveLib.Size);
    base::logf("error reading sample data file: {}", err);
    return err;
  }
  // A tail past Size is an append that never reached the index; it goes with this rewrite.
  data->resize(waveLib.Size);
  data->erase(offset, length);

  std::vector<waveSample> samples = *waveLib.WaveSamples;
  for (std::size_t j = k + 1; j < samples.size(); ++j) samples[j].Offset -= length;
  samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(k));
  WaveLib next{waveLib.Size - length, waveLib.CRC, waveLib.MaxSize, std::move(samples)};
  auto text = base::json::EncodeIndent(next);
  if (!text) {
    base::logf("error marshaling waveSamples to JSON: {}", text.error());
    return text.error();
  }

  // Both new files are written in full before either replaces its old one; the old data file
  // stays reachable under a second name until the index has been replaced too.
  auto tmpData = writeTemporary(dataPath, *data);
  if (!tmpData) {
    base::logf("error writing updated sample data file: {}", tmpData.error());
    return tmpData.error();
  }
  auto tmpIndex = writeTemporary(waveLibJsonPath, *text);
  if (!tmpIndex) {
    ::unlink(tmpData->c_str());
    base::logf("error writing waveSamples to JSON file: {}", tmpIndex.error());
    return tmpIndex.error();
  }
  const std::string backup = waveLibDataBackupPath;
  ::unlink(backup.c_str());
  if (::link(dataPath.c_str(), backup.c_str()) != 0) {
    base::Error err = sysError("link", backup);
    ::unlink(tmpData->c_str());
    ::unlink(tmpIndex->c_str());
    base::logf("error writing updated sample data file: {}", err);
    return err;
  }
  if (::rename(tmpData->c_str(), dataPath.c_str()) != 0) {
    base::Error err = sysError("rename", dataPath);
    ::unlink(tmpData->c_str());
    ::unlink(tmpIndex->c_str());
    ::unlink(backup.c_str());
    base::logf("error writing updated sample data file: {}", err);
    return err;
  }
  if (::rename(tmpIndex->c_str(), waveLibJsonPath) != 0) {
    base::Error err = sysError("rename", waveLibJsonPath);
    ::unlink(tmpIndex->c_str());
    if (::rename(backup.c_str(), dataPath.c_str()) != 0) {
      base::logf("error restoring sample data file: {}", sysError("rename", backup));
    }
    base::logf("error writing waveSamples to JSON file: {}", err);
    return err;
  }
  ::unlink(backup.c_str());
  waveLib = std::move(next);
  return {};
}

}  // namespace factoryLib
