// Strings with escapes between long plain runs, as a "waveImport" envelope carries its payload:
// the decoder spares the parser the runs, and must build exactly what the parser alone would.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace {

namespace json = base::json;

struct Titled {
  std::string title;
  int version = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("title", &Titled::title), json::field("version", &Titled::version)};
  }
};

struct Borrowing {
  std::string name;
  json::StringRef data;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Borrowing::name), json::field("data", &Borrowing::data)};
  }
};

// A string given as pieces, each as written in JSON and as it reads.
struct Piece {
  std::string written;
  std::string read;
};

Piece run(std::size_t n, char first = 'a') {
  std::string s(n, first);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return {s, s};
}

Piece esc(std::string written, std::string read) { return {std::move(written), std::move(read)}; }

std::pair<std::string, std::string> joined(const std::vector<Piece>& pieces) {
  std::string written, read;
  for (const auto& p : pieces) {
    written += p.written;
    read += p.read;
  }
  return {written, read};
}

const Piece kQuote = esc(R"(\")", "\"");
const Piece kEacute = esc(R"(\u00e9)", "\xc3\xa9");
const Piece kPair = esc(R"(\ud83d\ude00)", "\xf0\x9f\x98\x80");  // U+1F600
const Piece kNewline = esc(R"(\n)", "\n");
const Piece kBackslash = esc(R"(\\)", "\\");

TEST(JsonStrings, RunsBetweenEscapesReadAsWritten) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    const char* what;
    std::vector<Piece> pieces;
  } cases[] = {
      {"escape at the start", {kQuote, run(100000)}},
      {"escape at the end", {run(100000), kQuote}},
      {"escapes at both ends", {kQuote, run(300000), kQuote, esc(R"(})", "}")}},
      {"escapes back to back", {kQuote, kBackslash, kNewline, kEacute, kPair, run(5000), kBackslash, kQuote, kNewline}},
      {"runs just below, at and above the shortest spared",
       {kQuote, run(255), kQuote, run(256), kQuote, run(257), kQuote}},
      {"\\u escapes right after runs", {kNewline, run(256), kEacute, run(4096), kPair, run(4095), kEacute, run(1)}},
      {"\\u escapes at the parser's 4 KiB pieces",
       {kNewline, run(4090), kEacute, run(4094), kPair, run(4096), kEacute}},
      {"a backslash escape ends one run and starts the next",
       {kBackslash, run(1000), kBackslash, run(1000), kBackslash}},
      {"an escaped backslash before a u is no \\u escape",
       {kNewline, run(1000), kBackslash, esc("u00e9", "u00e9"), run(1000)}},
      {"UTF-8 inside a run", {kQuote, run(500), esc("\xe2\x82\xac", "\xe2\x82\xac"), run(500)}},
      {"bytes that are not UTF-8 inside a run",
       {kQuote, run(500), esc("\xff", fffd), run(500), esc("\xed\xa0\x80", fffd + fffd + fffd)}},
      {"a lone surrogate before a run", {esc(R"(\ud800)", fffd), run(1000), esc(R"(\udc00)", fffd), run(1000)}},
      {"the payload of an envelope",
       {esc(R"({\"fileName\":\"a.wav\",\"data\":\")", R"({"fileName":"a.wav","data":")"), run(1 << 20, 'A'),
        esc(R"(\"})", R"("})")}},
  };
  for (const auto& c : cases) {
    const auto [written, read] = joined(c.pieces);
    Titled t;
    t.title = "held";
    ASSERT_FALSE(json::DecodeOver(R"({"title":")" + written + R"(","version":7})", t)) << c.what;
    EXPECT_TRUE(t.title == read) << c.what << ": " << t.title.size() << " bytes read, " << read.size() << " expected";
    EXPECT_EQ(t.version, 7) << c.what;
    // The same string as a key, and as the top-level value.
    Titled k;
    ASSERT_FALSE(json::DecodeOver(R"({")" + written + R"(":1,"version":8})", k)) << c.what;
    EXPECT_EQ(k.version, 8) << c.what;
    std::string top;
    ASSERT_FALSE(json::DecodeOver("\"" + written + "\"", top)) << c.what;
    EXPECT_TRUE(top == read) << c.what;
  }
}

TEST(JsonStrings, EnvelopeInsideAnEnvelopeDecodesBackWhole) {
  Titled inner{std::string(3 << 20, 'B') + "\"<&>\\\n\xe2\x82\xac", 3};
  const std::string innerText = json::Encode(inner).value();
  const std::string outer = json::Encode(Titled{innerText, 4}).value();
  Titled gotOuter;
  ASSERT_FALSE(json::DecodeOver(outer, gotOuter));
  EXPECT_TRUE(gotOuter.title == innerText);
  Titled gotInner;
  ASSERT_FALSE(json::DecodeOver(gotOuter.title, gotInner));
  EXPECT_TRUE(gotInner.title == inner.title);
  EXPECT_EQ(gotInner.version, 3);
  // Twice in one message: neither takes the other's text.
  const std::string twice = R"({"title":")" + outer.substr(10, outer.size() - 24) + R"(","title":")" +
                            outer.substr(10, outer.size() - 24) + R"("})";
  Titled gotTwice;
  ASSERT_FALSE(json::DecodeOver(twice, gotTwice));
  EXPECT_TRUE(gotTwice.title == gotOuter.title);
}

TEST(JsonStrings, BadInputAfterALongRunIsRefusedWhereItLies) {
  // Each error is reported at the same place with or without a long run before it.
  const std::string head = R"({"title":"\")";
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"unknown escape", R"(\x"})"},
      {"short \\u escape", R"(\u12"})"},
      {"\\u escape with a letter that is no hex digit", R"(\u12G4"})"},
      {"control byte", "\x01\"}"},
      {"high surrogate followed by a plain byte", R"(\ud800x\u12"})"},
      {"unterminated", "abc"},
      {"trailing text", R"("} x)"},
  };
  for (const auto& c : cases) {
    for (std::size_t n : {0u, 300u, 70000u}) {
      const std::string text = head + run(n).written + c.tail;
      Titled t;
      t.title = "held";
      const base::Error err = json::DecodeOver(text, t);
      ASSERT_TRUE(err) << c.what << " after " << n;
      EXPECT_EQ(t.title, "held") << c.what << " after " << n;
      Titled shortOne;
      const std::string shortMessage = json::DecodeOver(head + c.tail, shortOne).message();
      std::string expected = shortMessage;
      if (auto at = shortMessage.find("offset "); at != std::string::npos) {
        const std::size_t end = std::min(shortMessage.find_first_not_of("0123456789", at + 7), shortMessage.size());
        const std::size_t offset = std::stoul(shortMessage.substr(at + 7, end - at - 7));
        expected = shortMessage.substr(0, at + 7) + std::to_string(offset + n) + shortMessage.substr(end);
      }
      EXPECT_EQ(err.message(), expected) << c.what << " after " << n;
    }
  }
  // Only the first value is read: what follows it may be anything.
  Titled t;
  ASSERT_FALSE(json::DecodeFirstOver(head + run(1000).written + R"("} \"x)" + run(1000).written, t));
  EXPECT_EQ(t.title, "\"" + run(1000).read);
}

TEST(JsonStrings, StringRefRefersToPlainTextAndHoldsTheRest) {
  const std::string plain = R"({"name":"n","data":")" + run(1000, 'A').written + R"("})";
  Borrowing b;
  ASSERT_FALSE(json::DecodeOver(plain, b));
  EXPECT_EQ(b.data.view(), run(1000, 'A').read);
  EXPECT_EQ(b.data.view().data(), plain.data() + 20);  // within the text, not copied

  const struct {
    const char* what;
    std::string written;
    std::string read;
  } held[] = {
      {"escaped", R"(a\nb)" + run(1000).written, "a\nb" + run(1000).read},
      {"not UTF-8", "a\xff", "a\xef\xbf\xbd"},
      {"a lone surrogate", R"(\ud800)", "\xef\xbf\xbd"},
  };
  for (const auto& c : held) {
    const std::string text = R"({"data":")" + c.written + R"("})";
    Borrowing h;
    ASSERT_FALSE(json::DecodeOver(text, h)) << c.what;
    EXPECT_EQ(h.data.view(), c.read) << c.what;
    const auto* p = h.data.view().data();
    EXPECT_TRUE(p < text.data() || p >= text.data() + text.size()) << c.what;
    Borrowing copy = h;  // a held string goes with its record
    EXPECT_EQ(copy.data.view(), c.read) << c.what;
  }

  // A lone surrogate anywhere has the whole text decoded again from a repaired copy, which is gone
  // when the decode returns: a plain string beside it must be held, not left referring to it.
  for (const std::string& text : {R"({"name":"\ud800","data":")" + run(1000).written + R"("})",
                                  R"({"data":")" + run(1000).written + R"(","name":"x\udc00"})"}) {
    Borrowing h;
    ASSERT_FALSE(json::DecodeOver(text, h)) << text;
    EXPECT_TRUE(h.name.ends_with("\xef\xbf\xbd")) << text;
    EXPECT_EQ(h.data.view(), run(1000).read) << text;
    Borrowing copy = h;
    EXPECT_NE(copy.data.view().data(), h.data.view().data()) << text;  // each holds its own
  }

  // Decoded over: an absent key keeps the value, a wrong type is skipped and reported.
  Borrowing kept;
  kept.data = std::string("held");
  ASSERT_FALSE(json::DecodeOver(R"({"name":"x"})", kept));
  EXPECT_EQ(kept.data.view(), "held");
  EXPECT_EQ(json::DecodeOver(R"({"data":5,"name":"y"})", kept).message(),
            "json: cannot unmarshal number into field data of type string");
  EXPECT_EQ(kept.data.view(), "held");
  EXPECT_EQ(kept.name, "y");
  // Written as the string it holds.
  EXPECT_EQ(json::Encode(Borrowing{"n", std::string("<a&b>")}).value(),
            R"({"name":"n","data":"\u003ca\u0026b\u003e"})");
}

}  // namespace
