// The library commands through a real WebSocket client, and the files they leave.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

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
#include "support/workdir.hpp"

using namespace std::chrono_literals;

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEmptyLib = R"({"name":"","version":"","kits":null})";
constexpr const char* kEmptyWaveLib = R"({"Size":0,"CRC":0,"MaxSize":213909504,"WaveSamples":null})";

std::string importWav(WsClient& c, const std::string& name, const std::string& wav) {
  return Ask(c, "waveImport", base::json::Encode(factoryLib::PayloadWaveFile{name, base::Base64Encode(wav)}).value());
}

factoryLib::WaveLib waveLibOf(WsClient& c) {
  factoryLib::WaveLib lib;
  EXPECT_FALSE(base::json::DecodeOver(Ask(c, "getWaveLib"), lib));
  return lib;
}

// The WAV file the service gives back for `name`, decoded; empty when none.
std::string waveFileOf(WsClient& c, const std::string& name) {
  SendCommand(c, "getWaveFile", name);
  auto reply = c.Recv(30s);
  if (!reply) {
    ADD_FAILURE() << reply.error().message();
    return "";
  }
  factoryLib::WaveFileResponse got;
  EXPECT_FALSE(base::json::DecodeOver(*reply, got));
  EXPECT_EQ(got.Command, "getWaveFile");
  EXPECT_EQ(got.FileName, name);
  return base::Base64Decode(got.Payload).value_or("<bad base64>");
}

std::string fileText(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

std::uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

std::vector<std::string> folderEntries() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LibraryService : public LibraryServiceFixture {
 protected:
  WsClient& client() { return page(); }

  // Memory, waveLib.json and waveLibData agree, and every sample reads back as imported.
  void expectConsistent(const std::map<std::string, std::string>& sounds) {
    const factoryLib::WaveLib lib = waveLibOf(client());
    factoryLib::WaveLib onDisk;
    EXPECT_FALSE(base::json::DecodeOver(fileText("waveLib.json"), onDisk));
    EXPECT_EQ(onDisk, lib);
    EXPECT_EQ(fileSize("waveLibData"), lib.Size);
    std::uint32_t offset = 0;
    std::size_t count = 0;
    for (const auto& s : lib.WaveSamples.value_or(std::vector<factoryLib::waveSample>{})) {
      EXPECT_EQ(s.Offset, offset) << s.FileName;
      offset += s.Length;
      ++count;
      auto sound = sounds.find(s.FileName);
      ASSERT_NE(sound, sounds.end()) << s.FileName;
      const std::string wav = waveFileOf(client(), s.FileName);
      ASSERT_EQ(wav.size(), 44 + s.Length) << s.FileName;
      EXPECT_EQ(wav.substr(44, sound->second.size()), sound->second) << s.FileName;
      EXPECT_EQ(wav.find_first_not_of('\0', 44 + sound->second.size()), std::string::npos) << s.FileName;
    }
    EXPECT_EQ(offset, lib.Size);
    EXPECT_EQ(count, sounds.size());
  }
};

TEST_F(LibraryService, EmptyLibrariesAnswerWithExactPayloads) {
  ASSERT_FALSE(client().Send(R"({"command":"getLib"})"));
  EXPECT_EQ(client().Recv().value_or(""),
            R"({"command":"getLib","payload":"{\"name\":\"\",\"version\":\"\",\"kits\":null}"})");
  EXPECT_EQ(Ask(client(), "getWaveLib"), kEmptyWaveLib);
  // The key is matched without regard to case.
  ASSERT_FALSE(client().Send(R"({"Command":"getLib","payload":"ignored"})"));
  EXPECT_EQ(client().Recv().value_or(""),
            R"({"command":"getLib","payload":"{\"name\":\"\",\"version\":\"\",\"kits\":null}"})");
}

TEST_F(LibraryService, LibSaveDecodesOverTheHeldLibraryAndWritesIt) {
  // Five kits whose pads use the lower-case key "samples".
  std::string kits;
  for (int k = 0; k < 5; ++k) {
    kits += fmt::format(
        R"({}{{"name":"Kit{}","pads":[{{"keyValue":49,"samples":[{{"name":"k{}.wav","velLow":0,"velHi":60,"loop":true}},{{"name":"","velLow":61,"velHi":127,"loop":false}}]}}]}})",
        k ? "," : "", k, k);
  }
  const std::string five = R"({"name":"NewLib","version":"1.0","kits":[)" + kits + "]}";
  ASSERT_FALSE(client().Send(base::json::Encode(service::Command{"libSave", five}).value()));
  EXPECT_EQ(client().Recv().value_or(""), R"({"command":"libSave","payload":""})");
  const std::string saved = Ask(client(), "getLib");
  EXPECT_NE(saved.find(R"("Samples":[{"name":"k0.wav","velLow":0,"velHi":60,"loop":true})"), std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("\"samples\""), std::string::npos);
  EXPECT_EQ(fileText("slib.json"), saved);
  EXPECT_TRUE(WaitForLog("Received payload: " + five));

  // Two kits: the list shortens; a missing "loop" or "name" keeps what that position held.
  Ask(client(), "libSave",
      R"({"kits":[{"pads":[{"Samples":[{"name":"x.wav","velLow":1,"velHi":2}]}]},{"name":"Second"}]})");
  soundLib::SLib lib;
  ASSERT_FALSE(base::json::DecodeOver(Ask(client(), "getLib"), lib));
  ASSERT_TRUE(lib.Kits);
  ASSERT_EQ(lib.Kits->size(), 2u);
  EXPECT_EQ(lib.Name, "NewLib");
  EXPECT_EQ((*lib.Kits)[0].Name, "Kit0");
  const auto& layers = *(*(*lib.Kits)[0].Pads)[0].Samples;
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0], (soundLib::SLibSample{"x.wav", 1, 2, true}));
  EXPECT_EQ((*lib.Kits)[1].Name, "Second");
  EXPECT_EQ((*lib.Kits)[1].Pads->size(), 1u);

  // A wrong-typed value is skipped, the rest applied, saved and acknowledged.
  EXPECT_EQ(Ask(client(), "libSave", R"({"name":false,"version":"2.0"})"), "");
  ASSERT_FALSE(base::json::DecodeOver(Ask(client(), "getLib"), lib));
  EXPECT_EQ(lib.Name, "NewLib");
  EXPECT_EQ(lib.Version, "2.0");
  const std::string before = fileText("slib.json");
  EXPECT_NE(before.find(R"("version":"2.0")"), std::string::npos);

  // Not JSON at all: nothing changes, the old library is written again and acknowledged.
  fs::remove("slib.json");
  ASSERT_FALSE(client().Send(base::json::Encode(service::Command{"libSave", R"({"name":"broken",)"}).value()));
  EXPECT_EQ(client().Recv().value_or(""), R"({"command":"libSave","payload":""})");
  EXPECT_EQ(fileText("slib.json"), before);
  EXPECT_EQ(Ask(client(), "getLib"), before);
  EXPECT_TRUE(WaitForLogPrefix("Error unmarshalling payload params: ", 5000ms, 2));
  EXPECT_TRUE(WaitForLog(R"({"command":"libSave","payload":""})", 5000ms, 4));
}

// Browsers write a string cut inside a surrogate pair with a lone escape: it is saved as U+FFFD
// rather than the whole library being dropped while the page hears it was saved.
TEST_F(LibraryService, LibSaveWithALoneSurrogateEscapeSavesItAsAReplacementCharacter) {
  ASSERT_FALSE(client().Send(R"({"command":"libSave","payload":"{\"name\":\"Kit \\ud83d\",\"version\":\"1\"}"})"));
  EXPECT_EQ(client().Recv().value_or(""), R"({"command":"libSave","payload":""})");
  soundLib::SLib lib;
  ASSERT_FALSE(base::json::DecodeOver(Ask(client(), "getLib"), lib));
  EXPECT_EQ(lib.Name, "Kit \xef\xbf\xbd");
  EXPECT_EQ(lib.Version, "1");
  EXPECT_EQ(fileText("slib.json"), R"({"name":"Kit )"
                                   "\xef\xbf\xbd"
                                   R"(","version":"1","kits":null})");
}

TEST_F(LibraryService, StartLoadsBothLibrariesAndSetsTheShownCapacity) {
  std::string preview;
  for (int i = 1; i <= 120; ++i) preview += (i > 1 ? "," : "") + std::to_string(i);
  ASSERT_FALSE(base::WriteFileAtomic(
      "waveLib.json",
      R"({"Size":2048,"CRC":77,"MaxSize":5,"WaveSamples":[{"FileName":"a.wav","Length":2048,"LoopType":"no_loop","LoopEnd":2000,"SampleRate":8000,"Preview":[)" +
          preview + "]}]}"));
  ASSERT_FALSE(base::WriteFileAtomic("waveLibData", Pattern(2048, 9)));
  ASSERT_FALSE(base::WriteFileAtomic("slib.json", R"({"name":"Disk","kits":[]})"));
  resetProcessRecords();
  service::loadLibraries();

  std::string first100;
  for (int i = 1; i <= 100; ++i) first100 += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(
      Ask(client(), "getWaveLib"),
      R"({"Size":2048,"CRC":77,"MaxSize":213909504,"WaveSamples":[{"FileName":"a.wav","Length":2048,"LoopType":"no_loop","LoopStart":0,"LoopEnd":2000,"SampleRate":8000,"Offset":0,"Preview":[)" +
          first100 + "]}]}");
  EXPECT_EQ(Ask(client(), "getLib"), R"({"name":"Disk","version":"","kits":[]})");
  EXPECT_EQ(waveFileOf(client(), "a.wav").substr(44), Pattern(2048, 9));
  EXPECT_TRUE(WaitForLog("WaveLib resumed"));
  EXPECT_TRUE(WaitForLog("SoundLib resumed"));
}

TEST_F(LibraryService, ImportStoresWholeBlocksAndReadsBackWithTheCanonicalHeader) {
  const std::string a = Pattern(3000, 1);
  EXPECT_EQ(importWav(client(), "a.wav", Wav(a)), "ok");
  const std::string b = Pattern(3002, 2);  // declared 3001 with its fill byte present
  EXPECT_EQ(importWav(client(), "b.wav", Riff(FmtChunk({.rate = 44100}) + Chunk("data", b, 3001))), "ok");

  factoryLib::WaveLib lib = waveLibOf(client());
  EXPECT_EQ(lib.Size, 8192u);
  ASSERT_TRUE(lib.WaveSamples);
  ASSERT_EQ(lib.WaveSamples->size(), 2u);
  const auto& ea = (*lib.WaveSamples)[0];
  EXPECT_EQ(ea.FileName, "a.wav");
  EXPECT_EQ(ea.Length, 4096u);
  EXPECT_EQ(ea.LoopType, "no_loop");
  EXPECT_EQ(ea.LoopStart, 0);
  EXPECT_EQ(ea.LoopEnd, 3000);
  EXPECT_EQ(ea.SampleRate, 22050u);
  EXPECT_EQ(ea.Offset, 0u);
  const auto& eb = (*lib.WaveSamples)[1];
  EXPECT_EQ(eb.Length, 4096u);
  EXPECT_EQ(eb.LoopEnd, 3002);
  EXPECT_EQ(eb.SampleRate, 44100u);
  EXPECT_EQ(eb.Offset, 4096u);
  EXPECT_EQ(fileText("waveLibData"), a + std::string(1096, '\0') + b + std::string(1094, '\0'));
  const std::string index = fileText("waveLib.json");
  EXPECT_TRUE(index.starts_with(
      "{\n  \"Size\": 8192,\n  \"CRC\": 0,\n  \"MaxSize\": 213909504,\n  \"WaveSamples\": [\n    {\n      \"FileName\": \"a.wav\",\n"))
      << index;
  EXPECT_TRUE(index.ends_with("\n      ]\n    }\n  ]\n}")) << index;

  const std::string wav = waveFileOf(client(), "a.wav");
  ASSERT_EQ(wav.size(), 4140u);
  EXPECT_EQ(wav.substr(0, 16), "RIFF" + std::string(wav.substr(4, 4)) + "WAVEfmt ");
  EXPECT_EQ(GetU32(wav, 4), 4132u);
  EXPECT_EQ(GetU16(wav, 22), 1);
  EXPECT_EQ(GetU32(wav, 24), 22050u);
  EXPECT_EQ(GetU32(wav, 28), 44100u);
  EXPECT_EQ(GetU16(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(GetU32(wav, 40), 4096u);
  EXPECT_EQ(wav.substr(44, 3000), a);
  EXPECT_EQ(wav.find_first_not_of('\0', 3044), std::string::npos);

  // A name not in the library is answered too, with nothing in it.
  ASSERT_FALSE(client().Send(R"({"command":"getWaveFile","payload":"nope.wav"})"));
  EXPECT_EQ(client().Recv().value_or(""), R"({"command":"getWaveFile","fileName":"nope.wav","payload":""})");
}

TEST_F(LibraryService, LogLinesQuoteAtMostFourKibibytesOfAPayload) {
  // Every command whose log lines name what the page sent, with a name longer than the quote.
  const std::string name = std::string(6000, 'n') + ".wav";
  EXPECT_EQ(importWav(client(), name, Wav(Pattern(3000, 4))), "ok");
  EXPECT_EQ(waveFileOf(client(), name).size(), 44 + 4096u);
  EXPECT_EQ(Ask(client(), "waveDelete", name), "ok");
  EXPECT_EQ(Ask(client(), "waveDelete", name), "wave sample " + name + " not found");  // the reply is whole
  SendCommand(client(), "setDeviceMode", name);
  SendCommand(client(), name);
  EXPECT_EQ(client().Recv().value_or(""), R"({"error":"Unknown command"})");

  const std::string quoted = fmt::format("{} ... ({} bytes)", name.substr(0, 4096), name.size());
  for (const std::string& line :
       {"WaveFileImport " + quoted, "WaveFile match " + quoted, "Deleting wave file: " + quoted,
        "WaveSampleDelete wave sample " + quoted + " not found", "setDeviceMode:  " + quoted,
        "Unknown command: " + quoted}) {
    EXPECT_TRUE(WaitForLog(line)) << line.substr(0, 40);
  }
  for (const auto& m : LogMessages()) EXPECT_LE(m.size(), 4096u + 100) << m.substr(0, 60);
}

TEST_F(LibraryService, RefusedImportsAnswerTheReasonAndChangeNothing) {
  struct Case {
    const char* what;
    std::string wav;
    std::string reply;
  };
  const std::string sound = Pattern(3000, 3);
  std::string cut = Wav(sound);
  cut.resize(cut.size() - 10);
  const std::vector<Case> cases = {
      {"stereo", Wav(sound, {.channels = 2}), "invalid number of channels: 2"},
      {"float", Wav(sound, {.format = 3, .bits = 32}), "invalid audio format: 3"},
      {"not RIFF", "just some text", "invalid audio format: 0"},
      {"no data chunk", Riff(FmtChunk() + Chunk("LIST", "info")), "Data chunk is not found"},
      {"empty data", Wav(""), "invalid data size: 0"},
      {"data cut short", cut, "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(importWav(client(), "x.wav", c.wav), c.reply) << c.what;
  EXPECT_EQ(Ask(client(), "waveImport", R"({"fileName":"y.wav","data":"not*base64"})"), "illegal base64 data");
  EXPECT_EQ(Ask(client(), "getWaveLib"), kEmptyWaveLib);
  EXPECT_FALSE(fs::exists("waveLibData"));
  EXPECT_FALSE(fs::exists("waveLib.json"));
  EXPECT_TRUE(WaitForLog("Error checking wave file x.wav: invalid number of channels: 2"));
  EXPECT_TRUE(WaitForLog("Error reading wave data x.wav: unexpected EOF"));
  EXPECT_TRUE(WaitForLog("error reading format: invalid RIFF header"));
  EXPECT_TRUE(WaitForLog("Error decoding base64 data: illegal base64 data"));

  // A payload that is no PayloadWaveFile is only logged.
  ASSERT_FALSE(client().Send(R"({"command":"waveImport","payload":"[1,2]"})"));
  EXPECT_TRUE(client().Drain(300ms).empty());
  EXPECT_TRUE(WaitForLogPrefix("Error unmarshalling payload params: "));

  // 8-bit mono is stored byte for byte.
  const std::string bytes8 = Pattern(2500, 4);
  EXPECT_EQ(importWav(client(), "eight.wav", Wav(bytes8, {.rate = 11025, .bits = 8})), "ok");
  expectConsistent({{"eight.wav", bytes8}});
}

TEST_F(LibraryService, LengthLimitCountsStoredBlocks) {
  // Accepted by the check, but its 20,000,768 stored bytes are over the limit.
  EXPECT_EQ(importWav(client(), "big.wav", Wav(std::string(19'999'000, '\x01'))),
            "wave file length limit exceeded: current=0 + new=20000768 > limit=20000000");
  EXPECT_TRUE(WaitForLog("Wave file length limit exceeded: current=0 + new=20000768 > limit=20000000"));
  EXPECT_FALSE(fs::exists("waveLibData"));

  const std::string ten(10'000'000, '\x02');
  EXPECT_EQ(importWav(client(), "one.wav", Wav(ten)), "ok");
  EXPECT_EQ(importWav(client(), "two.wav", Wav(ten)),
            "wave file length limit exceeded: current=10000384 + new=10000384 > limit=20000000");
  EXPECT_EQ(waveLibOf(client()).Size, 10'000'384u);
  EXPECT_EQ(fileSize("waveLibData"), 10'000'384u);
}

TEST_F(LibraryService, SecondImportOfANameIsRefused) {
  const std::string a = Pattern(3000, 5);
  EXPECT_EQ(importWav(client(), "a.wav", Wav(a)), "ok");
  EXPECT_EQ(importWav(client(), "a.wav", Wav(Pattern(5000, 6))), "Wave file 'a.wav' already exists in library");
  // Names compare byte for byte.
  EXPECT_EQ(importWav(client(), "A.wav", Wav(Pattern(100, 7))), "ok");
  expectConsistent({{"a.wav", a}, {"A.wav", Pattern(100, 7)}});
}

TEST_F(LibraryService, PreviewScalesTheLoudestWindowTo255) {
  EXPECT_EQ(importWav(client(), "silent.wav", Wav(std::string(5000, '\0'))), "ok");
  // 20,480 bytes: 10,240 samples in 100 windows of 102; the last 40 samples are not looked at.
  std::vector<std::int16_t> values(10240, 100);
  for (std::size_t i = 99 * 102; i < 100 * 102; ++i) values[i] = static_cast<std::int16_t>(i % 2 ? 1000 : -1000);
  for (std::size_t i = 100 * 102; i < values.size(); ++i) values[i] = 30000;
  EXPECT_EQ(importWav(client(), "loud.wav", Wav(Samples16(values))), "ok");

  factoryLib::WaveLib lib = waveLibOf(client());
  ASSERT_EQ(lib.WaveSamples.value().size(), 2u);
  EXPECT_EQ((*lib.WaveSamples)[0].Preview, (std::array<std::int32_t, 100>{}));
  std::array<std::int32_t, 100> loud;
  loud.fill(25);  // 100 / 1000 * 255 = 25.5, cut toward zero
  loud[99] = 255;
  EXPECT_EQ((*lib.WaveSamples)[1].Preview, loud);
}

TEST_F(LibraryService, DeleteClosesTheGapAndEmptiesTheLayersThatNamedIt) {
  const std::string a = Pattern(4096, 11), b = Pattern(5000, 12), c = Pattern(100, 13);
  for (const auto& [name, sound] : {std::pair{"a.wav", a}, {"b.wav", b}, {"c.wav", c}}) {
    EXPECT_EQ(importWav(client(), name, Wav(sound)), "ok");
  }
  Ask(client(), "libSave",
      R"({"name":"L","kits":[{"name":"K","pads":[{"Samples":[{"name":"a.wav"},{"name":"b.wav"}]},{"Samples":[{"name":"a.wav"}]}]}]})");
  const std::string slibBefore = fileText("slib.json");

  EXPECT_EQ(Ask(client(), "waveDelete", "a.wav"), "ok");
  factoryLib::WaveLib lib = waveLibOf(client());
  EXPECT_EQ(lib.Size, 6144u + 2048u);
  ASSERT_EQ(lib.WaveSamples.value().size(), 2u);
  EXPECT_EQ((*lib.WaveSamples)[0].FileName, "b.wav");
  EXPECT_EQ((*lib.WaveSamples)[0].Offset, 0u);
  EXPECT_EQ((*lib.WaveSamples)[1].Offset, 6144u);
  EXPECT_EQ(fileText("waveLibData"), b + std::string(1144, '\0') + c + std::string(1948, '\0'));
  expectConsistent({{"b.wav", b}, {"c.wav", c}});
  EXPECT_TRUE(WaitForLog("Deleting wave file: a.wav"));
  EXPECT_TRUE(WaitForLog("WaveSampleDelete 0 offset 0 length 4096"));

  soundLib::SLib slib;
  ASSERT_FALSE(base::json::DecodeOver(Ask(client(), "getLib"), slib));
  const auto& pads = *(*slib.Kits)[0].Pads;
  EXPECT_EQ((*pads[0].Samples)[0].Name, "");
  EXPECT_EQ((*pads[0].Samples)[1].Name, "b.wav");
  EXPECT_EQ((*pads[1].Samples)[0].Name, "");
  EXPECT_EQ(fileText("slib.json"), slibBefore);  // until the next libSave

  // An unknown name changes nothing.
  const std::string data = fileText("waveLibData"), index = fileText("waveLib.json");
  EXPECT_EQ(Ask(client(), "waveDelete", "nope.wav"), "wave sample nope.wav not found");
  EXPECT_TRUE(WaitForLog("WaveSampleDelete wave sample nope.wav not found"));
  EXPECT_EQ(fileText("waveLibData"), data);
  EXPECT_EQ(fileText("waveLib.json"), index);

  // The last one leaves an emptied list, written as [].
  EXPECT_EQ(Ask(client(), "waveDelete", "b.wav"), "ok");
  EXPECT_EQ(Ask(client(), "waveDelete", "c.wav"), "ok");
  EXPECT_EQ(Ask(client(), "getWaveLib"), R"({"Size":0,"CRC":0,"MaxSize":213909504,"WaveSamples":[]})");
  EXPECT_EQ(fileSize("waveLibData"), 0u);
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"log", "slib.json", "waveLib.json", "waveLibData"}));
}

TEST_F(LibraryService, WaveEmptyLeavesNoLibraryFiles) {
  EXPECT_EQ(importWav(client(), "a.wav", Wav(Pattern(3000, 21))), "ok");
  Ask(client(), "libSave", R"({"name":"L","kits":[{"name":"K"}]})");
  EXPECT_EQ(Ask(client(), "waveEmpty"), "ok");
  EXPECT_EQ(Ask(client(), "getWaveLib"), kEmptyWaveLib);
  EXPECT_EQ(Ask(client(), "getLib"), kEmptyLib);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"log"});
  EXPECT_TRUE(WaitForLog("WaveLib empty"));

  const std::string again = Pattern(3000, 22);
  EXPECT_EQ(importWav(client(), "b.wav", Wav(again)), "ok");
  expectConsistent({{"b.wav", again}});
}

// Every other page hears of each change of a library, once, and the page that made it does not
// (its reply says so); commands that change nothing tell nobody.
TEST_F(LibraryService, OtherPagesAreToldOfEachChangeOfALibrary) {
  WsClient other = Connect();
  ASSERT_TRUE(WaitForClients(2));
  const std::string sound = R"({"command":"libChanged","payload":"sound"})";
  const std::string wave = R"({"command":"libChanged","payload":"wave"})";
  // Each step's messages for the other page, then a save's to mark the step's end: a message a
  // step should not have sent would come before it (each page's messages keep their order).
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> told;
  };
  const std::vector<Step> steps = {
      {"a save",
       [&] {
         Ask(client(), "libSave", R"({"name":"L","kits":[{"name":"K","pads":[{"Samples":[{"name":"a.wav"}]}]}]})");
       },
       {sound}},
      {"an import", [&] { EXPECT_EQ(importWav(client(), "a.wav", Wav(Pattern(3000, 31))), "ok"); }, {wave}},
      {"a refused import", [&] { EXPECT_NE(importWav(client(), "a.wav", Wav(Pattern(3000, 32))), "ok"); }, {}},
      {"a delete of an unknown name", [&] { EXPECT_NE(Ask(client(), "waveDelete", "nope.wav"), "ok"); }, {}},
      {"a delete", [&] { EXPECT_EQ(Ask(client(), "waveDelete", "a.wav"), "ok"); }, {wave, sound}},
      {"reads",
       [&] {
         Ask(client(), "getLib");
         Ask(client(), "getWaveLib");
       },
       {}},
      {"an empty", [&] { EXPECT_EQ(Ask(client(), "waveEmpty"), "ok"); }, {wave, sound}},
  };
  for (const Step& step : steps) {
    step.run();
    Ask(client(), "libSave", "{}");
    std::vector<std::string> got;
    for (;;) {
      auto message = other.Recv();
      ASSERT_TRUE(message) << step.what << ": " << message.error().message();
      if (got.size() == step.told.size()) {
        EXPECT_EQ(*message, sound) << step.what << ": the end mark";
        break;
      }
      got.push_back(*message);
    }
    EXPECT_EQ(got, step.told) << step.what;
  }
  // The page that asked got only its replies: its next message is the next reply.
  EXPECT_EQ(Ask(client(), "getLib"), kEmptyLib);
  // A save from the other page is told to the first.
  Ask(other, "libSave", "{}");
  EXPECT_EQ(client().Recv().value_or(""), sound);
}

// ---- failures: Size stays the data file's length and every Offset points at its own data

TEST_F(LibraryService, ImportWhoseIndexCannotBeWrittenIsUndone) {
  const std::string a = Pattern(3000, 31), b = Pattern(7000, 32);
  EXPECT_EQ(importWav(client(), "a.wav", Wav(a)), "ok");
  const factoryLib::WaveLib before = waveLibOf(client());
  const std::string index = fileText("waveLib.json");
  // A folder in the index's place: the new index cannot replace it.
  fs::remove("waveLib.json");
  fs::create_directories("waveLib.json/keep");

  const std::string reply = importWav(client(), "b.wav", Wav(b));
  EXPECT_NE(reply, "ok");
  EXPECT_NE(reply.find("waveLib.json"), std::string::npos) << reply;
  EXPECT_TRUE(WaitForLogPrefix("error writing waveLib to JSON file: "));
  EXPECT_EQ(waveLibOf(client()), before);
  EXPECT_EQ(fileSize("waveLibData"), before.Size);

  fs::remove_all("waveLib.json");
  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", index));
  EXPECT_EQ(importWav(client(), "b.wav", Wav(b)), "ok");
  expectConsistent({{"a.wav", a}, {"b.wav", b}});
}

TEST_F(LibraryService, ImportWhoseDataCannotBeWrittenIsUndone) {
  const std::string a = Pattern(3000, 41), b = Pattern(200'000, 42);
  EXPECT_EQ(importWav(client(), "a.wav", Wav(a)), "ok");
  const factoryLib::WaveLib before = waveLibOf(client());
  std::string reply;
  {
    FileSizeLimit limit(64 * 1024);
    reply = importWav(client(), "b.wav", Wav(b));
  }
  EXPECT_NE(reply.find("File too large"), std::string::npos) << reply;
  EXPECT_EQ(waveLibOf(client()), before);
  EXPECT_EQ(fileSize("waveLibData"), before.Size);
  EXPECT_EQ(importWav(client(), "b.wav", Wav(b)), "ok");
  expectConsistent({{"a.wav", a}, {"b.wav", b}});
}

TEST_F(LibraryService, ImportCutsAnUnindexedTailAndRefusesAShortDataFile) {
  const std::string a = Pattern(3000, 51), b = Pattern(3000, 52), c = Pattern(3000, 53);
  EXPECT_EQ(importWav(client(), "a.wav", Wav(a)), "ok");
  // The rest of an append that never reached the index.
  {
    std::ofstream tail("waveLibData", std::ios::binary | std::ios::app);
    tail << Pattern(10000, 54);  // longer than what the next import writes over it
  }
  EXPECT_EQ(importWav(client(), "b.wav", Wav(b)), "ok");
  expectConsistent({{"a.wav", a}, {"b.wav", b}});

  fs::resize_file("waveLibData", 6000);
  const std::string index = fileText("waveLib.json");
  const factoryLib::WaveLib before = waveLibOf(client());
  EXPECT_EQ(importWav(client(), "c.wav", Wav(c)),
            "sample data file holds 6000 bytes, fewer than the library's size 8192");
  EXPECT_EQ(Ask(client(), "waveDelete", "a.wav"),
            "sample data file holds 6000 bytes, fewer than the library's size 8192");
  EXPECT_EQ(waveLibOf(client()), before);
  EXPECT_EQ(fileText("waveLib.json"), index);
  EXPECT_EQ(fileSize("waveLibData"), 6000u);

  // No data file at all under a non-empty index: refused, and none is made up.
  fs::remove("waveLibData");
  EXPECT_EQ(importWav(client(), "c.wav", Wav(c)), "open ./waveLibData: No such file or directory");
  EXPECT_TRUE(
      WaitForLog("Error opening sample data file for appending: open ./waveLibData: No such file or directory"));
  EXPECT_FALSE(fs::exists("waveLibData"));
  EXPECT_EQ(waveLibOf(client()), before);
}

// A data file lost, cut short, or longer than the index says: the next start keeps every byte
// of both files. Short, it refuses changes with what to do and tells the page after its list;
// put back or emptied, changes work again; a tail goes to a side file.
TEST_F(LibraryService, StartKeepsTheLibraryWhateverItsDataFileHolds) {
  const std::string a = Pattern(3000, 71), b = Pattern(3000, 72), c = Pattern(3000, 73), d = Pattern(3000, 74);
  for (const auto& [name, sound] : {std::pair{"a.wav", a}, {"b.wav", b}})
    EXPECT_EQ(importWav(client(), name, Wav(sound)), "ok");
  auto restart = [&] {
    resetProcessRecords();
    service::loadLibraries();
  };
  // The list, then the notice that must follow it (or none: the next reply is the probe's).
  auto listAndNotice = [&] {
    const std::string list = Ask(client(), "getWaveLib");
    SendCommand(client(), "getLib");
    auto next = client().Recv(30s);
    service::Command got;
    EXPECT_TRUE(next && !base::json::DecodeOver(*next, got));
    std::string notice;
    if (got.command == "waveLibNotice") {
      notice = got.payload;
      auto lib = client().Recv(30s);
      EXPECT_TRUE(lib && lib->find("\"getLib\"") != std::string::npos);
    } else {
      EXPECT_EQ(got.command, "getLib");
    }
    return std::pair{list, notice};
  };
  const std::string index = fileText("waveLib.json");
  const std::string refusal =
      "the sample data file ./waveLibData holds 0 bytes but the index needs 8192: put the file back, or empty the "
      "library";

  ASSERT_EQ(std::rename("waveLibData", "elsewhere"), 0);  // a moved file, a disk not mounted
  restart();
  auto [list, notice] = listAndNotice();
  factoryLib::WaveLib shown;
  ASSERT_FALSE(base::json::DecodeOver(list, shown));
  EXPECT_EQ(shown.Size, 8192u);
  EXPECT_EQ(shown.WaveSamples.value_or(std::vector<factoryLib::waveSample>{}).size(), 2u);
  EXPECT_EQ(notice, refusal);
  EXPECT_EQ(importWav(client(), "c.wav", Wav(c)), refusal);
  EXPECT_EQ(Ask(client(), "waveDelete", "a.wav"), refusal);
  EXPECT_EQ(waveFileOf(client(), "a.wav"), "");
  EXPECT_EQ(fileText("waveLib.json"), index);
  EXPECT_FALSE(fs::exists("waveLibData"));

  ASSERT_EQ(std::rename("elsewhere", "waveLibData"), 0);  // back while the service runs
  EXPECT_EQ(importWav(client(), "c.wav", Wav(c)), "ok");
  EXPECT_EQ(listAndNotice().second, "");
  expectConsistent({{"a.wav", a}, {"b.wav", b}, {"c.wav", c}});

  const std::string tail = Pattern(5000, 75);  // bytes of an older build's import, never indexed
  {
    std::ofstream out("waveLibData", std::ios::binary | std::ios::app);
    out << tail;
  }
  restart();
  std::vector<std::string> sides;
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().starts_with("waveLibData.unindexed-")) sides.push_back(e.path().string());
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_EQ(fileText(sides[0]), tail);
  EXPECT_TRUE(WaitForLog("Moved 5000 bytes past the end of the wave index from ./waveLibData to ./" +
                         fs::path(sides[0]).filename().string()));
  expectConsistent({{"a.wav", a}, {"b.wav", b}, {"c.wav", c}});

  fs::resize_file("waveLibData", 6000);  // cut inside b.wav
  restart();
  EXPECT_EQ(listAndNotice().second,
            "the sample data file ./waveLibData holds 6000 bytes but the index needs 12288: put the file back, or "
            "empty the library");
  EXPECT_EQ(waveFileOf(client(), "a.wav").substr(44, a.size()), a);  // what the file still holds reads back
  EXPECT_EQ(Ask(client(), "waveEmpty"), "ok");
  EXPECT_EQ(listAndNotice(), (std::pair<std::string, std::string>{kEmptyWaveLib, ""}));
  EXPECT_EQ(importWav(client(), "d.wav", Wav(d)), "ok");
  expectConsistent({{"d.wav", d}});
}

// An import whose commit a crash left half done: the next start finishes or undoes it first.
TEST_F(LibraryService, StartRecoversAnInterruptedChangeBeforeLoading) {
  const std::string a = Pattern(3000, 81), b = Pattern(3000, 82);
  EXPECT_EQ(importWav(client(), "a.wav", Wav(a)), "ok");
  const std::string oldIndex = fileText("waveLib.json");
  EXPECT_EQ(importWav(client(), "b.wav", Wav(b)), "ok");
  const std::string newIndex = fileText("waveLib.json");
  const std::string data = fileText("waveLibData");

  // The old index in place, the new one staged beside it, the journal in `state`; then a start.
  const auto startAfterCrash = [&](const std::string& state) {
    ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", oldIndex));
    ASSERT_FALSE(base::WriteFileAtomic(".waveLib.json.commit-new", newIndex));
    ASSERT_FALSE(base::WriteFileAtomic(factoryLib::libraryJournalPath,
                                       R"({"State":")" + state +
                                           R"(","Files":[{"Kind":"append","Path":"./waveLibData","At":4096},)"
                                           R"({"Kind":"replace","Path":"waveLib.json"}]})"));
    resetProcessRecords();
    service::loadLibraries();
  };

  // Committed, the new index not yet renamed into place.
  ASSERT_NO_FATAL_FAILURE(startAfterCrash("committed"));
  EXPECT_TRUE(WaitForLog("Finished an interrupted change of ./waveLibData, waveLib.json"));
  expectConsistent({{"a.wav", a}, {"b.wav", b}});
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"log", "waveLib.json", "waveLibData"}));

  // Prepared only: the appended bytes go.
  ASSERT_NO_FATAL_FAILURE(startAfterCrash("prepared"));
  EXPECT_TRUE(WaitForLog("Undid an interrupted change of ./waveLibData, waveLib.json"));
  expectConsistent({{"a.wav", a}});
  EXPECT_EQ(fileText("waveLibData"), data.substr(0, 4096));
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"log", "waveLib.json", "waveLibData"}));
}

// What a crash left beside the library files: temporaries go; a journal that names a file
// elsewhere is refused and reported, and the library loads as it is.
TEST_F(LibraryService, StartClearsTemporariesAndRefusesAForeignJournal) {
  const std::string a = Pattern(3000, 83);
  EXPECT_EQ(importWav(client(), "a.wav", Wav(a)), "ok");
  for (const char* name : {".slib.json.tmp-Ab12Cd", ".waveLib.json.tmp-x9y8z7", ".lib.json.tmp-000000"}) {
    ASSERT_FALSE(base::WriteFileAtomic(name, "half"));
  }
  ASSERT_FALSE(base::WriteFileAtomic("outside", "keep me"));
  const std::string victim = fs::absolute("outside").string();
  const std::string journal =
      R"({"State":"prepared","Files":[{"Kind":"append","Path":")" + victim + R"(","At":0,"Existed":false}]})";
  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::libraryJournalPath, journal));
  resetProcessRecords();
  service::loadLibraries();
  EXPECT_TRUE(WaitForLogPrefix("error recovering library files: read .libCommit.json: \"" + victim +
                               "\" is not a file beside the journal; no file changed, the journal is kept"));
  EXPECT_TRUE(WaitForLog("Removed 1 temporary files left beside slib.json"));
  EXPECT_TRUE(WaitForLog("Removed 1 temporary files left beside waveLib.json"));
  EXPECT_TRUE(WaitForLog("Removed 1 temporary files left beside lib.json"));
  EXPECT_EQ(fileText("outside"), "keep me");
  EXPECT_EQ(fileText(factoryLib::libraryJournalPath), journal);
  EXPECT_EQ(folderEntries(),
            (std::vector<std::string>{".libCommit.json", "log", "outside", "waveLib.json", "waveLibData"}));
  expectConsistent({{"a.wav", a}});
}

// A committed change that the start cannot finish yet (a folder where one of its files goes):
// the data it appended stays, so that a later start finishes it whole.
TEST_F(LibraryService, AStartThatCannotFinishAChangeKeepsItsAppendedData) {
  const std::string a = Pattern(3000, 84), b = Pattern(3000, 85);
  EXPECT_EQ(importWav(client(), "a.wav", Wav(a)), "ok");
  const std::string oldIndex = fileText("waveLib.json");
  EXPECT_EQ(importWav(client(), "b.wav", Wav(b)), "ok");
  const std::string newIndex = fileText("waveLib.json");
  const std::string data = fileText("waveLibData");

  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", oldIndex));
  ASSERT_FALSE(base::WriteFileAtomic(".waveLib.json.commit-new", newIndex));
  ASSERT_FALSE(base::WriteFileAtomic(".slib.json.commit-new", R"({"name":"New","kits":[]})"));
  fs::create_directories("slib.json/keep");
  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::libraryJournalPath,
                                     R"({"State":"committed","Files":[{"Kind":"replace","Path":"slib.json"},)"
                                     R"({"Kind":"append","Path":"./waveLibData","At":4096},)"
                                     R"({"Kind":"replace","Path":"waveLib.json"}]})"));
  resetProcessRecords();
  service::loadLibraries();
  EXPECT_TRUE(WaitForLogPrefix("error recovering library files: rename .slib.json.commit-new slib.json: "));
  EXPECT_TRUE(WaitForLog("WaveLib not fitted to the sample data file: a change of the library files is unfinished"));
  EXPECT_EQ(fileText("waveLibData"), data);
  EXPECT_EQ(fileText("waveLib.json"), oldIndex);

  fs::remove_all("slib.json");
  resetProcessRecords();
  service::loadLibraries();
  EXPECT_TRUE(WaitForLog("Finished an interrupted change of slib.json, ./waveLibData, waveLib.json"));
  expectConsistent({{"a.wav", a}, {"b.wav", b}});
  EXPECT_EQ(fileText("slib.json"), R"({"name":"New","kits":[]})");
}

TEST_F(LibraryService, DeleteThatCannotFinishChangesNothingOrIsFinishedNext) {
  const std::string a = Pattern(3000, 61), b = Pattern(9000, 62), c = Pattern(5000, 63);
  for (const auto& [name, sound] : {std::pair{"a.wav", a}, {"b.wav", b}, {"c.wav", c}}) {
    EXPECT_EQ(importWav(client(), name, Wav(sound)), "ok");
  }
  const std::map<std::string, std::string> all = {{"a.wav", a}, {"b.wav", b}, {"c.wav", c}};
  const factoryLib::WaveLib before = waveLibOf(client());
  const std::string data = fileText("waveLibData"), index = fileText("waveLib.json");
  const auto files = folderEntries();

  // The new index cannot replace the old one: the rewritten data must not stay either.
  fs::remove("waveLib.json");
  fs::create_directories("waveLib.json/keep");
  std::string reply = Ask(client(), "waveDelete", "a.wav");
  EXPECT_NE(reply, "ok");
  EXPECT_NE(reply.find("waveLib.json"), std::string::npos) << reply;
  EXPECT_EQ(waveLibOf(client()), before);
  EXPECT_EQ(fileText("waveLibData"), data);
  fs::remove_all("waveLib.json");
  ASSERT_FALSE(base::WriteFileAtomic("waveLib.json", index));
  EXPECT_EQ(folderEntries(), files);  // no temporary or backup file left
  expectConsistent(all);

  // The move fails part way (no write past 8 KiB goes through): the new index is in, so the
  // delete stands, and the next change finishes the move before it runs.
  {
    FileSizeLimit limit(8192);
    reply = Ask(client(), "waveDelete", "a.wav");
  }
  EXPECT_NE(reply.find("File too large"), std::string::npos) << reply;  // the log is over the limit too
  EXPECT_TRUE(fs::exists(factoryLib::libraryJournalPath));
  const std::string d = Pattern(2000, 64);
  EXPECT_EQ(importWav(client(), "d.wav", Wav(d)), "ok");
  EXPECT_FALSE(fs::exists(factoryLib::libraryJournalPath));
  expectConsistent({{"b.wav", b}, {"c.wav", c}, {"d.wav", d}});

  // No data file to read: the entry stays.
  const factoryLib::WaveLib held = waveLibOf(client());
  fs::rename("waveLibData", "saved");
  EXPECT_EQ(Ask(client(), "waveDelete", "b.wav"), "open ./waveLibData: No such file or directory");
  EXPECT_TRUE(WaitForLog("error reading sample data file: open ./waveLibData: No such file or directory"));
  EXPECT_EQ(waveLibOf(client()), held);
  fs::rename("saved", "waveLibData");

  EXPECT_EQ(Ask(client(), "waveDelete", "b.wav"), "ok");
  expectConsistent({{"c.wav", c}, {"d.wav", d}});
}

TEST_F(LibraryService, CommandsOfSeveralConnectionsDoNotMixTheirChanges) {
  constexpr int kClients = 3, kEach = 6;
  std::map<std::string, std::string> kept;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; i += 2) {
      const std::string name = fmt::format("c{}-{}.wav", c, i);
      kept[name] = Pattern(static_cast<std::size_t>(1000 + 997 * i + 13 * c), static_cast<unsigned>(c * 100 + i));
    }
  }
  // Each page hears of the others' changes between its own replies.
  auto Ask = [](WsClient& c, std::string_view command, std::string_view payload = "") {
    SendCommand(c, command, payload);
    for (;;) {
      auto reply = c.Recv(60s);
      if (!reply) {
        ADD_FAILURE() << command << ": " << reply.error().message();
        return std::string("<no reply>");
      }
      service::Command got;
      EXPECT_FALSE(base::json::DecodeOver(*reply, got)) << *reply;
      if (got.command == "libChanged") continue;
      EXPECT_EQ(got.command, command);
      return got.payload;
    }
  };
  auto importWav = [&](WsClient& c, const std::string& name, const std::string& wav) {
    return Ask(c, "waveImport", base::json::Encode(factoryLib::PayloadWaveFile{name, base::Base64Encode(wav)}).value());
  };
  std::vector<std::jthread> tasks;
  for (int c = 0; c < kClients; ++c) {
    tasks.emplace_back([this, c, &Ask, &importWav] {
      WsClient own = Connect();
      for (int i = 0; i < kEach; ++i) {
        const std::string name = fmt::format("c{}-{}.wav", c, i);
        const std::string sound =
            Pattern(static_cast<std::size_t>(1000 + 997 * i + 13 * c), static_cast<unsigned>(c * 100 + i));
        EXPECT_EQ(importWav(own, name, Wav(sound)), "ok");
        Ask(own, "getWaveLib");
        if (i % 2 == 1) {
          EXPECT_EQ(Ask(own, "waveDelete", name), "ok");
        }
        Ask(own, "libSave", fmt::format(R"({{"name":"{}"}})", name));
      }
    });
  }
  tasks.clear();
  // The first page was told of every change; what it reads next must be its own replies.
  client().Drain();
  expectConsistent(kept);
}

}  // namespace
