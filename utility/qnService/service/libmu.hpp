#pragma once

#include <mutex>

namespace service {

// Guards SoundLib, waveLib, factLib and their files (slib.json, waveLib.json, waveLibData,
// libData). Held for the whole of each library command, of the archive import and export, and
// of the sync's merge and read of the data file; never while the device is written.
inline std::mutex libMu;

}  // namespace service
