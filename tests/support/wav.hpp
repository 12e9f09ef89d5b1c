#pragma once
// WAV files built byte by byte, so that a test shows exactly which field it bends.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

inline void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
}

inline std::uint32_t GetU32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

inline std::uint16_t GetU16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// One chunk: id, declared size (the body's length unless given), body, and a fill byte after an
// odd body.
inline std::string Chunk(std::string_view id, std::string_view body, std::int64_t declared = -1) {
  std::string out(id);
  PutU32(out, declared < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(declared));
  out += body;
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}

struct WavFormat {
  std::uint16_t format = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 22050;
  std::uint16_t bits = 16;
};

inline std::string FmtChunk(const WavFormat& f = {}) {
  std::string body;
  PutU16(body, f.format);
  PutU16(body, f.channels);
  PutU32(body, f.rate);
  const std::uint16_t align = static_cast<std::uint16_t>(f.channels * f.bits / 8);
  PutU32(body, f.rate * align);
  PutU16(body, align);
  PutU16(body, f.bits);
  return Chunk("fmt ", body);
}

// "RIFF", the size of what follows (unless given), "WAVE", the chunks.
inline std::string Riff(std::string_view chunks, std::int64_t declared = -1) {
  std::string out = "RIFF";
  PutU32(out, declared < 0 ? static_cast<std::uint32_t>(chunks.size() + 4) : static_cast<std::uint32_t>(declared));
  out += "WAVE";
  out += chunks;
  return out;
}

// A plain file: fmt, then data.
inline std::string Wav(std::string_view sound, const WavFormat& f = {}) {
  return Riff(FmtChunk(f) + Chunk("data", sound));
}

// 16-bit little-endian samples.
inline std::string Samples16(const std::vector<std::int16_t>& values) {
  std::string out;
  out.reserve(values.size() * 2);
  for (std::int16_t v : values) PutU16(out, static_cast<std::uint16_t>(v));
  return out;
}

// `bytes` bytes of a pattern that differs from sample to sample and from `seed` to seed.
inline std::string Pattern(std::size_t bytes, unsigned seed) {
  std::string out(bytes, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace testsupport
