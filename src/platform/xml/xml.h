#pragma once
// A small element tree over Expat. Names in a namespace read "{uri}local"; attributes keep
// document order; namespace declarations are not attributes. Text before the first child is
// `text`, text after an element's end tag is that element's `tail`.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xml {

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
  int line = 0;
  int column = 0;
};

struct Element {
  Element() = default;
  Element(Element&&) = default;
  Element& operator=(Element&&) = default;
  // Frees the subtree without recursion, so a deeply nested document cannot overflow the stack.
  ~Element();

  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<Element>> children;
  std::string text;
  std::string tail;

  // Value of an attribute, or `def` when the element has none of that name.
  // By value, so a temporary default can never dangle.
  std::string get(std::string_view name, std::string_view def) const;
  std::string get(std::string_view name) const { return get(name, std::string_view()); }
  // The stored value, or nullptr when absent (no copy).
  const std::string* find(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string value);
  // Local part of the tag: "{uri}path" -> "path".
  std::string_view local_name() const;
};

// A tree takes far more memory than its text ("<g/>" about 44 times its four bytes), so a
// document of more elements or attributes than any drawing holds is refused.
struct Limits {
  std::size_t max_elements = 2'000'000;
  std::size_t max_attributes = 10'000'000;
};

// Parses a document; throws ParseError with Expat's message and position
// ("not well-formed (invalid token): line 1, column 5"), or for a document beyond `limits`.
// With `encoding` set (e.g. "UTF-8"), that encoding is used whatever the XML declaration names.
std::unique_ptr<Element> parse(std::string_view text, const char* encoding = nullptr, const Limits& limits = {});

// Serialises an element tree back to text (attributes in order, minimal escaping).
std::string serialize(const Element& root);
std::string escape_text(std::string_view s);
// Attribute values: &, <, >, " and CR, LF, TAB as character references.
std::string escape_attr(std::string_view s);

}  // namespace xml
