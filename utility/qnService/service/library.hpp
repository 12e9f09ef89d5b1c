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

// Sent after the "getWaveLib" reply while imports and deletes are refused; its payload is why
// and what to do.
inline constexpr const char* kWaveLibNotice = "waveLibNotice";

void handleGetLib(const server::Conn& conn);
void handleLibSave(const server::Conn& conn, const std::string& payload);
void handleGetWaveLib(const server::Conn& conn);
void handleGetWaveFile(const server::Conn& conn, const std::string& payload);
void handleWaveImport(const server::Conn& conn, const std::string& payload);
void handleWaveDelete(const server::Conn& conn, const std::string& payload);
void handleWaveEmpty(const server::Conn& conn);

}  // namespace service
