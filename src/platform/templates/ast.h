#pragma once
// Internal: tokens, syntax tree and render state of the template engine.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/templates/environment.h"

namespace templates::detail {

enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type;
  std::string text;  // data, name, operator or decoded string
  int line;
  Json number;       // Int / Float
};

std::vector<Token> tokenize(const std::string& source, const std::string& name, const Options& opt);

// Names and keys are short: compared here without a call to memcmp.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

struct Scope {
  const Scope* parent = nullptr;
  const Vars* render_vars = nullptr;
  std::vector<std::pair<std::string, Value>> vars;
  // An included template's top scope: the includer's `loop` stays its own.
  bool hides_loop = false;
  // Set when a macro closes over this scope; cleared when the scope ends, so a macro that
  // outlives it (stored in a namespace) fails instead of reading freed names.
  std::shared_ptr<bool> alive;

  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    if (alive) *alive = false;
  }

  const Value* find_local(std::string_view name) const {
    for (const auto& [k, v] : vars)
      if (same_name(k, name)) return &v;
    return nullptr;
  }
  void set(std::string_view name, Value v) {
    for (auto& [k, old] : vars)
      if (same_name(k, name)) {
        old = std::move(v);
        return;
      }
    vars.emplace_back(std::string(name), std::move(v));
  }
};

struct Ctx;
struct BlockS;

struct Expr {
  int line = 0;
  virtual ~Expr() = default;
  virtual Value eval(Ctx& ctx, const Scope& scope) const = 0;
  // The value without a copy where it already exists (a name, a literal); else evaluated
  // into `tmp`. Read it before anything else runs.
  virtual const Value& get(Ctx& ctx, const Scope& scope, Value& tmp) const {
    tmp = eval(ctx, scope);
    return tmp;
  }
  // Writes what printing the value writes (`{{ expr }}`), without building it where it can.
  virtual void render(Ctx& ctx, const Scope& scope, std::string& out) const;
};
using ExprP = std::unique_ptr<Expr>;

struct Stmt {
  int line = 0;
  virtual ~Stmt() = default;
  virtual void exec(Ctx& ctx, Scope& scope, std::string& out) const = 0;
  // Statements of a child template that still run after its extends tag.
  virtual bool runs_when_extended() const { return false; }
};
using StmtP = std::unique_ptr<Stmt>;
using Body = std::vector<StmtP>;

void exec_body(const Body& body, Ctx& ctx, Scope& scope, std::string& out);

}  // namespace templates::detail

namespace templates {

struct Template::Compiled {
  std::string name;
  mutable std::atomic<size_t> last_size{0};  // of the last output, to size the next one
  bool autoescape = false;
  detail::Body body;
  std::map<std::string, const detail::BlockS*> blocks;
};

}  // namespace templates

namespace templates::detail {

// The blocks of a template and of those it extends, in the order they were met (child
// first); `parent` is the same block in the template extended next.
struct BlockRef {
  const BlockS* node;
  const Template::Compiled* tmpl;
  size_t parent = static_cast<size_t>(-1);
};
using BlockTable = std::vector<BlockRef>;

// What one render keeps until it ends: loaded templates and modules, and the templates
// includes of a constant name loaded (a row template included once per row is looked up
// once per render).
struct RenderState {
  std::vector<std::shared_ptr<const void>> keep;
  struct Included {
    const Stmt* stmt = nullptr;
    const Template::Compiled* tmpl = nullptr;
  };
  std::array<Included, 4> included{};
  unsigned next_included = 0;
};

struct Ctx {
  Environment::Impl* env;
  const Template::Compiled* tmpl;
  bool autoescape;
  Scope* root;                                           // the template's top-level scope
  BlockTable* blocks;
  RenderState* state;
  const Template::Compiled* parent = nullptr;            // set by extends, held in keep
  bool extended = false;
  int depth = 0;
};

std::shared_ptr<const Template::Compiled> parse(const std::string& source, const std::string& name,
                                                const Options& opt, bool autoescape);

// Renders `tmpl` (with its extends chain) with `root` as its top-level scope.
// The caller keeps `tmpl` alive.
void render_root(Environment::Impl* env, const Template::Compiled* tmpl, Scope& root, std::string& out,
                 RenderState& state, int depth);

// Environment internals used while rendering.
std::shared_ptr<const Template::Compiled> load_compiled(Environment::Impl* env, const std::string& name);
const Value* find_global(Environment::Impl* env, const std::string& name);
const Filter* find_filter(Environment::Impl* env, const std::string& name);
uint64_t filters_version(Environment::Impl* env);  // changes whenever a filter is set

// range, namespace and dict: globals every environment starts with.
Vars default_globals();

// Built-in filters, tests and the methods of data values.
using BuiltinFilter = Value (*)(const Value& in, const Args& args, bool autoescape);
BuiltinFilter builtin_filter(std::string_view name);
using TestFn = bool (*)(const Value& v, const Args& args);
TestFn find_test(std::string_view name);  // nullptr when there is none
bool has_test(std::string_view name);
bool run_test(std::string_view name, const Value& v, const Args& args);

// A dotted attribute path of a filter argument ("material.name", "tags.0"), split once for
// all the items the filter reads it from.
struct AttrPath {
  struct Step {
    std::string key;
    bool digits = false;      // an index into a list
    mutable size_t hint = 0;  // where the key was in the last record: rows share a layout
  };
  std::vector<Step> steps;
  explicit AttrPath(std::string_view path);
};
// The value under `key` in the JSON object `object`, or nullptr; tries position `hint`
// first and leaves there where the key was found.
const Json* find_key(const Json& object, std::string_view key, size_t& hint);
Value method_of(const Value& obj, std::string_view name);  // undefined when none

// Operations with Python's semantics, as Jinja2 templates see them.
bool py_equal(const Value& a, const Value& b);
int py_compare(const Value& a, const Value& b);  // -1, 0, 1; TypeError when unordered
bool py_contains(const Value& container, const Value& item);
std::vector<Value> iterate(const Value& v);
// A list's items in place; anything else iterated into `owned`, which holds them.
std::span<const Value> items_of(const Value& v, std::vector<Value>& owned);
size_t py_length(const Value& v);
Value py_format(const Value& fmt, std::span<const Value> args, const Value* mapping, bool autoescape);
// py_format's text appended to `out` (escaped arguments in a safe format, nothing else).
void format_into(std::string& out, const Value& fmt, std::span<const Value> args, const Value* mapping,
                 bool autoescape);
// Appends what printing `in|join(...)` prints; false when only the filter itself can tell.
bool write_join(const Value& in, const Args& args, bool autoescape, std::string& out);
// Bits of the value kinds that have a method of this name: 1 strings, 2 dicts, 4 lists.
int method_kinds(std::string_view name);
// What tojson prints for `v` (keys sorted, ASCII only, safe inside HTML); `indent` < 0: one
// line. Undefined values are an error.
void write_tojson(std::string& out, const Value& v, int indent);
// One member of a one-line tojson object: `key`: `v` (values other than data as their text).
void write_tojson_member(std::string& out, std::string_view key, const Value& v, bool first);
// Appends the text form of a value as printing it does (`autoescape`: HTML-escaped).
void write_value(const Value& v, bool autoescape, std::string& out);
// HTML-escapes what was appended to `out` from `start` on.
void escape_tail(std::string& out, size_t start);
std::string to_display(const Value& v);  // str() with the undefined error for strict uses
[[noreturn]] void undefined_error(const Value& v);
void expect_defined(const Value& v);
size_t utf8_length(std::string_view s);
std::vector<std::string> utf8_chars(std::string_view s);

}  // namespace templates::detail
