// The serial protocol's reading of answers: one of the nine commands runs on a port whose device
// answers with the fuzzer's bytes, handed over in reads of a size the input also chooses, and the
// line ends (a port error) when they run out. Whatever a command accepts was a whole answer: it
// ended with the CRC of what it read and, where the command reads the head apart, began with the
// frame's head for this address and opcode.
//
// Input: command (1 byte), largest read (1 byte; 0 = all at once), two bytes of the command's
// parameter (the ReadData length, the WriteData length), then the device's bytes.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "fuzz.hpp"
#include "ota/protocol.hpp"

namespace {

constexpr std::uint8_t kAddress = 1;

// The program's port interface over a fixed stream of answer bytes.
class ScriptedPort final : public ota::Port {
 public:
  ScriptedPort(std::span<const std::uint8_t> answer, std::size_t largestRead)
      : answer_(answer), largest_(largestRead) {}

  const std::string& Name() const override { return name_; }
  base::Error SetReadTimeout(std::chrono::milliseconds) override { return {}; }
  base::Result<std::size_t> ReadUntil(std::span<std::uint8_t> buf, Clock::time_point) override {
    if (at_ == answer_.size()) return base::fail(base::Error("the line has ended"));
    const std::size_t n = std::min({buf.size(), answer_.size() - at_, largest_});
    std::memcpy(buf.data(), answer_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error Write(std::span<const std::uint8_t> data) override {
    FUZZ_CHECK(!data.empty());
    return {};
  }
  base::Error ResetInputBuffer() override { return {}; }
  base::Error ResetOutputBuffer() override { return {}; }
  base::Error Close() override { return {}; }

  std::span<const std::uint8_t> consumed() const { return answer_.first(at_); }

 private:
  std::string name_ = "/dev/ttyFUZZ";
  std::span<const std::uint8_t> answer_;
  std::size_t largest_;
  std::size_t at_ = 0;
};

// The commands that read their answer in one piece know its head only through the CRC.
bool readInOnePiece(std::uint8_t opcode) {
  return opcode == ota::ActiveUpdateOpCode || opcode == ota::RebootOpCode || opcode == ota::ReadSystemInfoOpCode ||
         opcode == ota::ReadExtStorageCRC32OpCode;
}

void checkWholeAnswer(std::span<const std::uint8_t> read, std::uint8_t opcode) {
  FUZZ_CHECK(read.size() >= 8);
  if (!readInOnePiece(opcode)) {
    FUZZ_CHECK(read[0] == 0x5A && read[1] == 0x5A && read[2] == kAddress && read[3] == opcode);
  }
  const std::uint16_t crc = static_cast<std::uint16_t>(read[read.size() - 2] | read[read.size() - 1] << 8);
  FUZZ_CHECK(crc == ota::CalculateCRC16(read.first(read.size() - 2)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t command = static_cast<std::uint8_t>(data[0] % 9 + 1);
  const std::size_t largest = data[1] == 0 ? SIZE_MAX : data[1];
  const std::uint32_t parameter = static_cast<std::uint32_t>(data[2] << 8 | data[3]);
  ScriptedPort port(std::span(data + 4, size - 4), largest);
  // No pause: the answer is all there. The deadline never ends a read, the stream's end does.
  constexpr std::chrono::milliseconds kNoPause{0};

  bool accepted = false;
  switch (command) {
    case ota::ReadOpCode: {
      auto r = ota::ReadData(port, kAddress, 0, parameter, kNoPause);
      if (r) FUZZ_CHECK(r->size() == parameter);
      accepted = r.has_value();
      break;
    }
    case ota::WriteOpCode: {
      const std::vector<std::uint8_t> chunk(parameter % 512 + 1, 0xA5);
      accepted = !ota::WriteData(port, kAddress, 0, chunk, kNoPause);
      break;
    }
    case ota::SetUpdateOpCode:
      accepted = ota::SetUpdate(port, kAddress, 4, 65801, 4096, 0x12345678, 256, 1, kNoPause).has_value();
      break;
    case ota::EndUpdateOpCode: accepted = !ota::EndUpdate(port, kAddress, kNoPause); break;
    case ota::ActiveUpdateOpCode: accepted = !ota::ActiveUpdate(port, kAddress, kNoPause); break;
    case ota::WipeOpCode: accepted = !ota::Wipe(port, kAddress, 4, kNoPause); break;
    case ota::ReadSystemInfoOpCode:
      accepted = ota::ReadSystemInfo(port, kAddress, parameter % 4, kNoPause).has_value();
      break;
    case ota::RebootOpCode: accepted = !ota::Reboot(port, kAddress, kNoPause); break;
    case ota::ReadExtStorageCRC32OpCode:
      accepted = ota::ReadExtStorageCRC32(port, kAddress, parameter, kNoPause).has_value();
      break;
  }
  if (accepted) checkWholeAnswer(port.consumed(), command);
  return 0;
}
