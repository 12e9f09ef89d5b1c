// fwpack: makes what a deployment publishes on its firmware server, the encrypted package of the
// five images and its version record, for one model.
//
//   QUILLON_FW_KEY=... fwpack --build 7 --fw fw.bin --fw-version 1.3.0 ... --out DIR
//
// The key comes from QUILLON_FW_KEY or a file (--key-file), never from the command line, where
// other users of the machine could read it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/file.hpp"
#include "fw/package.hpp"
#include "fw/packmaker.hpp"

namespace {

// "1.3.0" (major.minor.patch) or a number as C reads it ("66304", "0x00010300").
bool parseVersion(const std::string& text, std::uint32_t& out) {
  unsigned major = 0, minor = 0, patch = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) == 3) {
    if (major > 0xFFFF || minor > 0xFF || patch > 0xFF) return false;
    out = major << 16 | minor << 8 | patch;
    return true;
  }
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

int fail(const std::string& message) {
  fmt::print(stderr, "fwpack: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Makes a firmware package (the .enc file) and its version record (the .json file)"};
  std::string model = "TARVO", keyFile, outDir = ".";
  std::uint32_t build = 0;
  bool stored = false, newKey = false;
  struct Arg {
    const char* name;
    std::string path, version;
  };
  std::array<Arg, 5> images{
      {{"fw", {}, {}}, {"slib", {}, {}}, {"mlib", {}, {}}, {"exslib", {}, {}}, {"exsdata", {}, {}}}};
  app.add_option("--model", model, "Model: TARVO, KRX540 or OEM (names the two files)")
      ->check(CLI::IsMember({"TARVO", "KRX540", "OEM"}));
  app.add_option("--build", build, "Build number of the package")->required();
  for (auto& a : images) {
    app.add_option(fmt::format("--{}", a.name), a.path, fmt::format("The {} image", a.name))
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option(fmt::format("--{}-version", a.name), a.version, "Its version, as 1.3.0 or a number")->required();
  }
  app.add_option("--key-file", keyFile, "File holding the key's 64 hexadecimal characters (else QUILLON_FW_KEY)");
  app.add_flag("--new-key", newKey, "Make a fresh random key and write it to --key-file (mode 0600) first");
  app.add_flag("--store", stored, "Store the images without compression");
  app.add_option("--out", outDir, "Folder for the two files")->type_name("DIR");
  CLI11_PARSE(app, argc, argv);

  std::string key;
  if (newKey) {
    if (keyFile.empty()) return fail("--new-key needs --key-file");
    if (std::filesystem::exists(keyFile)) return fail(keyFile + " exists already; a key is never overwritten");
    auto made = fw::RandomKeyHex();
    if (!made) return fail(made.error().message());
    if (base::Error err = base::WriteFileAtomic(keyFile, *made + "\n", 0600)) return fail(err.message());
    key = *made;
  } else if (!keyFile.empty()) {
    auto text = base::ReadFile(keyFile);
    if (!text) return fail(text.error().message());
    key = *text;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
  } else if (const char* env = std::getenv(fw::kKeyVariable)) {
    key = env;
  }
  if (auto decoded = fw::DecodePackageKey(key); !decoded)
    return fail("error decoding AES key: " + decoded.error().message());

  fw::FirmwareImages set;
  fw::Image* slots[] = {&set.fw, &set.slib, &set.mlib, &set.exSlib, &set.exSdata};
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto bytes = base::ReadFile(images[i].path);
    if (!bytes) return fail(bytes.error().message());
    slots[i]->bytes.assign(bytes->begin(), bytes->end());
    if (!parseVersion(images[i].version, slots[i]->version)) {
      return fail(
          fmt::format("--{}-version {}: not a version (1.3.0, or a 32-bit number)", images[i].name, images[i].version));
    }
  }

  auto package = fw::MakePackage(set, key, build, model, false, !stored);
  if (!package) return fail(package.error().message());

  // The server's file names are the stored package's: tarvoFw.enc and tarvoFw.json for TARVO.
  const std::string stem = std::filesystem::path(fw::FirmwareEncryptedPathByModel.at(model)).stem().string();
  const std::string encPath = (std::filesystem::path(outDir) / (stem + ".enc")).string();
  const std::string jsonPath = (std::filesystem::path(outDir) / (stem + ".json")).string();
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  std::string_view enc(reinterpret_cast<const char*>(package->encrypted.data()), package->encrypted.size());
  if (base::Error err = base::WriteFileAtomic(encPath, enc, 0644)) return fail(err.message());
  if (base::Error err = base::WriteFileAtomic(jsonPath, fw::VersionFileText(package->version), 0644)) {
    return fail(err.message());
  }
  fmt::print("{}: {} bytes, MD5 {}\n{}: build {}\n", encPath, package->encrypted.size(), package->version.FwPackMd5,
             jsonPath, build);
  return 0;
}
