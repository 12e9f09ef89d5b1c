// The program's two modes as a user starts them: the window (default) and --headless.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/firmware.hpp"
#include "support/logfile.hpp"
#include "support/own_child.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

using testsupport::Child;
using testsupport::Eventually;
using namespace std::chrono_literals;

namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class Env {
 public:
  void set(const char* name, const char* value) {
    keep(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void keep(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ProgramWindow : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    args.insert(args.end(), {"--no-browser", "--workdir", work()});
    return std::make_unique<Child>(QUILLON_BIN, args, dir_.path());
  }
  std::string work() const { return dir_ / "work"; }
  // The working folder's log, checked by the program's own record rather than by its ports, which
  // other programs on this machine may hold.
  std::string log() const { return testsupport::LogText(work() + "/log"); }
  bool logHas(const std::string& message) const { return testsupport::LogHas(work() + "/log", message); }

  Env env_;
  testsupport::TempDir dir_{"program-window"};
};

TEST_F(ProgramWindow, ShowsTheWindowAndStartsNothingBeforeRun) {
  env_.set("QT_QPA_PLATFORM", "offscreen");
  auto child = start({});
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(child->Running()) << child->Stderr();
  // Every task that Run starts leaves its mark in the working folder (the log, the unpacked page);
  // only the folder's lock, taken at the very start, is there.
  ASSERT_TRUE(std::filesystem::is_directory(work()));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(work())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".quillon.lock"}) << "something ran before Run";
  EXPECT_EQ(child->Stderr().find("headless"), std::string::npos) << child->Stderr();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(ProgramWindow, WithoutADisplayTheWindowFailsWithStatusOneAndSaysWhy) {
  env_.set("DISPLAY", nullptr);
  env_.set("WAYLAND_DISPLAY", nullptr);
  env_.set("QT_QPA_PLATFORM", nullptr);
  auto child = start({});
  EXPECT_EQ(child->Wait(20000ms), 1) << child->Stderr();
  const std::string err = child->Stderr();
  EXPECT_NE(err.find("no Qt platform plugin could be initialized"), std::string::npos) << err;
  EXPECT_NE(err.find("The launcher window cannot start here; --headless runs without it"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(work() + "/log"));
}

TEST_F(ProgramWindow, HeadlessNeedsNoWindowToolkit) {
  // A platform that does not exist: any attempt to start the toolkit would end the program.
  env_.set("DISPLAY", nullptr);
  env_.set("WAYLAND_DISPLAY", nullptr);
  env_.set("QT_QPA_PLATFORM", "no-such-platform");
  testsupport::StoreFirmwarePackage(work());
  auto child = start({"--headless"});
  ASSERT_TRUE(Eventually([&] { return logHas("Try to listen on port :8888") || !child->Running(); }, 10000ms));
  ASSERT_TRUE(child->Running()) << child->Stderr();
  EXPECT_TRUE(logHas("Service started")) << log();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(ProgramWindow, RunStartsTheServiceAndTurnsToExitOnceItIsReady) {
  testsupport::StoreFirmwarePackage(work());
  Child child(WINDOW_CHILD_BIN, {"service", work()}, dir_.path());
  ASSERT_TRUE(Eventually([&] { return child.Stdout().find("caption Exit") != std::string::npos || !child.Running(); },
                         30000ms));
  ASSERT_EQ(child.Stdout(), "caption Exit\n") << child.Stderr();
  // Logged before the service took the log over, so on standard error.
  EXPECT_NE(child.Stderr().find("Run button clicked"), std::string::npos) << child.Stderr();
  EXPECT_TRUE(logHas("Log file opened")) << log();
  EXPECT_TRUE(logHas("Service started")) << log();
  EXPECT_TRUE(Eventually([&] { return log().find("Try to listen on port :") != std::string::npos; }, 5000ms)) << log();
}

// The display goes away while the service runs (the X server dies): the program ends at once,
// and the next start finds ports 3000 and 8888 free.
TEST_F(ProgramWindow, AWindowWhoseDisplayGoesAwayAfterRunEndsAndFreesItsPorts) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb binary at /usr/bin/Xvfb";
  // The server picks a free display number and writes it to its standard output.
  const std::string xdir = dir_ / "xvfb";
  std::filesystem::create_directories(xdir);
  Child xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, xdir);
  std::string display;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string out = xvfb.Stdout();
        if (out.find('\n') == std::string::npos) return false;
        display = ":" + out.substr(0, out.find('\n'));
        return true;
      },
      10000ms))
      << xvfb.Stderr();
  env_.set("DISPLAY", display.c_str());
  env_.set("WAYLAND_DISPLAY", nullptr);
  env_.set("QT_QPA_PLATFORM", "xcb");

  testsupport::StoreFirmwarePackage(work());
  Child child(WINDOW_CHILD_BIN, {"display", work()}, dir_.path());
  ASSERT_TRUE(Eventually([&] { return child.Stdout().find("caption Exit") != std::string::npos || !child.Running(); },
                         30000ms));
  ASSERT_EQ(child.Stdout(), "caption Exit\n") << child.Stderr();
  // Both listeners are up before the display goes.
  ASSERT_TRUE(testsupport::ConnectToChild(child, 8888, 10000ms)) << log();
  ASSERT_TRUE(Eventually([&] { return testsupport::HttpGet(3000, "/").first == 200; }, 10000ms)) << log();
  ASSERT_TRUE(testsupport::ListensInChild(child, 3000));

  xvfb.Signal(SIGKILL);
  EXPECT_EQ(xvfb.Wait(5000ms), 128 + SIGKILL);
  EXPECT_EQ(child.Wait(10000ms), 1) << "still running after its display went away\n" << child.Stderr();
  EXPECT_TRUE(testsupport::LoopbackPortFree(3000));
  EXPECT_TRUE(testsupport::LoopbackPortFree(8888));
  // The reason is in the log, after what the run had written.
  EXPECT_TRUE(logHas("Service started")) << log();
  EXPECT_NE(log().find("The X11 connection broke"), std::string::npos) << log() << child.Stderr();
}

}  // namespace
