#include "common/json_text.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <algorithm>
#include <array>
#include <memory>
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

// Builds the value as the library's own reader does, a repeated key keeping its first place
// and taking the last value, but finds the keys of a large object through an ordered index of
// them: the library's ordered object finds each new key by walking the keys before it, which
// costs the square of their count. An ordered index rather than a hashed one, so that no choice
// of keys can bring that cost back.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) {
    open_.push_back({place(Json::value_t::object), nullptr});
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({place(Json::value_t::array), nullptr});
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Open& o = open_.back();
    Items& items = *o.value->get_ptr<Json::object_t*>();
    if (!o.index && items.size() < kScannedKeys) {
      for (auto& [name, value] : items)
        if (name == k) return member_ = &value, true;
      items.emplace_back(std::move(k), Json());
    } else {
      if (!o.index) {
        o.index = std::make_unique<Index>(KeyLess{&items});
        for (std::size_t i = 0; i < items.size(); ++i) o.index->insert(i);
      }
      const auto at = o.index->lower_bound(std::string_view(k));
      if (at != o.index->end() && items[*at].first == k) return member_ = &items[*at].second, true;
      items.emplace_back(std::move(k), Json());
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

  // An object's members as the vector they are kept in.
  using Items = Json::object_t::Container;
  // Compares the keys of an object by their places in it.
  struct KeyLess {
    using is_transparent = void;
    const Items* items;
    std::string_view at(std::size_t i) const { return (*items)[i].first; }
    bool operator()(std::size_t a, std::size_t b) const { return at(a) < at(b); }
    bool operator()(std::size_t a, std::string_view b) const { return at(a) < b; }
    bool operator()(std::string_view a, std::size_t b) const { return a < at(b); }
  };
  using Index = std::set<std::size_t, KeyLess>;
  // An open container; its object's items stay where they are while it is open, since the
  // container itself is the last member of its parent.
  struct Open {
    Json* value;
    std::unique_ptr<Index> index;  // made once the object has kScannedKeys keys
  };

  template <class Value>
  Json* place(Value&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      auto& items = *parent->get_ptr<Json::array_t*>();
      items.emplace_back(std::forward<Value>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<Value>(v));
    return member_;
  }
  template <class Value>
  bool put(Value&& v) {
    place(std::forward<Value>(v));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;  // the member whose key was read last
};

Json parse(std::string_view text) {
  Json root;
  Builder builder(root);
  try {
    Json::sax_parse(text, &builder);
  } catch (const Json::parse_error& e) {
    throw std::invalid_argument(e.what());
  }
  return root;
}

}  // namespace

Json loads(std::string_view text) {
  ShapeCheck().feed(text);
  // Stored files may hold the non-standard constants; rewrite them outside strings first.
  std::string buf;
  bool needs_rewrite = text.find("NaN") != std::string_view::npos ||
                       text.find("Infinity") != std::string_view::npos;
  if (!needs_rewrite) return parse(text);
  // Replace the constants with sentinels the parser reads as strings, then swap back.
  static const std::string kNaN = "\x01NaN", kInf = "\x01Inf", kNInf = "\x01-Inf";
  bool in_str = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      buf += c;
      if (c == '\\' && i + 1 < text.size()) buf += text[++i];
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') { in_str = true; buf += c; continue; }
    if (text.compare(i, 3, "NaN") == 0) { buf += "\"\\u0001NaN\""; i += 2; continue; }
    if (text.compare(i, 8, "Infinity") == 0) { buf += "\"\\u0001Inf\""; i += 7; continue; }
    if (text.compare(i, 9, "-Infinity") == 0) { buf += "\"\\u0001-Inf\""; i += 8; continue; }
    buf += c;
  }
  Json j = parse(buf);
  auto fix = [&](auto& self, Json& v) -> void {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s == kNaN) v = std::nan("");
      else if (s == kInf) v = HUGE_VAL;
      else if (s == kNInf) v = -HUGE_VAL;
    } else if (v.is_structured()) {
      for (auto& item : v) self(self, item);
    }
  };
  fix(fix, j);
  return j;
}

}  // namespace json_text
