// Figures for the start's firmware check on a 64 MB package (and a deflated one of 64 MB of images): the decryption and the whole check
// (decryption and unpacking into memory) in MB/s beside the bare OpenSSL decryption of the same
// bytes, and the check's peak resident memory beside the package's size. The check runs in a
// child process for the memory figure, so that the peak is its own. Prints figures; asserts
// nothing.
//
//   fw_bench [runs]          (runs per figure, default 7)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "fw/firmware.hpp"
#include "fw/package.hpp"
#include "fw/packmaker.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMB = 1 << 20;

// Random bytes; with `gaps`, every second 64 KiB stretch is zero, so that deflate halves them.
std::vector<std::uint8_t> noise(std::size_t length, std::uint64_t seed, bool gaps) {
  std::vector<std::uint8_t> out(length);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= length; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (!gaps || (i >> 16) % 2 == 0) std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// 64 MB of images, the external sample data the largest, as on the device.
fw::FirmwareImages images(bool gaps) {
  return {.fw = {noise(4 * kMB, 1, gaps), 0x00010300},
          .slib = {noise(4 * kMB, 2, gaps), 0x00010200},
          .mlib = {noise(2 * kMB, 3, gaps), 0x00010100},
          .exSlib = {noise(6 * kMB, 4, gaps), 0x00010100},
          .exSdata = {noise(48 * kMB, 5, gaps), 0x00010100}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare anchor: EVP AES-256-GCM over bytes already in memory, into a fresh buffer.
bool bareDecrypt(const std::vector<std::uint8_t>& enc, const std::array<std::uint8_t, 32>& key) {
  const std::size_t n = enc.size() - fw::kNonceSize - fw::kTagSize;
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n]);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), enc.data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.get(), &len, enc.data() + fw::kNonceSize, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, fw::kTagSize,
                                const_cast<std::uint8_t*>(enc.data() + fw::kNonceSize + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.get() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The child: the check once in `dir`, then its peak and starting resident memory in KiB.
int check(const std::string& dir) {
  fs::current_path(dir);
  if (base::LogToFile("log")) return 1;
  fw::SettingsFromEnvironment();
  const long before = testsupport::ProcStatusKiB(::getpid(), "VmRSS:");
  if (fw::CheckPackage()) return 2;
  std::printf("%ld %ld\n", before, testsupport::ProcStatusKiB(::getpid(), "VmHWM:"));
  return 0;
}

struct Made {
  std::string dir;
  std::vector<std::uint8_t> encrypted;
};

Made makePackage(const std::string& root, const std::string& name, const std::string& key, bool deflate) {
  Made m{root + "/" + name, {}};
  // Stored entries: 64 MB of images in a package of about that size. Deflated: 64 MB of
  // half-compressible images in a package of about half.
  auto p = fw::MakePackage(images(deflate), key, 1, "TARVO", false, deflate);
  if (!p) {
    std::fprintf(stderr, "package: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  fs::create_directories(m.dir + "/fws/tarvo");
  base::WriteFileAtomic(m.dir + "/fws/tarvo/tarvoFw.enc",
                        std::string_view(reinterpret_cast<const char*>(p->encrypted.data()), p->encrypted.size()));
  base::WriteFileAtomic(m.dir + "/fws/tarvo/tarvoFw.json", fw::VersionFileText(p->version));
  m.encrypted = std::move(p->encrypted);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--check") return check(argv[2]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  const std::string root = testsupport::MakeTempDir("fwbench");
  const std::string key = fw::RandomKeyHex().value();
  ::setenv(fw::kKeyVariable, key.c_str(), 1);
  ::unsetenv(fw::kServerVariable);
  fw::aes256Key = key;
  const auto rawKey = fw::DecodePackageKey(key).value();
  if (base::LogToFile(root + "/log")) return 1;  // the check's lines, out of the way

  std::printf("firmware check on a 64 MB package, median of %d runs\n", runs);
  for (bool deflate : {false, true}) {
    const Made m = makePackage(root, deflate ? "deflated" : "stored", key, deflate);
    const double mb = static_cast<double>(m.encrypted.size()) / kMB;
    const std::string enc = m.dir + "/fws/tarvo/tarvoFw.enc";

    std::vector<double> bare, decrypt, whole;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clock::now();
      if (!bareDecrypt(m.encrypted, rawKey)) return 1;
      auto t1 = Clock::now();
      if (!fw::DecryptZipFile(enc)) return 1;
      auto t2 = Clock::now();
      fs::current_path(m.dir);
      fw::resetFirmwareRecords();
      auto t3 = Clock::now();
      if (fw::CheckPackage()) return 1;
      auto t4 = Clock::now();
      fw::resetFirmwareRecords();
      bare.push_back(std::chrono::duration<double>(t1 - t0).count());
      decrypt.push_back(std::chrono::duration<double>(t2 - t1).count());
      whole.push_back(std::chrono::duration<double>(t4 - t3).count());
    }
    const double b = median(bare), d = median(decrypt), w = median(whole);
    std::printf("\n%s entries (%.1f MB package, 64 MB of images)\n", deflate ? "deflated" : "stored", mb);
    std::printf("  bare OpenSSL decryption in memory   %7.0f MB/s  (%.1f ms)\n", mb / b, b * 1e3);
    std::printf("  DecryptZipFile (file to plaintext)  %7.0f MB/s  (%.1f ms)  %.2fx the bare time\n", mb / d, d * 1e3,
                d / b);
    std::printf("  whole check (decrypt and unzip)     %7.0f MB/s  (%.1f ms)  %.2fx the bare time\n", mb / w, w * 1e3,
                w / b);

    testsupport::Child child("/proc/self/exe", {"--check", m.dir}, root);
    auto status = child.Wait(std::chrono::seconds(120));
    long before = 0, peak = 0;
    std::istringstream in(child.Stdout());
    if (status != 0 || !(in >> before >> peak)) {
      std::fprintf(stderr, "check failed: %s\n", child.Stderr().c_str());
      return 1;
    }
    std::printf("  peak resident memory of the check   %7.1f MB   %.2fx the package (%.1f MB before it)\n",
                peak / 1024.0, peak / 1024.0 / mb, before / 1024.0);
  }
  fs::current_path("/");
  fs::remove_all(root);
  return 0;
}
