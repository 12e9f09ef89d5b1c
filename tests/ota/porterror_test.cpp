#include "ota/porterror.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ota/serial.hpp"
#include "ota/sysport.hpp"
#include "support/process.hpp"

using namespace std::chrono_literals;
using ota::PortOp;

namespace {

TEST(PortErrors, LibserialportFailuresGetTheirWords) {
  struct Case {
    PortOp op;
    int result;
    int sysErrno;
    const char* systemText;
    const char* want;
  };
  for (const Case& c : {
           Case{PortOp::Open, ota::kPortFailed, EBUSY, "Device or resource busy",
                "Serial port busy: Device or resource busy"},
           Case{PortOp::Open, ota::kPortFailed, ENOENT, "No such file or directory",
                "Serial port not found: No such file or directory"},
           // Linux reports a missing device while looking the name up, as a bad argument.
           Case{PortOp::Open, ota::kPortBadArgument, ENOENT, "No such file or directory", "Serial port not found"},
           Case{PortOp::Open, ota::kPortBadArgument, 0, "", "Invalid serial port"},
           Case{PortOp::Open, ota::kPortFailed, ENOTTY, "Inappropriate ioctl for device",
                "Invalid serial port: Inappropriate ioctl for device"},
           Case{PortOp::Open, ota::kPortFailed, EACCES, "Permission denied", "Permission denied: Permission denied"},
           Case{PortOp::Open, ota::kPortFailed, EPERM, "Operation not permitted",
                "Permission denied: Operation not permitted"},
           Case{PortOp::SetSpeed, ota::kPortBadArgument, 0, "", "Port speed invalid or not supported"},
           Case{PortOp::SetSpeed, ota::kPortFailed, EINVAL, "Invalid argument",
                "Port speed invalid or not supported: Invalid argument"},
           Case{PortOp::SetDataBits, ota::kPortBadArgument, 0, "", "Port data bits invalid or not supported"},
           Case{PortOp::SetParity, ota::kPortBadArgument, 0, "", "Port parity invalid or not supported"},
           Case{PortOp::SetStopBits, ota::kPortBadArgument, 0, "", "Port stop bits invalid or not supported"},
           Case{PortOp::SetTimeout, ota::kPortBadArgument, 0, "", "Timeout value invalid or not supported"},
           Case{PortOp::List, ota::kPortFailed, ENOENT, "No such file or directory",
                "Could not enumerate serial ports: No such file or directory"},
           Case{PortOp::List, ota::kPortNoMemory, 0, "", "Could not enumerate serial ports"},
           Case{PortOp::Io, ota::kPortFailed, EBADF, "Bad file descriptor",
                "Port has been closed: Bad file descriptor"},
           Case{PortOp::Io, ota::kPortUnsupported, 0, "", "Function not implemented"},
           Case{PortOp::Open, ota::kPortUnsupported, 0, "", "Function not implemented"},
           // A device pulled out mid-transfer.
           Case{PortOp::Io, ota::kPortFailed, EIO, "Input/output error", "Other error: Input/output error"},
           Case{PortOp::Io, ota::kPortFailed, ENXIO, "No such device or address",
                "Other error: No such device or address"},
           Case{PortOp::Io, ota::kPortNoMemory, 0, "", "Other error"},
           Case{PortOp::Io, ota::kPortBadArgument, EINVAL, "stale", "Other error"},
       }) {
    const base::Error err = ota::mapPortFailure(c.op, c.result, c.sysErrno, c.systemText);
    EXPECT_EQ(err.message(), c.want) << static_cast<int>(c.op) << " " << c.result << " " << c.sysErrno;
    // Only a refusal for permission tells the user to mend their groups, however it is wrapped.
    const bool refused = std::string_view(c.want).starts_with("Permission denied");
    EXPECT_EQ(base::errorf("failed to open serial port: {}", err).is(ota::ErrPermissionDenied), refused) << c.want;
  }
}

TEST(PortErrors, EveryCodeHasItsText) {
  using C = ota::PortErrorCode;
  EXPECT_EQ(ota::PortError(C::PortBusy).message(), "Serial port busy");
  EXPECT_EQ(ota::PortError(C::PortNotFound).message(), "Serial port not found");
  EXPECT_EQ(ota::PortError(C::InvalidSerialPort).message(), "Invalid serial port");
  EXPECT_EQ(ota::PortError(C::PermissionDenied).message(), "Permission denied");
  EXPECT_EQ(ota::PortError(C::InvalidSpeed).message(), "Port speed invalid or not supported");
  EXPECT_EQ(ota::PortError(C::InvalidDataBits).message(), "Port data bits invalid or not supported");
  EXPECT_EQ(ota::PortError(C::InvalidParity).message(), "Port parity invalid or not supported");
  EXPECT_EQ(ota::PortError(C::InvalidStopBits).message(), "Port stop bits invalid or not supported");
  EXPECT_EQ(ota::PortError(C::InvalidTimeoutValue).message(), "Timeout value invalid or not supported");
  EXPECT_EQ(ota::PortError(C::ErrorEnumeratingPorts).message(), "Could not enumerate serial ports");
  EXPECT_EQ(ota::PortError(C::PortClosed).message(), "Port has been closed");
  EXPECT_EQ(ota::PortError(C::FunctionNotImplemented).message(), "Function not implemented");
  EXPECT_EQ(ota::PortError(C::OsError).message(), "Other error");
  EXPECT_EQ(ota::PortError(C::OsError, "Input/output error").message(), "Other error: Input/output error");
}

// A name of the system's own form that no port has, and one of the other system's form.
#ifdef _WIN32
constexpr const char* kMissingPort = "COM219";
constexpr const char* kNoPortName = "/dev/ttyACM0";
#else
constexpr const char* kMissingPort = "/dev/ttyACM-quillon-none";
constexpr const char* kNoPortName = "COM3";
#endif

TEST(SystemPorts, AMissingPortIsNotFound) {
  auto opened = ota::SystemSerialDriver()->Open(kMissingPort, ota::DefaultBaudRate);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind("Serial port not found", 0), 0u) << opened.error().message();
}

TEST(SystemPorts, ANameThatIsNoDevicePathIsInvalidWhateverCameBefore) {
  errno = ENOENT;  // left over from anything earlier on this thread
  auto opened = ota::SystemSerialDriver()->Open(kNoPortName, ota::DefaultBaudRate);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Invalid serial port");
}

#ifdef _WIN32
// Only the system's own port names reach CreateFileW (as \\.\COMn); any other name is no port.
TEST(SystemPorts, OnlyTheSystemsPortNamesAreOpened) {
  for (const char* name : {"COM", "COM0", "COM1x", "COM12345", "LPT1", "\\\\.\\COM1", "C:\\COM1", "NUL"}) {
    auto opened = ota::SystemSerialDriver()->Open(name, ota::DefaultBaudRate);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().message(), "Invalid serial port") << name;
  }
  for (const char* name : {"COM219", "com219"}) {
    auto opened = ota::SystemSerialDriver()->Open(name, ota::DefaultBaudRate);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().message().rfind("Serial port not found", 0), 0u) << opened.error().message();
  }
}
#endif

// The far end of a stand-in line behind the library calls: bytes the device sent, and whether
// the line has hung up (a pulled-out device: reads see end of file, the ioctls fail with EIO).
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> input;
  bool hungUp = false;
  int reads = 0;  // library read calls made
  int closes = 0;

  void Feed(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mu);
    input.insert(input.end(), bytes.begin(), bytes.end());
    cv.notify_all();
  }
  void HangUp() {
    std::lock_guard lock(mu);
    hungUp = true;
    cv.notify_all();
  }
  int Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
};

// libserialport's calls as they behave on such a line, without a device file.
class StandInCalls final : public ota::PortCalls {
 public:
  explicit StandInCalls(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  int ReadNext(void* buf, std::size_t count, unsigned timeoutMs) override {
    std::unique_lock lock(wire_->mu);
    ++wire_->reads;
    wire_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return wire_->hungUp || !wire_->input.empty(); });
    return take(buf, count);
  }
  int ReadNow(void* buf, std::size_t count) override {
    std::lock_guard lock(wire_->mu);
    ++wire_->reads;
    return take(buf, count);
  }
  int InputWaiting() override {
    std::lock_guard lock(wire_->mu);
    if (!wire_->hungUp) return static_cast<int>(wire_->input.size());
    errno = EIO;
    return ota::kPortFailed;
  }
  int Write(const void*, std::size_t count, unsigned) override { return static_cast<int>(count); }
  int Flush(bool) override { return ota::kPortOk; }
  int Close() override {
    std::lock_guard lock(wire_->mu);
    ++wire_->closes;
    return ota::kPortOk;
  }

 private:
  int take(void* buf, std::size_t count) {  // with mu held
    const std::size_t n = std::min(count, wire_->input.size());
    if (n == 0) return 0;
    std::memcpy(buf, wire_->input.data(), n);
    wire_->input.erase(wire_->input.begin(), wire_->input.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
  }
  std::shared_ptr<Wire> wire_;
};

class SystemPortLogic : public ::testing::Test {
 protected:
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  std::shared_ptr<ota::Port> port_ = ota::MakeSystemPort("/dev/ttyACM0", std::make_unique<StandInCalls>(wire_));
};

// The handle rule on the system's port code: a close from another thread ends a waiting read,
// and the handle stays closed.
TEST_F(SystemPortLogic, CloseEndsAWaitingRead) {
  ASSERT_FALSE(port_->SetReadTimeout(60s));
  std::array<std::uint8_t, 16> buf{};
  auto reading = std::async(std::launch::async, [&] { return port_->Read(buf); });
  ASSERT_TRUE(testsupport::Eventually([&] { return wire_->Reads() >= 2; }, 5000ms)) << "the read waits in slices";
  ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout);
  ASSERT_FALSE(port_->Close());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Port has been closed");
  EXPECT_EQ(port_->Read(buf).error().message(), "Port has been closed");
  EXPECT_EQ(port_->Write(buf).message(), "Port has been closed");
  EXPECT_EQ(port_->ResetInputBuffer().message(), "Port has been closed");
  EXPECT_EQ(port_->Close().message(), "Port has been closed");
  EXPECT_EQ(wire_->closes, 1) << "the library closes the port once";
}

TEST_F(SystemPortLogic, BytesEndTheWaitAndAHungUpLineFailsIt) {
  ASSERT_FALSE(port_->SetReadTimeout(60s));
  std::array<std::uint8_t, 16> buf{};
  auto reading = std::async(std::launch::async, [&] { return port_->Read(buf); });
  ASSERT_TRUE(testsupport::Eventually([&] { return wire_->Reads() >= 1; }, 5000ms));
  wire_->Feed({0x5A, 0x5A});
  auto got = reading.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 2u);

  // A pulled-out device does not read as a quiet line for ever.
  wire_->HangUp();
  auto gone = port_->Read(buf);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Other error: Input/output error");
}

TEST_F(SystemPortLogic, ReadUntilEndsBeforeALongReadTimeout) {
  ASSERT_FALSE(port_->SetReadTimeout(60s));
  std::array<std::uint8_t, 16> buf{};
  auto quiet = std::async(std::launch::async, [&] { return port_->ReadUntil(buf, ota::Port::Clock::now() + 50ms); });
  ASSERT_EQ(quiet.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(quiet.get(), 0u);
  wire_->Feed({1, 2, 3});
  EXPECT_EQ(port_->ReadUntil(buf, ota::Port::Clock::now() - 1s), 3u) << "bytes already there";
}

// The same rule on a real port of this machine, where one opens (skipped elsewhere; the tests
// above cover the code on every machine).
TEST(SystemPorts, CloseEndsAWaitingRead) {
  auto names = ota::SystemSerialDriver()->ListPorts();
  ASSERT_TRUE(names) << names.error().message();
  std::shared_ptr<ota::Port> port;
  for (const auto& name : *names) {
    auto opened = ota::SystemSerialDriver()->Open(name, ota::DefaultBaudRate);
    if (opened) {
      port = *opened;
      break;
    }
  }
  if (!port) GTEST_SKIP() << "no serial port can be opened here";
  ASSERT_FALSE(port->SetReadTimeout(60s));
  ASSERT_FALSE(port->ResetInputBuffer());
  std::array<std::uint8_t, 16> buf{};
  auto reading = std::async(std::launch::async, [&] { return port->Read(buf); });
  // Whatever the line delivers, the read is either still waiting or has returned bytes.
  if (reading.wait_for(100ms) == std::future_status::ready) GTEST_SKIP() << "the port is not quiet";
  ASSERT_FALSE(port->Close());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Port has been closed");
  EXPECT_EQ(port->Read(buf).error().message(), "Port has been closed");
  EXPECT_EQ(port->Close().message(), "Port has been closed");
}

}  // namespace
