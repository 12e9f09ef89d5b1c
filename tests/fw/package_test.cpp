// The start's firmware check against real loopback servers and packages made by the package
// maker: versions, download, decryption, unpacking.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "base/file.hpp"
#include "fw/firmware.hpp"
#include "fw/package.hpp"
#include "fw/packmaker.hpp"
#include "fw_server.hpp"
#include "support/bytes.hpp"
#include "support/errors.hpp"
#include "support/file_faults.hpp"
#include "support/firmware.hpp"
#include "support/process.hpp"
#include "support/records.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ErrorText;
using testsupport::FaultWays;
using testsupport::FileFault;
using testsupport::ForEachFileFault;

namespace {

const std::string kPackage = "./fws/tarvo/tarvoFw.enc";
const std::string kVersionFile = "./fws/tarvo/tarvoFw.json";

std::string fileText(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

std::vector<std::uint8_t> bytesOf(const std::string& path) {
  std::string s = fileText(path);
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> toVector(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A fresh process's records, a fresh working folder, the test key, short time limits.
class FwPackage : public testsupport::FreshProcessTest {
 protected:
  FwPackage() : FreshProcessTest("fwpackage") {}
  void SetUp() override {
    FreshProcessTest::SetUp();
    fw::aes256Key = testsupport::TestFirmwareKey();
    fw::requestTimeouts = {.connect = 2000ms, .stall = 400ms};
  }
  void TearDown() override {
    fw::SetFirmwareServer("");
    fw::aes256Key.clear();
    fw::requestTimeouts = {};
    fw::bodyLimits = {};
    fw::writeDecryptedToLocal = false;
    FreshProcessTest::TearDown();
  }

  fw::Package make(const fw::FirmwareImages& images, std::uint32_t build) {
    auto p = fw::MakePackage(images, testsupport::TestFirmwareKey(), build);
    EXPECT_TRUE(p) << ErrorText(p);
    return p.value_or(fw::Package{});
  }
  int count(const std::string& message) {
    auto m = logMessages();
    return static_cast<int>(std::count(m.begin(), m.end(), message));
  }
  bool logged(const std::string& message) { return count(message) > 0; }
  // No temporary file of a download is left beside the package.
  bool onlyThePackageFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("./fws/tarvo")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"tarvoFw.enc", "tarvoFw.json"};
  }
  void expectImages(const fw::FirmwareImages& images) {
    EXPECT_EQ(toVector(fw::FwBuffer), images.fw.bytes);
    EXPECT_EQ(toVector(fw::SlibBuffer), images.slib.bytes);
    EXPECT_EQ(toVector(fw::MlibBuffer), images.mlib.bytes);
    EXPECT_EQ(toVector(fw::ExSlibBuffer), images.exSlib.bytes);
    EXPECT_EQ(toVector(fw::ExSdataBuffer), images.exSdata.bytes);
  }

  fwtest::Publisher server_;
};

TEST_F(FwPackage, EqualBuildAndMd5DownloadNothingAndLoadTheStoredImages) {
  ASSERT_TRUE(server_.ok());
  const fw::Package stored = testsupport::StoreFirmwarePackage(".");
  server_.Publish(stored);
  fw::SetFirmwareServer(server_.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_EQ(server_.Gets("/tarvoFw.json"), 2);
  EXPECT_EQ(server_.Gets("/tarvoFw.enc"), 0);
  EXPECT_EQ(count("Local package md5 is the same as remote version"), 2);
  EXPECT_TRUE(logged("Load local mode: false"));
  EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
  expectImages(testsupport::SmallFirmwareImages());
  // The buffers are views of RamFS's contents, not copies.
  EXPECT_EQ(fw::FwBuffer.data(), fw::RamFS.at("tarvoFw.bin").data());
  EXPECT_TRUE(logged("Extracted file: tarvoFw.bin (1000 bytes)"));
  EXPECT_TRUE(logged("Successfully unzipped 5 files to RAM file system"));
}

// A start killed while it stored a download leaves a temporary file the size of a package; the
// next start removes it and keeps the stored files.
TEST_F(FwPackage, TheCheckRemovesWhatAKilledDownloadLeftBeside) {
  ASSERT_TRUE(server_.ok());
  const fw::Package stored = testsupport::StoreFirmwarePackage(".");
  server_.Publish(stored);
  fw::SetFirmwareServer(server_.url());
  const std::string leftPackage = "./fws/tarvo/.tarvoFw.enc.tmp-Ab12Cd";
  const std::string leftVersion = "./fws/tarvo/.tarvoFw.json.tmp-Ef34Gh";
  for (const std::string& path : {leftPackage, leftVersion}) std::ofstream(path) << "half a download";

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_FALSE(fs::exists(leftPackage));
  EXPECT_FALSE(fs::exists(leftVersion));
  EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
  expectImages(testsupport::SmallFirmwareImages());
}

TEST_F(FwPackage, ANewBuildRewritesTheVersionFileAfterItsPackageAndTheSecondCallFindsBothEqual) {
  ASSERT_TRUE(server_.ok());
  testsupport::StoreFirmwarePackage(".");
  const auto newer = testsupport::SmallFirmwareImages(7);
  const fw::Package published = make(newer, 2);
  server_.Publish(published);
  fw::SetFirmwareServer(server_.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_EQ(server_.Gets("/tarvoFw.enc"), 1);
  EXPECT_EQ(fileText(kVersionFile), fw::VersionFileText(published.version));
  EXPECT_EQ(bytesOf(kPackage), published.encrypted);
  const std::vector<std::string> order = {"Local version is different from remote version", "Downloading firmware...",
                                          "Load local mode: false", "Local version is the same as remote version",
                                          "Local package md5 is the same as remote version"};
  auto m = logMessages();
  auto at = m.begin();
  for (const auto& line : order) {
    at = std::find(at, m.end(), line);
    EXPECT_NE(at, m.end()) << "missing or out of order: " << line << "\n" << log();
  }
  EXPECT_EQ(fw::RemoteVer.Get(), published.version);
  expectImages(newer);
  EXPECT_TRUE(onlyThePackageFiles());
}

TEST_F(FwPackage, EqualBuildWithAnotherMd5DownloadsInBothCallsAndKeepsTheVersionFile) {
  ASSERT_TRUE(server_.ok());
  testsupport::StoreFirmwarePackage(".");
  const std::string versionBefore = fileText(kVersionFile);
  const auto other = testsupport::SmallFirmwareImages(3);
  const fw::Package published = make(other, 1);
  server_.Publish(published);
  fw::SetFirmwareServer(server_.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_EQ(server_.Gets("/tarvoFw.enc"), 2);
  EXPECT_EQ(count("Local package md5 is different from remote version"), 2);
  EXPECT_EQ(fileText(kVersionFile), versionBefore);
  EXPECT_EQ(bytesOf(kPackage), published.encrypted);
  expectImages(other);
}

TEST_F(FwPackage, AFirstStartWithoutTheFolderStoresPackageAndVersionFileInOneDownload) {
  ASSERT_TRUE(server_.ok());
  const fw::Package published = make(testsupport::SmallFirmwareImages(), 4);
  server_.Publish(published);
  fw::SetFirmwareServer(server_.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_TRUE(logged("failed to open fw json file: open ./fws/tarvo/tarvoFw.json: No such file or directory"));
  // The version file follows its package, so the folder is there when it is written, and the
  // check's second call finds both current.
  EXPECT_EQ(server_.Gets("/tarvoFw.json"), 2);
  EXPECT_EQ(server_.Gets("/tarvoFw.enc"), 1);
  EXPECT_FALSE(logged("failed to create fw json file: open ./fws/tarvo/tarvoFw.json: No such file or directory"));
  EXPECT_EQ(count("Local package md5 is the same as remote version"), 1);
  EXPECT_EQ(fileText(kVersionFile), fw::VersionFileText(published.version));
  EXPECT_EQ(fs::status(kPackage).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status("./fws/tarvo").permissions() & fs::perms::all, fs::perms(0755));
  expectImages(testsupport::SmallFirmwareImages());
}

TEST_F(FwPackage, AnUnreachableServerMeansLocalModeFromTheStoredPackage) {
  // A port that nothing listens on.
  const int held = testsupport::ListenOnLoopback(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(held);
  fw::SetFirmwareServer("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  {
    SCOPED_TRACE("with a stored package");
    const fw::Package stored = testsupport::StoreFirmwarePackage(".");
    ASSERT_FALSE(fw::CheckPackage()) << log();
    EXPECT_TRUE(fw::loadLocal);
    EXPECT_TRUE(logged("Load local mode: true"));
    EXPECT_TRUE(logged("Getting local version..."));
    EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
    expectImages(testsupport::SmallFirmwareImages());
  }
  {
    SCOPED_TRACE("with a stored package but no version file: every device version counts as current");
    testsupport::resetProcessRecords();
    fs::remove(kVersionFile);
    ASSERT_FALSE(fw::CheckPackage()) << log();
    EXPECT_EQ(fw::RemoteVer.Get(), fw::RemoteVersion{});
    expectImages(testsupport::SmallFirmwareImages());
  }
  {
    SCOPED_TRACE("without one");
    testsupport::resetProcessRecords();
    fs::remove_all("./fws");
    EXPECT_EQ(ErrorText(fw::CheckPackage()),
              "failed to unzip firmware package: error creating zip reader: Not a zip archive");
    EXPECT_TRUE(
        logged("failed to decrypt firmware file: error reading encrypted file: open ./fws/tarvo/tarvoFw.enc: "
               "No such file or directory"));
    // A server is configured: what is missing is only the package.
    EXPECT_EQ(
        count("no firmware server configured (QUILLON_FW_SERVER) and no stored package at ./fws/tarvo/tarvoFw.enc"), 0);
  }
}

TEST_F(FwPackage, WithoutAServerTheCheckSaysWhatIsMissing) {
  EXPECT_EQ(ErrorText(fw::CheckPackage()),
            "failed to unzip firmware package: error creating zip reader: Not a zip archive");
  EXPECT_TRUE(
      logged("failed to get remote version: no firmware server configured (QUILLON_FW_SERVER), set to local mode"));
  EXPECT_TRUE(
      logged("no firmware server configured (QUILLON_FW_SERVER) and no stored package at ./fws/tarvo/tarvoFw.enc"));
}

TEST_F(FwPackage, AFailedPackageDownloadLeavesTheStoredPackageAndVersionFileAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(int, const std::string&)> answer;  // for GET /tarvoFw.enc
    std::string logged;
  };
  const fw::Package published = make(testsupport::SmallFirmwareImages(9), 5);
  const std::string enc(published.encrypted.begin(), published.encrypted.end());
  const std::string record = fw::VersionFileText(published.version);
  const std::vector<Case> cases = {
      {"a 404",
       [](int fd, const std::string&) {
         fwtest::ScriptedServer::Write(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n404 page not found\n");
       },
       "failed to download firmware: bad status: 404 Not Found"},
      {"a body cut short",
       [&](int fd, const std::string&) {
         fwtest::ScriptedServer::Write(fd,
                                       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(enc.size()) + "\r\n\r\n");
         fwtest::ScriptedServer::Write(fd, std::string_view(enc).substr(0, enc.size() / 2));
         ::shutdown(fd, SHUT_RDWR);
       },
       "failed to download firmware: failed to save firmware: Get \""},
      {"a body that stops arriving",
       [&](int fd, const std::string&) {
         fwtest::ScriptedServer::Write(fd,
                                       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(enc.size()) + "\r\n\r\n");
         fwtest::ScriptedServer::Write(fd, std::string_view(enc).substr(0, 100));
       },
       "failed to download firmware: failed to save firmware: Get \""},
      // Announced honestly or not at all, a body above the limit is cut off where it passes it.
      {"a body larger than any package",
       [&](int fd, const std::string&) {
         fwtest::ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\n\r\n");
         for (int i = 0; i < 64 && fwtest::ScriptedServer::Write(fd, enc); ++i) {
         }
         ::shutdown(fd, SHUT_RDWR);
       },
       "failed to download firmware: failed to save firmware: Get \""},
  };
  fw::bodyLimits.package = 4 * enc.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::resetProcessRecords();
    const fw::Package stored = testsupport::StoreFirmwarePackage(".");
    const std::string versionBefore = fileText(kVersionFile);
    fwtest::ScriptedServer server([&](int fd, const std::string& request) {
      if (request.starts_with("GET /tarvoFw.json ")) {
        fwtest::ScriptedServer::Write(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" + record);
      } else {
        c.answer(fd, request);
      }
    });
    fw::SetFirmwareServer(server.url());

    ASSERT_FALSE(fw::CheckPackage()) << log();
    bool found = false;
    for (const auto& m : logMessages()) found = found || m.starts_with(c.logged);
    EXPECT_TRUE(found) << log();
    EXPECT_EQ(bytesOf(kPackage), stored.encrypted);
    EXPECT_EQ(fileText(kVersionFile), versionBefore);
    EXPECT_TRUE(onlyThePackageFiles());
    // Both calls tried, failed, and went on with the stored package and its own record, so
    // that the device is told the versions and CRCs of the images it is given.
    EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
    expectImages(testsupport::SmallFirmwareImages());
  }
}

// A package that arrives whole but would not load (another key, a damaged byte, not the one its
// record describes, no zip inside) is checked before it is stored and discarded: the stored
// package and its record stay, the start goes on with them, and the log and standard error say
// why.
TEST_F(FwPackage, ADownloadThatWouldNotLoadIsDiscardedAndTheStoredPackageServes) {
  ASSERT_TRUE(server_.ok());
  const fw::FirmwareImages newer = testsupport::SmallFirmwareImages(5);
  const std::string otherKey = fw::RandomKeyHex().value();
  struct Case {
    const char* name;
    std::uint32_t build;  // 1: the stored build, whose MD5 then differs; else a new build
    std::function<fw::Package()> make;
    std::string why;
  };
  auto withMd5 = [](fw::Package p) {
    p.version.FwPackMd5 = fw::Md5Hex(p.encrypted);
    return p;
  };
  const std::vector<Case> cases = {
      {"a new build under another key", 2, [&] { return fw::MakePackage(newer, otherKey, 2).value(); },
       "error decrypting data: message authentication failed"},
      {"the same build under another key", 1, [&] { return fw::MakePackage(newer, otherKey, 1).value(); },
       "error decrypting data: message authentication failed"},
      {"a damaged byte, the record's MD5 of it", 2,
       [&] {
         fw::Package p = make(newer, 2);
         p.encrypted[p.encrypted.size() / 2] ^= 0x10;
         return withMd5(p);
       },
       "error decrypting data: message authentication failed"},
      {"not the package its record describes", 2,
       [&] {
         fw::Package p = make(newer, 2);
         p.version.FwPackMd5 = fw::Md5Hex(make(testsupport::SmallFirmwareImages(6), 2).encrypted);
         return p;
       },
       "its MD5 "},
      {"no zip inside", 2,
       [&] {
         const std::vector<std::uint8_t> text(300, 'z');
         fw::Package p = make(newer, 2);
         p.encrypted = fw::EncryptPackage(text, testsupport::TestFirmwareKey()).value();
         return withMd5(p);
       },
       "error creating zip reader: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::resetProcessRecords();
    fw::loadLocal = false;
    const fw::Package stored = testsupport::StoreFirmwarePackage(".");
    const std::string versionBefore = fileText(kVersionFile);
    const fw::Package published = c.make();
    ASSERT_EQ(published.version.Build, c.build);
    server_.Publish(published);
    fw::SetFirmwareServer(server_.url());
    ASSERT_FALSE(base::LogToFile("log"));

    testing::internal::CaptureStderr();
    const base::Error fatal = fw::CheckPackage();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(fatal) << log();
    EXPECT_EQ(bytesOf(kPackage), stored.encrypted);
    EXPECT_EQ(fileText(kVersionFile), versionBefore);
    EXPECT_TRUE(onlyThePackageFiles());
    EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
    expectImages(testsupport::SmallFirmwareImages());
    const std::string discarded =
        "Discarded the firmware package downloaded from " + server_.url() + "/tarvoFw.enc: " + c.why;
    int lines = 0;
    for (const auto& m : logMessages()) {
      if (m.starts_with(discarded) && m.ends_with("; the stored package and its version file are kept")) {
        ++lines;
      }
    }
    EXPECT_EQ(lines, 2) << "one per version check\n" << log();  // both of the start's checks download
    EXPECT_NE(err.find(discarded), std::string::npos) << err;
    EXPECT_NE(log().find("failed to download firmware: failed to check firmware: " + c.why), std::string::npos)
        << log();
  }
}

// Storing a download, failed or stopped as a crash would at each of the file layer's calls in
// turn: the package and its version file are each whole old or whole new; after a new build they
// change together, and RemoteVer (what the device is told) is the record of the package stored.
TEST_F(FwPackage, StoringADownloadFailedOrStoppedAtEachCallKeepsAWholePair) {
  ASSERT_TRUE(server_.ok());
  fw::SetFirmwareServer(server_.url());
  struct Case {
    const char* name;
    std::uint32_t build;  // of the published package; the stored one's is 1
    bool pairs;           // the version file follows the package (a new build)
  };
  const Case cases[] = {{"a new build", 2, true}, {"the same build with another package", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto newer = testsupport::SmallFirmwareImages(5);
    const fw::Package published = make(newer, c.build);
    const std::string newPackage(published.encrypted.begin(), published.encrypted.end());
    const std::string newRecord = fw::VersionFileText(published.version);
    server_.Publish(published);
    fs::remove_all("./fws");
    const fw::Package stored = testsupport::StoreFirmwarePackage(".");
    const std::string oldPackage(stored.encrypted.begin(), stored.encrypted.end());
    const std::string oldRecord = fileText(kVersionFile);
    auto startOver = [&] {
      fs::remove_all("./fws");
      fs::create_directories("./fws/tarvo");
      testsupport::resetProcessRecords();
      ASSERT_FALSE(base::WriteFileAtomic(kPackage, oldPackage));
      ASSERT_FALSE(base::WriteFileAtomic(kVersionFile, oldRecord));
    };
    startOver();
    long calls = 0;
    {
      testsupport::FileFaults count;
      ASSERT_FALSE(fw::GetRemoteVersion());
      calls = count.calls();
    }
    ASSERT_EQ(fileText(kPackage), newPackage);
    int kept = 0;
    ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, calls, FaultWays::FailThenCrash, [&](const FileFault& fault) {
      startOver();
      const std::size_t logged = logMessages().size();
      {
        testsupport::FileFaults faults(fault);
        ASSERT_FALSE(fw::GetRemoteVersion());  // a failed download never fails the check
      }
      if (fault.crash) {
        // The next start, without a server: its own package and record.
        testsupport::resetProcessRecords();
        fw::SetFirmwareServer("");
        ASSERT_FALSE(fw::CheckPackage()) << log();
        fw::SetFirmwareServer(server_.url());
      }
      const std::string package = fileText(kPackage), record = fileText(kVersionFile);
      const bool newOne = package == newPackage;
      ASSERT_TRUE(newOne || package == oldPackage) << "the package is neither whole old nor whole new";
      ASSERT_TRUE(record == oldRecord || record == newRecord) << record;
      // A new record only ever beside its package (the same build keeps the old record, unless
      // it could not be read and so counted as none).
      if (c.pairs || record == newRecord) {
        EXPECT_EQ(record, newOne ? newRecord : oldRecord) << "the version file describes another package";
      }
      if (!fault.crash && fs::exists(fw::PackageJournalPath(kPackage))) {
        // Only a journal that could not be removed after the change: the next start drops it.
        EXPECT_TRUE(newOne);
        ASSERT_FALSE(base::RecoverFiles(fw::PackageJournalPath(kPackage)));
      }
      EXPECT_TRUE(onlyThePackageFiles());
      if (fault.crash) {
        EXPECT_EQ(fw::RemoteVer.Get(), c.pairs && newOne ? published.version : stored.version);
        expectImages(newOne ? newer : testsupport::SmallFirmwareImages());
        return;
      }
      EXPECT_EQ(fw::RemoteVer.Get(), newOne ? published.version : stored.version);
      if (!newOne) {
        ++kept;
        bool said = false;
        const auto messages = logMessages();
        for (std::size_t i = logged; i < messages.size(); ++i) {
          said = said || (messages[i].starts_with("failed to download firmware: ") &&
                          messages[i].find(" ./fws/tarvo") != std::string::npos &&
                          messages[i].ends_with(": Input/output error"));
        }
        EXPECT_TRUE(said) << "no log line names the file that failed\n" << log();
      }
    }));
    EXPECT_GT(kept, 0);
  }
}

// A disk that refuses a package of this size: the stored pair stays and the start goes on with it.
TEST_F(FwPackage, ADownloadOnAFullDiskKeepsTheStoredPair) {
  ASSERT_TRUE(server_.ok());
  const fw::Package stored = testsupport::StoreFirmwarePackage(".");
  const std::string versionBefore = fileText(kVersionFile);
  auto big = testsupport::SmallFirmwareImages(6);
  std::uint32_t noise = 1;
  big.exSdata.bytes.resize(512 * 1024);
  for (auto& b : big.exSdata.bytes) b = static_cast<std::uint8_t>((noise = noise * 1664525 + 1013904223) >> 24);
  const fw::Package published = make(big, 3);
  ASSERT_GT(published.encrypted.size(), 256u * 1024);
  server_.Publish(published);
  fw::SetFirmwareServer(server_.url());
  {
    testsupport::FileSizeLimit limit(256 * 1024);
    ASSERT_FALSE(fw::CheckPackage()) << log();
  }
  bool said = false;
  for (const auto& m : logMessages()) {
    said = said || (m.starts_with("failed to download firmware: failed to save firmware: write ") &&
                    m.ends_with(": File too large"));
  }
  EXPECT_TRUE(said) << log();
  EXPECT_EQ(bytesOf(kPackage), stored.encrypted);
  EXPECT_EQ(fileText(kVersionFile), versionBefore);
  EXPECT_TRUE(onlyThePackageFiles());
  EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
  expectImages(testsupport::SmallFirmwareImages());
}

TEST_F(FwPackage, AVersionAnswerWithoutEndIsCutAndTheStartGoesLocal) {
  const fw::Package stored = testsupport::StoreFirmwarePackage(".");
  fw::bodyLimits.version = 64 << 10;
  fwtest::ScriptedServer server([](int fd, const std::string&) {
    fwtest::ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\n\r\n{\"Model\":\"");
    const std::string chunk(16 << 10, 'A');
    for (int i = 0; i < 64 && fwtest::ScriptedServer::Write(fd, chunk); ++i) {
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  fw::SetFirmwareServer(server.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_TRUE(logged("failed to get remote version: Get \"" + server.url() +
                     "/tarvoFw.json\": the answer exceeds 65536 bytes, set to local mode"))
      << log();
  EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
  expectImages(testsupport::SmallFirmwareImages());
}

TEST_F(FwPackage, AServerThatAcceptsAndSendsNothingEndsInTheStallTimeAndTheStartGoesLocal) {
  const fw::Package stored = testsupport::StoreFirmwarePackage(".");
  fwtest::ScriptedServer server([](int, const std::string&) {});  // reads the request, answers nothing
  fw::SetFirmwareServer(server.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_TRUE(logged("failed to get remote version: Get \"" + server.url() +
                     "/tarvoFw.json\": no data received for 400ms, set to local mode"))
      << log();
  EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
  expectImages(testsupport::SmallFirmwareImages());
}

TEST_F(FwPackage, ASlowDownloadThatKeepsMovingIsNeverCut) {
  testsupport::StoreFirmwarePackage(".");
  const auto newer = testsupport::SmallFirmwareImages(11);
  const fw::Package published = make(newer, 6);
  const std::string enc(published.encrypted.begin(), published.encrypted.end());
  const std::string record = fw::VersionFileText(published.version);
  fwtest::ScriptedServer server([&](int fd, const std::string& request) {
    if (request.starts_with("GET /tarvoFw.json ")) {
      fwtest::ScriptedServer::Write(
          fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" + record);
      return;
    }
    fwtest::ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(enc.size()) + "\r\n\r\n");
    // Ten pieces, each well within the stall time of the last, the whole far longer than it.
    const std::size_t piece = enc.size() / 10 + 1;
    for (std::size_t at = 0; at < enc.size(); at += piece) {
      std::this_thread::sleep_for(150ms);
      fwtest::ScriptedServer::Write(fd, std::string_view(enc).substr(at, piece));
    }
  });
  fw::SetFirmwareServer(server.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_EQ(bytesOf(kPackage), published.encrypted);
  EXPECT_EQ(fileText(kVersionFile), record);
  expectImages(newer);
}

TEST_F(FwPackage, VersionRecordsAreReadWhateverTheLetterCaseOfTheirKeys) {
  ASSERT_TRUE(server_.ok());
  const fw::Package stored = testsupport::StoreFirmwarePackage(".");
  server_.SetFile("/tarvoFw.json", R"({"MODEL":"TARVO","build":1,"fwpackmd5":")" + stored.version.FwPackMd5 +
                                       R"(","fwVer":66305,"EXSDATACRC32":4,"unknown":[1,2]} trailing text)");
  fw::SetFirmwareServer(server_.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_EQ(server_.Gets("/tarvoFw.enc"), 0);
  fw::RemoteVersion want;
  want.Model = "TARVO";
  want.Build = 1;
  want.FwPackMd5 = stored.version.FwPackMd5;
  want.FwVer = 66305;
  want.ExSdataCrc32 = 4;
  EXPECT_EQ(fw::RemoteVer.Get(), want);
}

TEST_F(FwPackage, AVersionBodyThatIsNoRecordLeavesTheStoredPackagesRecord) {
  ASSERT_TRUE(server_.ok());
  const fw::Package stored = testsupport::StoreFirmwarePackage(".");
  // A server without the model's files: the version answer's status is not examined, its body
  // is read as a record.
  server_.SetStatus("/tarvoFw.json", 404);
  server_.SetStatus("/tarvoFw.enc", 404);
  fw::SetFirmwareServer(server_.url());

  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_EQ(count("failed to download firmware: bad status: 404 Not Found"), 2);
  EXPECT_EQ(bytesOf(kPackage), stored.encrypted);
  EXPECT_EQ(fileText(kVersionFile), fw::VersionFileText(stored.version));
  bool parseLogged = false;
  for (const auto& m : logMessages()) parseLogged = parseLogged || m.starts_with("failed to parse remote version: ");
  EXPECT_TRUE(parseLogged) << log();
  // The package download failed too, so the stored package's own record holds.
  EXPECT_EQ(fw::RemoteVer.Get(), stored.version);
}

TEST_F(FwPackage, DecryptionFailuresSayWhy) {
  const fw::Package stored = testsupport::StoreFirmwarePackage(".");
  const std::string good(stored.encrypted.begin(), stored.encrypted.end());
  const std::string key = testsupport::TestFirmwareKey();
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string otherKey = key;
  otherKey[0] = otherKey[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string package;  // "" for none at all
    std::string key;
    std::string error;  // "" for success
  };
  auto flip = [&](std::size_t at) {
    std::string s = good;
    s[at] ^= 0x40;
    return s;
  };
  const std::string authFailed = "error decrypting data: message authentication failed";
  const std::vector<Case> cases = {
      {"the package", good, key, ""},
      {"the key in capitals", good, upper, ""},
      {"11 bytes", good.substr(0, 11), key, "ciphertext too short"},
      {"a nonce and no tag", good.substr(0, 20), key, authFailed},
      {"a byte of the ciphertext changed", flip(good.size() / 2), key, authFailed},
      {"a byte of the nonce changed", flip(3), key, authFailed},
      {"a byte of the tag changed", flip(good.size() - 1), key, authFailed},
      {"another key", good, otherKey, authFailed},
      {"no key", good, "", "error decoding AES key: no key set (QUILLON_FW_KEY)"},
      {"a key one character short", good, key.substr(1),
       "error decoding AES key: the key has 63 characters, not 64 hexadecimal ones"},
      {"a key with a letter past f", good, "g" + key.substr(1),
       "error decoding AES key: character 1 is not a hexadecimal digit"},
      {"no package", "", key, "error reading encrypted file: open ./fws/tarvo/tarvoFw.enc: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.package.empty()) {
      fs::remove(kPackage);
    } else {
      ASSERT_FALSE(base::WriteFileAtomic(kPackage, c.package));
    }
    fw::aes256Key = c.key;
    auto plain = fw::DecryptZipFile(kPackage);
    EXPECT_EQ(ErrorText(plain), c.error);
    if (!c.error.empty() && !c.key.empty()) {
      EXPECT_EQ(ErrorText(plain).find(c.key.substr(1, 8)), std::string::npos);
    }
    if (c.error.empty() && plain) {
      EXPECT_EQ(*plain, fw::MakeZip(fw::ImageEntries(testsupport::SmallFirmwareImages())).value());
    }
  }
}

TEST_F(FwPackage, UnpackingKeepsEveryFileEntryAndFindsTheImagesOnlyAtTheRoot) {
  const auto images = testsupport::SmallFirmwareImages();
  {
    SCOPED_TRACE("images inside a folder");
    std::vector<fw::ZipEntry> entries = {{"fw/", {}}};
    for (auto e : fw::ImageEntries(images)) entries.push_back({"fw/" + e.name, e.data});
    entries.push_back({"notes.txt", {'h', 'i'}});
    ASSERT_FALSE(fw::UnzipToRAMFS(fw::MakeZip(entries).value()));
    fw::selectImages();
    EXPECT_EQ(fw::RamFS.size(), 6u);
    EXPECT_EQ(fw::RamFS.count("fw/"), 0u);
    EXPECT_EQ(fw::RamFS.at("fw/tarvoFw.bin"), images.fw.bytes);
    EXPECT_TRUE(fw::FwBuffer.empty() && fw::SlibBuffer.empty() && fw::MlibBuffer.empty() && fw::ExSlibBuffer.empty() &&
                fw::ExSdataBuffer.empty());
    EXPECT_TRUE(logged("Successfully unzipped 6 files to RAM file system"));
  }
  {
    SCOPED_TRACE("a second package without images after one with them");
    ASSERT_FALSE(fw::UnzipToRAMFS(fw::MakeZip(fw::ImageEntries(images)).value()));
    fw::selectImages();
    ASSERT_EQ(fw::FwBuffer.size(), 1000u);
    ASSERT_FALSE(fw::UnzipToRAMFS(fw::MakeZip({{"other.bin", {1, 2, 3}}}).value()));
    fw::selectImages();
    // The old views would point into contents that are gone.
    EXPECT_TRUE(fw::FwBuffer.empty());
    EXPECT_EQ(fw::RamFS.size(), 1u);
  }
  {
    SCOPED_TRACE("not a zip");
    EXPECT_EQ(ErrorText(fw::UnzipToRAMFS(std::vector<std::uint8_t>(100, 'x'))),
              "error creating zip reader: Not a zip archive");
  }
  {
    SCOPED_TRACE("an entry whose bytes do not match its CRC");
    const std::vector<std::uint8_t> data(5000, 'A');
    auto zip = fw::MakeZip({{"tarvoFw.bin", data}}, false).value();
    auto at = std::search(zip.begin(), zip.end(), data.begin(), data.begin() + 64);
    ASSERT_NE(at, zip.end());
    at[100] = 'B';
    EXPECT_EQ(ErrorText(fw::UnzipToRAMFS(zip)), "error reading file tarvoFw.bin in zip: CRC error");
  }
}

// A header may claim any length; what the unpacking holds follows the bytes the entry really has.
TEST_F(FwPackage, AnEntryClaimingGigabytesCostsOnlyWhatItHolds) {
  const std::vector<std::uint8_t> data(1000, 'A');
  for (std::uint32_t claim : {0xC0000000u, 0xFFFFFFFEu, 300u << 20}) {
    SCOPED_TRACE(claim);
    testsupport::Bytes zip = fw::MakeZip({{"tarvoFw.bin", data}}).value();
    const auto central = std::search(zip.begin(), zip.end(), std::begin("PK\x01\x02"), std::end("PK\x01\x02") - 1);
    ASSERT_NE(central, zip.end());
    testsupport::SetLe32(zip, 22, claim);  // the local header's length
    testsupport::SetLe32(zip, static_cast<std::size_t>(central - zip.begin()) + 24, claim);
    const long peakBefore = testsupport::ProcStatusKiB(getpid(), "VmHWM:");
    EXPECT_EQ(ErrorText(fw::UnzipToRAMFS(zip)),
              fmt::format("error reading file tarvoFw.bin in zip: 1000 of {} bytes", claim));
    EXPECT_LT(testsupport::ProcStatusKiB(getpid(), "VmHWM:") - peakBefore, 64 << 10);
  }
}

TEST_F(FwPackage, TheDecryptedZipIsWrittenOutWhenAsked) {
  testsupport::StoreFirmwarePackage(".");
  fw::writeDecryptedToLocal = true;
  ASSERT_FALSE(fw::CheckPackage()) << log();
  EXPECT_TRUE(logged("Writing firmware package to local file..."));
  EXPECT_EQ(bytesOf("firmware_package.bin"), fw::MakeZip(fw::ImageEntries(testsupport::SmallFirmwareImages())).value());
}

TEST(FwSettings, TheServerAddressGetsEachModelsFileNames) {
  for (const char* base : {"http://127.0.0.1:8000/fw", "http://127.0.0.1:8000/fw/"}) {
    fw::SetFirmwareServer(base);
    EXPECT_EQ(fw::remoteVersionURL.at("TARVO"), "http://127.0.0.1:8000/fw/tarvoFw.json");
    EXPECT_EQ(fw::remoteFwURL.at("TARVO"), "http://127.0.0.1:8000/fw/tarvoFw.enc");
    EXPECT_EQ(fw::remoteVersionURL.at("KRX540"), "http://127.0.0.1:8000/fw/krx540Fw.json");
    EXPECT_EQ(fw::remoteFwURL.at("OEM"), "http://127.0.0.1:8000/fw/oemFw.enc");
  }
  fw::SetFirmwareServer("");
  EXPECT_TRUE(fw::remoteVersionURL.empty());
  EXPECT_EQ(fw::LocalVersionPath("./fws/krx540/krx540Fw.enc"), "./fws/krx540/krx540Fw.json");
  EXPECT_EQ(fw::FirmwareEncryptedPathByModel.at("OEM"), "./fws/oem/oemFw.enc");
}

}  // namespace
