#pragma once
// What a library holds, in the words the archive's dialogs use: its kits, its samples and the
// size of their data. No Qt here, so that it is tested without a display.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace quillon {

struct LibrarySummary {
  std::optional<std::size_t> kits;     // nothing: no slib.json
  std::optional<std::size_t> samples;  // nothing: no waveLib.json
  std::uint64_t sampleBytes = 0;       // the length of waveLibData
  bool operator==(const LibrarySummary&) const = default;
};

// What the archive at `path` would bring, read from its two indexes and the data entry's length
// (the sample data is not unpacked, the signature not checked: the import does both).
base::Result<LibrarySummary> SummarizeArchive(const std::string& path);

// What the working folder's library files hold now; a missing file counts as empty.
base::Result<LibrarySummary> SummarizeWorkingLibrary();

// "3 kits and 12 samples (1.2 MB of sample data)".
std::string DescribeLibrary(const LibrarySummary& summary);

// 1,234,567 bytes as "1.2 MB" (decimal units, as the page counts the 20,000,000 bytes).
std::string DescribeBytes(std::uint64_t bytes);

}  // namespace quillon
