#pragma once
// The signed library archive (.wlib): the three library files of the working folder in one zip,
// with a signature entry over them, written by an export and checked and installed by an import.
// No Qt here: the launcher's dialogs (archive_dialogs.*) call these from a task of their own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "factoryLib/wavelib.hpp"

namespace quillon {

// The library files, in the order an export writes them.
inline constexpr std::array<const char*, 3> filesToZip = {"waveLib.json", "waveLibData", "slib.json"};
inline constexpr char kSignatureEntry[] = "signature.sha256";

// An archive whose entries would unpack to more than this is refused before it is unpacked.
inline constexpr std::uint64_t kArchiveUnpackLimit = std::uint64_t{factoryLib::waveLibMaxSize} + (16u << 20);

// File name -> the file's bytes; the signature covers them.
using FileContents = std::map<std::string, std::string, std::less<>>;

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string generateFileHash(std::string_view bytes);

// The hash of the text "name=hash\n" over the files in ascending byte order of their names.
std::string generateLibrarySignature(const FileContents& files);

// True when `stored` is exactly the signature of `files`.
bool verifyLibrarySignature(std::string_view stored, const FileContents& files);

// Local time as 2026-03-02-15-42-30.
std::string TimeStamp(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Not empty, no '/', '\' or ':', and neither "." nor "..".
bool IsPlainFileName(std::string_view name);

// What the launcher shows when an export or import ends: nothing, an error dialog or an
// information dialog.
struct Notice {
  enum class Kind { None, Error, Information };
  Kind kind = Kind::None;
  std::string title;
  std::string text;
  bool operator==(const Notice&) const = default;
};

inline constexpr char kErrorTitle[] = "Error";
inline constexpr char kExportDoneTitle[] = "Export Successful";
inline constexpr char kExportDoneText[] = "Successfully exported and signed library files";
inline constexpr char kImportDoneTitle[] = "Import Successful";
// An import while a library sync or firmware update holds the device.
inline constexpr char kImportBusyText[] =
    "the device is busy with a library sync or firmware update: import the library again when it has finished";

// Packs the library files of the working folder into the archive `destination` (created or
// emptied), through the temporary "exportLib_<time stamp>.zip" in the working folder, which is
// gone afterwards whichever way the export ends. Each failure is logged with its own line; the
// Notice then shows the error. Holds service::libMu throughout.
Notice exportLibrary(const std::string& destination);

inline constexpr char kImportCancelledTitle[] = "Import Cancelled";
inline constexpr char kImportCancelledText[] = "The import was cancelled: the library was left as it was.";
// Why an import stopped when its cancel flag was set before it changed any file.
extern const base::Error ErrImportCancelled;

// Reads the archive at `path` and installs it (processImportedLibrary). A file that cannot be
// opened is only logged. Holds service::libMu throughout. A `cancel` flag set while it runs
// stops it between entries or before the files are replaced, with no file changed; once the
// files are being replaced it goes to its end. Both refuse, changing nothing, while a sync or
// firmware update holds the device (kImportBusyText).
Notice importLibraryFile(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// Checks the archive `zip` and installs its library files, then reloads both libraries from
// them. Every file is replaced, or none: nothing is written unless the signature holds, every
// name is a plain file name and the library that results decodes and fits its data file.
// Holds service::libMu throughout.
base::Error processImportedLibrary(std::span<const unsigned char> zip);

}  // namespace quillon
