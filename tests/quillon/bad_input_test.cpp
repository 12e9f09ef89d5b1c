// Bad input against the running program, one row at a time: after each row the process is
// alive, its memory has not followed what the input announced, and a fresh page is answered.
// A row may prepare the working folder before the start and leave connections open while the
// process is checked.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "factoryLib/wavelib.hpp"
#include "support/ask.hpp"
#include "support/firmware.hpp"
#include "support/logfile.hpp"
#include "support/own_child.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using testsupport::Ask;
using testsupport::Child;
using testsupport::Eventually;
using testsupport::RawWsClient;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUnknown = R"({"error":"Unknown command"})";
constexpr long kMaxGrowthKiB = 256 << 10;  // far below what the rows announce

// The resident memory of a process in KiB, -1 when it is gone.
long residentKiB(pid_t pid) { return testsupport::ProcStatusKiB(pid, "VmRSS:"); }

struct Running {
  std::string workdir;                             // the program's working folder
  std::string outside;                             // a folder beside it, outside everything the program serves
  std::vector<std::unique_ptr<RawWsClient>> held;  // kept open while the process is checked
  std::vector<WsClient> pages;
  pid_t pid = -1;  // the program's

  std::vector<std::string> logMessages() const { return testsupport::LogMessagesIn(workdir + "/log"); }
  bool logged(const std::string& prefix) const {
    return Eventually(
        [&] {
          for (const auto& m : logMessages()) {
            if (m.starts_with(prefix)) return true;
          }
          return false;
        },
        5000ms);
  }
};

struct Row {
  std::string name;
  std::function<void(const std::string& workdir)> prepare;  // before the start; may be empty
  std::function<void(Running&)> act;                        // with the row's own checks
};

// A frame whose header announces `length` bytes, followed by `sent` of them: the program answers
// with close code 1009 while the connection is still open.
std::function<void(Running&)> announcing(std::uint64_t length, std::string sent) {
  return [=](Running& r) {
    auto raw = RawWsClient::Connect(8888);
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_FALSE(raw->Write(RawWsClient::FrameHeader(2, true, length) + sent));
    auto code = raw->CloseCode(5000ms);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 1009);
    r.held.push_back(std::make_unique<RawWsClient>(std::move(*raw)));
  };
}

// The "waveImport" payload of a small valid sample.
std::string importPayload(const std::string& name, unsigned seed) {
  const std::string wav = testsupport::Wav(testsupport::Pattern(4096, seed));
  return base::json::Encode(factoryLib::PayloadWaveFile{name, base::Base64Encode(wav)}).value();
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"a frame announcing 2^40 bytes", {}, announcing(1ull << 40, "")},
      {"a frame announcing 4,000,000,000 bytes, three sent", {}, announcing(4'000'000'000ull, "abc")},
      {"the message null",
       {},
       [](Running& r) {
         auto page = WsClient::Connect(8888);
         ASSERT_TRUE(page);
         ASSERT_FALSE(page->Send("null"));
         EXPECT_TRUE(page->Drain(500ms).empty());
         EXPECT_TRUE(r.logged("Error unmarshalling command: "));
         r.pages.push_back(std::move(*page));
       }},
      {"a symbolic link from the served folder to a file outside it",
       {},
       [](Running& r) {
         ASSERT_TRUE(Eventually([] { return testsupport::HttpGet(3000, "/").first == 200; }, 10000ms));
         ASSERT_EQ(testsupport::ListenerNotOf(r.pid, 3000), "");
         std::ofstream(r.outside + "/secret.txt") << "outside the page";
         fs::create_symlink(r.outside + "/secret.txt", r.workdir + "/build/build/leak.txt");
         fs::create_directory_symlink(r.outside, r.workdir + "/build/build/leakdir");
         for (const char* target : {"/leak.txt", "/leakdir/secret.txt", "/leakdir/"}) {
           auto [status, body] = testsupport::HttpGet(3000, target);
           EXPECT_EQ(status, 404) << target;
           EXPECT_EQ(body.find("outside the page"), std::string::npos) << target;
         }
       }},
      {"a libSave holding a lone surrogate escape",
       {},
       [](Running& r) {
         auto page = WsClient::Connect(8888);
         ASSERT_TRUE(page);
         // What a browser's JSON.stringify writes for a name holding half of a surrogate pair.
         EXPECT_EQ(Ask(*page, "libSave", R"({"name":"Kit \ud800","version":"1","kits":[]})"), "");
         EXPECT_EQ(base::ReadFile(r.workdir + "/slib.json").value_or("missing"),
                   "{\"name\":\"Kit \xef\xbf\xbd\",\"version\":\"1\",\"kits\":[]}");
         EXPECT_NE(Ask(*page, "getLib").find("Kit \xef\xbf\xbd"), std::string::npos);
         r.pages.push_back(std::move(*page));
       }},
      {"a waveImport whose file name holds a lone surrogate escape",
       {},
       [](Running& r) {
         auto page = WsClient::Connect(8888);
         ASSERT_TRUE(page);
         // The payload is decoded again from a repaired copy; the sample, larger than the
         // allocator keeps mapped once freed, must not be read from that copy after it is gone.
         const std::string wav = testsupport::Wav(testsupport::Pattern(9'000'000, 3));
         const std::string payload = R"({"fileName":"Kick \ud800.wav","data":")" + base::Base64Encode(wav) + "\"}";
         EXPECT_EQ(Ask(*page, "waveImport", payload), "ok");
         const std::string lib = Ask(*page, "getWaveLib");
         EXPECT_NE(lib.find("Kick \xef\xbf\xbd.wav"), std::string::npos) << lib.substr(0, 200);
         EXPECT_NE(lib.find("\"LoopEnd\":9000000"), std::string::npos) << lib.substr(0, 400);
         r.pages.push_back(std::move(*page));
       }},
      {"a stored firmware version file that is not a version record",
       [](const std::string& workdir) {
         std::ofstream(workdir + "/fws/tarvo/tarvoFw.json", std::ios::trunc) << "[\"Build\", 7, {\"FwVer\": \"x\"";
       },
       [](Running& r) {
         EXPECT_TRUE(r.logged("failed to parse local version: "));
         // Read as all zero: the images of the stored package are still loaded.
         EXPECT_TRUE(r.logged("Remote version: { 0  0 0 0 0 0 0 0 0 0 0}"));
         EXPECT_TRUE(r.logged("Successfully unzipped 5 files to RAM file system"));
       }},
      {"an index whose sample data file is missing",
       [](const std::string& workdir) {
         std::ofstream(workdir + "/waveLib.json")
             << R"({"Size":8192,"CRC":0,"MaxSize":0,"WaveSamples":[{"FileName":"lost.wav","Length":8192,)"
             << R"("LoopType":"no_loop","LoopStart":0,"LoopEnd":0,"SampleRate":8000,"Offset":0,"Preview":null}]})";
       },
       [](Running& r) {
         const std::string refusal =
             "the sample data file ./waveLibData holds 0 bytes but the index needs 8192: put the file back, or "
             "empty the library";
         EXPECT_TRUE(r.logged(refusal));
         auto page = WsClient::Connect(8888);
         ASSERT_TRUE(page);
         // Kept, and changes refused until the library is emptied.
         EXPECT_EQ(Ask(*page, "waveImport", importPayload("a.wav", 1)), refusal);
         EXPECT_EQ(Ask(*page, "waveEmpty"), "ok");
         EXPECT_EQ(Ask(*page, "waveImport", importPayload("a.wav", 1)), "ok");
         EXPECT_EQ(Ask(*page, "waveImport", importPayload("b.wav", 2)), "ok");
         EXPECT_EQ(Ask(*page, "waveDelete", "a.wav"), "ok");
         const std::string lib = Ask(*page, "getWaveLib");
         EXPECT_EQ(lib.find("lost.wav"), std::string::npos) << lib;
         EXPECT_NE(lib.find("b.wav"), std::string::npos) << lib;
         r.pages.push_back(std::move(*page));
       }},
  };
  return table;
}

class BadInput : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BadInput, LeavesTheProgramRunningWithItsMemoryBounded) {
  const Row& row = rows()[GetParam()];
  const testsupport::TempDir tmp("badinput");
  const std::string& dir = tmp.path();
  Running r{.workdir = dir + "/work", .outside = dir + "/outside", .held = {}, .pages = {}, .pid = -1};
  fs::create_directories(r.workdir);
  fs::create_directories(r.outside);
  testsupport::StoreFirmwarePackage(r.workdir);
  if (row.prepare) row.prepare(r.workdir);
  {
    Child child(QUILLON_BIN, {"--headless", "--no-browser", "--workdir", r.workdir}, dir);
    auto first = testsupport::ConnectToChild(child, 8888, 10000ms);
    ASSERT_TRUE(first) << child.Stderr();
    r.pid = child.Pid();
    const long before = residentKiB(child.Pid());

    row.act(r);

    EXPECT_TRUE(child.Running()) << row.name << "\n" << child.Stderr();
    const long after = residentKiB(child.Pid());
    EXPECT_LT(after - before, kMaxGrowthKiB) << row.name << ": " << before << " KiB, then " << after << " KiB";
    r.held.clear();
    r.pages.clear();

    // The rest of the service goes on.
    auto page = WsClient::Connect(8888);
    ASSERT_TRUE(page) << row.name;
    // What the rows' pages changed is told to the others first.
    auto answer = [](WsClient& c) {
      for (;;) {
        std::string m = c.Recv().value_or("none");
        if (!m.starts_with(R"({"command":"libChanged",)")) return m;
      }
    };
    ASSERT_FALSE(page->Send(R"({"command":"nope"})"));
    EXPECT_EQ(answer(*page), kUnknown) << row.name;
    ASSERT_FALSE(first->Send(R"({"command":"nope"})"));
    EXPECT_EQ(answer(*first), kUnknown) << row.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char c : rows()[info.param].name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
