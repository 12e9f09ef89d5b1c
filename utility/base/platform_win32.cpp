// The system's calls on Windows. Paths arrive as UTF-8 and go to the wide calls; Win32 errors
// are turned into errno values, so that the file layer words them as it does on POSIX.

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "base/platform.hpp"

namespace base::sys {
namespace {

std::wstring wide(const char* utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

std::string narrow(const wchar_t* text, int length) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The errno closest to a Win32 error, for the texts the file layer gives.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return EINVAL;
    default: return EIO;
  }
}

int failWith(DWORD error) {
  errno = errnoOf(error);
  return -1;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

int Open(const char* path, int flags, unsigned mode) {
  // Windows keeps a read-only flag and nothing else of the mode: a file is made writable.
  (void)mode;
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY: access = GENERIC_WRITE; break;
    case O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  // Shared for deletion too, as POSIX files are: an open file can still be renamed over or
  // renamed away (the log's rotation, a reader of a file being replaced). Not inherited.
  const HANDLE h = ::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failWith(::GetLastError());
  // Binary, as _open_osfhandle makes it without _O_TEXT; appends go to the end each time.
  int crt = 0;
  if (flags & O_APPEND) crt |= _O_APPEND;
  if (access == GENERIC_READ) crt |= _O_RDONLY;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

int Close(int fd) { return ::_close(fd); }

std::int64_t ReadAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failWith(ERROR_INVALID_HANDLE);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!::ReadFile(h, out, ask, &got, &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    return failWith(error);
  }
  return got;
}

std::int64_t WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failWith(ERROR_INVALID_HANDLE);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!::WriteFile(h, data, ask, &put, &at)) return failWith(::GetLastError());
  return put;
}

std::int64_t Read(int fd, void* out, std::size_t size) {
  return ::_read(fd, out, size > 0x40000000 ? 0x40000000u : static_cast<unsigned>(size));
}

std::int64_t Write(int fd, const void* data, std::size_t size) {
  // Lines end in "\n" alone, on standard error too (the runtime would make them "\r\n"): each
  // time, since whatever is put in its place comes in the runtime's text mode.
  if (fd == 2) ::_setmode(fd, _O_BINARY);
  return ::_write(fd, data, size > 0x40000000 ? 0x40000000u : static_cast<unsigned>(size));
}

int Truncate(int fd, std::uint64_t length) {
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failWith(ERROR_INVALID_HANDLE);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return failWith(::GetLastError());
  return 0;
}

int Flush(int fd) {
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failWith(ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(h)) return failWith(::GetLastError());
  return 0;
}

int Rename(const char* from, const char* to) {
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failWith(::GetLastError());
  }
  return 0;
}

int Remove(const char* path) {
  if (!::DeleteFileW(wide(path).c_str())) return failWith(::GetLastError());
  return 0;
}

int FlushFolder(const char* dir) {
  // NTFS keeps its names in its own journal, and Rename writes through: nothing to flush, but a
  // folder that is not there still fails as it does on POSIX.
  const DWORD attributes = ::GetFileAttributesW(wide(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failWith(::GetLastError());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return failWith(ERROR_DIRECTORY);
  return 0;
}

int Stat(const char* path, PathInfo& info, bool followLinks) {
  (void)followLinks;  // the program makes no links; a reparse point is looked at as it is
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return failWith(::GetLastError());
  info.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.id = 0;
  if (!info.folder) {
    // The file index needs a handle; opened for attributes only, shared with every writer.
    const HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failWith(::GetLastError());
    BY_HANDLE_FILE_INFORMATION byHandle{};
    const bool got = ::GetFileInformationByHandle(h, &byHandle) != 0;
    const DWORD why = ::GetLastError();
    ::CloseHandle(h);
    if (!got) return failWith(why);
    info.id = (static_cast<std::uint64_t>(byHandle.nFileIndexHigh) << 32) | byHandle.nFileIndexLow;
  }
  return 0;
}

int FileSize(int fd, std::uint64_t& size) {
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failWith(ERROR_INVALID_HANDLE);
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(h, &length)) return failWith(::GetLastError());
  size = static_cast<std::uint64_t>(length.QuadPart);
  return 0;
}

int Reserve(int fd, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t size = 0;
  if (FileSize(fd, size) != 0) return errno;
  if (size >= offset + length) return 0;
  return Truncate(fd, offset + length) == 0 ? 0 : errno;  // the end of file set, its clusters taken
}

int MakeFolder(const char* path) {
  if (!::CreateDirectoryW(wide(path).c_str(), nullptr)) return failWith(::GetLastError());
  return 0;
}

int CreateUnique(std::string& name) {
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  std::mt19937_64 pick((static_cast<std::uint64_t>(entropy()) << 32) ^ ::GetCurrentProcessId() ^ counter++);
  if (name.size() < 6) return failWith(ERROR_INVALID_PARAMETER);
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = name.size() - 6; i < name.size(); ++i) name[i] = kLetters[pick() % (sizeof kLetters - 1)];
    const int fd = Open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int SetMode(int fd, unsigned mode) {
  (void)fd;
  (void)mode;
  return 0;
}

int KeepOwner(int fd, const char* like) {
  (void)fd;
  (void)like;
  return 0;
}

bool MayGiveFiles() { return false; }

std::string PathOf(int fd) {
  const HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return {};
  wchar_t buf[4096];
  const DWORD n = ::GetFinalPathNameByHandleW(h, buf, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= 4096) return {};
  std::string path = narrow(buf, static_cast<int>(n));
  if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  return path;
}

void AdviseLargePages(void* data, std::size_t bytes) {
  (void)data;
  (void)bytes;
}

void EndNow(int status) {
  // TerminateProcess rather than ExitProcess: the latter still runs the DLLs' detach code, which
  // waits on locks that the stopped threads may hold.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

namespace {
void (*onExit)(int) = nullptr;
HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stopEvent);
      // For a close, log-off or shut-down the system ends the process once this returns: wait
      // for WaitForStop's caller to end it first, as it does at once.
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) ::Sleep(5000);
      return TRUE;
    default: return FALSE;
  }
}
}  // namespace

void OnExit(void (*end)(int status)) {
  onExit = end;
  std::atexit([] { onExit(1); });
}

void CatchStopRequests() {
  if (stopEvent == nullptr) stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void WaitForStop() {
  if (stopEvent == nullptr) CatchStopRequests();
  ::WaitForSingleObject(stopEvent, INFINITE);
}

}  // namespace base::sys
