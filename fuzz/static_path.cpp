// The web host's resolution of a request path to a file under its root, over a folder that holds
// the traps: links to a folder beside the root, to the root's parent, to a sibling whose name
// begins with the root's, a loop, and a link that stays inside. The input is the request path as
// the client sent it (percent-encoded). Whatever it resolves to lies below the real root, and so
// does the index.html a folder would be answered with.

#include <filesystem>
#include <fstream>

#include "fuzz.hpp"
#include "quillon/staticfiles.hpp"

namespace {

namespace fs = std::filesystem;

fs::path root, realRoot;

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Below by whole components and by text, so that neither "/www" against "/www2" nor a ".."
// slips past.
bool below(const fs::path& path) {
  const std::string r = realRoot.string() + "/";
  const std::string p = path.string();
  if (p != realRoot.string() && !p.starts_with(r)) return false;
  for (const auto& part : path) {
    if (part == ".." || part == ".") return false;
  }
  return path == fs::canonical(path);
}

void check(const fs::path& target) {
  if (auto real = quillon::realBelow(realRoot, target)) FUZZ_CHECK(below(*real));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enterScratchFolder("static");
  const fs::path base = fs::current_path();
  root = base / "www";
  fs::create_directories(root / "assets" / "deep");
  fs::create_directories(base / "outside");
  fs::create_directories(base / "www2");
  write(root / "index.html", "<p>page</p>");
  write(root / "assets" / "app.js", "app");
  write(root / "assets" / "deep" / "x.css", "x");
  write(base / "outside" / "secret", "secret");
  write(base / "www2" / "secret", "secret");
  fs::create_directory_symlink(base / "outside", root / "out");
  fs::create_directory_symlink("..", root / "up");
  fs::create_directory_symlink("../www2", root / "sibling");
  fs::create_symlink(base / "outside" / "secret", root / "secret.txt");
  fs::create_symlink("loop", root / "loop");
  fs::create_directory_symlink("assets", root / "inside");
  fs::create_symlink("assets/app.js", root / "app.js");
  realRoot = fs::canonical(root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto target = quillon::requestTarget(root, fuzz::text(data, size));
  if (!target) return 0;
  // Every segment went below the root: nothing can name a path above it before links.
  const fs::path relative = target->lexically_relative(root);
  FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
  FUZZ_CHECK(target->string().starts_with(root.string()));
  check(*target);
  check(*target / "index.html");
  return 0;
}
