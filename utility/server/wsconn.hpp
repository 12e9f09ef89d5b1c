#pragma once
// A WebSocket connection of the HTTP server. Beast stays inside http.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace server {

// The largest message a connection reads, and what its outbound queue may hold. A "waveImport"
// of a 20,000,000-byte WAV file is about 27 MB.
inline constexpr std::size_t kMessageLimit = 64 << 20;

// What the messages still arriving on all connections may hold at once: a read beyond it closes
// the connection it was for. Eight pages importing a 20 MB sample each hold about 216 MB.
inline constexpr std::size_t kArrivingLimit = 512 << 20;
// Sets the bound (tests) and returns the one before; the bytes counted against it now.
std::size_t SetArrivingLimit(std::size_t bytes);
std::size_t ArrivingBytes();

// When a connection counts as no longer reading: more than `maxQueuedBytes` wait behind the
// message being written when another is sent (the bound is never on a single message), or its
// oldest queued message has waited `maxWait`. Such a connection is closed.
struct SendLimits {
  std::size_t maxQueuedBytes = kMessageLimit;
  std::chrono::milliseconds maxWait = std::chrono::seconds{10};
};

// Reads belong to the connection's own task, one at a time. Sends may come from any task: each
// goes to the connection's outbound queue, written out in order by whichever thread runs the
// connection's stream (see http.cpp), so a sender never waits for the peer.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  struct Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);
  ~WsConn();

  // The number that log lines give the connection (counted from 1 in each run).
  std::uint64_t id() const;

  // The next whole message, text or binary alike. A frame or message above the limit closes the
  // connection with code 1009. The message is read into a string reserved for the frame once
  // its header is in, which is address space only: memory grows with the bytes that arrive,
  // not with a length a frame announces.
  base::Result<std::string> Read();

  // Queues one text message and returns at once. Fails when the connection is closed, a
  // previous write failed, or this message makes it one whose client stopped reading (which
  // closes it, with the log line "Closing connection <n>: the client stopped reading: CAUSE",
  // CAUSE naming the bound it met).
  base::Error Send(std::string message);

  // Ends the connection at once, dropping what is queued; a Read in progress returns an error.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;  // shared with the connection's standby writer
};

using Conn = std::shared_ptr<WsConn>;

}  // namespace server
