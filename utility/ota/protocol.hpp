#pragma once
// The device's serial update protocol: frames sealed with CRC-16/MODBUS and the nine commands.
//
// Every command runs on the port handle it is given (a SerialSession's, or the handle a scan's
// probe was started with, so that a probe never touches a later opening). Every exchange has an
// overall deadline: a device that stops answering fails the command instead of holding serialMu
// for ever, while a port error (a removed device) still ends the wait at once.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ota/serial.hpp"

namespace ota {

// The two bytes 0x5A 0x5A that begin every frame.
inline constexpr std::uint16_t HeaderValue = 0x5A5A;

inline constexpr std::uint8_t ReadOpCode = 0x01;
inline constexpr std::uint8_t WriteOpCode = 0x02;
inline constexpr std::uint8_t SetUpdateOpCode = 0x03;
inline constexpr std::uint8_t EndUpdateOpCode = 0x04;
inline constexpr std::uint8_t ActiveUpdateOpCode = 0x05;
inline constexpr std::uint8_t WipeOpCode = 0x06;
inline constexpr std::uint8_t ReadSystemInfoOpCode = 0x07;
inline constexpr std::uint8_t RebootOpCode = 0x08;
inline constexpr std::uint8_t ReadExtStorageCRC32OpCode = 0x09;

// SetUpdate status bytes.
inline constexpr std::uint8_t StatusMasterEnableSlaveUpdate = 0x00;
inline constexpr std::uint8_t StatusSlaveResponseUpdateAvailable = 0x80;
inline constexpr std::uint8_t StatusSlaveResponseUpdateUnavailable = 0x81;

// An erase can take the device most of a minute.
inline constexpr std::chrono::milliseconds WipeTimeOut{60000};

// How long one exchange (request written to whole answer read) may take unless its caller says.
inline constexpr std::chrono::milliseconds ExchangeDeadline{10000};

// The cause wrapped by every failure of a device that did not answer in time:
// err.is(ota::ErrNoAnswer) tells it from a port error or a wrong answer.
extern const base::Error ErrNoAnswer;

// When an exchange that began now must be over, and the bound it was given (for the error text).
struct Deadline {
  explicit Deadline(std::chrono::milliseconds within) : until(Port::Clock::now() + within), within(within) {}
  Port::Clock::time_point until;
  std::chrono::milliseconds within;
  // "device did not answer within 10s", wrapping ErrNoAnswer.
  base::Error Missed() const;
};

// A duration with its units as the log and the errors write it: 10s, 1.5s, 250ms, 1m3.25s.
std::string durationText(std::chrono::milliseconds d);

// CRC-16/MODBUS, one lookup per byte.
extern const std::array<std::uint16_t, 256> mbTable;
std::uint16_t CalculateCRC16(std::span<const std::uint8_t> data);

// A whole request frame: head, body, CRC low byte first.
std::vector<std::uint8_t> buildRequest(std::uint8_t deviceAddr, std::uint8_t opcode,
                                       std::span<const std::uint8_t> body);

// Exactly buf.size() bytes: reads that time out empty are repeated until the deadline; a port
// error ends it at once.
base::Error ReadExactly(Port& port, std::span<std::uint8_t> buf, const Deadline& deadline);

// The four head bytes of a response: header, address, opcode, each checked in that order.
base::Result<std::array<std::uint8_t, 4>> readResponseHeader(Port& port, std::uint8_t deviceAddr, std::uint8_t opcode,
                                                             const Deadline& deadline);

// Reads the two CRC bytes and compares them with the CRC of `covered`.
base::Error checkResponseCRC(Port& port, std::span<const std::uint8_t> covered, const Deadline& deadline);

// The nine commands. `within` bounds the whole exchange, the pause before reading included.
base::Result<std::vector<std::uint8_t>> ReadData(Port& port, std::uint8_t deviceAddr, std::uint32_t startAddress,
                                                 std::uint32_t dataLength,
                                                 std::chrono::milliseconds within = ExchangeDeadline);
base::Error WriteData(Port& port, std::uint8_t deviceAddr, std::uint32_t startAddress,
                      std::span<const std::uint8_t> data, std::chrono::milliseconds within = ExchangeDeadline);
base::Result<std::uint8_t> SetUpdate(Port& port, std::uint8_t deviceAddr, std::uint8_t fileID, std::uint32_t version,
                                     std::uint32_t fileLength, std::uint32_t fileCRC, std::uint32_t maxDataPackSize,
                                     std::uint8_t status, std::chrono::milliseconds within = ExchangeDeadline);
base::Error EndUpdate(Port& port, std::uint8_t deviceAddr, std::chrono::milliseconds within = ExchangeDeadline);
base::Error ActiveUpdate(Port& port, std::uint8_t deviceAddr, std::chrono::milliseconds within = ExchangeDeadline);
// An erase may take longer than any other answer: callers that allow it more pass their bound.
base::Error Wipe(Port& port, std::uint8_t deviceAddr, std::uint8_t fileID,
                 std::chrono::milliseconds within = ExchangeDeadline);
base::Result<std::uint32_t> ReadSystemInfo(Port& port, std::uint8_t deviceAddr, std::uint32_t fieldId,
                                           std::chrono::milliseconds within = ExchangeDeadline);
base::Error Reboot(Port& port, std::uint8_t deviceAddr, std::chrono::milliseconds within = ExchangeDeadline);
base::Result<std::uint32_t> ReadExtStorageCRC32(Port& port, std::uint8_t deviceAddr, std::uint32_t block,
                                                std::chrono::milliseconds within = ExchangeDeadline);

}  // namespace ota
