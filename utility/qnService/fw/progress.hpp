#pragma once
// The writers' side of a device write's progress: each value and the end of the write go as
// events on UpdateProcessCh. The service's progress task reads them, shows them to every page and
// hands them to the one handler that waits for that write (service/progress.hpp). It lives here,
// below the writers, so that they report without knowing the service.

#include <cstdint>

#include "base/channel.hpp"
#include "base/error.hpp"

namespace fw {

// One event of a device write: a percentage, or the end of the write.
struct ProgressEvent {
  std::uint64_t write = 0;  // the write it belongs to
  int percent = 0;
  bool end = false;  // the write is over; `err` tells how
  base::Error err;
};

// Writers -> the progress task. A writer waits only when 200 events are queued.
extern base::Channel<ProgressEvent> UpdateProcessCh;

// A new write's id, never 0 (0 is no write). Writers and relays draw from the same count.
std::uint64_t NewWriteId();

class ProgressWriter {
 public:
  // A write that no handler watches; its values still reach every page.
  ProgressWriter();
  // The writer of the write `write` that a relay watches (0: a writer that reports nothing).
  static ProgressWriter ForWrite(std::uint64_t write) { return ProgressWriter(write); }
  ProgressWriter(ProgressWriter&& other) noexcept;
  ProgressWriter& operator=(ProgressWriter&& other) noexcept;
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;
  // A writer that never called End ends here with an error, so no watcher waits for ever.
  ~ProgressWriter();

  void Send(int percent) const;
  void End(base::Error err = {});

 private:
  explicit ProgressWriter(std::uint64_t write) : write_(write) {}
  std::uint64_t write_ = 0;  // 0 once moved from or ended
};

}  // namespace fw
