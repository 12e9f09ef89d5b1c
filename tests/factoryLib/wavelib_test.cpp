#include "factoryLib/wavelib.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "support/process.hpp"
#include "support/wav.hpp"

using namespace testsupport;

namespace {

// Runs in a fresh working folder with an empty library.
class WaveLibStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("wavelib");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    factoryLib::waveLib = {};
    ASSERT_FALSE(base::LogToFile("log"));
  }
  void TearDown() override {
    base::LogToStderr();
    factoryLib::waveLib = {};
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::string log() const { return base::ReadFile("log").value_or(""); }

  std::string dir_;
  std::filesystem::path old_;
};

// The process's peak resident size so far.
long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

factoryLib::waveSample entry(std::string name, std::uint32_t offset, std::uint32_t length, std::uint32_t rate) {
  factoryLib::waveSample s;
  s.FileName = std::move(name);
  s.Offset = offset;
  s.Length = length;
  s.SampleRate = rate;
  s.LoopType = "no_loop";
  return s;
}

TEST_F(WaveLibStore, WaveFileDataGetPutsTheCanonicalHeaderBeforeTheStoredBytes) {
  const std::string first = Pattern(2048, 1);
  const std::string second = Pattern(3000, 2) + std::string(1096, '\0');
  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, first + second));
  factoryLib::waveLib.WaveSamples = {{entry("a.wav", 0, 2048, 8000), entry("b.wav", 2048, 4096, 22050),
                                      entry("b.wav", 0, 2048, 8000)}};  // a second b.wav: reads use the first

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
  factoryLib::waveLib.WaveSamples = {{entry("a.wav", 0, 4096, 8000)}};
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
  factoryLib::waveLib.WaveSamples = {{entry("huge.wav", 2048, 0xFFFFF800u, 8000)}};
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
                                                     R"("Length":2048,"Preview":[)" + preview + "]}]}"));
  factoryLib::WaveLibResume();
  EXPECT_EQ(factoryLib::waveLib.Size, 2048u);
  EXPECT_EQ(factoryLib::waveLib.CRC, 7u);  // absent: kept
  EXPECT_EQ(factoryLib::waveLib.MaxSize, 9u);
  ASSERT_TRUE(factoryLib::waveLib.WaveSamples);
  ASSERT_EQ(factoryLib::waveLib.WaveSamples->size(), 1u);
  const auto& p = factoryLib::waveLib.WaveSamples->front().Preview;
  EXPECT_EQ(p.front(), 1);
  EXPECT_EQ(p.back(), 100);
  EXPECT_NE(log().find("error reading sample data file: open ./waveLibData"), std::string::npos);
  EXPECT_EQ(log().find("WaveLib resumed"), std::string::npos);

  // A shorter preview fills the rest with zeros.
  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", R"({"WaveSamples":[{"Preview":[5,6]}]})"));
  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, std::string(2048, '\0')));
  factoryLib::WaveLibResume();
  const auto& q = factoryLib::waveLib.WaveSamples->front().Preview;
  EXPECT_EQ(q[0], 5);
  EXPECT_EQ(q[1], 6);
  EXPECT_EQ(q[2], 0);
  EXPECT_EQ(factoryLib::waveLib.WaveSamples->front().FileName, "a.wav");  // decoded over the held entry
  EXPECT_NE(log().find("WaveLib resumed"), std::string::npos);
}

// A delete that stopped between its two renames: the start puts the old data back when the index
// on disk still describes it, and only drops the backup when the new index made it.
TEST_F(WaveLibStore, ResumeFinishesADeleteThatStoppedBetweenItsRenames) {
  const std::string a = Pattern(2048, 1), b = Pattern(4096, 2);
  const std::string oldIndex = R"({"Size":6144,"WaveSamples":[{"FileName":"a.wav","Offset":0,"Length":2048},)"
                               R"({"FileName":"b.wav","Offset":2048,"Length":4096}]})";
  const std::string newIndex = R"({"Size":4096,"WaveSamples":[{"FileName":"b.wav","Offset":0,"Length":4096}]})";
  struct Case {
    const char* name;
    std::string index;
    std::string wantData;
  };
  for (const Case& c : {Case{"index not yet replaced", oldIndex, a + b}, Case{"index replaced", newIndex, b}}) {
    SCOPED_TRACE(c.name);
    factoryLib::waveLib = {};
    ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", c.index));
    ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataPath, b));        // the new data is in place
    ASSERT_FALSE(base::WriteFileAtomic(factoryLib::waveLibDataBackupPath, a + b));  // the old one kept
    factoryLib::WaveLibResume();
    EXPECT_EQ(base::ReadFile(factoryLib::waveLibDataPath).value_or(""), c.wantData);
    EXPECT_FALSE(std::filesystem::exists(factoryLib::waveLibDataBackupPath));
    auto got = factoryLib::WaveFileDataGet("b.wav");
    ASSERT_GE(got.bytes.size(), 44u);
    EXPECT_EQ(got.bytes.substr(44), b);
  }
  EXPECT_NE(log().find("Sample data file restored from an interrupted delete"), std::string::npos);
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
  auto s = entry("a<b>&.wav", 0, 2048, 8000);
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
  factoryLib::waveLib.WaveSamples = {{entry("a.wav", 0, 2048, 8000)}};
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
