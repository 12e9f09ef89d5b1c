// The page archive compiled into the program, read as the web host reads it.

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zip.h>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "quillon/about.hpp"
#include "quillon/staticfiles.hpp"
#include "quillon/websource.hpp"
#include "server/http.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

namespace {

struct Entry {
  std::string name;
  zip_uint16_t method = 0;
  std::string data;
};

// Every entry in archive order, with its bytes.
std::vector<Entry> readArchive() {
  std::vector<Entry> entries;
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(quillon::webSource.data(), quillon::webSource.size(), 0, &zerr);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr) : nullptr;
  EXPECT_NE(za, nullptr) << zip_error_strerror(&zerr);
  zip_error_fini(&zerr);
  if (!za) {
    if (src) zip_source_free(src);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
    Entry e{st.name, st.comp_method, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr) << e.name;
    if (f) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size())) << e.name;
      EXPECT_EQ(zip_fclose(f), 0) << e.name;
    }
    entries.push_back(std::move(e));
  }
  zip_discard(za);
  return entries;
}

std::size_t count(const std::string& text, const std::regex& re) {
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class WebSource : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& e : readArchive()) byName_[e.name] = e;
    entries_ = readArchive();
    ASSERT_FALSE(entries_.empty());
  }
  // The one entry whose name matches `pattern`.
  std::string only(const std::string& pattern) {
    std::regex re(pattern);
    std::vector<std::string> found;
    for (const auto& e : entries_) {
      if (std::regex_match(e.name, re)) found.push_back(e.name);
    }
    EXPECT_EQ(found.size(), 1u) << pattern;
    return found.empty() ? "" : found[0];
  }
  std::vector<Entry> entries_;
  std::map<std::string, Entry> byName_;
};

TEST_F(WebSource, EntriesLieUnderBuildWithFolderEntriesAndDeflatedFiles) {
  EXPECT_EQ(entries_.front().name, "build/");
  std::set<std::string> seen;
  for (const auto& e : entries_) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(e.name.starts_with("build/"));
    EXPECT_EQ(e.name.find(".."), std::string::npos);
    EXPECT_EQ(e.name.find('\\'), std::string::npos);
    if (e.name.ends_with('/')) {
      EXPECT_TRUE(e.data.empty());
    } else {
      EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    }
    // Each folder has its own entry, before anything inside it.
    std::string parent = e.name.substr(0, e.name.rfind('/', e.name.size() - 2) + 1);
    if (e.name != "build/") {
      EXPECT_TRUE(seen.contains(parent)) << parent;
    }
    seen.insert(e.name);
  }
  for (const char* name : {"build/index.html", "build/asset-manifest.json", "build/tarvo_logo-01.svg",
                           "build/tarvo_logo-02.svg", "build/tarvo_logo-03.svg", "build/morvane-logo.svg",
                           "build/static/", "build/static/js/", "build/static/css/"}) {
    EXPECT_TRUE(byName_.contains(name)) << name;
  }
}

TEST_F(WebSource, TheIndexLoadsOneStyleSheetAndOneDeferredScriptIntoAnEmptyRoot) {
  const std::string hash = "[A-Za-z0-9_-]{8}";
  std::string js = only("build/static/js/main\\." + hash + "\\.js");
  std::string css = only("build/static/css/main\\." + hash + "\\.css");
  EXPECT_TRUE(byName_.contains(js + ".map"));
  EXPECT_TRUE(byName_.contains(js + ".LICENSE.txt"));
  EXPECT_TRUE(byName_.contains(css + ".map"));
  EXPECT_EQ(byName_.size(), entries_.size()) << "no name twice";

  const std::string& html = byName_["build/index.html"].data;
  EXPECT_EQ(count(html, std::regex("<title>Quillon</title>")), 1u);
  EXPECT_EQ(count(html, std::regex("<link rel=\"stylesheet\"[^>]*>")), 1u);
  EXPECT_EQ(count(html, std::regex("<link rel=\"stylesheet\"[^>]* href=\"/" + css.substr(6) + "\"")), 1u) << html;
  EXPECT_EQ(count(html, std::regex("<script")), 1u);
  EXPECT_EQ(count(html, std::regex("<script defer[^>]* src=\"/" + js.substr(6) + "\"></script>")), 1u) << html;
  EXPECT_EQ(count(html, std::regex("<div id=\"root\"></div>")), 1u);
  EXPECT_EQ(count(html, std::regex("<noscript>[^<]*JavaScript[^<]*</noscript>")), 1u);

  // The licence notice names the packages bundled in, with their licence texts.
  const std::string& notice = byName_[js + ".LICENSE.txt"].data;
  for (const char* package : {"react ", "react-dom ", "@mui/material ", "@emotion/react "}) {
    EXPECT_NE(notice.find(std::string("\n") + package), std::string::npos) << package;
  }
  EXPECT_NE(notice.find("Permission is hereby granted"), std::string::npos);
  EXPECT_NE(byName_[js].data.find("Quillon"), std::string::npos);
}

TEST_F(WebSource, TheManifestNamesTheBundleFilesAndEntryPoints) {
  auto manifest = boost::json::parse(byName_["build/asset-manifest.json"].data).as_object();
  auto& files = manifest.at("files").as_object();
  std::set<std::string> listed;
  for (const auto& [key, value] : files) {
    std::string path(value.as_string());
    ASSERT_TRUE(path.starts_with("/")) << path;
    EXPECT_TRUE(byName_.contains("build" + path)) << key << " " << path;
    listed.insert(path.substr(1));
  }
  for (const char* key : {"main.js", "main.js.map", "main.css", "main.css.map", "index.html"}) {
    EXPECT_TRUE(files.contains(key)) << key;
  }
  std::vector<std::string> entrypoints;
  for (const auto& v : manifest.at("entrypoints").as_array()) entrypoints.emplace_back(v.as_string());
  ASSERT_EQ(entrypoints.size(), 2u);
  EXPECT_TRUE(entrypoints[0].ends_with(".css") && listed.contains(entrypoints[0])) << entrypoints[0];
  EXPECT_TRUE(entrypoints[1].ends_with(".js") && listed.contains(entrypoints[1])) << entrypoints[1];
  // Every file of the bundle folders is in the manifest.
  for (const auto& e : entries_) {
    if (e.name.starts_with("build/static/") && !e.name.ends_with('/')) {
      EXPECT_TRUE(listed.contains(e.name.substr(6))) << e.name;
    }
  }
}

TEST_F(WebSource, EachLogoIsAnSvgWithTheWordsInBold) {
  for (const char* name :
       {"build/tarvo_logo-01.svg", "build/tarvo_logo-02.svg", "build/tarvo_logo-03.svg", "build/morvane-logo.svg"}) {
    SCOPED_TRACE(name);
    const std::string& svg = byName_[name].data;
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    // The words, whether on one line or two, and every text in bold.
    std::string words;
    std::regex text("<text[^>]*font-weight=\"bold\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it) {
      words += (words.empty() ? "" : " ") + (*it)[1].str();
    }
    EXPECT_EQ(words, "Percussion Viz Ezud");
    EXPECT_EQ(count(svg, std::regex("<text")), count(svg, text));
  }
}

}  // namespace

// The About route: the version, the licence as shipped, and notices that hold the program's
// libraries and, word for word, the notices of the page compiled in; the page is still served.
TEST_F(WebSource, TheAboutRouteGivesTheVersionTheLicenceAndTheNoticesOfTheEmbeddedPage) {
  const std::string js = only("build/static/js/main\\.[A-Za-z0-9_-]{8}\\.js");
  const std::string& pageNotices = byName_[js + ".LICENSE.txt"].data;
  ASSERT_FALSE(pageNotices.empty());

  const testsupport::TempDir dir("about");
  std::ofstream(dir / "index.html") << "<title>page</title>";
  server::Router router = quillon::staticRouter(dir.path());
  quillon::AddAboutRoute(router);
  server::HttpServer server(std::move(router));
  ASSERT_FALSE(server.Listen(":0"));
  std::jthread serving([&server] { server.Serve(); });

  auto reply = testsupport::HttpFetch(server.port(), "GET", std::string(quillon::kAboutPath));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(reply.headers["cache-control"], "no-cache");
  auto about = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(about.at("name").as_string(), "Quillon");
  EXPECT_EQ(about.at("version").as_string(), QUILLON_VERSION);
  EXPECT_EQ(about.at("license").as_string(), base::ReadFile(QUILLON_LICENSE_FILE).value_or("<missing>"));
  const std::string notices(about.at("notices").as_string());
  for (const char* lib : {"libQt6Widgets.so.6", "libzip.so.4", "libcrypto.so.3", "libcurl.so.4", "librtmidi.so.6"}) {
    EXPECT_NE(notices.find(lib), std::string::npos) << lib;
  }
  EXPECT_NE(notices.find(pageNotices), std::string::npos) << "the page's notices, whole";

  EXPECT_EQ(testsupport::HttpFetch(server.port(), "GET", "/index.html").body, "<title>page</title>");
  server.Stop();
}
