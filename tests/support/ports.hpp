#pragma once
// Loopback ports held or probed by the test itself, as another program on the machine would.

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A listening socket of our own on 127.0.0.1:`port`, or -1 when the port is taken.
inline int ListenOnLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int on = 1;  // connections of earlier runs may linger in TIME_WAIT on this port
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a listener could take 127.0.0.1:`port` now.
inline bool LoopbackPortFree(std::uint16_t port) {
  const int fd = ListenOnLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace testsupport
