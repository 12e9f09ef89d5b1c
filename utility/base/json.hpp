#pragma once
// JSON as our wire and file formats write and read it. One generic codec walks a per-record
// field table; records never get parsers of their own.
//
// Writing: keys in field order; compact, or indented by two spaces with one member or element
// per line; <, > and & in strings as \u003c, \u003e, \u0026, and U+2028, U+2029 escaped too;
// bytes that are not UTF-8 as U+FFFD; a float as the shortest text that reads back to it.
// Reading: keys match fields exactly or else regardless of ASCII letter case; unknown keys are
// ignored; values decode over the value held (absent keys keep theirs); a value of the wrong
// type leaves its field alone; text that is not JSON changes nothing.
//
//   struct Command {
//     std::string command;
//     std::string payload;
//     static constexpr auto jsonFields() {
//       return std::tuple{base::json::field("command", &Command::command),
//                         base::json::field("payload", &Command::payload)};
//     }
//   };
//
// Value types: bool, integers, float, double, std::string, base::json::StringRef, records,
// base::List<T> (a list that can be null) and std::array<T, N> (a fixed number of elements),
// nested freely.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace base {

// A list that keeps "never filled" apart from "emptied": nullopt is written null, an engaged
// empty vector [].
template <class T>
using List = std::optional<std::vector<T>>;

}  // namespace base

namespace base::json {

// A string member for a large value that is read once (a sample's Base64 text): decoding leaves
// it referring to the decoded text wherever that holds the string as it is (no escapes, valid
// UTF-8), so the value is not copied; else it holds the string itself. A reference is valid only
// while the decoded text lives. Encoded as a string.
class StringRef {
 public:
  StringRef() = default;
  StringRef(std::string s) : owned_(std::move(s)), owns_(true) {}  // NOLINT: as a std::string member is set
  std::string_view view() const { return owns_ ? std::string_view(owned_) : ref_; }
  void refer(std::string_view text) {
    ref_ = text;
    owned_ = std::string();
    owns_ = false;
  }
  void own(std::string s) {
    owned_ = std::move(s);
    owns_ = true;
  }
  friend bool operator==(const StringRef& a, const StringRef& b) { return a.view() == b.view(); }

 private:
  std::string_view ref_;
  std::string owned_;
  bool owns_ = false;
};

// One entry of a record's field table: the JSON key and the member it fills.
template <class Owner, class Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return {key, member};
}

// A type with a field table, encoded as a JSON object.
template <class T>
concept Record = std::is_class_v<T> && requires {
  T::jsonFields();
};

// Compact text, keys in field order.
template <class T>
Result<std::string> Encode(const T& value);

// Two spaces per level, one member or element per line, a space after each colon; no
// trailing newline.
template <class T>
Result<std::string> EncodeIndent(const T& value);

// Decodes over the value held: text that is not valid JSON changes nothing; a value of the
// wrong type leaves its field alone, the rest is still decoded and the first such error is
// returned.
template <class T>
Error DecodeOver(std::string_view text, T& into);

// As DecodeOver, but only the first JSON value of `text` is read; what follows it is ignored.
template <class T>
Error DecodeFirstOver(std::string_view text, T& into);

}  // namespace base::json

#include "base/json_detail.hpp"

namespace base::json {

template <class T>
Result<std::string> Encode(const T& value) {
  return detail::encode(value, false);
}

template <class T>
Result<std::string> EncodeIndent(const T& value) {
  return detail::encode(value, true);
}

template <class T>
Error DecodeOver(std::string_view text, T& into) {
  return detail::decode(text, into, false);
}

template <class T>
Error DecodeFirstOver(std::string_view text, T& into) {
  return detail::decode(text, into, true);
}

}  // namespace base::json
