#pragma once
// The device's serial update protocol: frames sealed with CRC-16/MODBUS and the nine commands.
//
// Each command comes twice: on a given port handle, and on `serialPort` (the one open port).
// A scan's probe uses the handle it was started with, so that it never touches a later opening.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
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

// CRC-16/MODBUS, one lookup per byte.
extern const std::array<std::uint16_t, 256> mbTable;
std::uint16_t CalculateCRC16(std::span<const std::uint8_t> data);

// A whole request frame: head, body, CRC low byte first.
std::vector<std::uint8_t> buildRequest(std::uint8_t deviceAddr, std::uint8_t opcode,
                                       std::span<const std::uint8_t> body);

// Exactly buf.size() bytes: reads that time out empty are repeated; only a port error ends it.
base::Error ReadExactly(Port& port, std::span<std::uint8_t> buf);

// The four head bytes of a response: header, address, opcode, each checked in that order.
base::Result<std::array<std::uint8_t, 4>> readResponseHeader(Port& port, std::uint8_t deviceAddr,
                                                             std::uint8_t opcode);
base::Result<std::array<std::uint8_t, 4>> readResponseHeader(std::uint8_t deviceAddr, std::uint8_t opcode);

// Reads the two CRC bytes and compares them with the CRC of `covered`.
base::Error checkResponseCRC(Port& port, std::span<const std::uint8_t> covered);

// On a given port.
base::Result<std::vector<std::uint8_t>> ReadData(Port& port, std::uint8_t deviceAddr,
                                                 std::uint32_t startAddress, std::uint32_t dataLength);
base::Error WriteData(Port& port, std::uint8_t deviceAddr, std::uint32_t startAddress,
                      std::span<const std::uint8_t> data);
base::Result<std::uint8_t> SetUpdate(Port& port, std::uint8_t deviceAddr, std::uint8_t fileID,
                                     std::uint32_t version, std::uint32_t fileLength, std::uint32_t fileCRC,
                                     std::uint32_t maxDataPackSize, std::uint8_t status);
base::Error EndUpdate(Port& port, std::uint8_t deviceAddr);
base::Error ActiveUpdate(Port& port, std::uint8_t deviceAddr);
base::Error Wipe(Port& port, std::uint8_t deviceAddr, std::uint8_t fileID);
base::Result<std::uint32_t> ReadSystemInfo(Port& port, std::uint8_t deviceAddr, std::uint32_t fieldId);
base::Error Reboot(Port& port, std::uint8_t deviceAddr);
base::Result<std::uint32_t> ReadExtStorageCRC32(Port& port, std::uint8_t deviceAddr, std::uint32_t block);

// On `serialPort`; "serial port not initialized" when none is open.
base::Result<std::vector<std::uint8_t>> ReadData(std::uint8_t deviceAddr, std::uint32_t startAddress,
                                                 std::uint32_t dataLength);
base::Error WriteData(std::uint8_t deviceAddr, std::uint32_t startAddress, std::span<const std::uint8_t> data);
base::Result<std::uint8_t> SetUpdate(std::uint8_t deviceAddr, std::uint8_t fileID, std::uint32_t version,
                                     std::uint32_t fileLength, std::uint32_t fileCRC,
                                     std::uint32_t maxDataPackSize, std::uint8_t status);
base::Error EndUpdate(std::uint8_t deviceAddr);
base::Error ActiveUpdate(std::uint8_t deviceAddr);
base::Error Wipe(std::uint8_t deviceAddr, std::uint8_t fileID);
base::Result<std::uint32_t> ReadSystemInfo(std::uint8_t deviceAddr, std::uint32_t fieldId);
base::Error Reboot(std::uint8_t deviceAddr);
base::Result<std::uint32_t> ReadExtStorageCRC32(std::uint8_t deviceAddr, std::uint32_t block);

}  // namespace ota
