#include "fw/package.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "fw/packmaker.hpp"
#include "zip/reader.hpp"

namespace fw {

std::map<std::string, std::string> remoteVersionURL;
std::map<std::string, std::string> remoteFwURL;
const std::map<std::string, std::string> FirmwareEncryptedPathByModel = {
    {"TARVO", "./fws/tarvo/tarvoFw.enc"},
    {"KRX540", "./fws/krx540/krx540Fw.enc"},
    {"OEM", "./fws/oem/oemFw.enc"},
};
std::string aes256Key;
bool loadLocal = false;
bool writeDecryptedToLocal = false;
RequestTimeouts requestTimeouts;
BodyLimits bodyLimits;

namespace {

// Each model's file names on the server: version record, package.
const std::map<std::string, std::pair<std::string, std::string>> kServerFiles = {
    {"TARVO", {"tarvoFw.json", "tarvoFw.enc"}},
    {"KRX540", {"krx540Fw.json", "krx540Fw.enc"}},
    {"OEM", {"oemFw.json", "oemFw.enc"}},
};

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// ---- One GET with libcurl.

struct Answer {
  long status = 0;         // 0 when no answer came
  std::string statusText;  // "404 Not Found"
  std::string body;
  base::Error transfer;  // curl's own failure, whatever the status
};

struct Transfer {
  std::string* body;
  std::string statusLine;
  std::chrono::steady_clock::time_point lastBytes;
  std::chrono::milliseconds stall;
  std::size_t limit;
  bool stalled = false;
  bool tooLong = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The body is held in memory: a server that sends without end must not exhaust it.
  if (size * count > t->limit - std::min(t->limit, t->body->size())) {
    t->tooLong = true;
    return 0;
  }
  t->body->append(data, size * count);
  t->lastBytes = std::chrono::steady_clock::now();
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // The status line of the last answer (after redirects) names the status for the error.
  if (line.starts_with("HTTP/")) {
    t->body->clear();
    t->statusLine = line;
    while (!t->statusLine.empty() && (t->statusLine.back() == '\n' || t->statusLine.back() == '\r'))
      t->statusLine.pop_back();
  }
  t->lastBytes = std::chrono::steady_clock::now();
  return size * count;
}

// Called about once a second even while nothing arrives: ends a transfer that has received no
// byte for the stall time, and never one that keeps receiving.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->lastBytes >= t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

Answer httpGet(const std::string& url, std::size_t limit) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Answer a;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    a.transfer = base::errorf("Get \"{}\": cannot start a request", url);
    return a;
  }
  Transfer t{&a.body, {}, std::chrono::steady_clock::now(), requestTimeouts.stall, limit};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(requestTimeouts.connect.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  if (a.status != 0) {
    // "HTTP/1.1 404 Not Found" -> "404 Not Found"; HTTP/2 carries no reason text.
    std::size_t space = t.statusLine.find(' ');
    a.statusText = space == std::string::npos ? std::to_string(a.status) : t.statusLine.substr(space + 1);
  }
  if (code != CURLE_OK) {
    std::string why = t.stalled      ? fmt::format("no data received for {}", durationText(t.stall))
                      : t.tooLong    ? fmt::format("the answer exceeds {} bytes", limit)
                      : errorText[0] ? std::string(errorText)
                                     : std::string(curl_easy_strerror(code));
    a.transfer = base::errorf("Get \"{}\": {}", url, why);
  }
  return a;
}

const std::string& packagePath() { return FirmwareEncryptedPathByModel.at(CurrentModel); }

std::string lookup(const std::map<std::string, std::string>& table) {
  auto it = table.find(CurrentModel);
  return it == table.end() ? std::string() : it->second;
}

// A version record from `text` over a fresh zero record; the error of a failed decode.
base::Error decodeVersion(std::string_view text, RemoteVersion& into) {
  into = {};
  return base::json::DecodeFirstOver(text, into);
}

RemoteVersion readLocalVersion() {
  RemoteVersion local;
  auto text = base::ReadFile(LocalVersionPath(packagePath()));
  if (!text) {
    base::logf("failed to open fw json file: {}", text.error());
    base::logf("failed to parse local version: {}", text.error());
    return local;
  }
  if (base::Error err = decodeVersion(*text, local)) base::logf("failed to parse local version: {}", err);
  return local;
}

std::string recordText(const RemoteVersion& v) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", v.Model, v.Build, v.FwPackMd5, v.FwVer, v.FwCrc32,
                     v.SlibVer, v.SlibCrc32, v.MlibVer, v.MlibCrc32, v.ExSlibVer, v.ExSlibCrc32, v.ExSdataVer,
                     v.ExSdataCrc32);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

void SetFirmwareServer(std::string_view base) {
  remoteVersionURL.clear();
  remoteFwURL.clear();
  if (base.empty()) return;
  std::string prefix(base);
  while (prefix.ends_with('/')) prefix.pop_back();
  for (const auto& [model, files] : kServerFiles) {
    remoteVersionURL[model] = prefix + "/" + files.first;
    remoteFwURL[model] = prefix + "/" + files.second;
  }
}

void SettingsFromEnvironment() {
  const char* server = std::getenv(kServerVariable);
  SetFirmwareServer(server ? server : "");
  const char* key = std::getenv(kKeyVariable);
  aes256Key = key ? key : "";
}

std::string LocalVersionPath(const std::string& packagePath) {
  std::string_view stem(packagePath);
  if (stem.ends_with(".enc")) stem.remove_suffix(4);
  return std::string(stem) + ".json";
}

std::string PackageJournalPath(const std::string& packagePath) {
  return (std::filesystem::path(packagePath).parent_path() / ".fwCommit.json").string();
}

namespace {

// The package, and with `versionText` its version file too, replaced by what the server sent.
// Both go in one commit: a version file that does not describe the package beside it would
// give the device the versions and CRCs of other images.
base::Error storeDownload(const std::string& url, const std::string& destPath, const RemoteVersion& version,
                          const std::string* versionText) {
  base::logLine("Downloading firmware...");
  std::filesystem::path failedAt;
  if (std::error_code ec = base::MakeDirs(std::filesystem::path(destPath).parent_path(), &failedAt)) {
    return base::errorf("failed to create directory: mkdir {}: {}", failedAt.string(), ec.message());
  }
  if (url.empty())
    return base::errorf("failed to download firmware: no firmware server configured ({})", kServerVariable);
  Answer a = httpGet(url, bodyLimits.package);
  // A transfer that got no answer at all is a failed request; an answer is judged by its status
  // first (a 404 is a transfer that worked), then by whether its whole body arrived.
  if (a.status == 0) return base::errorf("failed to download firmware: {}", a.transfer);
  if (a.status != 200) return base::errorf("bad status: {}", a.statusText);
  if (a.transfer) return base::errorf("failed to save firmware: {}", a.transfer);
  // A package that would not load is never stored over one that does: every later start, also
  // without the server, would end at its decryption.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(a.body.data()), a.body.size());
  if (base::Error why = CheckDownloadedPackage(bytes, version)) {
    const std::string line = fmt::format(
        "Discarded the firmware package downloaded from {}: {}; the stored package and its version file are kept", url,
        why);
    base::logLine(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    return base::errorf("failed to check firmware: {}", why);
  }
  // The stored package is replaced only by a whole new one.
  const std::string journal = PackageJournalPath(destPath);
  base::FileCommit commit(journal);
  commit.Replace(destPath, a.body, 0644);
  if (versionText) commit.Replace(LocalVersionPath(destPath), *versionText, 0644);
  base::Error err = commit.Run();
  if (!err) return {};
  if (commit.Committed()) {
    // Past its commit point the new pair stands; what is left of it is put in place now.
    base::logf("failed to save firmware: {}", err);
    if (base::Error rec = base::RecoverFiles(journal)) return base::errorf("failed to save firmware: {}", rec);
    return {};
  }
  if (versionText && commit.FailedPath() == LocalVersionPath(destPath)) {
    return base::errorf("failed to create fw json file: {}", err);
  }
  return base::errorf("failed to save firmware: {}", err);
}

}  // namespace

base::Error downloadFirmware(const std::string& url, const std::string& destPath, const RemoteVersion& version) {
  return storeDownload(url, destPath, version, nullptr);
}

base::Error GetRemoteVersion() {
  base::logLine("Getting remote version...");
  const std::string url = lookup(remoteVersionURL);
  if (url.empty()) {
    base::Error err = base::errorf("no firmware server configured ({})", kServerVariable);
    base::logf("failed to get remote version: {}", err);
    return err;
  }
  Answer a = httpGet(url, bodyLimits.version);
  if (a.transfer) {
    base::logf("failed to get remote version: {}", a.transfer);
    return a.transfer;
  }
  RemoteVersion remote;
  if (base::Error err = decodeVersion(a.body, remote)) base::logf("failed to parse remote version: {}", err);
  RemoteVer.Set(remote);

  RemoteVersion local = readLocalVersion();
  const std::string& path = packagePath();
  if (local.Build == remote.Build) {
    base::logLine("Local version is the same as remote version");
    if (local.FwPackMd5 == remote.FwPackMd5) {
      base::logLine("Local package md5 is the same as remote version");
      return {};
    }
    base::logLine("Local package md5 is different from remote version");
    if (base::Error err = downloadFirmware(lookup(remoteFwURL), path, remote)) {
      base::logf("failed to download firmware: {}", err);
      // The images come from the stored package: the versions and CRCs told to the device must
      // be its own, not those of a package that never arrived.
      RemoteVer.Set(local);
    }
    return {};
  }
  base::logLine("Local version is different from remote version");
  // The version file describes the stored package: it changes together with it or not at all.
  const std::string versionText = VersionFileText(remote);
  if (base::Error err = storeDownload(lookup(remoteFwURL), path, remote, &versionText)) {
    base::logf("failed to download firmware: {}", err);
    // Read again: a change that could not be finished may have left either pair.
    RemoteVer.Set(readLocalVersion());
  }
  return {};
}

base::Error GetLocalVersion() {
  RemoteVer.Set(readLocalVersion());
  return {};
}

namespace {

// Reads `size` bytes of the package at `offset`: a pointer to them, valid until the next read.
using PackageReader = std::function<base::Result<const std::uint8_t*>(std::uint64_t offset, std::size_t size)>;

// The plaintext of a package of `length` bytes read through `read`, in pieces straight through
// the cipher: only the plaintext is held whole.
base::Result<std::vector<std::uint8_t>> decryptPackage(std::uint64_t length, const PackageReader& read) {
  auto key = DecodePackageKey(aes256Key);
  if (!key) return base::fail(base::errorf("error decoding AES key: {}", key.error()));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::fail(base::Error("error creating cipher block: out of memory"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return base::fail(base::Error("error creating GCM: the cipher refused its settings"));
  }
  if (length < kNonceSize) return base::fail(base::Error("ciphertext too short"));
  const base::Error authFailed("error decrypting data: message authentication failed");
  if (length < kNonceSize + kTagSize) return base::fail(authFailed);

  std::array<std::uint8_t, kNonceSize> nonce;
  std::array<std::uint8_t, kTagSize> tag;
  const std::uint64_t n = length - kNonceSize - kTagSize;
  auto nonceBytes = read(0, nonce.size());
  if (!nonceBytes) return base::fail(nonceBytes.error());
  std::memcpy(nonce.data(), *nonceBytes, nonce.size());
  auto tagBytes = read(kNonceSize + n, tag.size());
  if (!tagBytes) return base::fail(tagBytes.error());
  std::memcpy(tag.data(), *tagBytes, tag.size());
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce.data()) != 1) {
    return base::fail(base::Error("error creating GCM: the key or nonce was refused"));
  }
  std::vector<std::uint8_t> plain(n);
  // Large enough that the reads cost little beside the cipher, small enough to stay in cache.
  const std::uint64_t pieceSize = std::min<std::uint64_t>(n, 1 << 20);
  for (std::uint64_t done = 0; done < n;) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, pieceSize));
    auto piece = read(kNonceSize + done, size);
    if (!piece) return base::fail(piece.error());
    int out = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data() + done, &out, *piece, static_cast<int>(size)) != 1) {
      return base::fail(authFailed);
    }
    done += size;
  }
  int out = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &out) != 1) {
    return base::fail(authFailed);
  }
  return plain;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> DecryptZipFile(const std::string& inputFile) {
  auto fd = base::OpenFile(inputFile, O_RDONLY);
  if (!fd) return base::fail(base::errorf("error reading encrypted file: {}", fd.error()));
  auto length = base::FileLength(*fd, inputFile);
  if (!length) return base::fail(base::errorf("error reading encrypted file: {}", length.error()));
  std::vector<std::uint8_t> piece;
  return decryptPackage(*length, [&](std::uint64_t offset, std::size_t size) -> base::Result<const std::uint8_t*> {
    piece.resize(size);
    if (base::Error err = base::ReadAt(*fd, inputFile, offset, reinterpret_cast<char*>(piece.data()), size)) {
      return base::fail(base::errorf("error reading encrypted file: {}", err));
    }
    return piece.data();
  });
}

namespace {

// Every file entry of the zip archive in `zipBuffer`, read whole (its CRC-32 checked), handed to
// `take` in the archive's order; folders are left out.
base::Error forEachZipFile(
    std::span<const std::uint8_t> zipBuffer,
    const std::function<void(std::string name, std::vector<std::uint8_t> content)>& take,
    const std::function<void()>& opened = [] {}) {
  // libzip takes no bytes at all for a new, empty archive; as a package it is none (in libzip's
  // own words for what is no archive).
  if (zipBuffer.empty()) return base::Error("error creating zip reader: Not a zip archive");
  // The reader does not copy; zipBuffer outlives it.
  auto archive = zipread::ZipReader::Open(zipBuffer);
  if (!archive) return base::errorf("error creating zip reader: {}", archive.error());
  opened();
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto name = archive->name(i);
    if (name && name->ends_with('/')) continue;
    const std::string shown = name.value_or("");
    auto entry = name ? archive->OpenEntry(i) : base::fail(name.error());
    if (!entry) return base::errorf("error opening file {} in zip: {}", shown, entry.error());
    auto content = entry->ReadBytes();
    if (!content) return base::errorf("error reading file {} in zip: {}", shown, content.error());
    take(shown, std::move(*content));
  }
  return {};
}

}  // namespace

base::Error UnzipToRAMFS(std::span<const std::uint8_t> zipBuffer) {
  base::Error err = forEachZipFile(
      zipBuffer,
      [](std::string name, std::vector<std::uint8_t> content) {
        const std::size_t size = content.size();
        base::logf("Extracted file: {} ({} bytes)", name, size);
        RamFS[std::move(name)] = std::move(content);
      },
      [] {
        // The views into the earlier contents would dangle once RamFS is replaced.
        FwBuffer = SlibBuffer = MlibBuffer = ExSlibBuffer = ExSdataBuffer = {};
        RamFS = {};
      });
  if (err) return err;
  base::logf("Successfully unzipped {} files to RAM file system", RamFS.size());
  return {};
}

base::Error CheckDownloadedPackage(std::span<const std::uint8_t> package, const RemoteVersion& version) {
  // The MD5 first: it costs least, and a package the record does not describe is not the one
  // published with it.
  const std::string md5 = Md5Hex(package);
  std::string expected = version.FwPackMd5;
  std::ranges::transform(expected, expected.begin(), [](unsigned char c) { return std::tolower(c); });
  if (md5 != expected) {
    return base::errorf("its MD5 {} is not the version record's \"{}\"", md5, version.FwPackMd5);
  }
  auto plain = decryptPackage(
      package.size(),
      [&](std::uint64_t offset, std::size_t) -> base::Result<const std::uint8_t*> { return package.data() + offset; });
  if (!plain) return plain.error();
  return forEachZipFile(*plain, [](std::string, std::vector<std::uint8_t>) {});
}

base::Error CheckPackage() {
  // A start killed while it stored a download leaves its temporary file; nothing else writes
  // these files yet.
  const std::string package = FirmwareEncryptedPathByModel.at(CurrentModel);
  // A start killed while it stored a package and its version file finishes or undoes that first.
  if (base::Error err = base::RecoverFiles(PackageJournalPath(package)))
    base::logf("error recovering the firmware package: {}", err);
  for (const std::string& path : {package, LocalVersionPath(package)}) (void)base::RemoveTemporaries(path);
  if (base::Error err = GetRemoteVersion()) {
    base::logf("failed to get remote version: {}, set to local mode", err);
    loadLocal = true;
  }
  base::logf("Load local mode: {}", loadLocal);
  if (loadLocal) {
    base::logLine("Getting local version...");
    GetLocalVersion();
  } else {
    base::logLine("Getting remote version...");
    if (base::Error err = GetRemoteVersion()) {
      base::logf("failed to get remote version: {}", err);
      return err;
    }
  }
  base::logf("Remote version: {}", recordText(RemoteVer.Get()));

  std::vector<std::uint8_t> zip;
  if (auto plain = DecryptZipFile(packagePath())) {
    zip = std::move(*plain);
  } else {
    base::logf("failed to decrypt firmware file: {}", plain.error());
  }

  if (writeDecryptedToLocal) {
    base::logLine("Writing firmware package to local file...");
    const std::string local = "firmware_package.bin";
    auto fd = base::OpenFile(local, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (!fd) {
      base::Error err = base::errorf("failed to create local file: {}", fd.error());
      base::logLine(err.message());
      return err;
    }
    std::string_view bytes(reinterpret_cast<const char*>(zip.data()), zip.size());
    if (base::Error w = base::WriteAt(*fd, local, 0, bytes); w || (w = fd->close(local))) {
      base::Error err = base::errorf("failed to write to local file: {}", w);
      base::logLine(err.message());
      return err;
    }
  }

  base::logLine("Unzipping firmware package...");
  if (base::Error err = UnzipToRAMFS(zip)) {
    base::Error fatal = base::errorf("failed to unzip firmware package: {}", err);
    base::logLine(fatal.message());
    std::error_code ec;
    if (lookup(remoteVersionURL).empty() && !std::filesystem::exists(packagePath(), ec)) {
      // Say what is missing, also where someone starting the program looks.
      std::string what =
          fmt::format("no firmware server configured ({}) and no stored package at {}", kServerVariable, packagePath());
      base::logLine(what);
      std::fprintf(stderr, "%s\n", what.c_str());
    }
    return fatal;
  }
  selectImages();
  return {};
}

void FwCheck() {
  if (base::Error err = CheckPackage()) {
    base::alsoOnStderr(err.message());  // logged already
    base::ExitProcess(1);
  }
}

}  // namespace fw
