#include "base/file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {
namespace {

Error sysError(std::string_view op, const std::string& path) {
  return errorf("{} {}: {}", op, path, std::strerror(errno));
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // Appending instead of "." + name: g++ 12 warns falsely (-Wrestrict) on that form at -O2.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-XXXXXX";
  std::string tmpl = (dir / name).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sysError("create temporary file for", path);

  auto abandon = [&](Error err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return abandon(sysError("chmod", tmpl));
  if (Error err = writeAll(fd, data)) return abandon(errorf("write {}: {}", tmpl, err.message()));
  if (::fsync(fd) != 0) return abandon(sysError("sync", tmpl));
  if (::close(fd) != 0) {
    Error err = sysError("close", tmpl);
    ::unlink(tmpl.c_str());
    return err;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error err = errorf("rename {} {}: {}", tmpl, path, std::strerror(errno));
    ::unlink(tmpl.c_str());
    return err;
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sysError("open", path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(sysError("read", path));
  return data;
}

}  // namespace base
