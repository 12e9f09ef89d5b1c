#pragma once
// The file layer: error texts from the system, whole and positioned reads and writes, atomic
// replacement of one file, and commits that change several files together.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "base/error.hpp"

namespace base {

// "op path: reason" from errno, the form every file error of the program takes. A full disk or
// quota (ENOSPC, EDQUOT) has ErrDiskFull ("the disk is full") as its cause.
Error SysError(std::string_view op, const std::string& path);
extern const Error ErrDiskFull;

// An open file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close's error.
  Error close(const std::string& path);

 private:
  int fd_ = -1;
};

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode = 0644);
Result<std::uint64_t> FileLength(const Fd& fd, const std::string& path);
// Exactly `size` bytes at `offset`; a file that ends before gives "unexpected EOF".
Error ReadAt(const Fd& fd, const std::string& path, std::uint64_t offset, char* out, std::size_t size);
Error WriteAt(const Fd& fd, const std::string& path, std::uint64_t offset, std::string_view data);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and its missing parents as 0755 less the umask (std::filesystem would ask for
// 0777, which a permissive umask leaves group- and world-writable); a folder another task makes
// meanwhile counts as made, and an empty path is the current folder. The error is errno's; when
// `failedAt` is given it names the folder that could not be made (`dir` or one of its parents).
std::error_code MakeDirs(const std::filesystem::path& dir, std::filesystem::path* failedAt = nullptr);

// Removes a file; one that is not there counts as removed.
Error RemoveFile(const std::string& path);

// A new file with `data` beside `path` (same folder, so it can be renamed over it), flushed to
// disk, not yet in place; its name is returned. Removing it is the caller's.
Result<std::string> WriteTemporary(const std::string& path, std::string_view data, mode_t mode = 0644);

// Removes the temporary files that WriteTemporary (and so WriteFileAtomic) made beside `path`
// and that a crash kept from being renamed or removed; how many it removed. Only while no
// writer of `path` runs, as at start.
Result<int> RemoveTemporaries(const std::string& path);

// Replaces the file at `path` whole: the bytes go to a temporary file in the same folder,
// which is flushed to disk and renamed over `path`. Readers see the old file or the new one,
// never a part; on failure the old file is untouched and the temporary file removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

namespace fileDetail {
struct Journal;
}

// Changes several files so that, whatever step a crash or a failure stops it at, they hold
// either all their old contents or all their new ones once RecoverFiles(journal) has run (the
// next start runs it first). A file is either replaced whole or appended to; an append costs
// only its new bytes, and its undo cuts the file back to where the append began.
//
//   base::FileCommit commit(journalPath);
//   commit.Append("./waveLibData", size, bytes);   // new bytes at offset `size`
//   commit.Replace("waveLib.json", index);
//   if (base::Error err = commit.Run()) ...        // nothing changed; FailedPath() says where
//
// The journal (a small file) names the staged changes: first as "prepared", before anything is
// touched, then as "committed" once every new content is on disk. Recovery undoes a prepared
// change (removes its temporary files, cuts appended files back) and finishes a committed one
// (renames what is left into place). A commit that replaces only one file needs no second
// journal: the rename of that file is its commit point (the new content is staged before the
// journal is written, so recovery finds it staged exactly until then), which saves the flushes
// of the committed journal and of the journal's removal. Every file changed sits in the journal's folder, named as
// the journal is (both relative or both absolute); recovery refuses, touching nothing, a journal
// whose check (a CRC-32 of its values) does not match, or that names any other file, an unknown
// state or a change Run cannot have written. One commit at a time per journal: hold the lock
// of the files it changes. The data passed in must stay alive until Run returns.
class FileCommit {
 public:
  explicit FileCommit(std::string journal);
  FileCommit(const FileCommit&) = delete;
  FileCommit& operator=(const FileCommit&) = delete;

  // `path` gets `data` as its whole new content.
  FileCommit& Replace(std::string path, std::string_view data, mode_t mode = 0644);
  // `data` is written at `at`, where the file must be at least that long (a missing file counts
  // as empty); whatever lay past `at` is dropped. The undo cuts the file back to `at`, or removes
  // it if it did not exist.
  FileCommit& Append(std::string path, std::uint64_t at, std::string_view data, mode_t mode = 0644);
  // The same with the new bytes in several pieces, written one after another.
  FileCommit& Append(std::string path, std::uint64_t at, std::vector<std::string_view> pieces, mode_t mode = 0644);
  // The bytes [at, at + gap) of the file, which must be at least `end` bytes long, are taken
  // out: the bytes after them up to `end` move down in place and the file is cut to end - gap
  // (whatever lay past `end` is dropped), so no room beyond the journal is needed. As it cannot
  // be undone, the move runs after the commit point in batches of at most `batch` bytes, each
  // named in the journal (with a copy of its source when it writes over it) and flushed before
  // it is made and flushed, so that recovery finishes it after a crash or a power loss at any
  // point. The commit must replace exactly one other file, whose rename is the commit point.
  FileCommit& Shift(std::string path, std::uint64_t at, std::uint64_t gap, std::uint64_t end,
                    std::uint64_t batch = kShiftBatch);
  static constexpr std::uint64_t kShiftBatch = std::uint64_t{1} << 20;

  // Stages every change, commits them together and removes the journal. On failure nothing has
  // changed, except when the failure came after the commit point (a rename that would not go):
  // then the journal stays and the next RecoverFiles finishes the change.
  Error Run();

  // After a failed Run: the file whose change failed, or "" for the journal itself.
  const std::string& FailedPath() const { return failedPath_; }
  // Whether Run got past the commit point: a failure after it still leaves the new contents,
  // in place or for RecoverFiles to put there, so the caller's view must follow them.
  bool Committed() const { return committed_; }

  struct Change {
    enum class Kind { Replace, Append, Shift } kind;
    std::string path;
    std::vector<std::string_view> data;  // the new content, or the appended bytes, in pieces
    std::uint64_t at = 0;
    mode_t mode = 0644;
    bool existed = true;  // Append: whether the file was there before
    std::uint64_t gap = 0, end = 0, batch = 0;  // Shift
  };

 private:
  std::string journal_;
  Error runRenameCommit(fileDetail::Journal& record);

  std::vector<Change> changes_;
  std::string failedPath_;
  bool committed_ = false;
};

// Finishes or undoes the commit that `journal` names, if any (see FileCommit), and logs what it
// did. Without a journal it does nothing.
Error RecoverFiles(const std::string& journal);

}  // namespace base
