#include "base/file.hpp"

#include <filesystem>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crc32.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  fs::path dir = fs::temp_directory_path() / ("quillon-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto path = (dir / "slib.json").string();

  ASSERT_FALSE(base::WriteFileAtomic(path, std::string(1 << 20, 'a')));
  ASSERT_FALSE(base::WriteFileAtomic(path, "short"));
  EXPECT_EQ(base::ReadFile(path).value(), "short");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"slib.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A folder we cannot write into: the old file stays as it was.
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(base::WriteFileAtomic(path, "new"));
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(base::ReadFile(path).value(), "short");
  }
  // Writing over a folder fails at the rename and cleans up.
  fs::create_directories(dir / "sub");
  EXPECT_TRUE(base::WriteFileAtomic((dir / "sub").string(), "x"));
  EXPECT_EQ(entries(dir).size(), 2u);
  fs::remove_all(dir);
}

TEST(ReadFile, MissingFileIsAnError) {
  auto r = base::ReadFile("/nonexistent/quillon/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /nonexistent/quillon/file: No such file or directory");
}

TEST(Crc32, MatchesTheZipCheckValueAndContinues) {
  const std::string s = "123456789";
  std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  EXPECT_EQ(base::Crc32(all), 0xCBF43926u);
  EXPECT_EQ(base::Crc32(all.subspan(4), base::Crc32(all.first(4))), 0xCBF43926u);
  EXPECT_EQ(base::Crc32(std::span<const std::uint8_t>{}), 0u);
}

}  // namespace
