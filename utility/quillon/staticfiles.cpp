#include "quillon/staticfiles.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// `file` is the resolved path to read; the type comes from the name that was asked for.
void sendFile(server::HttpRequest& req, const fs::path& file, const fs::path& named) {
  auto data = base::ReadFile(file.string());
  if (!data) {
    req.respond(500, kTextPlain, "500 Internal Server Error\n");
    return;
  }
  req.respond(200, contentTypeFor(named), std::move(*data));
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
      sendFile(req, *realIndex, index);
    } else {
      sendListing(req, *real);
    }
    return;
  }
  if (fs::is_regular_file(st) && !raw.ends_with('/')) {
    sendFile(req, *real, *target);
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

server::Router staticRouter(fs::path root) {
  server::Router router;
  router.fallback([root = std::move(root)](server::HttpRequest& req) { serveStatic(root, req); });
  return router;
}

}  // namespace quillon
