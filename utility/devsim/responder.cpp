#include "devsim/responder.hpp"

#include <algorithm>
#include <cstring>

#include "base/crc32.hpp"
#include "base/pattern.hpp"

namespace devsim {

namespace {

constexpr std::uint8_t HeaderByte = 0x5A;
constexpr std::size_t HeadSize = 8;
// The longest body the device buffers; anything claiming more is not a frame of ours.
constexpr std::uint32_t MaxRequestBody = 8 + 4096;
constexpr std::uint32_t DeviceMaxPack = 256;
constexpr std::uint8_t UpdateAvailable = 0x80;
constexpr std::uint8_t UpdateUnavailable = 0x81;
constexpr std::uint8_t Erased = 0xFF;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void le32At(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The slot of a file in the information block.
std::optional<int> slotOf(std::uint8_t file) {
  switch (file) {
    case FileFw: return 0;
    case FileSlib: return 1;
    case FileMlib: return 2;
    case FileExSlib: return 3;
    case FileExSdata: return 4;
    case FileExUserSdata: return 5;
    default: return std::nullopt;
  }
}

bool isInternal(std::uint8_t file) {
  return file == FileFw || file == FileSlib || file == FileMlib || file == FileExSlib || file == FileVersions;
}
bool isExternal(std::uint8_t file) { return file == FileExSdata || file == FileExUserSdata; }

std::uint32_t firstBlock(std::uint8_t file) { return file == FileExUserSdata ? UserFirstBlock : 0; }
std::uint32_t endBlock(std::uint8_t file) { return file == FileExUserSdata ? StorageBlocks : UserFirstBlock; }
std::uint64_t areaBase(std::uint8_t file) { return std::uint64_t{firstBlock(file)} * BlockSize; }
std::uint64_t areaSize(std::uint8_t file) { return std::uint64_t{endBlock(file) - firstBlock(file)} * BlockSize; }

// The model name is kept with its characters (not its bytes) in reverse order.
std::string reversedCodePoints(const std::string& s) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(s.substr(i, n));
    i += n;
  }
  std::string out;
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
  return out;
}

const std::vector<std::uint8_t>& erasedBlock() {
  static const std::vector<std::uint8_t> block(BlockSize, Erased);
  return block;
}

}  // namespace

Responder::Responder(const Options& options) : model_(options.model), id_(options.id), system_(options.system) {
  LoadImage(FileFw, base::PatternBytes(6000, 0x1F0), 0x00010203);
  LoadImage(FileSlib, base::PatternBytes(10000, 0x2A1), 0x00010100);
  LoadImage(FileMlib, base::PatternBytes(3000, 0x3B2), 0x00010000);
  LoadImage(FileExSlib, base::PatternBytes(4096, 0x4C3), 0x00010001);
  LoadImage(FileExSdata, base::PatternBytes(2 * BlockSize, 0x5D4), 0x00010000);
}

void Responder::Reset() {
  in_.clear();
  session_ = {};
}

void Responder::Feed(std::span<const std::uint8_t> data, std::vector<Answer>& out) {
  in_.insert(in_.end(), data.begin(), data.end());
  std::size_t pos = 0;
  // Like the real device, hunt for a header rather than trusting the stream: the host's Wipe
  // sends a zero byte after its frame.
  while (pos < in_.size()) {
    const std::size_t avail = in_.size() - pos;
    if (in_[pos] != HeaderByte) {
      ++counters_.strayBytes;
      ++pos;
      continue;
    }
    if (avail < 2) break;
    if (in_[pos + 1] != HeaderByte) {
      ++counters_.strayBytes;
      ++pos;
      continue;
    }
    if (avail < HeadSize) break;
    const std::uint32_t packLength = be32(&in_[pos + 4]);
    if (packLength > MaxRequestBody) {
      ++counters_.strayBytes;
      ++pos;
      continue;
    }
    const std::size_t total = HeadSize + packLength + 2;
    if (avail < total) break;
    // Handlers never touch in_, so the frame can stay where it is.
    const std::span<const std::uint8_t> frame(in_.data() + pos, total);
    pos += total;
    handleFrame(frame, out);
    // A restarting device hears nothing more of this write.
    if (!out.empty() && out.back().restartInto) {
      pos = in_.size();
      break;
    }
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
}

void Responder::handleFrame(std::span<const std::uint8_t> frame, std::vector<Answer>& out) {
  const std::size_t n = frame.size();
  const std::uint16_t received = static_cast<std::uint16_t>(frame[n - 2] | frame[n - 1] << 8);
  if (Crc16(frame.first(n - 2)) != received) {
    ++counters_.badCrc;
    return;
  }
  if (frame[2] != DeviceAddress) {
    ++counters_.foreign;
    return;
  }
  const std::uint8_t opcode = frame[3];
  const auto body = frame.subspan(HeadSize, n - HeadSize - 2);
  const auto sized = [&](std::size_t size) {
    if (body.size() == size) return true;
    ++counters_.malformed;
    return false;
  };
  if (opcode < 1 || opcode > 9) {
    ++counters_.malformed;
    return;
  }
  const Op op = static_cast<Op>(opcode);
  if (op == Op::SetUpdate && body.size() >= 2) {
    subject_ = body[1];
  } else if (op == Op::Wipe && !body.empty()) {
    subject_ = body[0];
  } else if (session_.selected) {
    subject_ = session_.file;
  } else {
    subject_.reset();
  }

  switch (op) {
    case Op::ReadData: {
      if (!sized(8)) return;
      const std::uint32_t start = be32(&body[0]);
      const std::uint32_t length = be32(&body[4]);
      begin(op);
      put32be(start);
      // A read with nothing selected, or longer than the device buffers, is answered with
      // length 0 and no data.
      if (!session_.selected || length > MaxReadLength) {
        put32be(0);
      } else {
        put32be(length);
        readFile(session_.file, start, length);
      }
      break;
    }
    case Op::WriteData: {
      if (body.size() < 8 || be32(&body[4]) != body.size() - 8 || body.size() == 8) {
        ++counters_.malformed;
        return;
      }
      const std::uint32_t start = be32(&body[0]);
      const auto data = body.subspan(8);
      const bool fits = session_.writable && std::uint64_t{start} + data.size() <= writableLength(session_);
      // A refused write is answered with length 0.
      const bool taken = fits && !takeFault(Fault::Kind::RefusedWrite, op);
      if (taken) writeFile(session_.file, start, data);
      begin(op);
      put32be(start);
      put32be(taken ? static_cast<std::uint32_t>(data.size()) : 0);
      break;
    }
    case Op::SetUpdate: {
      if (!sized(18)) return;
      Session s;
      s.file = body[1];
      s.version = be32(&body[2]);
      s.length = be32(&body[6]);
      s.crc = be32(&body[10]);
      if (s.file == FileInfo) {
        s.selected = true;
      } else if (isInternal(s.file)) {
        s.selected = s.writable = s.length <= MaxInternalFile;
      } else if (isExternal(s.file)) {
        s.selected = s.writable = s.length <= areaSize(s.file);
      }
      // A refused announcement is answered as one for a file the device does not take.
      if (s.writable && takeFault(Fault::Kind::RefusedUpdate, op)) s.selected = s.writable = false;
      if (s.writable && isInternal(s.file)) files_[s.file].reserve(s.length);
      session_ = s.selected ? s : Session{};
      begin(op);
      put8(s.selected ? UpdateAvailable : UpdateUnavailable);
      put8(s.file);
      put32be(s.version);
      put32be(s.length);
      put32be(s.crc);
      put32be(DeviceMaxPack);
      break;
    }
    case Op::EndUpdate: {
      if (!sized(0)) return;
      // The device checks what it holds against the announcement before it records anything.
      bool good = !takeFault(Fault::Kind::BadBlock, op) && session_.writable && writtenMatches(session_);
      if (good) record(session_.file, session_.version, session_.length, session_.crc);
      session_ = {};
      begin(op);
      put8(good ? 0 : 1);
      break;
    }
    case Op::ActiveUpdate:
      if (!sized(0)) return;
      begin(op);
      ++counters_.handled[opcode];
      finish(op, out, Mode::Normal);
      return;
    case Op::Wipe:
      if (!sized(1)) return;
      wipe(body[0]);
      begin(op);
      put8(body[0]);
      break;
    case Op::ReadSystemInfo: {
      if (!sized(4)) return;
      const std::uint32_t field = be32(&body[0]);
      std::uint32_t value = 0;
      switch (field) {
        case 0: value = system_.hardwareVersion; break;
        case 1: value = system_.bootloaderVersion; break;
        case 2: value = system_.productModel; break;
        case 3: value = system_.partitionBitMap; break;
        default: break;
      }
      begin(op);
      put32be(field);
      put32le(value);
      break;
    }
    case Op::Reboot:
      if (!sized(0)) return;
      begin(op);
      ++counters_.handled[opcode];
      finish(op, out, Mode::Download);
      return;
    case Op::ReadExtStorageCRC32: {
      if (!sized(4)) return;
      const std::uint32_t block = be32(&body[0]);
      begin(op);
      put32be(BlockCrc(block));
      break;
    }
  }
  ++counters_.handled[opcode];
  finish(op, out);
}

bool Responder::aims(const Fault& fault, Op op) const {
  return (!fault.op || *fault.op == op) && (!fault.file || subject_ == *fault.file);
}

bool Responder::takeFault(Fault::Kind kind, Op op) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->fault.kind != kind || !aims(it->fault, op)) continue;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void Responder::begin(Op op) {
  reply_.assign({HeaderByte, HeaderByte, DeviceAddress, static_cast<std::uint8_t>(op), 0, 0, 0, 0});
}

void Responder::put32be(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) reply_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Responder::put32le(std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) reply_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Responder::finish(Op op, std::vector<Answer>& out, std::optional<Mode> restartInto) {
  const std::uint32_t packLength = static_cast<std::uint32_t>(reply_.size() - HeadSize);
  for (int i = 0; i < 4; ++i) reply_[4 + i] = static_cast<std::uint8_t>(packLength >> (24 - 8 * i));

  Answer answer;
  answer.restartInto = restartInto;
  bool silent = false;
  bool corrupt = false;
  bool swapped = false;
  // Each armed fault that matches spoils this answer once; BadBlock was taken by EndUpdate,
  // RefusedWrite by WriteData, RefusedUpdate by SetUpdate.
  for (auto it = faults_.begin(); it != faults_.end();) {
    const Fault& f = it->fault;
    const bool matches = f.kind != Fault::Kind::BadBlock && f.kind != Fault::Kind::RefusedWrite &&
                         f.kind != Fault::Kind::RefusedUpdate && aims(f, op) &&
                         (f.kind != Fault::Kind::SlowWipe || op == Op::Wipe);
    if (!matches) {
      ++it;
      continue;
    }
    switch (f.kind) {
      case Fault::Kind::Silence: silent = true; break;
      case Fault::Kind::WrongHeader:
        reply_[0] = static_cast<std::uint8_t>(f.value >> 8);
        reply_[1] = static_cast<std::uint8_t>(f.value);
        break;
      case Fault::Kind::WrongAddress: reply_[2] = static_cast<std::uint8_t>(f.value); break;
      case Fault::Kind::WrongOpcode: reply_[3] = static_cast<std::uint8_t>(f.value); break;
      case Fault::Kind::CorruptCrc: corrupt = true; break;
      case Fault::Kind::SwappedCrc: swapped = true; break;
      case Fault::Kind::SlowWipe: answer.delay += f.delay; break;
      case Fault::Kind::Removed: answer.removeAfter = f.value; break;
      case Fault::Kind::SilentAfter: answer.cutAfter = f.value; break;
      case Fault::Kind::BadBlock:
      case Fault::Kind::RefusedWrite:
      case Fault::Kind::RefusedUpdate: break;
    }
    if (it->remaining > 0 && --it->remaining == 0) {
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  // A wrong head is sealed like any other answer: the device really sent those bytes.
  std::uint16_t crc = Crc16(reply_);
  if (corrupt) crc = static_cast<std::uint16_t>(~crc);
  const auto lo = static_cast<std::uint8_t>(crc);
  const auto hi = static_cast<std::uint8_t>(crc >> 8);
  reply_.push_back(swapped ? hi : lo);
  reply_.push_back(swapped ? lo : hi);

  if (silent) {
    // Nothing goes out, but a restart still happens.
    if (restartInto) out.push_back(Answer{{}, answer.delay, answer.removeAfter, restartInto, answer.cutAfter});
    return;
  }
  answer.bytes = reply_;
  out.push_back(std::move(answer));
}

void Responder::readFile(std::uint8_t file, std::uint32_t start, std::uint32_t length) {
  const std::size_t at = reply_.size();
  reply_.resize(at + length, Erased);
  std::uint8_t* dst = reply_.data() + at;
  if (file == FileInfo) {
    const auto info = InfoBlock();
    for (std::uint64_t i = 0; i < length && start + i < info.size(); ++i) dst[i] = info[start + i];
  } else if (isInternal(file)) {
    const auto& data = files_[file];
    for (std::uint64_t i = 0; i < length && start + i < data.size(); ++i) dst[i] = data[start + i];
  } else if (isExternal(file)) {
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + length, areaSize(file));
    if (start < end) {
      const auto bytes = ReadStorage(areaBase(file) + start, static_cast<std::size_t>(end - start));
      std::copy(bytes.begin(), bytes.end(), dst);
    }
  }
}

void Responder::writeFile(std::uint8_t file, std::uint32_t start, std::span<const std::uint8_t> data) {
  if (isExternal(file)) {
    writeStorage(areaBase(file) + start, data);
    return;
  }
  auto& content = files_[file];
  if (content.size() < start + data.size()) content.resize(start + data.size(), Erased);
  std::memcpy(content.data() + start, data.data(), data.size());
}

std::uint64_t Responder::writableLength(const Session& s) {
  if (!isExternal(s.file)) return s.length;
  // The storage is written in whole blocks: the last block of the file may be filled up.
  const std::uint64_t blocks = (std::uint64_t{s.length} + BlockSize - 1) / BlockSize;
  return std::min(blocks * BlockSize, areaSize(s.file));
}

bool Responder::writtenMatches(const Session& s) const {
  if (isExternal(s.file)) return storageCrc(areaBase(s.file), s.length) == s.crc;
  const auto& content = files_[s.file];
  return content.size() == s.length && base::Crc32(content) == s.crc;
}

void Responder::record(std::uint8_t file, std::uint32_t version, std::uint32_t length, std::uint32_t crc) {
  const auto slot = slotOf(file);
  if (!slot) return;  // the version record itself has no entry in the block
  lengths_[*slot] = length;
  crcs_[*slot] = crc;
  setVersion(*slot, version);
}

void Responder::wipe(std::uint8_t file) {
  if (isInternal(file)) {
    files_[file].clear();
  } else if (isExternal(file)) {
    eraseStorage(firstBlock(file), endBlock(file));
  } else {
    return;
  }
  // Wiping the version record (file 6) leaves the images in place, but every version then
  // reads 0; wiping an image clears its entry.
  record(file, 0, 0, 0);
}

std::uint32_t Responder::version(int slot) const {
  const auto& rec = files_[FileVersions];
  const std::size_t at = static_cast<std::size_t>(slot) * 4;
  if (rec.size() < at + 4) return 0;
  return std::uint32_t{rec[at]} | std::uint32_t{rec[at + 1]} << 8 | std::uint32_t{rec[at + 2]} << 16 |
         std::uint32_t{rec[at + 3]} << 24;
}

void Responder::setVersion(int slot, std::uint32_t v) {
  auto& rec = files_[FileVersions];
  if (rec.size() < 24) rec.resize(24, 0);
  le32At(rec.data() + static_cast<std::size_t>(slot) * 4, v);
}

std::array<std::uint8_t, 128> Responder::InfoBlock() const {
  std::array<std::uint8_t, 128> block{};
  const std::string model = reversedCodePoints(model_).substr(0, 15);
  std::memcpy(block.data(), model.data(), model.size());
  const std::string id = id_.substr(0, 15);
  std::memcpy(block.data() + 16, id.data(), id.size());
  for (int slot = 0; slot < 6; ++slot) {
    std::uint8_t* p = block.data() + 32 + 12 * slot;
    le32At(p, version(slot));
    le32At(p + 4, lengths_[slot]);
    le32At(p + 8, crcs_[slot]);
  }
  return block;
}

FileRecord Responder::Record(std::uint8_t fileId) const {
  const auto slot = slotOf(fileId);
  if (!slot) return {};
  return {version(*slot), lengths_[*slot], crcs_[*slot]};
}

std::vector<std::uint8_t> Responder::FileData(std::uint8_t fileId) const {
  return isInternal(fileId) ? files_[fileId] : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> Responder::ReadStorage(std::uint64_t offset, std::size_t length) const {
  std::vector<std::uint8_t> out(length, Erased);
  std::size_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const auto block = static_cast<std::uint32_t>(at / BlockSize);
    const std::size_t within = static_cast<std::size_t>(at % BlockSize);
    const std::size_t n = std::min<std::size_t>(length - done, BlockSize - within);
    if (auto it = storage_.find(block); it != storage_.end()) {
      std::memcpy(out.data() + done, it->second.data() + within, n);
    }
    done += n;
  }
  return out;
}

std::uint32_t Responder::BlockCrc(std::uint32_t block) const {
  if (block >= StorageBlocks) return 0;  // past the end of the storage
  if (auto it = storage_.find(block); it != storage_.end()) return base::Crc32(it->second);
  static const std::uint32_t erased = base::Crc32(erasedBlock());
  return erased;
}

std::uint32_t Responder::storageCrc(std::uint64_t offset, std::uint64_t length) const {
  std::uint32_t crc = 0;
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const auto block = static_cast<std::uint32_t>(at / BlockSize);
    const std::size_t within = static_cast<std::size_t>(at % BlockSize);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, BlockSize - within));
    auto it = storage_.find(block);
    const auto& bytes = it != storage_.end() ? it->second : erasedBlock();
    crc = base::Crc32(std::span<const std::uint8_t>(bytes).subspan(within, n), crc);
    done += n;
  }
  return crc;
}

void Responder::writeStorage(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint64_t at = offset + done;
    const auto block = static_cast<std::uint32_t>(at / BlockSize);
    if (block >= StorageBlocks) return;
    const std::size_t within = static_cast<std::size_t>(at % BlockSize);
    const std::size_t n = std::min<std::size_t>(data.size() - done, BlockSize - within);
    auto [it, fresh] = storage_.try_emplace(block);
    if (fresh) it->second = erasedBlock();
    std::memcpy(it->second.data() + within, data.data() + done, n);
    done += n;
  }
}

void Responder::eraseStorage(std::uint32_t first, std::uint32_t end) {
  storage_.erase(storage_.lower_bound(first), storage_.lower_bound(end));
}

void Responder::LoadImage(std::uint8_t fileId, std::span<const std::uint8_t> data, std::uint32_t version) {
  if (isInternal(fileId)) {
    files_[fileId].assign(data.begin(), data.end());
  } else if (isExternal(fileId)) {
    eraseStorage(firstBlock(fileId), endBlock(fileId));
    writeStorage(areaBase(fileId), data.first(std::min<std::size_t>(data.size(), areaSize(fileId))));
  } else {
    return;
  }
  record(fileId, version, static_cast<std::uint32_t>(data.size()), base::Crc32(data));
}

// CRC-16/MODBUS with the reflected polynomial's table.
std::uint16_t Crc16(std::span<const std::uint8_t> data) {
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i);
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
      t[i] = c;
    }
    return t;
  }();
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ b) & 0xFF]);
  return crc;
}

}  // namespace devsim
