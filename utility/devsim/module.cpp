#include "devsim/module.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "devsim/responder.hpp"

namespace devsim {

namespace {

using Clock = std::chrono::steady_clock;

// When the k-th byte (1-based) of a stream paced at `rate` bytes per second has travelled.
Clock::duration travel(std::uint64_t k, std::uint32_t rate) {
  if (rate == 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<long double>(static_cast<long double>(k) / rate));
}

// The device-to-host direction of one opening: answers queue up, each byte becomes readable
// when the link would have carried it. An answer stays in flight, out of reach of an input
// flush, until the host's next read or flush: a real device never answers faster than the
// host's next call after its write (the host's Wipe flushes right after writing).
class Line {
 public:
  void Push(std::span<const std::uint8_t> bytes, Clock::time_point start, std::uint32_t rate) {
    if (bytes.empty()) return;
    start = std::max(start, last_);
    const std::uint64_t begin = base_ + buf_.size();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    segs_.push_back({begin, begin + bytes.size(), start, rate, true});
    last_ = start + travel(bytes.size(), rate);
  }

  // The time the last queued byte arrives (now, when nothing is queued).
  Clock::time_point End(Clock::time_point now) const { return std::max(now, last_); }
  std::uint64_t Queued() const { return base_ + buf_.size(); }
  std::uint64_t ReadPos() const { return read_; }

  void Land() {
    for (auto& s : segs_) s.inFlight = false;
  }

  // Bytes that can be read now, up to `limit` (an absolute position).
  std::size_t Arrived(Clock::time_point now, std::uint64_t limit) {
    while (!segs_.empty() && segs_.front().end <= read_) segs_.pop_front();
    std::uint64_t upTo = read_;
    for (const auto& s : segs_) {
      const std::uint64_t at = s.begin + arrivedIn(s, now);
      upTo = std::max(upTo, at);
      if (at < s.end) break;
    }
    return static_cast<std::size_t>(std::min(upTo, std::max(limit, read_)) - read_);
  }

  // When the next byte that has not arrived yet will.
  std::optional<Clock::time_point> NextArrival(Clock::time_point now) const {
    for (const auto& s : segs_) {
      if (s.end <= read_) continue;
      const std::uint64_t n = arrivedIn(s, now);
      if (s.begin + n >= s.end) continue;
      if (s.inFlight) return std::nullopt;
      return s.start + travel(n + 1, s.rate);
    }
    return std::nullopt;
  }

  std::size_t Take(std::span<std::uint8_t> out, std::size_t n) {
    n = std::min(n, out.size());
    std::memcpy(out.data(), buf_.data() + (read_ - base_), n);
    Skip(n);
    return n;
  }

  void Skip(std::size_t n) {
    read_ += n;
    const std::size_t consumed = static_cast<std::size_t>(read_ - base_);
    if (consumed == buf_.size()) {
      buf_.clear();
      base_ = read_;
    } else if (consumed > (64u << 10) && consumed > buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(consumed));
      base_ = read_;
    }
  }

 private:
  struct Segment {
    std::uint64_t begin, end;  // absolute stream positions
    Clock::time_point start;   // when its first byte starts travelling
    std::uint32_t rate;
    bool inFlight;
  };

  static std::uint64_t arrivedIn(const Segment& s, Clock::time_point now) {
    const std::uint64_t len = s.end - s.begin;
    if (s.inFlight || now < s.start) return 0;
    if (s.rate == 0) return len;
    const long double secs = std::chrono::duration<long double>(now - s.start).count();
    return std::min<std::uint64_t>(len, static_cast<std::uint64_t>(secs * s.rate));
  }

  std::vector<std::uint8_t> buf_;
  std::uint64_t base_ = 0;  // stream position of buf_[0]
  std::uint64_t read_ = 0;  // stream position of the next byte to read
  std::deque<Segment> segs_;
  Clock::time_point last_{};
};

// One opening of a port. Its handle keeps it; the endpoint forgets it at close or removal, so a
// later opening of the same name is a new Link.
struct Link {
  std::string name;
  bool module = false;  // the module's own port; others never answer
  bool closed = false;
  bool removed = false;
  std::uint64_t failAt = std::numeric_limits<std::uint64_t>::max();  // removal, as a position
  std::chrono::milliseconds timeout = ota::DefaultTimeout;
  Line line;
};

}  // namespace

struct Module::Impl {
  explicit Impl(Options o) : options(std::move(o)), device(options), mode(options.mode), linkSpeed(options.linkSpeed) {
    if (mode == Mode::Restarting) mode = Mode::Normal;
    auto names = options.serialPorts;
    if (std::find(names.begin(), names.end(), options.portName) == names.end()) {
      names.push_back(options.portName);
    }
    for (auto& n : names) endpoints.push_back({n, n == options.portName, nullptr});
    for (const auto& n : options.midiPorts) {
      if (n != options.midiPortName) otherMidi.push_back(n);
    }
  }

  struct Endpoint {
    std::string name;
    bool module;
    std::shared_ptr<Link> open;  // the current opening, if any
  };

  std::mutex mu;               // guards everything below, and every Link
  std::condition_variable cv;  // bytes queued, a port closed, the device removed
  const Options options;
  Responder device;
  Mode mode;
  Mode restartInto = Mode::Download;
  Clock::time_point restartDoneAt{};
  bool attached = true;
  std::uint32_t linkSpeed;
  bool recording = false;
  std::vector<std::uint8_t> writes;
  std::vector<Endpoint> endpoints;
  std::vector<Responder::Answer> answers;  // scratch for one write
  std::vector<std::string> otherMidi;      // the system's MIDI outputs that are not the module's
  std::vector<MidiMessage> midi;           // messages sent, until taken

  Mode modeLocked(Clock::time_point now) {
    if (mode == Mode::Restarting && now >= restartDoneAt) {
      mode = restartInto;
      device.Reset();
    }
    return mode;
  }

  void restartLocked(Mode target, Clock::time_point from) {
    mode = Mode::Restarting;
    restartInto = target;
    restartDoneAt = from + options.restartDelay;
    device.Reset();
  }

  // Whether the module shows its serial port (download) or its MIDI port (normal) now.
  bool showsLocked(Mode side, Clock::time_point now) { return attached && modeLocked(now) == side; }

  std::vector<std::string> midiOutputsLocked(Clock::time_point now) {
    std::vector<std::string> names = otherMidi;
    if (showsLocked(Mode::Normal, now)) names.push_back(options.midiPortName);
    return names;
  }

  Endpoint* moduleEndpoint() {
    for (auto& e : endpoints) {
      if (e.module) return &e;
    }
    return nullptr;
  }

  // The device goes away; its open link fails once the reader reaches `failAt`.
  void removeLocked(std::optional<std::uint64_t> failAt) {
    attached = false;
    Endpoint* e = moduleEndpoint();
    if (e->open) {
      e->open->removed = true;
      e->open->failAt = failAt.value_or(e->open->line.ReadPos());
      e->open = nullptr;
    }
    device.Reset();
    cv.notify_all();
  }

  base::Error usable(const Link& link) {
    if (link.closed) return base::Error(PortClosedText);
    if (link.removed) return base::Error(RemovedText);
    return {};
  }

  base::Error write(Link& link, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu);
    if (auto err = usable(link)) return err;
    const auto now = Clock::now();
    if (link.module && recording) writes.insert(writes.end(), data.begin(), data.end());
    if (!link.module || modeLocked(now) != Mode::Download) {
      device.Stats().unanswered += data.size();
      return {};
    }
    answers.clear();
    device.Feed(data, answers);
    // The request's own bytes cross the link before the device can answer.
    const auto received = now + travel(data.size(), linkSpeed);
    for (auto& a : answers) {
      std::span<const std::uint8_t> bytes = a.bytes;
      if (a.removeAfter) bytes = bytes.first(std::min<std::size_t>(*a.removeAfter, bytes.size()));
      if (a.cutAfter) bytes = bytes.first(std::min<std::size_t>(*a.cutAfter, bytes.size()));
      link.line.Push(bytes, received + a.delay, linkSpeed);
      if (a.removeAfter) {
        removeLocked(link.line.Queued());
        break;
      }
      if (a.restartInto) restartLocked(*a.restartInto, link.line.End(received + a.delay));
    }
    cv.notify_all();
    return {};
  }

  base::Result<std::size_t> read(Link& link, std::span<std::uint8_t> buf, Clock::time_point until) {
    std::unique_lock lock(mu);
    const auto started = Clock::now();
    auto now = started;
    const auto timeout = link.timeout;
    for (;;) {
      if (link.closed) return base::fail(base::Error(PortClosedText));
      if (link.removed && link.line.ReadPos() >= link.failAt) {
        return base::fail(base::Error(RemovedText));
      }
      link.line.Land();
      if (buf.empty()) return 0;
      if (std::size_t n = link.line.Arrived(now, link.failAt); n > 0) return link.line.Take(buf, n);
      // A timeout of 0 waits for ever, as libserialport's blocking read does; `until` still ends it.
      const bool bounded = timeout.count() > 0 || until != Clock::time_point::max();
      const auto deadline = timeout.count() > 0 ? std::min(started + timeout, until) : until;
      if (bounded && now >= deadline) return 0;
      const auto next = link.line.NextArrival(now);
      if (next && (!bounded || *next < deadline)) {
        cv.wait_until(lock, *next);
      } else if (bounded) {
        cv.wait_until(lock, deadline);
      } else {
        cv.wait(lock);
      }
      now = Clock::now();
    }
  }

  base::Error resetInput(Link& link) {
    std::lock_guard lock(mu);
    if (auto err = usable(link)) return err;
    // Only what has arrived is dropped; an answer still in flight survives (see Line).
    link.line.Skip(link.line.Arrived(Clock::now(), link.failAt));
    link.line.Land();
    return {};
  }

  base::Error close(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mu);
    if (link->closed) return base::Error(PortClosedText);
    link->closed = true;
    for (auto& e : endpoints) {
      if (e.open == link) e.open = nullptr;
    }
    cv.notify_all();
    return {};
  }
};

namespace {

class SimPort final : public ota::Port {
 public:
  SimPort(std::shared_ptr<Module::Impl> impl, std::shared_ptr<Link> link, const ota::Pace& pace)
      : impl_(std::move(impl)), link_(std::move(link)) {
    setPace(pace);
  }
  ~SimPort() override { (void)impl_->close(link_); }

  const std::string& Name() const override { return link_->name; }

  base::Error SetReadTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(impl_->mu);
    if (auto err = impl_->usable(*link_)) return err;
    if (timeout.count() < 0) return base::Error("Timeout value invalid or not supported");
    link_->timeout = timeout;
    return {};
  }

  base::Result<std::size_t> ReadUntil(std::span<std::uint8_t> buf, Clock::time_point until) override {
    return impl_->read(*link_, buf, until);
  }
  base::Error Write(std::span<const std::uint8_t> data) override { return impl_->write(*link_, data); }
  base::Error ResetInputBuffer() override { return impl_->resetInput(*link_); }
  base::Error ResetOutputBuffer() override {
    // Writes reach the device at once; there is never host output waiting.
    std::lock_guard lock(impl_->mu);
    return impl_->usable(*link_);
  }
  base::Error Close() override { return impl_->close(link_); }

 private:
  std::shared_ptr<Module::Impl> impl_;
  std::shared_ptr<Link> link_;
};

class SimDriver final : public ota::SerialDriver {
 public:
  explicit SimDriver(std::shared_ptr<Module::Impl> impl) : impl_(std::move(impl)) {}

  base::Result<std::vector<std::string>> ListPorts() override {
    std::lock_guard lock(impl_->mu);
    const bool shown = impl_->showsLocked(Mode::Download, Clock::now());
    std::vector<std::string> names;
    for (const auto& e : impl_->endpoints) {
      if (!e.module || shown) names.push_back(e.name);
    }
    return names;
  }

  base::Result<std::shared_ptr<ota::Port>> Open(const std::string& name, int baudRate) override {
    std::lock_guard lock(impl_->mu);
    if (baudRate <= 0) return base::fail(base::Error("Port speed invalid or not supported"));
    const bool shown = impl_->showsLocked(Mode::Download, Clock::now());
    for (auto& e : impl_->endpoints) {
      if (e.name != name || (e.module && !shown)) continue;
      if (e.open) return base::fail(base::Error(BusyText));
      auto link = std::make_shared<Link>();
      link->name = name;
      link->module = e.module;
      e.open = link;
      // Nothing of an earlier opening reaches this one.
      if (e.module) impl_->device.Reset();
      return std::shared_ptr<ota::Port>(std::make_shared<SimPort>(impl_, std::move(link), impl_->options.pace));
    }
    return base::fail(base::Error(NotFoundText));
  }

 private:
  std::shared_ptr<Module::Impl> impl_;
};

}  // namespace

Module::Module(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Module::~Module() {
  std::lock_guard lock(impl_->mu);
  impl_->removeLocked(std::nullopt);
}

std::shared_ptr<ota::SerialDriver> Module::Driver() const { return std::make_shared<SimDriver>(impl_); }

void Module::Arm(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->device.Arm(fault);
}

void Module::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->device.ClearFaults();
}

void Module::SetLinkSpeed(std::uint32_t bytesPerSecond) {
  std::lock_guard lock(impl_->mu);
  impl_->linkSpeed = bytesPerSecond;
}

void Module::Remove() {
  std::lock_guard lock(impl_->mu);
  if (impl_->attached) impl_->removeLocked(std::nullopt);
}

void Module::Attach(Mode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->attached = true;
  impl_->mode = mode == Mode::Restarting ? Mode::Normal : mode;
  impl_->device.Reset();
}

bool Module::Attached() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attached;
}

void Module::Restart(Mode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->restartLocked(mode == Mode::Restarting ? Mode::Download : mode, Clock::now());
}

Mode Module::CurrentMode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->modeLocked(Clock::now());
}

std::vector<std::string> Module::MidiOutputs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->midiOutputsLocked(Clock::now());
}

base::Error Module::MidiSend(const std::string& port, std::span<const std::uint8_t> message) {
  std::lock_guard lock(impl_->mu);
  const auto now = Clock::now();
  const auto names = impl_->midiOutputsLocked(now);
  if (std::find(names.begin(), names.end(), port) == names.end()) {
    return base::Error(MidiNotFoundText);
  }
  impl_->midi.push_back({port, std::vector<std::uint8_t>(message.begin(), message.end())});
  // The module's port is listed only in normal mode, where the message means a switch.
  if (port == impl_->options.midiPortName && std::ranges::equal(message, SwitchToDownload)) {
    impl_->restartLocked(Mode::Download, now);
  }
  return {};
}

std::vector<MidiMessage> Module::TakeMidi() {
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->midi, {});
}

std::array<std::uint8_t, 128> Module::InfoBlock() const {
  std::lock_guard lock(impl_->mu);
  return impl_->device.InfoBlock();
}

FileRecord Module::Record(std::uint8_t fileId) const {
  std::lock_guard lock(impl_->mu);
  return impl_->device.Record(fileId);
}

std::vector<std::uint8_t> Module::FileData(std::uint8_t fileId) const {
  std::lock_guard lock(impl_->mu);
  return impl_->device.FileData(fileId);
}

std::vector<std::uint8_t> Module::ReadStorage(std::uint64_t offset, std::size_t length) const {
  std::lock_guard lock(impl_->mu);
  return impl_->device.ReadStorage(offset, length);
}

std::uint32_t Module::BlockCrc(std::uint32_t block) const {
  std::lock_guard lock(impl_->mu);
  return impl_->device.BlockCrc(block);
}

SystemValues Module::System() const {
  std::lock_guard lock(impl_->mu);
  return impl_->device.System();
}

void Module::LoadImage(std::uint8_t fileId, std::span<const std::uint8_t> data, std::uint32_t version) {
  std::lock_guard lock(impl_->mu);
  impl_->device.LoadImage(fileId, data, version);
}

Counters Module::Stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->device.Stats();
}

void Module::RecordWrites(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->recording = on;
}

std::vector<std::uint8_t> Module::TakeWrites() {
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->writes, {});
}

}  // namespace devsim
