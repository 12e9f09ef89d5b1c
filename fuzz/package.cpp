// The firmware package after its decryption: the zip's bytes into RamFS. What it unpacks is
// every entry that is not a folder, each whole; a package it refuses leaves no image in view.

#include "fw/package.hpp"
#include "fuzz.hpp"
#include "fw/firmware.hpp"
#include "zip/reader.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> zip(data, size);
  const bool unpacked = !fw::UnzipToRAMFS(zip);
  FUZZ_CHECK(fw::FwBuffer.empty() && fw::SlibBuffer.empty() && fw::ExSdataBuffer.empty());
  if (unpacked) {
    auto archive = zipread::ZipReader::Open(zip);
    FUZZ_CHECK(archive.has_value());
    std::size_t files = 0;
    for (std::size_t i = 0; i < archive->size(); ++i) {
      auto name = archive->name(i);
      FUZZ_CHECK(name.has_value());
      if (name->ends_with('/')) continue;
      ++files;
      const auto found = fw::RamFS.find(*name);
      FUZZ_CHECK(found != fw::RamFS.end());
      auto length = archive->length(i);
      // Of entries that share a name, the last one stays.
      bool last = true;
      for (std::size_t j = i + 1; j < archive->size(); ++j) last = last && archive->name(j).value_or("") != *name;
      if (last) FUZZ_CHECK(length && found->second.size() == *length);
    }
    FUZZ_CHECK(fw::RamFS.size() <= files);
  }
  fw::RamFS = {};
  return 0;
}
