#include "factoryLib/wav.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "factoryLib/wavelib.hpp"
#include "support/wav.hpp"

using namespace testsupport;

namespace {

TEST(WaveReader, WalksPastOtherChunksAndTheirFillBytes) {
  // An odd-sized chunk before fmt: without its fill byte the walk would land one byte off.
  const std::string sound = Pattern(40, 1);
  const std::string file = Riff(Chunk("LIST", "odd") + FmtChunk({.rate = 48000}) + Chunk("junk", "12345") +
                                Chunk("data", sound) + Chunk("data", "second"));
  auto format = factoryLib::ReadWaveFormat(file);
  ASSERT_TRUE(format) << format.error().message();
  EXPECT_EQ(format->AudioFormat, 1);
  EXPECT_EQ(format->NumChannels, 1);
  EXPECT_EQ(format->SampleRate, 48000u);
  EXPECT_EQ(format->ByteRate, 96000u);
  EXPECT_EQ(format->BlockAlign, 2);
  EXPECT_EQ(format->BitsPerSample, 16);

  auto chunk = factoryLib::LocateWaveData(file);
  ASSERT_TRUE(chunk) << chunk.error().message();
  auto data = factoryLib::ReadWaveData(file, *chunk);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, sound);  // the first data chunk
}

TEST(WaveReader, DataMayComeBeforeFormat) {
  const std::string file = Riff(Chunk("data", "abcd") + FmtChunk({.channels = 2}));
  EXPECT_EQ(factoryLib::ReadWaveFormat(file)->NumChannels, 2);
  EXPECT_EQ(factoryLib::ReadWaveData(file, *factoryLib::LocateWaveData(file)).value(), "abcd");
}

TEST(WaveReader, OddDataSizeReadsTheFillByteToo) {
  const std::string file = Riff(FmtChunk() + Chunk("data", "abc"));  // declared 3, fill present
  auto chunk = factoryLib::LocateWaveData(file);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size, 4u);
  EXPECT_EQ(factoryLib::ReadWaveData(file, *chunk).value(), std::string("abc\0", 4));

  std::string cut = file;
  cut.pop_back();  // the fill byte is missing
  EXPECT_EQ(factoryLib::ReadWaveData(cut, *factoryLib::LocateWaveData(cut)).error().message(), "unexpected EOF");
}

TEST(WaveReader, ChunksPastTheRiffSizeAreNotPartOfTheFile) {
  const std::string chunks = FmtChunk() + Chunk("data", "abcd");
  // The form claims to end right after fmt.
  const std::string file = Riff(chunks, 4 + static_cast<std::int64_t>(FmtChunk().size()));
  EXPECT_TRUE(factoryLib::ReadWaveFormat(file));
  EXPECT_EQ(factoryLib::LocateWaveData(file).error().message(), "Data chunk is not found");
}

TEST(WaveReader, RefusesWhatIsNoWaveFile) {
  struct Case {
    const char* what;
    std::string file;
    const char* formatError;
  };
  std::string shortFmt = Riff(Chunk("fmt ", "12345678") + Chunk("data", "ab"));
  const std::vector<Case> cases = {
      {"empty", "", "invalid RIFF header"},
      {"text", "hello, this is not a wave file at all", "invalid RIFF header"},
      {"no fmt", Riff(Chunk("data", "ab")), "fmt chunk is not found"},
      {"short fmt", shortFmt, "fmt chunk is too short"},
      // A chunk that claims more than the file holds ends the walk.
      {"huge chunk", Riff(Chunk("LIST", "ab", 0x7FFFFFF0) + FmtChunk()), "fmt chunk is not found"},
  };
  for (const auto& c : cases) {
    auto format = factoryLib::ReadWaveFormat(c.file);
    ASSERT_FALSE(format) << c.what;
    EXPECT_EQ(format.error().message(), c.formatError) << c.what;
  }
}

TEST(WaveDataCheck, AcceptsMonoPcmOfAnyWidthAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string file;
    const char* error;  // empty: accepted
  };
  const std::string tooBig = Riff(FmtChunk() + Chunk("data", "ab", 20'000'001));
  const std::vector<Case> cases = {
      {"16-bit mono", Wav(Pattern(3000, 2)), ""},
      {"8-bit mono", Wav(Pattern(3001, 3), {.bits = 8}), ""},
      {"24-bit mono at 96 kHz", Wav(Pattern(3000, 4), {.rate = 96000, .bits = 24}), ""},
      {"stereo", Wav(Pattern(3000, 5), {.channels = 2}), "invalid number of channels: 2"},
      {"float", Wav(Pattern(3000, 6), {.format = 3}), "invalid audio format: 3"},
      {"not RIFF", "plain text", "invalid audio format: 0"},
      {"no data", Riff(FmtChunk()), "Data chunk is not found"},
      {"empty data", Wav(""), "invalid data size: 0"},
      // The size is tested from the header, before any data is read.
      {"over the limit", tooBig, "invalid data size: 20000002"},
      {"at the limit", Riff(FmtChunk() + Chunk("data", "ab", 20'000'000)), ""},
  };
  for (const auto& c : cases) {
    base::Error err = factoryLib::waveDataCheck(c.file);
    EXPECT_EQ(err.message(), c.error) << c.what;
  }
}

TEST(RmsPreview, MeansOfSquaresPerWindowWithTheTailLeftOut) {
  // 10 points over 105 samples: windows of 10, the last 5 samples unused.
  std::vector<float> samples(105, 0.0f);
  for (int i = 0; i < 10; ++i) samples[static_cast<std::size_t>(i)] = 3.0f;                   // window 0: rms 3
  for (int i = 10; i < 20; ++i) samples[static_cast<std::size_t>(i)] = i % 2 ? 4.0f : -4.0f;  // rms 4
  for (int i = 20; i < 25; ++i) samples[static_cast<std::size_t>(i)] = 2.0f;                  // window 2: sqrt(2)
  for (int i = 100; i < 105; ++i) samples[static_cast<std::size_t>(i)] = 1000.0f;             // the tail
  const std::vector<float> points = factoryLib::calculateRmsPreview(samples, 10);
  ASSERT_EQ(points.size(), 10u);
  EXPECT_EQ(points[0], 3.0f);
  EXPECT_EQ(points[1], 4.0f);
  EXPECT_EQ(points[2], std::sqrt(2.0f));
  for (std::size_t i = 3; i < 10; ++i) EXPECT_EQ(points[i], 0.0f) << i;

  // Fewer samples than points: every window would be empty.
  EXPECT_EQ(factoryLib::calculateRmsPreview(std::vector<float>(5, 1.0f), 10), std::vector<float>(10, 0.0f));
}

TEST(RmsPreview, SumsInSinglePrecisionInIndexOrder) {
  // 2^24 + 1 is not a float: a first large square swallows the small ones that follow, one by
  // one. Summing in double, or in another order, gives a different mean.
  std::vector<float> samples(4, 1.0f);
  samples[0] = 4096.0f;  // square 2^24
  const float got = factoryLib::calculateRmsPreview(samples, 1)[0];
  EXPECT_EQ(got, std::sqrt(16777216.0f / 4.0f));
  EXPECT_NE(got, static_cast<float>(std::sqrt((16777216.0 + 3.0) / 4.0)));
}

// A long sample's windows are shared among threads: every point is still its own window's sum,
// in index order, whatever share it falls in (point counts that do not split evenly too).
TEST(RmsPreview, ALongSampleGivesThePointsOfOneSumPerWindow) {
  for (const auto& [n, points] : {std::pair<std::size_t, int>{1 << 20, 100}, {(1 << 20) + 37, 7}, {3'000'017, 100}}) {
    SCOPED_TRACE(n);
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(static_cast<std::int16_t>(i * 40503u));
    samples[n / 3] = 4096.0f;  // a square that swallows what follows in single precision
    const std::vector<float> got = factoryLib::calculateRmsPreview(samples, points);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(points));
    const std::size_t w = n / static_cast<std::size_t>(points);
    for (std::size_t p = 0; p < got.size(); ++p) {
      float sum = 0.0f;
      for (std::size_t j = p * w; j < p * w + w; ++j) {
        const volatile float square = samples[j] * samples[j];  // no fused multiply-add
        sum = sum + square;
      }
      EXPECT_EQ(got[p], std::sqrt(sum / static_cast<float>(w))) << p;
    }
  }
}

}  // namespace
