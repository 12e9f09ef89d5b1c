#pragma once
// Zip archives held in memory: reading their entries, and unpacking one below a folder. The web
// host unpacks the embedded page with it; an archive import reads its entries with ZipReader.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/file.hpp"

namespace quillon {

// Entries name files with '/' only. False for a name that is absolute, carries a drive or a
// backslash, or climbs above the top with "..": it would land outside the folder unpacked into.
bool IsLocalZipName(std::string_view name);

// Creates `dir` and its missing parents as 0755 (less the umask).
std::error_code MakeDirs(const std::filesystem::path& dir);

// An archive over bytes that stay the caller's and must outlive it. Checks the archive's
// consistency on opening; each entry's length and CRC when it is read.
class ZipReader {
 public:
  // The error's text is libzip's.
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

// Writes every entry of the zip archive `zip` below `dir` (created if missing), overwriting
// files of the same names and leaving others. The archive is refused whole, before anything is
// written, when an entry's name would land outside `dir`. A failure's message is the whole
// line to log, as "Failed to create file:open ...".
base::Error UnpackZip(std::span<const unsigned char> zip, const std::filesystem::path& dir);

}  // namespace quillon
