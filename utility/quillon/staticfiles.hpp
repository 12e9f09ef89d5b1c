#pragma once
// Static files of one folder over HTTP.

#include <filesystem>

#include "server/http.hpp"

namespace quillon {

// Static files below `root`: a folder gives its index.html or a listing, a file is sent with a
// type by its extension, anything else is 404. Only regular files and folders whose resolved
// path (symbolic links followed) stays below `root` are served.
server::Router staticRouter(std::filesystem::path root);

}  // namespace quillon
