#pragma once
// JSON text in the layout of Python's json module: ASCII escapes (non-ASCII as \uXXXX),
// floats in their repr form; NaN and the infinities, which JSON cannot hold, are written as
// null. With an indent: items on their own lines, "," and ": " separators, no final newline.
// Without: one line with ", " and ": ".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"

namespace json_text {

struct Options {
  int indent = -1;          // < 0: one line
  bool ensure_ascii = true;
  bool sort_keys = false;
  // separators; defaults follow the indent rule above
  const char* item_sep = nullptr;
  const char* key_sep = nullptr;
  // The writer stops with TooLarge once the text passes this many bytes, rather than build
  // what no reader takes: each level of an indented text adds its indent to every line below.
  std::size_t max_bytes = SIZE_MAX;
};

struct TooLarge : std::length_error {
  using std::length_error::length_error;
};

std::string dumps(const Json& v, const Options& opt = {});
inline std::string dumps_indent(const Json& v, int indent = 2) {
  Options o;
  o.indent = indent;
  return dumps(v, o);
}
// Compact form without spaces: "," and ":".
std::string dumps_compact(const Json& v);

// The code point of the UTF-8 sequence at s[i] and its length in bytes (`n`), as the writers
// read it for \uXXXX escapes: a lead byte that is no lead, or a sequence cut short, is one
// byte of U+FFFD.
std::uint32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t& n);

// Every JSON text read is held to these limits while it is read, before anything is built
// from it: a record of ours nests a few levels (a map, a part's designs, a design's params),
// and every value, a container or a scalar (a key is part of its member), counts toward the
// limit on values, which bounds the memory a parse takes at many times the text's size.
inline constexpr int kMaxDepth = 32;
inline constexpr std::size_t kMaxLoadValues = 10'000'000;

// A text past one of the limits; `too_many_values` tells a text too large (past the count of
// values, or past a budget: OverBudget below) from one too deep.
struct LimitError : std::invalid_argument {
  LimitError(const std::string& what, bool too_many_values)
      : std::invalid_argument(what), too_many_values(too_many_values) {}
  bool too_many_values;
};

// The limits checked as a text arrives, in pieces of any size: `feed` throws LimitError as
// soon as the text so far passes one. It reads only the text's structure and leaves its
// validity to the parser; up to the first fault it counts what the parser builds.
class ShapeCheck {
 public:
  void feed(std::string_view text);

 private:
  std::size_t values_ = 0;
  int depth_ = 0;
  std::uint64_t objects_ = 0;  // bit d set: the container at depth d + 1 is an object
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_word_ = false;  // a number, true, false, null, NaN or Infinity
  bool expect_key_ = false;
};

// The memory a parse may take for the value it builds. The reader asks for it before it
// takes it, by its estimate of the heap blocks the value holds (containers and their item
// buffers, texts, members, the key index) and of its own buffer (as long as the text), so
// a text whose value would pass it stops there.
class BuildBudget {
 public:
  virtual ~BuildBudget() = default;
  // Takes `bytes` more, or refuses them: false (the read stops with OverBudget), or an
  // exception of its own, which the read lets through. Called on the thread that reads.
  virtual bool take(std::size_t bytes) = 0;
};

// A budget of its own: `bytes` in all.
class ByteCap : public BuildBudget {
 public:
  explicit ByteCap(std::size_t bytes) : left_(bytes) {}
  bool take(std::size_t bytes) override {
    if (bytes > left_) return false;
    left_ -= bytes;
    taken_ += bytes;
    return true;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::size_t left_;
  std::size_t taken_ = 0;
};

// A text whose value would take more memory than its budget gives: too large, as a text of
// too many values is (`too_many_values` is set).
struct OverBudget : LimitError {
  explicit OverBudget(const std::string& what) : LimitError(what, true) {}
};

// Where a text first fails to read as JSON, as `loads` reads it (NaN, Infinity and -Infinity
// where a value may stand, a NUL byte outside texts ending the input as the library's reader
// takes it), found without building anything: the byte offset and a few words on what is
// wrong. None for a text that reads. Limits are not checked here.
struct SyntaxFault {
  std::size_t at;
  const char* what;
};
std::optional<SyntaxFault> syntax_fault(std::string_view text);

// Texts up to this size are read by the library alone; past it they are checked with
// syntax_fault first. The library's reader writes every byte of the token it failed on into
// its message, a control character as eight, and that token runs from the last text or number
// to the fault, which may be the whole text: a large text's fault is named in a few words.
inline constexpr std::size_t kLibraryFaultBytes = 64u * 1024u;
// A failure's message (the library's of a small text) is cut to this many bytes.
inline constexpr std::size_t kMaxFaultMessage = 512;

// Parses JSON text; reads NaN, Infinity and -Infinity too, since files written before they
// became null may hold them (as values, not keys), without a copy of the text. A key that
// repeats in an object keeps its first place and takes its last value. With a budget, what
// is built is counted against it as it is built. Throws LimitError for text past the limits
// above (OverBudget past the budget), and std::invalid_argument with a message for other bad
// input (a number out of the double range too), its message at most kMaxFaultMessage bytes.
// However the read ends, what was built so far is torn down without taking memory, so running
// out of it is a std::bad_alloc; what a large value held is given back to the system.
Json loads(std::string_view text, BuildBudget* budget = nullptr);

// Tears a value down in place (it is left an empty container or a scalar) without taking
// memory: the library's own destructor first moves the items of a container into a stack it
// allocates, which fails where memory has run out. Levels past kMaxDepth + 1 (no value read
// by loads has them) are left to that destructor.
void release(Json& v) noexcept;

}  // namespace json_text
