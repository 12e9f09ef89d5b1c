#include "base/log.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "support/workdir.hpp"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { base::LogToStderr(); }
  std::vector<std::string> lines(const std::filesystem::path& p) {
    std::string all = base::ReadFile(p.string()).value();
    EXPECT_TRUE(all.empty() || all.back() == '\n') << "file must end with a whole line";
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  testsupport::TempDir tmp_{"log"};
  const std::filesystem::path dir_{tmp_.path()};
};

TEST_F(LogTest, FileLinesCarryMicrosecondsAndExactlyOneLineFeed) {
  auto path = (dir_ / "log").string();
  {
    std::ofstream old(path);
    old << std::string(100000, 'x') << "\nold run\n";
  }
  ASSERT_FALSE(base::LogToFile(path));
  base::logLine("Log file opened");
  base::logf("Received: {}\n", R"({"command":"x"})");
  base::logf("UpdateProgress:  {}", 40);
  base::logLine("two\n\n");

  auto got = lines(dir_ / "log");
  ASSERT_EQ(got.size(), 4u);  // the old run is gone
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)$)");
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < 4; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, prefix)) << got[i];
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Log file opened", R"(Received: {"command":"x"})",
                                                "UpdateProgress:  40", "two\\n"}));
}

// Whatever a quoted value holds, one logged event stays one line, and what it held can be read
// back from the escapes.
TEST_F(LogTest, ControlCharactersInAMessageAreWrittenEscapedOnItsOwnLine) {
  using namespace std::string_literals;
  struct Case {
    std::string message, logged;
  };
  const std::vector<Case> cases = {
      {"Unknown command: nope\nFAKE 2027/01/01 Service started",
       R"(Unknown command: nope\nFAKE 2027/01/01 Service started)"},
      {"a\rb\tc", "a\\rb\tc"},  // a tab breaks no line; the program's own lines hold some
      {"nul\0bell\a esc\x1b[2J del\x7f"s, R"(nul\x00bell\x07 esc\x1B[2J del\x7F)"},
      {"next \xC2\x85line, sep \xE2\x80\xA8 and \xE2\x80\xA9",
       R"(next \xC2\x85line, sep \xE2\x80\xA8 and \xE2\x80\xA9)"},
      // Printable text outside ASCII, and a lone lead byte, stay as they are.
      {"Kick \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xC2\xA0 \xE2", "Kick \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xC2\xA0 \xE2"},
  };
  auto path = (dir_ / "log").string();
  ASSERT_FALSE(base::LogToFile(path));
  for (const Case& c : cases) base::logf("{}", c.message);
  auto got = lines(dir_ / "log");
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].substr(got[i].find(' ', got[i].find(' ') + 1) + 1), cases[i].logged) << i;
  }
  // A quoted value has its tabs escaped too, and its escapes stay whole where it is cut.
  EXPECT_EQ(base::quoteForLog("name\twith\ttabs\n"), R"(name\twith\ttabs\n)");
  const std::string cut = base::quoteForLog(std::string(base::kLogQuote - 1, 'a') + "\n\n");
  EXPECT_EQ(cut, std::string(base::kLogQuote - 1, 'a') + R"(\n ... (4097 bytes))");
}

TEST_F(LogTest, StandardErrorLinesCarrySeconds) {
  auto path = (dir_ / "stderr").string();
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  base::LogToStderr();
  base::logLine("Run button clicked");
  ::dup2(saved, STDERR_FILENO);
  ::close(fd);
  ::close(saved);

  auto got = lines(dir_ / "stderr");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Run button clicked$)")))
      << got[0];
}

TEST_F(LogTest, LinesFromManyTasksNeverMix) {
  auto path = (dir_ / "log").string();
  ASSERT_FALSE(base::LogToFile(path));
  constexpr int kTasks = 8, kLines = 400;
  const std::string filler(300, 'y');
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([t, &filler] {
        for (int i = 0; i < kLines; ++i) base::logf("task {} line {} {}", t, i, filler);
      });
    }
  }
  auto got = lines(dir_ / "log");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kTasks * kLines));
  const std::regex whole(R"(^\S+ \S+ task \d line \d+ y{300}$)");
  for (const auto& l : got) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST_F(LogTest, UnopenableFileKeepsTheOldDestination) {
  base::Error err = base::LogToFile((dir_ / "missing" / "log").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
}

// The number at the end of each message ("line 17" -> 17), in file order.
std::vector<int> numbersOf(const std::vector<std::string>& got) {
  std::vector<int> out;
  for (const auto& l : got) out.push_back(std::stoi(l.substr(l.rfind(' ') + 1)));
  return out;
}

// The file's permission bits; Windows keeps none, and a file there counts as the user's own.
unsigned modeOf(const std::filesystem::path& p) {
#ifdef _WIN32
  return std::filesystem::exists(p) ? 0600u : 0u;
#else
  struct stat st {};
  return ::stat(p.string().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
#endif
}

TEST_F(LogTest, AStartKeepsThePreviousLogAsLog1ForOneUserOnly) {
  const auto log = dir_ / "log", previous = dir_ / "log.1";
  std::ofstream(previous, std::ios::binary) << "two runs ago\n";
  std::ofstream(log, std::ios::binary) << "the last run\n";
#ifndef _WIN32
  ::chmod(log.c_str(), 0644);
  const mode_t umask = ::umask(0);  // what the user's umask says must not matter
#endif
  base::Error err = base::StartLogFile(log.string());
#ifndef _WIN32
  ::umask(umask);
#endif
  ASSERT_FALSE(err) << err.message();
  base::logLine("Log file opened");

  EXPECT_EQ(base::ReadFile(previous.string()).value_or(""), "the last run\n");
  auto got = lines(log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with(" Log file opened")) << got[0];
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_EQ(modeOf(previous), 0600u);

  // The first start has nothing to keep; a plain LogToFile is private too.
  std::filesystem::remove(previous);
  const auto other = dir_ / "other";
  ASSERT_FALSE(base::StartLogFile(other.string()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.1"));
  ASSERT_FALSE(base::LogToFile(log.string()));
  EXPECT_EQ(modeOf(log), 0600u);
}

TEST_F(LogTest, AFullLogMovesToLog1AndANewOneBeginsWithoutSplittingALine) {
  struct Case {
    const char* name;
    std::size_t limit;
    int lines;
    std::size_t fill;  // bytes of each message before its number
  };
  const std::vector<Case> cases = {
      {"one rollover", 2000, 40, 30},
      {"many rollovers: only the last full file is kept", 1000, 300, 30},
      {"a line longer than the limit gets a file of its own", 100, 5, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const auto log = dir_ / "log", previous = dir_ / "log.1";
    ASSERT_FALSE(base::StartLogFile(log.string(), c.limit));
    for (int i = 0; i < c.lines; ++i) base::logf("{} line {}", std::string(c.fill, 'y'), i);
    base::LogToStderr();

    auto kept = lines(previous), now = lines(log);
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(now.empty());
    const std::regex whole(R"(^\S+ \S+ y+ line \d+$)");
    for (const auto& l : kept) EXPECT_TRUE(std::regex_match(l, whole)) << l;
    for (const auto& l : now) EXPECT_TRUE(std::regex_match(l, whole)) << l;
    // Every file stays within the limit unless one line alone is larger.
    const std::size_t lineSize = kept[0].size() + 1;
    if (lineSize <= c.limit) {
      EXPECT_LE(std::filesystem::file_size(log), c.limit);
      EXPECT_LE(std::filesystem::file_size(previous), c.limit);
      // log.1 was full: one more line would not have fitted.
      EXPECT_GT(std::filesystem::file_size(previous) + lineSize + 2, c.limit);
    } else {
      EXPECT_EQ(kept.size(), 1u);
      EXPECT_EQ(now.size(), 1u);
    }
    // The two files hold the last lines written, in order, none lost between them.
    std::vector<int> numbers = numbersOf(kept), after = numbersOf(now);
    numbers.insert(numbers.end(), after.begin(), after.end());
    ASSERT_EQ(numbers.back(), c.lines - 1);
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    EXPECT_EQ(modeOf(log), 0600u);
  }
}

TEST_F(LogTest, AFatalStartErrorGoesToStandardErrorAsWellAsTheLog) {
  const auto errPath = dir_ / "stderr";
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(errPath.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  // Still on standard error: said once there, not twice.
  base::LogToStderr();
  base::logFatal("before the file");
  ASSERT_FALSE(base::StartLogFile((dir_ / "log").string()));
  base::logFatal("listen tcp 127.0.0.1:3000: bind: Address already in use");
  base::LogToStderr();
  ::dup2(saved, STDERR_FILENO);
  ::close(fd);
  ::close(saved);

  auto err = lines(errPath);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_TRUE(err[0].ends_with(" before the file")) << err[0];
  EXPECT_EQ(err[1], "quillon: listen tcp 127.0.0.1:3000: bind: Address already in use");
  auto logged = lines(dir_ / "log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with(" listen tcp 127.0.0.1:3000: bind: Address already in use")) << logged[0];
}

}  // namespace
