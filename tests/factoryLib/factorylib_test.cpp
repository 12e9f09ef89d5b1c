#include "factoryLib/factorylib.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "factoryLib/factlibdefault.hpp"
#include "service/factlib.hpp"
#include "support/bytes.hpp"
#include "support/file_faults.hpp"
#include "support/records.hpp"

using factoryLib::factLib;
using factoryLib::FactoryLib;
using testsupport::Bytes;
using testsupport::Le32At;
using testsupport::SetLe32;
using testsupport::FaultWays;
using testsupport::FileFault;
using testsupport::ForEachFileFault;

namespace {

// Little-endian image bytes, appended field by field so that a fixture reads like the layout.
class ImageBytes {
 public:
  ImageBytes& u8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  ImageBytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(static_cast<std::uint8_t>(v >> 8)); }
  ImageBytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(static_cast<std::uint16_t>(v >> 16)); }
  ImageBytes& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  ImageBytes& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  // `text` as it stands, then zero bytes up to `width`.
  ImageBytes& text(std::string_view text, std::size_t width) {
    b_.insert(b_.end(), text.begin(), text.end());
    b_.resize(b_.size() - text.size() + width, 0);
    return *this;
  }
  Bytes bytes() const { return b_; }

 private:
  Bytes b_;
};

// Two presets (one region, then none), one instrument, one sample: 388 bytes. Every field of the
// first of each record holds a value, neither zero nor held by another field of its record of the
// same width, so a field read or written in another's place or in reserved bytes shows. (The two
// counts of 1 are told apart by the default image's 408 and 422.)
//   0 header | 64 preset 0 | 104 its region | 272 preset 1 | 312 instrument | 344 sample
Bytes smallImage() {
  ImageBytes b;
  b.text("slib", 4)
      .u32(777)
      .u32(3)
      .u32(40)
      .u32(168)  // Header Length Version PresetSize RegionSize
      .u32(2)
      .u32(4)
      .u32(1)
      .u32(1);                                    // PresetNum DrummPresetNum DrumInstNum DrumSampleNum
  for (std::uint8_t d = 1; d <= 8; ++d) b.u8(d);  // Dummy
  b.text("Demo", 20);                             // Name
  // preset 0
  b.text("Rock", 20).u16(31).u16(128).u32(1).f32(0.5f).f32(-3.25f).u32(0);  // ... RegionNum VelToFc VelTodB reserved
  // its region
  b.u16(22050)
      .u16(2)  // SampleRate LinkRegionIndex
      .u8(36)
      .u8(37)
      .u8(5)
      .u8(60)
      .u8(3)
      .u8(1)
      .u8(4)
      .u8(0)  // LoKey HiKey LoVel HiVel Group LoopMode Flags reserved
      .u32(16781312)
      .u32(16783360)
      .u32(16781313)
      .u32(16783359)  // Offset End LoopStart LoopEnd
      .i32(-12)
      .i32(-5)
      .i32(60)
      .i32(100)  // Transpose Tune PitchKeyCenter PitchKeyTrack
      .f32(12.5f)
      .f32(-0.12f)
      .f32(0.15f)
      .f32(1.0f)
      .f32(0.75f)  // Attenuation Pan ReverbSend DelayModLFO DelayVibLFO
      .i32(13500)
      .i32(1001)
      .i32(1002)
      .i32(1003)
      .i32(1004)  // InitialFilterFc FreqModLFO ModLfoToPitch
                  // ModLfoToFilterFc ModLfoToVolume
      .i32(1005)
      .i32(-1006)
      .i32(1007)
      .i32(1008)
      .i32(1009);  // ModEnvToPitch ModEnvToFilterFc InitialFilterQ
                   // FreqVibLFO VibLfoToPitch
  for (float f : {0.25f, 0.5f, 0.11145578f, 2.0f, 1.5f, 0.1f, 3.0f, 4.0f}) b.f32(f);  // AmpEnv
  for (float f : {5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f}) b.f32(f);       // ModEnv
  // preset 1, without regions
  b.text("Empty", 20).u16(32).u16(128).u32(0).f32(0).f32(0).u32(0);
  // instrument
  b.text("Rock-01", 20).u16(7).u16(1).i32(60).i32(9);  // Name Index SamplesNum Root SampleIdx
  // sample
  b.i32(6)
      .u32(22050)
      .u8(1)
      .u8(127)
      .u8(2)
      .u8(60)  // LoopMode SampleRate LoKey HiKey LoVel HiVel
      .u32(5)
      .u32(16781312)
      .u32(16783360)
      .u32(16781314)
      .u32(16783358)  // Group Offset End LoopStart LoopEnd
      .i32(-2)
      .i32(3)
      .i32(60);  // Transpose Tune PitchKeyCenter
  return b.bytes();
}

// The record smallImage() describes.
FactoryLib smallLib() {
  using namespace factoryLib;
  FactoryLib lib;
  lib.Header = {'s', 'l', 'i', 'b'};
  lib.Length = 777;
  lib.Version = 3;
  lib.PresetSize = 40;
  lib.RegionSize = 168;
  lib.PresetNum = 2;
  lib.DrummPresetNum = 4;
  lib.DrumInstNum = lib.DrumSampleNum = 1;
  lib.Dummy = {1, 2, 3, 4, 5, 6, 7, 8};
  lib.Name = "Demo";
  Region r{.SampleRate = 22050,
           .LinkRegionIndex = 2,
           .LoKey = 36,
           .HiKey = 37,
           .LoVel = 5,
           .HiVel = 60,
           .Group = 3,
           .LoopMode = 1,
           .Flags = 4,
           .Offset = 16781312,
           .End = 16783360,
           .LoopStart = 16781313,
           .LoopEnd = 16783359,
           .Transpose = -12,
           .Tune = -5,
           .PitchKeyCenter = 60,
           .PitchKeyTrack = 100,
           .Attenuation = 12.5f,
           .Pan = -0.12f,
           .ReverbSend = 0.15f,
           .DelayModLFO = 1.0f,
           .DelayVibLFO = 0.75f,
           .InitialFilterFc = 13500,
           .FreqModLFO = 1001,
           .ModLfoToPitch = 1002,
           .ModLfoToFilterFc = 1003,
           .ModLfoToVolume = 1004,
           .ModEnvToPitch = 1005,
           .ModEnvToFilterFc = -1006,
           .InitialFilterQ = 1007,
           .FreqVibLFO = 1008,
           .VibLfoToPitch = 1009,
           .AmpEnv = {0.25f, 0.5f, 0.11145578f, 2.0f, 1.5f, 0.1f, 3.0f, 4.0f},
           .ModEnv = {5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f}};
  lib.Presets = {
      {FactoryPreset{"Rock", 31, 128, 1, 0.5f, -3.25f, {{r}}}, FactoryPreset{"Empty", 32, 128, 0, 0, 0, std::nullopt}}};
  lib.Insts = {{Inst{"Rock-01", 7, 1, 60, 9}}};
  lib.Samples = {{Sample{.LoopMode = 6,
                         .SampleRate = 22050,
                         .LoKey = 1,
                         .HiKey = 127,
                         .LoVel = 2,
                         .HiVel = 60,
                         .Group = 5,
                         .Offset = 16781312,
                         .End = 16783360,
                         .LoopStart = 16781314,
                         .LoopEnd = 16783358,
                         .Transpose = -2,
                         .Tune = 3,
                         .PitchKeyCenter = 60}}};
  return lib;
}

// An exact-size heap copy of the first `n` bytes: a read past them is an overread for ASan.
struct Cut {
  explicit Cut(const Bytes& from, std::size_t n) : size(n), data(new std::uint8_t[n == 0 ? 1 : n]) {
    std::memcpy(data.get(), from.data(), n);
  }
  std::span<const std::uint8_t> span() const { return {data.get(), size}; }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

// Runs in a fresh working folder with an empty factLib and the log in the file "log".
class FactoryLibImage : public testsupport::FreshProcessTest {
 protected:
  FactoryLibImage() : FreshProcessTest("factorylib") {}
  static Bytes defaultImage() { return {factoryLib::factLibDataDefault.begin(), factoryLib::factLibDataDefault.end()}; }
};

TEST_F(FactoryLibImage, TheDefaultImageParsesWholeAndWritesBackByteForByte) {
  const Bytes image = defaultImage();
  ASSERT_EQ(image.size(), 126'128u);
  ASSERT_FALSE(factoryLib::FactoryLibParse(factoryLib::factLibDataDefault));
  ASSERT_TRUE(factLib.Presets && factLib.Insts && factLib.Samples);
  EXPECT_EQ(factLib.Presets->size(), 30u);
  std::size_t regions = 0;
  for (const auto& p : *factLib.Presets) regions += p.Regions ? p.Regions->size() : 0;
  EXPECT_EQ(regions, 555u);
  EXPECT_EQ(factLib.Insts->size(), 408u);
  EXPECT_EQ(factLib.Samples->size(), 422u);
  EXPECT_EQ(factoryLib::ImageSize(factLib), 126'128u);  // the records account for every byte
  EXPECT_EQ(logMessages(), std::vector<std::string>{"Parsing factory lib"});

  testing::internal::CaptureStdout();
  const Bytes written = factoryLib::FactoryLibWrite();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writing factory lib\n");
  EXPECT_TRUE(written == image) << "the written image differs";
  auto file = base::ReadFile(factoryLib::libDataPath);
  ASSERT_TRUE(file);
  EXPECT_TRUE(Bytes(file->begin(), file->end()) == image) << "libData differs";
  EXPECT_EQ(std::filesystem::status("libData").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(FactoryLibImage, EveryFieldIsReadFromItsOwnPlaceAndWrittenBackThere) {
  const Bytes image = smallImage();
  ASSERT_EQ(image.size(), 388u);
  ASSERT_FALSE(factoryLib::FactoryLibParse(image));
  EXPECT_EQ(factLib, smallLib());
  EXPECT_TRUE(factoryLib::EncodeImage(factLib) == image);
}

TEST_F(FactoryLibImage, LibJsonShowsKeyOrderFloatsAndArrays) {
  ASSERT_FALSE(factoryLib::FactoryLibParse(smallImage()));
  const std::string region = R"({
          "SampleRate": 22050,
          "LinkRegionIndex": 2,
          "LoKey": 36,
          "HiKey": 37,
          "LoVel": 5,
          "HiVel": 60,
          "Group": 3,
          "LoopMode": 1,
          "Flags": 4,
          "Offset": 16781312,
          "End": 16783360,
          "LoopStart": 16781313,
          "LoopEnd": 16783359,
          "Transpose": -12,
          "Tune": -5,
          "PitchKeyCenter": 60,
          "PitchKeyTrack": 100,
          "Attenuation": 12.5,
          "Pan": -0.12,
          "ReverbSend": 0.15,
          "DelayModLFO": 1,
          "DelayVibLFO": 0.75,
          "InitialFilterFc": 13500,
          "FreqModLFO": 1001,
          "ModLfoToPitch": 1002,
          "ModLfoToFilterFc": 1003,
          "ModLfoToVolume": 1004,
          "ModEnvToPitch": 1005,
          "ModEnvToFilterFc": -1006,
          "InitialFilterQ": 1007,
          "FreqVibLFO": 1008,
          "VibLfoToPitch": 1009,
          "AmpEnv": {
            "Delay": 0.25,
            "Attack": 0.5,
            "Hold": 0.11145578,
            "Decay": 2,
            "Sustain": 1.5,
            "Release": 0.1,
            "KeynumToHold": 3,
            "KeynumToDecay": 4
          },
          "ModEnv": {
            "Delay": 5,
            "Attack": 6,
            "Hold": 7,
            "Decay": 8,
            "Sustain": 9,
            "Release": 10,
            "KeynumToHold": 11,
            "KeynumToDecay": 12
          }
        })";
  const std::string golden = R"({
  "Header": [
    115,
    108,
    105,
    98
  ],
  "Length": 777,
  "Version": 3,
  "PresetSize": 40,
  "RegionSize": 168,
  "PresetNum": 2,
  "DrummPresetNum": 4,
  "DrumInstNum": 1,
  "DrumSampleNum": 1,
  "Dummy": [
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8
  ],
  "Name": "Demo",
  "Presets": [
    {
      "Name": "Rock",
      "Preset": 31,
      "Bank": 128,
      "RegionNum": 1,
      "VelToFc": 0.5,
      "VelTodB": -3.25,
      "Regions": [
        )" + region + R"(
      ]
    },
    {
      "Name": "Empty",
      "Preset": 32,
      "Bank": 128,
      "RegionNum": 0,
      "VelToFc": 0,
      "VelTodB": 0,
      "Regions": null
    }
  ],
  "Insts": [
    {
      "Name": "Rock-01",
      "Index": 7,
      "SamplesNum": 1,
      "Root": 60,
      "SampleIdx": 9
    }
  ],
  "Samples": [
    {
      "LoopMode": 6,
      "SampleRate": 22050,
      "LoKey": 1,
      "HiKey": 127,
      "LoVel": 2,
      "HiVel": 60,
      "Group": 5,
      "Offset": 16781312,
      "End": 16783360,
      "LoopStart": 16781314,
      "LoopEnd": 16783358,
      "Transpose": -2,
      "Tune": 3,
      "PitchKeyCenter": 60
    }
  ]
})";
  EXPECT_EQ(base::ReadFile("lib.json").value_or("missing"), golden);

  // A header alone: the lists were never filled.
  factLib = {};
  Bytes header = smallImage();
  header.resize(64);
  for (std::size_t count : {20, 24, 28, 32}) SetLe32(header, count, 0);
  ASSERT_FALSE(factoryLib::FactoryLibParse(header));
  const std::string bare = base::ReadFile("lib.json").value_or("");
  EXPECT_TRUE(bare.ends_with("\"Name\": \"Demo\",\n  \"Presets\": null,\n  \"Insts\": null,\n  \"Samples\": null\n}"))
      << bare;
}

// The one text rule of the header's, the presets' and the instruments' names.
TEST_F(FactoryLibImage, NamesAreTwentyZeroFilledBytes) {
  struct Case {
    std::string held;
    std::string stored;  // the 20 bytes in the image
    std::string readBack;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},  // 25 bytes: cut
      {"PR001ROCKANDROLLKITS", "PR001ROCKANDROLLKITS", "PR001ROCKANDROLLKITS"},       // exactly 20: no zero
      {"KICK  ", std::string("KICK  ") + std::string(14, '\0'), "KICK  "},            // trailing spaces stay
      {std::string("\0\0KICK", 6), std::string("\0\0KICK", 6) + std::string(14, '\0'), "KICK"},
      {std::string("A\0B", 3), std::string("A\0B", 3) + std::string(17, '\0'), std::string("A\0B", 3)},
      {"", std::string(20, '\0'), ""},
  };
  struct Place {
    const char* name;
    std::size_t offset;  // of the name in smallImage()
    std::string& (*field)(FactoryLib&);
  } places[] = {
      {"header", 44, [](FactoryLib& l) -> std::string& { return l.Name; }},
      {"preset", 64, [](FactoryLib& l) -> std::string& { return (*l.Presets)[0].Name; }},
      {"instrument", 312, [](FactoryLib& l) -> std::string& { return (*l.Insts)[0].Name; }},
  };
  for (const Place& place : places) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(place.name) + " name of " + std::to_string(c.held.size()) + " bytes");
      FactoryLib lib = smallLib();
      place.field(lib) = c.held;
      const Bytes image = factoryLib::EncodeImage(lib);
      ASSERT_EQ(image.size(), 388u);
      EXPECT_EQ(std::string(image.begin() + static_cast<std::ptrdiff_t>(place.offset),
                            image.begin() + static_cast<std::ptrdiff_t>(place.offset + 20)),
                c.stored);
      FactoryLib back;
      ASSERT_FALSE(factoryLib::DecodeImage(image, back));
      EXPECT_EQ(place.field(back), c.readBack);
    }
  }
}

TEST_F(FactoryLibImage, ASampleLoopModeIsItsFirstByte) {
  Bytes image = smallImage();
  const std::size_t loopMode = 344;
  image[loopMode] = 1;
  image[loopMode + 1] = 1;  // 01 01 00 00: 257 as a number, 1 as the module reads it
  ASSERT_FALSE(factoryLib::FactoryLibParse(image));
  EXPECT_EQ((*factLib.Samples)[0].LoopMode, 1);

  // Written as four bytes, so a value past 255 does not come back.
  (*factLib.Samples)[0].LoopMode = 258;
  const Bytes written = factoryLib::EncodeImage(factLib);
  EXPECT_EQ(Le32At(written, loopMode), 258u);
  FactoryLib back;
  ASSERT_FALSE(factoryLib::DecodeImage(written, back));
  EXPECT_EQ((*back.Samples)[0].LoopMode, 2);
}

TEST_F(FactoryLibImage, AWrongMagicIsLoggedAndTheImageReadAsItsCountsSay) {
  Bytes image = smallImage();
  std::memcpy(image.data(), "SLIB", 4);
  ASSERT_FALSE(factoryLib::FactoryLibParse(image));
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"Parsing factory lib", "invalid format"}));
  FactoryLib want = smallLib();
  want.Header = {'S', 'L', 'I', 'B'};
  EXPECT_EQ(factLib, want);
  EXPECT_TRUE(std::filesystem::exists("lib.json"));
}

// Cut short anywhere, or with a count no image of its size could hold, an image is refused:
// nothing read past its end, nothing allocated for the count, factLib empty, no lib.json.
TEST_F(FactoryLibImage, AnImageShorterThanItsCountsIsRefusedWhole) {
  const Bytes small = smallImage();
  auto withU32 = [&](std::size_t at, std::uint32_t v) {
    Bytes b = small;
    SetLe32(b, at, v);
    return b;
  };
  const Bytes full = defaultImage();
  struct Case {
    std::string what;
    Bytes image;
    std::size_t cut;
    std::string error;
  } cases[] = {
      {"empty", small, 0, "header at offset 0 needs 64 bytes, 0 left"},
      {"inside the header", small, 63, "header at offset 0 needs 64 bytes, 63 left"},
      {"after the header", small, 64, "preset 0 of 2 at offset 64 needs 40 bytes, 0 left"},
      {"inside a preset", small, 80, "preset 0 of 2 at offset 64 needs 40 bytes, 16 left"},
      {"after a preset", small, 104, "region 0 of 1 in preset 0 at offset 104 needs 168 bytes, 0 left"},
      {"inside a region", small, 200, "region 0 of 1 in preset 0 at offset 104 needs 168 bytes, 96 left"},
      {"after a region", small, 272, "preset 1 of 2 at offset 272 needs 40 bytes, 0 left"},
      {"after the presets", small, 312, "instrument 0 of 1 at offset 312 needs 32 bytes, 0 left"},
      {"inside an instrument", small, 330, "instrument 0 of 1 at offset 312 needs 32 bytes, 18 left"},
      {"after the instruments", small, 344, "sample 0 of 1 at offset 344 needs 44 bytes, 0 left"},
      {"inside the last sample", small, 387, "sample 0 of 1 at offset 344 needs 44 bytes, 43 left"},
      {"default, inside its last sample", full, 126'127, "sample 421 of 422 at offset 126084 needs 44 bytes, 43 left"},
      {"default, inside its instruments", full, 94'504 + 5 * 32 + 7,
       "instrument 5 of 408 at offset 94664 needs 32 bytes, 7 left"},
      {"default, after its presets", full, 94'504, "instrument 0 of 408 at offset 94504 needs 32 bytes, 0 left"},
      // Counts of 2^32 - 1: refused where the image runs out, long before the count is reached.
      {"preset count", withU32(20, 0xFFFFFFFF), 388,
       "region 0 of 60 in preset 2 at offset 352 needs 168 bytes, 36 left"},  // preset 2 lies over the instrument
      {"region count", withU32(64 + 24, 0xFFFFFFFF), 388,
       "region 1 of 4294967295 in preset 0 at offset 272 needs 168 bytes, 116 left"},
      {"instrument count", withU32(28, 0xFFFFFFFF), 388,
       "instrument 2 of 4294967295 at offset 376 needs 32 bytes, 12 left"},
      {"sample count", withU32(32, 0xFFFFFFFF), 388, "sample 1 of 4294967295 at offset 388 needs 44 bytes, 0 left"},
      {"region count of the default image",
       [&] {
         Bytes b = full;
         SetLe32(b, 64 + 24, 0xFFFFFFFF);
         return b;
       }(),
       126'128, "region 750 of 4294967295 in preset 0 at offset 126104 needs 168 bytes, 24 left"},
      {"sample count of the default image",
       [&] {
         Bytes b = full;
         SetLe32(b, 32, 0xFFFFFFFF);
         return b;
       }(),
       126'128, "sample 422 of 4294967295 at offset 126128 needs 44 bytes, 0 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    factLib = smallLib();  // whatever was held before
    std::filesystem::remove("lib.json");
    std::filesystem::remove("log");
    ASSERT_FALSE(base::LogToFile("log"));
    const Cut image(c.image, c.cut);
    base::Error err = factoryLib::FactoryLibParse(image.span());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "image too short: " + c.error);
    EXPECT_EQ(factLib, FactoryLib{});
    EXPECT_FALSE(std::filesystem::exists("lib.json"));
    const auto log = logMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "error parsing factory lib: image too short: " + c.error);
  }
}

TEST_F(FactoryLibImage, FailedFileWritesAreLoggedAndTheImageStillReturned) {
  std::filesystem::create_directory("libData");  // a folder where the files belong
  std::filesystem::create_directory("lib.json");
  ASSERT_FALSE(factoryLib::FactoryLibParse(smallImage()));
  EXPECT_EQ(factLib, smallLib());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(factoryLib::FactoryLibWrite() == smallImage());
  testing::internal::GetCapturedStdout();
  const auto log = logMessages();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[1].starts_with("error writing JSON to file: rename ")) << log[1];
  EXPECT_TRUE(log[2].starts_with("error writing factory lib data to file: rename ")) << log[2];
}

// Each file the image writes, failed or stopped as a crash would at each of the file layer's
// calls in turn: the file is whole old or whole new once the next start has removed what a crash
// left, a failure is logged with what failed, and the image is returned all the same.
TEST_F(FactoryLibImage, EachFileWriteFailedOrStoppedAtEachCallLeavesAWholeFile) {
  ASSERT_FALSE(factoryLib::FactoryLibParse(smallImage()));
  const auto encoded = factoryLib::FactoryLibWrite();
  const std::string newImage(encoded.begin(), encoded.end());
  const std::string newJson = base::ReadFile(factoryLib::libJsonPath).value();
  struct Case {
    const char* path;
    std::string written;
    std::function<void()> write;
    const char* logged;  // the failure's log line begins so
  };
  const Case cases[] = {
      {factoryLib::libDataPath, newImage, [] { EXPECT_EQ(factoryLib::FactoryLibWrite(), smallImage()); },
       "error writing factory lib data to file: "},
      {factoryLib::libJsonPath, newJson,
       [] {
         factLib = {};
         ASSERT_FALSE(factoryLib::FactoryLibParse(smallImage()));
       },
       "error writing JSON to file: "},
      {factoryLib::libMergeJsonPath, newJson, [] { factoryLib::WriteFactoryLibJson(factoryLib::libMergeJsonPath); },
       "error writing JSON to file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string old = std::string("old ") + c.path;
    auto entries = [] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    auto startOver = [&] {
      for (const auto& e : std::filesystem::directory_iterator(".")) {
        if (e.path().filename() != "log") std::filesystem::remove_all(e.path());
      }
      factLib = {};
      ASSERT_FALSE(factoryLib::FactoryLibParse(smallImage()));
      ASSERT_FALSE(base::WriteFileAtomic(c.path, old));
    };
    ASSERT_NO_FATAL_FAILURE(startOver());
    long calls = 0;
    {
      testsupport::FileFaults count;
      c.write();
      calls = count.calls();
    }
    ASSERT_EQ(base::ReadFile(c.path).value(), c.written);
    int failed = 0;
    ASSERT_NO_FATAL_FAILURE(ForEachFileFault(0, calls, FaultWays::FailThenCrash, [&](const FileFault& fault) {
      ASSERT_NO_FATAL_FAILURE(startOver());
      const std::vector<std::string> before = entries();
      const std::size_t logged = logMessages().size();
      {
        testsupport::FileFaults faults(fault);
        c.write();
      }
      if (fault.crash) {
        ASSERT_TRUE(base::RemoveTemporaries(c.path));  // as the next start does
      }
      const std::string now = base::ReadFile(c.path).value_or("<missing>");
      ASSERT_TRUE(now == old || now == c.written) << "neither whole old nor whole new";
      EXPECT_EQ(entries(), before) << "a file left beside";
      if (fault.crash || now == c.written) return;
      ++failed;
      bool said = false;
      const auto messages = logMessages();
      for (std::size_t i = logged; i < messages.size(); ++i) {
        said = said || (messages[i].starts_with(c.logged) && messages[i].ends_with(": Input/output error"));
      }
      EXPECT_TRUE(said) << log();
    }));
    EXPECT_GT(failed, 0);
  }
}

// A disk that refuses the default image's 126,128 bytes: libData stays as it was and says why.
TEST_F(FactoryLibImage, TheImageFileOnAFullDiskStaysAsItWas) {
  ASSERT_FALSE(base::WriteFileAtomic(factoryLib::libDataPath, "old image"));
  ASSERT_FALSE(factoryLib::FactoryLibLoadDefault());
  testing::internal::CaptureStdout();
  std::vector<std::uint8_t> image;
  {
    testsupport::FileSizeLimit limit(64 * 1024);
    image = factoryLib::FactoryLibWrite();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(image.size(), 126'128u);
  EXPECT_EQ(base::ReadFile(factoryLib::libDataPath).value(), "old image");
  bool said = false;
  for (const auto& m : logMessages()) {
    said = said || (m.starts_with("error writing factory lib data to file: write ") && m.ends_with(": File too large"));
  }
  EXPECT_TRUE(said) << log();
}

TEST_F(FactoryLibImage, TheServiceStartReadsTheDefaultImageIntoAnEmptiedRecord) {
  factLib = smallLib();  // left over from before: must not stay in front of the default kits
  service::loadFactoryLib();
  ASSERT_TRUE(factLib.Presets);
  EXPECT_EQ(factLib.Presets->size(), 30u);
  EXPECT_EQ((*factLib.Presets)[0].Name, "PR001ROCK");
  EXPECT_EQ(logMessages(), std::vector<std::string>{"Parsing factory lib"});

  // lib.json says all of it: read back, it is the record in memory, floats to the bit.
  auto text = base::ReadFile("lib.json");
  ASSERT_TRUE(text);
  FactoryLib dumped;
  ASSERT_FALSE(base::json::DecodeOver(*text, dumped));
  EXPECT_TRUE(dumped == factLib);
}

}  // namespace
