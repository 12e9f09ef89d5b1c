// The system's calls on Linux and other POSIX systems.

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/platform.hpp"

namespace base::sys {

int Open(const char* path, int flags, unsigned mode) {
  return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}
int Close(int fd) { return ::close(fd); }

std::int64_t ReadAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, out, size, static_cast<off_t>(offset));
}
std::int64_t WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}
std::int64_t Read(int fd, void* out, std::size_t size) { return ::read(fd, out, size); }
std::int64_t Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int Truncate(int fd, std::uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }
int Flush(int fd) { return ::fsync(fd); }
int Rename(const char* from, const char* to) { return ::rename(from, to); }
int Remove(const char* path) { return ::unlink(path); }

int FlushFolder(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

int Stat(const char* path, PathInfo& info, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(path, &st) : ::lstat(path, &st)) != 0) return -1;
  info.folder = S_ISDIR(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.id = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}

int Reserve(int fd, std::uint64_t offset, std::uint64_t length) {
  return ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
}

int FileSize(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

int MakeFolder(const char* path) { return ::mkdir(path, 0755); }

int CreateUnique(std::string& name) { return ::mkostemp(name.data(), O_CLOEXEC); }

int SetMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

int KeepOwner(int fd, const char* like) {
  struct stat st {};
  if (::stat(like, &st) != 0) return 0;  // a new file: the writer's
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return -1;
  return 0;
}

bool MayGiveFiles() { return ::geteuid() == 0; }

std::string PathOf(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void AdviseLargePages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  (void)::madvise(data, bytes, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void EndNow(int status) { std::_Exit(status); }

namespace {
void (*onExit)(int) = nullptr;
}  // namespace

void OnExit(void (*end)(int status)) {
  onExit = end;
#ifdef __GLIBC__
  ::on_exit([](int status, void*) { onExit(status); }, nullptr);
#else
  std::atexit([] { onExit(1); });
#endif
}

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void CatchStopRequests() {
  // A page or pipe that went away must end one write, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStop() {
  const sigset_t signals = stopSignals();
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
}

}  // namespace base::sys
