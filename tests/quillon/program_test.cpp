// The program as a user runs it: quillon --headless --no-browser --workdir DIR.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "support/firmware.hpp"
#include "support/logfile.hpp"
#include "support/own_child.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

using testsupport::Child;
using testsupport::Eventually;
using testsupport::ListenOnLoopback;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace {

class Program : public ::testing::Test {
 protected:
  // The program needs a firmware package: the one an earlier run would have stored.
  void SetUp() override { testsupport::StoreFirmwarePackage(dir_ / "work"); }

  std::unique_ptr<Child> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--headless", "--no-browser", "--workdir", dir_ / "work"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(QUILLON_BIN, args, dir_.path());
  }

  // Connects once `child`'s service listens on `port`; nothing when another program holds it.
  std::optional<WsClient> connect(const Child& child, std::uint16_t port) {
    return testsupport::ConnectToChild(child, port, 10000ms);
  }

  std::string logPath() const { return dir_ / "work/log"; }
  // The log's lines as written, date and time included.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::LogText(logPath()));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool logHas(const std::string& message) const { return testsupport::LogHas(logPath(), message); }
  // A line written before the service opened its log goes to standard error instead.
  bool loggedAnywhere(const Child& child, const std::string& message) const {
    return logHas(message) || child.Stderr().find(" " + message + "\n") != std::string::npos;
  }

  testsupport::TempDir dir_{"program"};
};

TEST_F(Program, ServesTheCommandServiceAndEndsOnSignalsWithStatusZero) {
  std::filesystem::create_directories(dir_ / "work");
  {
    std::ofstream old(dir_ / "work/log");
    old << "a line of an earlier run\n" << std::string(1 << 16, 'z') << "\n";
  }
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = start();
    auto client = connect(*child, 8888);
    ASSERT_TRUE(client) << child->Stderr();
    ASSERT_FALSE(client->Send(R"({"command":"nope","payload":""})"));
    EXPECT_EQ(client->Recv().value_or("none"), R"({"error":"Unknown command"})");
    child->Signal(sig);
    EXPECT_EQ(child->Wait(5000ms), 0) << "signal " << sig;
  }

  // The log of the last start holds only that run's lines, each in the file's format.
  auto lines = logLines();
  ASSERT_GE(lines.size(), 5u);
  const std::regex format(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} .*$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, format)) << l;
  // The web host starts beside the service; its first line may land anywhere among these.
  std::erase_if(lines, [](const std::string& l) { return l.ends_with(" Quillon web server"); });
  EXPECT_EQ(lines[0].substr(27), "Log file opened");
  EXPECT_EQ(lines[1].substr(27), "Service started");
  // The libraries are loaded, from an empty folder, before the device scan; listening comes last.
  auto at = [&](std::string_view m) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(m); }) -
           lines.begin();
  };
  const auto wave = at("error reading sample manifest file: open waveLib.json: No such file or directory");
  const auto scanning = at("Scanning device...");
  // The firmware package is settled first: here from the stored one, no server being set.
  EXPECT_EQ(at("Getting remote version..."), 2);
  EXPECT_EQ(at("Successfully unzipped 5 files to RAM file system") + 1, at("Parsing factory lib"));
  EXPECT_EQ(at("Parsing factory lib") + 1, wave);
  EXPECT_LT(wave, scanning);
  EXPECT_LT(scanning, at("Try to listen on port :8888"));
  EXPECT_TRUE(logHas("Try to listen on port :8888"));
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with("Log file opened"); }),
      1);
  // The run before is kept as log.1, and only that one.
  const std::string previous = testsupport::LogText(dir_ / "work/log.1");
  EXPECT_NE(previous.find(" Log file opened\n"), std::string::npos) << previous;
  EXPECT_EQ(previous.find("a line of an earlier run"), std::string::npos);
  // The default library image was read: its dump names the first factory kit.
  EXPECT_NE(base::ReadFile(dir_ / "work/lib.json").value_or("").find("\"Name\": \"PR001ROCK\""), std::string::npos);
}

TEST_F(Program, ScansTheSystemsPortsOnceBeforeListening) {
  auto child = start();
  auto client = connect(*child, 8888);
  ASSERT_TRUE(client) << child->Stderr();
  auto messages = testsupport::LogMessagesIn(logPath());
  // The web host's task starts beside the service and may log anywhere in its sequence.
  std::erase(messages, "Quillon web server");
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  const auto scanning = at("Scanning device...");
  const auto listening = at("Try to listen on port :8888");
  ASSERT_LT(scanning, listening);
  ASSERT_LT(scanning + 1, listening);
  ASSERT_TRUE(messages[scanning + 1].starts_with("ports [")) << messages[scanning + 1];
  // The scan ends with the port closed, whatever it found, and only once.
  EXPECT_EQ(messages[listening - 1], "Closing serial port...");
  EXPECT_EQ(std::count(messages.begin(), messages.begin() + listening, "Scanning device..."), 1);
  // Names without a USB mark (this machine's ttyS ports) are never opened.
  const std::string& ports = messages[scanning + 1];
  const bool anyCandidate = ports.find("usb") != std::string::npos || ports.find("USB") != std::string::npos ||
                            ports.find("ACM") != std::string::npos || ports.find("COM") != std::string::npos;
  if (!anyCandidate) {
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Opening serial port:"); }),
              0);
  }
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(Program, ListensOnTheNextPortWhen8888IsTaken) {
  const int blocker = ListenOnLoopback(8888);
  ASSERT_GE(blocker, 0) << "port 8888 is busy";

  auto child = start();
  auto client = connect(*child, 8889);
  ASSERT_TRUE(client) << child->Stderr();
  ASSERT_FALSE(client->Send(R"({"command":"nope"})"));
  EXPECT_EQ(client->Recv().value_or("none"), R"({"error":"Unknown command"})");
  EXPECT_TRUE(logHas("Try to listen on port :8888"));
  EXPECT_TRUE(logHas("Error:  listen tcp 127.0.0.1:8888: bind: Address already in use"));
  EXPECT_TRUE(logHas("Try to listen on port :8889"));
  ::close(blocker);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(Program, TheWatchdogEndsTheProgramOnceTheLastPageHasGone) {
  auto child = start();
  {
    auto first = connect(*child, 8888);
    ASSERT_TRUE(first) << child->Stderr();
    ASSERT_TRUE(Eventually([&] { return logHas("Opened web page"); }, 5000ms));
    // A reload: the page goes and comes back within the grace time.
  }
  std::this_thread::sleep_for(1500ms);
  auto second = connect(*child, 8888);
  ASSERT_TRUE(second);
  std::this_thread::sleep_for(4000ms);
  EXPECT_TRUE(child->Running()) << "a page reconnected within the grace time";

  second.reset();
  auto closedAt = std::chrono::steady_clock::now();
  auto status = child->Wait(10000ms);
  auto took = std::chrono::steady_clock::now() - closedAt;
  EXPECT_EQ(status, 0);
  EXPECT_GE(took, 2500ms);  // three one-second checks at least
  EXPECT_TRUE(logHas("Ws connection count is 0, exit"));
}

TEST_F(Program, KeepsRunningWhileNoPageHasEverConnected) {
  auto child = start();
  ASSERT_TRUE(Eventually([&] { return logHas("Try to listen on port :8888"); }, 10000ms));
  std::this_thread::sleep_for(5500ms);
  EXPECT_TRUE(child->Running());
  EXPECT_NE(child->Stdout().find("Quillon is running"), std::string::npos) << child->Stdout();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(Program, ALogFileThatCannotBeOpenedEndsTheStartWithStatusOne) {
  std::filesystem::create_directories(dir_ / "work/log");  // a folder where the file should be
  auto child = start();
  EXPECT_EQ(child->Wait(10000ms), 1);
  // One line, in the logger's format for standard error (the file never opened).
  const std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error opening file: open log: Is a directory\n)");
  EXPECT_TRUE(std::regex_search(child->Stderr(), line)) << child->Stderr();
  EXPECT_EQ(child->Stderr().find("Error opening file"), std::string::npos) << child->Stderr();
}

TEST_F(Program, AFreshWorkingFolderGetsThePageServedOnPort3000) {
  const std::string page = dir_ / "work/build/build";
  auto child = start();
  std::pair<int, std::string> root;
  ASSERT_TRUE(Eventually([&] { return (root = testsupport::HttpGet(3000, "/")).first == 200; }, 10000ms))
      << child->Stderr();
  ASSERT_TRUE(testsupport::ListensInChild(*child, 3000));
  EXPECT_EQ(root.second, base::ReadFile(page + "/index.html").value_or("missing"));
  EXPECT_NE(root.second.find("<title>Quillon</title>"), std::string::npos);
  // The bundle the index names is served too; a path of no file is not the index.
  std::smatch script;
  ASSERT_TRUE(std::regex_search(root.second, script, std::regex("src=\"(/static/js/[^\"]+)\"")));
  auto bundle = testsupport::HttpFetch(3000, "GET", script[1]);
  EXPECT_EQ(bundle.status, 200);
  EXPECT_EQ(bundle.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(testsupport::HttpGet(3000, "/kits/1").first, 404);
  EXPECT_TRUE(logHas("Quillon web server") || child->Stderr().find("Quillon web server") != std::string::npos);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(Program, TheNextRunOverwritesTheUnpackedPageAndKeepsOtherFiles) {
  const std::string page = dir_ / "work/build/build";
  std::filesystem::create_directories(page);
  std::ofstream(page + "/index.html") << "a page from an earlier run";
  std::ofstream(dir_ / "work/build/notes.txt") << "mine";
  auto child = start();
  ASSERT_TRUE(Eventually([&] { return testsupport::HttpGet(3000, "/").first == 200; }, 10000ms)) << child->Stderr();
  ASSERT_TRUE(testsupport::ListensInChild(*child, 3000));
  EXPECT_NE(testsupport::HttpGet(3000, "/").second.find("<title>Quillon</title>"), std::string::npos);
  EXPECT_NE(base::ReadFile(page + "/index.html").value_or("").find("<title>Quillon</title>"), std::string::npos);
  EXPECT_EQ(base::ReadFile(dir_ / "work/build/notes.txt").value_or(""), "mine");
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(5000ms), 0);
}

TEST_F(Program, Port3000TakenEndsTheProgramWithStatusOneAfterUnpacking) {
  const int blocker = ListenOnLoopback(3000);
  ASSERT_GE(blocker, 0) << "port 3000 is busy";

  auto child = start();
  EXPECT_EQ(child->Wait(10000ms), 1);
  ::close(blocker);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "work/build/build/index.html"));
  // The line goes to the log file or, before the service opened it, to standard error.
  const std::string message = "listen tcp 127.0.0.1:3000: bind: Address already in use";
  EXPECT_TRUE(loggedAnywhere(*child, message)) << child->Stderr();
  // Whoever started it sees why, wherever the log was.
  EXPECT_NE(child->Stderr().find(message + "\n"), std::string::npos) << child->Stderr();
}

TEST_F(Program, NoPortForTheServiceEndsAHeadlessStartWithStatusOneAndSaysSo) {
  std::vector<int> blockers;
  for (std::uint16_t port = 8888; port <= 8892; ++port) {
    blockers.push_back(ListenOnLoopback(port));
    ASSERT_GE(blockers.back(), 0) << "port " << port << " is busy";
  }
  auto child = start();
  EXPECT_EQ(child->Wait(15000ms), 1);
  for (int fd : blockers) ::close(fd);
  const std::string message = "no port for the command service: 8888 to 8892 are all taken";
  EXPECT_TRUE(logHas(message));
  EXPECT_NE(child->Stderr().find("quillon: " + message + "\n"), std::string::npos) << child->Stderr();
}

TEST_F(Program, AnUnpackFolderThatCannotBeMadeEndsTheProgramWithStatusOne) {
  std::filesystem::create_directories(dir_ / "work");
  std::ofstream(dir_ / "work/build") << "a file where the page's folder goes";
  auto child = start();
  EXPECT_EQ(child->Wait(10000ms), 1);
  // The fixed text runs straight into the error, with no space between them.
  const std::string message = "Failed to create build directory:mkdir ./build: Not a directory";
  EXPECT_TRUE(loggedAnywhere(*child, message)) << child->Stderr();
}

TEST_F(Program, WithoutAFirmwareServerOrAStoredPackageTheStartEndsWithStatusOneAndSaysWhatIsMissing) {
  std::filesystem::remove_all(dir_ / "work/fws");
  auto child = start();
  EXPECT_EQ(child->Wait(10000ms), 1);
  const std::string missing =
      "no firmware server configured (QUILLON_FW_SERVER) and no stored package at ./fws/tarvo/tarvoFw.enc";
  EXPECT_TRUE(logHas(missing));
  EXPECT_TRUE(logHas("failed to unzip firmware package: error creating zip reader: Not a zip archive"));
  EXPECT_NE(child->Stderr().find(missing + "\n"), std::string::npos) << child->Stderr();
  EXPECT_FALSE(logHas("Parsing factory lib"));
}

TEST_F(Program, AStoredPackageThatDoesNotDecryptEndsTheStartWithStatusOne) {
  struct Case {
    const char* name;
    std::string package;
    const char* logged;
  };
  auto stored = base::ReadFile(dir_ / "work/fws/tarvo/tarvoFw.enc").value();
  std::string flipped = stored;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::vector<Case> cases = {
      {"garbage", std::string(4096, 'g'),
       "failed to decrypt firmware file: error decrypting data: message authentication failed"},
      {"one byte changed", flipped,
       "failed to decrypt firmware file: error decrypting data: message authentication failed"},
      {"under 12 bytes", "short", "failed to decrypt firmware file: ciphertext too short"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(dir_ / "work/fws/tarvo/tarvoFw.enc", c.package)) << c.name;
    auto child = start();
    EXPECT_EQ(child->Wait(10000ms), 1) << c.name;
    EXPECT_TRUE(logHas(c.logged)) << c.name;
    EXPECT_TRUE(logHas("failed to unzip firmware package: error creating zip reader: Not a zip archive")) << c.name;
    // A server is not what is missing here.
    EXPECT_EQ(child->Stderr().find("no stored package"), std::string::npos) << c.name;
    EXPECT_NE(child->Stderr().find(
                  "quillon: failed to unzip firmware package: error creating zip reader: Not a zip archive\n"),
              std::string::npos)
        << c.name << child->Stderr();
  }
}

// Every file below `dir` with its content, so that a test sees whether anything was written.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().string()] = base::ReadFile(e.path().string()).value_or("<unreadable>");
  }
  return files;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets (or with nullptr unsets) an environment variable for the children started meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(Program, ASecondStartInTheSameFolderWritesNothingAndSaysWhereTheFirstRuns) {
  auto first = start();
  auto client = connect(*first, 8888);
  ASSERT_TRUE(client) << first->Stderr();
  ASSERT_TRUE(Eventually([&] { return testsupport::HttpGet(3000, "/").first == 200; }, 10000ms));
  const auto before = snapshot(dir_ / "work");
  ASSERT_TRUE(before.contains(dir_ / "work/lib.json"));

  const std::string said = "quillon: Quillon already runs in " + (dir_ / "work") + " (process " +
                           std::to_string(first->Pid()) + "); its page is at http://127.0.0.1:3000\n";
  // Headless, and with a window but no display to show its dialog on: standard error says it.
  ScopedEnv noDisplay("DISPLAY", nullptr), noWayland("WAYLAND_DISPLAY", nullptr), noQpa("QT_QPA_PLATFORM", nullptr);
  const std::vector<std::vector<std::string>> seconds = {
      {"--headless", "--no-browser", "--workdir", dir_ / "work"},
      {"--no-browser", "--workdir", dir_ / "work"},
      {"--headless", "--demo", "--workdir", dir_ / "work"},
  };
  for (const auto& args : seconds) {
    Child second(QUILLON_BIN, args, dir_.path());
    EXPECT_EQ(second.Wait(10000ms), 1) << args[0];
    EXPECT_EQ(second.Stderr(), said) << args[0];
    EXPECT_EQ(snapshot(dir_ / "work"), before) << args[0];
  }
  // The first goes on serving.
  ASSERT_FALSE(client->Send(R"({"command":"nope","payload":""})"));
  EXPECT_EQ(client->Recv().value_or("none"), R"({"error":"Unknown command"})");
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(5000ms), 0);

  // Its end, however it came, frees the folder.
  auto third = start();
  EXPECT_TRUE(connect(*third, 8888)) << third->Stderr();
  third->Signal(SIGKILL);
  third->Wait(5000ms);
  auto fourth = start();
  EXPECT_TRUE(connect(*fourth, 8888)) << fourth->Stderr();
  fourth->Signal(SIGTERM);
  EXPECT_EQ(fourth->Wait(5000ms), 0);
}

TEST_F(Program, WithoutWorkdirItWorksInAFolderOfItsOwnMadeForItsUserOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> xdgDataHome;  // nothing: unset
    std::vector<std::string> args;
    std::string expected;           // the working folder, under the test's folder
    std::vector<std::string> made;  // folders the start must have made 0700
  };
  const std::string root = dir_.path();
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME set", root + "/xdg", {}, "xdg/quillon", {"xdg", "xdg/quillon"}},
      {"XDG_DATA_HOME unset",
       std::nullopt,
       {},
       "home/.local/share/quillon",
       {"home", "home/.local", "home/.local/share", "home/.local/share/quillon"}},
      {"XDG_DATA_HOME relative is ignored", "xdg-relative", {}, "home/.local/share/quillon", {}},
      {"--workdir made when missing",
       std::nullopt,
       {"--workdir", root + "/given/deeper"},
       "given/deeper",
       {"given", "given/deeper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", (root + "/home").c_str());
    ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome ? c.xdgDataHome->c_str() : nullptr);
    std::vector<std::string> args = {"--headless", "--no-browser", "--demo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string started = root + "/started-" + std::to_string(&c - cases.data());
    std::filesystem::create_directories(started);
    {
      Child child(QUILLON_BIN, args, started);
      ASSERT_TRUE(connect(child, 8888)) << child.Stderr();
      child.Signal(SIGTERM);
      EXPECT_EQ(child.Wait(5000ms), 0);
    }
    const std::string work = root + "/" + c.expected;
    EXPECT_TRUE(testsupport::LogHas(work + "/log", "Service started"));
    EXPECT_EQ(modeOf(work + "/log"), 0600u);
    EXPECT_TRUE(std::filesystem::exists(work + "/lib.json"));
    for (const auto& folder : c.made) EXPECT_EQ(modeOf(root + "/" + folder), 0700u) << folder;
    // The folder it was started in (which holds only the child's output here) gets none of it.
    for (const char* name : {"log", "lib.json", "build", "fws", ".demoFwKey", ".quillon.lock"}) {
      EXPECT_FALSE(std::filesystem::exists(started + "/" + name)) << name;
    }
  }
}

// The mode the service reports, polled as the page does (faster, to keep the test short).
std::string modeOf(WsClient& client) {
  if (client.Send(R"({"command":"getDevStatus","payload":""})")) return "<send failed>";
  auto reply = client.Recv(10000ms);
  if (!reply) return "<no reply>";
  static const std::regex mode(R"re(\\"mode\\":\\"([a-z]*)\\")re");
  std::smatch m;
  return std::regex_search(*reply, m, mode) ? m[1].str() : "<" + *reply + ">";
}

bool modeBecomes(WsClient& client, const std::string& want, std::string& last) {
  return Eventually([&] { return (last = modeOf(client)) == want; }, 20000ms);
}

TEST_F(Program, DemoStatusFollowsTheSimulatedModuleThroughBothSwitches) {
  std::filesystem::remove_all(dir_ / "work/fws");  // the demo brings its own firmware server
  auto child = start({"--demo"});
  auto client = connect(*child, 8888);
  ASSERT_TRUE(client) << child->Stderr();
  EXPECT_TRUE(logHas("Load local mode: false"));
  EXPECT_TRUE(logHas("Successfully unzipped 5 files to RAM file system"));
  std::string last;
  ASSERT_TRUE(modeBecomes(*client, "normal", last)) << last;

  ASSERT_FALSE(client->Send(R"({"command":"setDeviceMode","payload":"download"})"));
  ASSERT_TRUE(modeBecomes(*client, "download", last)) << last;
  EXPECT_TRUE(logHas("MIDI OUT  [Midi Through:Midi Through Port-0 14:0 TARVO:TARVO MIDI 1 20:0]"));

  ASSERT_FALSE(client->Send(R"({"command":"setDeviceMode","payload":"normal"})"));
  ASSERT_TRUE(modeBecomes(*client, "normal", last)) << last;
  EXPECT_TRUE(logHas("setMode to normal"));
  EXPECT_FALSE(logHas("ActiveUpdate ignored: one or more firmware versions are zero"));
  // Printed once the launch has settled, a few seconds after the start.
  EXPECT_TRUE(
      Eventually([&] { return child->Stdout().find("with the simulated drum module") != std::string::npos; }, 10000ms));
  EXPECT_NE(child->Stdout().find("The page is at http://127.0.0.1:3000."), std::string::npos) << child->Stdout();

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(5000ms), 0);
}

// The check every program test makes: a listener is its child's only when the child (or a
// process the child started) holds it.
TEST(OwnChild, AListenerCountsOnlyForTheProcessThatHoldsItAndItsParents) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not passed on to `other`
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  EXPECT_EQ(testsupport::ListenerNotOf(::getpid(), port), "");
  EXPECT_EQ(testsupport::ListenerNotOf(::getppid(), port), "");  // a parent of the holder
  const testsupport::TempDir tmp("own-child");
  Child other("/bin/sleep", {"30"}, tmp.path());
  EXPECT_NE(testsupport::ListenerNotOf(other.Pid(), port).find("is held by process " + std::to_string(::getpid())),
            std::string::npos)
      << testsupport::ListenerNotOf(other.Pid(), port);
  ::close(fd);
  EXPECT_EQ(testsupport::ListenerNotOf(::getpid(), port), "nothing listens on port " + std::to_string(port));
}

TEST(ProgramFlags, HelpAndVersion) {
  const testsupport::TempDir tmp("flags");
  const std::string& dir = tmp.path();
  {
    Child c(QUILLON_BIN, {"--version"}, dir);
    EXPECT_EQ(c.Wait(5000ms), 0);
    EXPECT_EQ(c.Stdout(), "quillon 0.0.1\n");
  }
  {
    Child c(QUILLON_BIN, {"--help"}, dir);
    EXPECT_EQ(c.Wait(5000ms), 0);
    for (const char* flag : {"--headless", "--no-browser", "--workdir", "--version"}) {
      EXPECT_NE(c.Stdout().find(flag), std::string::npos) << flag;
    }
  }
  // Usage errors end with status 2, after saying what was wrong.
  const std::vector<std::vector<std::string>> misuses = {
      {"--bogus"}, {"stray"}, {"--workdir"}, {"--no-browser", "--workdir", "a", "b"}};
  for (const auto& args : misuses) {
    Child c(QUILLON_BIN, args, dir);
    EXPECT_EQ(c.Wait(5000ms), 2) << args[0];
    EXPECT_FALSE(c.Stderr().empty()) << args[0];
  }
}

}  // namespace
