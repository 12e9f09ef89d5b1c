#include "factoryLib/wavelib.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "support/errors.hpp"
#include "support/file_faults.hpp"
#include "support/process.hpp"
#include "support/records.hpp"
#include "support/wav.hpp"

using namespace testsupport;
using testsupport::ErrorText;
using testsupport::FaultWays;
using testsupport::FileFault;
using testsupport::ForEachFileFault;

namespace {

// Runs in a fresh working folder with an empty library.
class WaveLibStore : public FreshProcessTest {
 protected:
  WaveLibStore() : FreshProcessTest("wavelib") {}
};

// The process's peak resident size so far.
long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

using testsupport::WaveEntry;

TEST_F(WaveLibStore, WaveFileDataGetPutsTheCanonicalHeaderBeforeTheStoredBytes) {
  const std::string first = Pattern(2048, 1);
  const std::string second = Pattern(3000, 2) + std::string(1096, '\0');
  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, first + second));
  factoryLib::waveLib.WaveSamples = {{WaveEntry("a.wav", 0, 2048, 8000), WaveEntry("b.wav", 2048, 4096, 22050),
                                      WaveEntry("b.wav", 0, 2048, 8000)}};  // a second b.wav: reads use the first

  factoryLib::WaveFile got = factoryLib::WaveFileDataGet("b.wav");
  EXPECT_EQ(got.sampleRate, 22050u);
  ASSERT_EQ(got.bytes.size(), 4140u);
  EXPECT_EQ(got.bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(GetU32(got.bytes, 4), 4132u);
  EXPECT_EQ(got.bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(GetU32(got.bytes, 16), 16u);
  EXPECT_EQ(GetU16(got.bytes, 20), 1);
  EXPECT_EQ(GetU16(got.bytes, 22), 1);
  EXPECT_EQ(GetU32(got.bytes, 24), 22050u);
  EXPECT_EQ(GetU32(got.bytes, 28), 44100u);
  EXPECT_EQ(GetU16(got.bytes, 32), 2);
  EXPECT_EQ(GetU16(got.bytes, 34), 16);
  EXPECT_EQ(got.bytes.substr(36, 4), "data");
  EXPECT_EQ(GetU32(got.bytes, 40), 4096u);
  EXPECT_EQ(got.bytes.substr(44), second);
  EXPECT_EQ(got.bytes.find_first_not_of('\0', 3044), std::string::npos);
  EXPECT_NE(log().find("WaveFile match b.wav"), std::string::npos);
}

TEST_F(WaveLibStore, WaveFileDataGetGivesNothingWhenTheDataIsNotThere) {
  factoryLib::waveLib.WaveSamples = {{WaveEntry("a.wav", 0, 4096, 8000)}};
  EXPECT_EQ(factoryLib::WaveFileDataGet("nope.wav").bytes, "");

  factoryLib::WaveFile missing = factoryLib::WaveFileDataGet("a.wav");
  EXPECT_EQ(missing.bytes, "");
  EXPECT_EQ(missing.sampleRate, 0u);
  EXPECT_NE(log().find("error opening sample data file: open ./waveLibData: No such file or directory"),
            std::string::npos);

  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, std::string(4095, 'x')));  // one byte short
  factoryLib::WaveFile shortFile = factoryLib::WaveFileDataGet("a.wav");
  EXPECT_EQ(shortFile.bytes, "");
  EXPECT_EQ(shortFile.sampleRate, 0u);
  EXPECT_NE(log().find("error reading sample data file: unexpected EOF"), std::string::npos);

  // An edited index claiming nearly 4 GiB: refused from the file's length, nothing allocated.
  factoryLib::waveLib.WaveSamples = {{WaveEntry("huge.wav", 2048, 0xFFFFF800u, 8000)}};
  const long peakBefore = peakKiB();
  EXPECT_EQ(factoryLib::WaveFileDataGet("huge.wav").bytes, "");
  EXPECT_LT(peakKiB() - peakBefore, 256 * 1024);
}

TEST_F(WaveLibStore, ResumeDecodesOverTheHeldIndexAndChecksTheDataFile) {
  factoryLib::waveLib.CRC = 7;
  factoryLib::waveLib.MaxSize = 5;
  std::string preview;
  for (int i = 1; i <= 120; ++i) preview += (i > 1 ? "," : "") + std::to_string(i);
  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", R"({"size":2048,"maxsize":9,"waveSamples":[{"FileName":"a.wav",)"
                                                     R"("Length":2048,"Preview":[)" +
                                                         preview + "]}]}"));
  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, std::string(2048, '\0')));
  factoryLib::WaveLibResume();
  EXPECT_EQ(factoryLib::waveLib.Size, 2048u);
  EXPECT_EQ(factoryLib::waveLib.CRC, 7u);  // absent: kept
  EXPECT_EQ(factoryLib::waveLib.MaxSize, 9u);
  ASSERT_TRUE(factoryLib::waveLib.WaveSamples);
  ASSERT_EQ(factoryLib::waveLib.WaveSamples->size(), 1u);
  const auto& p = factoryLib::waveLib.WaveSamples->front().Preview;
  EXPECT_EQ(p.front(), 1);
  EXPECT_EQ(p.back(), 100);
  EXPECT_NE(log().find("WaveLib resumed"), std::string::npos);

  // A shorter preview fills the rest with zeros.
  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", R"({"WaveSamples":[{"Preview":[5,6]}]})"));
  factoryLib::WaveLibResume();
  const auto& q = factoryLib::waveLib.WaveSamples->front().Preview;
  EXPECT_EQ(q[0], 5);
  EXPECT_EQ(q[1], 6);
  EXPECT_EQ(q[2], 0);
  EXPECT_EQ(factoryLib::waveLib.WaveSamples->front().FileName, "a.wav");  // decoded over the held entry

  // A data file that cannot be read at all: logged, not resumed, and the index is left as it is.
  ASSERT_FALSE(
      base::WriteFileAtomic("waveLib.json", R"({"Size":2048,"WaveSamples":[{"FileName":"a.wav","Length":2048}]})"));
  std::filesystem::remove(factoryLib::waveLibDataPath);
  std::filesystem::create_directories(std::string(factoryLib::waveLibDataPath) + "/x");
  const std::string index = base::ReadFile("waveLib.json").value();
  factoryLib::WaveLibResume();
  EXPECT_NE(log().find("error reading sample data file: read ./waveLibData: Is a directory"), std::string::npos)
      << log();
  EXPECT_EQ(factoryLib::waveLib.WaveSamples->size(), 1u);
  EXPECT_EQ(base::ReadFile("waveLib.json").value(), index);
}

// A folder where the data file should be: its length is no data file's, so nothing may be
// fitted to it, however short it looks beside the index.
TEST_F(WaveLibStore, ResumeFitsNothingToADataFileThatCannotBeRead) {
  const std::string index = R"({"Size":1048576,"WaveSamples":[{"FileName":"a.wav","Offset":0,"Length":1048576}]})";
  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", index));
  std::filesystem::create_directories(std::string(factoryLib::waveLibDataPath) + "/x");
  factoryLib::WaveLibResume();
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"error reading sample data file: read ./waveLibData: Is a directory"}));
  EXPECT_EQ(factoryLib::waveLib.Size, 1048576u);
  ASSERT_TRUE(factoryLib::waveLib.WaveSamples);
  EXPECT_EQ(factoryLib::waveLib.WaveSamples->size(), 1u);
  EXPECT_EQ(base::ReadFile("waveLib.json").value(), index);
}

// Side files that the start made beside the data file, by name, with their bytes.
std::map<std::string, std::string> sideFiles() {
  std::map<std::string, std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("waveLibData.unindexed-")) found["./" + name] = base::ReadFile(name).value_or("<unreadable>");
  }
  return found;
}

std::string shortText(std::uint64_t holds, std::uint64_t needs) {
  return fmt::format(
      "the sample data file ./waveLibData holds {} bytes but the index needs {}: put the file back, or empty the "
      "library",
      holds, needs);
}

// What an import killed between its data and its index, an older build's leftovers, or a data
// file lost or cut short: the start loses nothing of either file. A data file shorter than the
// index leaves the index as it is and refuses changes; bytes past the index's end go to a side
// file.
TEST_F(WaveLibStore, ResumeFitsTheIndexToTheDataFileWithoutLosingAByte) {
  const std::string three = R"({"Size":8192,"WaveSamples":[{"FileName":"a.wav","Offset":0,"Length":2048},)"
                            R"({"FileName":"b.wav","Offset":2048,"Length":4096},)"
                            R"({"FileName":"c.wav","Offset":6144,"Length":2048}]})";
  const std::string data = Pattern(8192, 3);
  const std::string tail = Pattern(3000, 4);
  struct Case {
    const char* name;
    std::string index;
    std::optional<std::string> data;  // nothing: no data file
    std::uint32_t size;
    std::optional<std::string> dataAfter;  // what the data file holds afterwards
    std::string side;                      // the side file's bytes; "" for none
    std::string refusal;                   // waveLibNotLoaded's text
    std::vector<std::string> readable;     // samples that read back whole
    std::vector<std::string> lines;        // "SIDE" stands for the side file's name
  };
  const Case cases[] = {
      {"whole", three, data, 8192, data, "", "", {"a.wav", "b.wav", "c.wav"}, {"WaveLib resumed"}},
      {"a tail past Size",
       three,
       data + tail,
       8192,
       data,
       tail,
       "",
       {"a.wav", "b.wav", "c.wav"},
       {"Moved 3000 bytes past the end of the wave index from ./waveLibData to SIDE", "WaveLib resumed"}},
      {"no data file",
       three,
       std::nullopt,
       8192,
       std::nullopt,
       "",
       shortText(0, 8192),
       {},
       {"error reading sample data file: open ./waveLibData: No such file or directory", shortText(0, 8192)}},
      {"cut inside b.wav",
       three,
       data.substr(0, 5000),
       8192,
       data.substr(0, 5000),
       "",
       shortText(5000, 8192),
       {"a.wav"},
       {shortText(5000, 8192), "WaveLib resumed"}},
      {"Size short of its last sample",
       R"({"Size":2048,"WaveSamples":[{"FileName":"a.wav","Offset":0,"Length":2048},)"
       R"({"FileName":"b.wav","Offset":2048,"Length":4096}]})",
       data,
       6144,
       data.substr(0, 6144),
       data.substr(6144),
       "",
       {"a.wav", "b.wav"},
       {"WaveLib size 2048 set to 6144, the end of its last sample",
        "Moved 2048 bytes past the end of the wave index from ./waveLibData to SIDE", "WaveLib resumed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factoryLib::waveLib = {};
    for (const auto& [name, bytes] : sideFiles()) std::filesystem::remove(name);
    ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", c.index));
    std::filesystem::remove(factoryLib::waveLibDataPath);
    if (c.data) {
      ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, *c.data));
    }
    ASSERT_FALSE(base::LogToFile("log"));  // a fresh log per case
    factoryLib::WaveLibResume();

    EXPECT_EQ(factoryLib::waveLib.Size, c.size);
    EXPECT_EQ(factoryLib::waveLib.WaveSamples.value_or(std::vector<factoryLib::waveSample>{}).size(),
              c.index.find("c.wav") != std::string::npos ? 3u : 2u);
    std::optional<std::string> dataAfter;
    if (std::filesystem::exists(factoryLib::waveLibDataPath))
      dataAfter = base::ReadFile(factoryLib::waveLibDataPath).value();
    EXPECT_EQ(dataAfter, c.dataAfter);
    const auto sides = sideFiles();
    EXPECT_EQ(sides.size(), c.side.empty() ? 0u : 1u);
    const std::string sideName = sides.empty() ? "" : sides.begin()->first;
    if (!c.side.empty() && !sides.empty()) {
      EXPECT_EQ(sides.begin()->second, c.side);
    }
    EXPECT_EQ(factoryLib::waveLibNotLoaded.message(), c.refusal);
    EXPECT_FALSE(std::filesystem::exists(factoryLib::libraryJournalPath));
    // The index on disk says what memory holds: left as it was, or with its Size mended.
    factoryLib::WaveLib onDisk;
    ASSERT_FALSE(base::json::DecodeOver(base::ReadFile("waveLib.json").value(), onDisk));
    EXPECT_EQ(onDisk, factoryLib::waveLib);
    std::vector<std::string> lines = c.lines;
    for (std::string& line : lines) {
      if (auto at = line.find("SIDE"); at != std::string::npos) line.replace(at, 4, sideName);
    }
    EXPECT_EQ(logMessages(), lines);
    // Every sample the data holds reads back from its own place; the others read empty.
    for (const auto& e : factoryLib::waveLib.WaveSamples.value_or(std::vector<factoryLib::waveSample>{})) {
      const bool readable = std::ranges::find(c.readable, e.FileName) != c.readable.end();
      const std::string got = factoryLib::WaveFileDataGet(e.FileName).bytes;
      if (readable) {
        EXPECT_EQ(got.substr(std::min<std::size_t>(44, got.size())), data.substr(e.Offset, e.Length)) << e.FileName;
      } else {
        EXPECT_EQ(got, "") << e.FileName;
      }
    }
  }
}

// While the data file is short, imports and deletes are refused with what to do, and nothing
// is written; putting the file back, or emptying the library, ends it.
TEST_F(WaveLibStore, AShortDataFileRefusesChangesUntilItIsBackOrTheLibraryIsEmptied) {
  const std::string a = Pattern(3000, 11), b = Pattern(5000, 12), c = Pattern(1000, 13);
  ASSERT_FALSE(factoryLib::WaveFileImport("a.wav", base::Base64Encode(Wav(a))));
  ASSERT_FALSE(factoryLib::WaveFileImport("b.wav", base::Base64Encode(Wav(b))));
  const std::string index = base::ReadFile("waveLib.json").value();
  const std::string data = base::ReadFile(factoryLib::waveLibDataPath).value();
  const std::string refusal = shortText(0, 10240);

  struct Change {
    const char* what;
    std::function<base::Error()> run;
  };
  const Change changes[] = {
      {"import", [&] { return factoryLib::WaveFileImport("c.wav", base::Base64Encode(Wav(c))); }},
      {"delete", [&] { return factoryLib::WaveSampleDelete("a.wav"); }},
  };
  ASSERT_EQ(std::rename(factoryLib::waveLibDataPath, "moved"), 0);
  factoryLib::waveLib = {};
  factoryLib::WaveLibResume();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    EXPECT_EQ(ErrorText(change.run()), refusal);
    EXPECT_EQ(base::ReadFile("waveLib.json").value(), index);
    EXPECT_FALSE(std::filesystem::exists(factoryLib::waveLibDataPath));
    EXPECT_EQ(factoryLib::waveLib.WaveSamples->size(), 2u);
  }
  // Looking again while it is still away changes nothing.
  factoryLib::WaveLibRecheckDataFile();
  EXPECT_EQ(factoryLib::waveLibNotLoaded.message(), refusal);

  // Put back while running: the next look ends the refusal, and both changes work.
  ASSERT_EQ(std::rename("moved", factoryLib::waveLibDataPath), 0);
  factoryLib::WaveLibRecheckDataFile();
  EXPECT_FALSE(factoryLib::waveLibNotLoaded);
  for (const Change& change : changes) EXPECT_FALSE(change.run()) << change.what;
  EXPECT_EQ(factoryLib::WaveFileDataGet("b.wav").bytes.substr(44, b.size()), b);
  EXPECT_EQ(factoryLib::WaveFileDataGet("c.wav").bytes.substr(44, c.size()), c);

  // Gone again at the next start, then emptied: the library takes imports from nothing.
  std::filesystem::remove(factoryLib::waveLibDataPath);
  factoryLib::waveLib = {};
  factoryLib::WaveLibResume();
  EXPECT_TRUE(factoryLib::waveLibNotLoaded);
  ASSERT_FALSE(factoryLib::WaveLibEmpty());
  EXPECT_FALSE(factoryLib::waveLibNotLoaded);
  ASSERT_FALSE(factoryLib::WaveFileImport("c.wav", base::Base64Encode(Wav(c))));
  EXPECT_EQ(factoryLib::waveLib.Size, 2048u);
  EXPECT_EQ(factoryLib::WaveFileDataGet("c.wav").bytes.substr(44, c.size()), c);
}

// Moving an unindexed tail aside, stopped at any step of the file layer, then the next start:
// every byte is still in the data file or in a side file, and the data file ends at Size.
TEST_F(WaveLibStore, MovingAnUnindexedTailStoppedAtAnyStepLosesNoByte) {
  const std::string index = R"({"Size":4096,"WaveSamples":[{"FileName":"a.wav","Offset":0,"Length":4096}]})";
  const std::string data = Pattern(4096, 21), tail = Pattern(7000, 22);
  auto startOver = [&] {
    for (const auto& [name, bytes] : sideFiles()) std::filesystem::remove(name);
    ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", index));
    ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, data + tail));
    factoryLib::waveLib = {};
  };
  long steps = 0;
  startOver();
  {
    FileFaults count;
    factoryLib::WaveLibResume();
    steps = count.calls();
  }
  ASSERT_GT(steps, 4);
  ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, steps + 1, FaultWays::Crash, [&](const FileFault& fault) {
    startOver();
    {
      FileFaults crash(fault);
      factoryLib::WaveLibResume();
    }
    factoryLib::waveLib = {};
    ASSERT_FALSE(base::RecoverFiles(factoryLib::libraryJournalPath));
    factoryLib::WaveLibResume();
    EXPECT_EQ(base::ReadFile(factoryLib::waveLibDataPath).value(), data);
    const auto sides = sideFiles();
    ASSERT_FALSE(sides.empty());
    for (const auto& [name, bytes] : sides) EXPECT_EQ(bytes, tail) << name;
    EXPECT_EQ(base::ReadFile("waveLib.json").value(), index);
    EXPECT_FALSE(factoryLib::waveLibNotLoaded);
  }));
}

// An import or a delete stopped after any number of the file layer's calls, then the next start
// (recovery, then loading): the library is the one before or the one after, never a mix.
TEST_F(WaveLibStore, ImportAndDeleteStoppedAtAnyStepLeaveTheOldOrTheNewLibrary) {
  // a takes one block, b four: deleting a moves b down in four steps of a's length.
  const std::string a = Pattern(1500, 5), b = Pattern(7000, 6), c = Pattern(2500, 7);
  auto startOver = [&] {
    factoryLib::waveLib = {};
    std::filesystem::remove(factoryLib::waveLibDataPath);
    std::filesystem::remove(factoryLib::waveLibJsonPath);
    ASSERT_FALSE(factoryLib::WaveFileImport("a.wav", base::Base64Encode(Wav(a))));
    ASSERT_FALSE(factoryLib::WaveFileImport("b.wav", base::Base64Encode(Wav(b))));
  };
  auto nextStart = [&] {
    factoryLib::waveLib = {};
    ASSERT_FALSE(base::RecoverFiles(factoryLib::libraryJournalPath));
    factoryLib::WaveLibResume();
  };
  // The names in the library, each checked against its sound.
  auto library = [&] {
    std::string names;
    const std::map<std::string, std::string> sounds = {{"a.wav", a}, {"b.wav", b}, {"c.wav", c}};
    std::uint32_t offset = 0;
    for (const auto& e : factoryLib::waveLib.WaveSamples.value_or(std::vector<factoryLib::waveSample>{})) {
      names += e.FileName + " ";
      EXPECT_EQ(e.Offset, offset);
      offset += e.Length;
      const std::string& sound = sounds.at(e.FileName);
      EXPECT_EQ(factoryLib::WaveFileDataGet(e.FileName).bytes.substr(44, sound.size()), sound) << e.FileName;
    }
    EXPECT_EQ(offset, factoryLib::waveLib.Size);
    EXPECT_EQ(std::filesystem::file_size(factoryLib::waveLibDataPath), factoryLib::waveLib.Size);
    return names;
  };
  const struct {
    const char* what;
    std::function<base::Error()> change;
    std::string before, after;
  } changes[] = {
      {"import", [&] { return factoryLib::WaveFileImport("c.wav", base::Base64Encode(Wav(c))); }, "a.wav b.wav ",
       "a.wav b.wav c.wav "},
      {"delete of the first", [&] { return factoryLib::WaveSampleDelete("a.wav"); }, "a.wav b.wav ", "b.wav "},
      {"delete of the last (a cut)", [&] { return factoryLib::WaveSampleDelete("b.wav"); }, "a.wav b.wav ", "a.wav "},
  };
  for (const auto& change : changes) {
    long steps = 0;
    startOver();
    {
      FileFaults count;
      ASSERT_FALSE(change.change()) << change.what;
      steps = count.calls();
    }
    bool sawNew = false;
    SCOPED_TRACE(change.what);
    ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, steps + 1, FaultWays::Crash, [&](const FileFault& fault) {
      startOver();
      {
        FileFaults crash(fault);
        (void)change.change();
      }
      nextStart();
      const std::string got = library();
      EXPECT_TRUE(got == change.before || got == change.after) << got;
      if (got == change.after) sawNew = true;
      if (sawNew) {
        EXPECT_EQ(got, change.after) << "the old library again after the new one";
      }
      // Either way the library takes changes again.
      EXPECT_FALSE(factoryLib::WaveFileImport("d.wav", base::Base64Encode(Wav(Pattern(100, 8)))));
    }));
    EXPECT_TRUE(sawNew);

    // One call failed alone: memory is the old library or the new, and so are the files, at
    // once and after the next start.
    ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, steps, FaultWays::Fail, [&](const FileFault& fault) {
      startOver();
      base::Error err;
      {
        FileFaults fail(fault);
        err = change.change();
      }
      const factoryLib::WaveLib held = factoryLib::waveLib;
      const std::string got = library();
      EXPECT_EQ(got, err ? got : change.after);
      EXPECT_TRUE(got == change.before || got == change.after) << got << err.message();
      nextStart();
      EXPECT_EQ(library(), got) << err.message();
      EXPECT_EQ(factoryLib::waveLib, held) << "the next start reads another library than memory held";
    }));
  }
}

// The index is put together from each entry's kept text; whatever the changes between two
// writes, the text is the encoder's, byte for byte.
TEST_F(WaveLibStore, TheIndexTextIsTheEncodersWhateverChangedBefore) {
  auto entry = [](const std::string& name, std::uint32_t offset, std::uint32_t length, int loud) {
    factoryLib::waveSample s = WaveEntry(name, offset, length, 44100);
    s.LoopType = "no_loop";
    s.LoopEnd = length - 7;
    for (int i = 0; i < factoryLib::wavePreviewPoints; ++i) s.Preview[static_cast<std::size_t>(i)] = (i * loud) % 256;
    return s;
  };
  auto lib = [](std::vector<factoryLib::waveSample> samples) {
    factoryLib::WaveLib l;
    l.MaxSize = factoryLib::waveLibMaxSize;
    for (auto& s : samples) {
      s.Offset = l.Size;
      l.Size += s.Length;
    }
    l.WaveSamples = std::move(samples);
    return l;
  };
  const auto a = entry("kick.wav", 0, 2048, 3), b = entry("snare <b> & \"c\".wav", 0, 4096, 5),
             c = entry("h\u00e9 hat\n.wav", 0, 6144, 7), d = entry("", 0, 2048, 0);
  factoryLib::WaveLib odd = lib({a, b});
  odd.CRC = 0xFFFFFFFF;
  odd.Size = 4'294'967'295u;
  odd.MaxSize = 0;
  // In order, each one after the one before, as imports and deletes would leave them.
  const std::vector<std::pair<const char*, factoryLib::WaveLib>> steps = {
      {"never filled", factoryLib::WaveLib{0, 0, factoryLib::waveLibMaxSize, std::nullopt}},
      {"one entry", lib({a})},
      {"one imported", lib({a, b})},
      {"another imported", lib({a, b, c})},
      {"the same entry twice", lib({a, b, c, c})},
      {"the first deleted", lib({b, c, c})},
      {"one in the middle deleted", lib({b, c})},
      {"an empty name, preview of zeros", lib({b, c, d})},
      {"the last deleted", lib({b, c})},
      {"all deleted", lib({})},
      {"another library read in", lib({c, d, a})},
      {"its preview changed",
       [&] {
         auto l = lib({c, d, a});
         (*l.WaveSamples)[1].Preview[99] = 255;
         return l;
       }()},
      {"its name changed",
       [&] {
         auto l = lib({c, d, a});
         (*l.WaveSamples)[2].FileName = "kick2.wav";
         return l;
       }()},
      {"numbers at their limits", odd},
      {"never filled again", factoryLib::WaveLib{}},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second pass starts from texts of the first
    for (const auto& [what, l] : steps) {
      SCOPED_TRACE(what);
      auto got = factoryLib::WaveLibIndexText(l);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, base::json::EncodeIndent(l).value());
    }
  }
  // What is written to the file, after imports and deletes through the library itself.
  ASSERT_FALSE(factoryLib::WaveFileImport("x.wav", base::Base64Encode(Wav(Pattern(3000, 1)))));
  ASSERT_FALSE(factoryLib::WaveFileImport("y & z.wav", base::Base64Encode(Wav(Pattern(5000, 2)))));
  ASSERT_FALSE(factoryLib::WaveFileImport("w.wav", base::Base64Encode(Wav(Pattern(100, 3)))));
  ASSERT_FALSE(factoryLib::WaveSampleDelete("x.wav"));
  EXPECT_EQ(base::ReadFile(factoryLib::waveLibJsonPath).value(), base::json::EncodeIndent(factoryLib::waveLib).value());
  ASSERT_FALSE(factoryLib::WaveFileImport("x.wav", base::Base64Encode(Wav(Pattern(3000, 1)))));
  EXPECT_EQ(base::ReadFile(factoryLib::waveLibJsonPath).value(), base::json::EncodeIndent(factoryLib::waveLib).value());
}

TEST_F(WaveLibStore, ResumeWithoutIndexOrWithBadIndexKeepsTheLibrary) {
  factoryLib::waveLib.Size = 4096;
  factoryLib::WaveLibResume();
  EXPECT_EQ(factoryLib::waveLib.Size, 4096u);
  EXPECT_NE(log().find("error reading sample manifest file: open waveLib.json: No such file or directory"),
            std::string::npos);

  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", R"({"Size":1,)"));
  factoryLib::WaveLibResume();
  EXPECT_EQ(factoryLib::waveLib.Size, 4096u);
  EXPECT_NE(log().find("error unmarshaling JSON: "), std::string::npos);
}

TEST_F(WaveLibStore, WriteSampleLibToFileWritesTheIndentedForm) {
  factoryLib::waveLib.Size = 2048;
  factoryLib::waveLib.MaxSize = factoryLib::waveLibMaxSize;
  auto s = WaveEntry("a<b>&.wav", 0, 2048, 8000);
  s.LoopEnd = 2000;
  s.Preview[0] = 255;
  factoryLib::waveLib.WaveSamples = {{s}};
  factoryLib::WriteSampleLibToFile();
  std::string expected =
      "{\n  \"Size\": 2048,\n  \"CRC\": 0,\n  \"MaxSize\": 213909504,\n  \"WaveSamples\": [\n    {\n"
      "      \"FileName\": \"a\\u003cb\\u003e\\u0026.wav\",\n      \"Length\": 2048,\n"
      "      \"LoopType\": \"no_loop\",\n      \"LoopStart\": 0,\n      \"LoopEnd\": 2000,\n"
      "      \"SampleRate\": 8000,\n      \"Offset\": 0,\n      \"Preview\": [\n        255";
  for (int i = 1; i < 100; ++i) expected += ",\n        0";
  expected += "\n      ]\n    }\n  ]\n}";
  EXPECT_EQ(base::ReadFile("waveLib.json").value(), expected);

  factoryLib::waveLib.WaveSamples.emplace();  // emptied, not never filled
  factoryLib::WriteSampleLibToFile();
  EXPECT_EQ(base::ReadFile("waveLib.json").value(),
            "{\n  \"Size\": 2048,\n  \"CRC\": 0,\n  \"MaxSize\": 213909504,\n  \"WaveSamples\": []\n}");
}

TEST_F(WaveLibStore, EmptyResetsAndRemovesBothFiles) {
  factoryLib::waveLib.Size = 2048;
  factoryLib::waveLib.CRC = 3;
  factoryLib::waveLib.WaveSamples = {{WaveEntry("a.wav", 0, 2048, 8000)}};
  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", "{}"));
  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, std::string(2048, 'x')));
  factoryLib::WaveLibEmpty();
  EXPECT_EQ(factoryLib::waveLib, (factoryLib::WaveLib{0, 0, factoryLib::waveLibMaxSize, std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists("waveLib.json"));
  EXPECT_FALSE(std::filesystem::exists("waveLibData"));
  factoryLib::WaveLibEmpty();  // nothing left to remove: still fine
  EXPECT_NE(log().find("WaveLib empty"), std::string::npos);
}

}  // namespace

namespace {

// Runs `body` in a child process whose working folder is a fresh tmpfs of `bytes`, in a mount
// namespace of its own; what it returns is the child's report ("" when all went as expected).
// Nothing when this machine gives no mount namespace.
std::optional<std::string> onSmallDisk(std::size_t bytes, const std::function<std::string()>& body) {
  const std::string report = (std::filesystem::current_path() / "report").string();
  const std::string mountPoint = (std::filesystem::current_path() / "small").string();
  std::filesystem::create_directories(mountPoint);
  std::filesystem::remove(report);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    auto finish = [&](const std::string& text, int code) {
      std::ofstream(report) << text;
      ::_exit(code);
    };
    const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (::unshare(flags) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0 ||
        ::chdir(mountPoint.c_str()) != 0) {
      finish("", 77);
    }
    finish(body(), 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
  return base::ReadFile(report).value_or("no report");
}

std::uint64_t freeBytes() {
  struct statvfs st {};
  ::statvfs(".", &st);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

// With 100 KB free on its disk, a library of 700 KB still deletes its first sample (the bytes
// after it move within the data file; a rewrite of the whole file would need 600 KB more).
TEST_F(WaveLibStore, ADeleteWorksOnADiskWithLittleRoomLeft) {
  const auto got = onSmallDisk(1 << 20, [] {
    std::string out;  // what went wrong
    std::map<std::string, std::string> sounds;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "s" + std::to_string(i) + ".wav";
      sounds[name] = Pattern(118'000, static_cast<unsigned>(i + 1));
      if (base::Error err = factoryLib::WaveFileImport(name, base::Base64Encode(Wav(sounds[name]))))
        return "import " + name + ": " + err.message();
    }
    // Everything but 100 KB taken by another file.
    const std::uint64_t room = freeBytes();
    if (room < 100'000) return std::string("the disk is too small for the test");
    if (base::Error err = base::WriteFileAtomic("filler", std::string(room - 100'000, 'f')))
      return "filler: " + err.message();
    if (base::Error err = factoryLib::WaveSampleDelete("s0.wav")) {
      return "delete with " + std::to_string(freeBytes() / 1000) + " KB free: " + err.message();
    }
    // The rest read back from their new places, and the files agree with memory.
    for (const auto& s : factoryLib::waveLib.WaveSamples.value()) {
      if (factoryLib::WaveFileDataGet(s.FileName).bytes.substr(44, sounds[s.FileName].size()) != sounds[s.FileName])
        out += s.FileName + " reads wrong; ";
    }
    if (factoryLib::waveLib.WaveSamples->size() != 5) out += "not five samples left; ";
    if (std::filesystem::file_size(factoryLib::waveLibDataPath) != factoryLib::waveLib.Size) out += "size differs; ";
    if (base::ReadFile(factoryLib::waveLibJsonPath).value() != base::json::EncodeIndent(factoryLib::waveLib).value())
      out += "index differs; ";
    if (std::filesystem::exists(factoryLib::libraryJournalPath)) out += "journal left; ";
    return out;
  });
  if (!got) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(*got, "");
}
