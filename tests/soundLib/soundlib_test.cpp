#include "soundLib/soundlib.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "support/records.hpp"

namespace {

TEST(PadTables, NotesAndNamesByPadIndex) {
  const std::vector<int> notes = {49, 48, 45, 51, 36, 38, 43, 42, 44, 46, 55, 40, 37, 53, 57, 59};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(soundLib::padKeyValue(i), notes[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(soundLib::padName(i), fmt::format("{:02d}", i + 1)) << i;
  }
  for (std::int64_t outside : {-1LL, 16LL, 1000LL}) {
    EXPECT_EQ(soundLib::padKeyValue(outside), 0) << outside;
    EXPECT_EQ(soundLib::padName(outside), "") << outside;
  }
}

class SoundLibFile : public testsupport::FreshProcessTest {
 protected:
  SoundLibFile() : FreshProcessTest("soundlib") {}
};

TEST_F(SoundLibFile, ResumeReadsTheFileOverTheHeldLibrary) {
  soundLib::SoundLib.Version = "held";
  ASSERT_FALSE(base::WriteFileAtomic(
      "slib.json",
      R"({"NAME":"Mine","kits":[{"name":"Rock","pads":[{"keyValue":49,"samples":[{"name":"k.wav","velHi":127,"loop":true}]}]}]})"));
  EXPECT_FALSE(soundLib::SoundLibResume());
  const soundLib::SLib& lib = soundLib::SoundLib;
  EXPECT_EQ(lib.Name, "Mine");
  EXPECT_EQ(lib.Version, "held");
  ASSERT_TRUE(lib.Kits);
  ASSERT_EQ(lib.Kits->size(), 1u);
  const auto& layer = (*(*lib.Kits)[0].Pads)[0].Samples->at(0);
  EXPECT_EQ(layer, (soundLib::SLibSample{"k.wav", 0, 127, true}));
  EXPECT_NE(log().find("SoundLib resumed"), std::string::npos);
}

TEST_F(SoundLibFile, ResumeFailuresAreLoggedAndReturned) {
  soundLib::SoundLib.Name = "held";
  base::Error missing = soundLib::SoundLibResume();
  EXPECT_EQ(missing.message(), "open slib.json: No such file or directory");
  EXPECT_NE(log().find("error reading sample manifest file: open slib.json: No such file or directory"),
            std::string::npos);
  EXPECT_EQ(soundLib::SoundLib.Name, "held");

  // A wrong-typed value is skipped; what else was decoded stays.
  ASSERT_FALSE(base::WriteFileAtomic("slib.json", R"({"name":5,"version":"2.0"})"));
  EXPECT_TRUE(soundLib::SoundLibResume());
  EXPECT_EQ(soundLib::SoundLib.Name, "held");
  EXPECT_EQ(soundLib::SoundLib.Version, "2.0");
  EXPECT_NE(log().find("error unmarshaling JSON: "), std::string::npos);
  EXPECT_EQ(log().find("SoundLib resumed"), std::string::npos);
}

TEST(SoundLibJson, EmptyLibraryAndKeySpelling) {
  EXPECT_EQ(base::json::Encode(soundLib::SLib{}).value(), R"({"name":"","version":"","kits":null})");
  soundLib::SLibPad pad{36, {{{"a<b", 1, 2, false}}}};
  EXPECT_EQ(base::json::Encode(pad).value(),
            R"({"keyValue":36,"Samples":[{"name":"a\u003cb","velLow":1,"velHi":2,"loop":false}]})");
}

}  // namespace
