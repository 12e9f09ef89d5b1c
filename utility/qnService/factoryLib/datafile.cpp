#include "factoryLib/datafile.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace factoryLib {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error Fd::close(const std::string& path) {
  if (fd_ < 0) return {};
  int rc = ::close(release());
  return rc == 0 ? base::Error{} : sysError("close", path);
}

base::Error sysError(std::string_view op, const std::string& path) {
  return base::errorf("{} {}: {}", op, path, std::strerror(errno));
}

base::Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(sysError("open", path));
  return Fd(fd);
}

base::Result<std::uint64_t> fileLength(const Fd& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(sysError("stat", path));
  return static_cast<std::uint64_t>(st.st_size);
}

base::Error readAt(const Fd& fd, const std::string& path, std::uint64_t offset, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::pread(fd.get(), out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path);
    if (n == 0) return base::Error("unexpected EOF");
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

base::Error writeAt(const Fd& fd, const std::string& path, std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

base::Result<std::string> readWhole(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return base::fail(fd.error());
  auto length = fileLength(*fd, path);
  if (!length) return base::fail(length.error());
  std::string data(static_cast<std::size_t>(*length), '\0');
  if (base::Error err = readAt(*fd, path, 0, data.data(), data.size())) return base::fail(err);
  return data;
}

base::Result<std::string> writeTemporary(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path target(path);
  std::string name = (target.parent_path() / fmt::format(".{}.tmp-XXXXXX", target.filename().string())).string();
  int raw = ::mkstemp(name.data());
  if (raw < 0) return base::fail(sysError("create temporary file for", path));
  Fd fd(raw);
  auto abandon = [&](base::Error err) {
    fd = Fd();
    ::unlink(name.c_str());
    return base::fail(std::move(err));
  };
  if (::fchmod(fd.get(), mode) != 0) return abandon(sysError("chmod", name));
  if (base::Error err = writeAt(fd, name, 0, data)) return abandon(err);
  if (::fsync(fd.get()) != 0) return abandon(sysError("sync", name));
  if (base::Error err = fd.close(name)) return abandon(err);
  return name;
}

}  // namespace factoryLib
