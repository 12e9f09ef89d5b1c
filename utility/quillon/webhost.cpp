#include "quillon/webhost.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "base/process.hpp"
#include "quillon/about.hpp"
#include "quillon/websource.hpp"

namespace quillon {

void httpRun() {
  base::logLine("Quillon web server");
  if (base::Error err = UnpackZip(webSource, std::filesystem::path(kUnpackDir))) {
    base::logFatal(err.message());
    base::ExitProcess(1);
  }
  server::Router router = staticRouter(std::filesystem::path(kPageRoot));
  AddAboutRoute(router);
  server::HttpServer server(std::move(router));
  base::Error err = server.ListenAndServe(kPageAddr);
  base::logFatal(err.message());
  base::ExitProcess(1);
}

}  // namespace quillon
