#include "base/file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <winioctl.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crc32.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "support/file_faults.hpp"
#include "support/logfile.hpp"
#include "support/process.hpp"
#include "support/task.hpp"
#include "support/workdir.hpp"

using testsupport::FaultWays;
using testsupport::FileFault;
using testsupport::ForEachFileFault;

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
#ifndef _WIN32  // Windows keeps no permission bits, and a folder's read-only flag does not stop a write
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
#endif
  // Writing over a folder fails at the rename and cleans up.
  fs::create_directories(dir / "sub");
  EXPECT_TRUE(base::WriteFileAtomic((dir / "sub").string(), "x"));
  EXPECT_EQ(entries(dir).size(), 2u);
}

#ifndef _WIN32  // owners and modes: on Windows a new file's rights follow its folder's
// A replaced file keeps its owner and group, whoever runs the program; the mode is the one asked.
TEST(WriteFileAtomic, AReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const testsupport::TempDir tmp("file");
  const fs::path dir = tmp.path();
  const std::string atomic = (dir / "slib.json").string(), committed = (dir / "waveLibData").string();
  const std::string journal = (dir / ".commit.json").string();
  for (const std::string& path : {atomic, committed}) {
    ASSERT_FALSE(base::WriteFileAtomic(path, "old"));
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  }
  ASSERT_FALSE(base::WriteFileAtomic(atomic, "new"));
  base::FileCommit commit(journal);
  ASSERT_FALSE(commit.Replace(committed, "new", 0640).Run());
  for (const auto& [path, mode] : {std::pair{atomic, 0644u}, {committed, 0640u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << path;
    EXPECT_EQ(st.st_gid, 4322u) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
    EXPECT_EQ(base::ReadFile(path).value(), "new");
  }
}
#endif

// What a crash between the temporary file and its rename leaves is removed at the next start;
// nothing else is.
TEST(WriteFileAtomic, TemporariesACrashLeftAreRemoved) {
  const testsupport::TempDir tmp("file");
  const fs::path dir = tmp.path();
  for (const char* name : {"slib.json", ".slib.json.tmp-Ab12Cd", ".slib.json.tmp-x9y8z7", ".slib.json.tmp-keep",
                           ".slib.json.tmp-Ab12Cd7", ".lib.json.tmp-Ab12Cd", ".slib.json.commit-new"}) {
    ASSERT_FALSE(base::WriteFileAtomic((dir / name).string(), name));
  }
  // WriteFileAtomic itself leaves none.
  EXPECT_EQ(base::RemoveTemporaries((dir / "slib.json").string()).value(), 2);
  std::vector<std::string> left = entries(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".lib.json.tmp-Ab12Cd", ".slib.json.commit-new", ".slib.json.tmp-Ab12Cd7",
                                            ".slib.json.tmp-keep", "slib.json"}));
  EXPECT_EQ(base::RemoveTemporaries((dir / "slib.json").string()).value(), 0);
  EXPECT_FALSE(base::RemoveTemporaries((dir / "none" / "slib.json").string()));
}

// A real process killed while it replaces a file over and over: the file is always one whole
// version, and whatever temporary file the kill left goes at the next start.
TEST(WriteFileAtomic, AKilledWriterLeavesAWholeFile) {
  constexpr testsupport::TaskBody writer = [](const std::string& path) {
    for (int i = 0;; ++i) {
      if (base::WriteFileAtomic(path, std::string(std::size_t{1} << 20, static_cast<char>('a' + i % 26)))) return;
    }
  };
  testsupport::RunIfTask("writer", writer);
  const testsupport::TempDir tmp("file");
  const fs::path dir = tmp.path();
  const std::string path = (dir / "slib.json").string();
  int left = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::KillableTask child("writer", writer, path);
    ASSERT_TRUE(child.Started());
    // Killed while a temporary file is there, that is, somewhere inside a replacement.
    const bool writing = testsupport::Eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().starts_with(".slib.json.tmp-") && fs::exists(path)) return true;
          }
          return false;
        },
        std::chrono::seconds(20));
    const bool killed = child.Kill();
    ASSERT_TRUE(writing);
    ASSERT_TRUE(killed) << "the writer ended before the kill";
    const std::string got = base::ReadFile(path).value();
    ASSERT_EQ(got.size(), std::size_t{1} << 20);
    EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "a mix of two versions";
    auto removed = base::RemoveTemporaries(path);
    ASSERT_TRUE(removed);
    left += *removed;
    EXPECT_EQ(entries(dir), std::vector<std::string>{"slib.json"});
  }
  RecordProperty("temporariesLeftByKills", left);
}

// A file being written can be renamed away (as the log is when it rolls over) and a new one made
// in its place: Linux allows it, and the Windows layer opens its files shared for deletion so
// that it does too. (Windows still refuses to rename over a file that is open.)
TEST(FileLayer, AFileStillOpenIsRenamedAway) {
  const testsupport::TempDir tmp("file");
  const std::string log = tmp / "log", rolled = tmp / "log.1";
  auto writer = base::OpenFile(log, O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_FALSE(base::WriteAt(*writer, log, 0, "old\n"));
  ASSERT_EQ(base::sys::Rename(log.c_str(), rolled.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_FALSE(base::WriteFileAtomic(log, "new\n"));
  // The open file follows its new name.
  ASSERT_FALSE(base::WriteAt(*writer, rolled, 4, "more\n"));
  EXPECT_EQ(base::ReadFile(rolled).value(), "old\nmore\n");
  EXPECT_EQ(base::ReadFile(log).value(), "new\n");
}

// Positions past 4 GiB reach the file whole, on Windows too (where they travel in two halves):
// a write there lands there, not at the position cut to 32 bits.
TEST(FileLayer, OffsetsPastFourGiBReachTheirPlace) {
  const testsupport::TempDir tmp("file");
  const std::string path = tmp / "big";
  auto fd = base::OpenFile(path, O_RDWR | O_CREAT);
  ASSERT_TRUE(fd) << fd.error().message();
#ifdef _WIN32
  // Sparse, so that the gap costs no disk.
  DWORD ignored = 0;
  ::DeviceIoControl(reinterpret_cast<HANDLE>(::_get_osfhandle(fd->get())), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                    &ignored, nullptr);
#endif
  constexpr std::uint64_t kAcross = (std::uint64_t{1} << 32) - 2, kFar = (std::uint64_t{5} << 30) + 3;
  for (const std::uint64_t at : {kAcross, kFar}) {
    SCOPED_TRACE(at);
    ASSERT_FALSE(base::WriteAt(*fd, path, at, "abcd"));
    char back[4] = {};
    ASSERT_FALSE(base::ReadAt(*fd, path, at, back, sizeof back));
    EXPECT_EQ(std::string(back, sizeof back), "abcd");
  }
  EXPECT_EQ(base::FileLength(*fd, path).value(), kFar + 4);
  // Where the far write would have gone with its position cut to 32 bits: still the gap.
  char cut[4] = {'x', 'x', 'x', 'x'};
  ASSERT_FALSE(base::ReadAt(*fd, path, kFar & 0xFFFFFFFFu, cut, sizeof cut));
  EXPECT_EQ(std::string(cut, sizeof cut), std::string(4, '\0'));
}

// A folder is made with its missing parents, whatever letters its name has (the system calls
// take UTF-8 on Windows too); a file in the way fails, named.
TEST(MakeDirs, MakesTheMissingParentsAndNamesAFileInTheWay) {
  const testsupport::TempDir tmp("file");
  const fs::path root(tmp.path());
  const fs::path deep = root / fs::path(u8"Kits \u0416\u00e9") / "a" / "b";
  ASSERT_FALSE(base::MakeDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(base::MakeDirs(deep)) << "a folder already there counts as made";
  ASSERT_FALSE(base::WriteFileAtomic((root / "file").string(), "x"));
  fs::path failedAt;
  EXPECT_EQ(base::MakeDirs(root / "file" / "sub", &failedAt), std::errc::not_a_directory);
  EXPECT_EQ(failedAt, root / "file");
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
  // With "/" on Windows too, so that a test's journal text can hold it unescaped.
  std::string path(const std::string& name) const { return (dir_ / name).generic_string(); }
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
#ifndef _WIN32
  const mode_t umask = ::umask(077);  // new files get the mode asked for whatever the umask
  const base::Error err = plan(commit).Run();
  ::umask(umask);
#else
  const base::Error err = plan(commit).Run();
#endif
  ASSERT_FALSE(err);
  EXPECT_EQ(folderFiles(dir_), new_);
#ifndef _WIN32
  for (const char* made : {"fresh.json", "log.bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path(made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << made;
  }
#endif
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
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, steps + 1, FaultWays::Crash, [&](const FileFault& fault) {
    writeFiles(dir_, old_);
    bool ran = false;
    {
      testsupport::FileFaults crash(fault);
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
    if (isNew && !firstNew) firstNew = fault.at;
    if (isOld) {
      EXPECT_FALSE(firstNew) << "old again after new from call " << *firstNew;
    }
  }));
  ASSERT_TRUE(firstNew);
  EXPECT_GT(*firstNew, 0);
}

// The recovery itself stopped at any step, then run again: the same outcome as one whole run.
TEST_F(FileCommitTest, ARecoveryStoppedAtAnyStepCanRunAgain) {
  long steps = 0;
  {
    writeFiles(dir_, old_);
    testsupport::FileFaults count;
    base::FileCommit commit(journal());
    ASSERT_FALSE(plan(commit).Run());
    steps = count.calls();
  }
  auto crashAt = [&](const FileFault& fault) {
    writeFiles(dir_, old_);
    testsupport::FileFaults crash(fault);
    base::FileCommit commit(journal());
    (void)plan(commit).Run();
  };
  int stopped = 0;
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, steps + 1, FaultWays::Crash, [&](const FileFault& commitFault) {
    crashAt(commitFault);
    ASSERT_FALSE(base::RecoverFiles(journal()));
    const Files whole = folderFiles(dir_);
    long recoverySteps = 0;
    {
      crashAt(commitFault);
      testsupport::FileFaults count;
      ASSERT_FALSE(base::RecoverFiles(journal()));
      recoverySteps = count.calls();
    }
    SCOPED_TRACE("the recovery after it");
    ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, recoverySteps, FaultWays::Crash, [&](const FileFault& fault) {
      crashAt(commitFault);
      {
        testsupport::FileFaults crash(fault);
        (void)base::RecoverFiles(journal());
      }
      ASSERT_FALSE(base::RecoverFiles(journal()));
      EXPECT_EQ(folderFiles(dir_), whole);
      ++stopped;
    }));
  }));
  EXPECT_GT(stopped, 20);
}

// A real process killed in the middle of commit after commit, each replacing the index and
// appending a block: after the recovery, the index and the data are always the same commit's.
TEST_F(FileCommitTest, AKilledCommitterLeavesOneCommitsFilesAfterRecovery) {
  static constexpr std::size_t kBlock = 4096;
  auto index = [](int i) { return "commit " + std::to_string(i); };
  auto block = [](int i) { return std::string(kBlock, static_cast<char>('a' + i % 26)); };
  // Commit after commit in the folder `dir`, until killed.
  constexpr testsupport::TaskBody committer = [](const std::string& dir) {
    for (int i = 1;; ++i) {
      const std::string next(kBlock, static_cast<char>('a' + i % 26));
      base::FileCommit commit(dir + "/.commit.json");
      if (commit.Replace(dir + "/index.json", "commit " + std::to_string(i))
              .Append(dir + "/data", (i - 1) * kBlock, next)
              .Run()) {
        return;
      }
    }
  };
  testsupport::RunIfTask("committer", committer);
  int finished = 0, undone = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writeFiles(dir_, {{"index.json", index(0)}, {"data", ""}});
    testsupport::KillableTask child("committer", committer, dir_.generic_string());
    ASSERT_TRUE(child.Started());
    // Killed while a journal is there, that is, inside a commit, once a few have gone through.
    const bool inside = testsupport::Eventually(
        [&] {
          struct stat st {};
          return ::stat(journal().c_str(), &st) == 0 && ::stat(path("data").c_str(), &st) == 0 &&
                 st.st_size >= static_cast<off_t>((round + 1) * kBlock);
        },
        std::chrono::seconds(20));
    const bool killed = child.Kill();
    ASSERT_TRUE(inside);
    ASSERT_TRUE(killed) << "the committer ended before the kill";
    const bool pending = fs::exists(journal());
    const std::string text = base::ReadFile(journal()).value_or("");
    ASSERT_FALSE(base::RecoverFiles(journal()));
    const Files after = folderFiles(dir_);
    ASSERT_EQ(after.size(), 2u) << "something left beside the files";
    const int n = std::stoi(after.at("index.json").substr(7));
    const std::string& data = after.at("data");
    ASSERT_EQ(data.size(), n * kBlock) << "index of commit " << n << " with another commit's data";
    for (int i = 1; i <= n; ++i) {
      ASSERT_EQ(data.compare((i - 1) * kBlock, kBlock, block(i)), 0) << "block " << i;
    }
    if (pending) (text.find("committed") != std::string::npos ? finished : undone) += 1;
  }
  RecordProperty("recoveriesFinished", finished);
  RecordProperty("recoveriesUndone", undone);
}

// One call fails and the rest work: a failed Run has already put the old files back, unless it
// failed after the commit point, when its journal is left for the recovery to finish.
TEST_F(FileCommitTest, AFailureAtAnyStepIsUndoneOrFinishedByRecovery) {
  long steps = 0;
  ASSERT_NO_FATAL_FAILURE(countCalls(steps));
  int undone = 0;
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, steps, FaultWays::Fail, [&](const FileFault& fault) {
    writeFiles(dir_, old_);
    base::Error err;
    std::string failedPath;
    {
      testsupport::FileFaults faults(fault);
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
  }));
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
      {"append past the end",
       [&](base::FileCommit& c) { c.Replace(path("index.json"), "x").Append(path("data"), 41, "y"); }, path("data"),
       "append to " + path("data") + ": the file holds 40 bytes, fewer than 41"},
      {"append to no file", [&](base::FileCommit& c) { c.Append(path("none"), 1, "y"); }, path("none"),
       "append to " + path("none") + ": the file holds 0 bytes, fewer than 1"},
      {"a folder in the way",
       [&](base::FileCommit& c) { c.Replace(path("index.json"), "x").Replace(path("folder"), "y"); }, path("folder"),
       "replace " + path("folder") + ": Is a directory"},
      {"one file twice",
       [&](base::FileCommit& c) { c.Replace(path("index.json"), "x").Append(path("index.json"), 0, "y"); },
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

// A journal that Run cannot have written (damaged, or edited) is refused as a whole: recovery
// says so and renames, cuts and removes nothing, neither beside it nor elsewhere.
TEST_F(FileCommitTest, RecoveryRefusesAJournalItCannotHaveWritten) {
  const fs::path outside = tmp_ / "outside";
  const std::string victim = (outside / "victim").generic_string();
  struct Case {
    const char* what;
    std::string journal;
    std::string message;
  };
  auto entry = [](const char* kind, const std::string& path, int at, bool existed) {
    return fmt::format(R"({{"Kind":"{}","Path":"{}","At":{},"Existed":{}}})", kind, path, at, existed);
  };
  auto journalOf = [](const char* state, const std::vector<std::string>& files) {
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ",") + f;
    return fmt::format(R"({{"State":"{}","Files":[{}]}})", state, list);
  };
  const std::string data = path("data");
  const Case cases[] = {
      {"a file elsewhere made anew", journalOf("prepared", {entry("append", victim, 0, false)}), victim},
      {"a file elsewhere cut", journalOf("prepared", {entry("append", victim, 0, true)}), victim},
      {"a file elsewhere replaced", journalOf("committed", {entry("replace", victim, 0, true)}), victim},
      {"up and back down", journalOf("prepared", {entry("append", path("../outside/victim"), 0, false)}),
       "../outside/victim"},
      {"a relative path", journalOf("prepared", {entry("append", "victim", 0, false)}), "victim"},
      {"the journal itself", journalOf("prepared", {entry("append", journal(), 0, false)}), journal()},
      {"no such state",
       journalOf("comitted", {entry("append", data, 10, true), entry("replace", path("index.json"), 0, true)}),
       "no state \"comitted\""},
      {"no state at all", R"({"Files":[)" + entry("append", data, 10, true) + "]}", "no state \"\""},
      {"a made file that began past 0", journalOf("prepared", {entry("append", data, 10, false)}), "at 10"},
      {"one file twice", journalOf("prepared", {entry("append", data, 10, true), entry("replace", data, 0, true)}),
       "named twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFiles(dir_, old_);
    writeFiles(outside, {{"victim", "keep me"}, {".victim.commit-new", "staged elsewhere"}});
    ASSERT_FALSE(base::WriteFileAtomic(journal(), c.journal));
    const Files before = folderFiles(dir_);
    const base::Error err = base::RecoverFiles(journal());
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("no file changed, the journal is kept"), std::string::npos) << err.message();
    EXPECT_EQ(folderFiles(dir_), before);
    EXPECT_EQ(folderFiles(outside), (Files{{"victim", "keep me"}, {".victim.commit-new", "staged elsewhere"}}));
    // A commit will not go over it either.
    base::FileCommit commit(journal());
    EXPECT_TRUE(commit.Replace(path("index.json"), "x").Run());
    EXPECT_EQ(folderFiles(dir_), before);
  }
  // Nor does Run write a journal that recovery would refuse.
  writeFiles(dir_, old_);
  base::FileCommit commit(journal());
  EXPECT_EQ(commit.Replace(path("index.json"), "x").Append(victim, 0, "y").Run().message(),
            "change " + victim + ": \"" + victim + "\" is not a file beside the journal");
  EXPECT_EQ(folderFiles(dir_), old_);
}

// A journal that a crash left and the disk then damaged (a value changed, the text still JSON):
// its check refuses it, so the undo does not cut the appended file at the wrong place.
TEST_F(FileCommitTest, RecoveryRefusesADamagedJournal) {
  writeFiles(dir_, old_);
  long staging = -1;
  {
    testsupport::FileFaults record;
    base::FileCommit commit(journal());
    ASSERT_FALSE(plan(commit).Run());
    const std::string open = "open " + fs::canonical(dir_).generic_string() + "/.fresh.json.commit-new";
    for (std::size_t i = 0; i < record.done().size() && staging < 0; ++i) {
      if (record.done()[i] == open) staging = static_cast<long>(i);
    }
  }
  ASSERT_GE(staging, 0);
  writeFiles(dir_, old_);
  {
    testsupport::FileFaults crash(staging, true);  // stopped with the append in place
    base::FileCommit commit(journal());
    ASSERT_TRUE(plan(commit).Run());
  }
  const std::string written = base::ReadFile(journal()).value();
  const std::size_t at = written.find("\"At\": 40");
  ASSERT_NE(at, std::string::npos) << written;
  std::string damaged = written;
  damaged.replace(at, 8, "\"At\": 4");
  ASSERT_FALSE(base::WriteFileAtomic(journal(), damaged));
  const Files before = folderFiles(dir_);
  const base::Error err = base::RecoverFiles(journal());
  EXPECT_NE(err.message().find("does not match its content"), std::string::npos) << err.message();
  EXPECT_EQ(folderFiles(dir_), before);

  // The journal as written recovers the old files.
  ASSERT_FALSE(base::WriteFileAtomic(journal(), written));
  ASSERT_FALSE(base::RecoverFiles(journal()));
  EXPECT_EQ(folderFiles(dir_), old_);
}

// What reaches the disk in which order, from the layer's calls: a power loss keeps only what was
// flushed (a file's bytes by its sync, a name made, renamed or removed by its folder's sync), so
// whatever the commit point decides must be flushed before it, and an undo before the journal
// that would redo it goes.
std::size_t find(const std::vector<std::string>& done, const std::string& event, std::size_t from = 0) {
  for (std::size_t i = from; i < done.size(); ++i) {
    if (done[i] == event) return i;
  }
  return std::string::npos;
}

std::string trace(const std::vector<std::string>& done) {
  std::string text;
  for (std::size_t i = 0; i < done.size(); ++i) text += std::to_string(i) + ": " + done[i] + "\n";
  return text;
}

TEST_F(FileCommitTest, EverythingTheCommitPointDecidesIsOnDiskBeforeIt) {
  writeFiles(dir_, old_);
  const std::string dir = fs::canonical(dir_).generic_string();
  auto at = [&](const std::string& name) { return dir + "/" + name; };
  std::vector<std::string> done;
  {
    testsupport::FileFaults record;
    base::FileCommit commit(journal());
    ASSERT_FALSE(plan(commit).Run());
    done = record.done();
  }
  const std::string journalRename = "rename " + at(".commit.json.new") + " " + at(".commit.json");
  const std::size_t prepared = find(done, journalRename);
  const std::size_t committed = find(done, journalRename, prepared + 1);
  ASSERT_NE(committed, std::string::npos) << trace(done);
  // Each new name and its bytes, and the bytes appended to an old file.
  for (const std::string name :
       {".index.json.commit-new", ".slib.json.commit-new", ".fresh.json.commit-new", "log.bin"}) {
    SCOPED_TRACE(name);
    const std::size_t made = find(done, "open " + at(name), prepared);
    ASSERT_LT(made, committed) << trace(done);
    EXPECT_LT(find(done, "sync " + at(name), made), committed) << trace(done);
    EXPECT_LT(find(done, "sync " + dir, made), committed) << "its name is not flushed\n" << trace(done);
  }
  EXPECT_LT(find(done, "sync " + at("data"), prepared), committed) << trace(done);
  // The renames into place are flushed before the journal goes.
  const std::size_t lastRename =
      find(done, "rename " + at(".fresh.json.commit-new") + " " + at("fresh.json"), committed);
  const std::size_t dropped = find(done, "remove " + at(".commit.json"), committed);
  ASSERT_LT(lastRename, dropped) << trace(done);
  EXPECT_LT(find(done, "sync " + dir, lastRename), dropped) << trace(done);

  // An undo: the staging fails after the append went in; the cut must be flushed before the
  // journal that would cut again is removed.
  writeFiles(dir_, old_);
  const long failing = static_cast<long>(find(done, "open " + at(".fresh.json.commit-new")));
  {
    testsupport::FileFaults fault(failing, false);
    base::FileCommit commit(journal());
    ASSERT_TRUE(plan(commit).Run());
    done = fault.done();
  }
  EXPECT_EQ(folderFiles(dir_), old_);
  const std::size_t appended = find(done, "truncate " + at("data"));
  const std::size_t cut = find(done, "truncate " + at("data"), appended + 1);
  const std::size_t gone = find(done, "remove " + at(".commit.json"));
  ASSERT_LT(cut, gone) << trace(done);
  EXPECT_LT(find(done, "sync " + at("data"), cut), gone) << "the cut is not flushed\n" << trace(done);
}

TEST(WriteFileAtomic, TheNewNameIsOnDiskWhenItReturns) {
  const testsupport::TempDir tmp("file");
  const std::string dir = fs::canonical(tmp.path()).generic_string();
  std::vector<std::string> done;
  {
    testsupport::FileFaults record;
    ASSERT_FALSE(base::WriteFileAtomic(dir + "/slib.json", "lib"));
    done = record.done();
  }
  std::size_t renamed = std::string::npos;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (done[i].starts_with("rename ") && done[i].ends_with(" " + dir + "/slib.json")) renamed = i;
  }
  ASSERT_NE(renamed, std::string::npos) << trace(done);
  EXPECT_NE(find(done, "sync " + dir, renamed), std::string::npos) << trace(done);
}

TEST(Crc32, MatchesTheZipCheckValueAndContinues) {
  const std::string s = "123456789";
  std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  EXPECT_EQ(base::Crc32(all), 0xCBF43926u);
  EXPECT_EQ(base::Crc32(all.subspan(4), base::Crc32(all.first(4))), 0xCBF43926u);
  EXPECT_EQ(base::Crc32(std::span<const std::uint8_t>{}), 0u);
}

}  // namespace

// ---- commits that replace one file: its rename is the commit point; shifts follow it

class RenameCommitTest : public FileCommitTest {
 public:
  using FileCommitTest::path;

 protected:
  struct Plan {
    const char* what;
    std::function<void(RenameCommitTest&, base::FileCommit&)> plan;
    Files after;
    int batches = 0;  // of the move
  };

  // Letters that differ at every place, so that a byte moved to the wrong place shows.
  static inline const std::string kData = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const Files old_{{"index.json", "old index"}, {"data", kData}};
  static Files withData(std::string data) { return {{"index.json", "new index"}, {"data", std::move(data)}}; }

  const std::vector<Plan> plans_ = {
      {"an append",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "new index").Append(t.path("data"), 40, "+appended+");
       },
       withData(kData + "+appended+")},
      {"bytes out of the middle, the rest moved in one batch over its own source",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Shift(t.path("data"), 8, 4, 40).Replace(t.path("index.json"), "new index");
       },
       withData("01234567cdefghijklmnopqrstuvwxyzABCD"), 1},
      {"the first bytes, the rest in one batch shorter than the gap",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "new index").Shift(t.path("data"), 0, 25, 40);
       },
       withData("pqrstuvwxyzABCD"), 1},
      {"bytes out of the middle in batches of 8, three over their own source, the last not",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "new index").Shift(t.path("data"), 8, 4, 40, 8);
       },
       withData("01234567cdefghijklmnopqrstuvwxyzABCD"), 4},
      {"the first bytes in batches of 4, none reaching its source",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "new index").Shift(t.path("data"), 0, 10, 40, 4);
       },
       withData(kData.substr(10)), 8},
      {"the last bytes: only a cut",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "new index").Shift(t.path("data"), 30, 10, 40);
       },
       withData(kData.substr(0, 30))},
  };

  long callsOf(const Plan& p) {
    writeFiles(dir_, old_);
    testsupport::FileFaults count;
    base::FileCommit commit(journal());
    p.plan(*this, commit);
    EXPECT_FALSE(commit.Run());
    return count.calls();
  }
  base::Error runWith(const Plan& p, const testsupport::FileFault& fault) {
    writeFiles(dir_, old_);
    testsupport::FileFaults faults(fault);
    base::FileCommit commit(journal());
    p.plan(*this, commit);
    return commit.Run();
  }
};

TEST_F(RenameCommitTest, ChangesTheFilesAndLeavesNothingBehind) {
  for (const Plan& p : plans_) {
    SCOPED_TRACE(p.what);
    writeFiles(dir_, old_);
    base::FileCommit commit(journal());
    p.plan(*this, commit);
    ASSERT_FALSE(commit.Run());
    EXPECT_EQ(folderFiles(dir_), p.after);
  }
}

// Stopped after any call, then recovered, the recovery itself stopped after any call and run
// again: always the old files or the new, never old again once new; and a failed call alone is
// undone at once or finished by the recovery.
TEST_F(RenameCommitTest, StoppedOrFailedAtAnyStepTheFilesAreOldOrNewAfterRecovery) {
  for (const Plan& p : plans_) {
    SCOPED_TRACE(p.what);
    const long steps = callsOf(p);
    std::optional<long> firstNew;
    ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, steps + 1, FaultWays::Crash, [&](const FileFault& fault) {
      (void)runWith(p, fault);
      long recoverySteps = 0;
      {
        testsupport::FileFaults count;
        ASSERT_FALSE(base::RecoverFiles(journal()));
        recoverySteps = count.calls();
      }
      const Files whole = folderFiles(dir_);
      ASSERT_TRUE(whole == old_ || whole == p.after) << "a mix of old and new files: " << whole.at("data");
      if (whole == p.after && !firstNew) firstNew = fault.at;
      if (whole == old_) EXPECT_FALSE(firstNew) << "old again after new from call " << *firstNew;
      SCOPED_TRACE("the recovery stopped");
      ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, recoverySteps, FaultWays::Crash, [&](const FileFault& again) {
        (void)runWith(p, fault);
        {
          testsupport::FileFaults crash(again);
          (void)base::RecoverFiles(journal());
        }
        ASSERT_FALSE(base::RecoverFiles(journal()));
        EXPECT_EQ(folderFiles(dir_), whole);
      }));
    }));
    ASSERT_TRUE(firstNew);

    ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, steps, FaultWays::Fail, [&](const FileFault& fault) {
      const base::Error err = runWith(p, fault);
      Files after = folderFiles(dir_);
      if (!err) {
        after.erase(".commit.json");  // a journal that could not be removed is harmless
        EXPECT_EQ(after, p.after);
      } else if (!after.contains(".commit.json")) {
        EXPECT_EQ(after, old_) << err.message();
      }
      ASSERT_FALSE(base::RecoverFiles(journal()));
      const Files recovered = folderFiles(dir_);
      EXPECT_TRUE(recovered == old_ || recovered == p.after) << err.message();
    }));
  }
}

// The flushes a power loss needs and no more: the journal and its name before anything is
// touched; the staged file and the appended bytes before the rename; the rename's folder after
// it; for each batch of a move its slot in the journal, then its bytes; the cut. No second
// journal, no flush of the journal's removal.
TEST_F(RenameCommitTest, FlushesWhatTheRenameAndTheCutRelyOnAndNoMore) {
  writeFiles(dir_, old_);
  const std::string dir = fs::canonical(dir_).generic_string();  // the file layer's own slashes
  auto at = [&](const std::string& name) { return dir + "/" + name; };
  for (const Plan& p : plans_) {
    SCOPED_TRACE(p.what);
    writeFiles(dir_, old_);
    std::vector<std::string> done;
    {
      testsupport::FileFaults record;
      base::FileCommit commit(journal());
      p.plan(*this, commit);
      ASSERT_FALSE(commit.Run());
      done = record.done();
    }
    const std::size_t rename = find(done, "rename " + at(".index.json.commit-new") + " " + at("index.json"));
    const std::size_t journalIn = find(done, "rename " + at(".commit.json.new") + " " + at(".commit.json"));
    ASSERT_LT(rename, done.size()) << trace(done);
    ASSERT_LT(journalIn, rename) << trace(done);
    EXPECT_LT(find(done, "sync " + at(".commit.json.new")), journalIn) << trace(done);
    const std::size_t journalDurable = find(done, "sync " + dir, journalIn);
    EXPECT_LT(journalDurable, find(done, "open " + at(".index.json.commit-new"))) << trace(done);
    EXPECT_LT(find(done, "sync " + at(".index.json.commit-new"), journalDurable), rename) << trace(done);
    EXPECT_LT(find(done, "sync " + dir, rename), done.size()) << "the rename is not flushed\n" << trace(done);
    const bool appends = p.after.at("data").size() > kData.size();
    if (appends) EXPECT_LT(find(done, "sync " + at("data"), journalDurable), rename) << trace(done);
    const std::size_t cut = find(done, "truncate " + at("data"), rename);
    if (!appends) {
      ASSERT_LT(cut, done.size()) << trace(done);
      EXPECT_LT(find(done, "sync " + at("data"), cut), done.size()) << "the cut is not flushed\n" << trace(done);
      if (p.after.at("data").size() + 10 < kData.size()) {  // bytes were moved
        EXPECT_LT(find(done, "sync " + at("data"), rename), cut) << trace(done);
        EXPECT_LT(find(done, "sync " + at(".commit.json"), rename), cut) << trace(done);
      }
    }
    EXPECT_EQ(find(done, done[journalIn], journalIn + 1), std::string::npos) << "a second journal\n" << trace(done);
    const long syncs =
        std::count_if(done.begin(), done.end(), [](const std::string& e) { return e.starts_with("sync "); });
    EXPECT_LE(syncs, 5 + 2 * p.batches) << trace(done);
  }
}

// A power loss at any point, which keeps of each file what was flushed and any part of what
// came after, leaves the old files or the new once recovery has run; moved bytes of the rest of
// the file are never lost. Names are taken as durable here: when they are flushed is checked
// above.
TEST_F(RenameCommitTest, APowerLossAtAnyPointLeavesTheOldOrTheNewFilesAfterRecovery) {
  for (const Plan& p : plans_) {
    SCOPED_TRACE(p.what);
    const long steps = callsOf(p);
    long losses = 0;  // with some change lost
    for (long at = 0; at <= steps; ++at) {
      SCOPED_TRACE("lost at call " + std::to_string(at));
      auto stop = [&] {
        writeFiles(dir_, old_);
        testsupport::FileFaults faults(at, true, true);
        base::FileCommit commit(journal());
        p.plan(*this, commit);
        (void)commit.Run();
        return faults.unflushed();
      };
      ASSERT_NO_FATAL_FAILURE(testsupport::ForEachPowerLoss(stop, [&](std::size_t dropped) {
        if (dropped > 0) ++losses;
        ASSERT_FALSE(base::RecoverFiles(journal()));
        const Files whole = folderFiles(dir_);
        ASSERT_TRUE(whole == old_ || whole == p.after) << "a mix of old and new files: " << whole.at("data");
      }));
    }
    EXPECT_GT(losses, 0) << "no stop left anything unflushed to lose";
  }
}

// The newest slot, whole, is made again from its copy; torn (its check does not match), the
// batch before it is taken as the last one made, as it was flushed before the slot was written.
TEST_F(RenameCommitTest, RecoveryMakesTheNewestWholeBatchAgainAndPassesOverATornOne) {
  const Plan& p = plans_[3];
  std::vector<std::string> done;
  {
    writeFiles(dir_, old_);
    testsupport::FileFaults record;
    base::FileCommit commit(journal());
    p.plan(*this, commit);
    ASSERT_FALSE(commit.Run());
    done = record.done();
  }
  const std::string dir = fs::canonical(dir_).generic_string();
  const std::string slotSync = "sync " + dir + "/.commit.json", batchWrite = "write " + dir + "/data";
  int checked = 0;
  for (std::size_t i = 1; i < done.size(); ++i) {
    // Stopped just after a slot was flushed, before its batch was written.
    if (done[i - 1] != slotSync || done[i] != batchWrite) continue;
    for (const bool torn : {false, true}) {
      SCOPED_TRACE(fmt::format("batch at call {}{}", i, torn ? ", its slot torn" : ""));
      (void)runWith(p, {static_cast<long>(i), true});
      if (torn) {
        // The slots follow the text from the next 4 KiB boundary, each a 48-byte header and room
        // for a copy of 8 bytes, written in turn. The newest's batch start (the word at 16) is
        // made another batch's, which only its check tells.
        std::string text = base::ReadFile(journal()).value();
        const std::size_t side = (text.find("\n}") + 2 + 4095) / 4096 * 4096;
        const std::size_t newest = side + static_cast<std::size_t>(checked % 2) * (48 + 8);
        ASSERT_LT(newest + 48, text.size() + 1);
        text[newest + 16] ^= 0x08;
        std::ofstream(journal(), std::ios::binary | std::ios::trunc) << text;
      }
      ASSERT_FALSE(base::RecoverFiles(journal()));
      EXPECT_EQ(folderFiles(dir_), p.after);
    }
    ++checked;
  }
  EXPECT_EQ(checked, p.batches);
}

// Recovery refuses a rename commit's journal that does not fit the files, touching nothing.
TEST_F(RenameCommitTest, RecoveryRefusesAJournalThatDoesNotFitTheFiles) {
  const Plan& p = plans_[1];
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;  // of the journal's text
    std::string message;
  };
  const Case cases[] = {
      {"batches of no bytes", [](std::string& j) { j.replace(j.find("\"Batch\": 1048576"), 16, "\"Batch\": 0"); },
       "that Run cannot have written"},
      {"a new content of another length",
       [](std::string& j) { j.replace(j.find("\"NewLength\": 9"), 14, "\"NewLength\": 8"); },
       "not the 8 of its new content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stopped just after the rename: the move is all that is left.
    const long steps = callsOf(p);
    std::optional<long> afterRename;
    for (long at = 0; at <= steps && !afterRename; ++at) {
      (void)runWith(p, {at, true});
      if (fs::exists(journal()) && !fs::exists(path(".index.json.commit-new")) &&
          base::ReadFile(path("index.json")).value() == "new index") {
        afterRename = at;
      }
    }
    ASSERT_TRUE(afterRename);
    std::string text = base::ReadFile(journal()).value();
    c.edit(text);
    // Written as a journal is (fixing the check would take the CRC of the values: the check is
    // over everything but the progress, so only the length's edit needs it fixed).
    ASSERT_FALSE(base::WriteFileAtomic(journal(), text));
    const Files before = folderFiles(dir_);
    const base::Error err = base::RecoverFiles(journal());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().find(c.message) != std::string::npos ||
                err.message().find("does not match its content") != std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find("no file changed, the journal is kept"), std::string::npos) << err.message();
    EXPECT_EQ(folderFiles(dir_), before);
  }
}

#ifndef _WIN32  // a limit on a file's size stands in for a full disk
// Without room in the journal for two copies of a batch, the move goes in batches no longer
// than the gap (which need none) and still makes the new files, even stopped and recovered.
TEST_F(RenameCommitTest, WithoutRoomForCopiesTheMoveNeedsNone) {
  for (const Plan* plan : {&plans_[1], &plans_[3]}) {
    SCOPED_TRACE(plan->what);
    writeFiles(dir_, old_);
    {
      // The journal's text and the slots' headers fit; a copy of a batch does not.
      testsupport::FileSizeLimit limit(4096 + 2 * 48 + 4);
      base::FileCommit commit(journal());
      plan->plan(*this, commit);
      ASSERT_FALSE(commit.Run());
    }
    EXPECT_EQ(folderFiles(dir_), plan->after);
    // Stopped at the third write of the move, which the smaller batches leave half made.
    long stop = -1, writes = 0;
    {
      writeFiles(dir_, old_);
      testsupport::FileSizeLimit limit(4096 + 2 * 48 + 4);
      testsupport::FileFaults record;
      base::FileCommit commit(journal());
      plan->plan(*this, commit);
      ASSERT_FALSE(commit.Run());
      const std::string dataWrite = "write " + fs::canonical(dir_).generic_string() + "/data";
      for (std::size_t i = 0; i < record.done().size() && stop < 0; ++i) {
        if (record.done()[i] == dataWrite && ++writes == 3) stop = static_cast<long>(i);
      }
    }
    ASSERT_GE(stop, 0) << "fewer than three batches";
    writeFiles(dir_, old_);
    {
      testsupport::FileSizeLimit limit(4096 + 2 * 48 + 4);
      testsupport::FileFaults crash(stop, true);
      base::FileCommit commit(journal());
      plan->plan(*this, commit);
      (void)commit.Run();
    }
    ASSERT_FALSE(base::RecoverFiles(journal()));
    EXPECT_EQ(folderFiles(dir_), plan->after);
  }
}
#endif

// A shift refuses what it cannot do before it touches anything.
TEST_F(RenameCommitTest, RefusesAShiftItCannotMake) {
  struct Case {
    const char* what;
    std::function<void(RenameCommitTest&, base::FileCommit&)> plan;
    std::string message;
  };
  const Case cases[] = {
      {"a file of another length",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "x").Shift(t.path("data"), 0, 4, 41);
       },
       "cannot take 4 bytes at 0 out of 41 bytes (the file holds 40)"},
      {"past the end",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "x").Shift(t.path("data"), 38, 4, 40);
       },
       "cannot take 4 bytes at 38 out of 40 bytes"},
      {"nothing to take",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "x").Shift(t.path("data"), 4, 0, 40);
       },
       "cannot take 0 bytes"},
      {"batches of no bytes",
       [](RenameCommitTest& t, base::FileCommit& c) {
         c.Replace(t.path("index.json"), "x").Shift(t.path("data"), 4, 4, 40, 0);
       },
       "cannot take 4 bytes at 4 out of 40 bytes"},
      {"without a replaced file", [](RenameCommitTest& t, base::FileCommit& c) { c.Shift(t.path("data"), 0, 4, 40); },
       "a shift needs a commit that replaces exactly one file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFiles(dir_, old_);
    base::FileCommit commit(journal());
    c.plan(*this, commit);
    const base::Error err = commit.Run();
    EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
    EXPECT_EQ(folderFiles(dir_), old_);
  }
}
