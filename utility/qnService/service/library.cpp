#include "service/library.hpp"

#include <cstdio>
#include <mutex>

#include <malloc.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "factoryLib/factorylib.hpp"
#include "factoryLib/wavelib.hpp"
#include "service/libmu.hpp"
#include "service/service.hpp"
#include "soundLib/soundlib.hpp"

namespace service {

using factoryLib::waveLib;
using soundLib::SoundLib;

void loadLibraries() {
  // Imports and sample reads pass through buffers of tens of megabytes. Unmapped when freed,
  // they leave the service holding what it uses rather than its largest import so far; glibc's
  // adaptive threshold would instead keep them, and a later import's peak stacks on top.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);

  std::lock_guard lock(libMu);
  // A change of several library files that the last run did not finish is finished or undone
  // first, so that both libraries load from a whole set.
  const base::Error recovery = base::RecoverFiles(factoryLib::libraryJournalPath);
  if (recovery) base::logf("error recovering library files: {}", recovery);
  // Temporary files that a crash left beside the library files are of no use to anyone.
  for (const char* path : {soundLib::slibPath, factoryLib::waveLibJsonPath, factoryLib::libJsonPath,
                           factoryLib::libMergeJsonPath, factoryLib::libDataPath}) {
    auto removed = base::RemoveTemporaries(path);
    if (!removed) {
      base::logf("error removing temporary files of {}: {}", path, removed.error());
    } else if (*removed > 0) {
      base::logf("Removed {} temporary files left beside {}", *removed, path);
    }
  }
  // Fitting the index to the data file now could cut off what the unfinished change needs.
  factoryLib::WaveLibResume(!recovery);
  waveLib.MaxSize = factoryLib::waveLibMaxSize;
  (void)soundLib::SoundLibResume();  // failures are logged; an empty library is fine
}

void handleGetLib(const server::Conn& conn) {
  std::unique_lock lock(libMu);
  auto lib = base::json::Encode(SoundLib);
  lock.unlock();
  if (!lib) {
    base::logf("Error marshalling lib: {}", lib.error());
    return;
  }
  sendReply(conn, "getLib", std::move(*lib));
}

void handleLibSave(const server::Conn& conn, const std::string& payload) {
  base::logf("Received payload: {}", base::quoteForLog(payload));
  {
    std::lock_guard lock(libMu);
    // Invalid JSON changes nothing and a wrong-typed value is skipped; either way the library
    // as it now stands is saved and acknowledged.
    if (base::Error err = base::json::DecodeOver(payload, SoundLib)) {
      base::logf("Error unmarshalling payload params: {}", err);
    }
    auto lib = base::json::Encode(SoundLib);
    if (!lib) {
      base::logf("Error marshalling lib to JSON: {}", lib.error());
      return;
    }
    if (base::Error err = base::WriteFileAtomic(soundLib::slibPath, *lib, 0644)) {
      base::logf("Error writing lib JSON to file: {}", err);
      return;
    }
  }
  auto reply = base::json::Encode(Command{"libSave", ""});
  if (reply) base::logLine(*reply);
  sendEncoded(conn, reply);
  broadcastLibChanged(kSoundLibrary, conn);
}

void handleGetWaveLib(const server::Conn& conn) {
  std::unique_lock lock(libMu);
  factoryLib::WaveLibRecheckDataFile();
  auto list = base::json::Encode(waveLib);
  const std::string refusal = factoryLib::waveLibNotLoaded.message();
  lock.unlock();
  if (!list) {
    base::logf("Error marshalling wave list: {}", list.error());
    return;
  }
  sendReply(conn, "getWaveLib", std::move(*list));
  // A message of its own after the list, which the reply's own form stays as it was: what keeps
  // the user's changes from being made, and what to do (the page shows it once per connection).
  if (!refusal.empty()) sendReply(conn, kWaveLibNotice, refusal);
}

void handleGetWaveFile(const server::Conn& conn, const std::string& payload) {
  std::unique_lock lock(libMu);
  factoryLib::WaveFile file = factoryLib::WaveFileDataGet(payload);
  lock.unlock();
  factoryLib::WaveFileResponse response{"getWaveFile", payload, base::Base64Encode(file.bytes)};
  file = {};  // the Base64 text is all the reply needs
  sendEncoded(conn, base::json::Encode(response));
}

void handleWaveImport(const server::Conn& conn, const std::string& payload) {
  factoryLib::PayloadWaveFile request;
  if (base::Error err = base::json::DecodeOver(payload, request)) {
    base::logf("Error unmarshalling payload params: {}", err);
    return;
  }
  std::string reply;
  bool imported = false;
  {
    std::lock_guard lock(libMu);
    factoryLib::WaveLibRecheckDataFile();
    if (factoryLib::findWaveSample(request.FileName)) {
      reply = fmt::format("Wave file '{}' already exists in library", request.FileName);
    } else if (base::Error err = factoryLib::WaveFileImport(request.FileName, request.Data.view())) {
      base::logf("Error importing wave file: {}", err);
      reply = err.message();
    } else {
      reply = "ok";
      imported = true;
    }
  }
  sendReply(conn, "waveImport", std::move(reply));
  if (imported) broadcastLibChanged(kWaveLibrary, conn);
}

void handleWaveDelete(const server::Conn& conn, const std::string& payload) {
  base::logf("Deleting wave file: {}", base::quoteForLog(payload));
  std::string reply = "ok";
  bool gone = false;
  {
    std::lock_guard lock(libMu);
    factoryLib::WaveLibRecheckDataFile();
    const bool held = factoryLib::findWaveSample(payload) != nullptr;
    base::Error err = factoryLib::WaveSampleDelete(payload);
    if (err) reply = err.message();
    // A delete that failed only after its commit point still took the sample away.
    gone = held && !factoryLib::findWaveSample(payload);
    if (gone && SoundLib.Kits) {
      // Layers that named the sample now name none; slib.json follows at the next libSave.
      for (auto& kit : *SoundLib.Kits) {
        if (!kit.Pads) continue;
        for (auto& pad : *kit.Pads) {
          if (!pad.Samples) continue;
          for (auto& layer : *pad.Samples) {
            if (layer.Name == payload) layer.Name.clear();
          }
        }
      }
    }
  }
  sendReply(conn, "waveDelete", std::move(reply));
  if (gone) {
    // The kits' layers that named it were emptied too.
    broadcastLibChanged(kWaveLibrary, conn);
    broadcastLibChanged(kSoundLibrary, conn);
  }
}

void handleWaveEmpty(const server::Conn& conn) {
  base::Error err;
  {
    std::lock_guard lock(libMu);
    err = factoryLib::WaveLibEmpty();
    if (!err) err = base::RemoveFile(soundLib::slibPath);
    if (!err) SoundLib = soundLib::SLib{};
  }
  // A removal that failed is the answer, so the page does not show an empty library as done.
  sendReply(conn, "waveEmpty", err ? err.message() : "ok");
  // Even a removal that failed part way may have taken samples or the kits away.
  broadcastLibChanged(kWaveLibrary, conn);
  broadcastLibChanged(kSoundLibrary, conn);
}

}  // namespace service
