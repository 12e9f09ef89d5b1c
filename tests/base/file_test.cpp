#include "base/file.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "base/log.hpp"
#include "support/file_faults.hpp"
#include "support/logfile.hpp"
#include "support/workdir.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  const testsupport::TempDir tmp("file");
  const fs::path dir = tmp.path();
  auto path = (dir / "slib.json").string();

  ASSERT_FALSE(base::WriteFileAtomic(path, std::string(1 << 20, 'a')));
  ASSERT_FALSE(base::WriteFileAtomic(path, "short"));
  EXPECT_EQ(base::ReadFile(path).value(), "short");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"slib.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A folder we cannot write into: the old file stays as it was.
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(base::WriteFileAtomic(path, "new"));
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(base::ReadFile(path).value(), "short");
  }
  // Writing over a folder fails at the rename and cleans up.
  fs::create_directories(dir / "sub");
  EXPECT_TRUE(base::WriteFileAtomic((dir / "sub").string(), "x"));
  EXPECT_EQ(entries(dir).size(), 2u);
}

TEST(ReadFile, MissingFileIsAnError) {
  auto r = base::ReadFile("/nonexistent/quillon/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /nonexistent/quillon/file: No such file or directory");
}

// ---- commits of several files

using Files = std::map<std::string, std::string>;  // name -> content; absent files are not listed

Files folderFiles(const fs::path& dir) {
  Files files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    files[name] = base::ReadFile((dir / name).string()).value_or("<unreadable>");
  }
  return files;
}

void writeFiles(const fs::path& dir, const Files& files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [name, content] : files) ASSERT_FALSE(base::WriteFileAtomic((dir / name).string(), content));
}

// The files in a folder of their own, which writeFiles empties, with the log beside it.
class FileCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(log_.error()); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string journal() const { return path(".commit.json"); }

  // Replaces two files, appends to one, and makes two that did not exist (one whole, one by
  // appending to nothing).
  base::FileCommit& plan(base::FileCommit& commit) {
    return commit.Replace(path("index.json"), kNewIndex)
        .Append(path("data"), 40, {std::string_view(kAppended).substr(0, 10), std::string_view(kAppended).substr(10)})
        .Replace(path("slib.json"), "new lib")
        .Replace(path("fresh.json"), "fresh")
        .Append(path("log.bin"), 0, "abc");
  }

  // The calls of the file layer that the plan makes, from the old files, when nothing fails.
  void countCalls(long& calls) {
    writeFiles(dir_, old_);
    testsupport::FileFaults count;
    base::FileCommit commit(journal());
    ASSERT_FALSE(plan(commit).Run());
    calls = count.calls();
  }

  static inline const std::string kNewIndex = "new index";
  static inline const std::string kAppended = std::string(30, 'N');
  const Files old_{{"index.json", "old index"}, {"data", std::string(40, 'o')}, {"slib.json", "old lib"}};
  const Files new_{{"index.json", kNewIndex},
                   {"data", std::string(40, 'o') + kAppended},
                   {"slib.json", "new lib"},
                   {"fresh.json", "fresh"},
                   {"log.bin", "abc"}};
  testsupport::TempDir tmp_{"commit"};
  const fs::path dir_{tmp_ / "files"};
  testsupport::LogFile log_{tmp_ / "log"};
};

TEST_F(FileCommitTest, ChangesEveryFileAndLeavesNothingBehind) {
  writeFiles(dir_, old_);
  base::FileCommit commit(journal());
  ASSERT_FALSE(plan(commit).Run());
  EXPECT_EQ(folderFiles(dir_), new_);
  struct stat st {};
  ASSERT_EQ(::stat(path("fresh.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(base::RecoverFiles(journal()));  // nothing to recover
  EXPECT_EQ(folderFiles(dir_), new_);
}

// A crash after any number of the layer's system calls, then the next start's recovery: the
// files are all old up to the commit point and all new from it on, and nothing else is left.
TEST_F(FileCommitTest, ACrashAtAnyStepLeavesTheOldOrTheNewSetAfterRecovery) {
  long steps = 0;
  ASSERT_NO_FATAL_FAILURE(countCalls(steps));
  ASSERT_GT(steps, 10);
  std::optional<long> firstNew;
  for (long at = 0; at <= steps; ++at) {
    SCOPED_TRACE("crash at call " + std::to_string(at));
    writeFiles(dir_, old_);
    bool ran = false;
    {
      testsupport::FileFaults crash(at, true);
      base::FileCommit commit(journal());
      ran = !plan(commit).Run();
    }
    if (ran) {
      // Only the journal's removal may be missing, which the recovery makes up for.
      Files files = folderFiles(dir_);
      files.erase(".commit.json");
      EXPECT_EQ(files, new_) << "a commit that succeeded";
    }
    ASSERT_FALSE(base::RecoverFiles(journal()));
    const Files after = folderFiles(dir_);
    const bool isOld = after == old_, isNew = after == new_;
    ASSERT_TRUE(isOld || isNew) << "a mix of old and new files";
    if (isNew && !firstNew) firstNew = at;
    if (isOld) {
      EXPECT_FALSE(firstNew) << "old again after new from call " << *firstNew;
    }
  }
  ASSERT_TRUE(firstNew);
  EXPECT_GT(*firstNew, 0);
}

// One call fails and the rest work: a failed Run has already put the old files back, unless it
// failed after the commit point, when its journal is left for the recovery to finish.
TEST_F(FileCommitTest, AFailureAtAnyStepIsUndoneOrFinishedByRecovery) {
  long steps = 0;
  ASSERT_NO_FATAL_FAILURE(countCalls(steps));
  int undone = 0;
  for (long at = 0; at < steps; ++at) {
    SCOPED_TRACE("failure at call " + std::to_string(at));
    writeFiles(dir_, old_);
    base::Error err;
    std::string failedPath;
    {
      testsupport::FileFaults fault(at, false);
      base::FileCommit commit(journal());
      err = plan(commit).Run();
      failedPath = commit.FailedPath();
    }
    const Files after = folderFiles(dir_);
    if (!err) {
      Files files = after;
      files.erase(".commit.json");  // a journal that could not be removed is harmless
      EXPECT_EQ(files, new_);
    } else if (!after.contains(".commit.json")) {
      EXPECT_EQ(after, old_) << err.message();
      EXPECT_NE(err.message().find("Input/output error"), std::string::npos) << err.message();
      ++undone;
    }
    ASSERT_FALSE(base::RecoverFiles(journal()));
    const Files recovered = folderFiles(dir_);
    EXPECT_TRUE(recovered == old_ || recovered == new_) << err.message();
  }
  EXPECT_GT(undone, 5);
}

TEST_F(FileCommitTest, RefusesBeforeTouchingAnyFile) {
  writeFiles(dir_, old_);
  struct Case {
    const char* what;
    std::function<void(base::FileCommit&)> plan;
    std::string failedPath;
    std::string message;
  };
  fs::create_directories(dir_ / "folder");
  const Files before = folderFiles(dir_);
  const std::vector<Case> cases = {
      {"append past the end", [&](base::FileCommit& c) { c.Replace(path("index.json"), "x").Append(path("data"), 41, "y"); },
       path("data"), "append to " + path("data") + ": the file holds 40 bytes, fewer than 41"},
      {"append to no file", [&](base::FileCommit& c) { c.Append(path("none"), 1, "y"); }, path("none"),
       "append to " + path("none") + ": the file holds 0 bytes, fewer than 1"},
      {"a folder in the way", [&](base::FileCommit& c) { c.Replace(path("index.json"), "x").Replace(path("folder"), "y"); },
       path("folder"), "replace " + path("folder") + ": Is a directory"},
      {"one file twice", [&](base::FileCommit& c) { c.Replace(path("index.json"), "x").Append(path("index.json"), 0, "y"); },
       path("index.json"), "change " + path("index.json") + ": named twice in one commit"},
  };
  for (const auto& c : cases) {
    base::FileCommit commit(journal());
    c.plan(commit);
    EXPECT_EQ(commit.Run().message(), c.message) << c.what;
    EXPECT_EQ(commit.FailedPath(), c.failedPath) << c.what;
    EXPECT_EQ(folderFiles(dir_), before) << c.what;
  }
}

// A journal left by an earlier run is dealt with before the next commit changes anything.
TEST_F(FileCommitTest, TheNextCommitFinishesAnInterruptedOneFirst) {
  writeFiles(dir_, old_);
  long steps = 0;
  {
    testsupport::FileFaults count;
    base::FileCommit commit(journal());
    ASSERT_FALSE(plan(commit).Run());
    steps = count.calls();
  }
  // The latest crash that leaves a committed journal with the old index still in place.
  bool found = false;
  for (long at = steps; at >= 0 && !found; --at) {
    writeFiles(dir_, old_);
    {
      testsupport::FileFaults crash(at, true);
      base::FileCommit commit(journal());
      (void)plan(commit).Run();
    }
    found = base::ReadFile(journal()).value_or("").find("committed") != std::string::npos &&
            base::ReadFile(path("index.json")).value_or("") == "old index";
  }
  ASSERT_TRUE(found);
  ASSERT_TRUE(fs::exists(journal()));
  base::FileCommit next(journal());
  ASSERT_FALSE(next.Replace(path("slib.json"), "newer lib").Run());
  Files want = new_;
  want["slib.json"] = "newer lib";
  EXPECT_EQ(folderFiles(dir_), want);
}

TEST(Crc32, MatchesTheZipCheckValueAndContinues) {
  const std::string s = "123456789";
  std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  EXPECT_EQ(base::Crc32(all), 0xCBF43926u);
  EXPECT_EQ(base::Crc32(all.subspan(4), base::Crc32(all.first(4))), 0xCBF43926u);
  EXPECT_EQ(base::Crc32(std::span<const std::uint8_t>{}), 0u);
}

}  // namespace
