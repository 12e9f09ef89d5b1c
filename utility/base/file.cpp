#include "base/file.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <tuple>

#include <fcntl.h>

#include <fmt/format.h>

#include "base/crc32.hpp"
#include "base/fileops.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"

namespace base {

namespace fileops {
namespace {

const Ops kSystem{sys::Open, sys::WriteAt, sys::Truncate, sys::Flush, sys::Rename, sys::Remove, sys::FlushFolder};
std::atomic<const Ops*> current{&kSystem};

}  // namespace

const Ops& System() { return kSystem; }
void Use(const Ops* ops) { current.store(ops ? ops : &kSystem); }

}  // namespace fileops

namespace {

const fileops::Ops& ops() { return *fileops::current.load(); }

}  // namespace

const Error ErrDiskFull("the disk is full");

Error SysError(std::string_view op, const std::string& path) {
  const int code = errno;
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(code));
  // A full disk is told apart so that what the user sees can say so in plain words.
#ifdef EDQUOT
  const bool full = code == ENOSPC || code == EDQUOT;  // a quota counts as a full disk
#else
  const bool full = code == ENOSPC;
#endif
  if (full) return Error(std::move(text), ErrDiskFull);
  return Error(std::move(text));
}

std::error_code MakeDirs(const std::filesystem::path& dir, std::filesystem::path* failedAt) {
  if (dir.empty()) return {};
  auto failed = [&](int code) {
    if (failedAt) *failedAt = dir;
    return std::error_code(code, std::generic_category());
  };
  // UTF-8, as the system calls take it (string() would be the ANSI code page on Windows).
  const std::u8string utf8 = dir.u8string();
  const std::string name(utf8.begin(), utf8.end());
  sys::PathInfo st;
  if (sys::Stat(name.c_str(), st) == 0) return st.folder ? std::error_code{} : failed(ENOTDIR);
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (std::error_code ec = MakeDirs(parent, failedAt)) return ec;
  }
  if (sys::MakeFolder(name.c_str()) != 0) {
    const int err = errno;
    if (sys::Stat(name.c_str(), st) == 0 && st.folder) return {};
    return failed(err);
  }
  return {};
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) sys::Close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) sys::Close(fd_);
}

Error Fd::close(const std::string& path) {
  if (fd_ < 0) return {};
  int rc = sys::Close(release());
  return rc == 0 ? Error{} : SysError("close", path);
}

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd = ops().open(path.c_str(), flags, mode);
  if (fd < 0) return fail(SysError("open", path));
  return Fd(fd);
}

Result<std::uint64_t> FileLength(const Fd& fd, const std::string& path) {
  std::uint64_t size = 0;
  if (sys::FileSize(fd.get(), size) != 0) return fail(SysError("stat", path));
  return size;
}

Error ReadAt(const Fd& fd, const std::string& path, std::uint64_t offset, char* out, std::size_t size) {
  while (size > 0) {
    std::int64_t n = sys::ReadAt(fd.get(), out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path);
    if (n == 0) return Error("unexpected EOF");
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Error WriteAt(const Fd& fd, const std::string& path, std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    std::int64_t n = ops().pwrite(fd.get(), data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  auto length = FileLength(*fd, path);
  if (!length) return fail(length.error());
  // Read to the end rather than to the length: files of /proc and pipes say 0.
  std::string data(static_cast<std::size_t>(*length) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) data.resize(data.size() * 2);
    std::int64_t n = sys::Read(fd->get(), data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SysError("read", path));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  return data;
}

namespace {

// Writes `data` into the open new file `fd` named `name`, flushes and closes it.
Error fillNewFile(Fd fd, const std::string& name, std::span<const std::string_view> data, mode_t mode) {
  // The mode asked for, whatever the process's umask.
  if (sys::SetMode(fd.get(), mode) != 0) return SysError("chmod", name);
  std::uint64_t at = 0;
  for (std::string_view piece : data) {
    if (Error err = WriteAt(fd, name, at, piece)) return err;
    at += piece.size();
  }
  if (ops().fsync(fd.get()) != 0) return SysError("sync", name);
  return fd.close(name);
}

// The new file `fd` that will replace `path` gets its owner and group, so that a run under
// another user (root, say) does not take the files from their owner. Without the right to do so
// (an ordinary user replacing another's file) the new file stays the writer's, as before.
Error keepOwner(const Fd& fd, const std::string& name, const std::string& path) {
  if (sys::KeepOwner(fd.get(), path.c_str()) != 0) return SysError("chown", name);
  return {};
}

// A file's removal; one that is not there counts as removed.
Error removeFile(const std::string& path) {
  if (ops().unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (ops().rename(from.c_str(), to.c_str()) != 0) return errorf("rename {} {}: {}", from, to, std::strerror(errno));
  return {};
}

std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Makes the folder's entries (a rename, a new or removed file) as durable as file contents.
Error syncFolder(const std::string& dir) {
  if (ops().fsyncFolder(dir.c_str()) != 0) return SysError("sync", dir);
  return {};
}

}  // namespace

Error RemoveFile(const std::string& path) { return removeFile(path); }

Result<std::string> WriteTemporary(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path target(path);
  // Appending instead of "." + name: g++ 12 warns falsely (-Wrestrict) on that form at -O2.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-XXXXXX";
  name = (target.parent_path() / name).string();
  int raw = sys::CreateUnique(name);
  if (raw < 0) return fail(SysError("create temporary file for", path));
  Fd fd(raw);
  const std::string_view pieces[] = {data};
  Error err = keepOwner(fd, name, path);
  if (!err) err = fillNewFile(std::move(fd), name, pieces, mode);
  if (err) {
    sys::Remove(name.c_str());
    return fail(err);
  }
  return name;
}

Result<int> RemoveTemporaries(const std::string& path) {
  std::filesystem::path target(path);
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  const std::string dir = folderOf(path);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(errorf("list {}: {}", dir, ec.message()));
  int removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkostemp's six letters or digits, nothing else.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char ch) { return std::isalnum(ch) != 0; })) {
      continue;
    }
    if (Error err = removeFile(it->path().string())) return fail(err);
    ++removed;
  }
  if (ec) return fail(errorf("list {}: {}", dir, ec.message()));
  if (removed > 0) {
    if (Error err = syncFolder(dir)) return fail(err);
  }
  return removed;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemporary(path, data, mode);
  if (!tmp) return tmp.error();
  if (Error err = renameFile(*tmp, path)) {
    sys::Remove(tmp->c_str());
    return err;
  }
  // Until the folder is flushed a power loss can bring the old file back.
  return syncFolder(folderOf(path));
}

// ---- commits of several files

namespace {

constexpr std::string_view kPrepared = "prepared";
constexpr std::string_view kCommitted = "committed";
constexpr std::string_view kReplace = "replace";
constexpr std::string_view kAppend = "append";

constexpr std::string_view kShift = "shift";
// The commit point of a journal with this Point: the rename of its one replaced file.
constexpr std::string_view kRenamePoint = "rename";

}  // namespace

// Named outside this file only by FileCommit's declaration.
namespace fileDetail {

struct JournalEntry {
  std::string Kind;
  std::string Path;
  std::uint64_t At = 0;
  bool Existed = true;
  std::uint64_t Gap = 0, End = 0;  // a shift's bytes taken out, and the file's length before
  std::uint64_t Batch = 0;         // a shift's largest batch
  // A replace of a rename commit: the new content's length, and the replaced file's inode
  // number before (0: there was none), which the rename changes.
  std::uint64_t NewLength = 0, Inode = 0;
  static constexpr auto jsonFields() {
    // clang-format off
    return std::tuple{json::field("Kind", &JournalEntry::Kind),
                      json::field("Path", &JournalEntry::Path),
                      json::field("At", &JournalEntry::At),
                      json::field("Existed", &JournalEntry::Existed),
                      json::field("Gap", &JournalEntry::Gap),
                      json::field("End", &JournalEntry::End),
                      json::field("Batch", &JournalEntry::Batch),
                      json::field("NewLength", &JournalEntry::NewLength),
                      json::field("Inode", &JournalEntry::Inode)};
    // clang-format on
  }
};

struct Journal {
  std::string State;
  List<JournalEntry> Files;
  std::string Point;  // "" (the committed journal) or kRenamePoint
  std::string Check;  // CRC-32 of the rest, in hex; "" in journals of builds before it
  static constexpr auto jsonFields() {
    return std::tuple{json::field("State", &Journal::State), json::field("Files", &Journal::Files),
                      json::field("Point", &Journal::Point), json::field("Check", &Journal::Check)};
  }
};

}  // namespace fileDetail

namespace {

using fileDetail::Journal;
using fileDetail::JournalEntry;

// The journal as builds before rename commits wrote it, whose check is over these fields alone.
struct PlainEntry {
  std::string Kind;
  std::string Path;
  std::uint64_t At = 0;
  bool Existed = true;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("Kind", &PlainEntry::Kind), json::field("Path", &PlainEntry::Path),
                      json::field("At", &PlainEntry::At), json::field("Existed", &PlainEntry::Existed)};
  }
};
struct PlainJournal {
  std::string State;
  List<PlainEntry> Files;
  std::string Check;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("State", &PlainJournal::State), json::field("Files", &PlainJournal::Files),
                      json::field("Check", &PlainJournal::Check)};
  }
};

// Over the values, not the text, so that it holds whatever spacing the text has. A journal that
// uses nothing newer is checked over the older layout, so that both builds read each other's.
Result<std::string> checkOf(const Journal& record) {
  Result<std::string> text;
  if (record.Point.empty()) {
    PlainJournal values{record.State, std::nullopt, ""};
    if (record.Files) {
      values.Files.emplace();
      for (const JournalEntry& f : *record.Files) values.Files->push_back({f.Kind, f.Path, f.At, f.Existed});
    }
    text = json::Encode(values);
  } else {
    Journal values = record;
    values.Check.clear();
    text = json::Encode(values);
  }
  if (!text) return fail(text.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  return fmt::format("{:08x}", Crc32(std::span<const std::uint8_t>(bytes, text->size())));
}

// Where a replaced file's new content waits for its rename. Derived from the file's name, so a
// journal never names a file to rename or remove other than those it changes.
std::string stagedName(const std::string& path) {
  std::filesystem::path target(path);
  std::string name = ".";
  name += target.filename().string();
  name += ".commit-new";
  return (target.parent_path() / name).string();
}

std::string journalDraft(const std::string& journal) { return journal + ".new"; }

// A commit changes only files that sit beside its journal, by plain name; so a journal that
// names anything else is not one we wrote, and recovery must not rename, cut or remove by it.
Error outsideFolder(const std::string& journal, const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string journalName = std::filesystem::path(journal).filename().string();
  if (name.empty() || name == "." || name == ".." || folderOf(path) != folderOf(journal) || name == journalName ||
      name == journalName + ".new") {
    return errorf("\"{}\" is not a file beside the journal", path);
  }
  return {};
}

// The journal is itself replaced atomically: a reader finds the last whole state or none.
// `inPlace` tells whether the new state got in, whatever failed after.
// `textLength`, when given, gets the length of the journal's text.
Error writeJournal(const std::string& journal, Journal& record, bool& inPlace, std::uint64_t* textLength = nullptr) {
  inPlace = false;
  auto check = checkOf(record);
  if (!check) return check.error();
  record.Check = *check;
  auto text = json::EncodeIndent(record);
  if (!text) return text.error();
  if (textLength) *textLength = text->size();
  const std::string draft = journalDraft(journal);
  auto fd = OpenFile(draft, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fd.error();
  const std::string_view pieces[] = {*text};
  if (Error err = fillNewFile(std::move(*fd), draft, pieces, 0644)) return err;
  if (Error err = renameFile(draft, journal)) return err;
  inPlace = true;
  return syncFolder(folderOf(journal));
}

// The folders of the changed files, each once.
std::set<std::string> foldersOf(const std::vector<JournalEntry>& files) {
  std::set<std::string> folders;
  for (const JournalEntry& f : files) folders.insert(folderOf(f.Path));
  return folders;
}

Error syncFolders(const std::set<std::string>& folders) {
  for (const std::string& dir : folders) {
    if (Error err = syncFolder(dir)) return err;
  }
  return {};
}

// Puts a prepared change's files back as they were: staged files removed, appends cut back.
// All of it is flushed, since the journal that would redo it goes next.
Error undo(const std::vector<JournalEntry>& files) {
  Error first;
  for (const JournalEntry& f : files) {
    Error err;
    sys::PathInfo st;
    if (f.Kind == kShift) {
      continue;  // never started before the commit point
    } else if (f.Kind == kReplace) {
      err = removeFile(stagedName(f.Path));
    } else if (!f.Existed) {
      err = removeFile(f.Path);
    } else if (sys::Stat(f.Path.c_str(), st) != 0) {
      if (errno != ENOENT) err = SysError("stat", f.Path);
    } else if (st.size > f.At) {
      auto fd = OpenFile(f.Path, O_WRONLY);
      if (!fd) {
        err = fd.error();
      } else if (ops().ftruncate(fd->get(), f.At) != 0) {
        err = SysError("truncate", f.Path);
      } else if (ops().fsync(fd->get()) != 0) {
        err = SysError("sync", f.Path);
      } else {
        err = fd->close(f.Path);
      }
    }
    if (err && !first) first = err;
  }
  if (first) return first;
  return syncFolders(foldersOf(files));
}

// ---- shifts: the move in batches, each named in the journal's side area before it is made
//
// The side area follows the journal's text (from the next 4 KiB boundary) and holds two slots,
// used in turn. Before a batch is moved its slot is written and flushed: which shift, where the
// batch begins, its length and, when the batch's destination reaches into its own source, a
// copy of that source; a CRC-32 over all of it tells a torn slot. Then the batch is moved (one
// read, one write) and flushed, and only then is the next slot written. So the newest whole slot
// names the one batch that may be half made: recovery makes it again (from the copy, or from its
// source, which no write has reached yet), and goes on from its end reading the file, whose
// bytes after it are untouched. A torn newest slot was never followed by its batch, and the batch
// before it was flushed first: recovery goes on after that one. Writing the slot that is not the
// newest keeps the newest whole until the next one is.

constexpr char kSlotMagic[8] = {'S', 'H', 'I', 'F', 'T', 'B', 'A', 'T'};
constexpr std::size_t kSlotHeader = 48;  // magic, shift, moved, length, copied (8 each), CRC-32, pad

struct Slot {
  std::uint64_t shift = 0;   // the shift's place among the journal's files
  std::uint64_t moved = 0;   // where the batch begins, in bytes moved before it
  std::uint64_t length = 0;  // its bytes
  std::uint64_t copied = 0;  // 0, or `length`: the copy of its source follows the header
  std::size_t at = 0;        // which of the two slots
};

std::uint64_t tailOf(const JournalEntry& f) { return f.End - f.At - f.Gap; }

// A batch's source needs a copy when its destination reaches into it.
bool needsCopy(const JournalEntry& f, std::uint64_t length) { return length > f.Gap; }

struct SideArea {
  std::uint64_t at = 0;      // where the first slot begins in the journal
  std::uint64_t stride = 0;  // a slot's size: its header and the largest copy
};

SideArea sideAreaOf(std::uint64_t textLength, const std::vector<JournalEntry>& files) {
  std::uint64_t copy = 0;
  for (const JournalEntry& f : files) {
    if (f.Kind != kShift) continue;
    const std::uint64_t largest = std::min(f.Batch, tailOf(f));
    if (needsCopy(f, largest)) copy = std::max(copy, largest);
  }
  return {(textLength + 4095) / 4096 * 4096, kSlotHeader + copy};
}

void putWord(char* out, std::uint64_t v) { std::memcpy(out, &v, sizeof v); }
std::uint64_t getWord(const char* in) {
  std::uint64_t v = 0;
  std::memcpy(&v, in, sizeof v);
  return v;
}

std::uint32_t slotCheck(const char* slot, std::uint64_t copied) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(slot);
  const std::uint32_t head = Crc32(std::span<const std::uint8_t>(bytes, 40));
  return Crc32(std::span<const std::uint8_t>(bytes + kSlotHeader, copied), head);
}

// The whole slots of a journal's side area (the text read from the journal file), newest last.
std::vector<Slot> slotsOf(const std::string& text, const SideArea& side, const std::vector<JournalEntry>& files) {
  std::vector<Slot> slots;
  for (std::size_t at = 0; at < 2; ++at) {
    const std::uint64_t begin = side.at + at * side.stride;
    if (text.size() < begin + kSlotHeader) continue;
    const char* p = text.data() + begin;
    if (std::memcmp(p, kSlotMagic, sizeof kSlotMagic) != 0) continue;
    Slot s{getWord(p + 8), getWord(p + 16), getWord(p + 24), getWord(p + 32), at};
    if (s.shift >= files.size() || files[s.shift].Kind != kShift) continue;
    const JournalEntry& f = files[s.shift];
    if (s.length == 0 || s.length > f.Batch || s.moved > tailOf(f) || s.length > tailOf(f) - s.moved) continue;
    if (s.copied != (needsCopy(f, s.length) ? s.length : 0) || kSlotHeader + s.copied > side.stride) continue;
    if (text.size() < begin + kSlotHeader + s.copied) continue;
    std::uint32_t check = 0;
    std::memcpy(&check, p + 40, sizeof check);
    if (check != slotCheck(p, s.copied)) continue;
    slots.push_back(s);
  }
  std::sort(slots.begin(), slots.end(),
            [](const Slot& a, const Slot& b) { return std::tie(a.shift, a.moved) < std::tie(b.shift, b.moved); });
  return slots;
}

// Where a shift goes on and how: the batch to make again first, if any.
struct ShiftStart {
  std::uint64_t moved = 0;
  std::optional<Slot> redo;
  const char* copy = nullptr;  // the redone batch's saved source, in the journal's text
};

// Moves a shift's bytes down from `start`, batch by batch as above, writing the slots into the
// open journal `progress` from slot `next` on (then the other, in turn), then cuts the file.
Error runShift(const JournalEntry& f, std::uint64_t shift, const ShiftStart& start, std::size_t& next,
               const Fd& progress, const std::string& journal, const SideArea& side, Result<Fd> fd) {
  if (!fd) return fd.error();
  auto length = FileLength(*fd, f.Path);
  if (!length) return length.error();
  const std::uint64_t cut = f.End - f.Gap, tail = tailOf(f);
  // Cut only once every byte was moved and flushed; the cut itself may not be yet.
  if (*length == cut) {
    if (ops().fsync(fd->get()) != 0) return SysError("sync", f.Path);
    return fd->close(f.Path);
  }
  if (*length < f.End) {
    return errorf("shift {}: the file holds {} bytes, fewer than the {} that the move began with", f.Path, *length,
                  f.End);
  }
  std::uint64_t moved = start.moved;
  if (start.redo) {
    // The batch in flight when the last run stopped, made again whole.
    const Slot& s = *start.redo;
    std::string source;
    std::string_view bytes(start.copy, s.copied);
    if (s.copied == 0) {
      source.resize(static_cast<std::size_t>(s.length));
      if (Error err = ReadAt(*fd, f.Path, f.At + f.Gap + s.moved, source.data(), source.size())) return err;
      bytes = source;
    }
    if (Error err = WriteAt(*fd, f.Path, f.At + s.moved, bytes)) return err;
    if (ops().fsync(fd->get()) != 0) return SysError("sync", f.Path);
    moved = s.moved + s.length;
  }
  if (moved < tail) {
    const auto largest = static_cast<std::size_t>(std::min(f.Batch, tail - moved));
    std::string buffer(kSlotHeader + largest, '\0');
    while (moved < tail) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(largest, tail - moved));
      const std::uint64_t copied = needsCopy(f, n) ? n : 0;
      char* slot = buffer.data();
      char* data = slot + kSlotHeader;
      if (Error err = ReadAt(*fd, f.Path, f.At + f.Gap + moved, data, n)) return err;
      std::memcpy(slot, kSlotMagic, sizeof kSlotMagic);
      putWord(slot + 8, shift);
      putWord(slot + 16, moved);
      putWord(slot + 24, n);
      putWord(slot + 32, copied);
      const std::uint32_t check = slotCheck(slot, copied);
      std::memcpy(slot + 40, &check, sizeof check);
      std::memset(slot + 44, 0, kSlotHeader - 44);
      const std::string_view record(slot, static_cast<std::size_t>(kSlotHeader + copied));
      if (Error err = WriteAt(progress, journal, side.at + next * side.stride, record)) return err;
      if (ops().fsync(progress.get()) != 0) return SysError("sync", journal);
      next ^= 1;
      if (Error err = WriteAt(*fd, f.Path, f.At + moved, std::string_view(data, n))) return err;
      if (ops().fsync(fd->get()) != 0) return SysError("sync", f.Path);
      moved += n;
    }
  }
  if (ops().ftruncate(fd->get(), cut) != 0) return SysError("truncate", f.Path);
  if (ops().fsync(fd->get()) != 0) return SysError("sync", f.Path);
  return fd->close(f.Path);
}

// The end of the journal's text in the journal file (its side area follows): the text is
// EncodeIndent's, whose first line feed before a '}' closes the outer object (a line feed in a
// value is escaped).
std::optional<std::size_t> journalTextEnd(const std::string& file) {
  const std::size_t end = file.find("\n}");
  if (end == std::string::npos) return std::nullopt;
  return end + 2;
}

// Goes on with the shifts of a committed rename commit, from the newest whole slot of the side
// area of `file` (the journal file's content, text and side area).
Error finishShifts(const std::string& journal, const std::string& file, std::size_t textEnd,
                   const std::vector<JournalEntry>& files) {
  const SideArea side = sideAreaOf(textEnd, files);
  const std::vector<Slot> slots = slotsOf(file, side, files);
  const std::optional<Slot> newest = slots.empty() ? std::nullopt : std::optional<Slot>(slots.back());
  std::size_t next = newest ? newest->at ^ 1 : 0;
  auto progress = OpenFile(journal, O_WRONLY);
  if (!progress) return progress.error();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const JournalEntry& f = files[i];
    if (f.Kind != kShift) continue;
    ShiftStart start;
    if (newest && i < newest->shift) {
      start.moved = tailOf(f);  // finished before the newest batch's shift began
    } else if (newest && i == newest->shift) {
      start.redo = newest;
      start.copy = file.data() + side.at + newest->at * side.stride + kSlotHeader;
    }
    if (Error err = runShift(f, i, start, next, *progress, journal, side, OpenFile(f.Path, O_RDWR))) return err;
  }
  return progress->close(journal);
}

// Puts a committed change's staged files in place; those already renamed are skipped.
Error finish(const std::vector<JournalEntry>& files, std::string* failedPath) {
  for (const JournalEntry& f : files) {
    if (f.Kind != kReplace) continue;  // appended bytes are in place already
    const std::string staged = stagedName(f.Path);
    sys::PathInfo st;
    if (sys::Stat(staged.c_str(), st, false) != 0) continue;
    if (Error err = renameFile(staged, f.Path)) {
      if (failedPath) *failedPath = f.Path;
      return err;
    }
  }
  return syncFolders(foldersOf(files));
}

// Drops the journal once the files no longer need it.
Error closeJournal(const std::string& journal) {
  if (Error err = removeFile(journalDraft(journal))) return err;
  if (Error err = removeFile(journal)) return err;
  return syncFolder(folderOf(journal));
}

std::string namesOf(const std::vector<JournalEntry>& files) {
  std::string names;
  for (const JournalEntry& f : files) names += (names.empty() ? "" : ", ") + f.Path;
  return names;
}

}  // namespace

FileCommit::FileCommit(std::string journal) : journal_(std::move(journal)) {}

FileCommit& FileCommit::Replace(std::string path, std::string_view data, mode_t mode) {
  changes_.push_back(Change{Change::Kind::Replace, std::move(path), {data}, 0, mode});
  return *this;
}

FileCommit& FileCommit::Append(std::string path, std::uint64_t at, std::string_view data, mode_t mode) {
  return Append(std::move(path), at, std::vector<std::string_view>{data}, mode);
}

FileCommit& FileCommit::Append(std::string path, std::uint64_t at, std::vector<std::string_view> pieces, mode_t mode) {
  changes_.push_back(Change{Change::Kind::Append, std::move(path), std::move(pieces), at, mode});
  return *this;
}

FileCommit& FileCommit::Shift(std::string path, std::uint64_t at, std::uint64_t gap, std::uint64_t end,
                              std::uint64_t batch) {
  Change c{Change::Kind::Shift, std::move(path), {}, at};
  c.gap = gap;
  c.end = end;
  c.batch = batch;
  changes_.push_back(std::move(c));
  return *this;
}

namespace {

// An append's bytes at its offset, the file cut there first and flushed after. A file made here
// gets the mode asked for, whatever the umask, as a replaced one does.
Error writeAppend(const FileCommit::Change& c) {
  auto fd = OpenFile(c.path, c.existed ? O_WRONLY : O_WRONLY | O_CREAT, c.mode);
  if (!fd) return fd.error();
  if (!c.existed && sys::SetMode(fd->get(), c.mode) != 0) return SysError("chmod", c.path);
  if (ops().ftruncate(fd->get(), c.at) != 0) return SysError("truncate", c.path);
  std::uint64_t at = c.at;
  for (std::string_view piece : c.data) {
    if (Error err = WriteAt(*fd, c.path, at, piece)) return err;
    at += piece.size();
  }
  if (ops().fsync(fd->get()) != 0) return SysError("sync", c.path);
  return fd->close(c.path);
}

}  // namespace

Error FileCommit::Run() {
  failedPath_.clear();
  committed_ = false;
  auto failAt = [&](const std::string& path, Error err) {
    failedPath_ = path;
    return err;
  };
  // A change that an earlier run could not finish comes first, so the files start whole.
  sys::PathInfo st;
  if (sys::Stat(journal_.c_str(), st) == 0) {
    if (Error err = RecoverFiles(journal_)) return failAt("", errorf("finish an earlier change: {}", err));
  }

  Journal record{std::string(kPrepared), std::vector<JournalEntry>{}, "", ""};
  std::set<std::string> seen;
  for (Change& c : changes_) {
    if (!seen.insert(c.path).second) return failAt(c.path, errorf("change {}: named twice in one commit", c.path));
    if (Error err = outsideFolder(journal_, c.path)) return failAt(c.path, errorf("change {}: {}", c.path, err));
    if (c.kind == Change::Kind::Replace) {
      // The one rename that fails whatever the folder allows: caught before anything is touched.
      if (sys::Stat(c.path.c_str(), st) == 0 && st.folder) {
        return failAt(c.path, errorf("replace {}: {}", c.path, std::strerror(EISDIR)));
      }
      std::uint64_t length = 0;
      for (std::string_view piece : c.data) length += piece.size();
      const bool exists = sys::Stat(c.path.c_str(), st) == 0;
      if (!exists && errno != ENOENT) return failAt(c.path, SysError("stat", c.path));
      record.Files->push_back({std::string(kReplace), c.path, 0, true, 0, 0, 0, length, exists ? st.id : 0});
      continue;
    }
    if (c.kind == Change::Kind::Shift) {
      if (sys::Stat(c.path.c_str(), st) != 0) return failAt(c.path, SysError("stat", c.path));
      if (c.gap == 0 || c.batch == 0 || c.at + c.gap > c.end || st.size < c.end) {
        return failAt(c.path, errorf("shift {}: cannot take {} bytes at {} out of {} bytes (the file holds {})", c.path,
                                     c.gap, c.at, c.end, st.size));
      }
      record.Files->push_back({std::string(kShift), c.path, c.at, true, c.gap, c.end, c.batch, 0, 0});
      continue;
    }
    c.existed = sys::Stat(c.path.c_str(), st) == 0;
    if (!c.existed && errno != ENOENT) return failAt(c.path, SysError("stat", c.path));
    const std::uint64_t length = c.existed ? st.size : 0;
    if (length < c.at) {
      return failAt(c.path, errorf("append to {}: the file holds {} bytes, fewer than {}", c.path, length, c.at));
    }
    record.Files->push_back({std::string(kAppend), c.path, c.at, c.existed});
  }

  const auto replaces =
      std::count_if(changes_.begin(), changes_.end(), [](const Change& c) { return c.kind == Change::Kind::Replace; });
  const bool shifts =
      std::any_of(changes_.begin(), changes_.end(), [](const Change& c) { return c.kind == Change::Kind::Shift; });
  if (replaces == 1) {
    record.Point = kRenamePoint;
    return runRenameCommit(record);
  }
  if (shifts) return failAt("", Error("a shift needs a commit that replaces exactly one file"));
  for (JournalEntry& f : *record.Files) f.NewLength = f.Inode = 0;  // the committed journal decides here

  // From the prepared journal on, whatever happens can be undone from it.
  bool inPlace = false;
  if (Error err = writeJournal(journal_, record, inPlace)) {
    (void)removeFile(journalDraft(journal_));
    (void)removeFile(journal_);
    return failAt("", err);
  }
  auto abandon = [&](const std::string& path, Error err) {
    // Left in place when the undo does not go through: the next recovery tries again.
    if (!undo(*record.Files)) (void)closeJournal(journal_);
    return failAt(path, err);
  };
  for (const Change& c : changes_) {
    if (c.kind == Change::Kind::Replace) {
      const std::string staged = stagedName(c.path);
      auto fd = OpenFile(staged, O_WRONLY | O_CREAT | O_TRUNC, c.mode);
      if (!fd) return abandon(c.path, fd.error());
      if (Error err = keepOwner(*fd, staged, c.path)) return abandon(c.path, err);
      if (Error err = fillNewFile(std::move(*fd), staged, c.data, c.mode)) return abandon(c.path, err);
      continue;
    }
    if (Error err = writeAppend(c)) return abandon(c.path, err);
  }

  // The names of the staged and the newly made files too must be on disk before the journal
  // that relies on them: a committed journal finishes a replace whose staged file it cannot
  // find as one already renamed.
  if (Error err = syncFolders(foldersOf(*record.Files))) return abandon("", err);

  // The commit point: once this journal is in place, the new contents win.
  record.State = kCommitted;
  if (Error err = writeJournal(journal_, record, inPlace)) {
    // In place but not yet durable: already decided, so it is finished, never undone.
    if (!inPlace) return abandon("", err);
    base::logf("error syncing {}: {}", journal_, err);
  }
  committed_ = true;
  if (Error err = finish(*record.Files, &failedPath_)) return err;
  if (Error err = closeJournal(journal_)) {
    // Every file is new already; a journal left behind only makes the next start look again.
    base::logf("error removing {}: {}", journal_, err);
  }
  return {};
}

// The journal is written first, then the one replaced file's new content staged and the appends
// made, each flushed; the rename of the staged file is the commit point (recovery tells it made
// by the replaced file's inode number, which it changes), and the folder's flush makes it
// durable. Five flushes in all (journal, its folder, staged file, appended file, folder after the
// rename); the journal's removal needs none, since a journal that a power loss brings back only
// has the next start find the rename made and the shifts, if any, finished.
Error FileCommit::runRenameCommit(fileDetail::Journal& record) {
  auto failAt = [&](const std::string& path, Error err) {
    failedPath_ = path;
    return err;
  };
  const auto replace =
      std::find_if(changes_.begin(), changes_.end(), [](const Change& c) { return c.kind == Change::Kind::Replace; });
  const std::string staged = stagedName(replace->path);
  bool inPlace = false;
  std::uint64_t textLength = 0;
  if (Error err = writeJournal(journal_, record, inPlace, &textLength)) {
    (void)removeFile(journalDraft(journal_));
    (void)removeFile(journal_);
    return failAt("", err);
  }
  auto abandon = [&](const std::string& path, Error err) {
    if (!undo(*record.Files)) (void)closeJournal(journal_);
    return failAt(path, err);
  };
  {
    auto fd = OpenFile(staged, O_WRONLY | O_CREAT | O_TRUNC, replace->mode);
    if (!fd) return abandon(replace->path, fd.error());
    if (Error err = keepOwner(*fd, staged, replace->path)) return abandon(replace->path, err);
    if (Error err = fillNewFile(std::move(*fd), staged, replace->data, replace->mode))
      return abandon(replace->path, err);
  }
  for (const Change& c : changes_) {
    if (c.kind != Change::Kind::Append) continue;
    if (Error err = writeAppend(c)) return abandon(c.path, err);
  }
  // Shifts need their files and the journal (for the progress) open; opened before the commit
  // point, so that a file that cannot be written is still undone.
  std::optional<Fd> progress;
  std::vector<Fd> shifted;
  const bool shifts =
      std::any_of(changes_.begin(), changes_.end(), [](const Change& c) { return c.kind == Change::Kind::Shift; });
  if (shifts) {
    auto fd = OpenFile(journal_, O_WRONLY);
    if (!fd) return abandon("", fd.error());
    progress = std::move(*fd);
    // The slots' room is taken now, so that no slot fails for want of it after the commit point.
    // Without room for the copies, batches no longer than the gap need none (more of them,
    // each with its flushes), and the journal says so before anything relies on it.
    // (A shift that only cuts writes no slot.)
    const bool moves = std::any_of(record.Files->begin(), record.Files->end(),
                                   [](const JournalEntry& f) { return f.Kind == kShift && tailOf(f) > 0; });
    const SideArea side = sideAreaOf(textLength, *record.Files);
    if (const int rc = moves ? sys::Reserve(progress->get(), side.at, 2 * side.stride) : 0;
        rc == ENOSPC || rc == EFBIG) {
      for (JournalEntry& f : *record.Files) {
        if (f.Kind == kShift) f.Batch = std::min(f.Batch, f.Gap);
      }
      progress.reset();
      if (Error err = writeJournal(journal_, record, inPlace, &textLength)) return abandon("", err);
      auto again = OpenFile(journal_, O_WRONLY);
      if (!again) return abandon("", again.error());
      progress = std::move(*again);
      const SideArea plain = sideAreaOf(textLength, *record.Files);
      if (const int room = sys::Reserve(progress->get(), plain.at, 2 * plain.stride); room == ENOSPC || room == EFBIG) {
        return abandon("", errorf("reserve room for the move in {}: {}", journal_, std::strerror(room)));
      }
    }
    for (const JournalEntry& f : *record.Files) {
      if (f.Kind != kShift) continue;
      auto data = OpenFile(f.Path, O_RDWR);
      if (!data) return abandon(f.Path, data.error());
      shifted.push_back(std::move(*data));
    }
  }

  // The commit point.
  if (Error err = renameFile(staged, replace->path)) return abandon(replace->path, err);
  committed_ = true;
  if (Error err = syncFolders(foldersOf(*record.Files))) base::logf("error syncing {}: {}", replace->path, err);
  const SideArea side = sideAreaOf(textLength, *record.Files);
  std::size_t next = 0, slot = 0;
  for (std::size_t i = 0; i < record.Files->size(); ++i) {
    const JournalEntry& f = (*record.Files)[i];
    if (f.Kind != kShift) continue;
    if (Error err = runShift(f, i, {}, slot, *progress, journal_, side, std::move(shifted[next++])))
      return failAt(f.Path, err);
  }
  if (progress) {
    if (Error err = progress->close(journal_)) return failAt("", err);
  }
  (void)removeFile(journalDraft(journal_));
  if (Error err = removeFile(journal_)) base::logf("error removing {}: {}", journal_, err);
  return {};
}

namespace {

// A journal whose commit point is the rename of its one replaced file: the staged file still
// there means the rename was not made (undone); gone, the replaced file holds the new content
// and what remains is to finish the shifts.
template <class Refuse>
Error recoverRenameCommit(const std::string& journal, const std::string& file, std::size_t textEnd,
                          const Journal& record, const std::vector<JournalEntry>& files, Refuse refuse) {
  if (record.State != kPrepared) return refuse(errorf("no state \"{}\" with a rename commit", record.State));
  const auto replaces =
      std::count_if(files.begin(), files.end(), [](const JournalEntry& f) { return f.Kind == kReplace; });
  if (replaces != 1) return refuse(errorf("a rename commit of {} replaced files", replaces));
  const JournalEntry& replaced =
      *std::find_if(files.begin(), files.end(), [](const JournalEntry& f) { return f.Kind == kReplace; });
  const bool shifts = std::any_of(files.begin(), files.end(), [](const JournalEntry& f) { return f.Kind == kShift; });
  // Not renamed while the staged file is there, or while the replaced file is still the old one
  // (the journal was written, the staged file not yet made).
  sys::PathInfo st;
  const bool staged = sys::Stat(stagedName(replaced.Path).c_str(), st, false) == 0;
  const bool exists = sys::Stat(replaced.Path.c_str(), st) == 0;
  if (!exists && errno != ENOENT) return refuse(SysError("stat", replaced.Path));
  if (staged || !exists || st.id == replaced.Inode) {
    if (Error err = undo(files)) return err;
    base::logf("Undid an interrupted change of {}", namesOf(files));
    return closeJournal(journal);
  }
  if (st.size != replaced.NewLength) {
    return refuse(
        errorf("{} holds {} bytes, not the {} of its new content", replaced.Path, st.size, replaced.NewLength));
  }
  if (Error err = syncFolders(foldersOf(files))) return err;
  if (shifts) {
    if (Error err = finishShifts(journal, file, textEnd, files)) return err;
  }
  base::logf("Finished an interrupted change of {}", namesOf(files));
  return closeJournal(journal);
}

}  // namespace

Error RecoverFiles(const std::string& journal) {
  sys::PathInfo st;
  if (sys::Stat(journal.c_str(), st) != 0) {
    if (errno != ENOENT) return SysError("stat", journal);
    // Stopped while writing the first journal, or not at all: nothing else was touched.
    return removeFile(journalDraft(journal));
  }
  auto file = ReadFile(journal);
  if (!file) return file.error();
  // The text, without the side area of a shift's batches that may follow it.
  const std::size_t textEnd = journalTextEnd(*file).value_or(file->size());
  Journal record;
  if (Error err = json::DecodeOver(std::string_view(*file).substr(0, textEnd), record)) {
    return errorf("read {}: {}", journal, err);
  }
  // Only a journal as Run writes it is acted on; any other is left as it is, files untouched.
  auto refuse = [&](Error why) { return errorf("read {}: {}; no file changed, the journal is kept", journal, why); };
  if (!record.Check.empty()) {
    auto check = checkOf(record);
    if (!check) return refuse(check.error());
    if (*check != record.Check)
      return refuse(errorf("its check {} does not match its content ({})", record.Check, *check));
  }
  if (record.State != kPrepared && record.State != kCommitted) {
    return refuse(errorf("no state \"{}\"", record.State));
  }
  const std::vector<JournalEntry> files = record.Files.value_or(std::vector<JournalEntry>{});
  std::set<std::string> seen;
  for (const JournalEntry& f : files) {
    if ((f.Kind != kReplace && f.Kind != kAppend && f.Kind != kShift) || f.Path.empty()) {
      return refuse(errorf("no change \"{}\" of \"{}\"", f.Kind, f.Path));
    }
    if (Error err = outsideFolder(journal, f.Path)) return refuse(err);
    if (!seen.insert(f.Path).second) return refuse(errorf("\"{}\" named twice", f.Path));
    // An append to a file it made began at 0; any other start would make the undo remove data.
    if (f.Kind == kAppend && !f.Existed && f.At != 0) {
      return refuse(errorf("an append to the new file \"{}\" at {}", f.Path, f.At));
    }
    if (f.Kind == kShift && (record.Point != kRenamePoint || f.Gap == 0 || f.Batch == 0 || f.At + f.Gap > f.End)) {
      return refuse(errorf("a shift of \"{}\" that Run cannot have written", f.Path));
    }
  }
  if (record.Point == kRenamePoint) return recoverRenameCommit(journal, *file, textEnd, record, files, refuse);
  if (!record.Point.empty()) return refuse(errorf("no commit point \"{}\"", record.Point));
  if (record.State == kCommitted) {
    if (Error err = finish(files, nullptr)) return err;
    base::logf("Finished an interrupted change of {}", namesOf(files));
  } else {
    if (Error err = undo(files)) return err;
    base::logf("Undid an interrupted change of {}", namesOf(files));
  }
  return closeJournal(journal);
}

}  // namespace base
