#pragma once
// Progress of long device writes: every value goes to every page as "updateProgress", and to
// the one handler, if any, that waits for that particular write.
//
// Writer side: a fw::ProgressWriter per write (fw/progress.hpp); Send each percentage, End once
// (with the error when the write failed). Handler side: ProgressRelay::Watch before starting the write, give the
// writer TakeWriter(), then Next() until 100 or an error.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "fw/progress.hpp"
#include "service/conn.hpp"

namespace service {

// The progress task -> the handler waiting for a write: a percentage, or the error of a write
// that ended without reaching 100. Hand-over.
extern base::Channel<base::Result<int>> UpdateProcessSendCh;

// The progress task. Runs until `stop` is requested (in the program: never).
void UpdateProgress(std::stop_token stop);

// Sends the progress message to every registered connection; drops those that fail to take it.
void broadcastUpdateProgress(int percent);

class ProgressRelay {
 public:
  // Starts watching a new write. Fails while another handler is relaying.
  static base::Result<ProgressRelay> Watch();

  ProgressRelay(ProgressRelay&& other) noexcept;
  ProgressRelay& operator=(ProgressRelay&&) = delete;
  ProgressRelay(const ProgressRelay&) = delete;
  ~ProgressRelay();

  // The writer for the watched write; call once and hand it to the writer task.
  fw::ProgressWriter TakeWriter();

  // The next percentage of the watched write. After 100, or once the write ended without it
  // (the write's error), the relay is over and Next fails.
  base::Result<int> Next();

  // Sends each value to `conn` as a `command` message until 100; the write's error otherwise.
  base::Error RelayTo(const server::Conn& conn, std::string_view command);

 private:
  ProgressRelay(std::uint64_t write, std::stop_source stop) : write_(write), stop_(std::move(stop)) {}
  std::uint64_t write_ = 0;
  std::stop_source stop_;
  bool writerTaken_ = false;
  bool over_ = false;
};

// Runs `write` in a task of its own with a watched writer and sends its progress to `conn` as
// `command` messages until 100; the write's error when it ended without, or the relay's when
// none could be watched. Returns once the task has ended.
base::Error runRelayed(const server::Conn& conn, std::string_view command,
                       std::function<base::Error(fw::ProgressWriter)> write);
// The same with the relaying step given: `relay` takes the watched write's values (RelayTo or
// the caller's own forwarding) and its result is returned.
base::Error runRelayed(const std::function<base::Error(fw::ProgressWriter)>& write,
                       const std::function<base::Error(ProgressRelay&)>& relay);

}  // namespace service
