#include "quillon/webhost.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zip.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "quillon/websource.hpp"

namespace quillon {

namespace fs = std::filesystem;

// ---- Unpacking

namespace {

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// Entries name files with '/' only. A name that is absolute, carries a drive or a backslash, or
// climbs above the top with "..", would be written outside the folder we unpack into.
bool isLocalName(std::string_view name) {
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

// Creates `dir` and its missing parents as 0755 (less the umask). std::filesystem would ask for
// 0777, which a permissive umask leaves group- and world-writable.
std::error_code makeDirs(const fs::path& dir) {
#ifdef _WIN32
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec;
#else
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (std::error_code ec = makeDirs(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {err, std::generic_category()};
  }
  return {};
#endif
}

// Copies one entry's bytes into `out`. libzip reports a bad CRC only at the end of the data or
// on close, so both are checked, as is the length.
base::Error copyEntry(zip_file_t* entry, std::FILE* out, const fs::path& target, zip_uint64_t size) {
  std::vector<char> buffer(1 << 16);
  zip_uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return base::errorf("read {}: {}", target.string(), zip_file_strerror(entry));
    if (n == 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
      return base::errorf("write {}: {}", target.string(), std::strerror(errno));
    }
    total += static_cast<zip_uint64_t>(n);
  }
  if (total != size) return base::errorf("read {}: {} of {} bytes", target.string(), total, size);
  return {};
}

}  // namespace

base::Error UnpackZip(std::span<const unsigned char> zip, const fs::path& dir) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  auto readFailed = [&](std::string why) {
    zip_error_fini(&zerr);
    return base::Error("Failed to read embedded zip:" + why);
  };
  // The buffer source does not copy: the bytes stay ours, alive until the archive is gone.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &zerr);
  if (!source) return readFailed(zip_error_strerror(&zerr));
  ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!archive) {
    zip_source_free(source);
    return readFailed(zip_error_strerror(&zerr));
  }
  zip_error_fini(&zerr);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) return base::Error(std::string("Failed to read embedded zip:") + zip_strerror(archive.get()));
    if (!isLocalName(name)) return base::errorf("Failed to read embedded zip:insecure file name \"{}\"", name);
    names.emplace_back(name);
  }

  if (std::error_code ec = makeDirs(dir)) {
    return base::errorf("Failed to create build directory:mkdir {}: {}", dir.string(), ec.message());
  }

  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const std::string& name = names[index];
    zip_stat_t st;
    zip_stat_init(&st);
    zip_file_t* entry = zip_stat_index(archive.get(), index, 0, &st) == 0 ? zip_fopen_index(archive.get(), index, 0) : nullptr;
    if (!entry) return base::Error(fmt::format("Failed to open file from zip:{}: {}", name, zip_strerror(archive.get())));
    fs::path target = (dir / fs::path(name)).lexically_normal();

    if (name.ends_with('/')) {
      zip_fclose(entry);
      makeDirs(target);  // a folder we cannot make fails its files below
      continue;
    }
    if (std::error_code ec = makeDirs(target.parent_path())) {
      zip_fclose(entry);
      return base::errorf("Failed to create directory:mkdir {}: {}", target.parent_path().string(), ec.message());
    }
    std::FILE* out = std::fopen(target.c_str(), "w+b");
    if (!out) {
      int err = errno;
      zip_fclose(entry);
      return base::errorf("Failed to create file:open {}: {}", target.string(), std::strerror(err));
    }
    base::Error err = copyEntry(entry, out, target, st.size);
    if (std::fclose(out) != 0 && !err) err = base::errorf("close {}: {}", target.string(), std::strerror(errno));
    if (int zerrCode = zip_fclose(entry); zerrCode != 0 && !err) {
      zip_error_t e;
      zip_error_init_with_code(&e, zerrCode);
      err = base::errorf("read {}: {}", target.string(), zip_error_strerror(&e));
      zip_error_fini(&e);
    }
    if (err) return base::errorf("Failed to write file:{}", err);
  }
  return {};
}

// ---- Static files

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string_view contentTypeFor(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
  };
  for (const auto& [e, type] : types) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The file below `root` that the request path names, or nothing when the path is not one we
// serve: "..", backslashes, drives and NULs are refused whether sent plain or percent-encoded,
// and every segment is appended below the root, so no path can replace it.
std::optional<fs::path> resolve(const fs::path& root, std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  fs::path target = root;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
      return std::nullopt;
    }
    target /= fs::path(std::string(segment));
  }
  return target;
}

void sendFile(service::HttpRequest& req, const fs::path& file) {
  auto data = base::ReadFile(file.string());
  if (!data) {
    req.respond(500, kTextPlain, "500 Internal Server Error\n");
    return;
  }
  req.respond(200, contentTypeFor(file), std::move(*data));
}

void sendListing(service::HttpRequest& req, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    std::error_code typeEc;
    if (entry.is_directory(typeEc)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) {
    req.respond(500, kTextPlain, "500 Internal Server Error\n");
    return;
  }
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    std::string href = percentEncode(name.ends_with('/') ? std::string_view(name).substr(0, name.size() - 1) : name);
    if (name.ends_with('/')) href += '/';
    body += fmt::format("<a href=\"{}\">{}</a>\n", href, htmlEscape(name));
  }
  body += "</pre>\n";
  req.respond(200, "text/html; charset=utf-8", std::move(body));
}

void serveStatic(const fs::path& root, service::HttpRequest& req) {
  std::string_view raw = req.path();
  auto target = resolve(root, raw);
  if (!target) {
    req.respond(400, kTextPlain, "400 Bad Request: invalid URL path\n");
    return;
  }
  std::error_code ec;
  fs::file_status st = fs::status(*target, ec);
  if (fs::is_directory(st)) {
    if (!raw.ends_with('/')) {
      // Relative links in the folder's page resolve against a path that ends in '/'. The
      // redirect names only the last segment, so it never leaves this host.
      std::string location(raw.substr(raw.rfind('/') + 1));
      location += '/';
      req.respond(301, kTextPlain, "Moved Permanently\n", {{"Location", location}});
      return;
    }
    fs::path index = *target / "index.html";
    if (fs::is_regular_file(index, ec)) {
      sendFile(req, index);
    } else {
      sendListing(req, *target);
    }
    return;
  }
  if (fs::is_regular_file(st) && !raw.ends_with('/')) {
    sendFile(req, *target);
    return;
  }
  req.respond(404, kTextPlain, "404 page not found\n");
}

}  // namespace

service::Router staticRouter(fs::path root) {
  service::Router router;
  router.fallback([root = std::move(root)](service::HttpRequest& req) { serveStatic(root, req); });
  return router;
}

// ---- The task

void httpRun() {
  base::logLine("Quillon web server");
  if (base::Error err = UnpackZip(webSource, fs::path(kUnpackDir))) {
    base::logLine(err.message());
    base::ExitProcess(1);
  }
  service::HttpServer server(staticRouter(fs::path(kPageRoot)));
  base::Error err = server.ListenAndServe(kPageAddr);
  base::logLine(err.message());
  base::ExitProcess(1);
}

}  // namespace quillon
