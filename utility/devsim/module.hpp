#pragma once
// The simulated drum module, in process: the device's side of the serial update protocol behind
// our serial port interface, and the MIDI output port it shows in normal mode. Tests and the demo
// run the real protocol and probe code against it.
//
// Like the device, it shows one side at a time: in normal mode its MIDI port, in download mode its
// serial port (a USB device re-enumerates when it changes mode); while restarting, neither.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ota/serial.hpp"

namespace devsim {

// The device's commands, as it reads them from a request's opcode byte.
enum class Op : std::uint8_t {
  ReadData = 0x01,
  WriteData = 0x02,
  SetUpdate = 0x03,
  EndUpdate = 0x04,
  ActiveUpdate = 0x05,
  Wipe = 0x06,
  ReadSystemInfo = 0x07,
  Reboot = 0x08,
  ReadExtStorageCRC32 = 0x09,
};

// The device's files.
inline constexpr std::uint8_t FileFw = 0x00;
inline constexpr std::uint8_t FileSlib = 0x02;
inline constexpr std::uint8_t FileMlib = 0x03;
inline constexpr std::uint8_t FileExSlib = 0x04;
inline constexpr std::uint8_t FileVersions = 0x06;     // the record of the image versions
inline constexpr std::uint8_t FileExSdata = 0x80;      // external storage from block 0
inline constexpr std::uint8_t FileExUserSdata = 0x81;  // external storage from block 256
inline constexpr std::uint8_t FileInfo = 0xFF;         // the 128-byte information block, read only

inline constexpr std::uint32_t BlockSize = 0x20000;  // external storage block, 128 KiB
inline constexpr std::uint32_t UserFirstBlock = 256;
// 256 MiB of external storage: the user's data from block 256 has room for the library's
// shown capacity of 204 MiB.
inline constexpr std::uint32_t StorageBlocks = 2048;
inline constexpr std::uint32_t MaxInternalFile = 32u << 20;
inline constexpr std::uint32_t MaxReadLength = 64u << 10;  // longer ReadData requests are refused

inline constexpr std::uint8_t DeviceAddress = 1;

// What the module shows of itself. Normal: its MIDI port is listed, its serial port is not.
// Download: its serial port is listed and answers, its MIDI port is not. Restarting: between a
// restart and the mode it restarts into, neither side is listed.
enum class Mode { Normal, Download, Restarting };

// The System Exclusive message that sends the module, in normal mode, to download mode.
inline constexpr std::array<std::uint8_t, 14> SwitchToDownload{0xF0, 0x6F, 0x74, 0x61, 0x55, 0x70, 0x64,
                                                               0x61, 0x74, 0x65, 0x41, 0x70, 0x70, 0xF7};

// The four values ReadSystemInfo gives for fields 0 to 3.
struct SystemValues {
  std::uint32_t hardwareVersion = 0x00020001;
  std::uint32_t bootloaderVersion = 0x00010004;
  std::uint32_t productModel = 0x00000540;
  std::uint32_t partitionBitMap = 0x0000005D;  // files 0, 2, 3, 4 and 6
};

// One image as the information block describes it.
struct FileRecord {
  std::uint32_t version = 0;
  std::uint32_t length = 0;
  std::uint32_t crc32 = 0;
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

struct Options {
  // How it powers up: Normal, as from the factory, or Download. Restarting is taken as Normal.
  Mode mode = Mode::Normal;
  // The module's own serial port (its download-mode port).
  std::string portName = "/dev/ttyACM0";
  // The system's serial ports in the system's order; those other than portName are other
  // devices that are always listed and never answer. portName is added at the end when missing.
  std::vector<std::string> serialPorts{};
  std::uint32_t linkSpeed = 0;  // bytes per second in each direction; 0 = unthrottled
  // Reboot, ActiveUpdate and the switch-to-download message take this long.
  std::chrono::milliseconds restartDelay{0};
  std::string model = "TARVO";
  std::string id = "TV2612240001";
  SystemValues system{};
  // The module's MIDI output port as the system names it (its normal-mode port).
  std::string midiPortName = "TARVO:TARVO MIDI 1 20:0";
  // The system's other MIDI output ports, always listed, never reacting. A copy of midiPortName
  // among them is dropped: that name is the module's.
  std::vector<std::string> midiPorts{};
  // What the module's serial port asks of the host's waits (ota::Pace). A test whose module
  // falls silent on purpose bounds the waits for its answers, so that each silence costs that
  // bound instead of the exchange's 10 s, and leaves out the pause a real module needs before it
  // answers a wipe or an end of update; the demo keeps what a real module needs.
  ota::Pace pace{};
};

// A misbehaviour armed for chosen answers. Unless limited with On or OnFile, a fault spoils the
// next answer whatever its command; BadBlock only ever touches EndUpdate, SlowWipe only Wipe. The
// CRC of an answer with a wrong header, address or opcode covers the bytes as sent, so only the
// head checks catch them. RefusedWrite only touches WriteData, RefusedUpdate only the SetUpdate
// of a file (never the information block's, which is no update).
struct Fault {
  enum class Kind {
    Silence,        // the request is carried out, the answer never sent
    WrongHeader,    // the answer's first two bytes replaced by `value`, high byte first
    WrongAddress,   // the answer's address byte replaced by `value`
    WrongOpcode,    // the answer's opcode byte replaced by `value`
    CorruptCrc,     // every bit of the answer's CRC inverted
    SwappedCrc,     // the answer's CRC sent high byte first
    BadBlock,       // EndUpdate answers 1 and records nothing, whatever was written
    SlowWipe,       // Wipe answered only after `delay`
    Removed,        // the device is pulled out after `value` bytes of the answer
    SilentAfter,    // only the first `value` bytes of the answer are sent; the device stays attached
    RefusedWrite,   // WriteData stores nothing and answers length 0, as a failed flash write does
    RefusedUpdate,  // SetUpdate answers "update unavailable" (0x81) and selects nothing
  };

  static Fault Silence() { return make(Kind::Silence); }
  static Fault WrongHeader(std::uint16_t header = 0x1234) { return make(Kind::WrongHeader, header); }
  static Fault WrongAddress(std::uint8_t address = 0x02) { return make(Kind::WrongAddress, address); }
  static Fault WrongOpcode(std::uint8_t opcode) { return make(Kind::WrongOpcode, opcode); }
  static Fault CorruptCrc() { return make(Kind::CorruptCrc); }
  static Fault SwappedCrc() { return make(Kind::SwappedCrc); }
  static Fault BadBlock() { return make(Kind::BadBlock); }
  static Fault SlowWipe(std::chrono::milliseconds delay) { return make(Kind::SlowWipe, 0, delay); }
  static Fault RemovedAfter(std::uint32_t bytes) { return make(Kind::Removed, bytes); }
  static Fault SilentAfter(std::uint32_t bytes) { return make(Kind::SilentAfter, bytes); }
  static Fault RefusedWrite() { return make(Kind::RefusedWrite); }
  static Fault RefusedUpdate() { return make(Kind::RefusedUpdate); }

  // Only answers to `command`.
  Fault On(Op command) const {
    Fault f = *this;
    f.op = command;
    return f;
  }
  // Only answers about `file`: its SetUpdate and Wipe, and every other request while it is the
  // file the last SetUpdate selected (a device writing file 4 and then file 129 is told apart).
  Fault OnFile(std::uint8_t file) const {
    Fault f = *this;
    f.file = file;
    return f;
  }
  // The next n matching answers; 0 = every one until ClearFaults.
  Fault Times(int n) const {
    Fault f = *this;
    f.times = n;
    return f;
  }
  Fault Always() const { return Times(0); }

  static Fault make(Kind kind, std::uint32_t value = 0, std::chrono::milliseconds delay = {}) {
    Fault f;
    f.kind = kind;
    f.value = value;
    f.delay = delay;
    return f;
  }

  Kind kind = Kind::Silence;
  std::uint32_t value = 0;
  std::chrono::milliseconds delay{0};
  std::optional<Op> op;
  std::optional<std::uint8_t> file;
  int times = 1;
};

// How many requests the module has taken, and what it refused to read as one.
struct Counters {
  std::array<std::uint64_t, 10> handled{};  // by opcode 1 to 9 (0 unused)
  std::uint64_t badCrc = 0;                 // frames with a wrong CRC, ignored
  std::uint64_t foreign = 0;                // frames for another address, ignored
  std::uint64_t malformed = 0;              // unknown opcode or a body of the wrong size, ignored
  std::uint64_t strayBytes = 0;             // bytes skipped while looking for a header
  std::uint64_t unanswered = 0;             // bytes that reached a port that does not answer
  std::uint64_t operator[](Op op) const { return handled[static_cast<std::size_t>(op)]; }
};

// One message sent on a MIDI output port.
struct MidiMessage {
  std::string port;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const MidiMessage&, const MidiMessage&) = default;
};

// A factory-fresh module: five images with non-zero versions, no user sample data, in normal mode
// unless Options::mode says otherwise. Every member may be called from any thread.
class Module {
 public:
  explicit Module(Options options = {});
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Lists the system's serial ports (this module's only while it is attached and in download
  // mode) and opens them; opening the module's port at any other time fails with NotFoundText.
  // A handle opened in download mode stays open across a restart and is silent until the module
  // is back in download mode. Stays valid after the module is destroyed; its ports then fail.
  std::shared_ptr<ota::SerialDriver> Driver() const;

  // Fault injection, applied in arming order.
  void Arm(Fault fault);
  void ClearFaults();

  void SetLinkSpeed(std::uint32_t bytesPerSecond);

  // Pulls the module out: its ports leave the lists, an open serial handle fails from now on.
  void Remove();
  // Plugs it back in; it powers up in `mode` (Restarting taken as Normal) with its stored files.
  void Attach(Mode mode = Mode::Normal);
  bool Attached() const;

  // Restarts into `mode` after the restart delay, as the device does after Reboot and the
  // switch-to-download message (download) and ActiveUpdate (normal). A restart whose time has
  // passed counts as done everywhere.
  void Restart(Mode mode);
  Mode CurrentMode() const;

  // The system's MIDI output port names in order: Options::midiPorts, then the module's port while
  // it is attached and in normal mode.
  std::vector<std::string> MidiOutputs() const;
  // One message sent on the MIDI output port of that name; a name not in MidiOutputs() now fails
  // with MidiNotFoundText. Every message that gets through is recorded. SwitchToDownload on the
  // module's own port restarts it into download mode; nothing else reacts to anything.
  base::Error MidiSend(const std::string& port, std::span<const std::uint8_t> message);
  // The messages that got through since the last call, in the order they were sent.
  std::vector<MidiMessage> TakeMidi();

  // What the device holds.
  std::array<std::uint8_t, 128> InfoBlock() const;
  FileRecord Record(std::uint8_t fileId) const;                   // 0, 2, 3, 4, 0x80, 0x81
  std::vector<std::uint8_t> FileData(std::uint8_t fileId) const;  // 0, 2, 3, 4, 6
  std::vector<std::uint8_t> ReadStorage(std::uint64_t offset, std::size_t length) const;
  std::uint32_t BlockCrc(std::uint32_t block) const;
  SystemValues System() const;

  // Puts an image in place as a finished update would: content, length, CRC-32 and version.
  // External files are written from their first block.
  void LoadImage(std::uint8_t fileId, std::span<const std::uint8_t> data, std::uint32_t version);

  Counters Stats() const;
  // Keeps every byte written to the module's port until taken.
  void RecordWrites(bool on);
  std::vector<std::uint8_t> TakeWrites();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The error texts of the module's ports.
inline constexpr const char* PortClosedText = "Port has been closed";
inline constexpr const char* RemovedText = "Other error: Input/output error";
inline constexpr const char* NotFoundText = "Serial port not found";
inline constexpr const char* BusyText = "Serial port busy";
// The error text of a MIDI send to a port that is not listed.
inline constexpr const char* MidiNotFoundText = "MIDI port not found";

// CRC-16/MODBUS, the device's own table.
std::uint16_t Crc16(std::span<const std::uint8_t> data);

}  // namespace devsim
