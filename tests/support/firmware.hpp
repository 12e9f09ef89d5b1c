#pragma once
// Firmware packages for tests, made by the same maker a deployment's tool uses, and the key the
// program under test reads them with.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/pattern.hpp"
#include "fw/package.hpp"
#include "fw/packmaker.hpp"

namespace testsupport {

// `length` bytes that differ with `seed`.
inline std::vector<std::uint8_t> PatternBytes(std::size_t length, std::uint32_t seed) {
  return base::PatternBytes(length, seed * 2654435761u + 1);
}

// Five small images with distinct contents and versions 2.0.0 to 2.0.4 (+ `seed` in the patch).
inline fw::FirmwareImages SmallFirmwareImages(std::uint32_t seed = 0) {
  return {
      .fw = {PatternBytes(1000, 1 + seed), 0x00020000 + seed},
      .slib = {PatternBytes(700, 2 + seed), 0x00020001 + seed},
      .mlib = {PatternBytes(500, 3 + seed), 0x00020002 + seed},
      .exSlib = {PatternBytes(300, 4 + seed), 0x00020003 + seed},
      .exSdata = {PatternBytes(2000, 5 + seed), 0x00020004 + seed},
  };
}

// A random key for this test process. Children started after the first call read it as their
// deployment key, and see no firmware server.
inline const std::string& TestFirmwareKey() {
  static const std::string key = [] {
    std::string k = fw::RandomKeyHex().value();
    ::setenv(fw::kKeyVariable, k.c_str(), 1);
    ::unsetenv(fw::kServerVariable);
    return k;
  }();
  return key;
}

// Stores a package of `images` under TestFirmwareKey() with its version record in
// WORKDIR/fws/tarvo, as an earlier run that downloaded it leaves them.
inline fw::Package StoreFirmwarePackage(const std::string& workdir,
                                        const fw::FirmwareImages& images = SmallFirmwareImages(),
                                        std::uint32_t build = 1) {
  auto package = fw::MakePackage(images, TestFirmwareKey(), build);
  EXPECT_TRUE(package) << package.error().message();
  if (!package) return {};
  const std::filesystem::path enc = std::filesystem::path(workdir) / fw::FirmwareEncryptedPathByModel.at("TARVO");
  std::filesystem::create_directories(enc.parent_path());
  std::string_view bytes(reinterpret_cast<const char*>(package->encrypted.data()), package->encrypted.size());
  EXPECT_FALSE(base::WriteFileAtomic(enc.string(), bytes));
  EXPECT_FALSE(base::WriteFileAtomic(fw::LocalVersionPath(enc.string()), fw::VersionFileText(package->version)));
  return *package;
}

}  // namespace testsupport
