// SVG markup from outside made safe to show in the application's pages.
//
// The markup is shown as an SVG document or inline in HTML. Only plain SVG drawing elements
// survive; everything that can run code, load something from elsewhere or parse differently
// in HTML is dropped. The scan is iterative: open elements live on a heap stack.
#include "utils/svg_sanitizer/svg_sanitizer.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/pyvalue.h"

namespace svg_sanitizer {
namespace {

// Names are matched exactly, case included, so clippath or a prefixed svg:rect is not found. An
// element missing here, such as script, foreignObject or animate, is dropped with everything
// inside it.
const std::unordered_set<std::string>& drawing_elements() {
  static const std::unordered_set<std::string> names{
      "a", "circle", "clipPath", "defs", "desc", "ellipse", "feBlend", "feColorMatrix",
      "feComponentTransfer", "feComposite", "feConvolveMatrix", "feDiffuseLighting",
      "feDisplacementMap", "feDistantLight", "feDropShadow", "feFlood", "feFuncA", "feFuncB",
      "feFuncG", "feFuncR", "feGaussianBlur", "feImage", "feMerge", "feMergeNode",
      "feMorphology", "feOffset", "fePointLight", "feSpecularLighting", "feSpotLight", "feTile",
      "feTurbulence", "filter", "g", "image", "line", "linearGradient", "marker", "mask",
      "metadata", "path", "pattern", "polygon", "polyline", "radialGradient", "rect", "stop",
      "style", "svg", "switch", "symbol", "text", "textPath", "title", "tspan", "use", "view"};
  return names;
}

constexpr std::string_view kSvgNs = "http://www.w3.org/2000/svg";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only s is folded, so the prefix must already be lower case, as the literals in local_target are.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Folding goes byte by byte and keeps the length, which css_safe relies on: it finds offsets in
// the folded copy and uses them in the original.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cuts at the last colon, so xlink:href gives href and a name without a colon comes back whole.
// This holds a prefixed attribute to the same href, base, style and event rules as a plain one.
std::string_view local_name(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Character and predefined entity references resolved, as an XML parser would read them.
std::string decode_refs(std::string_view s) {
  // One pass that never reads its own output again, so &amp;lt; becomes the four characters &lt;
  // and not a less-than sign. A reference that cannot be resolved keeps its ampersand and is
  // copied as written.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i];
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::optional<uint32_t> cp;
    if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent == "amp") cp = '&';
    else if (ent == "quot") cp = '"';
    else if (ent == "apos") cp = '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const std::string_view digits = ent.substr(hex ? 2 : 1);
      uint32_t v = 0;
      const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // All of digits must be consumed, so trailing letters or a number too large for 32 bits
      // leave cp unset. For &#x75; hex is true, digits is 75 and v becomes 117, the letter u.
      if (res.ec == std::errc() && res.ptr == digits.data() + digits.size() && !digits.empty()) cp = v;
    }
    if (!cp) {
      out += s[i];
      continue;
    }
    pyvalue::append_utf8(out, *cp);
    // Moves to the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

// A reference inside the document or an embedded raster image.
bool local_target(std::string_view target) {
  // Leading white space does not change where a reference points, so it is skipped before the
  // first character is judged. An empty or blank target is refused.
  size_t i = 0;
  while (i < target.size() && is_space(target[i])) ++i;
  target.remove_prefix(i);
  if (!target.empty() && target[0] == '#') return true;
  for (const char* kind : {"data:image/png", "data:image/jpeg", "data:image/jpg", "data:image/gif",
                           "data:image/webp", "data:image/bmp"}) {
    const std::string_view k(kind);
    // The media type must end right here: data:image/png;base64 passes, data:image/pngx does not.
    // SVG is not among the kinds, since it would bring in a whole document of its own.
    if (starts_with_ci(target, k) && target.size() > k.size() &&
        (target[k.size()] == ';' || target[k.size()] == ',')) {
      return true;
    }
  }
  return false;
}

// No url() leaving the document, no imports, no image functions that take plain addresses.
// `strict` also refuses escapes, which could spell any of these in disguise.
bool css_safe(std::string_view decoded, bool strict) {
  const std::string css = ascii_lower(decoded);
  if (strict && css.find('\\') != std::string::npos) return false;
  if (css.find("@import") != std::string::npos) return false;
  if (css.find("image-set(") != std::string::npos || css.find("image(") != std::string::npos) return false;
  // Each url( is checked, not just the first. In fill:url(#a) pos is 5, the target begins at
  // offset 9 with the # and is local; url(pic.png) makes the whole text unsafe.
  for (size_t pos = css.find("url("); pos != std::string::npos; pos = css.find("url(", pos + 4)) {
    std::string_view target = std::string_view(decoded).substr(pos + 4);
    size_t i = 0;
    while (i < target.size() && is_space(target[i])) ++i;
    // An opening quote is stepped over so that quoted and bare targets are judged alike;
    // local_target then skips white space left inside the quote.
    if (i < target.size() && (target[i] == '"' || target[i] == '\'')) ++i;
    if (!local_target(target.substr(i))) return false;
  }
  return true;
}

// The views point into the input and must not outlive it. start_tag writes lead and text back,
// which keeps the original spacing and quote style, while the checks look at name and value.
struct Attribute {
  std::string_view lead;   // white space before the name
  std::string_view name;
  std::string_view text;   // name="value" as written
  std::string_view value;  // between the quotes
};

bool keep_attribute(const Attribute& a) {
  const std::string local = ascii_lower(local_name(a.name));
  if (local.size() >= 2 && local[0] == 'o' && local[1] == 'n') return false;  // event handlers
  if (local == "base") return false;
  // The value is compared as written, so even the right namespace spelt with character references
  // is refused. A different default namespace would turn the kept names into something other than
  // SVG elements.
  if (a.name == "xmlns" && a.value != kSvgNs) return false;
  // The value is tested undecoded, so a target whose # is itself written as a character reference
  // is refused.
  if (local == "href" && !local_target(a.value)) return false;
  // Attributes other than style can hold url() too, fill and filter among them, so each remaining
  // value is checked. References are resolved first: &#117;rl( is seen as url(.
  return css_safe(decode_refs(a.value), local == "style");
}

// Serves CDATA, whose content is literal: copied as ordinary text, its angle brackets and
// ampersands would be read as markup. Quotes may stay because the result is element text, not an
// attribute value.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
}

// Walks the input once from i_ and writes what it accepts to out_. run passes plain text to text
// and anything that begins with a less-than sign to markup, whose handlers move i_ past the piece
// or return false. Kept elements awaiting an end tag are stacked in open_; skip_ counts the depth
// inside a dropped one, and while it is above zero neither handler writes output or changes open_.
// The input is only viewed, so it must outlive the object, and run moves out_ away, so an object
// serves one run.
class Underlay {
 public:
  explicit Underlay(std::string_view in) : in_(in) {}

  std::string run() {
    out_.reserve(in_.size());
    while (i_ < in_.size()) {
      if (in_[i_] != '<') {
        size_t end = in_.find('<', i_);
        if (end == std::string_view::npos) end = in_.size();
        text(in_.substr(i_, end - i_), false);
        i_ = end;
      } else if (!markup()) {
        break;  // unterminated markup: the rest could swallow what the preview adds after it
      }
    }
    while (!open_.empty()) close_top(std::string());
    return std::move(out_);
  }

 private:
  // The kind of the innermost open element decides what may stand in it: kMarkup takes child
  // elements, the other two only text, and kCss text is held back until the element closes.
  enum class Content { kMarkup, kText, kCss };
  struct Open {
    std::string name;
    Content content;
    std::string css;                     // decoded, for the safety check
    std::vector<std::string_view> raw;   // as written, emitted when safe
  };

  Content content() const { return open_.empty() ? Content::kMarkup : open_.back().content; }

  void text(std::string_view raw, bool cdata) {
    if (skip_ > 0) return;
    if (content() == Content::kCss) {
      Open& o = open_.back();
      // The opening CDATA mark has 9 characters and the closing one 3, hence 9 and 12. Pieces are
      // joined because a comment can split a word: @im and port arrive separately, and only the
      // joined css shows @import.
      o.css += cdata ? std::string(raw.substr(9, raw.size() - 12)) : decode_refs(raw);
      o.raw.push_back(raw);
      return;
    }
    if (cdata) {
      append_escaped(out_, raw.substr(9, raw.size() - 12));
    } else {
      out_.append(raw);
    }
  }

  // One piece of markup at i_; false when it does not end.
  bool markup() {
    const std::string_view rest = in_.substr(i_);
    if (rest.starts_with("<!--")) return skip_past("-->", 4);
    if (rest.starts_with("<![CDATA[")) {
      const size_t end = in_.find("]]>", i_ + 9);
      if (end == std::string_view::npos) return false;
      text(in_.substr(i_, end + 3 - i_), true);
      i_ = end + 3;
      return true;
    }
    // Must come after the comment and CDATA tests, since both of those also begin with the same
    // two characters.
    if (rest.starts_with("<!")) return skip_declaration();
    if (rest.starts_with("<?")) return skip_past("?>", 2);
    if (rest.starts_with("</")) return end_tag();
    if (rest.size() > 1 && (std::isalpha(static_cast<unsigned char>(rest[1])) || rest[1] == '_' ||
                            rest[1] == ':' || static_cast<unsigned char>(rest[1]) >= 0x80)) {
      return start_tag();
    }
    // The character starts no known construct, as in a comparison, so it is written as text. Just
    // this one is consumed; inside CSS it enters neither css nor raw.
    if (skip_ == 0 && content() != Content::kCss) out_ += "&lt;";
    ++i_;
    return true;
  }

  // from is the length of the opening mark, so the terminator cannot overlap it. On failure i_
  // stays where it was and run stops.
  bool skip_past(std::string_view terminator, size_t from) {
    const size_t end = in_.find(terminator, i_ + from);
    if (end == std::string_view::npos) return false;
    i_ = end + terminator.size();
    return true;
  }

  // <!DOCTYPE ...> with an internal subset, or any other declaration.
  bool skip_declaration() {
    // A closing angle bracket ends the declaration only outside quotes and outside the square
    // brackets. An ENTITY line in the subset therefore does not end it: its own bracket is met at
    // depth 1.
    char quote = 0;
    int depth = 0;
    for (size_t j = i_ + 2; j < in_.size(); ++j) {
      const char c = in_[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        i_ = j + 1;
        return true;
      }
    }
    return false;
  }

  bool end_tag() {
    const size_t close = in_.find('>', i_);
    if (close == std::string_view::npos) return false;
    const std::string_view whole = in_.substr(i_, close + 1 - i_);
    std::string_view name = whole.substr(2, whole.size() - 3);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    i_ = close + 1;
    if (skip_ > 0) {
      // Only depth counts here, not the name. A dropped element with one child takes skip_ through
      // 1, 2, 1 and 0, and output resumes after the last end tag.
      --skip_;
      return true;
    }
    // Searches from the innermost element outwards and closes what lies above the match first.
    // With svg, g and text open, an end tag for g writes the end of text and then of g.
    for (size_t k = open_.size(); k-- > 0;) {
      if (open_[k].name != name) continue;
      while (open_.size() > k + 1) close_top(std::string());
      close_top(std::string(whole));
      return true;
    }
    return true;  // closes nothing that is open: dropped
  }

  // An empty end_text means the input gave no end tag at this point, so one is built from the
  // stored name. The stack must not be empty.
  void close_top(std::string end_text) {
    Open& o = open_.back();
    // CSS that fails the check is left out as a whole, while its style element stays in the output
    // without content.
    if (o.content == Content::kCss && css_safe(o.css, true)) {
      for (std::string_view piece : o.raw) out_.append(piece);
    }
    out_ += end_text.empty() ? "</" + o.name + ">" : end_text;
    open_.pop_back();
  }

  // The whole tag is read into views before anything is written, because a malformed later
  // attribute discards all of it.
  bool start_tag() {
    size_t j = i_ + 1;
    while (j < in_.size() && !is_space(in_[j]) && in_[j] != '/' && in_[j] != '>') ++j;
    const std::string_view name = in_.substr(i_ + 1, j - i_ - 1);
    std::vector<Attribute> attrs;
    bool self_closing = false;
    bool ok = false;
    while (j < in_.size()) {
      const size_t lead = j;
      while (j < in_.size() && is_space(in_[j])) ++j;
      if (j >= in_.size()) break;
      if (in_[j] == '>') {
        ok = true;
        ++j;
        break;
      }
      if (in_[j] == '/') {
        if (j + 1 < in_.size() && in_[j + 1] == '>') {
          ok = self_closing = true;
          j += 2;
        }
        break;
      }
      if (j == lead) break;  // attributes are separated by white space
      const size_t name_start = j;
      while (j < in_.size() && !is_space(in_[j]) && in_[j] != '=' && in_[j] != '/' && in_[j] != '>') ++j;
      const size_t name_end = j;
      while (j < in_.size() && is_space(in_[j])) ++j;
      // A bare word without a value leaves ok false, and the tag is dropped; so does an unquoted
      // value below.
      if (j >= in_.size() || in_[j] != '=' || name_end == name_start) break;
      ++j;
      while (j < in_.size() && is_space(in_[j])) ++j;
      if (j >= in_.size() || (in_[j] != '"' && in_[j] != '\'')) break;
      const size_t value_end = in_.find(in_[j], j + 1);
      if (value_end == std::string_view::npos) break;
      attrs.push_back({in_.substr(lead, name_start - lead), in_.substr(name_start, name_end - name_start),
                       in_.substr(name_start, value_end + 1 - name_start),
                       in_.substr(j + 1, value_end - j - 1)});
      j = value_end + 1;
    }
    if (!ok) {
      // Not a tag an XML parser reads: dropped up to where it seems to end.
      const size_t close = in_.find('>', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    i_ = j;

    if (skip_ > 0) {
      // A self-closing tag has no end tag to lower the counter again, so it must not raise it.
      if (!self_closing) ++skip_;
      return true;
    }
    // Inside title, desc and style even a drawing element is refused. In inline SVG, HTML parses
    // the content of title and desc by its own rules, so only text may stand there.
    const bool keep = content() == Content::kMarkup && drawing_elements().count(std::string(name)) > 0;
    if (!keep) {
      if (!self_closing) skip_ = 1;
      return true;
    }
    out_ += '<';
    out_.append(name);
    for (const Attribute& a : attrs) {
      if (!keep_attribute(a)) continue;
      out_.append(a.lead);
      for (char c : a.text) {
        if (c == '<') out_ += "&lt;";
        else out_ += c;
      }
    }
    // What stood between the last attribute and the tag's end.
    size_t tail = i_ - (self_closing ? 2 : 1);
    // Copies the white space before the tag's end, so a space ahead of a self-closing slash
    // survives even when the last attribute was dropped.
    size_t tail_start = tail;
    while (tail_start > 0 && is_space(in_[tail_start - 1])) --tail_start;
    out_.append(in_.substr(tail_start, tail - tail_start));
    out_ += self_closing ? "/>" : ">";
    // A self-closing element is not pushed, as nothing would pop it before its parent closes.
    if (!self_closing) {
      const Content c = name == "style" ? Content::kCss
                        : (name == "title" || name == "desc") ? Content::kText
                                                              : Content::kMarkup;
      open_.push_back({std::string(name), c, {}, {}});
    }
    return true;
  }

  std::string_view in_;
  size_t i_ = 0;
  std::string out_;
  std::vector<Open> open_;
  int64_t skip_ = 0;  // depth inside a dropped element
};

}  // namespace

std::string sanitize_svg_markup(std::string_view markup) { return Underlay(markup).run(); }

}  // namespace svg_sanitizer
