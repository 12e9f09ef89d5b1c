#pragma once
// The library commands: the sound library (getLib, libSave) and the wave library (getWaveLib,
// getWaveFile, waveImport, waveDelete, waveEmpty). Each holds libMu while it reads or changes
// the libraries, and replies after letting it go.

#include <string>

#include "service/conn.hpp"

namespace service {

// Service start: recovers an unfinished change of the library files, loads the wave library
// with its shown capacity, then the sound library. Also has large buffers handed back to the
// system when freed.
void loadLibraries();

void handleGetLib(const Conn& conn);
void handleLibSave(const Conn& conn, const std::string& payload);
void handleGetWaveLib(const Conn& conn);
void handleGetWaveFile(const Conn& conn, const std::string& payload);
void handleWaveImport(const Conn& conn, const std::string& payload);
void handleWaveDelete(const Conn& conn, const std::string& payload);
void handleWaveEmpty(const Conn& conn);

}  // namespace service
