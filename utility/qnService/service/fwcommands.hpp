#pragma once
// The page's firmware commands: the versions of the device beside the package's, writing one
// named image, updating every image the device holds in an older version, and erasing the
// device's record of its versions.

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.hpp"
#include "server/wsconn.hpp"
#include "service/conn.hpp"
#include "service/progress.hpp"

namespace service {

// How long "wipeFwVersions" waits for the device to confirm the erase.
inline constexpr std::chrono::seconds wipeVersionsLimit{60};

// "getFwVersion" (and "getVersion"): scans, then answers "getFwVersion" with a DeviceVersion.
void handleGetFwVersion(const server::Conn& conn);

// "fwUpdate": "ok" and the named image written ("firmware", "slib", "mib", "exslib",
// "exsdata"), "Invalid payload" for any other name, "busy" while another update or a sync runs.
void handleFwUpdate(const server::Conn& conn, const std::string& payload);

// "updateAllFw": "start", then per image older on the device one "updateAllFwStage" and its
// progress, then "done" after a scan that sets the up-to-date flags. A stage that fails ends the
// stages; the scan still follows, and "failed: <stage>: <error>" is the last answer, in place of
// "done".
void handleUpdateAllFw(const server::Conn& conn);

// Forwards the watched write's progress as "updateAllFw" until 100; the write's error otherwise.
base::Error streamProgress(ProgressRelay& relay, const server::Conn& conn);

// "wipeFwVersions": erases file 6 and restarts the device; "done", "busy", "init serial failed:
// ..." or "wipe failed: ...".
void handleWipeFwVersions(const server::Conn& conn);

}  // namespace service
