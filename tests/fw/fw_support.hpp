#pragma once
// The simulated module as the writers' device, a package's images as the start leaves them, what
// the host sent the module read back as requests, and the progress of one write seen through its
// own relay.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/pattern.hpp"
#include "devsim/module.hpp"
#include "fw/firmware.hpp"
#include "fw/writer.hpp"
#include "ota/serial.hpp"
#include "service/device.hpp"
#include "service/progress.hpp"
#include "support/bytes.hpp"
#include "support/records.hpp"
#include "support/service_fixture.hpp"

namespace fwtest {

using testsupport::Be32At;
using testsupport::Bytes;

// The external storage's block, and the byte where the user's sample data (file 129) begins.
inline constexpr std::uint32_t kBlock = fw::extBlockSize;
inline constexpr std::uint64_t kUserBase = std::uint64_t{fw::userDataFirstBlock} * kBlock;

// The factory module's versions.
inline constexpr std::uint32_t kFwVer = 0x00010203, kSlibVer = 0x00010100, kMlibVer = 0x00010000,
                               kExSlibVer = 0x00010001, kExSdataVer = 0x00010000;

inline Bytes image(std::size_t length, std::uint8_t seed) {
  return base::PatternBytes(length, 0x9E3779B9u * (seed + 1u));
}

// A package as the start's check leaves it: the five images in RamFS, their views, RemoteVer.
struct Package {
  std::uint32_t fwVer = kFwVer, slibVer = kSlibVer, mlibVer = kMlibVer, exSlibVer = kExSlibVer,
                exSdataVer = kExSdataVer;
  std::size_t fwLength = 700, slibLength = 300, mlibLength = 200, exSlibLength = 500;
  std::size_t exSdataLength = 2 * kBlock;

  void Install() const {
    const Bytes fw = image(fwLength, 1), slib = image(slibLength, 2), mlib = image(mlibLength, 3),
                exSlib = image(exSlibLength, 4), exSdata = image(exSdataLength, 5);
    fw::RamFS = {{"tarvoFw.bin", fw},
                 {"tarvoSlib.bin", slib},
                 {"tarvoMlib.bin", mlib},
                 {"tarvoExSlib.bin", exSlib},
                 {"tarvoExSdata.bin", exSdata}};
    fw::selectImages();
    fw::RemoteVer.Set({.Model = "TARVO",
                       .Build = 7,
                       .FwPackMd5 = "",
                       .FwVer = fwVer,
                       .FwCrc32 = base::Crc32(fw),
                       .SlibVer = slibVer,
                       .SlibCrc32 = base::Crc32(slib),
                       .MlibVer = mlibVer,
                       .MlibCrc32 = base::Crc32(mlib),
                       .ExSlibVer = exSlibVer,
                       .ExSlibCrc32 = base::Crc32(exSlib),
                       .ExSdataVer = exSdataVer,
                       .ExSdataCrc32 = base::Crc32(exSdata)});
  }
};

// One request frame the host wrote: its opcode and body.
struct Request {
  std::uint8_t op = 0;
  Bytes body;
};

// The frames in the bytes written to the module, found by their header as the device finds
// them (the host's WriteData and Wipe add zero bytes after their CRC).
inline std::vector<Request> Requests(const Bytes& written) {
  std::vector<Request> out;
  for (std::size_t at = 0; at + 10 <= written.size();) {
    if (written[at] != 0x5A || written[at + 1] != 0x5A) {
      ++at;
      continue;
    }
    const std::uint32_t length = Be32At(written, at + 4);
    if (at + 10 + length > written.size()) break;
    out.push_back({written[at + 3], Bytes(written.begin() + at + 8, written.begin() + at + 8 + length)});
    at += 10 + length;
  }
  return out;
}

inline std::vector<Request> Only(const std::vector<Request>& all, devsim::Op op) {
  std::vector<Request> out;
  for (const auto& r : all) {
    if (r.op == static_cast<std::uint8_t>(op)) out.push_back(r);
  }
  return out;
}

// The start addresses of the WriteData requests, and the blocks the CRC reads asked for.
inline std::vector<std::uint32_t> FirstWords(const std::vector<Request>& all, devsim::Op op) {
  std::vector<std::uint32_t> out;
  for (const auto& r : Only(all, op)) out.push_back(Be32At(r.body, 0));
  return out;
}

// Offsets from `from` up to `to` in steps of 256.
inline std::vector<std::uint32_t> Offsets(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t at = from; at < to; at += 256) out.push_back(at);
  return out;
}

// What one write did, as a relay that watched it saw it.
struct Watched {
  base::Error result;         // the writer's return value
  std::vector<int> progress;  // every value relayed, in order
  base::Error relayEnd;       // the relay's end: empty after 100, else the write's error
};

inline Watched Watch(const std::function<base::Error(fw::ProgressWriter)>& write) {
  Watched out;
  auto relay = service::ProgressRelay::Watch();
  if (!relay) {
    ADD_FAILURE() << relay.error().message();
    return out;
  }
  {
    std::jthread task([&, w = relay->TakeWriter()]() mutable { out.result = write(std::move(w)); });
    for (;;) {
      auto v = relay->Next();
      if (!v) {
        out.relayEnd = v.error();
        break;
      }
      out.progress.push_back(*v);
      if (*v == 100) break;
    }
  }
  return out;
}

// The service with its progress task, and a module in download mode as the system's serial
// device, found by the last scan at its port; every byte written to it is kept.
class ModuleFixture : public testsupport::ServiceFixture {
 protected:
  // The simulated module answers a wipe or an end of update at once: the host's pause for a real
  // module's check would only add a second to each write.
  static devsim::Options answeringAtOnce(devsim::Options options) {
    options.pace.checkPause = {};
    return options;
  }

  explicit ModuleFixture(devsim::Options options = {.mode = devsim::Mode::Download})
      : module_(answeringAtOnce(std::move(options))) {}

  void SetUp() override {
    ServiceFixture::SetUp();
    testsupport::resetProcessRecords();
    ota::SetSerialDriver(module_.Driver());
    service::Device.Update([](ota::Device& d) { d.Port = "/dev/ttyACM0"; });
    module_.RecordWrites(true);
  }

  void TearDown() override {
    testsupport::resetProcessRecords();
    ota::SetSerialDriver(nullptr);
    ServiceFixture::TearDown();
  }

  std::vector<Request> Sent() { return Requests(module_.TakeWrites()); }

  devsim::Module module_;
};

// A file the program wrote, as bytes to compare with what the module holds.
inline testsupport::Bytes FileBytes(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << path;
  return text ? testsupport::Bytes(text->begin(), text->end()) : testsupport::Bytes{};
}

}  // namespace fwtest
