#pragma once
// The system calls with which the file layer (base/file.hpp) changes files. Tests put their own
// in place to make the layer fail, or stop as a crash would, at any chosen call.

#include <cstddef>

#include <sys/types.h>

namespace base::fileops {

struct Ops {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t offset);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

// The operating system's calls.
const Ops& System();

// Makes `ops` (nullptr: System()) the calls of every later file operation. Only while no file
// operation runs.
void Use(const Ops* ops);

}  // namespace base::fileops
