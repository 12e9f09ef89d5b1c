#include "fake_serial.hpp"

#include <fmt/format.h>

#include "ota/porterror.hpp"
#include "ota/protocol.hpp"

namespace otatest {

Bytes frameWith(std::uint8_t addr, std::uint8_t opcode, std::uint32_t packLength, const Bytes& body) {
  return testsupport::Frame(ota::CalculateCRC16, addr, opcode, body, packLength);
}

Bytes frame(std::uint8_t addr, std::uint8_t opcode, const Bytes& body) {
  return frameWith(addr, opcode, static_cast<std::uint32_t>(body.size()), body);
}

void Line::QueueReply(Bytes reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void Line::SetResponder(std::function<std::optional<Bytes>(const Bytes&)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void Line::Feed(const Bytes& bytes) {
  std::lock_guard lock(mu_);
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  cv_.notify_all();
}

std::vector<std::string> Line::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Bytes> Line::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

int Line::BlockedReads() const {
  std::lock_guard lock(mu_);
  return blockedReads_;
}

std::vector<ota::Port::Clock::time_point> Line::ReadBounds() const {
  std::lock_guard lock(mu_);
  return readBounds_;
}

int Line::CallsAfterClose() const {
  std::lock_guard lock(mu_);
  return callsAfterClose_;
}

int Line::EmptyReads() const {
  std::lock_guard lock(mu_);
  return emptyReads_;
}

std::size_t Line::Pending() const {
  std::lock_guard lock(mu_);
  return input_.size() + inFlight_.size();
}

void Line::FailSetTimeout(base::Error err) {
  std::lock_guard lock(mu_);
  timeoutFailure_ = std::move(err);
}

base::Error FakePort::closedLocked() {
  ++line_->callsAfterClose_;
  return ota::PortError(ota::PortErrorCode::PortClosed);
}

base::Error FakePort::SetReadTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(line_->mu_);
  if (closed_) return closedLocked();
  if (line_->timeoutFailure_) return line_->timeoutFailure_;
  timeout_ = timeout;
  line_->calls_.push_back(fmt::format("timeout {}", timeout.count()));
  return {};
}

base::Result<std::size_t> FakePort::ReadUntil(std::span<std::uint8_t> buf, Clock::time_point until) {
  std::unique_lock lock(line_->mu_);
  if (closed_) return base::fail(closedLocked());
  line_->readBounds_.push_back(until);
  line_->input_.insert(line_->input_.end(), line_->inFlight_.begin(), line_->inFlight_.end());
  line_->inFlight_.clear();
  const bool blocked = line_->input_.empty() && !failure_;
  if (blocked) ++line_->blockedReads_;
  line_->cv_.wait_until(lock, std::min(Clock::now() + timeout_, until),
                        [&] { return closed_ || failure_ || !line_->input_.empty(); });
  if (blocked) --line_->blockedReads_;
  // Woken by Close: the read fails as a real port's does, without counting as a later call.
  if (closed_) return base::fail(ota::PortError(ota::PortErrorCode::PortClosed));
  if (failure_) return base::fail(failure_);
  std::size_t n = 0;
  while (n < buf.size() && !line_->input_.empty()) {
    buf[n++] = line_->input_.front();
    line_->input_.pop_front();
  }
  if (n == 0) ++line_->emptyReads_;
  return n;
}

base::Error FakePort::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(line_->mu_);
  if (closed_) return closedLocked();
  Bytes request(data.begin(), data.end());
  line_->calls_.push_back("write " + testsupport::ToHex(request));
  line_->writes_.push_back(request);
  std::optional<Bytes> reply;
  if (line_->responder_) {
    reply = line_->responder_(request);
  } else if (!line_->replies_.empty()) {
    reply = std::move(line_->replies_.front());
    line_->replies_.pop_front();
  }
  if (reply) line_->inFlight_.insert(line_->inFlight_.end(), reply->begin(), reply->end());
  line_->cv_.notify_all();
  return {};
}

base::Error FakePort::ResetInputBuffer() {
  std::lock_guard lock(line_->mu_);
  if (closed_) return closedLocked();
  line_->input_.clear();
  line_->calls_.push_back("reset input");
  return {};
}

base::Error FakePort::ResetOutputBuffer() {
  std::lock_guard lock(line_->mu_);
  if (closed_) return closedLocked();
  line_->calls_.push_back("reset output");
  return {};
}

base::Error FakePort::Close() {
  std::lock_guard lock(line_->mu_);
  if (closed_) return closedLocked();
  closed_ = true;
  line_->calls_.push_back("close");
  line_->cv_.notify_all();
  return {};
}

void FakePort::Fail(base::Error err) {
  std::lock_guard lock(line_->mu_);
  failure_ = std::move(err);
  line_->cv_.notify_all();
}

FakeDriver::FakeDriver(std::vector<std::string> names) : names_(std::move(names)) {}

void FakeDriver::SetNames(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  names_ = std::move(names);
}

std::shared_ptr<Line> FakeDriver::line(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& l = lines_[name];
  if (!l) l = std::make_shared<Line>();
  return l;
}

void FakeDriver::FailList(base::Error err) {
  std::lock_guard lock(mu_);
  listFailure_ = std::move(err);
}

void FakeDriver::FailOpen(const std::string& name, base::Error err) {
  std::lock_guard lock(mu_);
  openFailures_[name] = std::move(err);
}

std::vector<std::string> FakeDriver::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::shared_ptr<FakePort>> FakeDriver::Handles() const {
  std::lock_guard lock(mu_);
  return handles_;
}

base::Result<std::vector<std::string>> FakeDriver::ListPorts() {
  std::lock_guard lock(mu_);
  if (listFailure_) return base::fail(listFailure_);
  return names_;
}

base::Result<std::shared_ptr<ota::Port>> FakeDriver::Open(const std::string& name, int baudRate) {
  if (baudRate != ota::DefaultBaudRate) return base::fail(ota::PortError(ota::PortErrorCode::InvalidSpeed));
  std::shared_ptr<Line> l = line(name);
  std::lock_guard lock(mu_);
  opened_.push_back(name);
  if (auto it = openFailures_.find(name); it != openFailures_.end()) return base::fail(it->second);
  auto port = std::make_shared<FakePort>(name, l);
  handles_.push_back(port);
  return std::shared_ptr<ota::Port>(port);
}

}  // namespace otatest
