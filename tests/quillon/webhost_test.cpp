// The web host's two halves in process: unpacking a zip archive and serving a folder.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "quillon/webhost.hpp"
#include "quillon/websource.hpp"
#include "server/http.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using testsupport::HttpFetch;

namespace {

void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string contentOf(const fs::path& file) { return base::ReadFile(file.string()).value_or("<missing>"); }

struct ZipEntry {
  std::string name;  // a name ending in '/' is a folder entry
  std::string data;
  bool stored = false;  // stored as is rather than deflated
};

// A zip archive of `entries`, in that order, as libzip writes it.
std::vector<unsigned char> makeZip(const std::vector<ZipEntry>& entries) {
  const testsupport::TempDir dir("zip");
  const std::string path = dir / "test.zip";
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  EXPECT_NE(za, nullptr);
  if (!za) return {};
  for (const ZipEntry& e : entries) {
    if (e.name.ends_with('/')) {
      EXPECT_GE(zip_dir_add(za, e.name.c_str(), 0), 0) << e.name;
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t index = zip_file_add(za, e.name.c_str(), src, 0);
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
  std::string bytes = base::ReadFile(path).value_or("");
  return {bytes.begin(), bytes.end()};
}

class Unpack : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"unpack"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(Unpack, WritesEveryEntryOverwritingOldFilesAndLeavingOthers) {
  fs::path out = dir_ / "build";
  put(out / "build/index.html", "an older page that is longer than the new one");
  put(out / "build/static/js/old.js", "kept");
  put(out / "mine.txt", "kept too");

  auto zip = makeZip({
      {"build/", ""},
      {"build/index.html", "<!doctype html><title>new</title>"},
      {"build/static/", ""},
      {"build/static/js/", ""},
      {"build/static/js/main.js", std::string(200000, 'x') + "end"},  // several reads
      {"build/static/empty/", ""},
      {"build/nested/without/folder/entries.txt", "parents made on the way"},
      {"build/empty.txt", ""},
      {"build/a/../inside.txt", "a name that climbs but stays inside"},
  });
  ASSERT_FALSE(zip.empty());
  ASSERT_EQ(quillon::UnpackZip(zip, out).message(), "");

  EXPECT_EQ(contentOf(out / "build/index.html"), "<!doctype html><title>new</title>");
  EXPECT_EQ(contentOf(out / "build/static/js/main.js"), std::string(200000, 'x') + "end");
  EXPECT_EQ(contentOf(out / "build/nested/without/folder/entries.txt"), "parents made on the way");
  EXPECT_EQ(contentOf(out / "build/empty.txt"), "");
  EXPECT_EQ(contentOf(out / "build/inside.txt"), "a name that climbs but stays inside");
  EXPECT_TRUE(fs::is_directory(out / "build/static/empty"));
  EXPECT_EQ(contentOf(out / "build/static/js/old.js"), "kept");
  EXPECT_EQ(contentOf(out / "mine.txt"), "kept too");

  // Every run unpacks again over the same folder.
  put(out / "build/index.html", "edited by hand");
  ASSERT_FALSE(quillon::UnpackZip(zip, out));
  EXPECT_EQ(contentOf(out / "build/index.html"), "<!doctype html><title>new</title>");
}

// The mode bits a new file or folder gets, whatever the umask lets through.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(Unpack, FoldersAreMadeAs0755AndFilesAs0666) {
  // With no umask at all, what is asked for is what is made.
  mode_t old = ::umask(0);
  auto zip = makeZip(
      {{"build/", ""}, {"build/static/", ""}, {"build/static/js/main.js", "code"}, {"build/no/folder/entry.txt", "x"}});
  base::Error err = quillon::UnpackZip(zip, dir_ / "out/build");
  ::umask(old);
  ASSERT_EQ(err.message(), "");
  for (const char* folder : {"out", "out/build", "out/build/build", "out/build/build/static",
                             "out/build/build/static/js", "out/build/build/no", "out/build/build/no/folder"}) {
    EXPECT_EQ(modeOf(dir_ / folder), 0755u) << folder;
  }
  EXPECT_EQ(modeOf(dir_ / "out/build/build/static/js/main.js"), 0666u);
  EXPECT_EQ(modeOf(dir_ / "out/build/build/no/folder/entry.txt"), 0666u);
}

TEST_F(Unpack, RefusesTheWholeArchiveWhenAnEntryWouldLandOutside) {
  for (const std::string name : {"../evil.txt", "build/../../evil.txt", "build/./.././../evil.txt", "/tmp/evil.txt",
                                 "..\\evil.txt", "build\\..\\..\\evil.txt", "C:/evil.txt", "C:evil.txt", "../"}) {
    SCOPED_TRACE(name);
    fs::path out = dir_ / "case" / "build";
    auto zip = makeZip({{"build/index.html", "fine"}, {name, "escaped"}});
    ASSERT_FALSE(zip.empty());
    base::Error err = quillon::UnpackZip(zip, out);
    EXPECT_EQ(err.message(), "Failed to read embedded zip:insecure file name \"" + name + "\"");
    // Nothing at all is written, not even the harmless entry before it.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "case/evil.txt"));
    fs::remove_all(dir_ / "case");
  }
}

TEST_F(Unpack, FailuresEndWithTheirOwnMessages) {
  auto good = makeZip({{"build/", ""}, {"build/static/js/main.js", "code"}, {"build/index.html", "page"}});
  struct Case {
    const char* what;
    std::function<void(const fs::path& out)> prepare;
    std::function<std::string(const fs::path& out)> message;
  };
  const std::vector<Case> cases = {
      {"the unpack folder is a file", [](const fs::path& out) { put(out, "a file"); },
       [](const fs::path& out) {
         return "Failed to create build directory:mkdir " + out.string() + ": Not a directory";
       }},
      {"an entry's parent is a file", [](const fs::path& out) { put(out / "build/static", "a file"); },
       [](const fs::path& out) {
         return "Failed to create directory:mkdir " + (out / "build/static/js").string() + ": Not a directory";
       }},
      {"an entry's file is a folder", [](const fs::path& out) { fs::create_directories(out / "build/index.html/x"); },
       [](const fs::path& out) {
         return "Failed to create file:open " + (out / "build/index.html").string() + ": Is a directory";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path out = dir_ / "case" / "build";
    fs::create_directories(out.parent_path());
    c.prepare(out);
    EXPECT_EQ(quillon::UnpackZip(good, out).message(), c.message(out));
    fs::remove_all(dir_ / "case");
  }

  // Not a zip archive at all.
  const std::string junk = "no zip archive here";
  EXPECT_EQ(
      quillon::UnpackZip({reinterpret_cast<const unsigned char*>(junk.data()), junk.size()}, dir_ / "junk").message(),
      "Failed to read embedded zip:Not a zip archive");
  EXPECT_FALSE(fs::exists(dir_ / "junk"));

  // A stored entry whose bytes were changed: the CRC shows only at the end of the copy.
  auto damaged = makeZip({{"build/a.txt", "these bytes are checked by their crc", true}});
  std::string_view bytes(reinterpret_cast<const char*>(damaged.data()), damaged.size());
  std::size_t at = bytes.find("checked");
  ASSERT_NE(at, std::string_view::npos);
  damaged[at] = 'C';
  EXPECT_EQ(quillon::UnpackZip(damaged, dir_ / "crc").message(),
            "Failed to write file:read " + (dir_ / "crc/build/a.txt").string() + ": CRC error");
}

TEST_F(Unpack, TheEmbeddedPageUnpacksIntoAFreshFolderAndEveryFileIsServed) {
  fs::path out = dir_ / "fresh/build";
  ASSERT_EQ(quillon::UnpackZip(quillon::webSource, out).message(), "");
  EXPECT_NE(contentOf(out / "build/index.html").find("<title>Quillon</title>"), std::string::npos);

  server::HttpServer server(quillon::staticRouter(out / "build"));
  ASSERT_FALSE(server.Listen(":0"));
  std::jthread serving([&] { server.Serve(); });
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out / "build")) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/" + fs::relative(entry.path(), out / "build").generic_string();
    SCOPED_TRACE(path);
    auto reply = HttpFetch(server.port(), "GET", path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, contentOf(entry.path()));
    EXPECT_NE(reply.headers["content-type"], "application/octet-stream");
    ++files;
  }
  EXPECT_GE(files, 10);
  EXPECT_EQ(HttpFetch(server.port(), "GET", "/").body, contentOf(out / "build/index.html"));
  server.Stop();
}

// ---- Serving

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    put(dir_ / "secret.txt", "outside the root");
    put(root_ / "index.html", "<!doctype html><title>root</title>");
    put(root_ / "static/js/main.1234abcd.js", "console.log(1)");
    put(root_ / "static/js/main.1234abcd.js.map", "{\"version\":3}");
    put(root_ / "static/js/main.1234abcd.js.LICENSE.txt", "MIT");
    put(root_ / "static/css/main.css", "body{}");
    put(root_ / "asset-manifest.json", "{}");
    put(root_ / "logo.svg", "<svg/>");
    put(root_ / "icon.PNG", "png");
    put(root_ / "favicon.ico", "ico");
    put(root_ / "font.woff", "woff");
    put(root_ / "font.woff2", "woff2");
    put(root_ / "data.bin", "bin");
    put(root_ / "with space.txt", "spaced");
    put(root_ / "listing/a b.txt", "1");
    put(root_ / "listing/<tag>&.txt", "2");
    put(root_ / "listing/sub/inner.txt", "3");
    put(root_ / "app/index.html", "app page");

    server_ = std::make_unique<server::HttpServer>(quillon::staticRouter(root_));
    ASSERT_FALSE(server_->Listen(":0"));
    port_ = server_->port();
    serving_ = std::jthread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
  }
  testsupport::HttpReply get(const std::string& target) { return HttpFetch(port_, "GET", target); }

  // Declared first, so removed last, once the server has stopped.
  testsupport::TempDir tmp_{"static"};
  const fs::path dir_ = tmp_.path();
  fs::path root_;
  std::unique_ptr<server::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::jthread serving_;
};

TEST_F(StaticFiles, FilesComeWithTheTypeOfTheirExtension) {
  struct Case {
    std::string target, body, type;
  };
  const std::vector<Case> cases = {
      {"/", "<!doctype html><title>root</title>", "text/html; charset=utf-8"},
      {"/index.html", "<!doctype html><title>root</title>", "text/html; charset=utf-8"},
      {"/static/js/main.1234abcd.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/static/js/main.1234abcd.js.map", "{\"version\":3}", "application/json"},
      {"/static/js/main.1234abcd.js.LICENSE.txt", "MIT", "text/plain; charset=utf-8"},
      {"/static/css/main.css", "body{}", "text/css; charset=utf-8"},
      {"/asset-manifest.json", "{}", "application/json"},
      {"/logo.svg", "<svg/>", "image/svg+xml"},
      {"/icon.PNG", "png", "image/png"},
      {"/favicon.ico", "ico", "image/x-icon"},
      {"/font.woff", "woff", "font/woff"},
      {"/font.woff2", "woff2", "font/woff2"},
      {"/data.bin", "bin", "application/octet-stream"},
      {"/with%20space.txt", "spaced", "text/plain; charset=utf-8"},
      {"/static//js/./main.1234abcd.js?v=2", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/app/", "app page", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers["content-type"], c.type);
  }

  auto head = HttpFetch(port_, "HEAD", "/static/css/main.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "6");
  EXPECT_EQ(head.body, "");
}

std::string gunzip(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Bundles named by their hash are kept for good; the rest is checked again with its ETag and
// answered 304 while unchanged; text goes compressed to a browser that takes gzip.
TEST_F(StaticFiles, HashedBundlesAreKeptOthersAreRevalidatedAndTextIsCompressed) {
  std::string script;
  for (int i = 0; i < 400; ++i) script += "console.log(" + std::to_string(i % 7) + ");\n";
  put(root_ / "static/js/app.ab_cd-12.js", script);
  put(root_ / "static/media/photo.1234abcd.png", std::string(2000, 'p'));
  put(root_ / "page.html", "<!doctype html>" + std::string(1000, ' ') + "<p>long page</p>");

  struct Case {
    std::string target, cacheControl;
  };
  const std::vector<Case> caching = {
      {"/static/js/app.ab_cd-12.js", "public, max-age=31536000, immutable"},
      {"/static/js/main.1234abcd.js.map", "public, max-age=31536000, immutable"},
      {"/static/js/main.1234abcd.js.LICENSE.txt", "public, max-age=31536000, immutable"},
      {"/static/css/main.css", "no-cache"},  // no hash in its name
      {"/", "no-cache"},
      {"/index.html", "no-cache"},
      {"/logo.svg", "no-cache"},
      {"/asset-manifest.json", "no-cache"},
  };
  for (const Case& c : caching) {
    SCOPED_TRACE(c.target);
    auto first = get(c.target);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers["cache-control"], c.cacheControl);
    const std::string etag = first.headers["etag"];
    ASSERT_FALSE(etag.empty());
    for (const std::string& asked : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
      auto again = HttpFetch(port_, "GET", c.target, {{"If-None-Match", asked}});
      EXPECT_EQ(again.status, 304) << asked;
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.headers["etag"], etag);
      EXPECT_EQ(again.headers["cache-control"], c.cacheControl);
    }
    EXPECT_EQ(HttpFetch(port_, "GET", c.target, {{"If-None-Match", "\"other\""}}).status, 200);
  }

  // A changed file has another tag: the old one gets the new content.
  const std::string oldTag = get("/index.html").headers["etag"];
  put(root_ / "index.html", "<!doctype html><title>new</title>");
  auto changed = HttpFetch(port_, "GET", "/index.html", {{"If-None-Match", oldTag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "<!doctype html><title>new</title>");
  EXPECT_NE(changed.headers["etag"], oldTag);

  struct Encoding {
    std::string target, accept;
    bool gzip;
  };
  const std::vector<Encoding> encodings = {
      {"/static/js/app.ab_cd-12.js", "gzip, deflate, br, zstd", true},
      {"/static/js/app.ab_cd-12.js", "GZIP;q=0.5", true},
      {"/static/js/app.ab_cd-12.js", "*", true},
      {"/static/js/app.ab_cd-12.js", "gzip;q=0, br", false},
      {"/static/js/app.ab_cd-12.js", "br", false},
      {"/static/js/app.ab_cd-12.js", "", false},
      {"/page.html", "gzip", true},
      {"/static/media/photo.1234abcd.png", "gzip", false},  // compressed already
      {"/static/css/main.css", "gzip", false},              // too small to gain
  };
  for (const Encoding& e : encodings) {
    SCOPED_TRACE(e.target + " / " + e.accept);
    const std::string plain = contentOf(root_ / e.target.substr(1));
    auto reply = e.accept.empty() ? get(e.target) : HttpFetch(port_, "GET", e.target, {{"Accept-Encoding", e.accept}});
    ASSERT_EQ(reply.status, 200);
    if (e.gzip) {
      EXPECT_EQ(reply.headers["content-encoding"], "gzip");
      EXPECT_LT(reply.body.size(), plain.size() / 4);
      EXPECT_EQ(gunzip(reply.body), plain);
    } else {
      EXPECT_EQ(reply.headers.count("content-encoding"), 0u);
      EXPECT_EQ(reply.body, plain);
    }
    // The answer depends on Accept-Encoding wherever a compressed copy could be sent.
    const bool varies = e.target == "/static/js/app.ab_cd-12.js" || e.target == "/page.html";
    EXPECT_EQ(reply.headers.count("vary"), varies ? 1u : 0u);
    if (varies) EXPECT_EQ(reply.headers["vary"], "Accept-Encoding");
  }

  // The compressed copy has a tag of its own, and revalidates as itself.
  const std::map<std::string, std::string> gzip = {{"Accept-Encoding", "gzip"}};
  auto packed = HttpFetch(port_, "GET", "/page.html", gzip);
  const std::string plainTag = get("/page.html").headers["etag"];
  EXPECT_NE(packed.headers["etag"], plainTag);
  auto gzipAgain = gzip;
  gzipAgain["If-None-Match"] = packed.headers["etag"];
  auto revalidated = HttpFetch(port_, "GET", "/page.html", gzipAgain);
  EXPECT_EQ(revalidated.status, 304);
  EXPECT_EQ(revalidated.headers.count("content-encoding"), 0u);
  EXPECT_EQ(HttpFetch(port_, "GET", "/page.html", {{"If-None-Match", packed.headers["etag"]}}).status, 200);
  // A HEAD tells the compressed length.
  auto head = HttpFetch(port_, "HEAD", "/page.html", gzip);
  EXPECT_EQ(head.headers["content-length"], std::to_string(packed.body.size()));
}

TEST_F(StaticFiles, ServesManyRequestsSideBySideWhileOneConnectionStalls) {
  // A client that connects and never sends holds one task; the others go on.
  int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(stalled, "GET / HT", 8), 8);  // half a request line

  std::vector<testsupport::HttpReply> replies(8);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      clients.emplace_back([&, i] { replies[i] = get(i % 2 ? "/static/js/main.1234abcd.js" : "/listing/"); });
    }
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(replies[i].headers["content-type"],
              i % 2 ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8");
  }
  EXPECT_EQ(replies[1].body, "console.log(1)");
  ::close(stalled);
}

TEST_F(StaticFiles, APathThatNamesNoFileIs404WithoutFallbackToTheIndex) {
  for (const std::string target : {"/missing", "/missing.html", "/static/js/none.js", "/app/missing", "/index.html/",
                                   "/logo.svg/", "/app/index.html/x", "/%2Fetc%2Fpasswd", "//etc/passwd"}) {
    SCOPED_TRACE(target);
    auto reply = get(target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "404 page not found\n");
  }
}

TEST_F(StaticFiles, AFolderWithoutIndexIsListedAndOneWithoutSlashIsRedirected) {
  auto reply = get("/listing/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(reply.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"%3Ctag%3E%26.txt\">&lt;tag&gt;&amp;.txt</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
  EXPECT_NE(get("/listing/sub/").body.find("<a href=\"inner.txt\">inner.txt</a>"), std::string::npos);

  for (auto [target, location] : {std::pair{"/listing", "listing/"}, {"/listing/sub", "sub/"}, {"/app", "app/"}}) {
    SCOPED_TRACE(target);
    auto moved = get(target);
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.headers["location"], location);
  }
}

TEST_F(StaticFiles, NoRequestReachesOutsideTheRoot) {
  for (const std::string target :
       {"/../secret.txt", "/static/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
        "/listing/..%2f..%2fsecret.txt", "/..%5csecret.txt", "/%5c..%5csecret.txt", "/C:/secret.txt", "/C:secret.txt",
        "/secret.txt%00.html", "/%zz", "/%2", "..", "secret.txt", "http://127.0.0.1/../secret.txt", "*"}) {
    SCOPED_TRACE(target);
    auto reply = get(target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body.find("outside the root"), std::string::npos);
  }
}

TEST_F(StaticFiles, SymbolicLinksAreFollowedOnlyWhileTheyStayBelowTheRoot) {
  fs::create_symlink(dir_ / "secret.txt", root_ / "out.txt");
  fs::create_directories(dir_ / "elsewhere");
  put(dir_ / "elsewhere/index.html", "outside the root");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "outdir");
  fs::create_symlink(root_ / "static/css/main.css", root_ / "inner.txt");
  fs::create_directory_symlink("app", root_ / "app2");
  fs::create_symlink("loop", root_ / "loop");
  fs::create_directories(root_ / "leaky");
  fs::create_symlink(dir_ / "secret.txt", root_ / "leaky/index.html");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/out.txt", 404, "404 page not found\n"},
      {"/outdir/", 404, "404 page not found\n"},
      {"/outdir/index.html", 404, "404 page not found\n"},
      {"/outdir", 404, "404 page not found\n"},
      {"/loop", 404, "404 page not found\n"},
      {"/inner.txt", 200, "body{}"},  // a link that stays inside is served
      {"/app2/", 200, "app page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(get("/inner.txt").headers["content-type"], "text/plain; charset=utf-8");  // by the name asked for
  // A folder whose index leads outside is listed, not served its index.
  auto leaky = get("/leaky/");
  EXPECT_EQ(leaky.status, 200);
  EXPECT_EQ(leaky.body.find("outside the root"), std::string::npos);
}

}  // namespace
