#include "service/progress.hpp"

#include <mutex>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "service/device.hpp"
#include "service/service.hpp"

namespace service {

base::Channel<base::Result<int>> UpdateProcessSendCh(0);

namespace {

std::mutex relayMu;            // guards the two below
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
  while (auto event = fw::UpdateProcessCh.recv(stop)) {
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

// ---- ProgressRelay

base::Result<ProgressRelay> ProgressRelay::Watch() {
  std::lock_guard lock(relayMu);
  if (relayWrite != 0) return base::fail(base::Error("another write's progress is being relayed"));
  relayWrite = fw::NewWriteId();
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

fw::ProgressWriter ProgressRelay::TakeWriter() {
  if (writerTaken_ || write_ == 0) return fw::ProgressWriter::ForWrite(0);
  writerTaken_ = true;
  return fw::ProgressWriter::ForWrite(write_);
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

base::Error runRelayed(const std::function<base::Error(fw::ProgressWriter)>& write,
                       const std::function<base::Error(ProgressRelay&)>& relay) {
  auto watched = ProgressRelay::Watch();
  if (!watched) return watched.error();
  std::jthread writer([&write, w = watched->TakeWriter()]() mutable { (void)write(std::move(w)); });
  return relay(*watched);
}

base::Error runRelayed(const server::Conn& conn, std::string_view command,
                       std::function<base::Error(fw::ProgressWriter)> write) {
  return runRelayed(write, [&](ProgressRelay& relay) { return relay.RelayTo(conn, command); });
}

}  // namespace service
