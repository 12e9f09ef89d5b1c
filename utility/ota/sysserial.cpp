// The real ports: the waiting and closing of one opened port over its calls, and on Linux the
// calls and the port list of libserialport (Windows: sysserial_win32.cpp).

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#ifndef _WIN32
#include <libserialport.h>
#endif

#include "ota/porterror.hpp"
#include "ota/serial.hpp"
#include "ota/sysport.hpp"

namespace ota {
namespace {

using std::chrono::milliseconds;

// A blocking library call never lasts longer than this, so Close waits at most this long for a
// Read or Write on another thread to let go of the port.
constexpr milliseconds kSlice{20};

base::Error lastFailure(PortOp op, int result) { return PortFailure(op, result); }

base::Error closedError() { return PortError(PortErrorCode::PortClosed); }

#ifndef _WIN32
static_assert(SP_OK == kPortOk && SP_ERR_ARG == kPortBadArgument && SP_ERR_FAIL == kPortFailed &&
              SP_ERR_MEM == kPortNoMemory && SP_ERR_SUPP == kPortUnsupported);

// The library's own calls on one opened port.
class LibraryCalls final : public PortCalls {
 public:
  explicit LibraryCalls(sp_port* port) : port_(port) {}
  int ReadNext(void* buf, std::size_t count, unsigned timeoutMs) override {
    return sp_blocking_read_next(port_, buf, count, timeoutMs);
  }
  int ReadNow(void* buf, std::size_t count) override { return sp_nonblocking_read(port_, buf, count); }
  int InputWaiting() override { return sp_input_waiting(port_); }
  int Write(const void* buf, std::size_t count, unsigned timeoutMs) override {
    return sp_blocking_write(port_, buf, count, timeoutMs);
  }
  int Flush(bool input) override { return sp_flush(port_, input ? SP_BUF_INPUT : SP_BUF_OUTPUT); }
  int Close() override {
    const int r = sp_close(port_);
    sp_free_port(port_);
    return r;
  }

 private:
  sp_port* port_;
};

#endif

class SystemPort final : public Port {
 public:
  SystemPort(std::string name, std::unique_ptr<PortCalls> calls) : name_(std::move(name)), calls_(std::move(calls)) {}
  ~SystemPort() override { (void)Close(); }

  const std::string& Name() const override { return name_; }

  base::Error SetReadTimeout(milliseconds timeout) override {
    if (timeout.count() < 0) return PortError(PortErrorCode::InvalidTimeoutValue);
    std::lock_guard lock(mu_);
    if (!calls_) return closedError();
    timeout_ = timeout;
    return {};
  }

  base::Result<std::size_t> ReadUntil(std::span<std::uint8_t> buf, Clock::time_point until) override {
    if (buf.empty()) return 0;
    milliseconds timeout;
    {
      std::lock_guard lock(mu_);
      timeout = timeout_;
    }
    const auto deadline = std::min(Clock::now() + timeout, until);
    for (;;) {
      if (closing_) return base::fail(closedError());
      std::lock_guard lock(mu_);
      if (!calls_) return base::fail(closedError());
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      int n;
      if (left.count() <= 0) {
        n = calls_->ReadNow(buf.data(), buf.size());
      } else {
        n = calls_->ReadNext(buf.data(), buf.size(), static_cast<unsigned>(std::min(left, kSlice).count()));
      }
      if (n < 0) return base::fail(lastFailure(PortOp::Io, n));
      if (n > 0) return static_cast<std::size_t>(n);
      // A pulled-out device leaves a hung-up line that reads as endless quiet (end of file), so
      // the read alone would wait for ever; its ioctls fail, which tells it from a silent device.
      if (int waiting = calls_->InputWaiting(); waiting < 0) {
        return base::fail(lastFailure(PortOp::Io, waiting));
      }
      if (Clock::now() >= deadline) return 0;
    }
  }

  base::Error Write(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (closing_) return closedError();
      std::lock_guard lock(mu_);
      if (!calls_) return closedError();
      int n = calls_->Write(data.data() + done, data.size() - done, static_cast<unsigned>(kSlice.count()));
      if (n < 0) return lastFailure(PortOp::Io, n);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  base::Error ResetInputBuffer() override { return flush(true); }
  base::Error ResetOutputBuffer() override { return flush(false); }

  base::Error Close() override {
    closing_ = true;  // a Read or Write between slices gives up
    std::lock_guard lock(mu_);
    if (!calls_) return closedError();
    const int r = calls_->Close();
    calls_ = nullptr;
    return r < 0 ? lastFailure(PortOp::Io, r) : base::Error();
  }

 private:
  base::Error flush(bool input) {
    std::lock_guard lock(mu_);
    if (!calls_) return closedError();
    const int r = calls_->Flush(input);
    return r < 0 ? lastFailure(PortOp::Io, r) : base::Error();
  }

  const std::string name_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;                     // guards calls_ and timeout_; held for one library call at a time
  std::unique_ptr<PortCalls> calls_;  // null once closed
  milliseconds timeout_ = DefaultTimeout;
};

#ifndef _WIN32
class SystemDriver final : public SerialDriver {
 public:
  base::Result<std::vector<std::string>> ListPorts() override {
    sp_port** list = nullptr;
    sp_return r = sp_list_ports(&list);
    if (r < 0) return base::fail(lastFailure(PortOp::List, r));
    std::vector<std::string> names;
    for (sp_port** p = list; *p != nullptr; ++p) names.emplace_back(sp_get_port_name(*p));
    sp_free_port_list(list);
    return names;
  }

  base::Result<std::shared_ptr<Port>> Open(const std::string& name, int baudRate) override {
    sp_port* port = nullptr;
    // Some refusals of a name leave errno alone, and its word is chosen by errno: start clean.
    errno = 0;
    if (sp_return r = sp_get_port_by_name(name.c_str(), &port); r < 0) {
      return base::fail(lastFailure(PortOp::Open, r));
    }
    if (sp_return r = sp_open(port, SP_MODE_READ_WRITE); r < 0) {
      base::Error err = lastFailure(PortOp::Open, r);
      sp_free_port(port);
      return base::fail(err);
    }
    auto failed = [port](PortOp op, sp_return r) {
      base::Error err = lastFailure(op, r);
      sp_close(port);
      sp_free_port(port);
      return base::fail(err);
    };
    if (sp_return r = sp_set_baudrate(port, baudRate); r < 0) return failed(PortOp::SetSpeed, r);
    if (sp_return r = sp_set_bits(port, 8); r < 0) return failed(PortOp::SetDataBits, r);
    if (sp_return r = sp_set_parity(port, SP_PARITY_NONE); r < 0) return failed(PortOp::SetParity, r);
    if (sp_return r = sp_set_stopbits(port, 1); r < 0) return failed(PortOp::SetStopBits, r);
    // Flow control before the lines: choosing it can change how DTR and RTS are driven.
    if (sp_return r = sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE); r < 0) return failed(PortOp::Open, r);
    if (sp_return r = sp_set_dtr(port, SP_DTR_ON); r < 0) return failed(PortOp::Open, r);
    if (sp_return r = sp_set_rts(port, SP_RTS_ON); r < 0) return failed(PortOp::Open, r);
    return MakeSystemPort(name, std::make_unique<LibraryCalls>(port));
  }
};

#endif

}  // namespace

std::shared_ptr<Port> MakeSystemPort(std::string name, std::unique_ptr<PortCalls> calls) {
  return std::make_shared<SystemPort>(std::move(name), std::move(calls));
}

#ifndef _WIN32
base::Error PortFailure(PortOp op, int result) {
  const int code = errno;  // the library leaves the system's errno behind on SP_ERR_FAIL
  std::string text;
  if (result == SP_ERR_FAIL) {
    char* msg = sp_last_error_message();
    if (msg != nullptr) {
      text = msg;
      sp_free_error_message(msg);
    }
  }
  return mapPortFailure(op, result, code, text);
}

std::shared_ptr<SerialDriver> SystemSerialDriver() {
  static const std::shared_ptr<SerialDriver> driver = std::make_shared<SystemDriver>();
  return driver;
}
#endif

}  // namespace ota
