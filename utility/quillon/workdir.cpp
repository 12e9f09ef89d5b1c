#include "quillon/workdir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quillon/run.hpp"

namespace quillon {

base::Result<std::filesystem::path> DefaultWorkdir() {
  // A relative XDG_DATA_HOME is invalid and is ignored, as the base directory rules say.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    return std::filesystem::path(data) / "quillon";
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    return base::fail(base::Error("neither XDG_DATA_HOME nor HOME names a folder; start with --workdir DIR"));
  }
  return std::filesystem::path(home) / ".local/share/quillon";
}

base::Error MakePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir.lexically_normal()) {
    at /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(at.c_str(), 0700) == 0) {
      ::chmod(at.c_str(), 0700);  // whatever the umask took away
      continue;
    }
    if (errno != EEXIST) return base::errorf("mkdir {}: {}", at.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::errorf("stat {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::errorf("{} is not a folder", dir.string());
  return {};
}

base::Error LockWorkdir() {
  const std::string here = std::filesystem::current_path().string();
  // Opening an existing file writes nothing; only the holder writes its name into it.
  int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return base::errorf("cannot lock the working folder {}: open {}: {}", here, kLockFile, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    std::string holder;
    if (why == EWOULDBLOCK) {
      char buf[64] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0) {
        std::string_view text(buf, static_cast<std::size_t>(n));
        text = text.substr(0, text.find('\n'));
        // Only a process number is shown; anything else in the file is not ours.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) holder = text;
      }
    }
    ::close(fd);
    if (why != EWOULDBLOCK) {
      return base::errorf("cannot lock the working folder {}: {}", here, std::strerror(why));
    }
    return base::errorf("Quillon already runs in {}{}; its page is at {}", here,
                        holder.empty() ? "" : fmt::format(" (process {})", holder), kPageUrl);
  }
  // Held until the process ends, which releases it whatever way it ends.
  const std::string record = fmt::format("{}\n{}\n", ::getpid(), kPageUrl);
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, record.data(), record.size(), 0);
  return {};
}

}  // namespace quillon
