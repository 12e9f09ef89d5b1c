#include "factoryLib/wav.hpp"

#include <algorithm>

namespace factoryLib {
namespace {

constexpr std::size_t kRiffHeader = 12;  // "RIFF", size, form type
constexpr std::size_t kChunkHeader = 8;  // id, size

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

struct Chunk {
  std::size_t offset;      // of its data
  std::uint32_t declared;  // size as written
};

// The first chunk named `id`. Chunks run until the RIFF size says the form ends, or the bytes
// do, whichever comes first; a chunk's data may reach past that end.
base::Result<Chunk> findChunk(std::string_view file, std::string_view id, const char* notFound) {
  if (file.size() < kRiffHeader || file.substr(0, 4) != "RIFF") return base::fail(base::Error("invalid RIFF header"));
  const std::uint64_t formEnd = std::min<std::uint64_t>(8 + static_cast<std::uint64_t>(u32(file, 4)), file.size());
  std::uint64_t at = kRiffHeader;
  while (at + kChunkHeader <= formEnd) {
    const auto pos = static_cast<std::size_t>(at);
    const std::uint32_t size = u32(file, pos + 4);
    if (file.substr(pos, 4) == id) return Chunk{pos + kChunkHeader, size};
    at += kChunkHeader + static_cast<std::uint64_t>(size) + (size & 1);
  }
  return base::fail(base::Error(notFound));
}

}  // namespace

base::Result<WaveFormat> ReadWaveFormat(std::string_view file) {
  auto chunk = findChunk(file, "fmt ", "fmt chunk is not found");
  if (!chunk) return base::fail(chunk.error());
  if (chunk->declared < 16 || chunk->offset + 16 > file.size())
    return base::fail(base::Error("fmt chunk is too short"));
  const std::size_t at = chunk->offset;
  return WaveFormat{
      .AudioFormat = u16(file, at),
      .NumChannels = u16(file, at + 2),
      .SampleRate = u32(file, at + 4),
      .ByteRate = u32(file, at + 8),
      .BlockAlign = u16(file, at + 12),
      .BitsPerSample = u16(file, at + 14),
  };
}

base::Result<WaveDataChunk> LocateWaveData(std::string_view file) {
  auto chunk = findChunk(file, "data", "Data chunk is not found");
  if (!chunk) return base::fail(chunk.error());
  return WaveDataChunk{chunk->offset, static_cast<std::uint64_t>(chunk->declared) + (chunk->declared & 1)};
}

base::Result<std::string_view> ReadWaveData(std::string_view file, const WaveDataChunk& chunk) {
  if (chunk.offset > file.size() || chunk.size > file.size() - chunk.offset) {
    return base::fail(base::Error("unexpected EOF"));
  }
  return file.substr(chunk.offset, static_cast<std::size_t>(chunk.size));
}

}  // namespace factoryLib
