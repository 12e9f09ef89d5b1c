#include "quillon/archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "quillon/unzip.hpp"
#include "service/device.hpp"
#include "service/libmu.hpp"
#include "service/service.hpp"
#include "soundLib/soundlib.hpp"
#include "zip/reader.hpp"

namespace quillon {

namespace {

// Where each library file of an archive goes in the working folder.
struct LibraryFile {
  const char* name;
  const char* path;
};
constexpr std::array<LibraryFile, 3> kLibraryFiles = {LibraryFile{"waveLib.json", factoryLib::waveLibJsonPath},
                                                      LibraryFile{"waveLibData", factoryLib::waveLibDataPath},
                                                      LibraryFile{"slib.json", soundLib::slibPath}};

// The log keeps the whole error; the user is told it, except that a full disk is said plainly
// and of the file they chose, rather than of a temporary file or in libzip's words.
template <class... Args>
Notice failed(const std::string* userFile, fmt::format_string<Args...> line, const base::Error& err, Args&&... args) {
  base::logLine(fmt::format(line, std::forward<Args>(args)...));
  if (userFile && err.is(base::ErrDiskFull)) {
    return Notice{Notice::Kind::Error, kErrorTitle, fmt::format("could not save {}: the disk is full", *userFile)};
  }
  return Notice{Notice::Kind::Error, kErrorTitle, err.message()};
}

// zlib's default level, as zip and most writers use; libzip's own default is the slowest, 9.
constexpr zip_uint32_t kDeflateLevel = 6;

base::Error zipError(zip_t* archive) {
  zip_error_t* e = zip_get_error(archive);
  const int sys = zip_error_code_system(e);
  if (zip_error_system_type(e) == ZIP_ET_SYS && (sys == ENOSPC || sys == EDQUOT)) {
    return base::Error(zip_strerror(archive), base::ErrDiskFull);
  }
  return base::Error(zip_strerror(archive));
}

// libzip's error text lives in the archive only until the next call asks for it, so it is read
// once, into the error.
Notice zipFailed(const std::string* userFile, fmt::format_string<const std::string&> line, zip_t* archive) {
  const base::Error err = zipError(archive);
  return failed(userFile, line, err, err.message());
}

// The extended timestamp extra field (0x5455) with the modification time, as Info-ZIP's zip
// writes it beside the DOS time, which has only two-second steps and no time zone.
base::Error setTimes(zip_t* archive, zip_uint64_t index, std::time_t mtime) {
  if (zip_file_set_mtime(archive, index, mtime, 0) != 0) return zipError(archive);
  const auto t = static_cast<std::uint32_t>(mtime);
  const zip_uint8_t field[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
  if (zip_file_extra_field_set(archive, index, 0x5455, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                               ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
    return zipError(archive);
  }
  return {};
}

// Removes the temporary archive unless the export got as far as removing it itself.
struct TemporaryZip {
  std::string path;
  zip_t* archive = nullptr;
  ~TemporaryZip() {
    if (archive) zip_discard(archive);
    if (!path.empty()) std::remove(path.c_str());
  }
};

}  // namespace

std::string generateFileHash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

std::string generateLibrarySignature(const FileContents& files) {
  // The map keeps its names in ascending byte order.
  std::string lines;
  for (const auto& [name, bytes] : files) lines += name + "=" + generateFileHash(bytes) + "\n";
  return generateFileHash(lines);
}

bool verifyLibrarySignature(std::string_view stored, const FileContents& files) {
  return stored == generateLibrarySignature(files);
}

std::string TimeStamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// ---- Export

Notice exportLibrary(const std::string& destination) {
  std::lock_guard lock(service::libMu);
  // The chosen file is checked now but only replaced once the new archive is whole: an export
  // that fails half-way must not destroy an earlier archive of the same name.
  const bool existed = ::access(destination.c_str(), F_OK) == 0;
  auto out = base::OpenFile(destination, O_WRONLY | O_CREAT, 0644);
  if (!out) return failed(&destination, "Error saving file: {}", out.error(), out.error().message());
  struct CreatedDestination {
    const std::string& path;
    bool keep;
    ~CreatedDestination() {
      if (!keep) std::remove(path.c_str());
    }
  } created{destination, existed};

  TemporaryZip temp{"exportLib_" + TimeStamp() + ".zip"};
  if (auto created = base::OpenFile(temp.path, O_WRONLY | O_CREAT | O_TRUNC, 0644); !created) {
    temp.path.clear();  // not ours to remove: it could not be made
    return failed(&destination, "Error creating zip file: {}", created.error(), created.error().message());
  }
  int code = 0;
  temp.archive = zip_open(temp.path.c_str(), ZIP_TRUNCATE, &code);
  if (!temp.archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    base::Error err(zip_error_strerror(&e));
    zip_error_fini(&e);
    return failed(&destination, "Error creating zip file: {}", err, err.message());
  }

  std::string signature;
  {
    FileContents fileContents;
    for (const char* name : filesToZip) {
      auto bytes = base::ReadFile(name);
      if (!bytes)
        return failed(&destination, "Error reading file {} for signature: {}", bytes.error(), name,
                      bytes.error().message());
      fileContents[name] = std::move(*bytes);
    }
    signature = generateLibrarySignature(fileContents);
  }  // the files' bytes go before the archive is written; it reads them from disk

  // The source does not copy: `signature` lives until the archive is finished.
  zip_source_t* source = zip_source_buffer(temp.archive, signature.data(), signature.size(), 0);
  if (!source) return zipFailed(&destination, "Error creating signature file in zip: {}", temp.archive);
  const zip_int64_t sigIndex = zip_file_add(temp.archive, kSignatureEntry, source, ZIP_FL_ENC_UTF_8);
  if (sigIndex < 0) {
    zip_source_free(source);
    return zipFailed(&destination, "Error creating signature file in zip: {}", temp.archive);
  }
  base::Error err;
  if (zip_set_file_compression(temp.archive, sigIndex, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_external_attributes(temp.archive, sigIndex, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0) {
    err = zipError(temp.archive);
  } else {
    err = setTimes(temp.archive, sigIndex, std::time(nullptr));
  }
  if (err) return failed(&destination, "Error creating signature file in zip: {}", err, err.message());
  base::logf("Added signature file to zip: {}", signature);

  for (const char* name : filesToZip) {
    std::FILE* file = std::fopen(name, "rb");
    if (!file) {
      base::Error open = base::SysError("open", name);
      return failed(&destination, "Error opening file {}: {}", open, name, open.message());
    }
    struct stat info {};
    if (::fstat(fileno(file), &info) != 0) {
      base::Error statErr = base::SysError("stat", name);
      std::fclose(file);
      return failed(&destination, "Error getting file info: {}", statErr, statErr.message());
    }
    // The source owns the file from here on and reads it when the archive is finished.
    zip_source_t* data = zip_source_filep(temp.archive, file, 0, -1);
    if (!data) {
      std::fclose(file);
      return zipFailed(&destination, "Error creating zip header: {}", temp.archive);
    }
    const zip_int64_t index = zip_file_add(temp.archive, name, data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return zipFailed(&destination, "Error creating zip entry: {}", temp.archive);
    }
    if (zip_set_file_compression(temp.archive, index, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_external_attributes(temp.archive, index, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(info.st_mode & 0xffff) << 16) != 0) {
      err = zipError(temp.archive);
    } else {
      err = setTimes(temp.archive, index, info.st_mtime);
    }
    if (err) return failed(&destination, "Error creating zip header: {}", err, err.message());
  }

  // libzip compresses and writes every entry here, so this is where a copy fails.
  if (zip_close(temp.archive) != 0) return zipFailed(&destination, "Error writing to zip: {}", temp.archive);
  temp.archive = nullptr;

  {
    auto zipped = base::ReadFile(temp.path);
    if (!zipped)
      return failed(&destination, "Error reading temporary zip file: {}", zipped.error(), zipped.error().message());
    err = out->close(destination);
    if (!err) err = base::WriteFileAtomic(destination, *zipped, 0644);
    if (err) return failed(&destination, "Error writing to destination: {}", err, err.message());
    created.keep = true;
  }
  std::remove(temp.path.c_str());
  temp.path.clear();
  return Notice{Notice::Kind::Information, kExportDoneTitle, kExportDoneText};
}

// ---- Import

namespace {

// What a library file would hold after the import: the archive's bytes, else the file on disk
// (nullopt when there is none).
struct Resulting {
  const std::string* imported = nullptr;
  const char* path;
};

base::Result<std::optional<std::string>> resultingText(const Resulting& r) {
  if (r.imported) return std::optional<std::string>(*r.imported);
  struct stat st {};
  if (::stat(r.path, &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto text = base::ReadFile(r.path);
  if (!text) return base::fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The library the import would leave must load: both indexes decode and every wave sample lies
// inside the data file, whose length the index gives.
base::Error checkResultingLibrary(const FileContents& library) {
  auto imported = [&](const char* name) -> const std::string* {
    auto it = library.find(name);
    return it == library.end() ? nullptr : &it->second;
  };
  auto slib = resultingText({imported("slib.json"), soundLib::slibPath});
  if (!slib) return base::errorf("invalid library: slib.json: {}", slib.error());
  if (*slib) {
    soundLib::SLib check;
    if (base::Error err = base::json::DecodeOver(**slib, check))
      return base::errorf("invalid library: slib.json: {}", err);
  }
  auto index = resultingText({imported("waveLib.json"), factoryLib::waveLibJsonPath});
  if (!index) return base::errorf("invalid library: waveLib.json: {}", index.error());
  factoryLib::WaveLib wave;
  if (*index) {
    if (base::Error err = base::json::DecodeOver(**index, wave))
      return base::errorf("invalid library: waveLib.json: {}", err);
  }

  std::uint64_t dataLength = 0;
  if (const std::string* data = imported("waveLibData")) {
    dataLength = data->size();
  } else {
    struct stat st {};
    if (::stat(factoryLib::waveLibDataPath, &st) == 0) {
      dataLength = static_cast<std::uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
      return base::errorf("invalid library: {}", base::SysError("stat", "waveLibData"));
    }
  }
  if (wave.Size != dataLength) {
    return base::errorf("invalid library: waveLib.json gives Size {} but waveLibData holds {} bytes", wave.Size,
                        dataLength);
  }
  if (wave.WaveSamples) {
    const std::vector<factoryLib::waveSample>& samples = *wave.WaveSamples;
    // No import makes a sample of less than a block, so the count alone can rule an index out
    // before any entry is looked at.
    if (samples.size() > dataLength / factoryLib::waveBlockSize) {
      return base::errorf("invalid library: waveLib.json lists {} samples, more than waveLibData's {} bytes can hold",
                          samples.size(), dataLength);
    }
    for (const factoryLib::waveSample& s : samples) {
      if (s.Length == 0) return base::errorf("invalid library: wave sample {} has no data", s.FileName);
      if (std::uint64_t{s.Offset} + s.Length > dataLength) {
        return base::errorf("invalid library: wave sample {} lies past the end of waveLibData ({} bytes)", s.FileName,
                            dataLength);
      }
    }
    // Each sample's bytes are its own: an import appends, a delete closes the gap.
    std::vector<const factoryLib::waveSample*> byOffset;
    byOffset.reserve(samples.size());
    for (const factoryLib::waveSample& s : samples) byOffset.push_back(&s);
    std::ranges::stable_sort(byOffset, {}, &factoryLib::waveSample::Offset);
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
      const factoryLib::waveSample& before = *byOffset[i - 1];
      if (std::uint64_t{before.Offset} + before.Length > byOffset[i]->Offset) {
        return base::errorf("invalid library: wave samples {} and {} overlap in waveLibData", before.FileName,
                            byOffset[i]->FileName);
      }
    }
  }
  return {};
}

// Loaded over empty records, so that memory holds what the files hold and nothing of before;
// only the shown capacity stays for an index that does not give its own. Without `fit` (the
// files' change is unfinished) the index is not fitted to a data file that may not be its own.
void reloadLibraries(bool fit) {
  factoryLib::WaveLib empty;
  empty.MaxSize = factoryLib::waveLib.MaxSize;
  factoryLib::waveLib = std::move(empty);
  factoryLib::WaveLibResume(fit);
  soundLib::SoundLib = {};
  (void)soundLib::SoundLibResume();  // failures are logged
  // Every open page holds the libraries that were replaced.
  service::broadcastLibChanged(service::kSoundLibrary);
  service::broadcastLibChanged(service::kWaveLibrary);
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

base::Error processLocked(base::Result<zipread::ZipReader> archive, const std::atomic<bool>* cancel = nullptr) {
  if (!archive) {
    // Which of two entries of one name would be the library's is not ours to guess.
    if (archive.error().is(zipread::ErrDuplicateEntry)) return archive.error();
    return base::errorf("invalid zip format: {}", archive.error());
  }

  // What the entries claim decides before anything is unpacked; an entry cannot unpack to more
  // than it claims (ReadAll).
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto length = archive->length(i);
    if (!length)
      return base::errorf("failed to open file {} in archive: {}", archive->name(i).value_or("?"), length.error());
    if (*length > kArchiveUnpackLimit - total) {
      return base::errorf("archive too large: its files would unpack to more than {} bytes", kArchiveUnpackLimit);
    }
    total += *length;
  }

  FileContents fileContents;
  std::string signature;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    if (cancelled(cancel)) return ErrImportCancelled;
    auto name = archive->name(i);
    if (!name) return base::errorf("failed to open file {} in archive: {}", i, name.error());
    auto entry = archive->OpenEntry(i);
    if (!entry) return base::errorf("failed to open file {} in archive: {}", *name, entry.error());
    auto bytes = entry->ReadAll();
    if (!bytes) return base::errorf("failed to read file {} in archive: {}", *name, bytes.error());
    if (*name == kSignatureEntry) {
      signature = std::move(*bytes);
    } else {
      fileContents[*name] = std::move(*bytes);
    }
  }

#ifndef QUILLON_FUZZ_UNSIGNED_ARCHIVES
  if (signature.empty()) return base::Error("signature file not found in archive");
  if (!verifyLibrarySignature(signature, fileContents)) {
    return base::Error("invalid signature - file may be corrupted or tampered with");
  }
  base::logLine("Library signature verified successfully");
#else
  // Only the archive fuzz target's own copy of this file: no mutated archive keeps a SHA-256
  // signature, and the checks behind it are what it is after. No product target defines this.
  (void)signature;
#endif

  for (const auto& [name, bytes] : fileContents) {
    if (!IsPlainFileName(name)) return base::errorf("invalid file name in archive: {}", name);
  }
  // Only the library files are written; anything else the archive carries stays in it.
  for (auto it = fileContents.begin(); it != fileContents.end();) {
    const bool library = std::ranges::any_of(kLibraryFiles, [&](const LibraryFile& f) { return it->first == f.name; });
    if (library) {
      ++it;
      continue;
    }
    base::logf("Skipped file {} in archive: not a library file", it->first);
    it = fileContents.erase(it);
  }
  if (base::Error err = checkResultingLibrary(fileContents)) return err;
  if (cancelled(cancel)) return ErrImportCancelled;  // the last moment at which nothing changed

  base::FileCommit commit(factoryLib::libraryJournalPath);
  for (const LibraryFile& f : kLibraryFiles) {
    if (auto it = fileContents.find(f.name); it != fileContents.end()) commit.Replace(f.path, it->second);
  }
  if (base::Error err = commit.Run()) {
    const std::string& path = commit.FailedPath();
    std::string name = path.empty() ? factoryLib::libraryJournalPath : path;
    for (const LibraryFile& f : kLibraryFiles) {
      if (path == f.path) name = f.name;
    }
    if (err.is(base::ErrDiskFull)) {
      // Said of the library file, never of its staged copy or the journal's draft.
      base::logf("Error writing the library files: {}", err);
      err = path.empty()
                ? base::Error("failed to write the library files: the disk is full", base::ErrDiskFull)
                : base::Error(fmt::format("failed to write file {}: the disk is full", name), base::ErrDiskFull);
    } else {
      err = base::errorf("failed to write file {}: {}", name, err);
    }
    if (!commit.Committed()) return err;
    // Past the commit point the archive's files stand (the next start finishes them if this
    // does not), so the service must hold them, not the library they replaced.
    base::logf("Error installing the library files: {}", err);
    const base::Error recovery = base::RecoverFiles(factoryLib::libraryJournalPath);
    if (recovery) base::logf("error recovering library files: {}", recovery);
    reloadLibraries(!recovery);
    return err;
  }
  for (const LibraryFile& f : kLibraryFiles) {
    if (auto it = fileContents.find(f.name); it != fileContents.end()) {
      base::logf("Extracted file: {} ({} bytes)", f.name, it->second.size());
    }
  }
  base::logLine("Library extracted successfully");
  reloadLibraries(true);
  return {};
}

// A sync sends the library it read at its start: replacing it under a running sync would leave
// the module with the old samples while disk and memory hold the new ones, and a firmware update
// may run for minutes. Refused rather than waited for, so the window never sits on a modal
// "Importing" for as long as the device takes; the user imports again when it is done. Tested
// under libMu: a sync that claims the device later reads the library this import leaves.
base::Error refusedWhileDeviceWritten() {
  if (!service::deviceBusy()) return {};
  base::logLine("Import refused: a library sync or firmware update is writing the device");
  return base::Error(kImportBusyText);
}

}  // namespace

base::Error processImportedLibrary(std::span<const unsigned char> zip) {
  std::lock_guard lock(service::libMu);
  if (base::Error err = refusedWhileDeviceWritten()) return err;
  return processLocked(zipread::ZipReader::Open(zip));
}

const base::Error ErrImportCancelled("import cancelled");

Notice importLibraryFile(const std::string& path, const std::atomic<bool>* cancel) {
  std::lock_guard lock(service::libMu);
  if (base::Error err = refusedWhileDeviceWritten()) {
    return Notice{Notice::Kind::Error, kErrorTitle, "Failed to import library: " + err.message()};
  }
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) {
    base::logf("Error opening file: {}", file.error());
    return {};
  }
  auto length = base::FileLength(*file, path);
  if (!length) return failed(nullptr, "Error reading file: {}", length.error(), length.error().message());
  // The archive is read from the file as its entries are unpacked, not copied whole first: an
  // import then holds the library once rather than once more packed. A file that cannot be read
  // at all (a folder) is still told apart from one that is no zip.
  char first;
  if (::pread(file->get(), &first, 1, 0) < 0) {
    base::Error err = base::SysError("read", path);
    return failed(nullptr, "Error reading file: {}", err, err.message());
  }
  const std::string name = std::filesystem::path(path).filename().string();
  base::logf("Importing file: {} ({} bytes)", name, *length);
  if (base::Error err = processLocked(zipread::ZipReader::Open(std::move(*file)), cancel)) {
    if (err.is(ErrImportCancelled)) {
      base::logf("Import of {} cancelled", name);
      return Notice{Notice::Kind::Information, kImportCancelledTitle, kImportCancelledText};
    }
    return Notice{Notice::Kind::Error, kErrorTitle, "Failed to import library: " + err.message()};
  }
  return Notice{Notice::Kind::Information, kImportDoneTitle, "Successfully imported " + name};
}

}  // namespace quillon
