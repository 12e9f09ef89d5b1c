#pragma once
// What the page's About dialog shows: the program's version, its licence and the notices of the
// libraries it uses and the packages the page bundles (compiled in at build time).

#include <string>
#include <string_view>

#include "server/http.hpp"

namespace quillon {

inline constexpr std::string_view kAboutPath = "/about.json";

// {"name", "version", "license", "notices"} as compact JSON.
std::string AboutJson();

// Serves AboutJson() at kAboutPath on `router`.
void AddAboutRoute(server::Router& router);

}  // namespace quillon
