#pragma once
// The codec's inner workings, for base/json.hpp only: the encoder and decoder templates that walk
// a record's field table, and the helpers in json.cpp they call.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace base::json {

namespace detail {

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
struct ListTraits : std::false_type {};
template <class T>
struct ListTraits<std::optional<std::vector<T>>> : std::true_type {
  using Element = T;
};

template <class T>
struct VectorTraits : std::false_type {};
template <class T, class A>
struct VectorTraits<std::vector<T, A>> : std::true_type {};

template <class T>
struct ArrayTraits : std::false_type {};
template <class T, std::size_t N>
struct ArrayTraits<std::array<T, N>> : std::true_type {};

// Characters are not numbers on the wire; a char member is almost surely a mistake.
template <class T>
inline constexpr bool kIsCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
concept Integer = std::integral<T> && !std::is_same_v<T, bool> && !kIsCharacter<T>;

template <class Owner, class Tuple>
struct IsFieldTable : std::false_type {};
template <class Owner, class... Owners, class... Members>
struct IsFieldTable<Owner, std::tuple<Field<Owners, Members>...>>
    : std::bool_constant<(std::is_base_of_v<Owners, Owner> && ...)> {};

template <Record T>
inline constexpr auto kFields = T::jsonFields();

template <Record T>
inline constexpr auto kKeys =
    std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, kFields<T>);

template <std::size_t N>
constexpr bool keysUnique(const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

template <Record T>
constexpr void checkRecord() {
  static_assert(IsFieldTable<T, std::remove_cvref_t<decltype(T::jsonFields())>>::value,
                "jsonFields() must return a std::tuple of base::json::field(...) entries");
  static_assert(keysUnique(kKeys<T>), "jsonFields() names the same key twice");
}

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    constexpr std::string_view signedNames[] = {"int8", "int16", "int32", "int64"};
    constexpr std::string_view unsignedNames[] = {"uint8", "uint16", "uint32", "uint64"};
    constexpr std::size_t i = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_signed_v<T> ? signedNames[i] : unsignedNames[i];
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, StringRef>) {
    return "string";
  } else if constexpr (Record<T>) {
    return "record";
  } else if constexpr (ListTraits<T>::value) {
    return "list";
  } else if constexpr (ArrayTraits<T>::value) {
    return "array";
  } else {
    return "";
  }
}

template <class T>
constexpr void rejectUnsupported() {
  if constexpr (VectorTraits<T>::value) {
    static_assert(kUnsupported<T>, "base::json: use base::List<T> for a list; a bare std::vector cannot be null");
  } else {
    static_assert(kUnsupported<T>,
                  "base::json cannot encode or decode this type: use bool, an integer type, float, "
                  "double, std::string, base::json::StringRef, base::List<T>, std::array<T, N> or a "
                  "record with jsonFields()");
  }
}

template <class T>
constexpr void checkList() {
  // Our formats would carry a byte list as one base64 string, not as numbers.
  using Element = typename ListTraits<T>::Element;
  static_assert(!std::is_same_v<Element, unsigned char>,
                "base::json: a byte list is written as base64, which this codec does not do");
}

// ---- encoding

class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  void open(char bracket) {
    out.push_back(bracket);
    ++depth_;
  }
  // Before each member or element.
  void next(bool first) {
    if (!first) out.push_back(',');
    if (indent_) newline();
  }
  void key(std::string_view key);
  void close(char bracket, bool empty) {
    --depth_;
    if (indent_ && !empty) newline();
    out.push_back(bracket);
  }
  void fail(Error e) {
    if (!error) error = std::move(e);
  }

  std::string out;
  Error error;

 private:
  void newline();
  bool indent_;
  int depth_ = 0;
};

void writeString(std::string& out, std::string_view s);
void writeSigned(std::string& out, std::int64_t v);
void writeUnsigned(std::string& out, std::uint64_t v);
Error writeFloat32(std::string& out, float v);
Error writeFloat64(std::string& out, double v);

template <class T>
void encodeValue(Writer& w, const T& v);

template <class Range>
void encodeElements(Writer& w, const Range& elements) {
  w.open('[');
  bool first = true;
  for (const auto& e : elements) {
    w.next(first);
    first = false;
    encodeValue(w, e);
  }
  w.close(']', first);
}

template <class T>
void encodeRecord(Writer& w, const T& record) {
  checkRecord<T>();
  w.open('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((w.next(first), first = false, w.key(f.key), encodeValue(w, record.*(f.member))), ...);
      },
      kFields<T>);
  w.close('}', first);
}

template <class T>
void encodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      writeSigned(w.out, v);
    } else {
      writeUnsigned(w.out, v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    if (Error e = writeFloat32(w.out, v)) w.fail(std::move(e));
  } else if constexpr (std::is_same_v<T, double>) {
    if (Error e = writeFloat64(w.out, v)) w.fail(std::move(e));
  } else if constexpr (std::is_same_v<T, std::string>) {
    writeString(w.out, v);
  } else if constexpr (std::is_same_v<T, StringRef>) {
    writeString(w.out, v.view());
  } else if constexpr (Record<T>) {
    encodeRecord(w, v);
  } else if constexpr (ListTraits<T>::value) {
    checkList<T>();
    if (v) {
      encodeElements(w, *v);
    } else {
      w.out += "null";
    }
  } else if constexpr (ArrayTraits<T>::value) {
    encodeElements(w, v);
  } else {
    rejectUnsupported<T>();
  }
}

template <class T>
Result<std::string> encode(const T& value, bool indent) {
  try {
    Writer w(indent);
    encodeValue(w, value);
    if (w.error) return fail(std::move(w.error));
    return std::move(w.out);
  } catch (const std::bad_alloc&) {
    return fail(Error("json: out of memory"));
  }
}

// ---- decoding

// The parsed document is a flat preorder array of nodes. Strings point into the input text
// when they had no escapes, else into the text the parser rebuilt, so a large payload is copied
// at most once, into its field.
enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

struct Node {
  const char* text;  // String: the bytes; Number: the literal as written
  std::size_t size;  // String and Number: bytes of text; Array: elements; Object: members
  std::size_t skip;  // nodes in this subtree, this one included
  Kind kind;
  bool ascii = false;  // String: known to hold only ASCII, so no UTF-8 check is needed

  std::string_view view() const { return {text, size}; }
  // An object's members are key nodes, each followed by its value's subtree.
  const Node* first() const { return this + 1; }
  const Node* last() const { return this + skip; }
};

// The keys leading to the value being decoded; joined into text only for an error.
struct Path {
  const Path* parent;
  std::string_view key;
};

struct DecodeState {
  Error first;
  std::string_view input;          // the text being decoded
  std::string* rebuilt = nullptr;  // the text the parser rebuilt from escapes; see readString
};

void mismatch(DecodeState& state, const Node& node, std::string_view type, const Path* path);
bool readSigned(const Node& node, std::int64_t low, std::int64_t high, std::int64_t& out);
bool readUnsigned(const Node& node, std::uint64_t high, std::uint64_t& out);
bool readFloat32(const Node& node, float& out);
bool readFloat64(const Node& node, double& out);
// A string that is the whole rebuilt text is moved out of it rather than copied.
void readString(const Node& node, std::string& out, DecodeState& state);
void readStringRef(const Node& node, StringRef& out, DecodeState& state);
// Index of the field for `key` (exact match first, else ASCII case-insensitive), or -1.
std::ptrdiff_t findField(std::span<const std::string_view> keys, std::string_view key);

using Walk = void (*)(const Node& root, void* target, DecodeState& state);
Error decodeText(std::string_view text, bool firstValueOnly, Walk walk, void* target);

template <class T>
void decodeValue(const Node& n, T& out, DecodeState& state, const Path* path);

template <class T, std::size_t... I>
void decodeFieldAt(std::size_t index, const Node& value, T& record, DecodeState& state, const Path* path,
                   std::index_sequence<I...>) {
  (void)((index == I ? (decodeValue(value, record.*(std::get<I>(kFields<T>).member), state, path), true) : false) ||
         ...);
}

template <class T>
void decodeRecord(const Node& n, T& record, DecodeState& state, const Path* path) {
  checkRecord<T>();
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>)>>;
  for (const Node* key = n.first(); key != n.last();) {
    const Node* value = key + 1;
    std::ptrdiff_t index = findField(kKeys<T>, key->view());
    if (index >= 0) {
      Path here{path, kKeys<T>[static_cast<std::size_t>(index)]};
      decodeFieldAt(static_cast<std::size_t>(index), *value, record, state, &here, std::make_index_sequence<count>{});
    }
    key = value->last();
  }
}

template <class T>
void decodeValue(const Node& n, T& out, DecodeState& state, const Path* path) {
  if (n.kind == Kind::Null) {
    // null empties a list to "never filled" and leaves every other value as it was.
    if constexpr (ListTraits<T>::value) out.reset();
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind == Kind::True || n.kind == Kind::False) {
      out = n.kind == Kind::True;
    } else {
      mismatch(state, n, typeName<T>(), path);
    }
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v;
      if (readSigned(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) {
        out = static_cast<T>(v);
      } else {
        mismatch(state, n, typeName<T>(), path);
      }
    } else {
      std::uint64_t v;
      if (readUnsigned(n, std::numeric_limits<T>::max(), v)) {
        out = static_cast<T>(v);
      } else {
        mismatch(state, n, typeName<T>(), path);
      }
    }
  } else if constexpr (std::is_same_v<T, float>) {
    if (!readFloat32(n, out)) mismatch(state, n, typeName<T>(), path);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!readFloat64(n, out)) mismatch(state, n, typeName<T>(), path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind == Kind::String) {
      readString(n, out, state);
    } else {
      mismatch(state, n, typeName<T>(), path);
    }
  } else if constexpr (std::is_same_v<T, StringRef>) {
    if (n.kind == Kind::String) {
      readStringRef(n, out, state);
    } else {
      mismatch(state, n, typeName<T>(), path);
    }
  } else if constexpr (Record<T>) {
    if (n.kind == Kind::Object) {
      decodeRecord(n, out, state, path);
    } else {
      mismatch(state, n, typeName<T>(), path);
    }
  } else if constexpr (ListTraits<T>::value) {
    checkList<T>();
    if (n.kind != Kind::Array) {
      mismatch(state, n, typeName<T>(), path);
      return;
    }
    // Held elements are decoded over; the list takes the input's length.
    auto& elements = out ? *out : out.emplace();
    elements.resize(n.size);
    std::size_t i = 0;
    for (const Node* e = n.first(); e != n.last(); e = e->last()) {
      decodeValue(*e, elements[i++], state, path);
    }
  } else if constexpr (ArrayTraits<T>::value) {
    if (n.kind != Kind::Array) {
      mismatch(state, n, typeName<T>(), path);
      return;
    }
    std::size_t i = 0;
    for (const Node* e = n.first(); e != n.last() && i < out.size(); e = e->last()) {
      decodeValue(*e, out[i++], state, path);
    }
    for (; i < out.size(); ++i) out[i] = typename T::value_type{};
  } else {
    rejectUnsupported<T>();
  }
}

template <class T>
Error decode(std::string_view text, T& into, bool firstValueOnly) {
  Walk walk = [](const Node& root, void* target, DecodeState& state) {
    decodeValue(root, *static_cast<T*>(target), state, nullptr);
  };
  return decodeText(text, firstValueOnly, walk, &into);
}

}  // namespace detail

}  // namespace base::json
