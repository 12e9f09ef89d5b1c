#include "ota/porterror.hpp"

#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <libserialport.h>

#include "ota/serial.hpp"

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
           Case{PortOp::Open, SP_ERR_FAIL, EBUSY, "Device or resource busy", "Serial port busy: Device or resource busy"},
           Case{PortOp::Open, SP_ERR_FAIL, ENOENT, "No such file or directory",
                "Serial port not found: No such file or directory"},
           // Linux reports a missing device while looking the name up, as a bad argument.
           Case{PortOp::Open, SP_ERR_ARG, ENOENT, "No such file or directory", "Serial port not found"},
           Case{PortOp::Open, SP_ERR_ARG, 0, "", "Invalid serial port"},
           Case{PortOp::Open, SP_ERR_FAIL, ENOTTY, "Inappropriate ioctl for device",
                "Invalid serial port: Inappropriate ioctl for device"},
           Case{PortOp::Open, SP_ERR_FAIL, EACCES, "Permission denied", "Permission denied: Permission denied"},
           Case{PortOp::Open, SP_ERR_FAIL, EPERM, "Operation not permitted",
                "Permission denied: Operation not permitted"},
           Case{PortOp::SetSpeed, SP_ERR_ARG, 0, "", "Port speed invalid or not supported"},
           Case{PortOp::SetSpeed, SP_ERR_FAIL, EINVAL, "Invalid argument",
                "Port speed invalid or not supported: Invalid argument"},
           Case{PortOp::SetDataBits, SP_ERR_ARG, 0, "", "Port data bits invalid or not supported"},
           Case{PortOp::SetParity, SP_ERR_ARG, 0, "", "Port parity invalid or not supported"},
           Case{PortOp::SetStopBits, SP_ERR_ARG, 0, "", "Port stop bits invalid or not supported"},
           Case{PortOp::SetTimeout, SP_ERR_ARG, 0, "", "Timeout value invalid or not supported"},
           Case{PortOp::List, SP_ERR_FAIL, ENOENT, "No such file or directory",
                "Could not enumerate serial ports: No such file or directory"},
           Case{PortOp::List, SP_ERR_MEM, 0, "", "Could not enumerate serial ports"},
           Case{PortOp::Io, SP_ERR_FAIL, EBADF, "Bad file descriptor", "Port has been closed: Bad file descriptor"},
           Case{PortOp::Io, SP_ERR_SUPP, 0, "", "Function not implemented"},
           Case{PortOp::Open, SP_ERR_SUPP, 0, "", "Function not implemented"},
           // A device pulled out mid-transfer.
           Case{PortOp::Io, SP_ERR_FAIL, EIO, "Input/output error", "Other error: Input/output error"},
           Case{PortOp::Io, SP_ERR_FAIL, ENXIO, "No such device or address", "Other error: No such device or address"},
           Case{PortOp::Io, SP_ERR_MEM, 0, "", "Other error"},
           Case{PortOp::Io, SP_ERR_ARG, EINVAL, "stale", "Other error"},
       }) {
    EXPECT_EQ(ota::mapPortFailure(c.op, c.result, c.sysErrno, c.systemText).message(), c.want)
        << static_cast<int>(c.op) << " " << c.result << " " << c.sysErrno;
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

TEST(SystemPorts, AMissingPortIsNotFound) {
  auto opened = ota::SystemSerialDriver()->Open("/dev/ttyACM-quillon-none", ota::DefaultBaudRate);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().rfind("Serial port not found", 0), 0u) << opened.error().message();
}

TEST(SystemPorts, ANameThatIsNoDevicePathIsInvalidWhateverCameBefore) {
  errno = ENOENT;  // left over from anything earlier on this thread
  auto opened = ota::SystemSerialDriver()->Open("COM3", ota::DefaultBaudRate);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Invalid serial port");
}

// The real layer keeps the handle rule too: a close from another thread ends a waiting read,
// and the handle stays closed. Needs a port that opens; machines without one skip.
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
