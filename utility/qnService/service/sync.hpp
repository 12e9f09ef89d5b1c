#pragma once
// "userLibSync": the user's kits merged into the default image and written to the module as
// file 4, then the user's sample data written from block 256 of its external storage.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "server/wsconn.hpp"

namespace service {

// The version announced with the merged image (shown by the page as 1.1.9).
inline constexpr std::uint32_t userLibImageVersion = 65801;
// waveLibData goes to the module filled with zero bytes to a multiple of this.
inline constexpr std::uint32_t userDataAlignment = 131072;

// What one sync writes, made in one hold of libMu so that the image's sample addresses and the
// data belong to the same library.
struct SyncImages {
  std::vector<std::uint8_t> image;  // the merged library image
  std::vector<std::uint8_t> data;   // waveLibData, with room for its fill reserved
  std::uint32_t padding = 0;        // zero bytes to add to `data` before it is sent
};

// Under libMu: factLib reset to the default image, SoundLib merged into it, the image written
// (libData, lib.json, libMerge.json), and waveLibData read whole. A missing data file is an empty
// sample library; any other read failure is the error.
base::Result<SyncImages> prepareUserLibSync();

// The command: "busy" while another device operation runs; otherwise "start", the image's
// progress to 100, the data's progress to 100, then "done", or "failed: <error>" in place of
// the rest when a step fails. Device.Stat is "userLibSync" throughout and "connected" after.
void handleUserLibSync(const server::Conn& conn);

}  // namespace service
