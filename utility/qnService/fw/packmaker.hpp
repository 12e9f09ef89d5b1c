#pragma once
// Making a firmware package: the zip of the five images, its encryption under the package key,
// and the version record a server publishes beside it. The fwpack tool, the demo firmware
// server and the tests all make their packages here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fw/firmware.hpp"

namespace fw {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The package key from its 64 hexadecimal characters (either letter case). The error never
// quotes the key.
base::Result<std::array<std::uint8_t, 32>> DecodePackageKey(std::string_view hex);

// A fresh random key, as 64 lowercase hexadecimal characters.
base::Result<std::string> RandomKeyHex();

// One entry of a zip archive; a name ending in '/' is a folder (its data is ignored).
struct ZipEntry {
  std::string name;
  std::vector<std::uint8_t> data;
};

// A zip archive of `entries` in their order, deflated or stored, every entry dated the same so
// that the same entries always give the same bytes.
base::Result<std::vector<std::uint8_t>> MakeZip(const std::vector<ZipEntry>& entries, bool deflate = true);

// nonce | AES-256-GCM(zip) | tag, without additional data. Without `nonce` a random one.
base::Result<std::vector<std::uint8_t>> EncryptPackage(std::span<const std::uint8_t> zip, std::string_view keyHex,
                                                       std::optional<std::array<std::uint8_t, kNonceSize>> nonce = {});

// The MD5 of `data` in lowercase hexadecimal, as the version record carries it.
std::string Md5Hex(std::span<const std::uint8_t> data);

struct Image {
  std::vector<std::uint8_t> bytes;
  std::uint32_t version = 0;
};

// The five images of a package, by their stage.
struct FirmwareImages {
  Image fw, slib, mlib, exSlib, exSdata;
};

// The entry names of the images in the archive, in the package table's order.
inline constexpr std::array<const char*, 5> kImageNames = {"tarvoFw.bin", "tarvoSlib.bin", "tarvoMlib.bin",
                                                           "tarvoExSlib.bin", "tarvoExSdata.bin"};

// The zip entries of `images` at the archive's root.
std::vector<ZipEntry> ImageEntries(const FirmwareImages& images);

struct Package {
  std::vector<std::uint8_t> encrypted;  // the ".enc" file
  RemoteVersion version;                // the ".json" record: versions, CRC-32s, the MD5 of `encrypted`
};

// A whole package: the images zipped, encrypted under `keyHex`, and its version record.
// `deterministic` derives the nonce from the key and the zip (an HMAC), so that the same images
// under the same key always give the same package while different ones never share a nonce.
base::Result<Package> MakePackage(const FirmwareImages& images, std::string_view keyHex, std::uint32_t build,
                                  std::string model = "TARVO", bool deterministic = false, bool deflate = true);

// The record's JSON form as files hold it: compact, one line.
std::string VersionFileText(const RemoteVersion& version);

}  // namespace fw
