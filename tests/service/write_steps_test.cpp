// Every file write of the library commands made to fail, or stopped as a crash would, at each of
// the file layer's calls in turn: each file is then whole old or whole new, the wave library's
// Size is its data file's length, memory agrees with the files, and the page is told what failed.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "factoryLib/wavelib.hpp"
#include "service/command.hpp"
#include "service/libmu.hpp"
#include "service/library.hpp"
#include "soundLib/soundlib.hpp"
#include "support/ask.hpp"
#include "support/file_faults.hpp"
#include "support/records.hpp"
#include "support/service_fixture.hpp"
#include "support/wav.hpp"

using namespace std::chrono_literals;

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;  // name -> content; absent files are not listed

constexpr const char* kLibraryFiles[] = {"waveLib.json", "waveLibData", "slib.json"};

Files libraryFiles() {
  Files files;
  for (const char* name : kLibraryFiles) {
    if (auto text = base::ReadFile(name)) files[name] = *text;
  }
  return files;
}

// What lies in the working folder besides the library files and the log: temporary, staged or
// journal files.
std::vector<std::string> leftovers() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    if (name != "log" && name != "waveLib.json" && name != "waveLibData" && name != "slib.json") names.push_back(name);
  }
  return names;
}

std::string waveImportPayload(const std::string& name, const std::string& sound) {
  return base::json::Encode(factoryLib::PayloadWaveFile{name, base::Base64Encode(Wav(sound))}).value();
}

// One run of a command under a fault, or none.

class WriteSteps : public LibraryServiceFixture {
 protected:
  // The working folder holds exactly `files` and the service has just started over them.
  void startWith(const Files& files) {
    for (const auto& e : fs::directory_iterator(".")) {
      if (e.path().filename() != "log") fs::remove_all(e.path());
    }
    for (const auto& [name, content] : files) ASSERT_FALSE(base::WriteFileAtomic(name, content)) << name;
    nextStart();
  }
  // What a new process of the service does before it answers: the records from the files.
  void nextStart() {
    resetProcessRecords();
    service::loadLibraries();
  }
  // An unfinished change is dealt with as the next commit or start deals with it.
  void recoverAsTheNextChangeWould() {
    std::lock_guard lock(service::libMu);
    ASSERT_FALSE(base::RecoverFiles(factoryLib::libraryJournalPath));
  }

  // Memory is what waveLib.json says, Size is waveLibData's length, and every sample reads back
  // as the sound it was imported from.
  void expectWaveLibraryWhole(const std::map<std::string, std::string>& sounds) {
    factoryLib::WaveLib held;
    ASSERT_FALSE(base::json::DecodeOver(Ask(page(), "getWaveLib"), held));
    factoryLib::WaveLib onDisk;
    ASSERT_FALSE(base::json::DecodeOver(base::ReadFile("waveLib.json").value_or("{}"), onDisk));
    EXPECT_EQ(held, onDisk) << "memory and waveLib.json differ";
    std::error_code ec;
    const auto length = fs::file_size("waveLibData", ec);
    EXPECT_EQ(ec ? 0 : length, held.Size) << "Size is not the data file's length";
    std::uint32_t offset = 0;
    for (const auto& s : held.WaveSamples.value_or(std::vector<factoryLib::waveSample>{})) {
      EXPECT_EQ(s.Offset, offset) << s.FileName;
      offset += s.Length;
      const auto sound = sounds.find(s.FileName);
      ASSERT_NE(sound, sounds.end()) << s.FileName;
      SendCommand(page(), "getWaveFile", s.FileName);
      auto reply = page().Recv(30s);
      ASSERT_TRUE(reply) << reply.error().message();
      factoryLib::WaveFileResponse got;
      ASSERT_FALSE(base::json::DecodeOver(*reply, got));
      const std::string wav = base::Base64Decode(got.Payload).value_or("");
      ASSERT_EQ(wav.size(), 44 + s.Length) << s.FileName;
      EXPECT_EQ(wav.substr(44, sound->second.size()), sound->second) << s.FileName;
    }
    EXPECT_EQ(offset, held.Size);
  }
};

// "waveImport" (the data appended, the index replaced) and "waveDelete" (both replaced), each
// from the same library of two samples and a kit naming the first.
TEST_F(WriteSteps, WaveImportAndDeleteFailedOrStoppedAtEachCall) {
  const std::string a = Pattern(3000, 71), b = Pattern(5000, 72), c = Pattern(4500, 73), d = Pattern(700, 74);
  const std::map<std::string, std::string> sounds = {{"a.wav", a}, {"b.wav", b}, {"c.wav", c}, {"d.wav", d}};
  const std::string kit = R"({"name":"NewLib","version":"1.0","kits":[{"name":"K","pads":[{"keyValue":49,)"
                          R"("Samples":[{"name":"a.wav","velLow":0,"velHi":127,"loop":false}]}]}]})";
  ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("a.wav", a)), "ok");
  ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("b.wav", b)), "ok");
  ASSERT_EQ(Ask(page(), "libSave", kit), "");
  const Files old = libraryFiles();
  const std::string oldLib = Ask(page(), "getLib");

  struct Case {
    const char* command;
    std::string payload;
    std::string layerAfter;  // the kit's layer once the change is made
  };
  const Case cases[] = {
      {"waveImport", waveImportPayload("c.wav", c), "a.wav"},
      {"waveDelete", "a.wav", ""},
  };
  for (const Case& change : cases) {
    SCOPED_TRACE(change.command);
    ASSERT_NO_FATAL_FAILURE(startWith(old));
    long calls = 0;
    {
      FileFaults count;
      ASSERT_EQ(Ask(page(), change.command, change.payload), "ok");
      calls = count.calls();
    }
    const Files changed = libraryFiles();
    ASSERT_NE(changed, old);
    std::string newLib = oldLib;
    if (change.layerAfter.empty()) newLib.replace(newLib.find("a.wav"), 5, "");
    int sawOld = 0, sawNew = 0;
    ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, calls, FaultWays::FailThenCrash, [&](const FileFault& fault) {
      ASSERT_NO_FATAL_FAILURE(startWith(old));
      std::string reply;
      {
        FileFaults faults(fault);
        reply = Ask(page(), change.command, change.payload);
      }
      if (fault.crash) {
        nextStart();
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "left beside the library after the start";
      } else if (fs::exists(factoryLib::libraryJournalPath)) {
        ASSERT_NO_FATAL_FAILURE(recoverAsTheNextChangeWould());
      }
      const Files after = libraryFiles();
      const bool isOld = after == old, isNew = after == changed;
      ASSERT_TRUE(isOld || isNew) << "a mix of the old and the new files; reply " << reply;
      (isOld ? sawOld : sawNew) += 1;
      ASSERT_NO_FATAL_FAILURE(expectWaveLibraryWhole(sounds));
      if (fault.crash) return;
      // The page is told: an unchanged library never reads "ok", and an error says why.
      if (isOld) {
        EXPECT_NE(reply, "ok");
      }
      if (reply != "ok") {
        EXPECT_TRUE(reply.ends_with(": Input/output error")) << reply;
        // "OP PATH: why", PATH one of the library's files, their staged copies, the journal
        // or the folder whose entries were being flushed.
        const std::string path =
            reply.substr(reply.find(' ') + 1, reply.find_first_of(" :", reply.find(' ') + 1) - reply.find(' ') - 1);
        const std::vector<std::string> named = {"./waveLibData",
                                                "waveLib.json",
                                                "./.waveLibData.commit-new",
                                                ".waveLib.json.commit-new",
                                                ".libCommit.json",
                                                ".libCommit.json.new",
                                                "."};
        EXPECT_NE(std::find(named.begin(), named.end(), path), named.end()) << "names no library file: " << reply;
      }
      EXPECT_EQ(Ask(page(), "getLib"), isOld ? oldLib : newLib);
      // And the library takes the next change where its files end.
      ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("d.wav", d)), "ok");
      ASSERT_NO_FATAL_FAILURE(expectWaveLibraryWhole(sounds));
    }));
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
  }
}

// "waveEmpty" removes the data, the index and the kits, in that order: failed or stopped at any
// removal, the library is the old one whole or an empty one, never data the index does not
// cover, and a failure is the reply.
TEST_F(WriteSteps, WaveEmptyFailedOrStoppedAtEachCall) {
  const std::string a = Pattern(3000, 81), b = Pattern(2000, 82), c = Pattern(1500, 83);
  const std::map<std::string, std::string> sounds = {{"a.wav", a}, {"b.wav", b}, {"c.wav", c}};
  ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("a.wav", a)), "ok");
  ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("b.wav", b)), "ok");
  ASSERT_EQ(Ask(page(), "libSave", R"({"name":"L","version":"1.0","kits":[{"name":"K","pads":null}]})"), "");
  const Files old = libraryFiles();
  ASSERT_EQ(old.size(), 3u);
  const std::string oldLib = Ask(page(), "getLib");
  long calls = 0;
  {
    FileFaults count;
    ASSERT_EQ(Ask(page(), "waveEmpty"), "ok");
    calls = count.calls();
  }
  ASSERT_EQ(libraryFiles(), Files{});
  const std::string emptyLib = Ask(page(), "getLib");
  int sawOld = 0, sawHalf = 0, sawEmpty = 0;
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, calls, FaultWays::FailThenCrash, [&](const FileFault& fault) {
    ASSERT_NO_FATAL_FAILURE(startWith(old));
    std::string reply;
    {
      FileFaults faults(fault);
      reply = Ask(page(), "waveEmpty");
    }
    if (fault.crash) nextStart();
    factoryLib::WaveLib held;
    ASSERT_FALSE(base::json::DecodeOver(Ask(page(), "getWaveLib"), held));
    const Files after = libraryFiles();
    const bool kept = held.WaveSamples && !held.WaveSamples->empty();
    if (kept && !after.contains("waveLibData")) {
      // Stopped between the data file and the index: the index is kept, and waits for its data
      // or another "waveEmpty", which the page is told after the list.
      ++sawHalf;
      EXPECT_EQ(after.at("waveLib.json"), old.at("waveLib.json"));
      auto notice = page().Recv();
      service::Command got;
      ASSERT_TRUE(notice && !base::json::DecodeOver(*notice, got));
      EXPECT_EQ(got.command, "waveLibNotice");
      EXPECT_TRUE(got.payload.starts_with("the sample data file ./waveLibData holds 0 bytes")) << got.payload;
      EXPECT_EQ(Ask(page(), "waveImport", waveImportPayload("c.wav", c)), got.payload);
    } else if (kept) {
      ++sawOld;
      std::error_code ec;
      const auto length = fs::file_size("waveLibData", ec);
      EXPECT_EQ(ec ? 0 : length, held.Size) << "Size is not the data file's length";
      EXPECT_EQ(after.at("waveLibData"), old.at("waveLibData"));
      EXPECT_EQ(after.at("waveLib.json"), old.at("waveLib.json"));
      ASSERT_NO_FATAL_FAILURE(expectWaveLibraryWhole(sounds));
    } else {
      ++sawEmpty;
      EXPECT_FALSE(after.contains("waveLibData")) << "data left that no index covers";
    }
    const auto kits = after.find("slib.json");
    EXPECT_EQ(Ask(page(), "getLib"), kits != after.end() ? oldLib : emptyLib);
    if (kits != after.end()) {
      EXPECT_EQ(kits->second, old.at("slib.json"));
    }
    if (!fault.crash) {
      if (after == old) {
        EXPECT_NE(reply, "ok");
      }
      if (reply != "ok") {
        EXPECT_TRUE(reply.starts_with("remove ") && reply.ends_with(": Input/output error")) << reply;
        EXPECT_TRUE(reply.find("waveLibData") != std::string::npos || reply.find("waveLib.json") != std::string::npos ||
                    reply.find("slib.json") != std::string::npos)
            << "names no library file: " << reply;
      }
    }
    // Emptied at last (again, where it stopped half way), the next import starts at 0.
    if (kept && !after.contains("waveLibData")) ASSERT_EQ(Ask(page(), "waveEmpty"), "ok");
    ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("c.wav", c)), "ok");
    ASSERT_NO_FATAL_FAILURE(expectWaveLibraryWhole(sounds));
  }));
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawHalf, 0);
  EXPECT_GT(sawEmpty, 0);
}

// "libSave" replaces slib.json alone. A save that did not reach the file is not acknowledged
// (the page's own time-out tells the user) and the log says what failed.
TEST_F(WriteSteps, LibSaveFailedOrStoppedAtEachCall) {
  const std::string oldLib = R"({"name":"NewLib","version":"1.0","kits":[{"name":"Old","pads":null}]})";
  const std::string newLib = R"({"name":"NewLib","version":"1.0","kits":[{"name":"One","pads":null},)"
                             R"({"name":"Two","pads":null}]})";
  const Files old = {{"slib.json", oldLib}};
  ASSERT_NO_FATAL_FAILURE(startWith(old));
  // The names of the messages that come back for a "libSave" followed by a "getLib", and the
  // library the latter shows; the handler has finished the save once "getLib" is answered.
  auto save = [&](std::vector<std::string>& names) {
    SendCommand(page(), "libSave", newLib);
    SendCommand(page(), "getLib");
    for (;;) {
      auto message = page().Recv(30s);
      if (!message) {
        ADD_FAILURE() << message.error().message();
        return std::string();
      }
      service::Command got;
      EXPECT_FALSE(base::json::DecodeOver(*message, got));
      names.push_back(got.command);
      if (got.command == "getLib") return got.payload;
    }
  };
  long calls = 0;
  {
    FileFaults count;
    std::vector<std::string> names;
    ASSERT_EQ(save(names), newLib);
    ASSERT_EQ(names, (std::vector<std::string>{"libSave", "getLib"}));
    calls = count.calls();
  }
  ASSERT_EQ(libraryFiles(), (Files{{"slib.json", newLib}}));
  int unsaved = 0;
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, calls, FaultWays::FailThenCrash, [&](const FileFault& fault) {
    ASSERT_NO_FATAL_FAILURE(startWith(old));
    const std::size_t logged = LogMessages().size();
    std::vector<std::string> names;
    std::string shown;
    {
      FileFaults faults(fault);
      shown = save(names);
    }
    if (fault.crash) nextStart();
    const std::string onDisk = base::ReadFile("slib.json").value_or("<missing>");
    ASSERT_TRUE(onDisk == oldLib || onDisk == newLib) << onDisk;
    if (fault.crash) {
      EXPECT_EQ(Ask(page(), "getLib"), onDisk);
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      return;
    }
    // The new library stays in memory either way; the next save writes it.
    EXPECT_EQ(shown, newLib);
    const bool acknowledged = names.front() == "libSave";
    if (onDisk == oldLib) {
      ++unsaved;
      EXPECT_FALSE(acknowledged) << "a save that never reached the file was acknowledged";
    }
    if (!acknowledged) {
      bool said = false;
      const std::vector<std::string> messages = LogMessages();
      for (std::size_t i = logged; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        if (m.starts_with("Error writing lib JSON to file: ") && m.ends_with(": Input/output error")) said = true;
      }
      EXPECT_TRUE(said) << "no log line says what failed";
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }));
  EXPECT_GT(unsaved, 0);
}

// The same save when the disk itself refuses: slib.json grows past what may be written.
TEST_F(WriteSteps, LibSaveOnAFullDiskKeepsTheFileAndServing) {
  const std::string oldLib = R"({"name":"NewLib","version":"1.0","kits":null})";
  ASSERT_NO_FATAL_FAILURE(startWith({{"slib.json", oldLib}}));
  std::string kits;
  for (int i = 0; i < 1000; ++i) kits += fmt::format(R"({}{{"name":"Kit {}","pads":null}})", i ? "," : "", i);
  const std::string big = R"({"name":"NewLib","version":"1.0","kits":[)" + kits + "]}";
  ASSERT_GT(big.size(), 16u * 1024);
  std::string shown;
  std::vector<std::string> names;
  {
    FileSizeLimit limit(16 * 1024);
    SendCommand(page(), "libSave", big);
    SendCommand(page(), "getLib");
    for (;;) {
      auto message = page().Recv(30s);
      ASSERT_TRUE(message) << message.error().message();
      service::Command got;
      ASSERT_FALSE(base::json::DecodeOver(*message, got));
      names.push_back(got.command);
      if (got.command == "getLib") break;
    }
  }
  EXPECT_EQ(names, std::vector<std::string>{"getLib"});
  EXPECT_EQ(base::ReadFile("slib.json").value(), oldLib);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(WaitForLogPrefix("Error writing lib JSON to file: write "));
  // Once there is room again the library held is saved.
  EXPECT_EQ(Ask(page(), "libSave", "not json"), "");
  EXPECT_EQ(base::ReadFile("slib.json").value(), big);
}

// The start's move of bytes that no index or journal accounts for (an older build's import cut
// off before its index) to a side file, failed or stopped at each of its calls: whatever the next
// start finds, the library is whole, the data file ends at its Size, and every byte of the tail
// is in a side file; no staged file or journal is left.
TEST_F(WriteSteps, TheUnindexedTailMovedFailedOrStoppedAtEachCall) {
  const std::string a = Pattern(3000, 81), b = Pattern(5000, 82), tail = Pattern(7000, 83);
  ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("a.wav", a)), "ok");
  ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("b.wav", b)), "ok");
  Files long_ = libraryFiles();
  const std::string data = long_.at("waveLibData");
  long_["waveLibData"] += tail;
  const std::string index = long_.at("waveLib.json");
  auto sides = [] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(".")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("waveLibData.unindexed-")) found.push_back(name);
    }
    return found;
  };

  auto startUnder = [&](std::optional<FileFault> fault, long* calls) {
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    for (const auto& [name, content] : long_) ASSERT_FALSE(base::WriteFileAtomic(name, content));
    resetProcessRecords();
    FileFaults faults(fault ? fault->at : -1, fault && fault->crash);
    service::loadLibraries();
    if (calls) *calls = faults.calls();
  };
  long calls = 0;
  ASSERT_NO_FATAL_FAILURE(startUnder(std::nullopt, &calls));
  ASSERT_EQ(sides().size(), 1u);
  ASSERT_GT(calls, 0);
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, calls, FaultWays::FailThenCrash, [&](const FileFault& fault) {
    ASSERT_NO_FATAL_FAILURE(startUnder(fault, nullptr));
    nextStart();
    EXPECT_EQ(base::ReadFile("waveLib.json").value_or("<missing>"), index);
    EXPECT_EQ(base::ReadFile("waveLibData").value_or("<missing>"), data);
    const auto kept = sides();
    ASSERT_FALSE(kept.empty());
    for (const std::string& name : kept) EXPECT_EQ(base::ReadFile(name).value_or("<missing>"), tail) << name;
    std::vector<std::string> rest = leftovers();
    std::erase_if(rest, [](const std::string& n) { return n.starts_with("waveLibData.unindexed-"); });
    EXPECT_EQ(rest, std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(expectWaveLibraryWhole({{"a.wav", a}, {"b.wav", b}}));
  }));
}

// An index the start could not read or decode is not the one held: an import or a delete laid
// over what is held would write over the samples it names. Both refuse, saying why, until a
// start loads the index.
TEST_F(WriteSteps, ChangesWaitForAnIndexTheStartCouldNotLoad) {
  const std::string a = Pattern(3000, 91), b = Pattern(5000, 92), c = Pattern(2000, 93);
  ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("a.wav", a)), "ok");
  ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("b.wav", b)), "ok");
  const Files whole = libraryFiles();
  std::string wrongType = whole.at("waveLib.json");
  wrongType.replace(wrongType.find("\"Size\": 10240"), 14, "\"Size\": \"10240\"");
  // Where the start opens the index, among the file layer's calls.
  long openIndex = -1;
  {
    FileFaults count;
    nextStart();
    const std::string open = "open " + fs::canonical("waveLib.json").string();
    for (std::size_t i = 0; i < count.done().size() && openIndex < 0; ++i) {
      if (count.done()[i] == open) openIndex = static_cast<long>(i);
    }
  }
  ASSERT_GE(openIndex, 0);
  struct Case {
    const char* name;
    std::optional<std::string> index;  // the damaged index, or the whole one read with a failure
    std::string why;
  };
  const Case cases[] = {
      {"no JSON", R"({"Size":10240,)", "the wave library was not loaded: waveLib.json: "},
      {"a Size of the wrong type", wrongType, "the wave library was not loaded: waveLib.json: "},
      {"a read that fails", std::nullopt, "the wave library was not loaded: open waveLib.json: Input/output error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Files damaged = whole;
    if (k.index) damaged["waveLib.json"] = *k.index;
    ASSERT_NO_FATAL_FAILURE(startWith(damaged));
    if (!k.index) {
      FileFaults fault(openIndex);
      nextStart();
    }
    for (const auto& [command, payload] :
         {std::pair{"waveImport", waveImportPayload("c.wav", c)}, std::pair{"waveDelete", std::string("a.wav")}}) {
      const std::string reply = Ask(page(), command, payload);
      EXPECT_TRUE(reply.starts_with(k.why)) << command << ": " << reply;
      EXPECT_EQ(libraryFiles(), damaged) << command;
    }
    // Once the index loads again, so do changes.
    ASSERT_NO_FATAL_FAILURE(startWith(whole));
    ASSERT_EQ(Ask(page(), "waveImport", waveImportPayload("c.wav", c)), "ok");
    ASSERT_NO_FATAL_FAILURE(expectWaveLibraryWhole({{"a.wav", a}, {"b.wav", b}, {"c.wav", c}}));
  }
}

}  // namespace
