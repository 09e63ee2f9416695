#include "common/json_text.h"

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/pyvalue.h"

namespace json_text {
namespace {

void put_string(std::string& out, const std::string& s, bool ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || (ascii && c == 0x7F)) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      ++i;
      continue;
    }
    if (c < 0x80 || !ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode UTF-8 and write \uXXXX (with a surrogate pair above the BMP).
    size_t n = 1;
    const uint32_t cp = utf8_code_point(s, i, n);
    char b[16];
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      std::snprintf(b, sizeof b, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      std::snprintf(b, sizeof b, "\\u%04x", cp);
    }
    out += b;
    i += n;
  }
  out += '"';
}

// NaN and the infinities have no JSON form: written as null, as a browser's
// JSON.stringify writes them, so every reader (ours, the pages', other tools) can parse
// the text.
void put_float(std::string& out, double d) {
  if (!std::isfinite(d)) out += "null";
  else out += pyvalue::repr_float(d);
}

struct Writer {
  const Options& o;
  const char* item_sep;
  const char* key_sep;
  std::string out;

  // Checked before each line and each value, so the text stops within one value of the cap.
  void check_size() const {
    if (out.size() <= o.max_bytes) return;
    const bool mib = o.max_bytes >= (1u << 20) && o.max_bytes % (1u << 20) == 0;
    throw TooLarge("JSON text would be larger than " +
                   (mib ? std::to_string(o.max_bytes >> 20) + " MiB" : std::to_string(o.max_bytes) + " bytes"));
  }

  void newline(int depth) {
    check_size();
    out += '\n';
    out.append(static_cast<size_t>(o.indent * depth), ' ');
  }

  void write(const Json& v, int depth) {
    check_size();
    switch (v.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
      case Json::value_t::number_float: put_float(out, v.get<double>()); return;
      case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
      case Json::value_t::array: {
        if (v.empty()) { out += "[]"; return; }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep;
          first = false;
          if (o.indent >= 0) newline(depth + 1);
          write(item, depth + 1);
        }
        if (o.indent >= 0) newline(depth);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) { out += "{}"; return; }
        out += '{';
        std::vector<std::pair<const std::string*, const Json*>> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        if (o.sort_keys)
          std::stable_sort(items.begin(), items.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
        bool first = true;
        for (const auto& [k, item] : items) {
          if (!first) out += item_sep;
          first = false;
          if (o.indent >= 0) newline(depth + 1);
          put_string(out, *k, o.ensure_ascii);
          out += key_sep;
          write(*item, depth + 1);
        }
        if (o.indent >= 0) newline(depth);
        out += '}';
        return;
      }
      default: out += "null"; return;
    }
  }
};

}  // namespace

std::uint32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t& n) {
  const auto c = static_cast<unsigned char>(s[i]);
  n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  std::uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : n == 4 ? (c & 0x07) : 0xFFFD;
  if (i + n > s.size()) n = 1, cp = 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string dumps(const Json& v, const Options& opt) {
  const char* item_sep = opt.item_sep ? opt.item_sep : (opt.indent >= 0 ? "," : ", ");
  const char* key_sep = opt.key_sep ? opt.key_sep : ": ";
  Writer w{opt, item_sep, key_sep, {}};
  w.write(v, 0);
  w.check_size();
  return std::move(w.out);
}

std::string dumps_compact(const Json& v) {
  Options o;
  o.item_sep = ",";
  o.key_sep = ":";
  return dumps(v, o);
}

// Writing, copying and comparing values recurse on their depth, hence the depth limit.
static_assert(kMaxDepth <= 64, "ShapeCheck keeps one bit per open container");

namespace {
// The bytes that end a number or a word: the JSON structure and white space.
constexpr auto kEndsWord = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\"[]{},: \t\n\r")) t[c] = true;
  return t;
}();
}  // namespace

void ShapeCheck::feed(std::string_view text) {
  auto count_value = [this] {
    if (++values_ > kMaxLoadValues)
      throw LimitError("JSON of more than " + std::to_string(kMaxLoadValues) + " values", true);
  };
  // Texts are most of a large document (sheet SVG, images): skipped to their next backslash
  // or quote at once. The next quote is kept, so a run of escapes is not searched past again.
  constexpr std::size_t kUnknown = std::string_view::npos;
  std::size_t quote = kUnknown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        continue;
      }
      if (quote == kUnknown || quote < i) quote = std::min(text.find('"', i), text.size());
      const std::size_t backslash = text.substr(0, quote).find('\\', i);
      if (backslash != std::string_view::npos) {
        i = backslash;
        escaped_ = true;
      } else if (quote == text.size()) {
        return;  // the text goes on in the next piece
      } else {
        i = quote;
        in_string_ = false;
      }
      continue;
    }
    const char c = text[i];
    if (!kEndsWord[static_cast<unsigned char>(c)]) {
      if (!in_word_) count_value();
      in_word_ = true;
      continue;
    }
    in_word_ = false;
    switch (c) {
      case '"':
        in_string_ = true;
        if (!expect_key_) count_value();
        expect_key_ = false;
        break;
      case '[':
      case '{':
        count_value();
        if (depth_ == kMaxDepth)
          throw LimitError("JSON nested more than " + std::to_string(kMaxDepth) + " deep", false);
        if (c == '{') objects_ |= std::uint64_t{1} << depth_;
        else objects_ &= ~(std::uint64_t{1} << depth_);
        ++depth_;
        expect_key_ = c == '{';
        break;
      case ']':
      case '}':
        if (depth_ > 0) --depth_;  // one too many is the parser's to refuse
        expect_key_ = false;
        break;
      case ',':
        expect_key_ = depth_ > 0 && (objects_ >> (depth_ - 1) & 1);
        break;
      default:  // ':' and white space
        break;
    }
  }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a text holds as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlainTextByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Reads the syntax as the library's reader does, byte by byte, and keeps nothing of it.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view t) : t_(t) {}

  std::optional<SyntaxFault> run() {
    if (!t_.empty() && byte(0) == 0xEF) {
      if (t_.size() < 3 || byte(1) != 0xBB || byte(2) != 0xBF) return fault("invalid BOM");
      i_ = 3;
    }
    // Containers open ('{' or '['); their depth is bounded by ShapeCheck's limit before a
    // read, and by the text's length here.
    std::vector<char> open;
    enum class Want { Value, Key, Colon, Next } want = Want::Value;
    bool fresh = false;  // just after '[' or '{': the container may close at once
    for (;;) {
      while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
      // The library's reader takes a NUL byte outside a text for the end of the input.
      if (i_ == t_.size() || t_[i_] == '\0') {
        if (want == Want::Next && open.empty()) return std::nullopt;
        return fault("unexpected end of input");
      }
      const char c = t_[i_];
      const bool was_fresh = std::exchange(fresh, false);
      switch (want) {
        case Want::Value:
          if (c == ']' && was_fresh && open.back() == '[') {
            open.pop_back();
            ++i_;
            want = Want::Next;
          } else if (c == '{' || c == '[') {
            open.push_back(c);
            ++i_;
            want = c == '{' ? Want::Key : Want::Value;
            fresh = true;
          } else if (auto f = value(c)) {
            return f;
          } else {
            want = Want::Next;
          }
          break;
        case Want::Key:
          if (c == '}' && was_fresh) {
            open.pop_back();
            ++i_;
            want = Want::Next;
            break;
          }
          if (c != '"') return fault("object key expected");
          if (auto f = text()) return f;
          want = Want::Colon;
          break;
        case Want::Colon:
          if (c != ':') return fault("':' expected");
          ++i_;
          want = Want::Value;
          break;
        case Want::Next:
          if (open.empty()) return fault("end of input expected");
          if (c == ',') {
            ++i_;
            want = open.back() == '{' ? Want::Key : Want::Value;
          } else if (c == (open.back() == '{' ? '}' : ']')) {
            open.pop_back();
            ++i_;
          } else {
            return fault("',' or a closing bracket expected");
          }
          break;
      }
    }
  }

 private:
  unsigned char byte(std::size_t at) const { return static_cast<unsigned char>(t_[at]); }
  SyntaxFault fault(const char* what) const { return {i_, what}; }
  bool at(std::string_view word) const { return t_.compare(i_, word.size(), word) == 0; }

  // A scalar at i_, read past; a fault when there is none.
  std::optional<SyntaxFault> value(char c) {
    if (c == '"') return text();
    if (is_digit(c)) return number();
    // The words, with the constants stored files may hold where a value may stand.
    std::string_view word;
    switch (c) {
      case '-': word = "-Infinity"; break;
      case 'I': word = "Infinity"; break;
      case 'N': word = "NaN"; break;
      case 't': word = "true"; break;
      case 'f': word = "false"; break;
      case 'n': word = "null"; break;
      default: return fault("invalid literal");
    }
    if (at(word)) {
      i_ += word.size();
      return std::nullopt;
    }
    return c == '-' ? number() : fault("invalid literal");
  }

  std::optional<SyntaxFault> text() {
    ++i_;  // the opening quote
    const std::size_t n = t_.size();
    for (;;) {
      while (i_ < n && kPlainTextByte[byte(i_)]) ++i_;
      if (i_ == n) return fault("text without its closing quote");
      const unsigned char b = byte(i_);
      if (b == '"') {
        ++i_;
        return std::nullopt;
      }
      if (b == '\\') {
        if (auto f = escape()) return f;
        continue;
      }
      if (b < 0x20) return fault("control character in a text");
      if (auto f = utf8(b)) return f;
    }
  }

  std::optional<SyntaxFault> escape() {
    if (i_ + 1 >= t_.size()) return fault("text without its closing quote");
    const char e = t_[i_ + 1];
    if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      i_ += 2;
      return std::nullopt;
    }
    if (e != 'u') return fault("invalid escape in a text");
    const int first = code_unit(i_ + 2);
    if (first < 0) return fault("invalid \\u escape");
    if (first >= 0xDC00 && first <= 0xDFFF) return fault("low surrogate without its high one");
    i_ += 6;
    if (first >= 0xD800 && first <= 0xDBFF) {
      const int second = t_.compare(i_, 2, "\\u") == 0 ? code_unit(i_ + 2) : -1;
      if (second < 0xDC00 || second > 0xDFFF) return fault("high surrogate without its low one");
      i_ += 6;
    }
    return std::nullopt;
  }

  // The four hexadecimal digits at `from`, or -1.
  int code_unit(std::size_t from) const {
    if (from + 4 > t_.size()) return -1;
    int v = 0;
    for (std::size_t k = from; k < from + 4; ++k) {
      const int d = hex_digit(t_[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // One UTF-8 sequence from its lead byte `b`, as RFC 3629 has them: no overlong forms, no
  // surrogates, nothing past U+10FFFF.
  std::optional<SyntaxFault> utf8(unsigned char b) {
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t more = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return fault("invalid UTF-8 in a text");
    }
    for (std::size_t k = 1; k <= more; ++k) {
      if (i_ + k >= t_.size()) return fault("invalid UTF-8 in a text");
      const unsigned char c = byte(i_ + k);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return fault("invalid UTF-8 in a text");
    }
    i_ += more + 1;
    return std::nullopt;
  }

  std::optional<SyntaxFault> number() {
    const std::size_t start = i_, n = t_.size();
    auto digits = [&] {
      while (i_ < n && is_digit(t_[i_])) ++i_;
    };
    if (t_[i_] == '-') ++i_;
    const std::size_t whole = i_;
    if (i_ < n && t_[i_] == '0') {
      ++i_;
    } else if (i_ < n && is_digit(t_[i_])) {
      digits();
    } else {
      return fault("invalid number");
    }
    const std::size_t whole_end = i_;
    std::size_t frac = i_, frac_end = i_;
    if (i_ < n && t_[i_] == '.') {
      frac = ++i_;
      if (i_ == n || !is_digit(t_[i_])) return fault("invalid number");
      digits();
      frac_end = i_;
    }
    long long exponent = 0;
    if (i_ < n && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      const bool negative = i_ < n && t_[i_] == '-';
      if (i_ < n && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ == n || !is_digit(t_[i_])) return fault("invalid number");
      for (; i_ < n && is_digit(t_[i_]); ++i_) exponent = std::min<long long>(exponent * 10 + (t_[i_] - '0'), 1LL << 40);
      if (negative) exponent = -exponent;
    }
    // The library reads every number past the 64-bit integers as a double and refuses one
    // past the double's range (one that underflows is 0 or a subnormal). The power of ten
    // just above the first significant digit tells most apart at once: below 10^308 a number
    // is in the range, from 10^309 on past it.
    const std::string_view w = t_.substr(whole, whole_end - whole), f = t_.substr(frac, frac_end - frac);
    long long place;
    if (const std::size_t lead = w.find_first_not_of('0'); lead != std::string_view::npos) {
      place = static_cast<long long>(w.size() - lead);
    } else if (const std::size_t nz = f.find_first_not_of('0'); nz != std::string_view::npos) {
      place = -static_cast<long long>(nz);
    } else {
      return std::nullopt;  // zero
    }
    place += exponent;
    if (place < 309) return std::nullopt;
    double d = 0;
    if (place > 309 || std::from_chars(t_.data() + start, t_.data() + i_, d).ec == std::errc::result_out_of_range)
      return SyntaxFault{start, "number out of range"};
    return std::nullopt;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<SyntaxFault> syntax_fault(std::string_view text) { return SyntaxCheck(text).run(); }

void release(Json& v) noexcept {
  // Each open container's last item is torn down before it is dropped; a container is
  // dropped once it is empty, so its destructor has nothing to move.
  std::array<Json*, kMaxDepth + 1> open;
  std::size_t depth = 0;
  open[depth++] = &v;
  while (depth > 0) {
    Json& c = *open[depth - 1];
    Json* last = nullptr;
    if (c.is_array()) {
      auto& items = *c.get_ptr<Json::array_t*>();
      if (!items.empty()) last = &items.back();
    } else if (c.is_object()) {
      auto& items = *c.get_ptr<Json::object_t*>();
      if (!items.empty()) last = &items.back().second;
    }
    if (!last) {
      --depth;
      continue;
    }
    if (last->is_structured() && !last->empty() && depth < open.size()) {
      open[depth++] = last;
      continue;
    }
    if (c.is_array()) c.get_ptr<Json::array_t*>()->pop_back();
    else c.get_ptr<Json::object_t*>()->pop_back();
  }
}

namespace {

// The text as the library's reader takes it, with each NaN, Infinity and -Infinity outside
// texts given as a text of the same length ("x", "xxxxxx", "xxxxxxx"), so positions in error
// messages stay true. The reader hands a text on as soon as it has read its closing quote,
// so the builder tells such a text from one of the input by whether that quote was the last
// byte given and ended a constant.
class Constants {
 public:
  explicit Constants(std::string_view text) : text_(text) { settle(); }

  bool done() const { return at_ >= text_.size(); }
  char peek() const {
    if (at_ < end_) return at_ == start_ || at_ + 1 == end_ ? '"' : 'x';
    return text_[at_];
  }
  void advance() {
    if (at_ + 1 == end_) last_end_ = end_, last_value_ = value_;
    if (at_ >= end_) {
      const char c = text_[at_];
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      }
    }
    ++at_;
    settle();
  }
  // The constant the text just read stands for, when it stands for one.
  std::optional<double> constant() const {
    if (at_ != last_end_) return std::nullopt;
    return last_value_;
  }

  // An input iterator over the bytes given (a default one is the end).
  struct Iter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;
    Constants* c = nullptr;
    char operator*() const { return c->peek(); }
    Iter& operator++() {
      c->advance();
      return *this;
    }
    bool operator==(const Iter& o) const { return (!c || c->done()) == (!o.c || o.c->done()); }
    bool operator!=(const Iter& o) const { return !(*this == o); }
  };

 private:
  // Whether a constant begins at the next byte.
  void settle() {
    if (at_ < end_ || in_string_ || done()) return;
    static constexpr std::pair<std::string_view, double> kConstants[] = {
        {"-Infinity", -HUGE_VAL}, {"Infinity", HUGE_VAL}, {"NaN", std::numeric_limits<double>::quiet_NaN()}};
    for (const auto& [word, value] : kConstants)
      if (text_.compare(at_, word.size(), word) == 0) {
        start_ = at_;
        end_ = at_ + word.size();
        value_ = value;
        return;
      }
  }

  std::string_view text_;
  std::size_t at_ = 0;  // the next byte
  std::size_t start_ = 0, end_ = 0;  // the constant at or after the next byte
  double value_ = 0;
  std::size_t last_end_ = std::string_view::npos;  // where the last constant given ended
  double last_value_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The heap block malloc takes for `n` bytes: a header of 8, rounded up to 16, 32 at least.
constexpr std::size_t block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

// Builds the value as the library's own reader does, a repeated key keeping its first place
// and taking the last value, but finds the keys of a large object through an ordered index of
// them: the library's ordered object finds each new key by walking the keys before it, which
// costs the square of their count. An ordered index rather than a hashed one, so that no choice
// of keys can bring that cost back. An object's members are gathered where their keys can
// move, and go into the object once it closes: the object's own members have const keys, so
// its buffer, as it grew, would copy every member and the whole value below it.
// With a budget, each heap block is asked of it before it is taken; a block given back (an
// item buffer that grew) is used again before more is asked.
class Builder {
 public:
  Builder(Json& root, BuildBudget* budget, const Constants* constants)
      : root_(root), budget_(budget), constants_(constants) {
    open_.reserve(kMaxDepth + 1);  // an open object's index points at its members in place
  }

  // The reader's own buffer: the bytes of the token it reads, and of a run of brackets and
  // commas all of them, up to the text's length.
  void reader_buffer(std::size_t text_bytes) { charge(text_bytes); }

  // What is built so far torn down without taking memory, once the read has failed. What
  // a large value held goes back to the system: the thread's heap would keep it, for this
  // thread alone, whatever the next read on another thread needs.
  void abandon() noexcept {
    for (Open& o : open_)
      for (auto& member : o.members) release(member.second);
    release(root_);
    if (peak_ >= kTrimmedBytes) malloc_trim(0);
  }

  bool null() { return put(nullptr, 0); }
  bool boolean(bool v) { return put(v, 0); }
  bool number_integer(Json::number_integer_t v) { return put(v, 0); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v, 0); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v, 0); }
  bool string(std::string& v) {
    if (constants_)
      if (auto c = constants_->constant()) return put(*c, 0);
    const std::size_t own = block(sizeof(Json::string_t)) + text_block(v);
    return put(std::move(v), own);
  }
  bool binary(Json::binary_t& v) { return put(std::move(v), block(sizeof(Json::binary_t)) + block(v.capacity())); }
  bool start_object(std::size_t) {
    open_.push_back({place(Json::value_t::object, block(sizeof(Json::object_t))), {}, nullptr});
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({place(Json::value_t::array, block(sizeof(Json::array_t))), {}, nullptr});
    return true;
  }
  bool end_object() {
    Open& o = open_.back();
    Items& items = *o.value->get_ptr<Json::object_t*>();
    const std::size_t item = sizeof(Items::value_type);
    if (!o.members.empty()) charge(block(o.members.size() * item));
    items.reserve(o.members.size());
    for (auto& [name, value] : o.members) items.emplace_back(std::move(name), std::move(value));
    if (o.members.capacity()) used_ -= block(o.members.capacity() * sizeof(Members::value_type));
    used_ -= o.index_bytes;
    return close();
  }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (constants_ && constants_->constant())
      throw std::invalid_argument("NaN, Infinity and -Infinity are no object keys");
    Open& o = open_.back();
    Members& items = o.members;
    if (!o.index && items.size() < kScannedKeys) {
      for (auto& [name, value] : items)
        if (name == k) return member_ = &value, true;
      charge(text_block(k));
      grow(items, [&] { items.emplace_back(std::move(k), Json()); });
    } else {
      if (!o.index) {
        o.index_bytes = block(sizeof(Index)) + items.size() * kIndexNode;
        charge(o.index_bytes);
        o.index = std::make_unique<Index>(KeyLess{&items});
        for (std::size_t i = 0; i < items.size(); ++i) o.index->insert(i);
      }
      const auto at = o.index->lower_bound(std::string_view(k));
      if (at != o.index->end() && items[*at].first == k) return member_ = &items[*at].second, true;
      charge(text_block(k) + kIndexNode);
      o.index_bytes += kIndexNode;
      grow(items, [&] { items.emplace_back(std::move(k), Json()); });
      o.index->emplace_hint(at, items.size() - 1);
    }
    member_ = &items.back().second;
    return true;
  }
  template <class Error>
  bool parse_error(std::size_t, const std::string&, const Error& e) {
    throw e;
  }

 private:
  // Up to this many keys a walk costs less than an index.
  static constexpr std::size_t kScannedKeys = 16;

  // An object's members as the vector they are kept in, and as they are gathered.
  using Items = Json::object_t::Container;
  using Members = std::vector<std::pair<std::string, Json>>;
  // Compares the keys of an object by their places in it.
  struct KeyLess {
    using is_transparent = void;
    const Members* items;
    std::string_view at(std::size_t i) const { return (*items)[i].first; }
    bool operator()(std::size_t a, std::size_t b) const { return at(a) < at(b); }
    bool operator()(std::size_t a, std::string_view b) const { return at(a) < b; }
    bool operator()(std::string_view a, std::size_t b) const { return a < at(b); }
  };
  using Index = std::set<std::size_t, KeyLess>;
  // An open container; the members gathered for its parent stay where they are while it is
  // open, since the container itself is the last of them.
  struct Open {
    Json* value;
    Members members;  // of an object
    std::unique_ptr<Index> index;  // made once the object has kScannedKeys keys
    std::size_t index_bytes = 0;
  };

  // A text's own buffer, beyond what its object holds in place.
  static std::size_t text_block(const std::string& s) {
    return s.capacity() > std::string().capacity() ? block(s.capacity() + 1) : 0;
  }
  // A node of the key index: three links and a colour, then the place.
  static constexpr std::size_t kIndexNode = block(4 * sizeof(void*) + sizeof(std::size_t));
  // Budget asked for at a time: a quarter of what was taken so far, within these bounds.
  static constexpr std::size_t kMinGrant = 64u << 10, kMaxGrant = 4u << 20;
  // A value abandoned past this size is given back to the system.
  static constexpr std::size_t kTrimmedBytes = 64u << 20;

  void charge(std::size_t bytes) {
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    if (!budget_ || used_ <= granted_) return;
    const std::size_t need = used_ - granted_;
    const std::size_t more = std::max(need, std::clamp(granted_ / 4, kMinGrant, kMaxGrant));
    if (budget_->take(more)) {
      granted_ += more;
    } else if (more > need && budget_->take(need)) {
      granted_ += need;
    } else {
      throw OverBudget("JSON value would take more memory than it may (" + std::to_string(granted_) +
                       " bytes taken)");
    }
  }

  // Adds an item to `items` by `add`: when they are full, the larger buffer they move to is
  // asked for first (the old one is held beside it until they have moved), and the old one
  // is given back after.
  template <class Vec, class Add>
  void grow(Vec& items, Add add) {
    const std::size_t cap = items.capacity();
    const std::size_t item = sizeof(typename Vec::value_type);
    if (items.size() == cap) charge(block((cap ? 2 * cap : 1) * item));
    add();
    if (items.capacity() != cap) {
      used_ += block(items.capacity() * item);
      used_ -= block((cap ? 2 * cap : 1) * item) + (cap ? block(cap * item) : 0);
    }
  }

  template <class Value>
  Json* place(Value&& v, std::size_t own) {
    charge(own);
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      auto& items = *parent->get_ptr<Json::array_t*>();
      grow(items, [&] { items.emplace_back(std::forward<Value>(v)); });
      return &items.back();
    }
    release(*member_);  // the earlier value of a repeated key
    *member_ = Json(std::forward<Value>(v));
    return member_;
  }
  template <class Value>
  bool put(Value&& v, std::size_t own) {
    place(std::forward<Value>(v), own);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  BuildBudget* budget_;
  const Constants* constants_;  // when the text holds them
  std::size_t used_ = 0;     // the estimate of what the value holds, with buffers moving
  std::size_t granted_ = 0;  // what the budget gave
  std::size_t peak_ = 0;     // the most used_ has been
  std::vector<Open> open_;
  Json* member_ = nullptr;  // the member whose key was read last
};

}  // namespace

Json loads(std::string_view text, BuildBudget* budget) {
  ShapeCheck().feed(text);
  // Stored files may hold the non-standard constants: only then is the text read through
  // the byte by byte rewrite.
  std::optional<Constants> constants;
  if (text.find("NaN") != std::string_view::npos || text.find("Infinity") != std::string_view::npos)
    constants.emplace(text);
  if (text.size() > kLibraryFaultBytes)
    if (const auto fault = syntax_fault(text))
      throw std::invalid_argument("syntax error at byte " + std::to_string(fault->at) + ": " + fault->what);
  Json root;
  Builder builder(root, budget, constants ? &*constants : nullptr);
  try {
    builder.reader_buffer(text.size());
    if (constants) Json::sax_parse(Constants::Iter{&*constants}, Constants::Iter{}, &builder);
    else Json::sax_parse(text, &builder);
  } catch (const Json::exception& e) {
    builder.abandon();
    throw std::invalid_argument(std::string(std::string_view(e.what()).substr(0, kMaxFaultMessage)));
  } catch (...) {
    builder.abandon();
    throw;
  }
  return root;
}

}  // namespace json_text
