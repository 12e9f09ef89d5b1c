#include "fw/progress.hpp"

#include <atomic>
#include <utility>

namespace fw {

base::Channel<ProgressEvent> UpdateProcessCh(200);

namespace {
std::atomic<std::uint64_t> lastWrite{0};
}  // namespace

std::uint64_t NewWriteId() { return ++lastWrite; }

ProgressWriter::ProgressWriter() : write_(NewWriteId()) {}

ProgressWriter::ProgressWriter(ProgressWriter&& other) noexcept : write_(std::exchange(other.write_, 0)) {}

ProgressWriter& ProgressWriter::operator=(ProgressWriter&& other) noexcept {
  if (this != &other) {
    if (write_ != 0) End(base::Error("the write was abandoned"));
    write_ = std::exchange(other.write_, 0);
  }
  return *this;
}

ProgressWriter::~ProgressWriter() {
  if (write_ != 0) End(base::Error("the write ended without reporting its result"));
}

void ProgressWriter::Send(int percent) const {
  if (write_ != 0) UpdateProcessCh.send(ProgressEvent{.write = write_, .percent = percent, .end = false, .err = {}});
}

void ProgressWriter::End(base::Error err) {
  if (write_ == 0) return;
  UpdateProcessCh.send(ProgressEvent{.write = write_, .end = true, .err = std::move(err)});
  write_ = 0;
}

}  // namespace fw
