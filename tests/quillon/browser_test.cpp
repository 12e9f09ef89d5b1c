#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "quillon/run.hpp"
#include "service/service.hpp"
#include "support/logfile.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"

using namespace std::chrono_literals;

namespace {

// Puts a fake URL handler first on PATH (or none at all) for the length of a test.
class BrowserStart : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ASSERT_FALSE(log_.error());
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  // A handler that records its arguments, then lingers like a browser that stays open.
  void installHandler() {
    std::string script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << dir_.path() << "/opened\nsleep 5\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  void noHandler() { ::setenv("PATH", (dir_ / "empty").c_str(), 1); }
  std::string log() { return log_.text(); }

  testsupport::TempDir dir_{"browser"};
  testsupport::LogFile log_{dir_ / "log"};
  std::string oldPath_;
};

TEST_F(BrowserStart, TheHandlerGetsThePageAddressAndIsNotWaitedFor) {
  installHandler();
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(quillon::openUrl(quillon::kPageUrl));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(dir_ / "opened"); }, 5000ms));
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return base::ReadFile(dir_ / "opened").value_or("") == "http://127.0.0.1:3000\n"; }, 2000ms));
}

TEST_F(BrowserStart, OpenWebPageSignalsLaunchOnlyWhenTheBrowserStarted) {
  // Started: the launch signal follows the ready signal after the three-second grace.
  installHandler();
  std::thread(quillon::openWebPage, true).detach();
  ASSERT_TRUE(service::OpenWebPageCh.send(true));
  auto readyAt = std::chrono::steady_clock::now();
  EXPECT_EQ(quillon::LaunchCh.recv_for(6s), true);
  EXPECT_GE(std::chrono::steady_clock::now() - readyAt, 2900ms);

  // Not startable: logged, and no launch signal.
  noHandler();
  std::thread(quillon::openWebPage, true).detach();
  ASSERT_TRUE(service::OpenWebPageCh.send(true));
  EXPECT_EQ(quillon::LaunchCh.recv_for(4500ms), std::nullopt);
  EXPECT_NE(log().find("Failed to open browser: exec: \"xdg-open\": No such file or directory"), std::string::npos)
      << log();
}

}  // namespace
