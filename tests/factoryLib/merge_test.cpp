// The user's kits merged into the default image.

#include "factoryLib/merge.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "factoryLib/factlibdefault.hpp"
#include "factoryLib/factorylib.hpp"
#include "factoryLib/wavelib.hpp"
#include "service/libmu.hpp"
#include "soundLib/soundlib.hpp"
#include "support/records.hpp"

using factoryLib::factLib;
using factoryLib::Region;
using factoryLib::Sample;
using soundLib::SLibKit;
using soundLib::SLibPad;
using soundLib::SLibSample;
using ::testing::HasSubstr;

namespace {

constexpr std::size_t kDefaultPresets = 30, kDefaultInsts = 408, kDefaultSamples = 422;

SLibPad pad(std::vector<SLibSample> layers, std::int64_t keyValue = 0) { return SLibPad{keyValue, std::move(layers)}; }
SLibSample layer(std::string name, std::int64_t velLow = 0, std::int64_t velHi = 127) {
  return SLibSample{std::move(name), velLow, velHi, true};
}
// A kit of 16 pads, the given ones at their positions and the rest empty.
SLibKit kit(std::string name, std::vector<std::pair<std::size_t, SLibPad>> pads) {
  std::vector<SLibPad> all(16, pad({layer("")}));
  for (auto& [at, p] : pads) {
    if (at >= all.size()) all.resize(at + 1, pad({}));
    all[at] = std::move(p);
  }
  return SLibKit{std::move(name), std::move(all)};
}

class Merge : public testsupport::FreshProcessTest {
 protected:
  Merge() : FreshProcessTest("merge") {}

  void SetUp() override {
    FreshProcessTest::SetUp();
    std::lock_guard lock(service::libMu);
    factoryLib::waveLib.WaveSamples = std::vector{
        testsupport::WaveEntry("kick.wav", 0, 2048, 44100),
        testsupport::WaveEntry("snare.wav", 2048, 4096, 48000),
        testsupport::WaveEntry("tom.wav", 8192, 4096, 22050),
        testsupport::WaveEntry("hat.wav", 12288, 2048, 96000),
    };
    ASSERT_FALSE(factoryLib::FactoryLibLoadDefault());
  }

  void merge(std::vector<SLibKit> kits) {
    std::lock_guard lock(service::libMu);
    factoryLib::FactoryLibMergeSoundLib("My library", "3", std::move(kits));
  }

  // The counters agree with the lists, as the image's readers need.
  void expectCountsMatchLists() {
    EXPECT_EQ(factLib.PresetNum, factLib.Presets->size());
    EXPECT_EQ(factLib.DrummPresetNum, factLib.PresetNum);
    EXPECT_EQ(factLib.DrumInstNum, factLib.Insts->size());
    EXPECT_EQ(factLib.DrumSampleNum, factLib.Samples->size());
    for (const auto& p : *factLib.Presets) EXPECT_EQ(p.RegionNum, p.Regions->size()) << p.Name;
    for (std::size_t i = 0; i < factLib.Insts->size(); ++i) EXPECT_EQ((*factLib.Insts)[i].Index, i);
  }
};

TEST_F(Merge, AnEmptyLibraryLeavesTheDefaultImageByteForByte) {
  for (auto kits : {base::List<SLibKit>{}, base::List<SLibKit>{std::vector<SLibKit>{}},
                    base::List<SLibKit>{std::vector{kit("Empty", {})}}}) {
    ASSERT_FALSE(factoryLib::FactoryLibLoadDefault());
    std::lock_guard lock(service::libMu);
    factoryLib::FactoryLibMergeSoundLib("", "", kits);
    const auto image = factoryLib::FactoryLibWrite();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), factoryLib::factLibDataDefault.begin(),
                           factoryLib::factLibDataDefault.end()));
  }
  EXPECT_TRUE(std::filesystem::exists(factoryLib::libMergeJsonPath));
  EXPECT_EQ(std::filesystem::file_size(factoryLib::libDataPath), factoryLib::factLibDataDefault.size());
}

// Every field of a linked region, with the cases that show each rule: the pad's key from its
// position (never its keyValue), the velocities cut to 8 bits, the rate cut to 16 bits, the
// word addresses past the user's base, the hold a fifth longer than the sound.
TEST_F(Merge, EachLayerBecomesARegionAndASampleRecordOfItsWave) {
  merge({kit("Rock", {{0, pad({layer("tom.wav", 0, 60)}, 99)},
                      {4, pad({layer("hat.wav", 10, 300), layer("kick.wav", -1, 127)}, 12)}})});

  ASSERT_EQ(factLib.Presets->size(), kDefaultPresets + 1);
  const auto& preset = factLib.Presets->back();
  EXPECT_EQ(preset.Name, "Rock");
  EXPECT_EQ(preset.Preset, 31);
  EXPECT_EQ(preset.Bank, 128);
  EXPECT_EQ(preset.VelToFc, 0.0f);
  EXPECT_EQ(preset.VelTodB, 0.0f);
  ASSERT_EQ(preset.Regions->size(), 3u);

  Region tom{};
  tom.SampleRate = 22050;
  tom.LinkRegionIndex = 408;
  tom.LoKey = tom.HiKey = 49;  // pad 1's note
  tom.LoVel = 0;
  tom.HiVel = 60;
  tom.Offset = tom.LoopStart = 16781312;  // (8192 + 0x2000000) / 2
  tom.End = tom.LoopEnd = 16783360;       // + 4096 / 2 frames
  tom.Transpose = 60 - 49;
  tom.PitchKeyCenter = 60;
  tom.PitchKeyTrack = 100;
  tom.DelayModLFO = 1.0f;
  tom.InitialFilterFc = 13500;
  tom.AmpEnv.Hold = 0.11145578f;
  tom.AmpEnv.Sustain = 1.0f;
  tom.AmpEnv.Release = 0.1f;
  EXPECT_EQ((*preset.Regions)[0], tom);

  const Region& hat = (*preset.Regions)[1];
  EXPECT_EQ(hat.LoKey, 36);
  EXPECT_EQ(hat.HiKey, 36);
  EXPECT_EQ(hat.Transpose, 24);
  EXPECT_EQ(hat.LoVel, 10);
  EXPECT_EQ(hat.HiVel, 44);          // 300 in 8 bits
  EXPECT_EQ(hat.SampleRate, 30464);  // 96000 in 16 bits
  EXPECT_EQ(hat.AmpEnv.Hold, 1024.0f * 1.2f / 30464.0f);
  EXPECT_EQ(hat.LinkRegionIndex, 409);
  EXPECT_EQ((*preset.Regions)[2].LoVel, 255);  // -1 in 8 bits

  ASSERT_EQ(factLib.Insts->size(), kDefaultInsts + 2);
  const factoryLib::Inst first = (*factLib.Insts)[kDefaultInsts];
  const factoryLib::Inst fifth = (*factLib.Insts)[kDefaultInsts + 1];
  EXPECT_EQ(first, (factoryLib::Inst{"Rock-01", 408, 1, 60, 422}));
  EXPECT_EQ(fifth, (factoryLib::Inst{"Rock-05", 409, 2, 60, 423}));

  ASSERT_EQ(factLib.Samples->size(), kDefaultSamples + 3);
  const Sample expected{.LoopMode = 0,
                        .SampleRate = 22050,
                        .LoKey = 0,
                        .HiKey = 127,
                        .LoVel = 0,
                        .HiVel = 60,
                        .Group = 0,
                        .Offset = 16781312,
                        .End = 16783360,
                        .LoopStart = 16781312,
                        .LoopEnd = 16783360,
                        .Transpose = 0,
                        .Tune = 0,
                        .PitchKeyCenter = 60};
  EXPECT_EQ((*factLib.Samples)[kDefaultSamples], expected);
  expectCountsMatchLists();

  // The image carries them: it reads back as the record it came from.
  const auto image = factoryLib::FactoryLibWrite();
  factoryLib::FactoryLib back;
  ASSERT_FALSE(factoryLib::DecodeImage(image, back));
  EXPECT_EQ(back, factLib);
}

TEST_F(Merge, KitsWithoutAUsableLayerUseNoPresetNumber) {
  merge({
      kit("Gone", {{0, pad({layer("deleted.wav")})}, {3, pad({layer("")})}}),
      kit("Jazz", {{1, pad({layer("kick.wav")})}}),
      kit("Nothing", {}),
      kit("Funk", {{0, pad({layer("missing.wav"), layer("snare.wav")})}, {15, pad({layer("hat.wav")})}}),
  });
  ASSERT_EQ(factLib.Presets->size(), kDefaultPresets + 2);
  EXPECT_EQ(factLib.PresetNum, 32u);
  EXPECT_EQ(factLib.DrummPresetNum, 32u);
  const auto& jazz = (*factLib.Presets)[kDefaultPresets];
  const auto& funk = (*factLib.Presets)[kDefaultPresets + 1];
  EXPECT_EQ(jazz.Name, "Jazz");
  EXPECT_EQ(jazz.Preset, 31);
  EXPECT_EQ(funk.Name, "Funk");
  EXPECT_EQ(funk.Preset, 32);
  EXPECT_EQ(funk.Regions->size(), 2u);  // the missing layer left out, the rest of the kit kept
  EXPECT_EQ(factLib.Insts->back().Name, "Funk-16");
  expectCountsMatchLists();
  EXPECT_THAT(log(), HasSubstr("error linking pad to region: sample deleted.wav not found in waveSamples"));
  EXPECT_THAT(log(), HasSubstr("error linking pad to region: sample missing.wav not found in waveSamples"));
}

// The module has 16 pads: a 17th has no note to sound on, so it is left out rather than given
// key 0 and a name without a number.
TEST_F(Merge, APadPastTheSixteenthIsLeftOut) {
  merge({kit("Wide", {{1, pad({layer("kick.wav")})}, {16, pad({layer("snare.wav")})}})});
  ASSERT_EQ(factLib.Presets->size(), kDefaultPresets + 1);
  EXPECT_EQ(factLib.Presets->back().Regions->size(), 1u);
  EXPECT_EQ(factLib.Insts->back().Name, "Wide-02");
  EXPECT_THAT(log(), HasSubstr("pad 17 of kit Wide is not on the module; skipped"));
  expectCountsMatchLists();
}

TEST_F(Merge, LinkingANameNotInTheWaveLibraryLeavesTheRegionAsItWas) {
  Region region{};
  region.Offset = 7;
  std::lock_guard lock(service::libMu);
  const base::Error err = factoryLib::linkPadToRegion(region, 36, 36, 127, 0, "nope.wav");
  EXPECT_EQ(err.message(), "sample nope.wav not found in waveSamples");
  Region untouched{};
  untouched.Offset = 7;
  EXPECT_EQ(region, untouched);
}

// Names compare byte for byte and the first entry of a name wins, whichever way a sample is
// found: the merge's lookup and linkPadToRegion agree on each name.
TEST_F(Merge, TheFirstEntryOfANameIsLinkedAndNamesCompareExactly) {
  {
    std::lock_guard lock(service::libMu);
    factoryLib::waveLib.WaveSamples->push_back(testsupport::WaveEntry("kick.wav", 16384, 4096, 8000));
  }
  merge({kit("Twice", {{0, pad({layer("kick.wav")})},
                       {1, pad({layer("Kick.wav")})},
                       {2, pad({layer("kick.wav ")})},
                       {3, pad({layer("tom.wav")})}})});
  const auto& regions = *factLib.Presets->back().Regions;
  ASSERT_EQ(regions.size(), 2u);
  const struct {
    const Region& merged;
    const char* name;
  } cases[] = {{regions[0], "kick.wav"}, {regions[1], "tom.wav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Region linked{};
    std::lock_guard lock(service::libMu);
    ASSERT_FALSE(factoryLib::linkPadToRegion(linked, c.merged.HiKey, c.merged.LoKey, 127, 0, c.name));
    EXPECT_EQ(linked.Offset, c.merged.Offset);
    EXPECT_EQ(linked.SampleRate, c.merged.SampleRate);
  }
  EXPECT_EQ(regions[0].Offset, factoryLib::userSampleLibIndexOffset / 2);  // the first kick.wav, at 0
  EXPECT_THAT(log(), HasSubstr("error linking pad to region: sample Kick.wav not found in waveSamples"));
  EXPECT_THAT(log(), HasSubstr("error linking pad to region: sample kick.wav  not found in waveSamples"));
}

}  // namespace
