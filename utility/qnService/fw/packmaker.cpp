#include "fw/packmaker.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zip.h>

#include "base/crc32.hpp"
#include "base/json.hpp"

namespace fw {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct ZipErrorText {
  zip_error_t e;
  ZipErrorText() { zip_error_init(&e); }
  ~ZipErrorText() { zip_error_fini(&e); }
  std::string text() { return zip_error_strerror(&e); }
};

}  // namespace

base::Result<std::array<std::uint8_t, 32>> DecodePackageKey(std::string_view hex) {
  if (hex.empty()) return base::fail(base::Error("no key set (QUILLON_FW_KEY)"));
  if (hex.size() != 64) {
    return base::fail(base::errorf("the key has {} characters, not 64 hexadecimal ones", hex.size()));
  }
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return base::fail(base::errorf("character {} is not a hexadecimal digit", hi < 0 ? 2 * i + 1 : 2 * i + 2));
    }
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

base::Result<std::string> RandomKeyHex() {
  std::array<std::uint8_t, 32> key{};
  if (RAND_bytes(key.data(), key.size()) != 1) return base::fail(base::Error("no random bytes for a key"));
  return toHex(key);
}

base::Result<std::vector<std::uint8_t>> MakeZip(const std::vector<ZipEntry>& entries, bool deflate) {
  ZipErrorText err;
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err.e);
  if (!out) return base::fail(base::errorf("zip: {}", err.text()));
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &err.e);
  if (!archive) {
    zip_source_free(out);
    return base::fail(base::errorf("zip: {}", err.text()));
  }
  zip_source_keep(out);  // the written archive is read back from it after zip_close
  auto failWith = [&](std::string what) {
    zip_discard(archive);
    zip_source_free(out);
    return base::fail(base::Error("zip: " + what));
  };
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(archive, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The data stays the caller's until zip_close has written it.
      zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      if (!data) return failWith(zip_strerror(archive));
      index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(data);
        return failWith(zip_strerror(archive));
      }
      if (zip_set_file_compression(archive, index, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
        return failWith(zip_strerror(archive));
      }
    }
    if (index < 0) return failWith(zip_strerror(archive));
    // 1980-01-01 00:00, the first date a zip can hold: the same entries give the same archive.
    if (zip_file_set_dostime(archive, index, 0, (1 << 5) | 1, 0) != 0) return failWith(zip_strerror(archive));
  }
  if (zip_close(archive) != 0) return failWith(zip_strerror(archive));

  std::vector<std::uint8_t> bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) {
    std::string text = zip_error_strerror(zip_source_error(out));
    zip_source_free(out);
    return base::fail(base::Error("zip: " + text));
  }
  bytes.resize(st.size);
  zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
    return base::fail(base::Error("zip: reading the archive back failed"));
  return bytes;
}

base::Result<std::vector<std::uint8_t>> EncryptPackage(std::span<const std::uint8_t> zip, std::string_view keyHex,
                                                       std::optional<std::array<std::uint8_t, kNonceSize>> nonce) {
  auto key = DecodePackageKey(keyHex);
  if (!key) return base::fail(base::errorf("error decoding AES key: {}", key.error()));
  std::array<std::uint8_t, kNonceSize> iv{};
  if (nonce) {
    iv = *nonce;
  } else if (RAND_bytes(iv.data(), iv.size()) != 1) {
    return base::fail(base::Error("no random bytes for a nonce"));
  }
  std::vector<std::uint8_t> out(kNonceSize + zip.size() + kTagSize);
  std::copy(iv.begin(), iv.end(), out.begin());

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), iv.data()) != 1) {
    return base::fail(base::Error("error creating GCM"));
  }
  std::size_t done = 0;
  while (done < zip.size()) {
    const int piece = static_cast<int>(std::min<std::size_t>(zip.size() - done, 1 << 30));
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize + done, &n, zip.data() + done, piece) != 1) {
      return base::fail(base::Error("encryption failed"));
    }
    done += static_cast<std::size_t>(piece);
  }
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + done, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + zip.size()) != 1) {
    return base::fail(base::Error("encryption failed"));
  }
  return out;
}

std::string Md5Hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_md5(), nullptr);
  return toHex(std::span(md.data(), len));
}

std::vector<ZipEntry> ImageEntries(const FirmwareImages& images) {
  const Image* list[] = {&images.fw, &images.slib, &images.mlib, &images.exSlib, &images.exSdata};
  std::vector<ZipEntry> entries;
  for (std::size_t i = 0; i < kImageNames.size(); ++i) entries.push_back({kImageNames[i], list[i]->bytes});
  return entries;
}

base::Result<Package> MakePackage(const FirmwareImages& images, std::string_view keyHex, std::uint32_t build,
                                  std::string model, bool deterministic, bool deflate) {
  auto zip = MakeZip(ImageEntries(images), deflate);
  if (!zip) return base::fail(zip.error());
  std::optional<std::array<std::uint8_t, kNonceSize>> nonce;
  if (deterministic) {
    auto key = DecodePackageKey(keyHex);
    if (!key) return base::fail(base::errorf("error decoding AES key: {}", key.error()));
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), zip->data(), zip->size(), mac.data(), &len)) {
      return base::fail(base::Error("HMAC failed"));
    }
    nonce.emplace();
    std::copy_n(mac.begin(), kNonceSize, nonce->begin());
  }
  auto encrypted = EncryptPackage(*zip, keyHex, nonce);
  if (!encrypted) return base::fail(encrypted.error());

  Package p;
  p.version.Model = std::move(model);
  p.version.Build = build;
  p.version.FwPackMd5 = Md5Hex(*encrypted);
  auto crc = [](const Image& i) { return base::Crc32(std::span<const std::uint8_t>(i.bytes)); };
  p.version.FwVer = images.fw.version;
  p.version.FwCrc32 = crc(images.fw);
  p.version.SlibVer = images.slib.version;
  p.version.SlibCrc32 = crc(images.slib);
  p.version.MlibVer = images.mlib.version;
  p.version.MlibCrc32 = crc(images.mlib);
  p.version.ExSlibVer = images.exSlib.version;
  p.version.ExSlibCrc32 = crc(images.exSlib);
  p.version.ExSdataVer = images.exSdata.version;
  p.version.ExSdataCrc32 = crc(images.exSdata);
  p.encrypted = std::move(*encrypted);
  return p;
}

std::string VersionFileText(const RemoteVersion& version) {
  // A record of strings and numbers always encodes.
  return base::json::Encode(version).value_or(std::string("{}")) + "\n";
}

}  // namespace fw
