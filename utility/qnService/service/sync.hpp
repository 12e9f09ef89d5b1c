#pragma once
// "userLibSync": the user's kits merged into the default image and written to the module as
// file 4, then the user's sample data written from block 256 of its external storage.

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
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

// What a sync will write, told to the page as "userLibSyncPlan" before anything is written: the
// image when it differs from the module's EX_SLIB, the data blocks whose CRC-32 differs, the
// bytes that takes and about how long, from the link's speed measured so far. While the writes
// run, "userLibSyncLeft" tells the seconds left each time that whole number changes.
struct SyncPlan {
  bool Image = false;
  std::uint32_t Blocks = 0;       // data blocks to rewrite
  std::uint32_t TotalBlocks = 0;  // data blocks compared
  std::uint64_t Bytes = 0;        // sample and image bytes to send
  std::uint32_t Seconds = 0;      // about this long, rounded up; 0 when nothing is sent

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("image", &SyncPlan::Image), field("blocks", &SyncPlan::Blocks),
                      field("totalBlocks", &SyncPlan::TotalBlocks), field("bytes", &SyncPlan::Bytes),
                      field("seconds", &SyncPlan::Seconds)};
  }
};

// Under libMu: factLib reset to the default image, SoundLib merged into it, the image made
// (libData and libMerge.json written when they change), and waveLibData read whole. A missing data file is an empty
// sample library; any other read failure is the error.
base::Result<SyncImages> prepareUserLibSync();

// The command: "busy" while another device operation runs; otherwise "start", the image's
// progress to 100, the data's progress to 100, then "done", or "failed: <error>" in place of
// the rest when a step fails. Device.Stat is "userLibSync" throughout and "connected" after.
void handleUserLibSync(const server::Conn& conn);

}  // namespace service
