#include "ota/porterror.hpp"

#include <cerrno>
#include <string>

namespace ota {

std::string_view portErrorText(PortErrorCode code) {
  switch (code) {
    case PortErrorCode::PortBusy: return "Serial port busy";
    case PortErrorCode::PortNotFound: return "Serial port not found";
    case PortErrorCode::InvalidSerialPort: return "Invalid serial port";
    case PortErrorCode::PermissionDenied: return "Permission denied";
    case PortErrorCode::InvalidSpeed: return "Port speed invalid or not supported";
    case PortErrorCode::InvalidDataBits: return "Port data bits invalid or not supported";
    case PortErrorCode::InvalidParity: return "Port parity invalid or not supported";
    case PortErrorCode::InvalidStopBits: return "Port stop bits invalid or not supported";
    case PortErrorCode::InvalidTimeoutValue: return "Timeout value invalid or not supported";
    case PortErrorCode::ErrorEnumeratingPorts: return "Could not enumerate serial ports";
    case PortErrorCode::PortClosed: return "Port has been closed";
    case PortErrorCode::FunctionNotImplemented: return "Function not implemented";
    case PortErrorCode::OsError: break;
  }
  return "Other error";
}

const base::Error ErrPermissionDenied("Permission denied");

base::Error PortError(PortErrorCode code, std::string_view systemText) {
  std::string text(portErrorText(code));
  if (!systemText.empty()) {
    text += ": ";
    text += systemText;
  }
  // The scan tells the user about this one: it is theirs to mend.
  if (code == PortErrorCode::PermissionDenied) return base::Error(std::move(text), ErrPermissionDenied);
  return base::Error(std::move(text));
}

namespace {

// The setting a rejected argument or EINVAL belongs to.
PortErrorCode invalidSetting(PortOp op) {
  switch (op) {
    case PortOp::SetSpeed: return PortErrorCode::InvalidSpeed;
    case PortOp::SetDataBits: return PortErrorCode::InvalidDataBits;
    case PortOp::SetParity: return PortErrorCode::InvalidParity;
    case PortOp::SetStopBits: return PortErrorCode::InvalidStopBits;
    case PortOp::SetTimeout: return PortErrorCode::InvalidTimeoutValue;
    case PortOp::Open: return PortErrorCode::InvalidSerialPort;
    case PortOp::List: return PortErrorCode::ErrorEnumeratingPorts;
    case PortOp::Io: break;
  }
  return PortErrorCode::OsError;
}

}  // namespace

PortErrorCode classifyPortFailure(PortOp op, int spResult, int sysErrno) {
  if (spResult == kPortUnsupported) return PortErrorCode::FunctionNotImplemented;
  if (op == PortOp::List) return PortErrorCode::ErrorEnumeratingPorts;
  if (spResult == kPortBadArgument) {
    // Looking a name up on Linux fails this way, with the system's errno, for a missing device.
    if (op == PortOp::Open && (sysErrno == ENOENT || sysErrno == ENODEV || sysErrno == ENXIO)) {
      return PortErrorCode::PortNotFound;
    }
    return invalidSetting(op);
  }
  if (spResult != kPortFailed) return PortErrorCode::OsError;
  switch (sysErrno) {
    case EBUSY: return PortErrorCode::PortBusy;
    case ENOENT:
    case ENODEV:
    case ENXIO: return op == PortOp::Io ? PortErrorCode::OsError : PortErrorCode::PortNotFound;
    case EACCES:
    case EPERM: return PortErrorCode::PermissionDenied;
    case ENOTTY: return PortErrorCode::InvalidSerialPort;
    case EBADF: return PortErrorCode::PortClosed;
    case EINVAL: return op == PortOp::Io ? PortErrorCode::OsError : invalidSetting(op);
    default: return PortErrorCode::OsError;
  }
}

base::Error mapPortFailure(PortOp op, int spResult, int sysErrno, std::string_view systemText) {
  return PortError(classifyPortFailure(op, spResult, sysErrno),
                   spResult == kPortFailed ? systemText : std::string_view{});
}

}  // namespace ota
