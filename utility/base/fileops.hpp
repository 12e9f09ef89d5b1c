#pragma once
// The system calls with which the file layer (base/file.hpp) changes files. Tests put their own
// in place to make the layer fail, or stop as a crash would, at any chosen call.

#include <cstddef>
#include <cstdint>

namespace base::fileops {

// base/platform.hpp's calls of the same names, as the layer makes them.
struct Ops {
  int (*open)(const char* path, int flags, unsigned mode);
  std::int64_t (*pwrite)(int fd, const void* data, std::size_t size, std::uint64_t offset);
  int (*ftruncate)(int fd, std::uint64_t length);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*fsyncFolder)(const char* dir);  // makes the folder's names durable (nothing on Windows)
};

// The operating system's calls.
const Ops& System();

// Makes `ops` (nullptr: System()) the calls of every later file operation. Only while no file
// operation runs.
void Use(const Ops* ops);

}  // namespace base::fileops
