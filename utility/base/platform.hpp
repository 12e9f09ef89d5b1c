#pragma once
// What the program asks of the operating system, behind one set of calls: platform_posix.cpp
// for Linux (and other POSIX systems), platform_win32.cpp for Windows. Files are the C
// runtime's descriptors on both; paths are UTF-8. A call that fails returns -1 (or false) and
// leaves the reason in errno, so that base::SysError words it the same way everywhere.

#include <cstddef>
#include <cstdint>
#include <string>

namespace base::sys {

// Opens `path` with open(2)'s flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND),
// never inherited by a child and, on Windows, in binary mode. `mode` is the permission bits.
int Open(const char* path, int flags, unsigned mode);
int Close(int fd);
// Bytes at `offset`, not moving the file's position where the system has such a call (POSIX);
// on Windows the position moves, which no caller relies on.
std::int64_t ReadAt(int fd, void* out, std::size_t size, std::uint64_t offset);
std::int64_t WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset);
std::int64_t Read(int fd, void* out, std::size_t size);
std::int64_t Write(int fd, const void* data, std::size_t size);
int Truncate(int fd, std::uint64_t length);
// The file's contents and length on disk (fsync; FlushFileBuffers).
int Flush(int fd);
// Renames `from` over `to`, replacing it. On Windows the rename itself is durable once this
// returns (MoveFileExW with MOVEFILE_WRITE_THROUGH); on POSIX it needs FlushFolder.
int Rename(const char* from, const char* to);
int Remove(const char* path);
// Makes the folder's names (a rename, a new or removed file) durable: fsync of the folder on
// POSIX; on Windows there is no such call and nothing to do (Rename is written through).
int FlushFolder(const char* dir);

struct PathInfo {
  bool folder = false;
  std::uint64_t size = 0;
  // The file's identity on its volume (POSIX inode number, Windows file index): a rename over
  // the path changes it.
  std::uint64_t id = 0;
};
// -1 with errno ENOENT when nothing is at `path`. `followLinks` false looks at a link itself.
int Stat(const char* path, PathInfo& info, bool followLinks = true);
int FileSize(int fd, std::uint64_t& size);
// Makes room for `length` bytes at `offset` on the disk now (posix_fallocate; on Windows the file
// is made that long): 0, or the error number (ENOSPC, EFBIG, ...).
int Reserve(int fd, std::uint64_t offset, std::uint64_t length);
// A folder of mode 0755 less the umask (POSIX); errno EEXIST when something is there already.
int MakeFolder(const char* path);

// Makes a new file from `name`, whose last six characters are XXXXXX and are replaced by
// letters and digits (mkostemp); the descriptor, or -1.
int CreateUnique(std::string& name);
// The permission bits of an open file, whatever the umask (fchmod). Windows keeps no such bits:
// nothing is changed there.
int SetMode(int fd, unsigned mode);
// Gives the open new file `fd` the owner and group of the file at `like`, where the caller may
// (root may; an ordinary user keeps its own, which is no failure). Nothing on Windows, where a
// new file's owner follows the folder's inheritance.
int KeepOwner(int fd, const char* like);
// Whether the process may give files to other users (root on POSIX; never on Windows).
bool MayGiveFiles();
// Where an open file is, absolute, as the system names it; "" when it cannot tell.
std::string PathOf(int fd);

// Asks for whole large pages behind [data, data + bytes) as they are first touched; a hint,
// nothing allocated or touched. Windows offers large pages only at allocation (with a
// privilege), so there it does nothing.
void AdviseLargePages(void* data, std::size_t bytes);

// Ends the process at once with `status`: no exit handlers, no static destructors.
[[noreturn]] void EndNow(int status);
// Registers `end(status)` to run first when exit() is called from anywhere; the status is
// exit()'s where the system tells it (glibc), 1 elsewhere.
void OnExit(void (*end)(int status));

// Keeps the stop requests from ending the process by themselves: on POSIX SIGINT and SIGTERM are
// blocked in the calling thread and every thread it starts later (so call it before starting
// any) and a broken pipe no longer ends it; on Windows Ctrl+C, Ctrl+Break, the console's close,
// log-off and shut-down are caught. WaitForStop then returns once one of them comes.
void CatchStopRequests();
void WaitForStop();

}  // namespace base::sys
