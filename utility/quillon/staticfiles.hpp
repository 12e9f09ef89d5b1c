#pragma once
// Static files of one folder over HTTP.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace quillon {

// Static files below `root`: a folder gives its index.html or a listing, a file is sent with a
// type by its extension, anything else is 404. Only regular files and folders whose resolved
// path (symbolic links followed) stays below `root` are served.
// Every response carries the page's content security policy and refuses framing.
server::Router staticRouter(std::filesystem::path root);

// The Content-Security-Policy of the page.
std::string pagePolicy();

// The two steps by which a request path finds its file, apart so that they can be tried alone.
// The path below `root` that `rawPath` (percent-encoded, no query) names, before any link is
// followed; nothing when the path is refused: "..", backslashes, drives, NULs, bad escapes.
std::optional<std::filesystem::path> requestTarget(const std::filesystem::path& root, std::string_view rawPath);
// `path` with every symbolic link resolved, when it exists and lies below `realRoot` (itself
// resolved); only such a path is ever read or listed.
std::optional<std::filesystem::path> realBelow(const std::filesystem::path& realRoot,
                                               const std::filesystem::path& path);

}  // namespace quillon
