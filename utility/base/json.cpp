#include "base/json.hpp"
#include "base/memory.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>

namespace base::json::detail {

namespace {

// ---- UTF-8: shortest forms of U+0000 to U+10FFFF, surrogates excluded

// Length of the valid sequence at p, or 0 when the byte at p starts none (that one byte then
// stands for U+FFFD and reading resumes at the next).
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  auto tail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && tail(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    // E0 would be overlong below A0; ED A0.. are surrogates.
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return avail >= 3 && p[1] >= low && p[1] <= high && tail(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    // F0 would be overlong below 90; F4 90.. is past U+10FFFF.
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return avail >= 4 && p[1] >= low && p[1] <= high && tail(p[2]) && tail(p[3]) ? 4 : 0;
  }
  return 0;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// High bit set in each byte of w that is zero (exact as to whether any is).
constexpr std::uint64_t zeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; }

// Whether any of the 8 bytes cannot be copied into a JSON string as is.
constexpr bool needsEscapeOrCheck(std::uint64_t w) {
  std::uint64_t r = w & kHighBits;           // not ASCII
  r |= (w - kOnes * 0x20) & ~w & kHighBits;  // control
  r |= zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\'));
  r |= zeroBytes(w ^ (kOnes * '<')) | zeroBytes(w ^ (kOnes * '>')) |
       zeroBytes(w ^ (kOnes * '&'));  // escaped, so the text is safe inside HTML
  return r != 0;
}

constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Skips the bytes that go into a JSON string as they are, many at a time; stops at or a few
// bytes before the next one that needs a look.
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  auto hits = [&](const unsigned char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed compare: bytes from 0x80 up count as negative, so this catches them with controls.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)));
    return _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
  };
  while (end - p >= 16 && _mm_movemask_epi8(hits(p)) == 0) p += 16;
#endif
  while (end - p >= 8 && !needsEscapeOrCheck(load8(p))) p += 8;
  return p;
}

// First byte that is not valid UTF-8 (end if none).
const unsigned char* firstInvalidUtf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    while (end - p >= 8 && (load8(p) & kHighBits) == 0) p += 8;
    while (p < end && *p < 0x80) ++p;
    if (p == end) break;
    const std::size_t n = utf8Length(p, end);
    if (n == 0) return p;
    p += n;
  }
  return end;
}

// ---- numbers

// Decimal order of magnitude of a JSON number literal (the exponent of its first nonzero
// digit), saturated; only its sign is used, to tell overflow from underflow.
long long orderOfMagnitude(std::string_view s) {
  std::size_t i = s.starts_with('-') ? 1 : 0;
  long long order = 0;
  bool found = false;
  std::size_t intDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (!found && s[i] != '0') found = true;
    if (found) ++intDigits;
    ++i;
  }
  if (found) {
    order = static_cast<long long>(intDigits) - 1;
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    long long position = -1;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (s[i] != '0') {
        found = true;
        break;
      }
      --position;
      ++i;
    }
    order = position;
  }
  if (!found) return 0;
  while (i < s.size() && s[i] != 'e' && s[i] != 'E') ++i;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long exponent = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      exponent = std::min(exponent * 10 + (s[i] - '0'), 1'000'000'000'000LL);
    }
    order += negative ? -exponent : exponent;
  }
  return order;
}

template <class F>
bool readFloat(const Node& n, F& out) {
  if (n.kind != Kind::Number) return false;
  F v{};
  const auto [ptr, ec] = std::from_chars(n.text, n.text + n.size, v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars also refuses what rounds to zero; that reads as zero, and only what is too
    // large is refused.
    if (orderOfMagnitude(n.view()) >= 0) return false;
    v = n.text[0] == '-' ? -F(0) : F(0);
  } else if (ec != std::errc{} || ptr != n.text + n.size) {
    return false;
  }
  out = v;
  return true;
}

template <class F>
Error writeFloat(std::string& out, F v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  if (std::isinf(v)) {
    return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

  const F magnitude = std::fabs(v);
  const F low = std::is_same_v<F, float> ? F(1e-6f) : F(1e-6);
  const F high = std::is_same_v<F, float> ? F(1e21f) : F(1e21);
  if (magnitude != 0 && (magnitude < low || magnitude >= high)) {
    // Negative exponents without a leading zero (e-7), positive ones with at least two digits.
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return {};
  }

  // Fixed notation from the shortest digits; to_chars' own fixed form prints the exact value
  // of large numbers (123456792 for 123456789.0f) where we pad the shortest digits with zeros.
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(i, e - i);
  char digits[32];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  const char* expBegin = sci.data() + e + 1;
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<std::size_t>(point) >= count) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(point) - count, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, count - static_cast<std::size_t>(point));
  }
  return {};
}

// ---- parsing into the node array

template <class T>
using Alloc = boost::json::polymorphic_allocator<T>;

class DomBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  DomBuilder(std::string_view input, boost::json::memory_resource* resource)
      : input_(input),
        nodes_(Alloc<Node>(resource)),
        open_(Alloc<std::size_t>(resource)),
        fixups_(Alloc<Fixup>(resource)) {
    nodes_.reserve(std::min<std::size_t>(input.size() / 2 + 1, 256));
  }

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return open(Kind::Array); }
  bool on_array_end(std::size_t n, ec_t&) { return close(n); }
  bool on_object_begin(ec_t&) { return open(Kind::Object); }
  bool on_object_end(std::size_t n, ec_t&) { return close(n); }
  bool on_string_part(sv_t s, std::size_t, ec_t&) { return part(s); }
  bool on_string(sv_t s, std::size_t, ec_t&) { return text(Kind::String, s); }
  bool on_key_part(sv_t s, std::size_t, ec_t&) { return part(s); }
  bool on_key(sv_t s, std::size_t, ec_t&) { return text(Kind::String, s); }
  bool on_number_part(sv_t s, ec_t&) { return part(s); }
  // The literal is kept: Boost's own conversion to double is not always the nearest one.
  bool on_int64(std::int64_t, sv_t s, ec_t&) { return text(Kind::Number, s); }
  bool on_uint64(std::uint64_t, sv_t s, ec_t&) { return text(Kind::Number, s); }
  bool on_double(double, sv_t s, ec_t&) { return text(Kind::Number, s); }
  bool on_bool(bool b, ec_t&) { return add(b ? Kind::True : Kind::False, nullptr, 0); }
  bool on_null(ec_t&) { return add(Kind::Null, nullptr, 0); }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  // Called once parsing is over and the arena no longer moves.
  const Node& finish() {
    for (const Fixup& f : fixups_) nodes_[f.node].text = arena_.data() + f.offset;
    return nodes_.front();
  }

  // Within a string whose rebuilt text is under way (the parser has passed an escape in it).
  bool inRebuiltString() const { return partial_; }
  // Bytes of that string that the parser was not given: plain ones, which it would have copied
  // as they are.
  void appendPlain(std::string_view s, bool ascii) {
    arena_.append(s);
    partAscii_ = partAscii_ && ascii;
  }
  std::string& arena() { return arena_; }

 private:
  struct Fixup {
    std::size_t node;
    std::size_t offset;
  };

  bool add(Kind kind, const char* text, std::size_t size) {
    nodes_.push_back(Node{text, size, 1, kind});
    return true;
  }
  bool open(Kind kind) {
    open_.push_back(nodes_.size());
    return add(kind, nullptr, 0);
  }
  bool close(std::size_t count) {
    const std::size_t at = open_.back();
    open_.pop_back();
    nodes_[at].size = count;
    nodes_[at].skip = nodes_.size() - at;
    return true;
  }
  bool inInput(sv_t s) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(input_.data());
    const auto p = reinterpret_cast<std::uintptr_t>(s.data());
    return p >= begin && p + s.size() <= begin + input_.size();
  }
  bool part(sv_t s) {
    if (!partial_) {
      partial_ = true;
      partAscii_ = true;
      partStart_ = arena_.size();
      // Rebuilt text is never longer than the input: reserved once, it never moves. The
      // reservation is address space; memory follows the bytes written.
      if (arena_.capacity() < input_.size()) {
        arena_.reserve(input_.size());
        AdviseHugePages(arena_.data(), arena_.capacity());
      }
    }
    partAscii_ = partAscii_ && isAscii(s);
    arena_.append(s.data(), s.size());
    return true;
  }
  bool text(Kind kind, sv_t s) {
    // Unescaped text stays in the input; only what the parser rebuilt is copied.
    if (!partial_ && inInput(s)) return add(kind, s.data(), s.size());
    part(s);
    partial_ = false;
    fixups_.push_back(Fixup{nodes_.size(), partStart_});
    add(kind, nullptr, arena_.size() - partStart_);
    nodes_.back().ascii = partAscii_;
    return true;
  }
  static bool isAscii(sv_t s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    std::uint64_t high = 0;
    for (; end - p >= 8; p += 8) high |= load8(p);
    for (; p < end; ++p) high |= *p;
    return (high & kHighBits) == 0;
  }

  std::string_view input_;
  std::vector<Node, Alloc<Node>> nodes_;
  std::vector<std::size_t, Alloc<std::size_t>> open_;
  // Plain heap memory, not the parse's resource: a string that is all of it is moved into its
  // field instead of copied (readString).
  std::string arena_;
  std::vector<Fixup, Alloc<Fixup>> fixups_;
  bool partial_ = false;
  bool partAscii_ = true;
  std::size_t partStart_ = 0;
};

// ---- feeding the parser
//
// After the first escape in a string, Boost's parser goes through the rest of that string one
// byte at a time (0.4 GB/s; a "waveImport" envelope's payload is one such string of 27 MB).
// So the text is fed in pieces: a long run of plain bytes that follows an escape is appended to
// the rebuilt string directly, and the parser is given only what lies around it. A piece ends
// only just after a whole escape within a string, where the parser waits for more of the string
// and holds nothing of it back. The parser still reads every structural byte and every escape
// and reports every error where it lies; the bytes it is spared are those it would copy as they
// are (no quote, backslash or control byte), so what it builds is the same.

constexpr std::size_t kMinPlainRun = 256;  // shorter runs are not worth a piece of their own

// End of the run of bytes at p that a string holds as they are; `ascii` is cleared if one of
// them is not ASCII.
const char* plainRunEnd(const char* begin, const char* end, bool& ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* const e = reinterpret_cast<const unsigned char*>(end);
  unsigned char high = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  __m128i seen = _mm_setzero_si128();
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));  // below 0x20
    if (_mm_movemask_epi8(stop) != 0) break;
    seen = _mm_or_si128(seen, v);
    p += 16;
  }
  if (_mm_movemask_epi8(seen) != 0) high = 0x80;
#endif
  for (; p < e && *p != '"' && *p != '\\' && *p >= 0x20; ++p) high |= *p;
  if (high & 0x80) ascii = false;
  return reinterpret_cast<const char*>(p);
}

// Length of the escape at p (a backslash), or 0 when no plain run may be spared after it: a high
// surrogate, whose low half must follow, or something the parser will refuse.
std::size_t escapeLength(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return 2;
    case 'u': break;
    default: return 0;
  }
  if (end - p < 6) return 0;
  unsigned unit = 0;
  for (int i = 2; i < 6; ++i) {
    const char c = p[i];
    const int h = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (h < 0) return 0;
    unit = unit << 4 | static_cast<unsigned>(h);
  }
  return unit >= 0xD800 && unit <= 0xDBFF ? 0 : 6;
}

struct PlainRun {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool ascii = true;
};

// The next run of at least kMinPlainRun plain bytes that follows an escape, from `at`, which is
// never inside an escape.
std::optional<PlainRun> nextPlainRun(const char* at, const char* end) {
  while (at < end) {
    const auto* q = static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(end - at)));
    if (q == nullptr) return std::nullopt;
    const std::size_t n = escapeLength(q, end);
    if (n == 0) {
      at = std::min(q + 2, end);
      continue;
    }
    PlainRun run{q + n, nullptr, true};
    run.end = plainRunEnd(run.begin, end, run.ascii);
    if (static_cast<std::size_t>(run.end - run.begin) >= kMinPlainRun) return run;
    at = run.end;
  }
  return std::nullopt;
}

using Parser = boost::json::basic_parser<DomBuilder>;

// Gives the parser all of `text` but the plain runs spared; returns how much of it was read, as
// one write_some of the whole text would.
std::size_t feed(Parser& parser, std::string_view text, boost::system::error_code& ec) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* given = begin;  // all before it has been given to the parser, or spared
  const char* at = begin;
  while (auto run = nextPlainRun(at, end)) {
    const auto piece = static_cast<std::size_t>(run->begin - given);
    const std::size_t used = parser.write_some(true, given, piece, ec);
    if (ec || used < piece || parser.done()) return static_cast<std::size_t>(given - begin) + used;
    given = run->begin;
    at = run->end;
    if (!parser.handler().inRebuiltString()) continue;  // not within a string: the parser reads it
    parser.handler().appendPlain({run->begin, static_cast<std::size_t>(run->end - run->begin)}, run->ascii);
    given = run->end;
  }
  return static_cast<std::size_t>(given - begin) +
         parser.write_some(false, given, static_cast<std::size_t>(end - given), ec);
}

// Deeper nesting is refused as invalid JSON.
constexpr std::size_t kMaxDepth = 10000;
constexpr std::size_t kScratchSize = 16 * 1024;

// First memory for each parse, reused so that small messages do not touch the heap.
unsigned char* scratch() {
  thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kScratchSize]);
  return buffer.get();
}

std::string describeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", b);
}

}  // namespace

// ---- encoding

void Writer::key(std::string_view key) {
  writeString(out, key);
  if (indent_) {
    out += ": ";
  } else {
    out.push_back(':');
  }
}

void Writer::newline() {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;  // start of bytes not yet copied
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };

  // Headroom for the brackets and keys that follow, so that a large string is not followed by
  // one more reallocation and copy of everything before it.
  out.reserve(out.size() + s.size() + 64);
  out.push_back('"');
  while (p < end) {
    p = skipPlain(p, end);
    while (p < end && kPlain[*p]) ++p;
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++p;
      continue;
    }
    const std::size_t n = utf8Length(p, end);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      run = ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // Line and paragraph separators end lines in JavaScript.
      flush();
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
    } else {
      p += n;
    }
  }
  flush();
  out.push_back('"');
}

void writeSigned(std::string& out, std::int64_t v) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

void writeUnsigned(std::string& out, std::uint64_t v) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

Error writeFloat32(std::string& out, float v) { return writeFloat(out, v); }
Error writeFloat64(std::string& out, double v) { return writeFloat(out, v); }

// ---- decoding

void mismatch(DecodeState& state, const Node& node, std::string_view type, const Path* path) {
  if (state.first) return;
  std::string_view kind;
  switch (node.kind) {
    case Kind::Object: kind = "object"; break;
    case Kind::Array: kind = "array"; break;
    case Kind::String: kind = "string"; break;
    case Kind::Number: kind = "number"; break;
    default: kind = "bool"; break;
  }
  if (path == nullptr) {
    state.first = errorf("json: cannot unmarshal {} into value of type {}", kind, type);
    return;
  }
  std::vector<std::string_view> keys;
  for (const Path* p = path; p != nullptr; p = p->parent) keys.push_back(p->key);
  std::reverse(keys.begin(), keys.end());
  state.first = errorf("json: cannot unmarshal {} into field {} of type {}", kind, fmt::join(keys, "."), type);
}

bool readSigned(const Node& node, std::int64_t low, std::int64_t high, std::int64_t& out) {
  if (node.kind != Kind::Number) return false;
  std::int64_t v = 0;  // read only once from_chars succeeded; MinGW's g++ cannot tell
  const auto [ptr, ec] = std::from_chars(node.text, node.text + node.size, v);
  // A fraction or exponent stops from_chars early: an integer field refuses those.
  if (ec != std::errc{} || ptr != node.text + node.size || v < low || v > high) return false;
  out = v;
  return true;
}

bool readUnsigned(const Node& node, std::uint64_t high, std::uint64_t& out) {
  if (node.kind != Kind::Number) return false;
  std::uint64_t v = 0;
  // No sign is accepted, so -1 and even -0 are refused.
  const auto [ptr, ec] = std::from_chars(node.text, node.text + node.size, v);
  if (ec != std::errc{} || ptr != node.text + node.size || v > high) return false;
  out = v;
  return true;
}

bool readFloat32(const Node& node, float& out) { return readFloat(node, out); }
bool readFloat64(const Node& node, double& out) { return readFloat(node, out); }

void readString(const Node& node, std::string& out, DecodeState& state) {
  const auto* p = reinterpret_cast<const unsigned char*>(node.text);
  const auto* const end = p + node.size;
  const auto* bad = node.ascii ? end : firstInvalidUtf8(p, end);
  if (bad == end) {
    std::string* rebuilt = state.rebuilt;
    if (rebuilt != nullptr && node.size > 0 && node.text == rebuilt->data() && node.size == rebuilt->size()) {
      // No other node shares the rebuilt text, and each node is read once.
      out = std::move(*rebuilt);
      state.rebuilt = nullptr;
    } else {
      out.assign(node.text, node.size);
    }
    return;
  }
  // Each byte that is not valid UTF-8 becomes U+FFFD.
  std::string fixed;
  fixed.reserve(node.size + 16);
  while (bad != end) {
    fixed.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(bad - p));
    fixed += "\xEF\xBF\xBD";
    p = bad + 1;
    bad = firstInvalidUtf8(p, end);
  }
  fixed.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  out = std::move(fixed);
}

void readStringRef(const Node& node, StringRef& out, DecodeState& state) {
  const auto begin = reinterpret_cast<std::uintptr_t>(state.input.data());
  const auto at = reinterpret_cast<std::uintptr_t>(node.text);
  const bool inInput = node.size > 0 && at >= begin && at + node.size <= begin + state.input.size();
  if (inInput) {
    const auto* p = reinterpret_cast<const unsigned char*>(node.text);
    if (firstInvalidUtf8(p, p + node.size) == p + node.size) {
      out.refer(node.view());
      return;
    }
  }
  std::string s;
  readString(node, s, state);
  out.own(std::move(s));
}

std::ptrdiff_t findField(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<std::ptrdiff_t>(i);
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::ranges::equal(keys[i], key, {}, lower, lower)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

namespace {

// Parses `text` and walks the result into `target`. `invalid` tells a text that is not JSON.
// Strings may be left referring to `text` only when it is the caller's (`callersText`): a repaired
// copy is gone once the decode returns.
Error parseAndWalk(std::string_view text, bool firstValueOnly, Walk walk, void* target, bool& invalid,
                   bool callersText) {
  invalid = true;
  try {
    boost::json::monotonic_resource resource(scratch(), kScratchSize);
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;  // such bytes are read as U+FFFD
    Parser parser(options, text, &resource);
    boost::system::error_code ec;
    const std::size_t used = feed(parser, text, ec);
    if (ec == boost::json::error::incomplete) return Error("json: unexpected end of JSON input");
    if (ec) return errorf("json: invalid JSON at offset {}: {}", used, ec.message());
    if (!firstValueOnly && used < text.size()) {
      return errorf("json: invalid character {} after top-level value at offset {}", describeByte(text[used]), used);
    }
    invalid = false;
    DecodeState state{
        .first = {}, .input = callersText ? text : std::string_view(), .rebuilt = &parser.handler().arena()};
    walk(parser.handler().finish(), target, state);
    return state.first;
  } catch (const std::bad_alloc&) {
    invalid = false;
    return Error("json: out of memory");
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at `at`, or -1 when there is none.
int escapedUnit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hexValue(s[i]);
    if (h < 0) return -1;
    unit = unit << 4 | h;
  }
  return unit;
}

// The text with every escaped UTF-16 surrogate that is not half of a pair (a high one not
// followed by an escaped low one, or a low one on its own) written as \ufffd instead; nothing
// when it has none. Browsers' JSON.stringify writes such escapes for strings cut inside a
// pair, and each stands for U+FFFD. The text keeps its length, so offsets in errors still hold.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> fixed;
  std::size_t at = text.find('\\');
  while (at != std::string_view::npos && at + 1 < text.size()) {
    const int unit = escapedUnit(text, at);
    std::size_t next = at + 2;  // past any other escape, so that \\u is no escape of a u
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escapedUnit(text, at + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        next = at + 12;
      } else {
        if (!fixed) fixed.emplace(text);
        fixed->replace(at + 2, 4, "fffd");
        next = at + 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!fixed) fixed.emplace(text);
      fixed->replace(at + 2, 4, "fffd");
      next = at + 6;
    } else if (unit >= 0) {
      next = at + 6;
    }
    at = text.find('\\', next);
  }
  return fixed;
}

}  // namespace

Error decodeText(std::string_view text, bool firstValueOnly, Walk walk, void* target) {
  bool invalid = false;
  Error err = parseAndWalk(text, firstValueOnly, walk, target, invalid, true);
  if (!invalid) return err;
  // The parser refuses lone surrogate escapes; they are rare, so only a refused text is looked
  // at again, and parsed once more only when it had some.
  std::optional<std::string> fixed = withLoneSurrogatesReplaced(text);
  if (!fixed) return err;
  return parseAndWalk(*fixed, firstValueOnly, walk, target, invalid, false);
}

}  // namespace base::json::detail
