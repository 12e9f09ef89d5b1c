#include "quillon/staticfiles.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "base/crc32.hpp"
#include "base/file.hpp"

namespace quillon {

namespace fs = std::filesystem;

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

// A bundle file named by its content's hash: "static/.../name.<8 characters>.rest", as the
// page's build names the script, the style sheet, their maps and licence notices.
bool hashedAssetPath(std::string_view rawPath) {
  if (!rawPath.starts_with("/static/")) return false;
  std::string_view name = rawPath.substr(rawPath.rfind('/') + 1);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() < dot + 10 || name[dot + 9] != '.') return false;
  return std::all_of(name.begin() + dot + 1, name.begin() + dot + 9,
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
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

// Text is worth compressing; images other than SVG, fonts and audio are compressed already.
bool compressible(std::string_view type) {
  return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml" ||
         type == "application/wasm";
}

// Whether the client takes gzip: named in Accept-Encoding (or "*") without q=0.
bool acceptsGzip(std::string_view header) {
  std::size_t at = 0;
  while (at <= header.size()) {
    std::size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    std::string item(header.substr(at, end - at));
    at = end + 1;
    std::transform(item.begin(), item.end(), item.begin(), [](unsigned char c) { return std::tolower(c); });
    item.erase(std::remove_if(item.begin(), item.end(), [](unsigned char c) { return std::isspace(c); }), item.end());
    std::string_view coding = item;
    std::string_view params;
    if (auto semi = coding.find(';'); semi != std::string_view::npos) {
      params = coding.substr(semi + 1);
      coding = coding.substr(0, semi);
    }
    if (coding != "gzip" && coding != "*") continue;
    // q=0, q=0.0, q=0.000 refuse it; any other weight takes it.
    if (params.starts_with("q=")) {
      std::string_view q = params.substr(2);
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) continue;
    }
    return true;
  }
  return false;
}

std::optional<std::string> gzipped(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// A file's compressed copy, made once per content (its ETag) and kept for later visits.
std::optional<std::string> compressedCopy(const fs::path& file, const std::string& etag, std::string_view data) {
  static std::mutex mu;
  static auto& copies = *new std::map<fs::path, std::pair<std::string, std::string>>;  // path -> (ETag, bytes)
  {
    std::lock_guard lock(mu);
    if (auto it = copies.find(file); it != copies.end() && it->second.first == etag) return it->second.second;
  }
  auto gz = gzipped(data);
  if (!gz) return std::nullopt;
  std::lock_guard lock(mu);
  copies[file] = {etag, *gz};
  return gz;
}

// Whether an If-None-Match header names `etag` (weak comparison, as a GET's validation uses).
bool matchesEtag(std::string_view header, std::string_view etag) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(',', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view tag = header.substr(at, end - at);
    at = end + 1;
    while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.front()))) tag.remove_prefix(1);
    while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.back()))) tag.remove_suffix(1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

// `file` is the resolved path to read; the type comes from the name that was asked for, and so
// does the caching: the build names its bundles by their content's hash, so those never change
// under their names and are kept for a year; everything else is checked again at each use, and
// an unchanged file is answered 304 without its body.
void sendFile(server::HttpRequest& req, const fs::path& file, const fs::path& named, std::string_view rawPath) {
  auto data = base::ReadFile(file.string());
  if (!data) {
    req.respond(500, kTextPlain, "500 Internal Server Error\n");
    return;
  }
  const std::string_view type = contentTypeFor(named);
  const std::string_view cacheControl = hashedAssetPath(rawPath) ? "public, max-age=31536000, immutable" : "no-cache";
  std::string etag =
      fmt::format("\"{:x}-{:08x}\"", data->size(),
                  base::Crc32(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size())));
  const bool compress = compressible(type) && data->size() >= 256;
  std::optional<std::string> gz;
  if (compress && acceptsGzip(req.header("Accept-Encoding"))) {
    gz = compressedCopy(file, etag, *data);
    // Each representation has a tag of its own.
    if (gz) etag.insert(etag.size() - 1, "-gz");
  }
  std::vector<server::HttpHeader> headers = {{"Cache-Control", cacheControl}, {"ETag", etag}};
  if (compress) headers.push_back({"Vary", "Accept-Encoding"});
  if (gz) headers.push_back({"Content-Encoding", "gzip"});
  if (req.hasHeader("If-None-Match") && matchesEtag(req.header("If-None-Match"), etag)) {
    std::erase_if(headers, [](const server::HttpHeader& h) { return h.name == "Content-Encoding"; });
    req.respond(304, type, "", headers);
    return;
  }
  req.respond(200, type, gz ? std::move(*gz) : std::move(*data), headers);
}

void sendListing(server::HttpRequest& req, const fs::path& dir) {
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

void serveStatic(const fs::path& root, server::HttpRequest& req) {
  std::string_view raw = req.path();
  auto target = requestTarget(root, raw);
  if (!target) {
    req.respond(400, kTextPlain, "400 Bad Request: invalid URL path\n");
    return;
  }
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  auto real = ec ? std::nullopt : realBelow(realRoot, *target);
  fs::file_status st = real ? fs::status(*real, ec) : fs::file_status{};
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
    auto realIndex = realBelow(realRoot, index);
    if (realIndex && fs::is_regular_file(*realIndex, ec)) {
      sendFile(req, *realIndex, index, raw);
    } else {
      sendListing(req, *real);
    }
    return;
  }
  if (fs::is_regular_file(st) && !raw.ends_with('/')) {
    sendFile(req, *real, *target, raw);
    return;
  }
  req.respond(404, kTextPlain, "404 page not found\n");
}

}  // namespace

// The file below `root` that the request path names, or nothing when the path is not one we
// serve: "..", backslashes, drives and NULs are refused whether sent plain or percent-encoded,
// and every segment is appended below the root, so no path can replace it.
std::optional<fs::path> requestTarget(const fs::path& root, std::string_view rawPath) {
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

// `path` with every symbolic link resolved, when it exists and lies below `realRoot` (itself
// resolved): a link in the folder must not hand out files from elsewhere.
std::optional<fs::path> realBelow(const fs::path& realRoot, const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  auto [r, p] = std::mismatch(realRoot.begin(), realRoot.end(), real.begin(), real.end());
  if (r != realRoot.end()) return std::nullopt;
  return real;
}

std::string pagePolicy() {
  // The page loads only its own files and speaks only to the command service's ports. Its
  // component library puts its styles into <style> elements at run time, hence the inline
  // styles; scripts stay our own files.
  std::string connect = "'self'";
  for (int port = 8888; port <= 8892; ++port) connect += fmt::format(" ws://127.0.0.1:{0} ws://localhost:{0}", port);
  return fmt::format(
      "default-src 'self'; connect-src {}; img-src 'self' data: blob:; media-src 'self' blob:; "
      "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'",
      connect);
}

server::Router staticRouter(fs::path root) {
  server::Router router;
  // No other site may frame the page (clicks steered onto its buttons) or learn its addresses.
  router.always("Content-Security-Policy", pagePolicy());
  router.always("X-Frame-Options", "DENY");
  router.always("Referrer-Policy", "no-referrer");
  router.fallback([root = std::move(root)](server::HttpRequest& req) { serveStatic(root, req); });
  return router;
}

}  // namespace quillon
