// What the archive's dialogs say a library holds.

#include "quillon/archive_summary.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "base/file.hpp"
#include "quillon/archive.hpp"
#include "support/workdir.hpp"

namespace {

TEST(LibrarySummary, SizesReadAsAUserCountsThem) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Case& c : {Case{0, "0 bytes"}, Case{1, "1 byte"}, Case{999, "999 bytes"}, Case{1000, "1.0 KB"},
                        Case{4096, "4.1 KB"}, Case{999'949, "999.9 KB"}, Case{999'950, "1.0 MB"},
                        Case{20'000'000, "20.0 MB"}, Case{213'909'504, "213.9 MB"}}) {
    EXPECT_EQ(quillon::DescribeBytes(c.bytes), c.text) << c.bytes;
  }
  EXPECT_EQ(quillon::DescribeLibrary({.kits = 1, .samples = 2, .sampleBytes = 96'000}),
            "1 kit and 2 samples (96.0 KB of sample data)");
  EXPECT_EQ(quillon::DescribeLibrary({}),
            "no kits file (the kits here are kept) and no sample index (the samples here are kept)");
}

// Writes a zip of `entries` (name, bytes) at `path`, unsigned: the summary reads no signature.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(LibrarySummary, OfAnArchiveAndOfTheWorkingFolder) {
  testsupport::WorkDir dir("summary");
  ASSERT_FALSE(dir.error());
  const std::string index =
      R"({"Size": 4096, "CRC": 0, "MaxSize": 213909504, "WaveSamples": [{"FileName": "a.wav", "Offset": 0, "Length": 4096}]})";
  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", index));
  ASSERT_FALSE(base::WriteFileAtomic("waveLibData", std::string(4096, 'w')));
  ASSERT_FALSE(base::WriteFileAtomic("slib.json", R"({"name":"L","version":"1.0","kits":[{},{}]})"));
  ASSERT_EQ(quillon::exportLibrary(dir.path() + "/lib.wlib").title, "Export Successful");

  const quillon::LibrarySummary full{.kits = 2, .samples = 1, .sampleBytes = 4096};
  EXPECT_EQ(quillon::SummarizeArchive(dir.path() + "/lib.wlib").value_or(quillon::LibrarySummary{}), full);
  EXPECT_EQ(quillon::SummarizeWorkingLibrary().value_or(quillon::LibrarySummary{}), full);

  // An archive without a kits file leaves the kits here; its index gives the data's size when the
  // data entry is missing too.
  writeZip(dir.path() + "/part.wlib", {{"waveLib.json", index}});
  EXPECT_EQ(quillon::SummarizeArchive(dir.path() + "/part.wlib")
                .value_or(quillon::LibrarySummary{.kits = 9, .samples = 9, .sampleBytes = 9}),
            (quillon::LibrarySummary{.kits = std::nullopt, .samples = 1, .sampleBytes = 4096}));

  // What is no archive, or holds an index that does not decode, has no summary: the import says why.
  ASSERT_FALSE(base::WriteFileAtomic("junk.wlib", "not a zip"));
  auto junk = quillon::SummarizeArchive(dir.path() + "/junk.wlib");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("invalid zip format: ")) << junk.error().message();
  writeZip(dir.path() + "/bad.wlib", {{"slib.json", "[1,"}});
  EXPECT_FALSE(quillon::SummarizeArchive(dir.path() + "/bad.wlib"));

  // A folder without library files holds an empty library.
  for (const char* f : {"waveLib.json", "waveLibData", "slib.json"}) std::filesystem::remove(f);
  EXPECT_EQ(quillon::SummarizeWorkingLibrary().value_or(quillon::LibrarySummary{}),
            (quillon::LibrarySummary{.kits = 0, .samples = 0, .sampleBytes = 0}));
}

}  // namespace
