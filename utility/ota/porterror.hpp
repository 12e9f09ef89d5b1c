#pragma once
// The port errors of the serial layer, worded as the program reports them.

#include <string_view>

#include "base/error.hpp"

namespace ota {

enum class PortErrorCode {
  PortBusy,
  PortNotFound,
  InvalidSerialPort,
  PermissionDenied,
  InvalidSpeed,
  InvalidDataBits,
  InvalidParity,
  InvalidStopBits,
  InvalidTimeoutValue,
  ErrorEnumeratingPorts,
  PortClosed,
  FunctionNotImplemented,
  OsError,
};

std::string_view portErrorText(PortErrorCode code);

// The cause of every PermissionDenied port error (err.is(ErrPermissionDenied)), however wrapped.
extern const base::Error ErrPermissionDenied;

// "Serial port busy", or "Serial port busy: <system text>" when the system gave one.
base::Error PortError(PortErrorCode code, std::string_view systemText = {});

// A port call's result: a count, or one of these (libserialport's SP_OK and SP_ERR_* values,
// which the Windows driver gives as well), with the system's error left behind for kPortFailed.
inline constexpr int kPortOk = 0;
inline constexpr int kPortBadArgument = -1;
inline constexpr int kPortFailed = -2;
inline constexpr int kPortNoMemory = -3;
inline constexpr int kPortUnsupported = -4;

// What a failing port call was doing; it decides which word a bad argument gets.
enum class PortOp { List, Open, SetSpeed, SetDataBits, SetParity, SetStopBits, SetTimeout, Io };

// A port call's result (kPort*) and, for kPortFailed, the system's errno -> the error code.
PortErrorCode classifyPortFailure(PortOp op, int spResult, int sysErrno);

// The whole mapping: classification plus the system's text where libserialport reported an
// operating-system failure (the text is dropped for the driver's own refusals).
base::Error mapPortFailure(PortOp op, int spResult, int sysErrno, std::string_view systemText);

}  // namespace ota
