#pragma once
// Zip archives read from memory or from an open file: their entries, each checked for its
// length and CRC when it is read. The page's unpacking, the firmware package and the library
// archive import read with it; only this target and the zip writers link libzip.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"

namespace zipread {

// An archive over bytes that stay the caller's and must outlive it. Checks the archive's
// consistency on opening; each entry's length and CRC when it is read.
// The cause of the error with which Open refuses an archive whose central directory holds a
// name twice; that error's text is "duplicate entry NAME in archive".
extern const base::Error ErrDuplicateEntry;

class ZipReader {
 public:
  // The error's text is libzip's, but for a name held twice (see ErrDuplicateEntry).
  static base::Result<ZipReader> Open(std::span<const unsigned char> zip);
  // An archive read from the open file `fd` as it is needed, which it then owns.
  static base::Result<ZipReader> Open(base::Fd fd);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::size_t size() const;
  // The entry's name as stored; a name ending in '/' is a folder.
  base::Result<std::string> name(std::size_t index) const;
  // The entry's length once unpacked.
  base::Result<std::uint64_t> length(std::size_t index) const;

  // One entry opened for reading.
  class Entry {
   public:
    Entry(Entry&&) noexcept;
    Entry& operator=(Entry&&) noexcept;
    ~Entry();
    // Copies the entry's bytes to `out` and closes the entry. Errors name `target`, as
    // "read <target>: ...".
    base::Error CopyTo(std::FILE* out, std::string_view target);
    // The entry's bytes whole, and closes the entry. Never holds more than the length its
    // header gives: an entry that unpacks to more is an error. The error's text is libzip's.
    base::Result<std::string> ReadAll();
    // The same, as bytes.
    base::Result<std::vector<std::uint8_t>> ReadBytes();

   private:
    friend class ZipReader;
    Entry(void* file, std::uint64_t length) : file_(file), length_(length) {}
    void* file_ = nullptr;  // zip_file_t
    std::uint64_t length_ = 0;
  };
  base::Result<Entry> OpenEntry(std::size_t index);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zipread
