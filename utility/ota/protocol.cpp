#include "ota/protocol.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"

namespace ota {
namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

void putBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The bytes in decimal, spaced, in brackets ("[1 0 2]"), as the log lines show a list of bytes.
std::string byteList(std::span<const std::uint8_t> data) { return fmt::format("[{}]", fmt::join(data, " ")); }

std::string hex(std::span<const std::uint8_t> data) { return fmt::format("{:02x}", fmt::join(data, "")); }

base::Error crcMismatch(std::uint16_t received, std::uint16_t calculated) {
  return base::errorf("CRC mismatch: received 0x{:04X}, calculated 0x{:04X}", received, calculated);
}

// Commands that discard stale input first: the timeout they want, then both buffers emptied.
base::Error prepare(Port& port, std::chrono::milliseconds timeout) {
  if (base::Error err = port.SetReadTimeout(timeout)) return err;
  if (base::Error err = port.ResetInputBuffer()) return err;
  return port.ResetOutputBuffer();
}

base::Error emptyBuffers(Port& port) {
  if (base::Error err = port.ResetInputBuffer()) return err;
  return port.ResetOutputBuffer();
}

// Reads a whole response of `size` bytes and checks the CRC at its end. A failed read gives
// "<readFailure>: <cause>".
base::Result<std::vector<std::uint8_t>> readWhole(Port& port, std::size_t size, std::string_view readFailure,
                                                  const Deadline& deadline) {
  std::vector<std::uint8_t> resp(size);
  if (base::Error err = ReadExactly(port, resp, deadline)) return base::fail(base::errorf("{}: {}", readFailure, err));
  const std::uint16_t received = le16(&resp[size - 2]);
  const std::uint16_t calculated = CalculateCRC16(std::span(resp).first(size - 2));
  if (received != calculated) return base::fail(crcMismatch(received, calculated));
  return resp;
}

base::Error sendFailure(std::string_view what, const base::Error& err) {
  return base::errorf("failed to send {} command: {}", what, err);
}

// A 4-byte big-endian field of the response, kept in `covered` for the CRC. A failed read gives
// "<failure>: <cause>".
base::Result<std::uint32_t> readField32(Port& port, std::vector<std::uint8_t>& covered, std::string_view failure,
                                        const Deadline& deadline) {
  std::array<std::uint8_t, 4> b{};
  if (base::Error err = ReadExactly(port, b, deadline)) return base::fail(base::errorf("{}: {}", failure, err));
  covered.insert(covered.end(), b.begin(), b.end());
  return be32(b.data());
}

base::Result<std::uint8_t> readField8(Port& port, std::vector<std::uint8_t>& covered, std::string_view failure,
                                      const Deadline& deadline) {
  std::array<std::uint8_t, 1> b{};
  if (base::Error err = ReadExactly(port, b, deadline)) return base::fail(base::errorf("{}: {}", failure, err));
  covered.push_back(b[0]);
  return b[0];
}

// The device's pause before it answers, cut short by the exchange's deadline.
void pause(const Port& port, const Deadline& deadline) {
  std::this_thread::sleep_until(std::min(Port::Clock::now() + port.pace().checkPause, deadline.until));
}

// The exchange's bound: its caller's, within what the port's device allows.
std::chrono::milliseconds boundOf(const Port& port, std::chrono::milliseconds within) {
  return std::min(within, port.pace().answerWithin.value_or(within));
}

}  // namespace

const std::array<std::uint16_t, 256> mbTable = makeTable();

const base::Error ErrNoAnswer("device did not answer");

base::Error Deadline::Missed() const {
  return base::Error(fmt::format("{} within {}", ErrNoAnswer.message(), durationText(within)), ErrNoAnswer);
}

std::string durationText(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d < 1s) return fmt::format("{}ms", d.count());
  // Seconds with their fraction, trailing zeros dropped.
  auto seconds = [](milliseconds v) {
    std::string text = fmt::format("{}.{:03}", v.count() / 1000, v.count() % 1000);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + "s";
  };
  std::string out;
  if (const auto h = duration_cast<hours>(d); h.count() > 0) {
    out += fmt::format("{}h", h.count());
    d -= h;
  }
  if (const auto m = duration_cast<minutes>(d); m.count() > 0 || !out.empty()) {
    out += fmt::format("{}m", m.count());
    d -= m;
  }
  return out + seconds(d);
}

std::uint16_t CalculateCRC16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ mbTable[(crc ^ b) & 0xFF]);
  return crc;
}

std::vector<std::uint8_t> buildRequest(std::uint8_t deviceAddr, std::uint8_t opcode,
                                       std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame;
  frame.reserve(8 + body.size() + 2);
  frame.push_back(static_cast<std::uint8_t>(HeaderValue >> 8));
  frame.push_back(static_cast<std::uint8_t>(HeaderValue & 0xFF));
  frame.push_back(deviceAddr);
  frame.push_back(opcode);
  putBE32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  const std::uint16_t crc = CalculateCRC16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

base::Error ReadExactly(Port& port, std::span<std::uint8_t> buf, const Deadline& deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = port.ReadUntil(buf.subspan(got), deadline.until);
    if (!n) return n.error();
    got += *n;
    if (*n == 0 && Port::Clock::now() >= deadline.until) return deadline.Missed();
  }
  return {};
}

base::Result<std::array<std::uint8_t, 4>> readResponseHeader(Port& port, std::uint8_t deviceAddr, std::uint8_t opcode,
                                                             const Deadline& deadline) {
  std::array<std::uint8_t, 4> head{};
  if (base::Error err = ReadExactly(port, std::span(head).first(2), deadline)) {
    return base::fail(base::errorf("failed to read response header: {}", err));
  }
  const std::uint16_t header = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
  if (header != HeaderValue) return base::fail(base::errorf("invalid response header: 0x{:04X}", header));
  if (base::Error err = ReadExactly(port, std::span(head).subspan(2), deadline)) {
    return base::fail(base::errorf("failed to read response address and opcode: {}", err));
  }
  if (head[2] != deviceAddr) {
    return base::fail(base::errorf("device address mismatch: expected 0x{:02X}, got 0x{:02X}", deviceAddr, head[2]));
  }
  if (head[3] != opcode) {
    return base::fail(base::errorf("opcode mismatch: expected 0x{:02X}, got 0x{:02X}", opcode, head[3]));
  }
  return head;
}

base::Error checkResponseCRC(Port& port, std::span<const std::uint8_t> covered, const Deadline& deadline) {
  std::array<std::uint8_t, 2> b{};
  if (base::Error err = ReadExactly(port, b, deadline)) return base::errorf("failed to read response CRC: {}", err);
  const std::uint16_t received = le16(b.data());
  const std::uint16_t calculated = CalculateCRC16(covered);
  if (received != calculated) return crcMismatch(received, calculated);
  return {};
}

base::Result<std::vector<std::uint8_t>> ReadData(Port& port, std::uint8_t deviceAddr, std::uint32_t startAddress,
                                                 std::uint32_t dataLength, std::chrono::milliseconds within) {
  const Deadline deadline(boundOf(port, within));
  std::vector<std::uint8_t> body;
  putBE32(body, startAddress);
  putBE32(body, dataLength);
  const auto req = buildRequest(deviceAddr, ReadOpCode, body);
  if (base::Error err = prepare(port, DefaultTimeout)) return base::fail(sendFailure("read", err));
  if (base::Error err = port.Write(req)) return base::fail(sendFailure("read", err));

  auto head = readResponseHeader(port, deviceAddr, ReadOpCode, deadline);
  if (!head) return base::fail(head.error());
  std::vector<std::uint8_t> covered(head->begin(), head->end());
  auto packLength = readField32(port, covered, "failed to read response pack length", deadline);
  if (!packLength) return base::fail(packLength.error());
  base::logf("ReadData pack length:  {}", *packLength);
  // Address and length must follow; anything shorter is not a data response.
  if (*packLength < 8) {
    return base::fail(base::errorf("invalid response pack length: expected at least 8, got {}", *packLength));
  }
  std::array<std::uint8_t, 8> addrLen{};
  if (base::Error err = ReadExactly(port, addrLen, deadline)) {
    return base::fail(base::errorf("failed to read response address and length: {}", err));
  }
  covered.insert(covered.end(), addrLen.begin(), addrLen.end());
  const std::uint32_t gotAddress = be32(addrLen.data());
  const std::uint32_t gotLength = be32(addrLen.data() + 4);
  base::logf("ReadData response start address and length:  {} {}", gotAddress, gotLength);
  if (gotAddress != startAddress) {
    return base::fail(
        base::errorf("start address mismatch: expected 0x{:08X}, got 0x{:08X}", startAddress, gotAddress));
  }
  std::vector<std::uint8_t> data(dataLength);
  if (base::Error err = ReadExactly(port, data, deadline)) {
    return base::fail(base::errorf("failed to read response data: {}", err));
  }
  if (gotLength != dataLength) {
    return base::fail(base::errorf("data length mismatch: expected {}, got {}", dataLength, gotLength));
  }
  covered.insert(covered.end(), data.begin(), data.end());
  if (base::Error err = checkResponseCRC(port, covered, deadline)) return base::fail(err);
  return data;
}

base::Error WriteData(Port& port, std::uint8_t deviceAddr, std::uint32_t startAddress,
                      std::span<const std::uint8_t> data, std::chrono::milliseconds within) {
  if (data.empty()) return base::Error("data cannot be empty");
  const Deadline deadline(boundOf(port, within));
  std::vector<std::uint8_t> body;
  body.reserve(8 + data.size());
  putBE32(body, startAddress);
  putBE32(body, static_cast<std::uint32_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  auto req = buildRequest(deviceAddr, WriteOpCode, body);
  // The device takes a data packet as 20 bytes more than its data: two zero bytes follow the CRC.
  req.insert(req.end(), {0x00, 0x00});
  if (base::Error err = prepare(port, DefaultTimeout)) return sendFailure("write", err);
  if (base::Error err = port.Write(req)) return sendFailure("write", err);

  auto head = readResponseHeader(port, deviceAddr, WriteOpCode, deadline);
  if (!head) return head.error();
  std::vector<std::uint8_t> covered(head->begin(), head->end());
  auto packLength = readField32(port, covered, "failed to read response packet length", deadline);
  if (!packLength) return packLength.error();
  if (*packLength != 8) return base::errorf("invalid response packet length: expected 8, got {}", *packLength);
  std::array<std::uint8_t, 8> addrLen{};
  if (base::Error err = ReadExactly(port, addrLen, deadline)) {
    return base::errorf("failed to read response address and length: {}", err);
  }
  covered.insert(covered.end(), addrLen.begin(), addrLen.end());
  const std::uint32_t gotAddress = be32(addrLen.data());
  const std::uint32_t gotLength = be32(addrLen.data() + 4);
  if (gotAddress != startAddress) {
    return base::errorf("start address mismatch: expected 0x{:08X}, got 0x{:08X}", startAddress, gotAddress);
  }
  if (gotLength != data.size())
    return base::errorf("data length mismatch: expected {}, got {}", data.size(), gotLength);
  return checkResponseCRC(port, covered, deadline);
}

base::Result<std::uint8_t> SetUpdate(Port& port, std::uint8_t deviceAddr, std::uint8_t fileID, std::uint32_t version,
                                     std::uint32_t fileLength, std::uint32_t fileCRC, std::uint32_t maxDataPackSize,
                                     std::uint8_t status, std::chrono::milliseconds within) {
  const Deadline deadline(boundOf(port, within));
  std::vector<std::uint8_t> body{status, fileID};
  putBE32(body, version);
  putBE32(body, fileLength);
  putBE32(body, fileCRC);
  putBE32(body, maxDataPackSize);
  const auto req = buildRequest(deviceAddr, SetUpdateOpCode, body);
  if (base::Error err = prepare(port, DefaultTimeout)) return base::fail(sendFailure("set update", err));
  if (base::Error err = port.Write(req)) return base::fail(sendFailure("set update", err));

  auto head = readResponseHeader(port, deviceAddr, SetUpdateOpCode, deadline);
  if (!head) return base::fail(head.error());
  std::vector<std::uint8_t> covered(head->begin(), head->end());
  if (auto r = readField32(port, covered, "failed to read response packet length", deadline); !r) {
    return base::fail(r.error());
  }
  auto gotStatus = readField8(port, covered, "failed to read response status", deadline);
  if (!gotStatus) return base::fail(gotStatus.error());
  auto gotFile = readField8(port, covered, "failed to read response fileID", deadline);
  if (!gotFile) return base::fail(gotFile.error());
  if (*gotFile != fileID) {
    return base::fail(base::errorf("fileID mismatch: expected 0x{:02X}, got 0x{:02X}", fileID, *gotFile));
  }
  for (std::string_view failure : {"failed to read response file version", "failed to read response file length",
                                   "failed to read response file CRC", "failed to read response max data pack size"}) {
    if (auto r = readField32(port, covered, failure, deadline); !r) return base::fail(r.error());
  }
  if (base::Error err = checkResponseCRC(port, covered, deadline)) return base::fail(err);
  return *gotStatus;
}

base::Error EndUpdate(Port& port, std::uint8_t deviceAddr, std::chrono::milliseconds within) {
  base::logLine("EndUpdate");
  const Deadline deadline(boundOf(port, within));
  const auto req = buildRequest(deviceAddr, EndUpdateOpCode, {});
  if (base::Error err = port.Write(req)) return sendFailure("end update", err);
  base::logf("EndUpdate command sent {}", hex(req));
  // The device checks the whole file before it answers.
  pause(port, deadline);

  auto head = readResponseHeader(port, deviceAddr, EndUpdateOpCode, deadline);
  if (!head) return head.error();
  std::vector<std::uint8_t> covered(head->begin(), head->end());
  auto packLength = readField32(port, covered, "failed to read response packet length", deadline);
  if (!packLength) return packLength.error();
  base::logf("EndUpdate response packet length {}", *packLength);
  // Grown as bytes arrive, so a garbled length costs no more memory than what was received.
  std::vector<std::uint8_t> data;
  for (std::uint32_t left = *packLength; left > 0;) {
    const std::size_t chunk = std::min<std::uint32_t>(left, 4096);
    const std::size_t at = data.size();
    data.resize(at + chunk);
    if (base::Error err = ReadExactly(port, std::span(data).subspan(at), deadline)) {
      return base::errorf("failed to read response data: {}", err);
    }
    left -= static_cast<std::uint32_t>(chunk);
  }
  covered.insert(covered.end(), data.begin(), data.end());
  std::array<std::uint8_t, 2> crcBytes{};
  if (base::Error err = ReadExactly(port, crcBytes, deadline)) {
    return base::errorf("failed to read response CRC: {}", err);
  }
  base::logf("EndUpdate response: {}", hex(covered));
  const std::uint16_t received = le16(crcBytes.data());
  const std::uint16_t calculated = CalculateCRC16(covered);
  if (received != calculated) {
    base::logf("EndUpdate CRC mismatch {} {}", received, calculated);
    return crcMismatch(received, calculated);
  }
  if (!data.empty()) {
    base::logf("EndUpdate response data {}", byteList(data));
    if (data[0] == 1) return base::Error("bad block");
  }
  return {};
}

base::Error Reboot(Port& port, std::uint8_t deviceAddr, std::chrono::milliseconds within) {
  base::logLine("Reboot");
  const Deadline deadline(boundOf(port, within));
  const auto req = buildRequest(deviceAddr, RebootOpCode, {});
  if (base::Error err = port.Write(req)) return sendFailure("reboot", err);
  auto resp = readWhole(port, 10, "failed to read response", deadline);
  return resp ? base::Error() : resp.error();
}

base::Error ActiveUpdate(Port& port, std::uint8_t deviceAddr, std::chrono::milliseconds within) {
  const Deadline deadline(boundOf(port, within));
  const auto req = buildRequest(deviceAddr, ActiveUpdateOpCode, {});
  if (base::Error err = port.Write(req)) return sendFailure("active update", err);
  auto resp = readWhole(port, 10, "Error reading active update response", deadline);
  return resp ? base::Error() : resp.error();
}

base::Error Wipe(Port& port, std::uint8_t deviceAddr, std::uint8_t fileID, std::chrono::milliseconds within) {
  const Deadline deadline(boundOf(port, within));
  const std::array<std::uint8_t, 1> body{fileID};
  auto req = buildRequest(deviceAddr, WipeOpCode, body);
  req.push_back(0x00);  // the device expects twelve bytes
  if (base::Error err = prepare(port, WipeTimeOut)) return sendFailure("wipe", err);
  if (base::Error err = port.Write(req)) return sendFailure("wipe", err);
  base::logf("Wipe command sent {}", hex(req));
  if (base::Error err = emptyBuffers(port)) return sendFailure("wipe", err);
  pause(port, deadline);

  auto head = readResponseHeader(port, deviceAddr, WipeOpCode, deadline);
  if (!head) return head.error();
  base::logf("Wipe response header {}", hex(std::span(*head).first(2)));
  std::vector<std::uint8_t> covered(head->begin(), head->end());
  if (auto r = readField32(port, covered, "failed to read response packet length", deadline); !r) return r.error();
  auto gotFile = readField8(port, covered, "failed to read response fileID", deadline);
  if (!gotFile) return gotFile.error();
  base::logf("Wipe response fileID {:02x}", *gotFile);
  if (*gotFile != fileID) return base::errorf("fileID mismatch: expected 0x{:02X}, got 0x{:02X}", fileID, *gotFile);
  return checkResponseCRC(port, covered, deadline);
}

base::Result<std::uint32_t> ReadSystemInfo(Port& port, std::uint8_t deviceAddr, std::uint32_t fieldId,
                                           std::chrono::milliseconds within) {
  const Deadline deadline(boundOf(port, within));
  std::vector<std::uint8_t> body;
  putBE32(body, fieldId);
  const auto req = buildRequest(deviceAddr, ReadSystemInfoOpCode, body);
  if (base::Error err = port.Write(req)) return base::fail(sendFailure("read system info", err));
  auto resp = readWhole(port, 18, "failed to read response", deadline);
  if (!resp) return base::fail(resp.error());
  // A copy of the device's memory word, hence little-endian.
  return le32(resp->data() + 12);
}

base::Result<std::uint32_t> ReadExtStorageCRC32(Port& port, std::uint8_t deviceAddr, std::uint32_t block,
                                                std::chrono::milliseconds within) {
  const Deadline deadline(boundOf(port, within));
  std::vector<std::uint8_t> body;
  putBE32(body, block);
  const auto req = buildRequest(deviceAddr, ReadExtStorageCRC32OpCode, body);
  if (base::Error err = port.Write(req)) return base::fail(sendFailure("read ext storage crc32", err));
  auto resp = readWhole(port, 14, "failed to read response", deadline);
  if (!resp) return base::fail(resp.error());
  return be32(resp->data() + 8);
}

}  // namespace ota
