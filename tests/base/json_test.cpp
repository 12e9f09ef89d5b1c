#include "base/json.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using ::testing::HasSubstr;
namespace json = base::json;

struct Pad {
  std::uint8_t note = 0;
  std::int16_t velLow = 0;
  bool muted = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("note", &Pad::note), json::field("velLow", &Pad::velLow),
                      json::field("muted", &Pad::muted)};
  }
  bool operator==(const Pad&) const = default;
};

struct Kit {
  std::string name;
  base::List<Pad> pads;
  std::array<float, 3> gains{};
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Kit::name), json::field("pads", &Kit::pads),
                      json::field("gains", &Kit::gains)};
  }
  bool operator==(const Kit&) const = default;
};

struct Preset {
  std::string title;
  std::int32_t version = 0;
  std::uint64_t serial = 0;
  std::int64_t offset = 0;
  double tempo = 0;
  bool active = false;
  Kit main;
  base::List<Kit> kits;
  base::List<std::string> tags;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("title", &Preset::title),   json::field("version", &Preset::version),
                      json::field("serial", &Preset::serial), json::field("offset", &Preset::offset),
                      json::field("tempo", &Preset::tempo),   json::field("active", &Preset::active),
                      json::field("main", &Preset::main),     json::field("kits", &Preset::kits),
                      json::field("tags", &Preset::tags)};
  }
  bool operator==(const Preset&) const = default;
};

struct Empty {
  static constexpr auto jsonFields() { return std::tuple{}; }
  bool operator==(const Empty&) const = default;
};

static_assert(json::Record<Preset> && json::Record<Empty>);
static_assert(!json::Record<std::string> && !json::Record<base::List<Kit>>);

Preset filledPreset() {
  Preset p;
  p.title = "Live";
  p.version = -3;
  p.serial = std::numeric_limits<std::uint64_t>::max();
  p.offset = std::numeric_limits<std::int64_t>::min();
  p.tempo = 120.5;
  p.active = true;
  p.main.name = "M";
  p.main.pads = std::vector<Pad>{{36, -1, true}};
  p.main.gains = {0.5f, 1.0f, 1e-7f};
  p.kits = std::vector<Kit>{Kit{"K", std::nullopt, {}}};
  p.tags = std::vector<std::string>{"a", "b"};
  return p;
}

Preset emptiedPreset() {
  Preset p;
  p.main.pads.emplace();
  p.kits.emplace();
  p.tags.emplace();
  return p;
}

std::string encode(const auto& v) {
  auto text = json::Encode(v);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// ---- encoding

struct LayoutCase {
  const char* name;
  Preset value;
  const char* compact;
  const char* indented;
};

TEST(JsonEncode, CompactAndIndentedLayout) {
  const LayoutCase cases[] = {
      {"never filled lists are null", Preset{},
       R"({"title":"","version":0,"serial":0,"offset":0,"tempo":0,"active":false,)"
       R"("main":{"name":"","pads":null,"gains":[0,0,0]},"kits":null,"tags":null})",
       R"({
  "title": "",
  "version": 0,
  "serial": 0,
  "offset": 0,
  "tempo": 0,
  "active": false,
  "main": {
    "name": "",
    "pads": null,
    "gains": [
      0,
      0,
      0
    ]
  },
  "kits": null,
  "tags": null
})"},
      {"emptied lists are []", emptiedPreset(),
       R"({"title":"","version":0,"serial":0,"offset":0,"tempo":0,"active":false,)"
       R"("main":{"name":"","pads":[],"gains":[0,0,0]},"kits":[],"tags":[]})",
       R"({
  "title": "",
  "version": 0,
  "serial": 0,
  "offset": 0,
  "tempo": 0,
  "active": false,
  "main": {
    "name": "",
    "pads": [],
    "gains": [
      0,
      0,
      0
    ]
  },
  "kits": [],
  "tags": []
})"},
      {"nested records and lists", filledPreset(),
       R"({"title":"Live","version":-3,"serial":18446744073709551615,)"
       R"("offset":-9223372036854775808,"tempo":120.5,"active":true,)"
       R"("main":{"name":"M","pads":[{"note":36,"velLow":-1,"muted":true}],"gains":[0.5,1,1e-7]},)"
       R"("kits":[{"name":"K","pads":null,"gains":[0,0,0]}],"tags":["a","b"]})",
       R"({
  "title": "Live",
  "version": -3,
  "serial": 18446744073709551615,
  "offset": -9223372036854775808,
  "tempo": 120.5,
  "active": true,
  "main": {
    "name": "M",
    "pads": [
      {
        "note": 36,
        "velLow": -1,
        "muted": true
      }
    ],
    "gains": [
      0.5,
      1,
      1e-7
    ]
  },
  "kits": [
    {
      "name": "K",
      "pads": null,
      "gains": [
        0,
        0,
        0
      ]
    }
  ],
  "tags": [
    "a",
    "b"
  ]
})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Encode(c.value).value(), c.compact);
    EXPECT_EQ(json::EncodeIndent(c.value).value(), c.indented);
  }
}

TEST(JsonEncode, RecordWithoutFieldsAndTopLevelLists) {
  EXPECT_EQ(json::Encode(Empty{}).value(), "{}");
  EXPECT_EQ(json::EncodeIndent(Empty{}).value(), "{}");
  const base::List<Empty> two = std::vector<Empty>(2);
  EXPECT_EQ(json::Encode(two).value(), "[{},{}]");
  EXPECT_EQ(json::EncodeIndent(two).value(), "[\n  {},\n  {}\n]");
  EXPECT_EQ(json::EncodeIndent(base::List<int>{}).value(), "null");
  EXPECT_EQ(json::EncodeIndent(base::List<int>{std::vector<int>{}}).value(), "[]");
}

TEST(JsonEncode, EscapesStringsAsGoDoes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f~ ", "\"\x7f~ \""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"cut\xc3", R"("cut\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.out) << "input bytes: " << c.in;
  }
}

TEST(JsonEncode, EscapeFoundAtEveryOffsetOfALongString) {
  // Plain runs are skipped many bytes at a time; a special byte must be seen wherever it falls.
  const struct {
    std::string special;
    std::string escaped;
  } specials[] = {{"\"", "\\\""},           {"\\", "\\\\"},
                  {"<", "\\u003c"},         {">", "\\u003e"},
                  {"&", "\\u0026"},         {"\x01", "\\u0001"},
                  {"\x1f", "\\u001f"},      {"\xff", "\\ufffd"},
                  {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa9", "\\u2029"}};
  for (const auto& s : specials) {
    for (std::size_t at = 0; at < 70; ++at) {
      const std::string before(at, 'x');
      const std::string after(70 - at, 'y');
      ASSERT_EQ(encode(before + s.special + after), '"' + before + s.escaped + after + '"')
          << "at " << at << " for " << s.escaped;
    }
  }
}

TEST(JsonEncode, FloatsUseGoFormatting) {
  const struct {
    float value;
    const char* text;
  } floats[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1.5e-10f, "1.5e-10"},
      {123456789.0f, "123456790"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {1e-45f, "1e-45"},
  };
  for (const auto& c : floats) {
    EXPECT_EQ(encode(c.value), c.text) << "float " << c.value;
  }
  const struct {
    double value;
    const char* text;
  } doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100.0, "100"},
      {2.5e-5, "0.000025"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345678.0, "123456789012345680"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1.5e-100, "-1.5e-100"},
      // float32 and float64 keep their own shortest digits
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(encode(c.value), c.text) << "double " << c.value;
  }
}

TEST(JsonEncode, FloatTextReadsBackToTheSameBits) {
  std::mt19937 rng(20240611);
  std::vector<float> floats = {0.1f,          1.0f / 3,     3.4028235e38f, 1.17549435e-38f, 1e-45f,
                               7.038531e-26f, 9.999999e-7f, 1e21f,         8.589973e9f};
  std::vector<double> doubles = {
      0.1, 1.0 / 3, 2.2250738585072014e-308, 4.9e-324, 9.007199254740993e15, 1.7976931348623157e308};
  for (int i = 0; i < 2000; ++i) {
    const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) floats.push_back(f);
    const auto d = std::bit_cast<double>((static_cast<std::uint64_t>(rng()) << 32) | rng());
    if (std::isfinite(d)) doubles.push_back(d);
  }
  for (float f : floats) {
    const std::string text = encode(f);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)), std::bit_cast<std::uint32_t>(f))
        << text;
    float back = 0;
    ASSERT_FALSE(json::DecodeOver(text, back)) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << text;
  }
  for (double d : doubles) {
    const std::string text = encode(d);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d))
        << text;
    double back = 0;
    ASSERT_FALSE(json::DecodeOver(text, back)) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(JsonEncode, NanAndInfinityFail) {
  const struct {
    double value;
    const char* message;
  } cases[] = {{std::nan(""), "json: unsupported value: NaN"},
               {HUGE_VAL, "json: unsupported value: +Inf"},
               {-HUGE_VAL, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    auto asDouble = json::Encode(c.value);
    ASSERT_FALSE(asDouble.has_value());
    EXPECT_EQ(asDouble.error().message(), c.message);

    Preset p;
    p.kits = std::vector<Kit>(2);
    (*p.kits)[1].gains[2] = static_cast<float>(c.value);
    auto nested = json::EncodeIndent(p);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().message(), c.message);
  }
}

// ---- decoding

TEST(JsonDecode, KeysMatchExactlyFirstThenIgnoringAsciiCase) {
  struct Twin {
    int value = 0;
    int upper = 0;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("value", &Twin::value), json::field("VALUE", &Twin::upper)};
    }
  };
  Twin t;
  ASSERT_FALSE(json::DecodeOver(R"({"VALUE":1,"Value":2})", t));
  EXPECT_EQ(t.upper, 1);
  EXPECT_EQ(t.value, 2);

  Preset p;
  ASSERT_FALSE(json::DecodeOver(R"({"TITLE":"a","Version":3,"mAiN":{"VELLOW":1,"NAME":"n"}})", p));
  EXPECT_EQ(p.title, "a");
  EXPECT_EQ(p.version, 3);
  EXPECT_EQ(p.main.name, "n");
  // Folding is ASCII only: "ſ" (U+017F) is not an "s".
  ASSERT_FALSE(json::DecodeOver("{\"tag\xc5\xbf\":[\"x\"]}", p));
  EXPECT_FALSE(p.tags.has_value());
}

TEST(JsonDecode, UnknownKeysIgnoredAndAbsentKeysKept) {
  Preset p = filledPreset();
  const Preset before = p;
  ASSERT_FALSE(
      json::DecodeOver(R"({"nope":{"deep":[1,"two",{"three":null}],"n":-1.5e300},"version":9,"extra":[]})", p));
  Preset expected = before;
  expected.version = 9;
  EXPECT_EQ(p, expected);
}

TEST(JsonDecode, DuplicateKeysApplyInInputOrder) {
  Preset p;
  ASSERT_FALSE(json::DecodeOver(R"({"title":"a","TITLE":"b","title":"c"})", p));
  EXPECT_EQ(p.title, "c");
  // A repeated record key decodes over what the first occurrence left.
  ASSERT_FALSE(json::DecodeOver(R"({"main":{"name":"x"},"main":{"gains":[1]}})", p));
  EXPECT_EQ(p.main.name, "x");
  EXPECT_EQ(p.main.gains, (std::array<float, 3>{1, 0, 0}));
}

TEST(JsonDecode, ListElementsDecodeOverHeldElements) {
  Preset p;
  p.kits =
      std::vector<Kit>{Kit{"A", std::vector<Pad>{{1, 7, true}, {2, 8, false}}, {1, 2, 3}}, Kit{"B", std::nullopt, {}}};

  // Longer input: held elements keep their absent keys, the new one starts from Kit{}.
  ASSERT_FALSE(json::DecodeOver(R"({"kits":[{"pads":[{"note":5}]},{},{"name":"C"}]})", p));
  ASSERT_EQ(p.kits->size(), 3u);
  EXPECT_EQ((*p.kits)[0], (Kit{"A", std::vector<Pad>{{5, 7, true}}, {1, 2, 3}}));
  EXPECT_EQ((*p.kits)[1], (Kit{"B", std::nullopt, {}}));
  EXPECT_EQ((*p.kits)[2], (Kit{"C", std::nullopt, {}}));

  // Shorter input shortens the list.
  ASSERT_FALSE(json::DecodeOver(R"({"kits":[{"name":"Z"}]})", p));
  ASSERT_EQ(p.kits->size(), 1u);
  EXPECT_EQ((*p.kits)[0], (Kit{"Z", std::vector<Pad>{{5, 7, true}}, {1, 2, 3}}));

  // A list that grows from nothing.
  ASSERT_FALSE(json::DecodeOver(R"({"tags":["x","y"]})", p));
  EXPECT_EQ(p.tags, (std::vector<std::string>{"x", "y"}));
}

TEST(JsonDecode, ArraysFillFromTheFrontZeroTheRestAndIgnoreExtra) {
  const struct {
    const char* json;
    std::array<float, 3> gains;
  } cases[] = {
      {R"({"gains":[9]})", {9, 0, 0}},
      {R"({"gains":[4,5,6,7,8]})", {4, 5, 6}},
      {R"({"gains":[]})", {0, 0, 0}},
      {R"({"gains":[1.5,-2,3e2]})", {1.5f, -2, 300}},
  };
  for (const auto& c : cases) {
    Kit k{"k", std::nullopt, {1, 2, 3}};
    ASSERT_FALSE(json::DecodeOver(c.json, k)) << c.json;
    EXPECT_EQ(k.gains, c.gains) << c.json;
    EXPECT_EQ(k.name, "k");
  }
}

TEST(JsonDecode, NullResetsListsAndLeavesEverythingElse) {
  Preset p = filledPreset();
  ASSERT_FALSE(
      json::DecodeOver(R"({"title":null,"version":null,"tempo":null,"active":null,"main":null,"kits":null})", p));
  Preset expected = filledPreset();
  expected.kits.reset();
  EXPECT_EQ(p, expected);

  ASSERT_FALSE(json::DecodeOver(R"({"main":{"pads":null,"gains":null},"tags":[]})", p));
  expected.main.pads.reset();
  expected.tags.emplace();
  EXPECT_EQ(p, expected);
  ASSERT_TRUE(p.tags.has_value());

  // A null element keeps the held element; a new one stays value-initialised.
  p.kits = std::vector<Kit>{Kit{"held", std::nullopt, {}}};
  ASSERT_FALSE(json::DecodeOver(R"({"kits":[null,null]})", p));
  EXPECT_EQ(p.kits, (std::vector<Kit>{Kit{"held", std::nullopt, {}}, Kit{}}));
}

TEST(JsonDecode, WrongTypesLeaveTheFieldDecodeTheRestAndReportTheFirst) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"version":"7","title":"ok"})", "json: cannot unmarshal string into field version of type int32"},
      {R"({"version":1.5,"title":"ok"})", "json: cannot unmarshal number into field version of type int32"},
      {R"({"version":1e2,"title":"ok"})", "json: cannot unmarshal number into field version of type int32"},
      {R"({"serial":-1,"title":"ok"})", "json: cannot unmarshal number into field serial of type uint64"},
      {R"({"offset":9223372036854775808,"title":"ok"})",
       "json: cannot unmarshal number into field offset of type int64"},
      {R"({"active":1,"title":"ok"})", "json: cannot unmarshal number into field active of type bool"},
      {R"({"tempo":"fast","title":"ok"})", "json: cannot unmarshal string into field tempo of type float64"},
      {R"({"tempo":1e400,"title":"ok"})", "json: cannot unmarshal number into field tempo of type float64"},
      {R"({"kits":{},"title":"ok"})", "json: cannot unmarshal object into field kits of type list"},
      {R"({"main":[],"title":"ok"})", "json: cannot unmarshal array into field main of type record"},
      {R"({"main":{"name":5,"gains":{}},"title":"ok"})",
       "json: cannot unmarshal number into field main.name of type string"},
      {R"({"main":{"gains":"loud"},"title":"ok"})",
       "json: cannot unmarshal string into field main.gains of type array"},
      {R"({"main":{"gains":[2,1e39,3]},"title":"ok"})",
       "json: cannot unmarshal number into field main.gains of type float32"},
      {R"({"tags":"a","version":true,"title":"ok"})", "json: cannot unmarshal string into field tags of type list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Preset p = filledPreset();
    Preset expected = filledPreset();
    expected.title = "ok";
    if (std::string_view(c.json).find("1e39") != std::string_view::npos) {
      expected.main.gains = {2, 1, 3};  // the elements around the bad one are still read
    }
    const base::Error err = json::DecodeOver(c.json, p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(p, expected);
  }
}

TEST(JsonDecode, WrongTypesInsideListsNameTheKeyPath) {
  Preset p;
  const base::Error err =
      json::DecodeOver(R"({"kits":[{"name":"a"},{"pads":[{"note":1},{"velLow":"x","note":2}]}],"tags":[1,"t"]})", p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into field kits.pads.velLow of type int16");
  // The lists still take the input's length; the bad elements are left as they start.
  ASSERT_EQ(p.kits->size(), 2u);
  EXPECT_EQ((*p.kits)[0].name, "a");
  EXPECT_EQ((*p.kits)[1].pads, (std::vector<Pad>{{1, 0, false}, {2, 0, false}}));
  EXPECT_EQ(p.tags, (std::vector<std::string>{"", "t"}));
}

TEST(JsonDecode, WrongTopLevelValue) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"("text")", "json: cannot unmarshal string into value of type record"},
      {"[1]", "json: cannot unmarshal array into value of type record"},
      {"false", "json: cannot unmarshal bool into value of type record"},
  };
  for (const auto& c : cases) {
    Preset p = filledPreset();
    const base::Error err = json::DecodeOver(c.json, p);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(p, filledPreset());
  }
  std::int8_t small = 4;
  EXPECT_EQ(json::DecodeOver("-129", small).message(), "json: cannot unmarshal number into value of type int8");
  EXPECT_EQ(small, 4);
}

TEST(JsonDecode, IntegersMustFitTheirField) {
  struct Widths {
    std::int8_t i8 = 7;
    std::uint8_t u8 = 7;
    std::int16_t i16 = 7;
    std::uint16_t u16 = 7;
    int i32 = 7;
    unsigned u32 = 7;
    long long i64 = 7;
    unsigned long long u64 = 7;  // long is 32 bits on Windows
    static constexpr auto jsonFields() {
      return std::tuple{json::field("i8", &Widths::i8),   json::field("u8", &Widths::u8),
                        json::field("i16", &Widths::i16), json::field("u16", &Widths::u16),
                        json::field("i32", &Widths::i32), json::field("u32", &Widths::u32),
                        json::field("i64", &Widths::i64), json::field("u64", &Widths::u64)};
    }
  };
  const struct {
    const char* key;
    const char* type;
    const char* literal;
    const char* stored;  // what the field then encodes as; nullptr when refused
  } cases[] = {
      {"u8", "uint8", "255", "255"},
      {"u8", "uint8", "256", nullptr},
      {"u8", "uint8", "300", nullptr},
      {"u8", "uint8", "-1", nullptr},
      {"u8", "uint8", "-0", nullptr},
      {"u8", "uint8", "1.0", nullptr},
      {"u8", "uint8", "1e1", nullptr},
      {"i8", "int8", "-128", "-128"},
      {"i8", "int8", "128", nullptr},
      {"i8", "int8", "-0", "0"},
      {"i16", "int16", "-32768", "-32768"},
      {"i16", "int16", "-32769", nullptr},
      {"u16", "uint16", "65535", "65535"},
      {"u16", "uint16", "65536", nullptr},
      {"i32", "int32", "2147483647", "2147483647"},
      {"i32", "int32", "-2147483649", nullptr},
      {"u32", "uint32", "4294967295", "4294967295"},
      {"u32", "uint32", "4294967296", nullptr},
      {"i64", "int64", "-9223372036854775808", "-9223372036854775808"},
      {"i64", "int64", "-9223372036854775809", nullptr},
      {"u64", "uint64", "18446744073709551615", "18446744073709551615"},
      {"u64", "uint64", "18446744073709551616", nullptr},
  };
  const std::string untouched = encode(Widths{});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.key, c.literal));
    Widths w;
    const base::Error err = json::DecodeOver(fmt::format(R"({{"{}":{}}})", c.key, c.literal), w);
    if (c.stored) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_THAT(encode(w), HasSubstr(fmt::format(R"("{}":{})", c.key, c.stored)));
    } else {
      EXPECT_EQ(err.message(), fmt::format("json: cannot unmarshal number into field {} of type {}", c.key, c.type));
      EXPECT_EQ(encode(w), untouched);
    }
  }
}

TEST(JsonDecode, NumbersIntoFloatFields) {
  const struct {
    const char* json;
    bool accepted;
    float value;
  } floats[] = {
      {"3", true, 3.0f},
      {"-0.0", true, -0.0f},
      {"3.4028235e38", true, 3.4028235e38f},
      {"3.4028236e38", false, 0},  // rounds to infinity as a float32
      {"1e39", false, 0},
      {"1e-50", true, 0.0f},  // too small is zero, not an error
      {"16777217", true, 16777216.0f},
  };
  for (const auto& c : floats) {
    float f = 42;
    const base::Error err = json::DecodeOver(c.json, f);
    EXPECT_EQ(!err, c.accepted) << c.json << ": " << err.message();
    const float want = c.accepted ? c.value : 42.0f;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f), std::bit_cast<std::uint32_t>(want)) << c.json;
  }
  double d = 42;
  EXPECT_TRUE(json::DecodeOver("-1e400", d));
  EXPECT_EQ(d, 42);
  EXPECT_FALSE(json::DecodeOver("-1e-400", d));
  EXPECT_TRUE(d == 0 && std::signbit(d));
  EXPECT_FALSE(json::DecodeOver("18446744073709551616", d));
  EXPECT_EQ(d, 18446744073709551616.0);
}

TEST(JsonDecode, StringsUnescapeAndRepairUtf8) {
  // Long enough that the parser hands over the unescaped text in several pieces.
  std::string longText;
  std::string longJson = R"({"title":")";
  for (int i = 0; i < 3000; ++i) {
    longText += "line " + std::to_string(i) + "\t\"q\"\n";
    longJson += "line " + std::to_string(i) + R"(\t\"q\"\n)";
  }
  longJson += R"("})";
  const struct {
    std::string json;
    std::string value;
  } cases[] = {
      {R"({"title":"a\"b\\c\/d\n\t\b\f\r"})", "a\"b\\c/d\n\t\b\f\r"},
      {R"({"title":"\u00e9\u20ac\ud83d\ude00\u0000"})", std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x00", 10)},
      {"{\"title\":\"a\xffz\xed\xa0\x80\"}", "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"t\u0069tle":"escaped key"})", "escaped key"},
      {R"({"title":""})", ""},
      {longJson, longText},
  };
  for (const auto& c : cases) {
    Preset p;
    p.title = "before";
    ASSERT_FALSE(json::DecodeOver(c.json, p)) << c.json;
    EXPECT_EQ(p.title, c.value) << c.json;
  }
}

// Escaped surrogates that are not half of a pair each stand for U+FFFD; decoding goes on.
TEST(JsonDecode, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::string pair = "\xf0\x9f\x98\x80";  // U+1F600, \ud83d\ude00
  const struct {
    std::string json;
    std::string value;
  } cases[] = {
      {R"({"title":"\ud800"})", fffd},
      {R"({"title":"a\uD800b"})", "a" + fffd + "b"},
      {R"({"title":"\udc00"})", fffd},
      {R"({"title":"x\udfffy"})", "x" + fffd + "y"},
      {R"({"title":"\ud800\u0041"})", fffd + "A"},
      {R"({"title":"\ud800\ud800"})", fffd + fffd},
      {R"({"title":"\ud800\ud83d\ude00"})", fffd + pair},
      {R"({"title":"\ude00\ud83d\ude00\ud83d"})", fffd + pair + fffd},
      {R"({"title":"\ud800\n"})", fffd + "\n"},
      {R"({"title":"\ud800\\ud800"})", fffd + "\\ud800"},
      {R"({"title":"\\ud800"})", "\\ud800"},
      {R"({"t\ud800":"key","title":"\udbff"})", fffd},
  };
  for (const auto& c : cases) {
    Preset p;
    p.title = "before";
    ASSERT_FALSE(json::DecodeOver(c.json, p)) << c.json;
    EXPECT_EQ(p.title, c.value) << c.json;
  }
  // The rest of the message decodes with it, as a page's "libSave" needs.
  Preset p;
  ASSERT_FALSE(json::DecodeOver(R"({"title":"\ud83d","tags":["\udc00x"],"version":3})", p));
  EXPECT_EQ(p.title, fffd);
  EXPECT_EQ(p.tags, (std::vector<std::string>{fffd + "x"}));
  EXPECT_EQ(p.version, 3);
  // Still not JSON for another reason: nothing changes, and the error is about that reason.
  Preset q = filledPreset();
  EXPECT_EQ(json::DecodeOver(R"({"title":"\ud800")", q).message(), "json: unexpected end of JSON input");
  EXPECT_TRUE(json::DecodeOver(R"({"title":"\ud800",})", q));
  EXPECT_TRUE(json::DecodeOver(R"({"title":"\ud80"})", q));
  EXPECT_EQ(q, filledPreset());
}

TEST(JsonDecode, InvalidJsonChangesNothing) {
  const std::string cases[] = {
      "",
      "   ",
      R"({"title":"x")",
      R"({"title":"x"} extra)",
      R"({"title":"x"}})",
      R"({"title":"x",})",
      R"({title:"x"})",
      R"({"title":'x'})",
      "{\"title\":\"raw\x01control\"}",
      R"({"title":"x","kits":[{"name":"y"},]})",
      R"({"version":01})",
      "nul",
  };
  for (const auto& text : cases) {
    Preset p = filledPreset();
    EXPECT_TRUE(json::DecodeOver(text, p)) << text;
    EXPECT_EQ(p, filledPreset()) << text;
  }
  Preset p;
  EXPECT_EQ(json::DecodeOver(R"({"title":"x")", p).message(), "json: unexpected end of JSON input");
}

TEST(JsonDecode, DeepUnknownValuesAreSkipped) {
  Preset p;
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  ASSERT_FALSE(json::DecodeOver(R"({"skip":)" + deep + R"(,"title":"t"})", p));
  EXPECT_EQ(p.title, "t");
}

TEST(JsonDecode, FirstValueOnlyIgnoresWhatFollows) {
  const struct {
    const char* text;
    bool accepted;
    const char* title;
  } cases[] = {
      {R"({"title":"a"} trailing {garbage)", true, "a"},
      {R"(  {"title":"a"}{"title":"b"})", true, "a"},
      {R"({"title":"a"})", true, "a"},
      {R"({"title":"a")", false, "held"},
      {R"({"title":"a",} {"title":"b"})", false, "held"},
      {"", false, "held"},
  };
  for (const auto& c : cases) {
    Preset p;
    p.title = "held";
    EXPECT_EQ(!json::DecodeFirstOver(c.text, p), c.accepted) << c.text;
    EXPECT_EQ(p.title, c.title) << c.text;
  }
  // Type errors still come back, with the rest of the first value decoded.
  Preset p;
  const base::Error err = json::DecodeFirstOver(R"({"version":"x","title":"t"} [)", p);
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into field version of type int32");
  EXPECT_EQ(p.title, "t");
}

TEST(JsonRoundTrip, EncodedRecordDecodesIntoAnEqualRecord) {
  Preset original = filledPreset();
  original.title = "q\"uote\\ <tag> & \xc3\xa9 \xe2\x80\xa8 \x01 \t end";
  original.tempo = 0.1 + 0.2;
  original.tags->push_back("");
  original.kits->push_back(Kit{"second", std::vector<Pad>{}, {3.4028235e38f, -1e-45f, 0.1f}});
  (*original.kits)[0].pads = std::vector<Pad>{{255, std::numeric_limits<std::int16_t>::min(), false},
                                              {0, std::numeric_limits<std::int16_t>::max(), true}};
  for (bool indent : {false, true}) {
    SCOPED_TRACE(indent ? "indented" : "compact");
    const auto text = indent ? json::EncodeIndent(original) : json::Encode(original);
    ASSERT_TRUE(text.has_value());
    Preset decoded;
    ASSERT_FALSE(json::DecodeOver(*text, decoded)) << *text;
    EXPECT_EQ(decoded, original) << *text;
  }
}

}  // namespace
