#include "base/log.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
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

}  // namespace
