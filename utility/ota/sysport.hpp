#pragma once
// The system's port handle over a narrow table of port calls: libserialport's on Linux, the
// communications API's on Windows. The program uses it only through SystemSerialDriver; tests
// put a stand-in for the library behind it, so that the waiting, closing and error wording of a
// real port run on any machine.

#include <cstddef>
#include <memory>
#include <string>

#include "ota/porterror.hpp"
#include "ota/serial.hpp"

namespace ota {

// One opened port's library calls, one call each and no logic. Results are libserialport's
// (a count, or a negative kPort* code, with errno left behind for kPortFailed).
class PortCalls {
 public:
  virtual ~PortCalls() = default;
  virtual int ReadNext(void* buf, std::size_t count, unsigned timeoutMs) = 0;     // sp_blocking_read_next
  virtual int ReadNow(void* buf, std::size_t count) = 0;                          // sp_nonblocking_read
  virtual int InputWaiting() = 0;                                                 // sp_input_waiting
  virtual int Write(const void* buf, std::size_t count, unsigned timeoutMs) = 0;  // sp_blocking_write
  virtual int Flush(bool input) = 0;                                              // sp_flush
  virtual int Close() = 0;  // sp_close, then sp_free_port whatever it gave
};

// A Port over `calls`: reads in short slices so that Close from another thread ends a waiting
// Read, and a hung-up line (a pulled-out device) reads as the error it is.
std::shared_ptr<Port> MakeSystemPort(std::string name, std::unique_ptr<PortCalls> calls);

// The error of a port call of this thread that just gave `result` (< 0), worded with the
// system's own text for kPortFailed.
base::Error PortFailure(PortOp op, int result);

}  // namespace ota
