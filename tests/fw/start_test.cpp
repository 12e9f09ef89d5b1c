// The program's start against a firmware server that publishes a package it must not store: it
// serves every time with the good package it holds.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "fw/firmware.hpp"
#include "fw/packmaker.hpp"
#include "fw_server.hpp"
#include "service/command.hpp"
#include "support/ask.hpp"
#include "support/firmware.hpp"
#include "support/logfile.hpp"
#include "support/own_child.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"

using namespace std::chrono_literals;

namespace {

// The environment variable for the children started while alive.
class ServerSetting {
 public:
  explicit ServerSetting(const std::string& url) { ::setenv(fw::kServerVariable, url.c_str(), 1); }
  ~ServerSetting() { ::unsetenv(fw::kServerVariable); }
};

TEST(FirmwareStart, BuildOneThenBuildTwoUnderAnotherKeyThenNoServerEachStartServesBuildOne) {
  testsupport::TempDir dir("fwstart");
  const std::string work = dir / "work";
  const std::string package = work + "/fws/tarvo/tarvoFw.enc";
  const std::string versionFile = work + "/fws/tarvo/tarvoFw.json";
  const fw::Package one =
      fw::MakePackage(testsupport::SmallFirmwareImages(1), testsupport::TestFirmwareKey(), 1).value();
  const fw::Package two = fw::MakePackage(testsupport::SmallFirmwareImages(2), fw::RandomKeyHex().value(), 2).value();
  const std::string oneBytes(one.encrypted.begin(), one.encrypted.end());

  // What a page is told of the package's versions, from the started program.
  auto startAndAsk = [&](const char* what) -> std::string {
    SCOPED_TRACE(what);
    testsupport::Child child(QUILLON_BIN, {"--headless", "--no-browser", "--workdir", work}, dir.path());
    auto page = testsupport::ConnectToChild(child, 8888, 20000ms);
    if (!page) {
      ADD_FAILURE() << "no service: " << child.Stderr() << testsupport::LogText(work + "/log");
      return "";
    }
    fw::DeviceVersion v;
    EXPECT_FALSE(base::json::DecodeOver(testsupport::Ask(*page, "getFwVersion"), v));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(5000ms), 0);
    EXPECT_EQ(base::ReadFile(package).value_or(""), oneBytes);
    EXPECT_EQ(base::ReadFile(versionFile).value_or(""), fw::VersionFileText(one.version));
    return fmt::format("{} {} {} {} {}", v.RemoteFwVer, v.RemoteSlibVer, v.RemoteMlibVer, v.RemoteExSlibVer,
                       v.RemoteExSdataVer) +
           (child.Stderr().find("Discarded the firmware package") != std::string::npos ? " discarded" : "");
  };
  const std::string buildOne = fmt::format("{} {} {} {} {}", one.version.FwVer, one.version.SlibVer,
                                           one.version.MlibVer, one.version.ExSlibVer, one.version.ExSdataVer);
  {
    fwtest::Publisher server;
    ASSERT_TRUE(server.ok());
    ServerSetting setting(server.url());
    server.Publish(one);
    EXPECT_EQ(startAndAsk("build 1, good"), buildOne);
    server.Publish(two);
    EXPECT_EQ(startAndAsk("build 2 under another key"), buildOne + " discarded");
    EXPECT_TRUE(testsupport::LogHas(work + "/log",
                                    "failed to download firmware: failed to check firmware: error "
                                    "decrypting data: message authentication failed"));
    EXPECT_TRUE(testsupport::LogHas(work + "/log", "Successfully unzipped 5 files to RAM file system"));
  }
  ServerSetting gone("http://127.0.0.1:9");  // nothing answers there
  EXPECT_EQ(startAndAsk("no server"), buildOne);
  EXPECT_TRUE(testsupport::LogHas(work + "/log", "Load local mode: true"));
}

}  // namespace
