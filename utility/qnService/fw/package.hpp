#pragma once
// The firmware package at the service's start: the version check against the firmware server,
// the download of the model's encrypted package, its decryption and unpacking into RamFS.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fw/firmware.hpp"

namespace fw {

// ---- Settings. The server address and the key come with the deployment (the environment, or
// the demo server under --demo); the tables hold every model, keyed by its name.

inline const std::string CurrentModel = "TARVO";

// URL of each model's version record and encrypted package; empty while no server is set.
extern std::map<std::string, std::string> remoteVersionURL;
extern std::map<std::string, std::string> remoteFwURL;

// Where each model's package is stored, relative to the working folder.
extern const std::map<std::string, std::string> FirmwareEncryptedPathByModel;

// The package key as 64 hexadecimal characters. Never logged or shown.
extern std::string aes256Key;

// Set when the first version request of the start fails; stays set for the run.
extern bool loadLocal;

// Also write the decrypted zip to "firmware_package.bin".
extern bool writeDecryptedToLocal;

// Bounds of the two requests. A dead server must not hold the start for ever, while a slow
// download that keeps receiving bytes is never cut.
struct RequestTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds stall{30'000};  // no bytes at all for this long
};
extern RequestTimeouts requestTimeouts;

// The most either answer may hold (both are held in memory): far above any real record or
// package; tests shrink them.
struct BodyLimits {
  std::size_t version = 1u << 20;
  std::size_t package = 1u << 30;
};
extern BodyLimits bodyLimits;

// The environment variables of a deployment.
inline constexpr const char* kServerVariable = "QUILLON_FW_SERVER";
inline constexpr const char* kKeyVariable = "QUILLON_FW_KEY";

// Points the URL tables at a server: `base` followed by each model's file names
// ("tarvoFw.json", "tarvoFw.enc", ...), with one '/' between. An empty `base` clears them.
void SetFirmwareServer(std::string_view base);

// The deployment's settings: QUILLON_FW_SERVER and QUILLON_FW_KEY (either may be absent).
void SettingsFromEnvironment();

// The local version file beside a stored package: ".enc" removed, ".json" appended.
std::string LocalVersionPath(const std::string& packagePath);
// The journal beside the package through which a download replaces the package and its version
// file together (base::FileCommit); the check recovers it first.
std::string PackageJournalPath(const std::string& packagePath);

// ---- The steps.

// Fetches the model's version record into RemoteVer and, when the stored one differs, downloads
// the package. Fails only when the version request itself fails.
base::Error GetRemoteVersion();

// RemoteVer from the stored version file (zero where it holds nothing). Always succeeds.
base::Error GetLocalVersion();

// Stores the body of a GET of `url` at `destPath`. The stored file is replaced only after a 200
// answer with its whole body that passes CheckDownloadedPackage against `version`; on any
// failure the earlier file is left as it was (a package that fails the check is discarded with
// a log line and a line on standard error saying why).
base::Error downloadFirmware(const std::string& url, const std::string& destPath, const RemoteVersion& version);

// Whether a downloaded package would load: its MD5 is the version record's `FwPackMd5` (either
// letter case), it decrypts under the package key, and every entry of its zip reads whole.
base::Error CheckDownloadedPackage(std::span<const std::uint8_t> package, const RemoteVersion& version);

// The plaintext of the encrypted package at `inputFile` (12-byte nonce, ciphertext, 16-byte tag).
base::Result<std::vector<std::uint8_t>> DecryptZipFile(const std::string& inputFile);

// Replaces RamFS by the entries (folders left out) of the zip archive in `zipBuffer`.
base::Error UnzipToRAMFS(std::span<const std::uint8_t> zipBuffer);

// The start's whole check, logged step by step; returns the error that must end the program
// (already logged), or success with RemoteVer, RamFS and the five buffers set.
base::Error CheckPackage();

// CheckPackage, ending the process with status 1 on its fatal failures.
void FwCheck();

}  // namespace fw
