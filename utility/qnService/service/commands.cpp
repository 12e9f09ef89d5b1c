#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "base/log.hpp"
#include "service/fwcommands.hpp"
#include "service/library.hpp"
#include "service/probe.hpp"
#include "service/service.hpp"
#include "service/sync.hpp"

namespace service {
namespace {

// A row's handler gets the connection to answer on and the envelope's payload; handlers that
// send nothing back ignore the connection.
using CommandHandler = std::function<void(const server::Conn&, const std::string& payload)>;

// Names are matched exactly. A subsystem adds its rows here together with its handlers.
const std::unordered_map<std::string_view, CommandHandler>& commandTable() {
  auto connOnly = [](void (*h)(const server::Conn&)) {
    return [h](const server::Conn& c, const std::string&) { h(c); };
  };
  static const std::unordered_map<std::string_view, CommandHandler> table = {
      {"getLib", connOnly(handleGetLib)},
      {"libSave", handleLibSave},
      {"getWaveLib", connOnly(handleGetWaveLib)},
      {"getWaveFile", handleGetWaveFile},
      {"waveImport", handleWaveImport},
      {"waveDelete", handleWaveDelete},
      {"waveEmpty", connOnly(handleWaveEmpty)},
      {"getDevStatus", connOnly(handleGetDevStatus)},
      {"setDeviceMode", [](const server::Conn&, const std::string& p) { setDeviceMode(p); }},
      {"deviceScan", [](const server::Conn&, const std::string& p) { handleDeviceScan(p); }},
      {"midiDeviceScan", [](const server::Conn&, const std::string& p) { handleMidiDeviceScan(p); }},
      {"getFwVersion", connOnly(handleGetFwVersion)},
      {"getVersion", connOnly(handleGetFwVersion)},  // answered as "getFwVersion"
      {"fwUpdate", handleFwUpdate},
      {"updateAllFw", connOnly(handleUpdateAllFw)},
      {"wipeFwVersions", connOnly(handleWipeFwVersions)},
      {"userLibSync", connOnly(handleUserLibSync)},
  };
  return table;
}

}  // namespace

void handleCommand(const server::Conn& conn, const Command& cmd) {
  const auto& table = commandTable();
  auto row = table.find(cmd.command);
  if (row == table.end()) {
    handleUnknownCommand(conn, cmd.command);
    return;
  }
  row->second(conn, cmd.payload);
}

void handleUnknownCommand(const server::Conn& conn, const std::string& name) {
  base::logf("Unknown command: {}\n", base::quoteForLog(name));
  sendEncoded(conn, base::json::Encode(PayloadError{"Unknown command"}));
}

}  // namespace service
