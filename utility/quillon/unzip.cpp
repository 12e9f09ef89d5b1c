#include "quillon/unzip.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// ---- UnpackZip

base::Error UnpackZip(std::span<const unsigned char> zip, const fs::path& dir) {
  auto archive = zipread::ZipReader::Open(zip);
  if (!archive) return base::Error("Failed to read embedded zip:" + archive.error().message());

  std::vector<std::string> names;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto name = archive->name(i);
    if (!name) return base::Error("Failed to read embedded zip:" + name.error().message());
    if (!IsLocalZipName(*name)) return base::errorf("Failed to read embedded zip:insecure file name \"{}\"", *name);
    names.push_back(std::move(*name));
  }

  if (std::error_code ec = base::MakeDirs(dir)) {
    return base::errorf("Failed to create build directory:mkdir {}: {}", dir.string(), ec.message());
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto entry = archive->OpenEntry(i);
    if (!entry) return base::Error(fmt::format("Failed to open file from zip:{}: {}", name, entry.error().message()));
    fs::path target = (dir / fs::path(name)).lexically_normal();
    if (name.ends_with('/')) {
      base::MakeDirs(target);  // a folder we cannot make fails its files below
      continue;
    }
    if (std::error_code ec = base::MakeDirs(target.parent_path())) {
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
