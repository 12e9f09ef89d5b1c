#pragma once
// The device's protocol side: it takes request bytes, keeps the files, storage and information
// block, and produces the answers. No threads and no clock: the module's lock and its port
// decide when bytes travel.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devsim/module.hpp"

namespace devsim {

class Responder {
 public:
  struct Answer {
    std::vector<std::uint8_t> bytes;
    std::chrono::milliseconds delay{0};        // before the first byte leaves
    std::optional<std::uint32_t> removeAfter;  // the device is pulled after this many bytes
    std::optional<Mode> restartInto;           // the device restarts once the answer is out
    std::optional<std::uint32_t> cutAfter;     // only this many bytes are sent
  };

  explicit Responder(const Options& options);

  // Takes bytes from the host; every whole request frame is carried out, and its answer (if it
  // gets one) appended to `out`.
  void Feed(std::span<const std::uint8_t> data, std::vector<Answer>& out);
  // What a restart or power cycle forgets: a half-received request and the selected file.
  void Reset();

  void Arm(const Fault& fault) { faults_.push_back({fault, fault.times}); }
  void ClearFaults() { faults_.clear(); }

  std::array<std::uint8_t, 128> InfoBlock() const;
  FileRecord Record(std::uint8_t fileId) const;
  std::vector<std::uint8_t> FileData(std::uint8_t fileId) const;
  std::vector<std::uint8_t> ReadStorage(std::uint64_t offset, std::size_t length) const;
  std::uint32_t BlockCrc(std::uint32_t block) const;
  const SystemValues& System() const { return system_; }
  void LoadImage(std::uint8_t fileId, std::span<const std::uint8_t> data, std::uint32_t version);
  Counters& Stats() { return counters_; }

 private:
  struct Armed {
    Fault fault;
    int remaining;  // 0: until cleared
  };
  // The file chosen by the last SetUpdate and, for a writable one, what was announced.
  struct Session {
    bool selected = false;
    bool writable = false;
    std::uint8_t file = 0;
    std::uint32_t version = 0;
    std::uint32_t length = 0;
    std::uint32_t crc = 0;
  };

  void handleFrame(std::span<const std::uint8_t> frame, std::vector<Answer>& out);
  bool takeFault(Fault::Kind kind, Op op);
  bool aims(const Fault& fault, Op op) const;
  void begin(Op op);
  void put8(std::uint8_t v) { reply_.push_back(v); }
  void put32be(std::uint32_t v);
  void put32le(std::uint32_t v);
  void finish(Op op, std::vector<Answer>& out, std::optional<Mode> restartInto = {});

  void readFile(std::uint8_t file, std::uint32_t start, std::uint32_t length);
  void writeFile(std::uint8_t file, std::uint32_t start, std::span<const std::uint8_t> data);
  static std::uint64_t writableLength(const Session& s);
  bool writtenMatches(const Session& s) const;
  void record(std::uint8_t file, std::uint32_t version, std::uint32_t length, std::uint32_t crc);
  void wipe(std::uint8_t file);

  std::uint32_t version(int slot) const;
  void setVersion(int slot, std::uint32_t version);
  std::uint32_t storageCrc(std::uint64_t offset, std::uint64_t length) const;
  void writeStorage(std::uint64_t offset, std::span<const std::uint8_t> data);
  void eraseStorage(std::uint32_t firstBlock, std::uint32_t endBlock);

  std::string model_;
  std::string id_;
  SystemValues system_;
  std::array<std::vector<std::uint8_t>, 7> files_;  // internal files by ID; 6 holds the versions
  std::array<std::uint32_t, 6> lengths_{};          // by information block slot
  std::array<std::uint32_t, 6> crcs_{};
  std::map<std::uint32_t, std::vector<std::uint8_t>> storage_;  // written blocks; others erased
  Session session_;
  std::vector<Armed> faults_;
  Counters counters_;
  std::vector<std::uint8_t> in_;         // request bytes not yet making up a whole frame
  std::vector<std::uint8_t> reply_;      // the answer being built
  std::optional<std::uint8_t> subject_;  // the file the request being answered is about
};

}  // namespace devsim
