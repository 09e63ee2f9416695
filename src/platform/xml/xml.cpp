/*
 * Reads XML text into a tree of elements through expat and writes such a tree back as text. While
 * parsing, a Builder passed to the expat callbacks keeps the open elements on a stack, and the
 * tree grows under the top one. Text is stored as in Python's ElementTree: before the first child
 * it belongs to the element, after a child it is that child's tail. Teardown and writing use
 * explicit stacks, so deep nesting does not use up the call stack.
 */
#include "platform/xml/xml.h"

#include <expat.h>

namespace xml {


// Moves all descendants into one flat list before they are destroyed. Each element popped has
// handed over its children, so its own destructor finds none and the calls do not nest with the
// tree.
Element::~Element() {
  std::vector<std::unique_ptr<Element>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<Element> e = std::move(pending.back());
    pending.pop_back();
    for (auto& c : e->children) pending.push_back(std::move(c));
    e->children.clear();
  }
}

// An attribute that is present but empty returns the empty string, not def.
std::string Element::get(std::string_view name, std::string_view def) const {
  const std::string* v = find(name);
  return v ? *v : std::string(def);
}

const std::string* Element::find(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

bool Element::has(std::string_view name) const {
  for (const auto& kv : attrs)
    if (kv.first == name) return true;
  return false;
}

// Replacing a value keeps the attribute's place, which is the order open_tag writes.
void Element::set(std::string_view name, std::string value) {
  for (auto& [k, v] : attrs)
    if (k == name) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(std::string(name), std::move(value));
}

// Gives b for {urn:a}b. A name without braces, or with no closing one, comes back whole. The view
// points into tag, so it must not outlive or survive a change of it.
std::string_view Element::local_name() const {
  std::string_view t = tag;
  if (!t.empty() && t.front() == '{') {
    size_t p = t.find('}');
    if (p != std::string_view::npos) return t.substr(p + 1);
  }
  return t;
}

namespace {

// Expat reports namespaced names as "uri\x01local"; turn them into "{uri}local".
std::string clark(const char* name) {
  std::string_view n(name);
  size_t p = n.find('\x01');
  if (p == std::string_view::npos) return std::string(n);
  return "{" + std::string(n.substr(0, p)) + "}" + std::string(n.substr(p + 1));
}

struct Builder {
  XML_Parser parser;
  Limits limits;
  std::unique_ptr<Element> root;
  // Open elements, outermost first. The pointers do not own: root and the children vectors do, and
  // elements stay put on the heap when those vectors grow.
  std::vector<Element*> stack;
  Element* last_closed = nullptr;
  std::size_t elements = 0, attributes = 0;
  const char* refused = nullptr;  // why the parse was stopped

  void append_text(const char* s, int len) {
    if (stack.empty()) return;
    Element* top = stack.back();
    // In <a>x<b/>y</a>, x goes to the text of a and y to the tail of b. Appending is needed
    // because expat may deliver one run of text in several calls.
    if (!top->children.empty()) top->children.back()->tail.append(s, static_cast<size_t>(len));
    else top->text.append(s, static_cast<size_t>(len));
  }
};

void XMLCALL on_start(void* ud, const char* name, const char** atts) {
  auto* b = static_cast<Builder*>(ud);
  std::size_t n = 0;
  while (atts[n]) n += 2;
  b->attributes += n / 2;
  // Both totals run over the whole document and are tested before the element is built: with a
  // limit of 2, the third element stops the parse.
  if (++b->elements > b->limits.max_elements) b->refused = "too many elements";
  else if (b->attributes > b->limits.max_attributes) b->refused = "too many attributes";
  if (b->refused) {
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  auto el = std::make_unique<Element>();
  el->tag = clark(name);
  for (int i = 0; atts[i]; i += 2) el->attrs.emplace_back(clark(atts[i]), atts[i + 1]);
  Element* raw = el.get();
  if (b->stack.empty()) b->root = std::move(el);
  else b->stack.back()->children.push_back(std::move(el));
  b->stack.push_back(raw);
}

void XMLCALL on_end(void* ud, const char*) {
  auto* b = static_cast<Builder*>(ud);
  // After a stop, expat can still report the end of an empty element such as <b/>. It was never
  // pushed, so popping would remove its parent or hit an empty stack.
  if (b->refused) return;
  b->stack.pop_back();
}

void XMLCALL on_text(void* ud, const char* s, int len) { static_cast<Builder*>(ud)->append_text(s, len); }

}  // namespace

std::unique_ptr<Element> parse(std::string_view text, const char* encoding, const Limits& limits) {
  // The separator must be the same character clark() looks for.
  XML_Parser p = XML_ParserCreateNS(encoding, '\x01');
  Builder b{p, limits};
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  // No external entities or DTD loading: documents come from outside.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  auto status = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (status != XML_STATUS_OK || !b.root) {
    // The refusal comes first, since expat itself would merely report that parsing was aborted.
    // The message and position are read before the parser is freed, as they come from it.
    ParseError e(std::string(b.refused                  ? b.refused
                             : status != XML_STATUS_OK ? XML_ErrorString(XML_GetErrorCode(p))
                                                       : "no element found") +
                 ": line " + std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                 std::to_string(XML_GetCurrentColumnNumber(p)));
    e.line = static_cast<int>(XML_GetCurrentLineNumber(p));
    e.column = static_cast<int>(XML_GetCurrentColumnNumber(p));
    XML_ParserFree(p);
    throw e;
  }
  XML_ParserFree(p);
  return std::move(b.root);
}

std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escape_attr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Written as references because a parser turns a literal line break or tab in an attribute
      // into a space.
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#09;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
void open_tag(const Element& e, std::string& out) {
  out += '<';
  out += e.tag;
  for (const auto& [k, v] : e.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    out += escape_attr(v);
    out += '"';
  }
}

// Written with a stack of its own, since the nesting depth comes from the document.
void write(const Element& root, std::string& out) {
  std::vector<std::pair<const Element*, size_t>> stack;  // element, next child
  auto enter = [&](const Element& e) {
    open_tag(e, out);
    if (e.children.empty() && e.text.empty()) {
      out += " />";
      // A closed empty element is not pushed, so its tail has to be written here; for others it
      // follows the end tag below.
      out += escape_text(e.tail);
      return;
    }
    out += '>';
    out += escape_text(e.text);
    stack.emplace_back(&e, 0);
  };
  enter(root);
  while (!stack.empty()) {
    auto& [e, next] = stack.back();
    if (next < e->children.size()) {
      // next moves on before enter(), which may grow the stack and leave e and next dangling. The
      // child itself lives in the tree, so its reference stays good.
      const Element& child = *e->children[next++];
      enter(child);
      continue;
    }
    out += "</";
    out += e->tag;
    out += '>';
    out += escape_text(e->tail);
    stack.pop_back();
  }
}
}  // namespace

// The root's own tail is written too, after its end tag, and no XML declaration is added.
std::string serialize(const Element& root) {
  std::string out;
  write(root, out);
  return out;
}

}  // namespace xml
