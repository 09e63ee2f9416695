/*
 * Cuts template source into the flat token list that the parser reads. The Lexer works on a copy
 * with line breaks normalized and moves one position through it: run() finds the next tag, emits
 * the text before it as Data, then hands the tag to comment(), raw() or tag(). Whitespace control
 * is split in two: run() and raw() trim the text left of a tag, after_end() eats what follows it.
 * The line counter must advance with each stretch skipped, since tokens and errors take their line
 * from it. The list ends with one Eof token.
 */
#include <cctype>

#include "common/pyvalue.h"
#include "platform/templates/ast.h"

namespace templates::detail {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Turns "\r\n" and a lone "\r" into "\n", so the rest of the lexer tests for one kind of line
// break. Without keep_trailing just one final break is dropped: "a\n\n" becomes "a\n".
std::string normalize_newlines(const std::string& s, bool keep_trailing) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  if (!keep_trailing && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Writes one code point as one to four bytes, the lead byte first and six bits in each byte after
// it. For example 0xE9 is below 0x800 and gives 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Lexer {
 public:
  Lexer(const std::string& src, const std::string& name, const Options& opt)
      : s_(normalize_newlines(src, opt.keep_trailing_newline)), name_(name), opt_(opt) {}

  // Can be called once per Lexer, since the tokens are moved out at the end.
  std::vector<Token> run() {
    // Tells whether the text after the last tag begins a line, which the text alone cannot show
    // once trim_blocks has eaten the break. In "{% if a %}\n  {% if b %}" it is true for the two
    // blanks, so lstrip_blocks drops them.
    bool line_starting = true;
    while (pos_ < s_.size()) {
      size_t p = find_tag(pos_);
      std::string text = s_.substr(pos_, (p == std::string::npos ? s_.size() : p) - pos_);
      if (p == std::string::npos) {
        emit_data(std::move(text));
        pos_ = s_.size();
        break;
      }
      char kind = s_[p + 1];  // '{', '%' or '#'
      char sign = p + 2 < s_.size() ? s_[p + 2] : 0;
      if (sign != '-' && sign != '+') sign = 0;
      if (sign == '-') {
        size_t e = text.size();
        while (e > 0 && is_ws(text[e - 1])) --e;
        text.resize(e);
      } else if (sign != '+' && opt_.lstrip_blocks && kind != '{') {
        lstrip_line(text, line_starting);
      }
      emit_data(std::move(text));
      // Counts in the source, not in the trimmed text, and after emit_data, so that the Data token
      // carries the line where its text starts.
      line_ += count_lines(pos_, p);
      pos_ = p + 2 + (sign ? 1 : 0);
      size_t end_consumed_from;
      if (kind == '#') {
        end_consumed_from = comment();
      } else if (kind == '%' && raw_begin(p)) {
        end_consumed_from = raw(p);
      } else {
        tokens_.push_back({kind == '{' ? Tok::VarBegin : Tok::BlockBegin, "", line_, {}});
        end_consumed_from = tag(kind == '{' ? '}' : '%');
      }
      // True only if something was consumed after the tag and the last character of it was a line
      // break.
      line_starting = pos_ > end_consumed_from && s_[pos_ - 1] == '\n';
    }
    tokens_.push_back({Tok::Eof, "", line_, {}});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail(const std::string& msg) { throw TemplateSyntaxError(name_, line_, msg); }

  size_t find_tag(size_t from) const {
    for (size_t i = s_.find('{', from); i != std::string::npos; i = s_.find('{', i + 1)) {
      if (i + 1 < s_.size() && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    }
    return std::string::npos;
  }

  int count_lines(size_t a, size_t b) const {
    int n = 0;
    for (size_t i = a; i < b && i < s_.size(); ++i) n += s_[i] == '\n';
    return n;
  }

  // Removes the blanks between the last line break and the tag, and leaves the text alone if
  // anything else stands there. With no break in the text, line_starting decides whether its start
  // counts as a line start.
  void lstrip_line(std::string& text, bool line_starting) const {
    size_t nl = text.rfind('\n');
    size_t l = nl == std::string::npos ? 0 : nl + 1;
    if (l == 0 && !line_starting) return;
    if (l == text.size()) return;
    for (size_t i = l; i < text.size(); ++i)
      if (!is_ws(text[i])) return;
    text.resize(l);
  }

  void emit_data(std::string text) {
    if (text.empty()) return;
    // Text on both sides of a comment or raw block joins into one token, which keeps the line of
    // the first piece.
    if (!tokens_.empty() && tokens_.back().type == Tok::Data) {
      tokens_.back().text += text;
      return;
    }
    tokens_.push_back({Tok::Data, std::move(text), line_, {}});
  }

  // After a tag's closing delimiter (pos_ just past it): whitespace control of the right side.
  // Returns where the consumed suffix starts.
  size_t after_end(char sign, bool block_like) {
    size_t from = pos_;
    if (sign == '-') {
      while (pos_ < s_.size() && is_ws(s_[pos_])) {
        line_ += s_[pos_] == '\n';
        ++pos_;
      }
    } else if (sign != '+' && block_like && opt_.trim_blocks && pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
    return from;
  }

  size_t comment() {
    size_t e = s_.find("#}", pos_);
    if (e == std::string::npos) fail("Missing end of comment tag");
    // The test against pos_ keeps "{#-#}" from using its single "-" twice, because run() has
    // already stepped over it as the left sign.
    char sign = e > pos_ && (s_[e - 1] == '-' || s_[e - 1] == '+') ? s_[e - 1] : 0;
    line_ += count_lines(pos_, e);
    pos_ = e + 2;
    return after_end(sign, true);
  }

  // "{% raw %}" with optional signs at p?
  bool raw_begin(size_t p) const {
    size_t i = p + 2;
    if (i < s_.size() && (s_[i] == '-' || s_[i] == '+')) ++i;
    while (i < s_.size() && is_ws(s_[i])) ++i;
    if (s_.compare(i, 3, "raw") != 0) return false;
    i += 3;
    while (i < s_.size() && is_ws(s_[i])) ++i;
    if (i < s_.size() && s_[i] == '-') ++i;
    return s_.compare(i, 2, "%}") == 0;
  }

  size_t raw(size_t p) {
    // raw_begin has matched the whole tag, so this search for "%}" is sure to stop inside the
    // source.
    size_t i = p + 2;
    while (s_[i] != '%' || s_[i + 1] != '}') ++i;
    char begin_sign = s_[i - 1] == '-' ? '-' : 0;
    line_ += count_lines(pos_, i + 2);
    pos_ = i + 2;
    if (begin_sign == '-')
      while (pos_ < s_.size() && is_ws(s_[pos_])) line_ += s_[pos_++] == '\n';
    // Find "{%[-+]? endraw [-+]?%}".
    for (size_t k = s_.find("{%", pos_); k != std::string::npos; k = s_.find("{%", k + 2)) {
      size_t j = k + 2;
      char sign = 0;
      if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) sign = s_[j++];
      while (j < s_.size() && is_ws(s_[j])) ++j;
      if (s_.compare(j, 6, "endraw") != 0) continue;
      j += 6;
      while (j < s_.size() && is_ws(s_[j])) ++j;
      char end_sign = 0;
      if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) end_sign = s_[j++];
      // Something that only resembles an end tag stays part of the raw text and the search goes
      // on.
      if (s_.compare(j, 2, "%}") != 0) continue;
      std::string text = s_.substr(pos_, k - pos_);
      if (sign == '-') {
        size_t e = text.size();
        while (e > 0 && is_ws(text[e - 1])) --e;
        text.resize(e);
      } else if (sign != '+' && opt_.lstrip_blocks) {
        // False, because text without a line break follows the opening raw tag on the same line.
        lstrip_line(text, false);
      }
      emit_data(std::move(text));
      line_ += count_lines(pos_, j + 2);
      pos_ = j + 2;
      return after_end(end_sign, true);
    }
    fail("Missing end of raw directive");
  }

  // Tokens of an expression up to "}}" or "%}"; returns where the consumed suffix starts.
  size_t tag(char closer) {
    // Open brackets hide the closing delimiter. In "{{ {'a': 1}}}" the first "}" brings the depth
    // back to 0 and only the next two end the tag.
    int depth = 0;
    while (true) {
      while (pos_ < s_.size() && is_ws(s_[pos_])) line_ += s_[pos_++] == '\n';
      if (pos_ >= s_.size()) fail(closer == '}' ? "unexpected end of template, expected '}}'"
                                                : "unexpected end of template, expected '%}'");
      char c = s_[pos_];
      if (depth == 0) {
        char sign = 0;
        size_t q = pos_;
        if (c == '-' || c == '+') {
          sign = c;
          ++q;
        }
        // A "-" or "+" counts as whitespace control only directly before the delimiter; otherwise
        // it falls through and becomes an operator. "+" is accepted before "%}" but not before
        // "}}".
        if (q + 1 < s_.size() && s_[q] == closer && s_[q + 1] == '}' && (sign != '+' || closer == '%')) {
          tokens_.push_back({closer == '}' ? Tok::VarEnd : Tok::BlockEnd, "", line_, {}});
          pos_ = q + 2;
          return after_end(sign, closer == '%');
        }
      }
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t b = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
        tokens_.push_back({Tok::Name, s_.substr(b, pos_ - b), line_, {}});
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        number();
      } else if (c == '"' || c == '\'') {
        string(c);
      } else {
        static const char* ops2[] = {"**", "//", "==", "!=", "<=", ">="};
        std::string op(1, c);
        // Two-character operators go first, so that "**" is not read as two "*".
        for (const char* o : ops2)
          if (s_.compare(pos_, 2, o) == 0) op = o;
        if (op.size() == 1 && std::string_view("+-*/%~<>=()[]{},.:|").find(c) == std::string_view::npos)
          fail(std::string("unexpected char '") + c + "'");
        if (op == "(" || op == "[" || op == "{") ++depth;
        if ((op == ")" || op == "]" || op == "}") && depth > 0) --depth;
        tokens_.push_back({Tok::Op, op, line_, {}});
        pos_ += op.size();
      }
    }
  }

  void number() {
    size_t b = pos_;
    bool is_float = false;
    auto digits = [&] {
      while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    };
    digits();
    // The point needs a digit after it, so "1.x" gives the integer 1, then "." and a name.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
      is_float = true;
      ++pos_;
      digits();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t q = pos_ + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      // An "e" without digits is not an exponent: "2em" gives the integer 2 and the name "em".
      if (q < s_.size() && std::isdigit(static_cast<unsigned char>(s_[q]))) {
        is_float = true;
        pos_ = q;
        digits();
      }
    }
    std::string text = s_.substr(b, pos_ - b);
    Token t{is_float ? Tok::Float : Tok::Int, text, line_, {}};
    if (is_float)
      t.number = pyvalue::parse_float(text);
    else
      t.number = pyvalue::parse_int(text);
    tokens_.push_back(std::move(t));
  }

  void string(char quote) {
    // The token carries the line of the opening quote, even if the string runs over several lines.
    int start_line = line_;
    std::string out;
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) fail("unexpected end of string");
      char c = s_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\' || pos_ >= s_.size()) {
        out.push_back(c);
        continue;
      }
      char e = s_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '0': out.push_back('\0'); break;
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        // A backslash before a line break joins the two lines: neither character reaches the
        // value.
        case '\n': ++line_; break;
        case 'x':
        case 'u':
        case 'U': {
          // The escape letter fixes the number of digits, so "\x41b" is "A" followed by "b".
          size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (pos_ + n > s_.size()) fail("truncated escape in string");
          uint32_t cp = static_cast<uint32_t>(std::stoul(s_.substr(pos_, n), nullptr, 16));
          pos_ += n;
          append_utf8(out, cp);
          break;
        }
        default:
          // An unknown escape keeps its backslash: "\d" stays two characters.
          out.push_back('\\');
          out.push_back(e);
      }
    }
    tokens_.push_back({Tok::String, std::move(out), start_line, {}});
  }

  std::string s_;
  // Held by reference, as are the options, so both must outlive the Lexer; in tokenize it lives
  // for a single expression.
  const std::string& name_;
  const Options& opt_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(const std::string& source, const std::string& name, const Options& opt) {
  return Lexer(source, name, opt).run();
}

}  // namespace templates::detail
