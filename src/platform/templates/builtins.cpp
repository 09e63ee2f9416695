/*
 * Implements the Python-like operations that templates run on Value: filters, methods of strings,
 * dicts and lists, tests, comparison, iteration, JSON output and printf-style formatting. Names
 * are looked up in static tables of function pointers, and the functions found there share helpers
 * that classify a value (is_numeric, text_of), turn it into items (iterate, items_of) or order two
 * values (py_compare). Text results carry a safe mark that says whether they still need HTML
 * escaping, so each text function decides whether to keep, set or drop it. The write_ and
 * format_into functions append to a string the caller owns instead of building a Value.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/templates/ast.h"

namespace templates::detail {

namespace {

// Gives the Python type name used in error messages. Signed and unsigned integers both reach the
// default branch and read "int"; a value that is neither undefined nor data, such as a callable,
// reads "object".
const char* kind_word(const Value& v) {
  if (v.is_undefined()) return "Undefined";
  if (!v.is_data()) return "object";
  switch (v.json().type()) {
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float";
    case Json::value_t::null: return "NoneType";
    default: return "int";
  }
}

// A list of template values also counts as data, so is_list() rules it out before json() is asked
// for. The next two checks follow the same order.
bool is_bool(const Value& v) { return v.is_data() && !v.is_list() && v.json().is_boolean(); }
bool is_int(const Value& v) { return v.is_data() && !v.is_list() && v.json().is_number_integer(); }
bool is_float(const Value& v) { return v.is_data() && !v.is_list() && v.json().is_number_float(); }
// Booleans count as numbers, as in Python: true adds 1 to a sum and sorts together with whole
// numbers.
bool is_numeric(const Value& v) { return is_bool(v) || v.is_number(); }
// Expects a value for which is_numeric holds. Whole numbers of large size are rounded to the
// nearest double, which is why callers compare two integers through as_int instead.
double as_double(const Value& v) {
  const Json& j = v.json();
  if (j.is_boolean()) return j.get_ref<const Json::boolean_t&>() ? 1.0 : 0.0;
  if (j.is_number_float()) return j.get_ref<const Json::number_float_t&>();
  return j.get<double>();
}
// Whole numbers past 64 bits cannot be held; such values count as not convertible.
bool fits_int64(double d) { return d > -9223372036854775808.0 && d < 9223372036854775808.0; }

// Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. A float outside the 64-bit range,
// an infinity or NaN throws std::out_of_range, because every one of them fails a comparison in
// fits_int64 and the cast would otherwise be undefined.
int64_t as_int(const Value& v) {
  const Json& j = v.json();
  // is_number_integer() is also true for unsigned storage, so that kind is excluded here and goes
  // to the converting get at the end.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get_ref<const Json::number_integer_t&>();
  if (j.is_boolean()) return j.get_ref<const Json::boolean_t&>() ? 1 : 0;
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (!fits_int64(d)) throw std::out_of_range("integer too large");
    return static_cast<int64_t>(d);
  }
  return j.get<int64_t>();
}

// The reference points into the data of `v`, so `v` must outlive it. The value has to be a string;
// get_ref throws on another type.
const std::string& text_of(const Value& v) { return v.json().get_ref<const std::string&>(); }

// Keeps the safe mark of `like` on a transformed text.
Value same_kind(const Value& like, std::string s) {
  return like.is_safe() ? Value::safe(std::move(s)) : Value::from_string(std::move(s));
}

// Data is taken as it is, and an undefined value is reported through undefined_error. Anything
// else becomes a JSON string holding its text; write_tojson_value follows the same rule.
Json as_json(const Value& v) {
  if (v.is_data()) return v.json();
  if (v.is_undefined()) undefined_error(v);
  return Json(v.str());
}

// Looks an argument up by position or keyword. The result is a Value of its own, so it can be kept
// after the Args are gone.
Value arg_or(const Args& a, size_t pos, std::string_view name, Value dflt) {
  const Value* v = a.get(pos, name);
  return v ? *v : dflt;
}

// Covers code points below 0x10000, in one to three bytes. Example: 0xE9 takes the second branch,
// where 0xE9 >> 6 is 3 and gives 0xC3, and 0xE9 & 0x3F is 0x29 and gives 0xA9.
std::string encode_utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

// Upper case as the inverse of the lower-case rules of pyvalue, so both directions agree.
const std::unordered_map<std::string, std::string>& upper_table() {
  // Built once, on the first call; later calls only read it.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    // Walks U+00C0 to U+052F. Each character that pyvalue::lower changes is stored under its
    // lowered form, so a character outside this range has no entry and text_upper leaves it alone.
    for (uint32_t cp = 0xC0; cp < 0x530; ++cp) {
      std::string up = encode_utf8(cp);
      std::string low = pyvalue::lower(up);
      // emplace keeps the first entry, so when two characters lower to the same one, the one with
      // the smaller code point is its upper case.
      if (low != up) t.emplace(low, up);
    }
    // Set by hand because the inverse of a one-to-one lowering cannot yield two letters.
    // Upper-casing can therefore change the number of characters.
    t["\u00df"] = "SS";
    return t;
  }();
  return table;
}

std::string text_lower(std::string s) { return pyvalue::lower(s); }
// ASCII text takes the short way through pyvalue::upper. Other text is handled character by
// character: single bytes through pyvalue, longer sequences through upper_table, and those without
// an entry are copied unchanged.
std::string text_upper(std::string s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return pyvalue::upper(s);
  std::string out;
  for (const std::string& ch : utf8_chars(s)) {
    if (ch.size() == 1) {
      out += pyvalue::upper(ch);
      continue;
    }
    auto it = upper_table().find(ch);
    out += it == upper_table().end() ? ch : it->second;
  }
  return out;
}

// Every byte from 0x80 up counts as a letter, so title_method treats all non-ASCII characters as
// part of a word, including signs and dashes.
bool is_letter_start(unsigned char c) { return std::isalpha(c) || c >= 0x80; }

// Lowers the whole text first and then raises the first character, so "hELLO" becomes "Hello". The
// empty check is needed because chars[0] is read without a further test.
std::string capitalize(const std::string& s) {
  if (s.empty()) return s;
  std::string out = pyvalue::lower(s);
  auto chars = utf8_chars(out);
  chars[0] = text_upper(chars[0]);
  std::string r;
  for (auto& c : chars) r += c;
  return r;
}

// Words begin after runs of blanks, '-', '(', '{', '[' or '<'.
std::string title_filter(const std::string& s) {
  std::string out;
  // True at the beginning and after a separator, so the first character of the text is raised too.
  // Other punctuation does not start a word: "it's" gives "It's", while title_method gives "It'S".
  bool start = true;
  for (const std::string& ch : utf8_chars(s)) {
    unsigned char c = static_cast<unsigned char>(ch[0]);
    bool sep = std::isspace(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
    if (sep) {
      out += ch;
      start = true;
    } else {
      out += start ? text_upper(ch) : pyvalue::lower(ch);
      start = false;
    }
  }
  return out;
}

// str.title(): a letter after a non-letter starts a word.
std::string title_method(const std::string& s) {
  std::string out;
  // Remembers the class of the character before. Example: in "it's" the apostrophe is no letter,
  // so the "s" after it counts as a word start and is raised.
  bool prev_letter = false;
  for (const std::string& ch : utf8_chars(s)) {
    bool letter = is_letter_start(static_cast<unsigned char>(ch[0]));
    out += letter ? (prev_letter ? pyvalue::lower(ch) : text_upper(ch)) : ch;
    prev_letter = letter;
  }
  return out;
}

// Replaces from left to right without looking at inserted text again. A negative `count` means no
// limit, and 0 returns the text unchanged.
std::string replace_all(const std::string& s, const std::string& old, const std::string& repl, int64_t count) {
  std::string out;
  // An empty `old` matches before each character and once at the end, as in Python. With "ab" and
  // "-" the result is "-a-b-"; with a count of 2 the last one is left out and it is "-a-b".
  // Without this branch the search below would find the empty text at the same place again and
  // again.
  if (old.empty()) {
    auto chars = utf8_chars(s);
    int64_t done = 0;
    for (const auto& c : chars) {
      if (count < 0 || done < count) {
        out += repl;
        ++done;
      }
      out += c;
    }
    if (count < 0 || done < count) out += repl;
    return out;
  }
  size_t pos = 0;
  int64_t done = 0;
  while (count < 0 || done < count) {
    size_t f = s.find(old, pos);
    if (f == std::string::npos) break;
    out.append(s, pos, f - pos);
    out += repl;
    // Continues after the match, so matches do not overlap: "aaa" with "aa" replaced by "b" gives
    // "ba".
    pos = f + old.size();
    ++done;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Follows Python's str.split. No separator, or None, splits at runs of blanks and yields no empty
// parts; a given separator splits at each occurrence and keeps empty parts, so "a,,b" gives three.
// A negative `maxsplit` means no limit.
std::vector<std::string> split_text(const std::string& s, const Value* sep, int64_t maxsplit) {
  if (!sep || sep->is_null()) {
    if (maxsplit < 0) return pyvalue::split_whitespace(s);
    std::vector<std::string> out;
    std::string rest = pyvalue::lstrip(s);
    while (!rest.empty()) {
      // Once `maxsplit` parts are cut, the remainder goes in whole with its inner blanks. With "a
      // b  c" and a maxsplit of 1 the parts are "a" and "b  c".
      if (maxsplit >= 0 && static_cast<int64_t>(out.size()) == maxsplit) {
        out.push_back(rest);
        break;
      }
      size_t e = 0;
      while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
      out.push_back(rest.substr(0, e));
      rest = pyvalue::lstrip(rest.substr(e));
    }
    return out;
  }
  const std::string& d = text_of(*sep);
  // An empty separator matches at every position without moving on, so the loop below would not
  // end.
  if (d.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t f = s.find(d, pos);
    // The remainder is pushed even when it is empty, so the result has at least one part: "" gives
    // [""] and "a," gives ["a", ""].
    if (f == std::string::npos || (maxsplit >= 0 && static_cast<int64_t>(out.size()) == maxsplit)) {
      out.push_back(s.substr(pos));
      break;
    }
    out.push_back(s.substr(pos, f - pos));
    pos = f + d.size();
  }
  return out;
}

Value strings_to_list(const std::vector<std::string>& parts) {
  Json arr = Json::array();
  for (const auto& p : parts) arr.push_back(p);
  return Value(std::move(arr));
}

// Attribute lookup for filters: "a.b", with integer parts as indices.
Value attr_path(const Value& v, const AttrPath& path) {
  // Walks one step at a time and replaces `cur` with the child found. A step that leads nowhere
  // ends the walk with an undefined value rather than an exception, so the caller decides whether
  // that is an error.
  Value cur = v;
  for (const auto& step : path.steps) {
    if (!cur.is_data()) return Value::undefined();
    const Json& j = cur.json();
    if (j.is_object()) {
      if (const Json* hit = find_key(j, step.key, step.hint)) {
        cur = Value::child(cur, *hit);
        continue;
      }
    } else if (j.is_array() && step.digits) {
      // Only steps made of digits reach this line. For "rows.0.name" the step "0" picks the first
      // element; an index past the end gives an undefined value without a message.
      size_t i = std::stoul(step.key);
      if (i >= j.size()) return Value::undefined();
      cur = Value::child(cur, j[i]);
      continue;
    }
    return Value::undefined("'" + std::string(kind_word(cur)) + " object' has no attribute '" + step.key + "'");
  }
  return cur;
}

// --- filters -------------------------------------------------------------------------

Value f_escape(const Value& in, const Args&, bool) {
  // Text already marked safe is passed through, so applying the filter twice does not escape the
  // ampersands of the first pass.
  if (in.is_safe()) return in;
  return Value::safe(escape_html(in.str()));
}

Value f_safe(const Value& in, const Args&, bool) {
  // Marks the text without changing it, which keeps write_value from escaping it later.
  if (in.is_safe()) return in;
  return Value::safe(in.str());
}

// By default only an undefined value is replaced. With `boolean` set, falsy ones such as "", 0 or
// an empty list are replaced as well.
Value f_default(const Value& in, const Args& a, bool) {
  Value dflt = arg_or(a, 0, "default_value", Value::from_string(""));
  bool boolean = arg_or(a, 1, "boolean", Value(Json(false))).truthy();
  if (in.is_undefined() || (boolean && !in.truthy())) return dflt;
  return in;
}

Value f_tojson(const Value& in, const Args& a, bool) {
  const Value* indent = a.get(0, "indent");
  std::string out;
  // A negative indent selects the one-line form, so a missing indent and None are both passed on
  // as -1.
  write_tojson(out, in, indent && !indent->is_null() ? static_cast<int>(as_int(*indent)) : -1);
  return Value::safe(std::move(out));
}

Value f_length(const Value& in, const Args&, bool) { return Value(Json(py_length(in))); }

// The attribute is applied to each item before the texts are joined. write_join must produce the
// same text for the cases it accepts, so changes to the escaping here have to be made there too.
Value f_join(const Value& in, const Args& a, bool autoescape) {
  Value d = arg_or(a, 0, "d", Value::from_string(""));
  const Value* attribute = a.get(1, "attribute");
  std::vector<Value> items = iterate(in);
  if (attribute && !attribute->is_null()) {
    AttrPath path(attribute->str());
    for (auto& it : items) it = attr_path(it, path);
  }
  // With autoescape on, one safe part, separator or item, makes the whole result safe. The parts
  // that are not marked must then be escaped here, since nothing escapes a safe result afterwards.
  bool markup = autoescape && (d.is_safe() || std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_safe(); }));
  std::string out;
  // Escaped once ahead of the loop. Without markup the separator stays raw, because the plain
  // result is escaped as a whole when it is written.
  std::string sep = markup && !d.is_safe() ? escape_html(d.str()) : d.str();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += markup && !items[i].is_safe() ? escape_html(items[i].str()) : items[i].str();
  }
  return markup ? Value::safe(std::move(out)) : Value::from_string(std::move(out));
}

Value f_lower(const Value& in, const Args&, bool) { return same_kind(in, text_lower(in.str())); }
Value f_upper(const Value& in, const Args&, bool) { return same_kind(in, text_upper(in.str())); }
Value f_title(const Value& in, const Args&, bool) { return same_kind(in, title_filter(in.str())); }
Value f_capitalize(const Value& in, const Args&, bool) { return same_kind(in, capitalize(in.str())); }

Value f_trim(const Value& in, const Args& a, bool) {
  const Value* chars = a.get(0, "chars");
  if (chars && !chars->is_null()) return same_kind(in, pyvalue::strip_chars(in.str(), chars->str()));
  return same_kind(in, pyvalue::strip(in.str()));
}

// Works on plain text unless autoescape is on and one of the three texts is marked safe. In that
// case the others are escaped first, so the search runs on escaped text and the result can keep
// the mark.
Value f_replace(const Value& in, const Args& a, bool autoescape) {
  const Value* old = a.get(0, "old");
  const Value* repl = a.get(1, "new");
  if (!old || !repl) throw TypeError("replace() missing required arguments 'old' and 'new'");
  const Value* count = a.get(2, "count");
  // -1 means no limit in replace_all; a missing count and None both lead to it.
  int64_t n = count && !count->is_null() ? as_int(*count) : -1;
  if (!autoescape) return Value::from_string(replace_all(in.str(), old->str(), repl->str(), n));
  bool markup = in.is_safe() || old->is_safe() || repl->is_safe();
  if (!markup) return Value::from_string(replace_all(in.str(), old->str(), repl->str(), n));
  auto esc = [](const Value& v) { return v.is_safe() ? v.str() : escape_html(v.str()); };
  return Value::safe(replace_all(esc(in), esc(*old), esc(*repl), n));
}

// "common" rounds through pyvalue and keeps whole numbers whole. "ceil" and "floor" give a float
// even for an integer, because the value passes through as_double and is divided by the scale.
Value f_round(const Value& in, const Args& a, bool) {
  const Value* p = a.get(0, "precision");
  int64_t precision = p ? as_int(*p) : 0;
  const Value* m = a.get(1, "method");
  std::string method_text = m ? m->str() : std::string();
  std::string_view method = m ? std::string_view(method_text) : std::string_view("common");
  if (method != "common" && method != "ceil" && method != "floor")
    throw ValueError("method must be common, ceil or floor");
  if (!is_numeric(in)) throw TypeError(std::string("type ") + kind_word(in) + " doesn't define __round__ method");
  if (method == "common") {
    if (!is_float(in)) {
      int64_t v = as_int(in);
      // A whole number has no decimals to round, so it comes back unchanged, and a boolean becomes
      // 0 or 1.
      if (precision >= 0) return Value(Json(v));
      double scale = std::pow(10.0, static_cast<double>(-precision));
      // A negative precision rounds to tens, hundreds and so on. Example: 1250 with -2 has scale
      // 100, 12.5 is rounded half to even to 12, and the result is 1200.
      return Value(Json(static_cast<int64_t>(pyvalue::round_half_even(static_cast<double>(v) / scale) * scale)));
    }
    return Value(Json(pyvalue::round_to(as_double(in), static_cast<int>(precision))));
  }
  // The value is shifted so that the wanted decimals stand before the point. Example: 2.341 with
  // "ceil" and precision 2 becomes about 234.1, then 235, then 2.35.
  double scale = std::pow(10.0, static_cast<double>(precision));
  double x = as_double(in) * scale;
  x = method == "ceil" ? std::ceil(x) : std::floor(x);
  if (x == 0) x = 0.0;  // Python's floor and ceil give integers, which have no -0
  return Value(Json(x / scale));
}

// Tries the text as an integer in the given base, then as a decimal fraction, and falls back to
// the default. Values that are neither text nor number, such as None or a list, give the default
// at once.
Value f_int(const Value& in, const Args& a, bool) {
  Value dflt = arg_or(a, 0, "default", Value(Json(0)));
  int64_t base = as_int(arg_or(a, 1, "base", Value(Json(10))));
  if (in.is_string()) {
    if (base == 10) {
      if (auto i = pyvalue::try_parse_int(text_of(in))) return Value(Json(*i));
    } else {
      std::string t = pyvalue::strip(text_of(in));
      // A prefix naming the same base is allowed ("0b11" in base 2, "0o17" in base 8).
      size_t sign = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
      // The two characters after the sign are removed, as std::stoll does not take these prefixes.
      // Example: "-0b101" in base 2 has its sign at 0, becomes "-101" and parses as -5.
      if ((base == 2 || base == 8) && t.size() > sign + 2 && t[sign] == '0' &&
          std::tolower(static_cast<unsigned char>(t[sign + 1])) == (base == 2 ? 'b' : 'o'))
        t.erase(sign, 2);
      // std::stoll throws on text without digits, on overflow and on a base it does not support.
      // Each of these is swallowed here and leads to the float attempt and then the default.
      try {
        size_t used = 0;
        int64_t v = std::stoll(t, &used, static_cast<int>(base));
        // The whole text must be used up; "12x" stops after two characters and does not count as
        // 12.
        if (used == t.size()) return Value(Json(v));
      } catch (const std::exception&) {
      }
    }
    // Lets "3.9" convert to 3. fits_int64 is checked before the cast, so texts for infinity, NaN
    // or huge numbers give the default.
    if (auto d = pyvalue::try_parse_float(text_of(in)); d && fits_int64(*d)) return Value(Json(static_cast<int64_t>(*d)));
    return dflt;
  }
  if (is_numeric(in)) {
    // Infinity and NaN would make as_int throw, so they take the default first.
    if (is_float(in) && !std::isfinite(as_double(in))) return dflt;
    return Value(Json(as_int(in)));
  }
  return dflt;
}

// Text that does not parse and values that are no numbers give the default. Booleans convert to
// 0.0 or 1.0.
Value f_float(const Value& in, const Args& a, bool) {
  Value dflt = arg_or(a, 0, "default", Value(Json(0.0)));
  if (in.is_string()) {
    if (auto d = pyvalue::try_parse_float(text_of(in))) return Value(Json(*d));
    return dflt;
  }
  if (is_numeric(in)) return Value(Json(as_double(in)));
  return dflt;
}

Value f_string(const Value& in, const Args&, bool) {
  // Keeps the safe mark, while any other value becomes plain text that is still to be escaped.
  if (in.is_safe()) return in;
  return Value::from_string(in.str());
}

// Goes through iterate, so a dict yields its first key and a string its first character. An empty
// input gives an undefined value with a message instead of throwing.
Value f_first(const Value& in, const Args&, bool) {
  std::vector<Value> items = iterate(in);
  if (items.empty()) return Value::undefined("No first item, sequence was empty.");
  return items.front();
}

Value f_last(const Value& in, const Args&, bool) {
  std::vector<Value> items = iterate(in);
  if (items.empty()) return Value::undefined("No last item, sequence was empty.");
  return items.back();
}

// The items themselves, not copies of their data.
Value list_of(std::vector<Value> items) {
  // Items that are not data, such as callables, are turned into text by as_json, and undefined
  // ones are reported there. The finished list thus holds data only.
  for (auto& v : items)
    if (!v.is_data()) v = Value(as_json(v));
  return Value::list(std::move(items));
}

Value f_list(const Value& in, const Args&, bool) { return list_of(iterate(in)); }

// Python's str.lower() of `s`: `s` itself when that changes nothing, else the lowered
// text held in `store`. ASCII text is lowered here, the rest by pyvalue::lower.
const std::string* lowered(const std::string& s, std::string& store) {
  // Notes whether an ASCII capital was seen. Lower-case text leaves `store` untouched and no copy
  // is made.
  bool upper = false;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      // One non-ASCII byte hands the whole text to pyvalue::lower, including the ASCII part
      // already scanned, because `store` has not been written yet.
      store = pyvalue::lower(s);
      return &store;
    }
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (!upper) return &s;
  store = s;
  for (char& c : store)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return &store;
}

// Sort keys of one kind are compared without the general comparison (same order): texts
// by their bytes (code point order), numbers as py_compare does, two whole numbers as
// integers and any pair with a float as doubles. `fold`: texts compare lowered.
struct SortKeys {
  // Decided once for the whole set: one key of another type moves all of them to the slower kind.
  // compare() reads only the arrays that belong to the kind.
  enum class Kind { Text, Int, Number, Mixed } kind = Kind::Text;
  bool fold = false;
  std::vector<Value> keys;
  // Points into `keys`, into `folded` or, in f_dictsort, into the keys of the dict. None of these
  // may be resized or changed after the pointers are taken, and copying the struct would leave
  // them aimed at the first one.
  std::vector<const std::string*> texts;
  std::vector<std::string> folded;  // lowered texts that differ from their key
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  // 1 where the key is a float. compare() needs it for each pair, since `doubles` alone cannot
  // tell two large whole numbers apart.
  std::vector<char> floats;

  // Call once after `keys` is filled and before compare(). An empty set ends up as Text, because
  // all three flags are still true.
  void classify() {
    bool texts_only = true, ints_only = true, numbers_only = true;
    for (const auto& k : keys) {
      bool text = k.is_string(), number = is_numeric(k);
      texts_only = texts_only && text;
      numbers_only = numbers_only && number;
      ints_only = ints_only && number && !is_float(k);
    }
    if (texts_only) {
      kind = Kind::Text;
      texts.reserve(keys.size());
      // Sized in full before the loop, because lowered() returns the address of a slot in this
      // vector; growing it later would leave earlier pointers dangling.
      if (fold) folded.resize(keys.size());
      for (size_t i = 0; i < keys.size(); ++i)
        texts.push_back(fold ? lowered(text_of(keys[i]), folded[i]) : &text_of(keys[i]));
    } else if (ints_only) {
      kind = Kind::Int;
      for (const auto& k : keys) ints.push_back(as_int(k));
    } else if (numbers_only) {
      kind = Kind::Number;
      // Fills three arrays in step, so one index fits all of them. The 0 stored in `ints` for a
      // float is a filler that compare() does not read.
      for (const auto& k : keys) {
        floats.push_back(is_float(k));
        ints.push_back(is_float(k) ? 0 : as_int(k));
        doubles.push_back(as_double(k));
      }
    } else {
      kind = Kind::Mixed;
      // Lowers the text keys in place so that py_compare sees them folded. Keys of other types
      // keep their value.
      if (fold)
        for (auto& k : keys)
          if (k.is_string()) k = Value::from_string(pyvalue::lower(text_of(k)));
    }
  }
  // Returns -1, 0 or 1 like py_compare. In the Mixed kind it can throw for keys that have no
  // order, such as a text and a number.
  int compare(size_t x, size_t y) const {
    switch (kind) {
      case Kind::Text: {
        // string::compare may return any negative or positive number, so the sign is reduced to
        // -1, 0 or 1.
        int c = texts[x]->compare(*texts[y]);
        return c < 0 ? -1 : c > 0;
      }
      case Kind::Int: return ints[x] < ints[y] ? -1 : ints[x] > ints[y];
      case Kind::Number:
        // Two whole numbers are compared as integers, because above 2^53 neighbours can become the
        // same double: 9007199254740993 and 9007199254740992 would look equal.
        if (!floats[x] && !floats[y]) return ints[x] < ints[y] ? -1 : ints[x] > ints[y];
        return doubles[x] < doubles[y] ? -1 : doubles[x] > doubles[y];
      default: return py_compare(keys[x], keys[y]);
    }
  }
};

// The data under `path` in `v`, read in place: nullptr when `v` is no plain data or a step
// is missing (attr_path then tells what the key is).
const Json* attr_json(const Value& v, const AttrPath& path) {
  // Lists of template values are refused as well, since their items need not be JSON.
  if (!v.is_data() || v.is_list()) return nullptr;
  const Json* j = &v.json();
  for (const auto& step : path.steps) {
    if (j->is_object()) {
      j = find_key(*j, step.key, step.hint);
      if (!j) return nullptr;
    } else if (j->is_array() && step.digits) {
      size_t i = 0;
      // Reports a number too large for size_t through r.ec instead of throwing, so such a step
      // gives nullptr here.
      auto r = std::from_chars(step.key.data(), step.key.data() + step.key.size(), i);
      if (r.ec != std::errc() || i >= j->size()) return nullptr;
      j = &(*j)[i];
    } else {
      return nullptr;
    }
  }
  return j;
}

// Positions of `keys` in sorted order, stable; `reverse`: largest first.
template <class K>
std::vector<std::pair<K, uint32_t>> sorted_positions(std::vector<std::pair<K, uint32_t>> keys, bool reverse) {
  // The comparison is turned round instead of the finished order, so equal keys keep their input
  // order in both directions. With keys b, a, a at positions 0, 1, 2, reverse gives 0, 1, 2;
  // reversing the ascending order would give 0, 2, 1.
  if (reverse)
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return y.first < x.first; });
  else
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return keys;
}

// Sort keys read in place, when all are texts, all whole numbers (or booleans) or all
// floats: the items in order, else false (the general sort decides).
bool sort_in_place(std::span<const Value> items, const std::optional<AttrPath>& path, bool fold, bool reverse,
                   std::vector<Value>& out) {
  // Returns false before anything is put into `out`, so the caller can use the same vector for the
  // general sort. Empty input counts as all texts and succeeds with an empty result.
  size_t n = items.size();
  std::vector<const Json*> keys(n);
  bool texts = true, ints = true, floats = true;
  for (size_t i = 0; i < n; ++i) {
    const Value& it = items[i];
    // Without a path the item itself is the key. Only pointers are kept, so the items must stay in
    // place until the order is emitted.
    const Json* k = path ? attr_json(it, *path) : (it.is_data() && !it.is_list() ? &it.json() : nullptr);
    if (!k) return false;
    keys[i] = k;
    texts = texts && k->is_string();
    ints = ints && (k->is_boolean() || k->is_number_integer());
    floats = floats && k->is_number_float();
  }
  // Copies each item in the order of its position. The sort moves small key and index pairs, not
  // Values.
  auto emit = [&](const auto& order) {
    out.reserve(n);
    for (const auto& [key, i] : order) out.push_back(items[i]);
  };
  if (texts) {
    // Has its full size from the start and keeps it, because the views in `order` point into its
    // strings.
    std::vector<std::string> folded(fold ? n : 0);
    std::vector<std::pair<std::string_view, uint32_t>> order(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string& t = keys[i]->get_ref<const std::string&>();
      order[i] = {fold ? std::string_view(*lowered(t, folded[i])) : std::string_view(t), static_cast<uint32_t>(i)};
    }
    emit(sorted_positions(std::move(order), reverse));
    return true;
  }
  // Booleans may be mixed with whole numbers here and sort as 0 and 1. A mix of whole numbers and
  // floats passes neither this test nor the next and goes to SortKeys.
  if (ints) {
    std::vector<std::pair<int64_t, uint32_t>> order(n);
    for (size_t i = 0; i < n; ++i)
      order[i] = {keys[i]->is_boolean() ? int64_t{keys[i]->get_ref<const Json::boolean_t&>()} : keys[i]->get<int64_t>(),
                  static_cast<uint32_t>(i)};
    emit(sorted_positions(std::move(order), reverse));
    return true;
  }
  if (floats) {
    std::vector<std::pair<double, uint32_t>> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = {keys[i]->get_ref<const Json::number_float_t&>(), static_cast<uint32_t>(i)};
    emit(sorted_positions(std::move(order), reverse));
    return true;
  }
  return false;
}

// Tries sort_in_place first and falls back to SortKeys for mixed, missing or non-JSON keys. Both
// ways are stable and use the same order, so the choice does not show in the result.
Value f_sort(const Value& in, const Args& a, bool) {
  bool reverse = arg_or(a, 0, "reverse", Value(Json(false))).truthy();
  bool case_sensitive = arg_or(a, 1, "case_sensitive", Value(Json(false))).truthy();
  const Value* attribute = a.get(2, "attribute");
  std::optional<AttrPath> path;
  if (attribute && !attribute->is_null()) path.emplace(attribute->str());
  // Backs the span when the input is not already a list of template values, so it has to live
  // until the items have been copied out.
  std::vector<Value> owned;
  std::span<const Value> items = items_of(in, owned);
  std::vector<Value> out;
  // Case folding is on unless case_sensitive is given, so "b", "A", "c" sorts as "A", "b", "c".
  if (sort_in_place(items, path, !case_sensitive, reverse, out)) return list_of(std::move(out));
  SortKeys sk;
  sk.fold = !case_sensitive;
  if (path) {
    sk.keys.reserve(items.size());
    // A missing attribute gives an undefined key here, and py_compare then passes it to
    // expect_defined.
    for (const auto& item : items) sk.keys.push_back(attr_path(item, *path));
  } else {
    sk.keys.assign(items.begin(), items.end());
  }
  sk.classify();
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    // Swapping the arguments reverses the order and still reports equal keys as equal, which keeps
    // the sort stable.
    return reverse ? sk.compare(y, x) < 0 : sk.compare(x, y) < 0;
  });
  out.reserve(order.size());
  for (size_t i : order) out.push_back(items[i]);
  return list_of(std::move(out));
}

// An undefined input gives an empty list, so a loop over it runs zero times; any other value that
// is no mapping is an error.
Value f_items(const Value& in, const Args&, bool) {
  if (in.is_undefined()) return Value(Json::array());
  if (!in.is_data() || !in.json().is_object()) throw TypeError("Can only get item pairs from a mapping.");
  Json arr = Json::array();
  // Each pair is a two-element array of key and value, in the order in which the JSON object is
  // walked.
  for (const auto& [k, v] : in.json().items()) arr.push_back(Json::array({k, v}));
  return Value(std::move(arr));
}

// The input is the format text and the arguments fill it. Keywords become a mapping for %(name)s,
// positional ones are taken in turn, and the two cannot be mixed because format_into draws from
// one source at a time.
Value f_format(const Value& in, const Args& a, bool autoescape) {
  if (!a.positional.empty() && !a.keywords.empty())
    throw ValueError("can't handle positional and keyword arguments at the same time");
  Value fmt = in.is_string() ? in : Value::from_string(in.str());
  if (!a.keywords.empty()) {
    Json m = Json::object();
    // Values pass through as_json, so a keyword argument that is not data is formatted as its
    // text.
    for (const auto& [k, v] : a.keywords) m[k] = as_json(v);
    Value mv(std::move(m));
    return py_format(fmt, {}, &mv, autoescape);
  }
  return py_format(fmt, a.positional, nullptr, autoescape);
}

Value f_abs(const Value& in, const Args&, bool) {
  // Floats stay floats and whole numbers stay whole; a boolean gives 0 or 1.
  if (is_float(in)) return Value(Json(std::fabs(as_double(in))));
  if (is_numeric(in)) return Value(Json(std::llabs(as_int(in))));
  throw TypeError(std::string("bad operand type for abs(): '") + kind_word(in) + "'");
}

Value f_reverse(const Value& in, const Args&, bool) {
  std::vector<Value> items = iterate(in);
  std::reverse(items.begin(), items.end());
  // Text is put together again from its characters, not its bytes, so multi-byte characters stay
  // intact. Other inputs come back as a list.
  if (in.is_string()) {
    std::string out;
    for (const auto& c : items) out += text_of(c);
    return same_kind(in, std::move(out));
  }
  return list_of(items);
}

// Adds as integers as long as possible and changes to double at the first float, whether that is
// the start value or an item. [1, 2, 0.5] adds up to 3 in `si`, moves 3.0 into `sd` and ends as
// 3.5.
Value f_sum(const Value& in, const Args& a, bool) {
  const Value* attribute = a.get(0, "attribute");
  Value total = arg_or(a, 1, "start", Value(Json(0)));
  bool is_i = !is_float(total);
  int64_t si = is_i ? as_int(total) : 0;
  double sd = is_i ? 0 : as_double(total);
  std::optional<AttrPath> path;
  if (attribute && !attribute->is_null()) path.emplace(attribute->str());
  for (Value v : iterate(in)) {
    if (path) v = attr_path(v, *path);
    if (!is_numeric(v)) throw TypeError(std::string("unsupported operand type(s) for +: 'int' and '") + kind_word(v) + "'");
    if (is_i && !is_float(v)) {
      // Signed overflow would be undefined in C++, so the builtin checks the addition and the
      // filter fails instead of wrapping round.
      if (__builtin_add_overflow(si, as_int(v), &si)) throw ValueError("integer result too large");
    } else {
      // The integer total is carried over only once. After that is_i is false and whole numbers
      // are added to `sd` as well, so this must run before the flag is cleared.
      if (is_i) sd = static_cast<double>(si);
      is_i = false;
      sd += as_double(v);
    }
  }
  return is_i ? Value(Json(si)) : Value(Json(sd));
}

// Shared by min and max. The keys are compared, but the original item is returned, so "A" comes
// back as "A" although it was compared as "a".
Value extreme(const Value& in, const Args& a, bool want_max) {
  bool case_sensitive = arg_or(a, 0, "case_sensitive", Value(Json(false))).truthy();
  const Value* attribute = a.get(1, "attribute");
  std::vector<Value> items = iterate(in);
  if (items.empty()) return Value::undefined(std::string("No aggregated item, sequence was empty."));
  std::optional<AttrPath> path;
  if (attribute && !attribute->is_null()) path.emplace(attribute->str());
  auto key = [&](const Value& v) {
    Value k = path ? attr_path(v, *path) : v;
    if (!case_sensitive && k.is_string()) k = Value::from_string(pyvalue::lower(text_of(k)));
    return k;
  };
  size_t best = 0;
  // The best key is kept between rounds, so each item's key is made only once.
  Value best_key = key(items[0]);
  for (size_t i = 1; i < items.size(); ++i) {
    Value k = key(items[i]);
    int c = py_compare(k, best_key);
    // The strict comparison keeps the first of equal items. min over "b", "A", "a" compares b, a,
    // a and returns "A".
    if (want_max ? c > 0 : c < 0) {
      best = i;
      best_key = k;
    }
  }
  return items[best];
}
Value f_min(const Value& in, const Args& a, bool) { return extreme(in, a, false); }
Value f_max(const Value& in, const Args& a, bool) { return extreme(in, a, true); }

// Sorts the entries of a mapping by key or value and returns them as pairs. The work is done on
// pointers into the JSON object, which `in` keeps alive.
Value f_dictsort(const Value& in, const Args& a, bool) {
  bool case_sensitive = arg_or(a, 0, "case_sensitive", Value(Json(false))).truthy();
  std::string by = arg_or(a, 1, "by", Value::from_string("key")).str();
  bool reverse = arg_or(a, 2, "reverse", Value(Json(false))).truthy();
  if (by != "key" && by != "value") throw ValueError("You can only sort by either \"key\" or \"value\"");
  if (!in.is_data() || !in.json().is_object()) throw TypeError("dictsort needs a mapping");
  const auto& m = in.json().get_ref<const Json::object_t&>();
  std::vector<std::pair<const std::string*, const Json*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(&k, &v);
  // Keys made once per pair, not once per comparison.
  SortKeys sk;
  sk.fold = !case_sensitive;
  // Dict keys are texts by type, so the kind is set directly and classify() is skipped. `folded`
  // gets its size before pointers into it are taken.
  if (by == "key") {
    sk.kind = SortKeys::Kind::Text;
    sk.texts.reserve(entries.size());
    if (sk.fold) sk.folded.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
      sk.texts.push_back(sk.fold ? lowered(*entries[i].first, sk.folded[i]) : entries[i].first);
  } else {
    sk.keys.reserve(entries.size());
    // Values may be of any type, so classify() chooses the kind. Values without an order between
    // them make the sort throw.
    for (const auto& e : entries) sk.keys.push_back(Value::child(in, *e.second));
    sk.classify();
  }
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return reverse ? sk.compare(y, x) < 0 : sk.compare(x, y) < 0;
  });
  std::vector<std::pair<const std::string*, const Json*>> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(entries[i]);
  // Passes `in` along with the pointers, since the sorted entries still refer to its data.
  return Value::pairs(in, sorted);
}

// Maps each filter name to its function; some names are aliases, such as "e" and "escape". The
// table is built on first use, and its keys are views of string literals, which live as long as
// the program.
const std::unordered_map<std::string_view, BuiltinFilter>& filters() {
  static const std::unordered_map<std::string_view, BuiltinFilter> table = {
      {"e", f_escape},       {"escape", f_escape},   {"safe", f_safe},         {"default", f_default},
      {"d", f_default},      {"tojson", f_tojson},   {"length", f_length},     {"count", f_length},
      {"join", f_join},      {"lower", f_lower},     {"upper", f_upper},       {"title", f_title},
      {"capitalize", f_capitalize}, {"trim", f_trim}, {"replace", f_replace}, {"round", f_round},
      {"int", f_int},        {"float", f_float},     {"string", f_string},     {"first", f_first},
      {"last", f_last},      {"list", f_list},       {"sort", f_sort},         {"items", f_items},
      {"format", f_format},  {"abs", f_abs},         {"reverse", f_reverse},   {"sum", f_sum},
      {"min", f_min},        {"max", f_max},         {"dictsort", f_dictsort},
  };
  return table;
}

// --- methods of data values ----------------------------------------------------------

Value bind(const Value& self, Value (*fn)(const Value&, const Args&)) {
  // The value is captured by copy, so a method taken from a temporary can still be called later.
  return Value::function([self, fn](const Args& a) { return fn(self, a); });
}

Value m_lower(const Value& s, const Args&) { return same_kind(s, text_lower(text_of(s))); }
Value m_upper(const Value& s, const Args&) { return same_kind(s, text_upper(text_of(s))); }
Value m_capitalize(const Value& s, const Args&) { return same_kind(s, capitalize(text_of(s))); }
Value m_title(const Value& s, const Args&) { return same_kind(s, title_method(text_of(s))); }
// `side` is negative for the left end, positive for the right and 0 for both. Without `chars`, or
// with None, the blanks defined by pyvalue are removed.
Value strip_with(const Value& s, const Args& a, int side) {
  const Value* chars = a.get(0, "chars");
  const std::string& t = text_of(s);
  if (chars && !chars->is_null()) {
    std::string cs = chars->str();
    size_t b = 0, e = t.size();
    if (side <= 0)
      while (b < e && cs.find(t[b]) != std::string::npos) ++b;
    // The bound `e > b` stops at what the first loop left over. For "aaa" with "a" the first loop
    // moves b to 3, this one does not run, and the result is empty.
    if (side >= 0)
      while (e > b && cs.find(t[e - 1]) != std::string::npos) --e;
    return same_kind(s, t.substr(b, e - b));
  }
  return same_kind(s, side == 0 ? pyvalue::strip(t) : side < 0 ? pyvalue::lstrip(t) : pyvalue::rstrip(t));
}
Value m_strip(const Value& s, const Args& a) { return strip_with(s, a, 0); }
Value m_lstrip(const Value& s, const Args& a) { return strip_with(s, a, -1); }
Value m_rstrip(const Value& s, const Args& a) { return strip_with(s, a, 1); }
// Accepts one text or a list of texts and is true when one of them fits. The argument is looked up
// as "prefix" for both directions.
Value affix(const Value& s, const Args& a, bool start) {
  const Value* p = a.get(0, "prefix");
  if (!p) throw TypeError("expected a prefix");
  std::vector<Value> options;
  if (p->is_data() && p->json().is_array())
    options = iterate(*p);
  else
    options.push_back(*p);
  const std::string& t = text_of(s);
  for (const auto& o : options) {
    if (!o.is_string()) throw TypeError("expected a str");
    const std::string& x = text_of(o);
    // The length is checked first; without it t.size() - x.size() would wrap round for an option
    // longer than the text. An empty option fits every text.
    bool hit = x.size() <= t.size() && (start ? t.compare(0, x.size(), x) == 0 : t.compare(t.size() - x.size(), x.size(), x) == 0);
    if (hit) return Value(Json(true));
  }
  return Value(Json(false));
}
Value m_startswith(const Value& s, const Args& a) { return affix(s, a, true); }
Value m_endswith(const Value& s, const Args& a) { return affix(s, a, false); }
// Reads positional arguments only. The result is plain text even if the string was marked safe,
// unlike the replace filter under autoescape.
Value m_replace(const Value& s, const Args& a) {
  if (a.positional.size() < 2) throw TypeError("replace expected at least 2 arguments");
  int64_t n = a.positional.size() > 2 ? as_int(a.positional[2]) : -1;
  return Value::from_string(replace_all(text_of(s), a.positional[0].str(), a.positional[1].str(), n));
}
Value m_split(const Value& s, const Args& a) {
  const Value* maxsplit = a.get(1, "maxsplit");
  // A missing maxsplit becomes -1, which split_text takes as no limit. A missing separator arrives
  // there as a null pointer.
  return strings_to_list(split_text(text_of(s), a.get(0, "sep"), maxsplit ? as_int(*maxsplit) : -1));
}
// The string is the separator and the argument holds the items, the other way round from the join
// filter. Items that are not text are an error that names their position, as in Python.
Value m_join(const Value& s, const Args& a) {
  if (a.positional.empty()) throw TypeError("join() takes exactly one argument");
  std::string out;
  std::vector<Value> items = iterate(a.positional[0]);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) throw TypeError("sequence item " + std::to_string(i) + ": expected str instance");
    if (i) out += text_of(s);
    out += text_of(items[i]);
  }
  return Value::from_string(std::move(out));
}
Value m_count(const Value& s, const Args& a) {
  if (a.positional.empty()) throw TypeError("count() takes at least 1 argument");
  // The same function serves lists, where it counts items equal to the argument by py_equal, so 1
  // also counts true and 1.0.
  if (s.json().is_array()) {
    int64_t n = 0;
    for (const auto& x : iterate(s)) n += py_equal(x, a.positional[0]);
    return Value(Json(n));
  }
  const std::string& t = text_of(s);
  std::string sub = a.positional[0].str();
  // An empty text fits before each character and at the end, so "abc" gives 4. It also keeps the
  // loop below from running on one position forever.
  if (sub.empty()) return Value(Json(utf8_length(t) + 1));
  int64_t n = 0;
  // Steps over each hit in full, so "aaaa" holds "aa" twice, not three times.
  for (size_t p = t.find(sub); p != std::string::npos; p = t.find(sub, p + sub.size())) ++n;
  return Value(Json(n));
}
Value m_find(const Value& s, const Args& a) {
  if (a.positional.empty()) throw TypeError("find() takes at least 1 argument");
  size_t p = text_of(s).find(a.positional[0].str());
  // string::find gives a byte offset, so the characters before it are counted to get Python's
  // index. In "éa" the "a" stands at byte 2 and the result is 1.
  return Value(Json(p == std::string::npos ? int64_t{-1} : static_cast<int64_t>(utf8_length(text_of(s).substr(0, p)))));
}
Value m_items(const Value& d, const Args&) { return f_items(d, {}, false); }
Value m_keys(const Value& d, const Args&) {
  Json arr = Json::array();
  for (const auto& [k, v] : d.json().items()) arr.push_back(k);
  return Value(std::move(arr));
}
Value m_values(const Value& d, const Args&) {
  Json arr = Json::array();
  for (const auto& [k, v] : d.json().items()) arr.push_back(v);
  return Value(std::move(arr));
}
Value m_get(const Value& d, const Args& a) {
  if (a.positional.empty()) throw TypeError("get expected at least 1 argument, got 0");
  Value dflt = a.positional.size() > 1 ? a.positional[1] : Value(Json(nullptr));
  const Value& key = a.positional[0];
  // JSON keys are texts, so a key of another type cannot be present and gives the default, which
  // is None when none was passed.
  if (!key.is_string()) return dflt;
  auto it = d.json().find(text_of(key));
  return it == d.json().end() ? dflt : Value::child(d, *it);
}

// --- tests ---------------------------------------------------------------------------

const Value& arg0(const Args& a, const char* test) {
  if (a.positional.empty()) throw TypeError(std::string("test '") + test + "' needs an argument");
  return a.positional[0];
}

bool t_iterable(const Value& v, const Args&) {
  // An undefined value counts as iterable, in line with iterate, which gives no items for it.
  return v.is_undefined() || (v.is_data() && (v.json().is_array() || v.json().is_object() || v.json().is_string()));
}

const std::unordered_map<std::string_view, TestFn>& tests() {
  // "odd" and "even" use floor_mod, whose result follows the divisor's sign, so -3 is odd. "lower"
  // and "upper" also ask that changing the case alters the text, so "123" is neither. "in" turns
  // the operands round: the tested value is the item and the argument is the container.
  static const std::unordered_map<std::string_view, TestFn> table = {
      {"defined", [](const Value& v, const Args&) { return !v.is_undefined(); }},
      {"undefined", [](const Value& v, const Args&) { return v.is_undefined(); }},
      {"none", [](const Value& v, const Args&) { return v.is_null(); }},
      {"boolean", [](const Value& v, const Args&) { return is_bool(v); }},
      {"true", [](const Value& v, const Args&) { return is_bool(v) && v.json().get<bool>(); }},
      {"false", [](const Value& v, const Args&) { return is_bool(v) && !v.json().get<bool>(); }},
      {"integer", [](const Value& v, const Args&) { return is_int(v); }},
      {"float", [](const Value& v, const Args&) { return is_float(v); }},
      {"number", [](const Value& v, const Args&) { return is_numeric(v); }},
      {"string", [](const Value& v, const Args&) { return v.is_string(); }},
      {"mapping", [](const Value& v, const Args&) { return v.is_data() && v.json().is_object(); }},
      {"sequence", t_iterable},
      {"iterable", t_iterable},
      {"callable", [](const Value& v, const Args&) { return v.is_callable(); }},
      {"escaped", [](const Value& v, const Args&) { return v.is_safe(); }},
      {"odd", [](const Value& v, const Args&) { return pyvalue::floor_mod(as_int(v), int64_t{2}) == 1; }},
      {"even", [](const Value& v, const Args&) { return pyvalue::floor_mod(as_int(v), int64_t{2}) == 0; }},
      {"divisibleby",
       [](const Value& v, const Args& a) {
         int64_t n = as_int(arg0(a, "divisibleby"));
         // Checked before the modulo, which is undefined in C++ for a divisor of 0.
         if (n == 0) throw ValueError("integer division or modulo by zero");
         return pyvalue::floor_mod(as_int(v), n) == 0;
       }},
      {"lower", [](const Value& v, const Args&) { std::string s = v.str(); return s == pyvalue::lower(s) && s != text_upper(s); }},
      {"upper", [](const Value& v, const Args&) { std::string s = v.str(); return s == text_upper(s) && s != pyvalue::lower(s); }},
      {"in", [](const Value& v, const Args& a) { return py_contains(arg0(a, "in"), v); }},
      {"eq", [](const Value& v, const Args& a) { return py_equal(v, arg0(a, "eq")); }},
      {"equalto", [](const Value& v, const Args& a) { return py_equal(v, arg0(a, "equalto")); }},
      {"==", [](const Value& v, const Args& a) { return py_equal(v, arg0(a, "==")); }},
      {"ne", [](const Value& v, const Args& a) { return !py_equal(v, arg0(a, "ne")); }},
      {"!=", [](const Value& v, const Args& a) { return !py_equal(v, arg0(a, "!=")); }},
      {"lt", [](const Value& v, const Args& a) { return py_compare(v, arg0(a, "lt")) < 0; }},
      {"lessthan", [](const Value& v, const Args& a) { return py_compare(v, arg0(a, "lessthan")) < 0; }},
      {"le", [](const Value& v, const Args& a) { return py_compare(v, arg0(a, "le")) <= 0; }},
      {"gt", [](const Value& v, const Args& a) { return py_compare(v, arg0(a, "gt")) > 0; }},
      {"greaterthan", [](const Value& v, const Args& a) { return py_compare(v, arg0(a, "greaterthan")) > 0; }},
      {"ge", [](const Value& v, const Args& a) { return py_compare(v, arg0(a, "ge")) >= 0; }},
      {"sameas",
       [](const Value& v, const Args& a) {
         const Value& o = arg0(a, "sameas");
         // Identity is answered only for None and booleans, of which Python has one object each.
         // The types must match too, so 1 is not the same as true; every other value gives false.
         if (v.is_data() && o.is_data() && (v.json().is_null() || v.json().is_boolean()))
           return v.json().type() == o.json().type() && v.json() == o.json();
         return false;
       }},
  };
  return table;
}

// --- printf-style formatting ---------------------------------------------------------

std::string pad(std::string s, size_t width, bool left, char fill = ' ') {
  // The width counts characters, not bytes, so accented text lines up. Text that is already wide
  // enough is returned uncut.
  size_t n = utf8_length(s);
  if (n >= width) return s;
  std::string p(width - n, fill);
  return left ? s + p : p + s;
}

}  // namespace

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  // Counts each byte that is no continuation byte (10xxxxxx), which is one per character. "é" is
  // C3 A9 and adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Splits into one string per character by gathering the continuation bytes after each first byte.
// No part is empty, so callers may read ch[0] without a check.
std::vector<std::string> utf8_chars(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool write_join(const Value& in, const Args& a, bool autoescape, std::string& out) {
  // Items of data are never marked safe, so each part is escaped exactly when the
  // filter's result would be (as a whole, or part by part when the separator is safe).
  if (!in.is_data() || !in.json().is_array()) return false;
  const Value* attribute = a.get(1, "attribute");
  if (attribute && !attribute->is_null()) return false;
  const Value* d = a.get(0, "d");
  // Holds the text of a separator that is not a string, because `sep` is only a view and needs
  // storage that outlives the loop.
  std::string sep_text = d && !d->is_string() ? d->str() : std::string();
  std::string_view sep = d && d->is_string() ? std::string_view(text_of(*d)) : std::string_view(sep_text);
  // A separator marked safe is written as it is, while the items are still escaped.
  bool escape_sep = autoescape && !(d && d->is_safe());
  bool first = true;
  for (const auto& x : in.json()) {
    if (!first) {
      if (escape_sep)
        append_escaped(out, sep);
      else
        out += sep;
    }
    first = false;
    if (x.is_string()) {
      if (autoescape)
        append_escaped(out, x.get_ref<const std::string&>());
      else
        out += x.get_ref<const std::string&>();
    } else {
      std::string t = pyvalue::str(x);
      if (autoescape)
        append_escaped(out, t);
      else
        out += t;
    }
  }
  return true;
}

namespace {

// A JSON string as json_text writes it with ASCII escapes, with <, >, & and ' as \u
// escapes too, so the text can stand inside HTML.
// 1 for the bytes a JSON string for HTML holds as they are.
constexpr std::array<unsigned char, 256> kJsonPlain = [] {
  std::array<unsigned char, 256> t{};
  // Marks printable ASCII from space to "~". DEL and all bytes from 0x80 up stay 0, so every
  // non-ASCII character is written as an escape.
  for (int c = 0x20; c < 0x7F; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&', '\''}) t[c] = 0;
  return t;
}();

// Copies runs of plain bytes in one piece and stops only at bytes that need an escape. The output
// is pure ASCII.
void put_json_string(std::string& out, std::string_view s) {
  static const char* const hex = "0123456789abcdef";
  auto u4 = [&](uint32_t v) {
    char b[6] = {'\\', 'u', hex[(v >> 12) & 15], hex[(v >> 8) & 15], hex[(v >> 4) & 15], hex[v & 15]};
    out.append(b, 6);
  };
  out += '"';
  size_t plain = 0;  // start of the run of characters written as they are
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kJsonPlain[c]) {
      ++i;
      continue;
    }
    // Writes out the run that ends here before the escape goes in, otherwise the order of the text
    // would be lost. The run may be empty.
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; ++i; break;
      case '\\': out += "\\\\"; ++i; break;
      case '\n': out += "\\n"; ++i; break;
      case '\r': out += "\\r"; ++i; break;
      case '\t': out += "\\t"; ++i; break;
      case '\b': out += "\\b"; ++i; break;
      case '\f': out += "\\f"; ++i; break;
      default:
        if (c < 0x80) {  // other controls, DEL and the HTML characters
          u4(c);
          ++i;
          break;
        }
        {
          // UTF-8 decoded as json_text does (a surrogate pair above the BMP).
          size_t n = 1;
          const uint32_t cp = json_text::utf8_code_point(s, i, n);
          if (cp >= 0x10000) {
            uint32_t v = cp - 0x10000;
            u4(0xD800 + (v >> 10));
            u4(0xDC00 + (v & 0x3FF));
          } else {
            u4(cp);
          }
          // Moves on by the number of bytes the decoder reported in `n`.
          i += n;
        }
    }
    // The next run begins after the escaped character; the append after the loop writes the last
    // one.
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void tojson_newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// A list of JSON values or template values, each item written by `write_item`.
template <class Items, class Item>
void write_tojson_list(std::string& out, const Items& items, int indent, int depth,
                       void (*write_item)(std::string&, const Item&, int, int)) {
  // An empty list is written as "[]" even with an indent, without a line break inside.
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    // With an indent the line break follows the comma, so the blank after it is left out. [1, 2]
    // with an indent of 2 gives "[", then "  1," and "  2" on lines of their own, then "]"; an
    // indent of 0 breaks lines without blanks.
    if (!first) out += indent >= 0 ? "," : ", ";
    first = false;
    if (indent >= 0) tojson_newline(out, indent, depth + 1);
    write_item(out, item, indent, depth + 1);
  }
  if (indent >= 0) tojson_newline(out, indent, depth);
  out += ']';
}

// Writes plain JSON data and calls itself for nested values, with `depth` used only for the
// indent.
void write_tojson_json(std::string& out, const Json& v, int indent, int depth) {
  char buf[32];
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_integer_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_unsigned_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float: {
      double d = v.get_ref<const Json::number_float_t&>();
      // JSON has no form for infinity or NaN, so both are written as null.
      if (!std::isfinite(d))
        out += "null";
      else
        pyvalue::append_repr_float(out, d);
      return;
    }
    case Json::value_t::string: put_json_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array:
      write_tojson_list(out, v, indent, depth, write_tojson_json);
      return;
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      const auto& m = v.get_ref<const Json::object_t&>();
      // Keys are sorted through pointers, which leaves the object unchanged and copies no values.
      // The output therefore does not depend on the order in which keys were inserted.
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(m.size());
      for (const auto& kv : m) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) tojson_newline(out, indent, depth + 1);
        put_json_string(out, kv->first);
        out += ": ";
        write_tojson_json(out, kv->second, indent, depth + 1);
      }
      if (indent >= 0) tojson_newline(out, indent, depth);
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

// Entry for template values. Plain data goes to write_tojson_json, while a list of Values calls
// this function again for each item, because an item may itself be such a list.
void write_tojson_value(std::string& out, const Value& v, int indent, int depth) {
  if (!v.is_data()) {  // as a text, as as_json makes it
    if (v.is_undefined()) undefined_error(v);
    put_json_string(out, v.str());
    return;
  }
  if (!v.is_list()) {
    write_tojson_json(out, v.json(), indent, depth);
    return;
  }
  write_tojson_list(out, v.items(), indent, depth, write_tojson_value);
}

}  // namespace

void write_tojson(std::string& out, const Value& v, int indent) { write_tojson_value(out, v, indent, 0); }

// Appends one `"key": value` pair for an object whose braces the caller writes. `first` leaves out
// the comma, and the -1 selects the one-line form.
void write_tojson_member(std::string& out, std::string_view key, const Value& v, bool first) {
  if (!first) out += ", ";
  put_json_string(out, key);
  out += ": ";
  if (v.is_data())
    write_tojson_value(out, v, -1, 1);
  else
    put_json_string(out, v.str());
}

// Writes a value as it appears in the rendered text, with Python's spellings such as True and
// None. Scalars are written straight into `out`, so no temporary string is made for them.
void write_value(const Value& v, bool autoescape, std::string& out) {
  if (v.is_data()) {
    const Json& j = v.json();
    char buf[32];
    switch (j.type()) {
      case Json::value_t::string: {
        const std::string& s = j.get_ref<const std::string&>();
        if (autoescape && !v.is_safe())
          append_escaped(out, s);
        else
          out += s;
        return;
      }
      // Numbers, True, False and None hold nothing to escape.
      case Json::value_t::number_integer: {
        auto r = std::to_chars(buf, buf + sizeof buf, j.get<int64_t>());
        out.append(buf, r.ptr);
        return;
      }
      case Json::value_t::number_unsigned: {
        auto r = std::to_chars(buf, buf + sizeof buf, j.get<uint64_t>());
        out.append(buf, r.ptr);
        return;
      }
      case Json::value_t::number_float: pyvalue::append_repr_float(out, j.get<double>()); return;
      case Json::value_t::boolean: out += j.get<bool>() ? "True" : "False"; return;
      case Json::value_t::null: out += "None"; return;
      // Lists and dicts go on to the general way below, where their whole text is escaped under
      // autoescape.
      default: break;
    }
  }
  // An undefined value writes nothing.
  if (v.is_undefined()) return;
  if (autoescape)
    append_escaped(out, v.str());
  else
    out += v.str();
}

// Escapes only what was appended from `start` on, so a caller can write first and escape
// afterwards. `start` must not be past the end of `out`, or substr throws.
void escape_tail(std::string& out, size_t start) {
  if (!needs_escaping(std::string_view(out).substr(start))) return;
  // The tail is copied before the string is cut, because append_escaped writes over the same
  // place.
  std::string tail = out.substr(start);
  out.resize(start);
  append_escaped(out, tail);
}


// Gives nullptr for an unknown name, so the caller has to check the result. find_test works the
// same way.
BuiltinFilter builtin_filter(std::string_view name) {
  auto it = filters().find(name);
  return it == filters().end() ? nullptr : it->second;
}

TestFn find_test(std::string_view name) {
  auto it = tests().find(name);
  return it == tests().end() ? nullptr : it->second;
}

bool has_test(std::string_view name) { return tests().count(name) > 0; }

// Splits at each dot, so "user.0.name" gives three steps, of which only "0" is marked as digits.
// An empty path still gives one step with an empty key, and "a..b" has an empty one in the middle.
AttrPath::AttrPath(std::string_view path) {
  size_t pos = 0;
  while (true) {
    size_t dot = path.find('.', pos);
    Step step;
    step.key = std::string(path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    step.digits = !step.key.empty() && std::all_of(step.key.begin(), step.key.end(), [](char c) { return c >= '0' && c <= '9'; });
    steps.push_back(std::move(step));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
}

// Finds a key by scanning the object and stores its position in `hint`. When the same step is used
// on many objects with the same layout, the next lookup usually hits at the first try.
const Json* find_key(const Json& object, std::string_view key, size_t& hint) {
  const auto& m = object.get_ref<const Json::object_t&>();
  auto first = m.begin();
  size_t n = m.size();
  // The hint is only a guess from an earlier object, so both the bound and the name are checked
  // before it is used. A wrong one costs one comparison, and the scan below corrects it.
  if (hint < n && same_name(first[hint].first, key)) return &first[hint].second;
  for (size_t i = 0; i < n; ++i)
    if (same_name(first[i].first, key)) {
      hint = i;
      return &first[i].second;
    }
  return nullptr;
}

// at() throws std::out_of_range for an unknown name, so has_test or find_test should have
// confirmed it before.
bool run_test(std::string_view name, const Value& v, const Args& args) { return tests().at(name)(v, args); }

namespace {
using Method = Value (*)(const Value&, const Args&);
const std::unordered_map<std::string_view, Method>& str_methods() {
  static const std::unordered_map<std::string_view, Method> table = {
      {"lower", m_lower},           {"upper", m_upper},     {"capitalize", m_capitalize},
      {"title", m_title},           {"strip", m_strip},     {"lstrip", m_lstrip},
      {"rstrip", m_rstrip},         {"startswith", m_startswith}, {"endswith", m_endswith},
      {"replace", m_replace},       {"split", m_split},     {"join", m_join},
      {"count", m_count},           {"find", m_find},
  };
  return table;
}
const std::unordered_map<std::string_view, Method>& dict_methods() {
  static const std::unordered_map<std::string_view, Method> table = {
      {"items", m_items}, {"keys", m_keys}, {"values", m_values}, {"get", m_get}};
  return table;
}
}  // namespace

int method_kinds(std::string_view name) {
  // A bit set of the types that have a method of this name: 1 for strings, 2 for dicts, 4 for
  // lists. "items" gives 2, and "count" gives 5 because strings and lists both have it.
  return (str_methods().count(name) ? 1 : 0) | (dict_methods().count(name) ? 2 : 0) | (name == "count" ? 4 : 0);
}

// Expects data, as json() is read at once. A type without methods and an unknown name both give an
// undefined value, not an exception.
Value method_of(const Value& obj, std::string_view name) {
  const Json& j = obj.json();
  const auto* table = j.is_string() ? &str_methods() : j.is_object() ? &dict_methods() : nullptr;
  if (j.is_array() && name == "count") return bind(obj, m_count);
  if (!table) return Value::undefined();
  auto it = table->find(name);
  return it == table->end() ? Value::undefined() : bind(obj, it->second);
}

// Python's ==: it does not throw for values of different types but calls them unequal. Two
// undefined values are equal to each other and to nothing else.
bool py_equal(const Value& a, const Value& b) {
  if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
  if (!a.is_data() || !b.is_data()) return false;
  // Comes before the type check, so numbers of different storage can be equal: 1, 1.0 and true all
  // match. Two whole numbers are compared as integers to keep all their digits.
  if (is_numeric(a) && is_numeric(b)) {
    if (!is_float(a) && !is_float(b)) return as_int(a) == as_int(b);
    return as_double(a) == as_double(b);
  }
  const Json& x = a.json();
  const Json& y = b.json();
  if (x.type() != y.type()) return false;
  if (x.is_array()) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!py_equal(Value::borrow(x[i]), Value::borrow(y[i]))) return false;
    return true;
  }
  if (x.is_object()) {
    if (x.size() != y.size()) return false;
    // With equal sizes it is enough to find each key of one side in the other; the order of the
    // keys plays no part.
    for (const auto& [k, v] : x.items()) {
      auto it = y.find(k);
      if (it == y.end() || !py_equal(Value::borrow(v), Value::borrow(*it))) return false;
    }
    return true;
  }
  return x == y;
}

// Python's ordering as -1, 0 or 1 for two numbers, two texts or two lists. Other pairs throw
// TypeError, with the operands named in the order given.
int py_compare(const Value& a, const Value& b) {
  expect_defined(a);
  expect_defined(b);
  if (is_numeric(a) && is_numeric(b)) {
    if (!is_float(a) && !is_float(b)) return as_int(a) < as_int(b) ? -1 : as_int(a) > as_int(b);
    double x = as_double(a), y = as_double(b);
    return x < y ? -1 : x > y;
  }
  if (a.is_string() && b.is_string()) {
    // Compares bytes, which for UTF-8 is the same order as by code point.
    int c = text_of(a).compare(text_of(b));
    return c < 0 ? -1 : c > 0;
  }
  if (a.is_data() && b.is_data() && a.json().is_array() && b.json().is_array()) {
    const Json& x = a.json();
    const Json& y = b.json();
    // The first unequal pair decides: [1, 5, 0] against [1, 7] compares 5 with 7 and gives -1. If
    // no pair differs, the shorter list is the smaller one.
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      Value xi = Value::borrow(x[i]), yi = Value::borrow(y[i]);
      if (!py_equal(xi, yi)) return py_compare(xi, yi);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size();
  }
  throw TypeError(std::string("'<' not supported between instances of '") + kind_word(a) + "' and '" + kind_word(b) + "'");
}

// Means a substring for texts, an item by py_equal for lists and a key for dicts. An undefined
// container holds nothing, while numbers and None are an error.
bool py_contains(const Value& container, const Value& item) {
  if (container.is_undefined()) return false;
  if (!container.is_data()) throw TypeError("argument of type 'object' is not iterable");
  const Json& c = container.json();
  if (c.is_string()) {
    if (!item.is_string()) throw TypeError(std::string("'in <string>' requires string as left operand, not ") + kind_word(item));
    return text_of(container).find(text_of(item)) != std::string::npos;
  }
  if (c.is_array()) {
    for (const auto& x : c)
      if (py_equal(Value::borrow(x), item)) return true;
    return false;
  }
  if (c.is_object()) return item.is_string() && c.contains(text_of(item));
  throw TypeError(std::string("argument of type '") + kind_word(container) + "' is not iterable");
}

// Avoids a copy when `v` is already a list of Values. Otherwise the items are put into `owned` and
// the span points there, so both `v` and `owned` must outlive the result and stay unchanged.
std::span<const Value> items_of(const Value& v, std::vector<Value>& owned) {
  if (v.is_list()) return v.items();
  owned = iterate(v);
  return owned;
}

// Python's iteration: list items, dict keys or single characters of a text. An undefined value
// gives no items, and numbers, booleans and None throw.
std::vector<Value> iterate(const Value& v) {
  if (v.is_list()) {
    auto items = v.items();
    return std::vector<Value>(items.begin(), items.end());
  }
  std::vector<Value> out;
  if (v.is_undefined()) return out;
  if (!v.is_data()) throw TypeError("'object' object is not iterable");
  const Json& j = v.json();
  if (j.is_array()) {
    out.reserve(j.size());
    // Items are made as children of `v`, so they refer to it instead of being built as separate
    // JSON.
    for (const auto& x : j) out.push_back(Value::child(v, x));
  } else if (j.is_object()) {
    for (const auto& [k, x] : j.items()) out.push_back(Value::from_string(k));
  } else if (j.is_string()) {
    for (auto& c : utf8_chars(j.get_ref<const std::string&>())) out.push_back(Value::from_string(std::move(c)));
  } else {
    throw TypeError(std::string("'") + kind_word(v) + "' object is not iterable");
  }
  return out;
}

// Counts characters for text, not bytes, and agrees with iterate on undefined values, which have
// length 0.
size_t py_length(const Value& v) {
  if (v.is_undefined()) return 0;
  if (v.is_list()) return v.items().size();
  if (v.is_data()) {
    const Json& j = v.json();
    if (j.is_string()) return utf8_length(j.get_ref<const std::string&>());
    if (j.is_array() || j.is_object()) return j.size();
  }
  throw TypeError(std::string("object of type '") + kind_word(v) + "' has no len()");
}

Value py_format(const Value& fmt, std::span<const Value> args, const Value* mapping, bool autoescape) {
  std::string out;
  format_into(out, fmt, args, mapping, autoescape);
  // The result is marked safe only when the format text was, and only under autoescape;
  // format_into has then escaped the arguments that were not marked.
  return autoescape && fmt.is_safe() ? Value::safe(std::move(out)) : Value::from_string(std::move(out));
}

// Reads the format once from left to right and appends to `out`. Arguments come from `mapping` for
// %(key) forms and otherwise from `args` in turn. When it throws, the text written up to that
// point stays in `out`.
void format_into(std::string& out, const Value& fmt, std::span<const Value> args, const Value* mapping,
                 bool autoescape) {
  const std::string& f = text_of(fmt);
  bool markup = autoescape && fmt.is_safe();
  size_t next_arg = 0;
  // Hands out the arguments in order. A "*" for width or precision also takes one, ahead of the
  // value it belongs to, as in printf.
  auto take = [&]() -> const Value& {
    if (next_arg >= args.size()) throw TypeError("not enough arguments for format string");
    return args[next_arg++];
  };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    if (++i >= f.size()) throw ValueError("incomplete format");
    // Holds the value found by key for the length of this round, since `arg` below is a reference
    // to it.
    Value keyed;
    bool has_key = false;
    if (f[i] == '(') {
      size_t e = f.find(')', i);
      if (e == std::string::npos) throw ValueError("incomplete format key");
      if (!mapping) throw TypeError("format requires a mapping");
      std::string key = f.substr(i + 1, e - i - 1);
      auto it = mapping->json().find(key);
      if (it == mapping->json().end()) throw KeyError("'" + key + "'");
      keyed = Value::child(*mapping, *it);
      has_key = true;
      i = e + 1;
    }
    std::string flags;
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) flags += f[i++];
    auto read_num = [&]() -> int {
      if (i < f.size() && f[i] == '*') {
        ++i;
        // beyond the caps either way; clamped so the conversion is defined
        return static_cast<int>(std::clamp<int64_t>(as_int(take()), -1000000, 1000000));
      }
      // -1 stands for "no number given", which keeps "%d" apart from "%0d" or an explicit 0.
      int n = -1;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        n = (n < 0 ? 0 : n * 10) + (f[i++] - '0');
        if (n > 1000000) n = 1000000;  // past every cap: stop before the int overflows
      }
      return n;
    };
    int width = read_num();
    int precision = -1;
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot without digits means a precision of 0, so "%.f" prints no decimals: read_num gives
      // -1 and max raises it to 0.
      precision = std::max(read_num(), 0);
    }
    if (width > 4096 || precision > 400) throw ValueError("format width or precision too large");
    while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;
    if (i >= f.size()) throw ValueError("incomplete format");
    char conv = f[i];
    // Handled before an argument is fetched, so "%%" itself uses none up.
    if (conv == '%') {
      out.push_back('%');
      continue;
    }
    const Value& arg = has_key ? keyed : take();
    bool left = flags.find('-') != std::string::npos;
    std::string chunk;
    if (conv == 's' || conv == 'r' || conv == 'a') {
      chunk = conv == 's' ? arg.str() : (arg.is_data() ? pyvalue::repr(arg.json()) : arg.str());
      // Cut by characters and before escaping, so no character or entity is split. "%.3s" with
      // "a<bc" keeps "a<b", which becomes "a&lt;b" when markup is on.
      if (precision >= 0) {
        auto chars = utf8_chars(chunk);
        if (chars.size() > static_cast<size_t>(precision)) {
          chunk.clear();
          for (int k = 0; k < precision; ++k) chunk += chars[k];
        }
      }
      if (markup && !arg.is_safe()) chunk = escape_html(chunk);
      // The width is applied to the escaped text, so an entity counts with all its characters.
      out += pad(std::move(chunk), width < 0 ? 0 : width, left);
      continue;
    }
    if (!is_numeric(arg)) {
      // Gives an undefined argument its own report before the general type error.
      expect_defined(arg);
      throw TypeError(std::string("%") + conv + " format: a real number is required, not " + kind_word(arg));
    }
    char buf[512];
    // The common plain conversions without printf; to_chars gives the same digits.
    if (flags.empty() && width < 0 && (conv == 'f' || conv == 'F' || conv == 'd' || conv == 'i')) {
      std::to_chars_result r{};
      bool done = false;
      if (conv == 'd' || conv == 'i') {
        if (precision < 0) {
          r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(as_int(arg)));
          done = true;
        }
      } else if (double d = as_double(arg); std::isfinite(d)) {
        // 6 decimals are the printf default when no precision is given.
        pyvalue::append_fixed(out, d, precision < 0 ? 6 : precision);
        continue;
      }
      if (done) {
        out.append(buf, r.ptr);
        continue;
      }
    }
    // The format for snprintf is put together anew from the flags and numbers already parsed, with
    // a length modifier that matches the cast. Example: "%-8.3f" gives the flag "-", the width 8
    // and the precision 3, and is rebuilt as the same text.
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
        spec += "lld";
        std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<long long>(as_int(arg)));
        break;
      case 'x':
      case 'X':
      case 'o':
        spec += std::string("ll") + conv;
        std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<long long>(as_int(arg)));
        break;
      case 'c':
        std::snprintf(buf, sizeof buf, "%c", static_cast<char>(as_int(arg)));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        spec += conv;
        std::snprintf(buf, sizeof buf, spec.c_str(), as_double(arg));
        break;
      default:
        throw ValueError(std::string("unsupported format character '") + conv + "'");
    }
    out += buf;
  }
  // Left-over arguments are an error, as in Python, but only without a mapping, since a mapping
  // may hold keys the format does not use.
  if (!mapping && next_arg < args.size()) throw TypeError("not all arguments converted during string formatting");
}

}  // namespace templates::detail
