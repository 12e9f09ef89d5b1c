#pragma once
// The bare protocol a sync's figures are set beside, shared by the sync and scaling benchmarks:
// the same exchanges through the protocol functions alone, on the simulated module's port.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/crc32.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "fw/writer.hpp"
#include "ota/device.hpp"
#include "ota/protocol.hpp"

namespace syncanchors {

inline constexpr std::uint32_t kBlock = fw::extBlockSize;
inline constexpr std::uint32_t kChunk = fw::fwWriteFrameLength;

inline void check(const base::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::fflush(stdout);
  std::_Exit(1);  // the service's tasks still run: no destructors
}

template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The exchanges a sync makes: the image announced, wiped, written and ended; the data
// announced, every block's CRC read, the blocks given written, the rewritten blocks read back,
// ended. In seconds.
inline double BareSync(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& data,
                       const std::vector<std::uint32_t>& rewrite, bool withImage) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  ota::SerialSession session;
  check(session.Open("/dev/ttyACM0"), "open");
  ota::Port& port = session.port();
  if (withImage) {
    const auto length = static_cast<std::uint32_t>(image.size());
    check(errOf(ota::SetUpdate(port, 1, fw::fileExSlib, 65801, length, base::Crc32(image), 256, 0)), "announce");
    check(ota::Wipe(port, 1, fw::fileExSlib, 10s), "wipe");
    for (std::size_t at = 0; at < image.size(); at += kChunk) {
      check(ota::WriteData(port, 1, static_cast<std::uint32_t>(at),
                           std::span(image).subspan(at, std::min<std::size_t>(kChunk, image.size() - at))),
            "write");
    }
    check(ota::EndUpdate(port, 1), "end");
  }
  const auto blocks = static_cast<std::uint32_t>(data.size() / kBlock);
  check(errOf(ota::SetUpdate(port, 1, fw::fileExUserSdata, 0, static_cast<std::uint32_t>(data.size()),
                             base::Crc32(data), 256, 0)),
        "announce");
  for (std::uint32_t i = 0; i < blocks; ++i) {
    check(errOf(ota::ReadExtStorageCRC32(port, 1, fw::userDataFirstBlock + i)), "crc");
  }
  for (std::uint32_t i : rewrite) {
    for (std::uint32_t k = 0; k < kBlock; k += kChunk) {
      const std::size_t at = std::size_t{i} * kBlock + k;
      check(ota::WriteData(port, 1, static_cast<std::uint32_t>(at), std::span(data).subspan(at, kChunk)), "write");
    }
  }
  for (std::uint32_t i : rewrite) check(errOf(ota::ReadExtStorageCRC32(port, 1, fw::userDataFirstBlock + i)), "crc");
  check(ota::EndUpdate(port, 1), "end");
  return secondsSince(t0);
}

// The reads a sync with nothing to send cannot do without: every data block's CRC, on an open
// port, nothing announced or ended. In seconds.
inline double BareCrcReads(std::uint32_t blocks) {
  const auto t0 = std::chrono::steady_clock::now();
  ota::SerialSession session;
  check(session.Open("/dev/ttyACM0"), "open");
  for (std::uint32_t i = 0; i < blocks; ++i) {
    check(errOf(ota::ReadExtStorageCRC32(session.port(), 1, fw::userDataFirstBlock + i)), "crc");
  }
  return secondsSince(t0);
}

inline std::vector<std::uint8_t> FileBytes(const char* path) {
  auto text = base::ReadFile(path);
  check(errOf(text), path);
  return {text->begin(), text->end()};
}

// The data as the module holds it: filled to whole blocks.
inline std::vector<std::uint8_t> Filled(std::vector<std::uint8_t> data) {
  data.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
  return data;
}

}  // namespace syncanchors
