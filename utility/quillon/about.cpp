#include "quillon/about.hpp"

#include <boost/json.hpp>

namespace quillon {

// Generated from LICENSE and the notices by packaging/notices.cmake.
extern const char kLicenceText[];
extern const char kNoticesText[];

std::string AboutJson() {
  boost::json::object about{
      {"name", "Quillon"}, {"version", QUILLON_VERSION}, {"license", kLicenceText}, {"notices", kNoticesText}};
  return boost::json::serialize(about);
}

void AddAboutRoute(server::Router& router) {
  router.handle(std::string(kAboutPath), [](server::HttpRequest& req) {
    // Small and changed by every build: fetched again each time the dialog opens.
    (void)req.respond(200, "application/json; charset=utf-8", AboutJson(), {{"Cache-Control", "no-cache"}});
  });
}

}  // namespace quillon
