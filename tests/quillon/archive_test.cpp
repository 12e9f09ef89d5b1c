// The library archive without its dialogs: the signature, the export's archive, and the
// import's checks, all-or-nothing writes and reload, in a fresh working folder.

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "factoryLib/wavelib.hpp"
#include "quillon/archive.hpp"
#include "quillon/unzip.hpp"
#include "service/device.hpp"
#include "service/libmu.hpp"
#include "service/library.hpp"
#include "soundLib/soundlib.hpp"
#include "support/ask.hpp"
#include "support/errors.hpp"
#include "support/file_faults.hpp"
#include "support/records.hpp"
#include "support/service_fixture.hpp"

namespace fs = std::filesystem;
using testsupport::ErrorText;
using testsupport::FaultWays;
using testsupport::FileFault;
using testsupport::ForEachFileFault;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The signature worked out here from its rule: names sorted, "name=hash" lines, hash of that.
std::string signatureOf(const Entries& files) {
  std::vector<std::pair<std::string, std::string>> sorted(files.begin(), files.end());
  std::ranges::sort(sorted);
  std::string lines;
  for (const auto& [name, bytes] : sorted) lines += name + "=" + sha256Hex(bytes) + "\n";
  return sha256Hex(lines);
}

// A zip archive of `entries`, in order, deflated, made in memory with libzip.
std::string makeZip(const Entries& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  EXPECT_NE(archive, nullptr);
  zip_source_keep(out);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* s = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(archive, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << name;
    if (i < 0) zip_source_free(s);
    zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::string zip;
  EXPECT_EQ(zip_source_open(out), 0);
  zip_source_seek(out, 0, SEEK_END);
  zip.resize(static_cast<std::size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  EXPECT_EQ(zip_source_read(out, zip.data(), zip.size()), static_cast<zip_int64_t>(zip.size()));
  zip_source_close(out);
  zip_source_free(out);
  return zip;
}

// `files` after a signature entry holding `signature`.
Entries signedAs(const std::string& signature, const Entries& files) {
  Entries all{{"signature.sha256", signature}};
  all.insert(all.end(), files.begin(), files.end());
  return all;
}

// `files` with a valid signature entry first.
std::string signedZip(const Entries& files) { return makeZip(signedAs(signatureOf(files), files)); }

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::optional<std::string> fileText(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? std::optional(*text) : std::nullopt;
}

// A library of `samples` samples, each two blocks of its own bytes, and one kit naming them.
struct Library {
  std::string index, data, slib;

  explicit Library(int samples, char seed) {
    factoryLib::WaveLib wave;
    wave.MaxSize = factoryLib::waveLibMaxSize;
    wave.WaveSamples.emplace();
    soundLib::SLib lib{"NewLib", "1.0", std::vector<soundLib::SLibKit>{}};
    lib.Kits->push_back({std::string("Kit ") + seed, std::vector<soundLib::SLibPad>{}});
    for (int i = 0; i < samples; ++i) {
      factoryLib::waveSample s;
      s.FileName = fmt::format("{}{}.wav", seed, i);
      s.Length = 2 * factoryLib::waveBlockSize;
      s.LoopType = "no_loop";
      s.LoopEnd = 3000;
      s.SampleRate = 44100;
      s.Offset = static_cast<std::uint32_t>(data.size());
      s.Preview.fill(i + 1);
      for (std::uint32_t b = 0; b < s.Length; ++b) data += static_cast<char>(seed * 31 + i * 7 + b * 13);
      wave.WaveSamples->push_back(s);
      lib.Kits->front().Pads->push_back({36 + i, std::vector<soundLib::SLibSample>{{s.FileName, 0, 127, false}}});
    }
    wave.Size = static_cast<std::uint32_t>(data.size());
    index = base::json::EncodeIndent(wave).value();
    slib = base::json::Encode(lib).value();
  }
  Entries files() const { return {{"waveLib.json", index}, {"waveLibData", data}, {"slib.json", slib}}; }
  void write() const {
    for (const auto& [name, bytes] : files()) ASSERT_FALSE(base::WriteFileAtomic(name, bytes)) << name;
  }
};

class Archive : public testsupport::FreshProcessTest {
 protected:
  Archive() : FreshProcessTest("archive") {}

  // Every file of the working folder with its bytes, the log aside.
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::directory_iterator(".")) {
      const std::string name = e.path().filename().string();
      if (name != "log") all[name] = fileText(name).value_or("<unreadable>");
    }
    return all;
  }
  std::vector<std::string> exportTemporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(".")) {
      if (e.path().filename().string().starts_with("exportLib_")) found.push_back(e.path().filename().string());
    }
    return found;
  }
  bool logged(const std::string& message) const {
    auto lines = logMessages();
    return std::ranges::find(lines, message) != lines.end();
  }
  void loadService() { service::loadLibraries(); }
};

TEST(Signature, FollowsItsRuleOverAKnownSetAndMatchesOnlyExactly) {
  EXPECT_EQ(quillon::generateFileHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const Entries files = {
      {"waveLib.json", "{\"Size\": 2}"}, {"waveLibData", std::string("\0\x01", 2)}, {"slib.json", "{}"}};
  quillon::FileContents contents(files.begin(), files.end());
  const std::string signature = quillon::generateLibrarySignature(contents);
  EXPECT_EQ(signature, signatureOf(files));
  EXPECT_EQ(signature.size(), 64u);

  EXPECT_TRUE(quillon::verifyLibrarySignature(signature, contents));
  for (const std::string& wrong : {signature + "\n", signature.substr(0, 63), std::string(), [&] {
                                     std::string upper = signature;
                                     for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                     return upper;
                                   }()}) {
    EXPECT_FALSE(quillon::verifyLibrarySignature(wrong, contents)) << wrong;
  }
  contents["slib.json"] = "{ }";
  EXPECT_FALSE(quillon::verifyLibrarySignature(signature, contents));
}

TEST(TimeStamp, IsLocalTimeWithTwoDigitParts) {
  const char* old = std::getenv("TZ");
  const std::string kept = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(quillon::TimeStamp(std::chrono::system_clock::from_time_t(1772466150)), "2026-03-02-15-42-30");
  EXPECT_EQ(quillon::TimeStamp(std::chrono::system_clock::from_time_t(946692245)), "2000-01-01-02-04-05");
  old ? ::setenv("TZ", kept.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

TEST_F(Archive, ExportWritesTheSignedEntriesInOrderAndImportRestoresEveryByte) {
  const Library lib(3, 'a');
  lib.write();
  // A file time in the past, so that the archive shows the file's own and not the export's.
  const std::time_t mtime = 1577934245;  // 2020-01-02 03:04:05 UTC
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "waveLibData", times, 0), 0);
  ASSERT_EQ(::chmod("slib.json", 0640), 0);

  const std::string out = dir_.path() + "/mine.wlib";
  EXPECT_EQ(quillon::exportLibrary(out), (quillon::Notice{quillon::Notice::Kind::Information, "Export Successful",
                                                          "Successfully exported and signed library files"}));
  EXPECT_TRUE(exportTemporaries().empty());
  EXPECT_TRUE(logged("Added signature file to zip: " + signatureOf(lib.files())));

  // The archive as any zip reader sees it.
  int code = 0;
  zip_t* archive = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(archive, nullptr) << code;
  const std::vector<std::string> names = {"signature.sha256", "waveLib.json", "waveLibData", "slib.json"};
  ASSERT_EQ(zip_get_num_entries(archive, 0), 4);
  for (zip_uint64_t i = 0; i < 4; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(archive, i, 0, &st), 0);
    EXPECT_EQ(st.name, names[i]);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << names[i];
    if (i == 0) continue;
    struct stat info {};
    ASSERT_EQ(::stat(names[i].c_str(), &info), 0);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(archive, i, 0, &system, &attributes), 0);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX) << names[i];
    EXPECT_EQ(attributes >> 16, info.st_mode) << names[i];
    // DOS times have two-second steps.
    EXPECT_LE(std::abs(static_cast<long>(st.mtime - info.st_mtime)), 2) << names[i];
  }
  zip_discard(archive);
  ASSERT_TRUE(fs::exists("/usr/bin/unzip")) << "scripts/deps installs it";
  EXPECT_EQ(std::system(("/usr/bin/unzip -tqq " + out).c_str()), 0);

  // Another library in its place, then the archive back.
  const Library other(1, 'z');
  other.write();
  loadService();
  EXPECT_EQ(quillon::importLibraryFile(out), (quillon::Notice{quillon::Notice::Kind::Information, "Import Successful",
                                                              "Successfully imported mine.wlib"}));
  for (const auto& [name, bytes] : lib.files()) EXPECT_EQ(fileText(name), bytes) << name;
  for (const char* line : {"Importing file: mine.wlib (", "Library signature verified successfully",
                           "Extracted file: waveLibData (12288 bytes)", "Library extracted successfully"}) {
    auto lines = logMessages();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(line); })) << line;
  }
  EXPECT_EQ(fs::status("slib.json").permissions() & fs::perms::all, fs::perms(0644));

  // Memory holds what the files hold.
  std::lock_guard lock(service::libMu);
  factoryLib::WaveLib wave;
  ASSERT_FALSE(base::json::DecodeOver(lib.index, wave));
  EXPECT_EQ(factoryLib::waveLib, wave);
  EXPECT_EQ(base::json::Encode(soundLib::SoundLib).value(), lib.slib);
}

TEST_F(Archive, AFailedExportShowsTheErrorAndLeavesNoTemporaryZip) {
  const Library lib(1, 'a');
  lib.write();
  ASSERT_EQ(std::remove("slib.json"), 0);
  const std::string out = dir_.path() + "/mine.wlib";
  EXPECT_EQ(quillon::exportLibrary(out),
            (quillon::Notice{quillon::Notice::Kind::Error, "Error", "open slib.json: No such file or directory"}));
  EXPECT_TRUE(logged("Error reading file slib.json for signature: open slib.json: No such file or directory"));
  EXPECT_TRUE(exportTemporaries().empty());

  const std::string nowhere = dir_.path() + "/missing/mine.wlib";
  EXPECT_EQ(quillon::exportLibrary(nowhere).text, "open " + nowhere + ": No such file or directory");
  EXPECT_TRUE(logged("Error saving file: open " + nowhere + ": No such file or directory"));
}

// The chosen file is replaced only by a whole archive: a failed export keeps an earlier archive
// of that name as it was, and leaves no empty file where there was none.
TEST_F(Archive, AFailedExportKeepsTheArchiveItWasToReplace) {
  const Library lib(1, 'a');
  lib.write();
  const std::string out = dir_.path() + "/mine.wlib";
  ASSERT_EQ(quillon::exportLibrary(out).kind, quillon::Notice::Kind::Information);
  const std::optional<std::string> earlier = fileText(out);
  ASSERT_TRUE(earlier && !earlier->empty());

  ASSERT_EQ(std::remove("slib.json"), 0);
  EXPECT_EQ(quillon::exportLibrary(out).kind, quillon::Notice::Kind::Error);
  EXPECT_EQ(fileText(out), earlier);

  const std::string fresh = dir_.path() + "/fresh.wlib";
  EXPECT_EQ(quillon::exportLibrary(fresh).kind, quillon::Notice::Kind::Error);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Archive, AnImportThatCannotReadItsFileSaysSo) {
  const std::string missing = dir_.path() + "/none.wlib";
  EXPECT_EQ(quillon::importLibraryFile(missing), quillon::Notice{});
  EXPECT_TRUE(logged("Error opening file: open " + missing + ": No such file or directory"));

  ASSERT_TRUE(fs::create_directory("folder.wlib"));
  const quillon::Notice notice = quillon::importLibraryFile("folder.wlib");
  EXPECT_EQ(notice.kind, quillon::Notice::Kind::Error);
  EXPECT_EQ(notice.text, "read folder.wlib: Is a directory");
}

// Each archive is refused with its error, and the working folder stays exactly as it was.
TEST_F(Archive, RefusedArchivesChangeNoFile) {
  const Library lib(2, 'a');
  const Library old(1, 'o');
  Entries tampered = lib.files();
  const std::string goodSignature = signatureOf(tampered);
  tampered[2].second[5] ^= 1;
  auto without = [&](const char* drop) {
    Entries e;
    for (const auto& f : lib.files()) {
      if (f.first != drop) e.push_back(f);
    }
    return e;
  };
  auto withFile = [&](std::string name, std::string bytes) {
    Entries e = lib.files();
    e.emplace_back(std::move(name), std::move(bytes));
    return e;
  };
  auto withIndex = [&](auto change) {
    factoryLib::WaveLib wave;
    EXPECT_FALSE(base::json::DecodeOver(lib.index, wave));
    change(wave);
    Entries e = lib.files();
    e[0].second = base::json::EncodeIndent(wave).value();
    return e;
  };
  const std::string notZip = "PK but not a zip archive at all";

  struct Case {
    const char* what;
    std::string zip;
    std::string error;  // exact, or the beginning when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"one changed byte", makeZip(signedAs(goodSignature, tampered)),
       "invalid signature - file may be corrupted or tampered with"},
      {"no signature", makeZip(lib.files()), "signature file not found in archive"},
      {"empty signature", makeZip(signedAs("", lib.files())), "signature file not found in archive"},
      {"signature with a line feed", makeZip(signedAs(goodSignature + "\n", lib.files())),
       "invalid signature - file may be corrupted or tampered with"},
      {"not a zip", notZip, "invalid zip format: " + ErrorText(zipread::ZipReader::Open(bytesOf(notZip)))},
      {"a slash", signedZip(withFile("sub/slib.json", "{}")), "invalid file name in archive: sub/slib.json"},
      {"a climb", signedZip(withFile("..", "{}")), "invalid file name in archive: .."},
      {"a colon", signedZip(withFile("c:slib.json", "{}")), "invalid file name in archive: c:slib.json"},
      {"a backslash", signedZip(withFile("..\\slib.json", "{}")), "invalid file name in archive: ..\\slib.json"},
      {"an index past the data",
       signedZip(withIndex([](factoryLib::WaveLib& w) { w.WaveSamples->back().Offset += 2048; })),
       "invalid library: wave sample a1.wav lies past the end of waveLibData (8192 bytes)"},
      {"a Size that is not the data's length", signedZip(withIndex([](factoryLib::WaveLib& w) { w.Size -= 2048; })),
       "invalid library: waveLib.json gives Size 6144 but waveLibData holds 8192 bytes"},
      {"an index without its data over an old data file", signedZip(without("waveLibData")),
       "invalid library: waveLib.json gives Size 8192 but waveLibData holds 4096 bytes"},
      // Indexes that no import could have made: each would load, and cost, as if it were a library.
      {"a sample of no data", signedZip(withIndex([](factoryLib::WaveLib& w) { w.WaveSamples->back().Length = 0; })),
       "invalid library: wave sample a1.wav has no data"},
      {"more samples than the data could hold", signedZip(withIndex([](factoryLib::WaveLib& w) {
         for (int i = 0; i < 3; ++i) {
           factoryLib::waveSample s = w.WaveSamples->front();
           s.FileName = fmt::format("z{}.wav", i);
           w.WaveSamples->push_back(s);
         }
       })),
       "invalid library: waveLib.json lists 5 samples, more than waveLibData's 8192 bytes can hold"},
      {"a thousand samples of no data over no data", signedZip([] {
         factoryLib::WaveLib w;
         w.WaveSamples.emplace();
         for (int i = 0; i < 1000; ++i)
           w.WaveSamples->push_back(testsupport::WaveEntry(fmt::format("{}.wav", i), 0, 0, 8000));
         return Entries{{"waveLib.json", base::json::EncodeIndent(w).value()}, {"waveLibData", ""}};
       }()),
       "invalid library: waveLib.json lists 1000 samples, more than waveLibData's 0 bytes can hold"},
      {"overlapping samples", signedZip(withIndex([](factoryLib::WaveLib& w) { (*w.WaveSamples)[1].Offset = 2048; })),
       "invalid library: wave samples a0.wav and a1.wav overlap in waveLibData"},
      {"overlapping samples listed out of order", signedZip(withIndex([](factoryLib::WaveLib& w) {
         (*w.WaveSamples)[0].Offset = 6144;
         (*w.WaveSamples)[0].Length = 2048;
         (*w.WaveSamples)[1].Offset = 4096;
       })),
       "invalid library: wave samples a1.wav and a0.wav overlap in waveLibData"},
      {"a sound library that is not JSON", signedZip([&] {
         Entries e = lib.files();
         e[2].second = "{\"name\":";
         return e;
       }()),
       "invalid library: slib.json: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    old.write();
    const auto before = folder();
    const std::string got = ErrorText(quillon::processImportedLibrary(bytesOf(c.zip)));
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
    EXPECT_EQ(folder(), before);
  }
}

// Two entries of one name: which would be the library is not for the import to guess. Refused
// with the name, from memory and from a file alike, and nothing changes.
TEST_F(Archive, AnEntryNameHeldTwiceIsRefusedWithTheName) {
  const Library old(1, 'o');
  old.write();
  const auto before = folder();
  const Library lib(2, 'a');
  // Signed as a reader that kept either copy would find it: both hold the same bytes.
  Entries entries = signedAs(signatureOf(lib.files()), lib.files());
  entries.emplace_back("slib.jsoX", lib.slib);
  std::string zip = makeZip(entries);
  // The stand-in name becomes the real one in the local header and the central directory.
  for (std::size_t at = 0; (at = zip.find("slib.jsoX", at)) != std::string::npos;) zip[at + 8] = 'n';
  ASSERT_EQ(zip.find("slib.jsoX"), std::string::npos);

  EXPECT_EQ(ErrorText(quillon::processImportedLibrary(bytesOf(zip))), "duplicate entry slib.json in archive");
  ASSERT_FALSE(base::WriteFileAtomic(dir_.path() + "/twice.wlib", zip));
  auto descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const auto open = descriptors();
  EXPECT_EQ(quillon::importLibraryFile(dir_.path() + "/twice.wlib"),
            (quillon::Notice{quillon::Notice::Kind::Error, quillon::kErrorTitle,
                             "Failed to import library: duplicate entry slib.json in archive"}));
  EXPECT_EQ(descriptors(), open) << "the archive's file is closed again";
  auto now = folder();
  now.erase("twice.wlib");
  EXPECT_EQ(now, before);
}

TEST_F(Archive, AZipBombIsRefusedBeforeItIsUnpacked) {
  // Three entries of 80 MiB of zeros: each below the limit, together above it.
  const std::string zeros(80u << 20, '\0');
  const std::string zip = signedZip({{"waveLib.json", zeros}, {"waveLibData", zeros}, {"slib.json", zeros}});
  ASSERT_LT(zip.size(), 1u << 20);
  EXPECT_EQ(ErrorText(quillon::processImportedLibrary(bytesOf(zip))),
            "archive too large: its files would unpack to more than 230686720 bytes");
  EXPECT_FALSE(fs::exists("waveLibData"));
}

TEST_F(Archive, OtherEntriesUnderAValidSignatureAreIgnoredAndOnlyTheLibraryIsWritten) {
  const Library lib(1, 'a');
  Entries files = lib.files();
  files.emplace_back("log", "not the log");
  files.emplace_back("firmware.bin", "not firmware");
  ASSERT_FALSE(quillon::processImportedLibrary(bytesOf(signedZip(files))));
  for (const auto& [name, bytes] : lib.files()) EXPECT_EQ(fileText(name), bytes) << name;
  EXPECT_FALSE(fs::exists("firmware.bin"));
  EXPECT_NE(fileText("log").value_or(""), "not the log");
  EXPECT_TRUE(logged("Skipped file log in archive: not a library file"));
  EXPECT_TRUE(logged("Skipped file firmware.bin in archive: not a library file"));
}

TEST_F(Archive, AnArchiveWithSomeOfTheFilesLeavesTheOthers) {
  const Library old(1, 'o');
  old.write();
  Library lib(1, 'a');
  const std::string zip = signedZip({{"slib.json", lib.slib}});
  ASSERT_FALSE(quillon::processImportedLibrary(bytesOf(zip)));
  EXPECT_EQ(fileText("slib.json"), lib.slib);
  EXPECT_EQ(fileText("waveLib.json"), old.index);
  EXPECT_EQ(fileText("waveLibData"), old.data);
}

// A write that fails at any step leaves the old files, or (past the commit point) the new ones,
// at once or once the next start's recovery has run; never a mix. Memory holds what the files
// hold, and the error names the file whose write failed.
TEST_F(Archive, AFailureAtAnyStepOfTheWritesLeavesNoMixOfFiles) {
  const Library lib(2, 'a');
  const Library old(1, 'o');
  const std::string zip = signedZip(lib.files());
  auto holds = [](const Library& l) {
    for (const auto& [name, bytes] : l.files()) {
      if (fileText(name) != bytes) return false;
    }
    return true;
  };
  auto memoryHolds = [](const Library& l) {
    std::lock_guard lock(service::libMu);
    factoryLib::WaveLib wave;
    EXPECT_FALSE(base::json::DecodeOver(l.index, wave));
    return factoryLib::waveLib == wave && base::json::Encode(soundLib::SoundLib).value() == l.slib;
  };
  auto startOver = [&] {
    old.write();
    testsupport::resetProcessRecords();
    loadService();
  };
  long calls = 0;
  {
    startOver();
    testsupport::FileFaults count;
    ASSERT_FALSE(quillon::processImportedLibrary(bytesOf(zip)));
    calls = count.calls();
  }
  int failures = 0, keptNew = 0;
  // One past the last call: the import that no fault reaches.
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, calls + 1, FaultWays::Fail, [&](const FileFault& fault) {
    startOver();
    base::Error err;
    {
      testsupport::FileFaults faults(fault);
      err = quillon::processImportedLibrary(bytesOf(zip));
    }
    if (!err) {
      // A fault in the reload after the files are in place: they are the new ones.
      EXPECT_TRUE(holds(lib));
      return;
    }
    ++failures;
    const std::string text = ErrorText(err);
    EXPECT_TRUE(text.starts_with("failed to write file waveLib.json: ") ||
                text.starts_with("failed to write file waveLibData: ") ||
                text.starts_with("failed to write file slib.json: ") ||
                text.starts_with("failed to write file .libCommit.json: "))
        << text;
    EXPECT_TRUE(text.ends_with(": Input/output error")) << text;
    const bool pending = fs::exists(factoryLib::libraryJournalPath);
    if (pending) {
      ASSERT_FALSE(base::RecoverFiles(factoryLib::libraryJournalPath));
    }
    const bool isOld = holds(old), isNew = holds(lib);
    ASSERT_TRUE(isOld || isNew) << text;
    EXPECT_TRUE(memoryHolds(isNew ? lib : old)) << "memory is not what the files hold; " << text;
    if (isNew) ++keptNew;
  }));
  // Both kinds of failure were met: undone at once, and made good past the commit point.
  EXPECT_GT(failures, keptNew);
  EXPECT_GT(keptNew, 0);
}

// A disk that refuses the archive's bytes (a file size limit, as a full disk): the import says
// which file, and the files and the libraries held stay as they were.
TEST_F(Archive, AnImportOnAFullDiskSaysWhichFileAndChangesNothing) {
  const Library old(1, 'o');
  old.write();
  loadService();
  Library lib(3, 'a');
  lib.data += std::string(256 * 1024, 'x');  // more than the limit below
  factoryLib::WaveLib wave;
  ASSERT_FALSE(base::json::DecodeOver(lib.index, wave));
  wave.Size = static_cast<std::uint32_t>(lib.data.size());
  lib.index = base::json::EncodeIndent(wave).value();
  const std::string zip = signedZip(lib.files());
  factoryLib::WaveLib before;
  {
    std::lock_guard lock(service::libMu);
    before = factoryLib::waveLib;
  }
  base::Error err;
  {
    testsupport::FileSizeLimit limit(128 * 1024);
    err = quillon::processImportedLibrary(bytesOf(zip));
  }
  EXPECT_TRUE(ErrorText(err).starts_with("failed to write file waveLibData: write ")) << ErrorText(err);
  EXPECT_TRUE(ErrorText(err).ends_with(": File too large")) << ErrorText(err);
  for (const auto& [name, bytes] : old.files()) EXPECT_EQ(fileText(name), bytes) << name;
  EXPECT_FALSE(fs::exists(factoryLib::libraryJournalPath));
  std::lock_guard lock(service::libMu);
  EXPECT_EQ(factoryLib::waveLib, before);
  EXPECT_EQ(base::json::Encode(soundLib::SoundLib).value(), old.slib);
}

// `body` in a child process whose working folder is a small disk of its own, filled but for
// `room` bytes after `setUp` has run there: what `body` returns, or "SKIP" where this system
// lets no test mount one.
std::string onAFullDisk(const std::string& dir, std::size_t room, const std::function<void()>& setUp,
                        const std::function<std::string()>& body) {
  const std::string disk = dir + "/disk";
  const std::string result = dir + "/result";
  fs::create_directories(disk);
  const pid_t child = ::fork();
  if (child == 0) {
    auto finish = [&](const std::string& text) {
      std::ofstream(result) << text;
      std::_Exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0 || ::chdir(disk.c_str()) != 0) {
      finish("SKIP");
    }
    setUp();
    {
      // Filled a page at a time; then what the body may use is given back.
      base::Fd fill(::open("filler", O_WRONLY | O_CREAT, 0600));
      const std::string page(4096, 'f');
      while (::write(fill.get(), page.data(), page.size()) > 0) {
      }
      struct stat st {};
      ::fstat(fill.get(), &st);
      (void)::ftruncate(fill.get(), st.st_size - static_cast<off_t>(room));
    }
    finish(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return base::ReadFile(result).value_or("<no result>");
}

// A full disk is said plainly, of the user's file or of the library file, never of a temporary
// file or in libzip's words; the import and the export then change nothing.
TEST_F(Archive, AFullDiskIsSaidPlainlyOfTheUsersFile) {
  const Library small(1, 'o');
  // Bytes that do not compress, so that the archive needs the room its library takes.
  std::uint32_t noise = 7;
  Library big(1, 'b');
  big.data = std::string(200 * 1024, '\0');
  for (char& c : big.data) c = static_cast<char>((noise = noise * 1664525 + 1013904223) >> 24);
  factoryLib::WaveLib bigIndex;
  ASSERT_FALSE(base::json::DecodeOver(big.index, bigIndex));
  bigIndex.Size = static_cast<std::uint32_t>(big.data.size());
  big.index = base::json::EncodeIndent(bigIndex).value();
  const std::string bigZip = signedZip(big.files());
  ASSERT_FALSE(base::WriteFileAtomic(dir_.path() + "/big.wlib", bigZip));

  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::function<std::string()> run;
    std::string said;
  };
  const std::string exported = dir_.path() + "/disk/mine.wlib";
  const std::vector<Case> cases = {
      {"an export whose archive does not fit", [&] { big.write(); },
       [&] { return quillon::exportLibrary(exported).text; }, "could not save " + exported + ": the disk is full"},
      {"an import whose data does not fit", [&] { small.write(); },
       [&] { return quillon::importLibraryFile(dir_.path() + "/big.wlib").text; },
       "Failed to import library: failed to write file waveLibData: the disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string left;
    const std::string said = onAFullDisk(dir_.path(), 16 * 1024, c.setUp, [&] {
      std::map<std::string, std::string> before;
      for (const auto& e : fs::directory_iterator("."))
        before[e.path().filename().string()] = fileText(e.path()).value_or("");
      const std::string text = c.run();
      std::map<std::string, std::string> after;
      for (const auto& e : fs::directory_iterator("."))
        after[e.path().filename().string()] = fileText(e.path()).value_or("");
      return text + (after == before ? "" : " <the folder changed>");
    });
    if (said == "SKIP") GTEST_SKIP() << "no mount namespace for a small disk here";
    EXPECT_EQ(said, c.said);
  }
}

// The running service answers a page's next requests with the imported library.
class ArchiveService : public testsupport::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    in_.emplace(dir_.path());
    testsupport::resetProcessRecords();
  }
  void TearDown() override {
    in_.reset();
    testsupport::resetProcessRecords();
    ServiceFixture::TearDown();
  }
  std::optional<testsupport::EnterDir> in_;
};

TEST_F(ArchiveService, APageIsToldOfTheImportAndGetsTheImportedLibraries) {
  const Library old(1, 'o');
  old.write();
  service::loadLibraries();
  auto page = Connect();
  ASSERT_EQ(testsupport::Ask(page, "getLib"), old.slib);

  // A refused archive changes nothing, so nobody is told: the next message is the reply.
  std::string damaged = signedZip(old.files());
  damaged[damaged.size() / 2] ^= 0x5a;
  ASSERT_TRUE(quillon::processImportedLibrary(bytesOf(damaged)));
  ASSERT_EQ(testsupport::Ask(page, "getLib"), old.slib);

  const Library lib(3, 'a');
  ASSERT_FALSE(quillon::processImportedLibrary(bytesOf(signedZip(lib.files()))));
  EXPECT_EQ(page.Recv().value_or(""), R"({"command":"libChanged","payload":"sound"})");
  EXPECT_EQ(page.Recv().value_or(""), R"({"command":"libChanged","payload":"wave"})");
  EXPECT_EQ(testsupport::Ask(page, "getLib"), lib.slib);
  factoryLib::WaveLib wave;
  ASSERT_FALSE(base::json::DecodeOver(lib.index, wave));
  EXPECT_EQ(testsupport::Ask(page, "getWaveLib"), base::json::Encode(wave).value());
}

// While a sync or a firmware update holds the device, an import by either way in (the window's
// file, the in-process bytes) is refused as busy and changes no file, no record and no page;
// once the device is free the same archive goes in and the pages are told.
TEST_F(ArchiveService, AnImportWhileTheDeviceIsWrittenIsRefusedAndChangesNothing) {
  const Library old(1, 'o');
  old.write();
  service::loadLibraries();
  auto page = Connect();
  ASSERT_EQ(testsupport::Ask(page, "getLib"), old.slib);
  const Library lib(2, 'a');
  const std::string zip = signedZip(lib.files());
  const std::string archive = dir_.path() + "/new.wlib";
  ASSERT_FALSE(base::WriteFileAtomic(archive, zip));
  const std::string busy = std::string("Failed to import library: ") + quillon::kImportBusyText;

  for (auto op : {service::DeviceOperation::UserLibSync, service::DeviceOperation::FwUpdate,
                  service::DeviceOperation::UpdateAllFw}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto claim = service::claimDevice(op);
    ASSERT_TRUE(claim);
    EXPECT_EQ(quillon::importLibraryFile(archive),
              (quillon::Notice{quillon::Notice::Kind::Error, quillon::kErrorTitle, busy}));
    EXPECT_EQ(ErrorText(quillon::processImportedLibrary(bytesOf(zip))), quillon::kImportBusyText);
    for (const auto& [name, bytes] : old.files()) EXPECT_EQ(fileText(name), bytes) << name;
    // Nobody was told of a change: the next message is the reply.
    EXPECT_EQ(testsupport::Ask(page, "getLib"), old.slib);
  }

  EXPECT_EQ(quillon::importLibraryFile(archive).kind, quillon::Notice::Kind::Information);
  for (const auto& [name, bytes] : lib.files()) EXPECT_EQ(fileText(name), bytes) << name;
  EXPECT_EQ(page.Recv().value_or(""), R"({"command":"libChanged","payload":"sound"})");
  EXPECT_EQ(page.Recv().value_or(""), R"({"command":"libChanged","payload":"wave"})");
  EXPECT_EQ(testsupport::Ask(page, "getLib"), lib.slib);
}

}  // namespace
