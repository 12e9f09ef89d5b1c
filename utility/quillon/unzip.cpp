#include "quillon/unzip.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quillon {

namespace fs = std::filesystem;

bool IsLocalZipName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find_first_of("\\:") != std::string_view::npos) return false;
  int depth = 0;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view segment = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (segment == "..") {
      if (--depth < 0) return false;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
  }
  return true;
}

// std::filesystem would ask for 0777, which a permissive umask leaves group- and world-writable.
std::error_code MakeDirs(const fs::path& dir) {
#ifdef _WIN32
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec;
#else
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (std::error_code ec = MakeDirs(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {err, std::generic_category()};
  }
  return {};
#endif
}

// ---- ZipReader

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

base::Result<ZipReader> ZipReader::Open(std::span<const unsigned char> zip) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  auto failed = [&] {
    base::Error err(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return base::fail(std::move(err));
  };
  // The buffer source does not copy: the bytes stay ours, alive until the archive is gone.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &zerr);
  if (!source) return failed();
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!archive) {
    zip_source_free(source);
    return failed();
  }
  zip_error_fini(&zerr);
  auto impl = std::make_unique<Impl>();
  impl->archive = archive;
  return ZipReader(std::move(impl));
}

base::Result<ZipReader> ZipReader::Open(base::Fd fd) {
  int code = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_CHECKCONS, &code);
  if (!archive) {
    zip_error_t zerr;
    zip_error_init_with_code(&zerr, code);
    base::Error err(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return base::fail(std::move(err));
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

base::Result<std::string> ZipReader::name(std::size_t index) const {
  const char* name = zip_get_name(impl_->archive, index, 0);
  if (!name) return base::fail(base::Error(zip_strerror(impl_->archive)));
  return std::string(name);
}

base::Result<std::uint64_t> ZipReader::length(std::size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, index, 0, &st) != 0) return base::fail(base::Error(zip_strerror(impl_->archive)));
  return st.size;
}

base::Result<ZipReader::Entry> ZipReader::OpenEntry(std::size_t index) {
  auto size = length(index);
  if (!size) return base::fail(size.error());
  zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
  if (!file) return base::fail(base::Error(zip_strerror(impl_->archive)));
  return Entry(file, *size);
}

ZipReader::Entry::Entry(Entry&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), length_(other.length_) {}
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
base::Error ZipReader::Entry::CopyTo(std::FILE* out, std::string_view target) {
  auto* entry = static_cast<zip_file_t*>(std::exchange(file_, nullptr));
  if (!entry) return base::errorf("read {}: the entry is closed", target);
  std::vector<char> buffer(1 << 16);
  zip_uint64_t total = 0;
  base::Error err;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) {
      err = base::errorf("read {}: {}", target, zip_file_strerror(entry));
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
      err = base::errorf("write {}: {}", target, std::strerror(errno));
      break;
    }
    total += static_cast<zip_uint64_t>(n);
  }
  if (!err && total != length_) err = base::errorf("read {}: {} of {} bytes", target, total, length_);
  if (int code = zip_fclose(entry); code != 0 && !err) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    err = base::errorf("read {}: {}", target, zip_error_strerror(&e));
    zip_error_fini(&e);
  }
  return err;
}

base::Result<std::string> ZipReader::Entry::ReadAll() {
  auto* entry = static_cast<zip_file_t*>(std::exchange(file_, nullptr));
  if (!entry) return base::fail(base::Error("the entry is closed"));
  std::string data;
  base::Error err;
  // One byte more than announced, so that an entry that lies about its length shows it. The
  // bytes are written over at once, so the buffer is not cleared first.
  data.resize_and_overwrite(static_cast<std::size_t>(length_) + 1, [&](char* out, std::size_t room) {
    std::size_t have = 0;
    for (;;) {
      zip_int64_t n = zip_fread(entry, out + have, room - have);
      if (n < 0) {
        err = base::Error(zip_file_strerror(entry));
        break;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
      if (have > length_) {
        err = base::errorf("the entry holds more than the {} bytes its header gives", length_);
        break;
      }
    }
    if (!err && have != length_) err = base::errorf("{} of {} bytes", have, length_);
    return have;
  });
  if (int code = zip_fclose(entry); code != 0 && !err) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    err = base::Error(zip_error_strerror(&e));
    zip_error_fini(&e);
  }
  if (err) return base::fail(std::move(err));
  return data;
}

// ---- UnpackZip

base::Error UnpackZip(std::span<const unsigned char> zip, const fs::path& dir) {
  auto archive = ZipReader::Open(zip);
  if (!archive) return base::Error("Failed to read embedded zip:" + archive.error().message());

  std::vector<std::string> names;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto name = archive->name(i);
    if (!name) return base::Error("Failed to read embedded zip:" + name.error().message());
    if (!IsLocalZipName(*name)) return base::errorf("Failed to read embedded zip:insecure file name \"{}\"", *name);
    names.push_back(std::move(*name));
  }

  if (std::error_code ec = MakeDirs(dir)) {
    return base::errorf("Failed to create build directory:mkdir {}: {}", dir.string(), ec.message());
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto entry = archive->OpenEntry(i);
    if (!entry) return base::Error(fmt::format("Failed to open file from zip:{}: {}", name, entry.error().message()));
    fs::path target = (dir / fs::path(name)).lexically_normal();
    if (name.ends_with('/')) {
      MakeDirs(target);  // a folder we cannot make fails its files below
      continue;
    }
    if (std::error_code ec = MakeDirs(target.parent_path())) {
      return base::errorf("Failed to create directory:mkdir {}: {}", target.parent_path().string(), ec.message());
    }
    std::FILE* out = std::fopen(target.c_str(), "w+b");
    if (!out) return base::errorf("Failed to create file:open {}: {}", target.string(), std::strerror(errno));
    base::Error err = entry->CopyTo(out, target.string());
    if (std::fclose(out) != 0 && !err) err = base::errorf("close {}: {}", target.string(), std::strerror(errno));
    if (err) return base::errorf("Failed to write file:{}", err);
  }
  return {};
}

}  // namespace quillon
