#pragma once
// File steps the wave library needs beyond base/file.hpp: positioned reads and writes on the
// data file, and the two halves of an atomic replace, so that two files can be swapped together.

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"

namespace factoryLib {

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
  base::Error close(const std::string& path);

 private:
  int fd_ = -1;
};

// "op path: reason" from errno, the form every file error here takes.
base::Error sysError(std::string_view op, const std::string& path);

base::Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0644);
base::Result<std::uint64_t> fileLength(const Fd& fd, const std::string& path);
// Exactly `size` bytes at `offset`; a file that ends before gives "unexpected EOF".
base::Error readAt(const Fd& fd, const std::string& path, std::uint64_t offset, char* out, std::size_t size);
base::Error writeAt(const Fd& fd, const std::string& path, std::uint64_t offset, std::string_view data);
base::Result<std::string> readWhole(const std::string& path);

// A file with `data` beside `path`, flushed to disk, not yet in place; its name is returned.
base::Result<std::string> writeTemporary(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace factoryLib
