#include "service/progress.hpp"

#include <mutex>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "service/device.hpp"
#include "service/service.hpp"

namespace service {

base::Channel<ProgressEvent> UpdateProcessCh(200);
base::Channel<base::Result<int>> UpdateProcessSendCh(0);

namespace {

std::atomic<std::uint64_t> lastWrite{0};

std::mutex relayMu;           // guards the two below
std::uint64_t relayWrite = 0;  // the write a handler waits for; 0 when none
std::stop_source relayStop;    // stopped when that handler gives up, so the hand-over never hangs

// Hands `value` to the waiting handler if it waits for `write`; `finished` ends the relay.
void relay(std::uint64_t write, base::Result<int> value, bool finished, std::stop_token taskStop) {
  std::stop_token handlerGone;
  {
    std::lock_guard lock(relayMu);
    if (relayWrite != write) return;  // write ids start at 1
    handlerGone = relayStop.get_token();
    if (finished) relayWrite = 0;
  }
  std::stop_source either;
  std::stop_callback onHandlerGone(handlerGone, [&] { either.request_stop(); });
  std::stop_callback onTaskStop(taskStop, [&] { either.request_stop(); });
  UpdateProcessSendCh.send(std::move(value), either.get_token());
}

}  // namespace

void broadcastUpdateProgress(int percent) {
  auto message = base::json::Encode(Command{"updateProgress", std::to_string(percent)});
  if (!message) {
    base::logf("Error marshalling updateProgress: {}", message.error());
    return;
  }
  for (const server::Conn& conn : registeredClients()) {
    if (base::Error err = writeWS(conn, *message)) {
      base::logf("Error writing updateProgress: {}", err);
      dropClient(conn);
    }
  }
}

void UpdateProgress(std::stop_token stop) {
  while (auto event = UpdateProcessCh.recv(stop)) {
    if (event->end) {
      base::Error err = event->err ? event->err : base::Error("the write ended before it was complete");
      relay(event->write, base::fail(std::move(err)), true, stop);
      continue;
    }
    base::logf("UpdateProgress:  {}", event->percent);
    Device.Update([&](ota::Device& d) { d.UpdateProcess = event->percent; });
    broadcastUpdateProgress(event->percent);
    relay(event->write, event->percent, event->percent == 100, stop);
  }
}

// ---- ProgressWriter

ProgressWriter::ProgressWriter() : write_(++lastWrite) {}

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

// ---- ProgressRelay

base::Result<ProgressRelay> ProgressRelay::Watch() {
  std::lock_guard lock(relayMu);
  if (relayWrite != 0) return base::fail(base::Error("another write's progress is being relayed"));
  relayWrite = ++lastWrite;
  relayStop = std::stop_source();
  return ProgressRelay(relayWrite, relayStop);
}

ProgressRelay::ProgressRelay(ProgressRelay&& other) noexcept
    : write_(std::exchange(other.write_, 0)),
      stop_(other.stop_),
      writerTaken_(other.writerTaken_),
      over_(std::exchange(other.over_, true)) {}

ProgressRelay::~ProgressRelay() {
  if (write_ == 0) return;
  std::lock_guard lock(relayMu);
  if (relayWrite == write_) relayWrite = 0;
  stop_.request_stop();  // withdraws a hand-over to us that is under way, the last one included
}

ProgressWriter ProgressRelay::TakeWriter() {
  if (writerTaken_ || write_ == 0) return ProgressWriter(0);
  writerTaken_ = true;
  return ProgressWriter(write_);
}

base::Result<int> ProgressRelay::Next() {
  if (over_) return base::fail(base::Error("the relay is over"));
  if (!writerTaken_) return base::fail(base::Error("the watched write has no writer"));
  auto value = UpdateProcessSendCh.recv();
  if (!value) {
    over_ = true;
    return base::fail(base::Error("the progress relay is closed"));
  }
  if (!*value || **value == 100) over_ = true;
  return *value;
}

base::Error ProgressRelay::RelayTo(const server::Conn& conn, std::string_view command) {
  for (;;) {
    auto value = Next();
    if (!value) return value.error();
    sendReply(conn, std::string(command), std::to_string(*value));
    if (*value == 100) return {};
  }
}

base::Error runRelayed(const std::function<base::Error(ProgressWriter)>& write,
                       const std::function<base::Error(ProgressRelay&)>& relay) {
  auto watched = ProgressRelay::Watch();
  if (!watched) return watched.error();
  std::jthread writer([&write, w = watched->TakeWriter()]() mutable { (void)write(std::move(w)); });
  return relay(*watched);
}

base::Error runRelayed(const server::Conn& conn, std::string_view command,
                       std::function<base::Error(ProgressWriter)> write) {
  return runRelayed(write, [&](ProgressRelay& relay) { return relay.RelayTo(conn, command); });
}

}  // namespace service
