#include "zip/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

namespace zipread {

using base::Error;
using base::Fd;
using base::Result;
using base::errorf;
using base::fail;

struct ZipReader::Impl {
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

const Error ErrDuplicateEntry("duplicate entry in archive");

namespace {

// The first name that an archive's central directory holds twice, from an archive opened
// without the consistency check (which refuses it without saying which).
std::string firstDuplicate(zip_t* archive) {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name) names.emplace_back(name);
  }
  std::vector<std::string> sorted = names;
  std::ranges::sort(sorted);
  for (const std::string& name : names) {
    auto [first, last] = std::ranges::equal_range(sorted, name);
    if (last - first > 1) return name;
  }
  return "";
}

Error duplicateEntry(zip_t* archive) {
  const std::string name = firstDuplicate(archive);
  zip_discard(archive);
  return Error(fmt::format("duplicate entry {} in archive", name), ErrDuplicateEntry);
}

}  // namespace

Result<ZipReader> ZipReader::Open(std::span<const unsigned char> zip) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  auto failed = [&] {
    Error err(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return fail(std::move(err));
  };
  // The buffer source does not copy: the bytes stay ours, alive until the archive is gone.
  auto open = [&](int flags) -> zip_t* {
    zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &zerr);
    if (!source) return nullptr;
    zip_t* archive = zip_open_from_source(source, flags, &zerr);
    if (!archive) zip_source_free(source);
    return archive;
  };
  zip_t* archive = open(ZIP_RDONLY | ZIP_CHECKCONS);
  if (!archive) {
    if (zip_error_code_zip(&zerr) == ZIP_ER_EXISTS) {
      zip_error_fini(&zerr);
      zip_error_init(&zerr);
      if (zip_t* lenient = open(ZIP_RDONLY)) {
        zip_error_fini(&zerr);
        return fail(duplicateEntry(lenient));
      }
    }
    return failed();
  }
  zip_error_fini(&zerr);
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  return ZipReader(std::move(impl));
}

Result<ZipReader> ZipReader::Open(Fd fd) {
  // libzip reads through a copy of the descriptor and closes the one it is given only when it
  // opens the archive; after a failure the descriptor is still ours, to try again or to close.
  int code = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_CHECKCONS, &code);
  if (!archive) {
    if (code == ZIP_ER_EXISTS) {
      int again = 0;
      if (zip_t* lenient = zip_fdopen(fd.get(), 0, &again)) {
        fd.release();  // the archive's now
        return fail(duplicateEntry(lenient));
      }
    }
    zip_error_t zerr;
    zip_error_init_with_code(&zerr, code);
    Error err(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return fail(std::move(err));
  }
  fd.release();  // the archive's now
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  return ZipReader(std::move(impl));
}

std::size_t ZipReader::size() const {
  zip_int64_t count = zip_get_num_entries(impl_->archive, 0);
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

Result<std::string> ZipReader::name(std::size_t index) const {
  const char* name = zip_get_name(impl_->archive, index, 0);
  if (!name) return fail(Error(zip_strerror(impl_->archive)));
  return std::string(name);
}

Result<std::uint64_t> ZipReader::length(std::size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, index, 0, &st) != 0) return fail(Error(zip_strerror(impl_->archive)));
  return st.size;
}

Result<ZipReader::Entry> ZipReader::OpenEntry(std::size_t index) {
  auto size = length(index);
  if (!size) return fail(size.error());
  zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
  if (!file) return fail(Error(zip_strerror(impl_->archive)));
  return Entry(file, *size);
}

ZipReader::Entry::Entry(Entry&& other) noexcept : file_(std::exchange(other.file_, nullptr)), length_(other.length_) {}
ZipReader::Entry& ZipReader::Entry::operator=(Entry&& other) noexcept {
  std::swap(file_, other.file_);
  length_ = other.length_;
  return *this;
}
ZipReader::Entry::~Entry() {
  if (file_) zip_fclose(static_cast<zip_file_t*>(file_));
}

// libzip reports a bad CRC only at the end of the data or on close, so both are checked, as is
// the length.
Error ZipReader::Entry::CopyTo(std::FILE* out, std::string_view target) {
  auto* entry = static_cast<zip_file_t*>(std::exchange(file_, nullptr));
  if (!entry) return errorf("read {}: the entry is closed", target);
  std::vector<char> buffer(1 << 16);
  zip_uint64_t total = 0;
  Error err;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) {
      err = errorf("read {}: {}", target, zip_file_strerror(entry));
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
      err = errorf("write {}: {}", target, std::strerror(errno));
      break;
    }
    total += static_cast<zip_uint64_t>(n);
  }
  if (!err && total != length_) err = errorf("read {}: {} of {} bytes", target, total, length_);
  if (int code = zip_fclose(entry); code != 0 && !err) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    err = errorf("read {}: {}", target, zip_error_strerror(&e));
    zip_error_fini(&e);
  }
  return err;
}

namespace {

// A claimed length up to this is taken at its word: so much is reserved at once (address space
// until written; the largest honest entry, a library archive's sample data, is below it). Past
// it the buffer grows with the bytes that arrive, so a header that claims gigabytes costs only
// what the entry holds.
constexpr std::uint64_t kClaimTakenAtItsWord = 256u << 20;

// Reads straight into the string; the bytes past those read are never cleared, only cut off.
class StringSink {
 public:
  StringSink(std::string& out, std::uint64_t room) : out_(out), room_(room) {
    grow(static_cast<std::size_t>(std::min(room, kClaimTakenAtItsWord)));
  }
  std::span<char> room() {
    if (have_ == out_.size()) grow(static_cast<std::size_t>(std::min<std::uint64_t>(room_, 2 * std::uint64_t{have_})));
    return {out_.data() + have_, out_.size() - have_};
  }
  void took(std::size_t n) { have_ += n; }
  void finish() { grow(have_); }

 private:
  void grow(std::size_t n) {
    out_.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
  }
  std::string& out_;
  std::uint64_t room_;
  std::size_t have_ = 0;
};

// A vector would clear what it is resized to, so it is reserved and appended to in pieces.
class BytesSink {
 public:
  BytesSink(std::vector<std::uint8_t>& out, std::uint64_t room)
      : out_(out), piece_(static_cast<std::size_t>(std::min<std::uint64_t>(room, 1 << 16))) {
    out_.reserve(static_cast<std::size_t>(std::min(room, kClaimTakenAtItsWord)));
  }
  std::span<char> room() { return piece_; }
  void took(std::size_t n) { out_.insert(out_.end(), piece_.begin(), piece_.begin() + static_cast<std::ptrdiff_t>(n)); }
  void finish() {}

 private:
  std::vector<std::uint8_t>& out_;
  std::vector<char> piece_;
};

// Reads the entry to its end, or to one byte past the length its header gives so that an entry
// that lies about its length shows it, and closes the entry.
template <class Sink>
Error readWhole(zip_file_t* entry, std::uint64_t length, Sink& sink) {
  std::uint64_t have = 0;
  Error err;
  for (;;) {
    const std::span<char> room = sink.room();
    zip_int64_t n = zip_fread(entry, room.data(), room.size());
    if (n < 0) {
      err = Error(zip_file_strerror(entry));
      break;
    }
    if (n == 0) break;
    sink.took(static_cast<std::size_t>(n));
    have += static_cast<std::uint64_t>(n);
    if (have > length) {
      err = errorf("the entry holds more than the {} bytes its header gives", length);
      break;
    }
  }
  sink.finish();
  if (!err && have != length) err = errorf("{} of {} bytes", have, length);
  if (int code = zip_fclose(entry); code != 0 && !err) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    err = Error(zip_error_strerror(&e));
    zip_error_fini(&e);
  }
  return err;
}

std::uint64_t roomFor(std::uint64_t length) { return length == UINT64_MAX ? length : length + 1; }

}  // namespace

Result<std::string> ZipReader::Entry::ReadAll() {
  auto* entry = static_cast<zip_file_t*>(std::exchange(file_, nullptr));
  if (!entry) return fail(Error("the entry is closed"));
  std::string data;
  StringSink sink(data, roomFor(length_));
  if (Error err = readWhole(entry, length_, sink)) return fail(std::move(err));
  return data;
}

Result<std::vector<std::uint8_t>> ZipReader::Entry::ReadBytes() {
  auto* entry = static_cast<zip_file_t*>(std::exchange(file_, nullptr));
  if (!entry) return fail(Error("the entry is closed"));
  std::vector<std::uint8_t> data;
  BytesSink sink(data, roomFor(length_));
  if (Error err = readWhole(entry, length_, sink)) return fail(std::move(err));
  return data;
}

}  // namespace zipread
