#pragma once
// A scripted serial line for the protocol tests: the test says what the device sends back to
// each request, and sees every call the protocol made on the port.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ota/serial.hpp"
#include "support/bytes.hpp"
#include "support/logfile.hpp"
#include "support/workdir.hpp"

namespace otatest {

using testsupport::Bytes;

// A frame as the device sends it: head, body, CRC-16 low byte first.
Bytes frame(std::uint8_t addr, std::uint8_t opcode, const Bytes& body);
// The same with the length field given outright.
Bytes frameWith(std::uint8_t addr, std::uint8_t opcode, std::uint32_t packLength, const Bytes& body);

// What lies behind one port name: the device's end of the wire.
class Line {
 public:
  // Each write sends the next queued reply (none left: silence). A reply is on its way until
  // the next read, so emptying the input right after a write does not lose it.
  void QueueReply(Bytes reply);
  // Instead of queued replies: an answer computed from each request (nothing: silence).
  void SetResponder(std::function<std::optional<Bytes>(const Bytes& request)> responder);
  // Bytes that arrive now, outside any reply.
  void Feed(const Bytes& bytes);

  // Every call made on any handle of this line, in order ("write 5A 5A ...", "timeout 200",
  // "reset input", "reset output", "close").
  std::vector<std::string> Calls() const;
  std::vector<Bytes> Writes() const;
  // Reads that began with no input and are still waiting.
  int BlockedReads() const;
  // When each read was told to give up at the latest (its `until`), in order.
  std::vector<ota::Port::Clock::time_point> ReadBounds() const;
  // Calls made on a handle after it was closed (each failed).
  int CallsAfterClose() const;
  // Reads that returned nothing at their timeout.
  int EmptyReads() const;
  // Bytes sent by the device and not read yet.
  std::size_t Pending() const;
  // Every later SetReadTimeout on this line fails with `err`.
  void FailSetTimeout(base::Error err);

 private:
  friend class FakePort;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> input_;
  std::deque<std::uint8_t> inFlight_;
  std::deque<Bytes> replies_;
  std::function<std::optional<Bytes>(const Bytes&)> responder_;
  std::vector<std::string> calls_;
  std::vector<Bytes> writes_;
  std::vector<ota::Port::Clock::time_point> readBounds_;
  int blockedReads_ = 0;
  int callsAfterClose_ = 0;
  int emptyReads_ = 0;
  base::Error timeoutFailure_;
};

// One opening of a line. Close wakes a waiting Read, and every later call fails.
class FakePort final : public ota::Port {
 public:
  FakePort(std::string name, std::shared_ptr<Line> line) : name_(std::move(name)), line_(std::move(line)) {}
  const std::string& Name() const override { return name_; }
  base::Error SetReadTimeout(std::chrono::milliseconds timeout) override;
  base::Result<std::size_t> ReadUntil(std::span<std::uint8_t> buf, Clock::time_point until) override;
  base::Error Write(std::span<const std::uint8_t> data) override;
  base::Error ResetInputBuffer() override;
  base::Error ResetOutputBuffer() override;
  base::Error Close() override;

  // A read error as a removed device gives it.
  void Fail(base::Error err);
  // What the device behind it needs of the host's waits; set before the port is used.
  void SetPace(const ota::Pace& pace) { setPace(pace); }

 private:
  base::Error closedLocked();  // with line_->mu_ held
  const std::string name_;
  std::shared_ptr<Line> line_;
  std::chrono::milliseconds timeout_{ota::DefaultTimeout};
  bool closed_ = false;  // guarded by line_->mu_
  base::Error failure_;  // guarded by line_->mu_
};

class FakeDriver final : public ota::SerialDriver {
 public:
  // Ports in list order; each gets a silent line until the test scripts it.
  explicit FakeDriver(std::vector<std::string> names = {});
  void SetNames(std::vector<std::string> names);
  std::shared_ptr<Line> line(const std::string& name);
  void FailList(base::Error err);
  void FailOpen(const std::string& name, base::Error err);
  std::vector<std::string> Opened() const;
  // The handles handed out, in order of opening.
  std::vector<std::shared_ptr<FakePort>> Handles() const;

  base::Result<std::vector<std::string>> ListPorts() override;
  base::Result<std::shared_ptr<ota::Port>> Open(const std::string& name, int baudRate) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::map<std::string, std::shared_ptr<Line>> lines_;
  std::map<std::string, base::Error> openFailures_;
  base::Error listFailure_;
  std::vector<std::string> opened_;
  std::vector<std::shared_ptr<FakePort>> handles_;
};

// Sends the log to a fresh folder for the test's life.
class LogCapture {
 public:
  LogCapture() : log_(dir_ / "log") {}
  std::vector<std::string> Messages() const { return log_.messages(); }  // without date and time

 private:
  testsupport::TempDir dir_{"ota"};
  testsupport::LogFile log_;
};

}  // namespace otatest
