#include "base/base64.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Base64, StandardAlphabetWithFill) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64Encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base::Base64Decode(c.text).value(), c.bytes) << c.text;
  }
}

TEST(Base64, LongInputRoundTripsWithExactLength) {
  std::string bytes(100'003, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  const std::string text = base::Base64Encode(bytes);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(base::Base64Decode(text).value(), bytes);

  // Line breaks, as some encoders put them every 76 characters, are skipped.
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  EXPECT_EQ(base::Base64Decode(wrapped).value(), bytes);
}

// A text of several megabytes is decoded in shares side by side: every share lands in its own
// place (lengths that do not split evenly, with fill), and a bad character refuses the whole
// text whichever share it lies in.
TEST(Base64, LargeTextsDecodeWholeAndRefuseABadCharacterInAnyShare) {
  for (const std::size_t length : {std::size_t{4} << 20, (std::size_t{9} << 20) + 1, std::size_t{20'000'002}}) {
    SCOPED_TRACE(length);
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string text = base::Base64Encode(bytes);
    EXPECT_TRUE(base::Base64Decode(text).value_or("<refused>") == bytes);  // not printed: megabytes
    for (const double where : {0.0, 0.3, 0.55, 0.8, 0.999}) {
      std::string bad = text;
      bad[static_cast<std::size_t>(static_cast<double>(text.size() - 4) * where)] = '!';
      auto got = base::Base64Decode(bad);
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().message(), "illegal base64 data");
    }
  }
}

TEST(Base64, RefusesWhatIsNotBase64) {
  for (const char* bad :
       {"Zm9v!", "Zm9*", "Zm\x80v", "Zm9", "Zg", "Zg==Zg==", "Zm9v-Zm9v", "Zm9v====", "é", "Zm9v\nZ===\n", "Zm9v Zm9v",
        "Zm9v\tZm9v", " Zm9v", "Zm9v ", "Zm9v\n Zm9v", "Zm9v\r\nZm9v\t"}) {
    auto got = base::Base64Decode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "illegal base64 data") << bad;
  }
}

TEST(Base64, RefusesAByteThatIsNotBase64WhereverItLies) {
  const std::string text = base::Base64Encode(std::string(60, 'q'));  // 80 characters, no fill
  for (const char bad : {'-', ' ', '\t', '=', '!'}) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (bad == '=' && at + 1 == text.size()) continue;  // there it is the fill
      std::string t = text;
      t[at] = bad;
      auto got = base::Base64Decode(t);
      EXPECT_FALSE(got) << "'" << bad << "' at " << at;
    }
  }
  // A line break anywhere is skipped.
  for (std::size_t at = 0; at <= text.size(); at += 7) {
    EXPECT_EQ(base::Base64Decode(text.substr(0, at) + "\n" + text.substr(at)).value_or("<refused>"),
              std::string(60, 'q'))
        << at;
  }
}

}  // namespace
