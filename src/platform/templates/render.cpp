/*
 * Runs a parsed template: expression nodes evaluate to a Value or render straight into the output
 * string, and statement nodes execute against a Ctx (template, escaping, blocks, depth) and a
 * chain of Scopes. render_root is the way in: it gathers the blocks, runs the body, and moves on
 * to the parent template whenever ExtendsS has set one. exec_body runs nested statement lists and
 * turns plain exceptions into errors with template and line. The resolve methods prepare nodes for
 * the shortcuts in eval and render. Macros, super() and caller() are closures over raw scope
 * pointers, guarded by shared alive flags.
 */
#include <cmath>
#include <optional>
#include <span>
#include <typeinfo>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/templates/nodes.h"

namespace templates::detail {

namespace {

// Bounds ctx.depth, which grows by one for an include, an import, an extends step or a macro body.
constexpr int kMaxDepth = 64;

// The type name always comes before the first space, which unsupported() relies on to cut "dict
// object" down to "dict". Both integer representations land in the default case.
const char* type_word(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "dict object";
    case Json::value_t::array: return "list object";
    case Json::value_t::string: return "str object";
    case Json::value_t::boolean: return "bool object";
    case Json::value_t::number_float: return "float object";
    case Json::value_t::null: return "None";
    default: return "int object";
  }
}

// A miss yields an undefined value carrying the message, not an exception. The text surfaces only
// if something later demands a defined value, so a template can still test for the attribute.
Value no_attribute(const Value& obj, std::string_view name) {
  std::string what = obj.is_data() ? type_word(obj.json()) : "object";
  return Value::undefined("'" + what + "' has no attribute '" + std::string(name) + "'");
}

// Searches from the innermost scope outwards: in each scope the local names, then its render
// variables, and finally the environment's globals. Null means no such name. The pointer leads
// into the storage of whichever place matched, so copy the value before doing anything that could
// change that scope.
const Value* find_name(Ctx& ctx, const Scope& scope, const std::string& name) {
  for (const Scope* s = &scope; s; s = s->parent) {
    if (const Value* v = s->find_local(name)) return v;
    // Stops the search for `loop` at the root of an included template, so it cannot see the loop
    // around the include. It comes after the local lookup, so a `loop` set in this scope still
    // wins. Returning a non-null undefined value also keeps the globals from being asked.
    if (s->hides_loop && same_name(name, "loop")) {
      // Static because the caller receives a pointer to it.
      static const Value no_loop = Value::undefined("'loop' is undefined");
      return &no_loop;
    }
    if (s->render_vars)
      for (const auto& [k, v] : *s->render_vars)
        if (same_name(k, name)) return &v;
  }
  return find_global(ctx.env, name);
}

Value lookup(Ctx& ctx, const Scope& scope, const std::string& name) {
  if (const Value* v = find_name(ctx, scope, name)) return *v;
  return Value::undefined("'" + name + "' is undefined");
}

// `methods`: the kinds of value that have a method of this name (method_kinds).
Value getattr(const Value& obj, const std::string& name, int methods = 7) {
  // Reading an attribute of an undefined value throws, so in `a.b.c` a missing `b` is harmless
  // until `.c` is asked of it.
  if (obj.is_undefined()) undefined_error(obj);
  if (obj.is_object()) return obj.object().attr(name);
  if (!obj.is_data()) return no_attribute(obj, name);
  const Json& j = obj.json();
  // One bit per kind: 1 string, 2 dict, 4 list. Any other data gets 0 and so has no methods. The
  // default mask of 7 tries method_of for all three kinds.
  int kind = j.is_string() ? 1 : j.is_object() ? 2 : j.is_array() ? 4 : 0;
  if (methods & kind) {
    Value m = method_of(obj, name);
    if (!m.is_undefined()) return m;
  }
  // Methods were tried first, so with dot access a method hides a dict key of the same name.
  // getitem uses the opposite order.
  if (j.is_object()) {
    auto it = j.find(name);
    if (it != j.end()) return Value::child(obj, *it);
  }
  return no_attribute(obj, name);
}

// Subscript access. A dict key beats a method of the same name here, so `d["items"]` finds a key
// "items" where `d.items` would find a method. Misses and out-of-range indices give undefined
// values; only an undefined container throws.
Value getitem(const Value& obj, const Value& key) {
  if (obj.is_undefined()) undefined_error(obj);
  if (obj.is_object() && key.is_string()) return obj.object().attr(key.json().get_ref<const std::string&>());
  if (!obj.is_data()) return Value::undefined("object has no item");
  const Json& j = obj.json();
  const Json& k = key.json();
  if (j.is_object() && k.is_string()) {
    auto it = j.find(k.get_ref<const std::string&>());
    if (it != j.end()) return Value::child(obj, *it);
    Value m = method_of(obj, k.get<std::string>());
    if (!m.is_undefined()) return m;
    return Value::undefined("'dict object' has no attribute '" + k.get<std::string>() + "'");
  }
  // A boolean works as index 0 or 1, as in Python.
  if ((j.is_array() || j.is_string()) && (k.is_number_integer() || k.is_boolean())) {
    int64_t i = k.is_boolean() ? k.get<bool>() : k.get<int64_t>();
    if (j.is_array()) {
      int64_t n = static_cast<int64_t>(j.size());
      // Negative indices count from the end: with n = 3, -1 becomes 2, while -4 becomes -1 and is
      // reported as missing. The message prints the original key, not the shifted index.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value::undefined("list object has no element " + pyvalue::str(k));
      return Value::child(obj, j[static_cast<size_t>(i)]);
    }
    // Strings are indexed by UTF-8 character rather than by byte, so the whole string is split for
    // a single subscript.
    auto chars = utf8_chars(j.get_ref<const std::string&>());
    int64_t n = static_cast<int64_t>(chars.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Value::undefined("str object has no element " + pyvalue::str(k));
    return Value::from_string(chars[static_cast<size_t>(i)]);
  }
  // A string key on something other than a dict falls back to attribute lookup, which can still
  // find a method.
  if (k.is_string()) return getattr(obj, k.get<std::string>());
  return Value::undefined(std::string("'") + type_word(j) + "' has no attribute '" + pyvalue::str(k) + "'");
}

// A number in one of two forms: `i` counts when is_int is set, `d` otherwise. The unused field is
// zero, so check is_int before reading either, or use as_double().
struct Num {
  bool is_int;
  int64_t i;
  double d;
  double as_double() const { return is_int ? static_cast<double>(i) : d; }
};

// Booleans become the integers 0 and 1, so `true + 1` is 2. An empty result means "not a number"
// and lets callers try string or list meanings.
std::optional<Num> numeric(const Value& v) {
  if (!v.is_data()) return std::nullopt;
  const Json& j = v.json();
  switch (j.type()) {
    case Json::value_t::boolean: return Num{true, j.get_ref<const Json::boolean_t&>() ? 1 : 0, 0};
    case Json::value_t::number_integer: return Num{true, j.get_ref<const Json::number_integer_t&>(), 0};
    case Json::value_t::number_unsigned: return Num{true, j.get<int64_t>(), 0};
    case Json::value_t::number_float: return Num{false, 0, j.get_ref<const Json::number_float_t&>()};
    default: return std::nullopt;
  }
}

// Undefined operands are reported first, with their own hint, since "is undefined" tells the
// template author more than a type mismatch would.
[[noreturn]] void unsupported(const std::string& op, const Value& a, const Value& b) {
  expect_defined(a);
  expect_defined(b);
  auto tn = [](const Value& v) -> std::string {
    if (!v.is_data()) return "object";
    std::string w = type_word(v.json());
    // "str object" is cut to "str". "None" has no space, so find gives npos and the whole word
    // stays.
    return w.substr(0, w.find(' '));
  };
  throw TypeError("unsupported operand type(s) for " + op + ": '" + tn(a) + "' and '" + tn(b) + "'");
}

// Once one side is safe markup the result is safe too, so the other side must be escaped first:
// safe "<b>" plus plain "a&b" gives safe "<b>a&amp;b". Two plain strings stay plain and are
// escaped when printed. Unlike `~` in BinE::eval, this does not depend on the autoescape setting.
Value concat_strings(const Value& a, const Value& b) {
  if (a.is_safe() || b.is_safe()) {
    std::string out = a.is_safe() ? a.json().get<std::string>() : escape_html(a.str());
    out += b.is_safe() ? b.json().get<std::string>() : escape_html(b.str());
    return Value::safe(std::move(out));
  }
  return Value::from_string(a.json().get<std::string>() + b.json().get<std::string>());
}

// Larger results are refused, so a template cannot exhaust memory.
constexpr size_t kMaxRepeat = 1 << 24;

// Integers here are 64-bit, not unbounded as in Python. The checked helpers below raise this error
// instead of wrapping round.
[[noreturn]] void too_large() { throw ValueError("integer result too large"); }
int64_t add_i(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) too_large();
  return r;
}
int64_t sub_i(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) too_large();
  return r;
}
int64_t mul_i(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) too_large();
  return r;
}

// Raises by repeated squaring, one step per bit of the exponent. The exponent must not be
// negative; arithmetic() sends negative ones to std::pow.
int64_t int_pow(int64_t base, int64_t exp) {
  int64_t r = 1;
  while (exp > 0) {
    if (exp & 1) r = mul_i(r, base);
    exp >>= 1;
    // Squares only while bits remain, since one square too many could overflow although the result
    // fits. For 2**62 the last base used is 2**32; squaring it again would raise the error for
    // nothing.
    if (exp) base = mul_i(base, base);
  }
  return r;
}

// Repeats a string or a list; a zero or negative count gives an empty one. The unit is bytes for a
// string and elements for a list.
Value repeat(const Json& seq, int64_t n) {
  size_t unit = seq.is_string() ? seq.get_ref<const std::string&>().size() : seq.size();
  // Dividing the limit avoids an overflow that multiplying n by unit could cause. With a unit of 3
  // the highest count allowed is 16777216 / 3 = 5592405.
  if (n > 0 && unit > 0 && static_cast<size_t>(n) > kMaxRepeat / unit) throw ValueError("repeated sequence too large");
  if (seq.is_string()) {
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += seq.get_ref<const std::string&>();
    return Value::from_string(std::move(out));
  }
  Json out = Json::array();
  for (int64_t i = 0; i < n; ++i)
    for (const auto& x : seq) out.push_back(x);
  return Value(std::move(out));
}

// Tries numbers first, then the string and list meanings of +, * and %, and ends in unsupported().
// The integer path is taken only if both sides are integers or booleans; one float turns the whole
// operation into floating point.
Value arithmetic(BinOp code, const std::string& op, const Value& a, const Value& b, bool autoescape) {
  auto na = numeric(a), nb = numeric(b);
  if (na && nb) {
    bool ints = na->is_int && nb->is_int;
    switch (code) {
      case BinOp::Add:
        return ints ? Value(Json(add_i(na->i, nb->i))) : Value(Json(na->as_double() + nb->as_double()));
      case BinOp::Sub:
        return ints ? Value(Json(sub_i(na->i, nb->i))) : Value(Json(na->as_double() - nb->as_double()));
      case BinOp::Mul:
        return ints ? Value(Json(mul_i(na->i, nb->i))) : Value(Json(na->as_double() * nb->as_double()));
      // True division gives a float even for two integers: 7 / 2 is 3.5 and 6 / 2 is 3.0. Zero is
      // tested through as_double(), which covers integer, boolean and float divisors at once.
      case BinOp::Div:
        if (nb->as_double() == 0) throw ValueError("division by zero");
        return Value(Json(na->as_double() / nb->as_double()));
      case BinOp::FloorDiv:
        if (nb->as_double() == 0) throw ValueError("integer division or modulo by zero");
        if (ints) return Value(Json(pyvalue::floor_div(na->i, nb->i)));
        return Value(Json(std::floor(na->as_double() / nb->as_double())));
      case BinOp::Mod:
        if (nb->as_double() == 0) throw ValueError("integer division or modulo by zero");
        if (ints) return Value(Json(pyvalue::floor_mod(na->i, nb->i)));
        return Value(Json(pyvalue::floor_mod(na->as_double(), nb->as_double())));
      case BinOp::Pow:
        // A negative exponent leaves the integers: 2 ** -1 is 0.5.
        if (ints && nb->i >= 0) return Value(Json(int_pow(na->i, nb->i)));
        return Value(Json(std::pow(na->as_double(), nb->as_double())));
      case BinOp::Concat: break;
    }
  }
  const Json& ja = a.json();
  const Json& jb = b.json();
  if (code == BinOp::Add && a.is_data() && b.is_data()) {
    if (ja.is_string() && jb.is_string()) return concat_strings(a, b);
    if (ja.is_array() && jb.is_array()) {
      Json out = ja;
      for (const auto& x : jb) out.push_back(x);
      return Value(std::move(out));
    }
  }
  if (code == BinOp::Mul && a.is_data() && b.is_data()) {
    // The count may stand on either side, and a boolean counts as 0 or 1 because numeric() made it
    // an integer.
    if ((ja.is_string() || ja.is_array()) && nb && nb->is_int) return repeat(ja, nb->i);
    if ((jb.is_string() || jb.is_array()) && na && na->is_int) return repeat(jb, na->i);
  }
  // `%` on a string formats it. A list supplies one argument per element, a dict is used for named
  // lookups, and anything else is the single argument.
  if (code == BinOp::Mod && a.is_string()) {
    std::vector<Value> args;
    const Value* mapping = nullptr;
    if (b.is_data() && jb.is_array()) {
      for (const auto& x : jb) args.push_back(Value::child(b, x));
    } else if (b.is_data() && jb.is_object()) {
      mapping = &b;
    } else {
      args.push_back(b);
    }
    return py_format(a, args, mapping, autoescape);
  }
  unsupported(op, a, b);
}

// Equality and membership are settled before py_compare is called, so they do not go through
// ordering. Membership swaps the operands: `a in b` asks whether b contains a.
bool compare_op(CmpOp code, const Value& a, const Value& b) {
  switch (code) {
    case CmpOp::Eq: return py_equal(a, b);
    case CmpOp::Ne: return !py_equal(a, b);
    case CmpOp::In: return py_contains(b, a);
    case CmpOp::NotIn: return !py_contains(b, a);
    default: break;
  }
  int c = py_compare(a, b);
  switch (code) {
    case CmpOp::Lt: return c < 0;
    case CmpOp::Gt: return c > 0;
    case CmpOp::Le: return c <= 0;
    default: return c >= 0;
  }
}

void print_value(const Ctx& ctx, const Value& v, std::string& out) { write_value(v, ctx.autoescape, out); }

// Wraps text that has already been through the printing path. With autoescape on it is marked
// safe, otherwise printing it would escape it a second time.
Value rendered(const Ctx& ctx, std::string text) {
  return ctx.autoescape ? Value::safe(std::move(text)) : Value::from_string(std::move(text));
}

// A single target takes the value whole, even if it is a list. Several targets unpack it, and the
// counts must match exactly.
void assign(Scope& scope, const std::vector<std::string>& targets, const Value& v) {
  if (targets.size() == 1) {
    scope.set(targets[0], v);
    return;
  }
  auto unpack = [&](std::span<const Value> items) {
    // The count is checked before the first name is set, so a mismatch leaves the scope unchanged.
    if (items.size() != targets.size())
      throw ValueError(items.size() < targets.size() ? "not enough values to unpack" : "too many values to unpack");
    for (size_t i = 0; i < targets.size(); ++i) scope.set(targets[i], items[i]);
  };
  if (v.is_list()) {
    unpack(v.items());
  } else {
    std::vector<Value> items = iterate(v);
    unpack(items);
  }
}

// namespace(): the one value a loop body can change for the code after the loop.
class Namespace : public Object {
 public:
  // Mutable because values hand out their objects as const, while SetS::exec has to store
  // attributes through such a reference.
  mutable Scope attrs;
  Value attr(std::string_view name) const override {
    if (const Value* v = attrs.find_local(name)) return *v;
    return Value::undefined("'Namespace' has no attribute '" + std::string(name) + "'");
  }
  std::string str() const override {
    std::string out = "<Namespace {";
    for (size_t i = 0; i < attrs.vars.size(); ++i)
      out += (i ? ", " : "") + pyvalue::repr(Json(attrs.vars[i].first)) + ": " +
             (attrs.vars[i].second.is_data() ? pyvalue::repr(attrs.vars[i].second.json()) : attrs.vars[i].second.str());
    return out + "}>";
  }
};

// "a.b.0": attributes and indices, as map(attribute=...) and selectattr take them.
Value attr_chain(const Value& v, const AttrPath& path) {
  // Keys of plain data read in place, one value made for the end of the path.
  if (v.is_data() && !v.is_list()) {
    // Every step must be a dict key for this walk to succeed. The first miss or numeric step gives
    // it up, and the general loop below starts again from the beginning: "a.b.0" walks a and b
    // here, stops at 0, and is then resolved below.
    const Json* j = &v.json();
    for (const auto& step : path.steps) {
      // The step carries a hint that is passed along with its key, so walking the same path over
      // many items can reuse it.
      j = !step.digits && j->is_object() ? find_key(*j, step.key, step.hint) : nullptr;
      if (!j) break;
    }
    if (j) return Value::child(v, *j);
  }
  Value cur = v;
  for (const auto& step : path.steps) {
    const Json* hit = nullptr;
    if (!step.digits && cur.is_data() && !cur.is_list() && cur.json().is_object())
      hit = find_key(cur.json(), step.key, step.hint);
    if (hit)
      cur = Value::child(cur, *hit);
    else
      cur = getitem(cur, step.digits ? Value(Json(std::stoll(step.key))) : Value::from_string(step.key));
    // Has to return here: getitem throws on an undefined container, whereas a missing attribute
    // should reach the caller as undefined, for instance for map's `default`.
    if (cur.is_undefined()) return cur;
  }
  return cur;
}

Value apply_filter(Ctx& ctx, const std::string& name, const Value& in, const Args& a, int line,
                   BuiltinFilter builtin);

// map, select, reject, selectattr and rejectattr call other filters and tests by name.
bool context_filter(Ctx& ctx, const std::string& name, const Value& in, const Args& a, int line, Value& result) {
  bool select = name == "select" || name == "selectattr";
  bool reject = name == "reject" || name == "rejectattr";
  if (name != "map" && !select && !reject) return false;
  std::vector<Value> owned;
  std::span<const Value> items = items_of(in, owned);
  std::vector<Value> out;
  // Values that are not plain data are stored as their text.
  auto keep = [&](const Value& v) { out.push_back(v.is_data() ? v : Value(Json(v.str()))); };
  if (name == "map") {
    if (const Value* attribute = a.keyword("attribute")) {
      const Value* dflt = a.keyword("default");
      AttrPath path(attribute->str());
      for (const auto& it : items) {
        Value v = attr_chain(it, path);
        keep(v.is_undefined() && dflt ? *dflt : v);
      }
    } else {
      if (a.positional.empty()) throw TypeError("map requires a filter argument");
      // The first argument names the filter; the rest is passed on to it. map("join", "-") applies
      // join with "-" to each item.
      Args rest;
      rest.positional.assign(a.positional.begin() + 1, a.positional.end());
      rest.keywords = a.keywords;
      std::string filter = a.positional[0].str();
      for (const auto& it : items) keep(apply_filter(ctx, filter, it, rest, line, nullptr));
    }
    result = Value::list(std::move(out));
    return true;
  }
  bool by_attr = name == "selectattr" || name == "rejectattr";
  // Position of the test name. For selectattr("age", "gt", 18), argument 0 is the attribute path,
  // 1 the test, and the test receives [18]; for select the test name is argument 0.
  size_t first = by_attr ? 1 : 0;
  if (by_attr && a.positional.empty()) throw TypeError("missing attribute for " + name);
  std::string test = a.positional.size() > first ? a.positional[first].str() : "";
  TestFn test_fn = test.empty() ? nullptr : find_test(test);
  // Looked up once before the loop, so an unknown test is an error even if there are no items.
  // With no test named, the truth of the probed value decides.
  if (!test.empty() && !test_fn) throw TemplateSyntaxError(ctx.tmpl->name, line, "No test named '" + test + "'.");
  Args rest;
  if (a.positional.size() > first + 1) rest.positional.assign(a.positional.begin() + first + 1, a.positional.end());
  std::optional<AttrPath> path;
  if (by_attr) path.emplace(a.positional[0].str());
  out.reserve(items.size());
  for (const auto& it : items) {
    Value probe = path ? attr_chain(it, *path) : it;
    bool hit = test_fn ? test_fn(probe, rest) : probe.truthy();
    // Works for both families: `select` is true for select and selectattr, which keep hits, and
    // false for reject and rejectattr, which keep misses. The item itself is kept, not the probed
    // attribute.
    if (hit == select) keep(it);
  }
  result = Value::list(std::move(out));
  return true;
}

Value apply_filter(Ctx& ctx, const std::string& name, const Value& in, const Args& a, int line,
                   BuiltinFilter builtin = nullptr) {
  // Filters registered in the environment come first and can therefore replace a built-in. A
  // caller that has already resolved the built-in passes it in to save the lookup by name.
  if (const Filter* f = find_filter(ctx.env, name)) return (*f)(in, a);
  if (BuiltinFilter b = builtin ? builtin : builtin_filter(name)) return b(in, a, ctx.autoescape);
  Value result;
  if (context_filter(ctx, name, in, a, line, result)) return result;
  throw TemplateSyntaxError(ctx.tmpl->name, line, "No filter named '" + name + "'.");
}

// kNoLoopAttr must stay first: its value 0 lets AttrE::eval test the id as a boolean.
enum LoopAttr {
  kNoLoopAttr, kIndex, kIndex0, kRevindex, kRevindex0, kFirst, kLast, kLength, kDepth, kDepth0,
  kPrevitem, kNextitem, kCycle
};

int loop_attr_id(std::string_view name) {
  static const std::pair<std::string_view, LoopAttr> names[] = {
      {"index", kIndex},   {"index0", kIndex0},     {"revindex", kRevindex}, {"revindex0", kRevindex0},
      {"first", kFirst},   {"last", kLast},         {"length", kLength},     {"depth", kDepth},
      {"depth0", kDepth0}, {"previtem", kPrevitem}, {"nextitem", kNextitem}, {"cycle", kCycle}};
  for (const auto& [n, id] : names)
    if (n == name) return id;
  return kNoLoopAttr;
}

// The value behind `loop`. ForS::exec makes one per loop and advances `index` for each row; the
// attributes are computed when read, so a reference kept from an earlier row reports the current
// position.
class LoopObject : public Object {
 public:
  // `hold` keeps `items` alive: the loop object may outlive the loop.
  LoopObject(std::shared_ptr<const void> hold, std::span<const Value> items) : hold_(std::move(hold)), items_(items) {}
  size_t index = 0;
  Value attr(std::string_view name) const override { return attr_by_id(loop_attr_id(name), name); }
  Value attr_by_id(int id, std::string_view name) const {
    size_t n = items_.size();
    switch (id) {
      case kIndex: return Value(Json(index + 1));
      case kIndex0: return Value(Json(index));
      // Counts down to 1 on the last row: with 3 items, revindex runs 3, 2, 1 and revindex0 runs
      // 2, 1, 0.
      case kRevindex: return Value(Json(n - index));
      case kRevindex0: return Value(Json(n - index - 1));
      case kFirst: return Value(Json(index == 0));
      case kLast: return Value(Json(index + 1 == n));
      case kLength: return Value(Json(n));
      case kDepth: return Value(Json(1));
      case kDepth0: return Value(Json(0));
      case kPrevitem: return index > 0 ? items_[index - 1] : Value::undefined("there is no previous item");
      case kNextitem: return index + 1 < n ? items_[index + 1] : Value::undefined("there is no next item");
      case kCycle: {
        // Copied so that a function taken in one row keeps that row's choice after the index moves
        // on. With three arguments, index 4 picks argument 1.
        size_t i = index;
        return Value::function([i](const Args& a) {
          if (a.positional.empty()) throw TypeError("no items for cycling given");
          return a.positional[i % a.positional.size()];
        });
      }
      default: return Value::undefined("'loop' has no attribute '" + std::string(name) + "'");
    }
  }
  std::string str() const override { return "<LoopContext " + std::to_string(index + 1) + "/" + std::to_string(items_.size()) + ">"; }

 private:
  std::shared_ptr<const void> hold_;
  // A view into storage owned by hold_; the two must always be set together.
  std::span<const Value> items_;
};

// Compares the exact dynamic type, which makes the static_cast valid. Null for any other value, so
// callers can fall back to ordinary attribute access.
const LoopObject* as_loop(const Value& v) {
  if (!v.is_object() || typeid(v.object()) != typeid(LoopObject)) return nullptr;
  return static_cast<const LoopObject*>(&v.object());
}

// The value an import binds. Only names set at the imported template's own top level are visible
// through it.
class Module : public Object {
 public:
  std::shared_ptr<Scope> scope;
  // Macros in the scope point at nodes of this compiled template, so the module keeps it alive.
  std::shared_ptr<const Template::Compiled> tmpl;
  std::string name;
  Value attr(std::string_view n) const override {
    // A local lookup on purpose: following the parent would export the importing template's names
    // when the import is made with context.
    if (const Value* v = scope->find_local(n)) return *v;
    return Value::undefined("the template '" + name + "' does not export '" + std::string(n) + "'");
  }
  std::string str() const override { return "<Module '" + name + "'>"; }
};

std::string template_name_of(const Value& v) {
  if (!v.is_string()) throw TypeError("template name must be a string");
  return v.json().get<std::string>();
}

// A missing template is reported where it was asked for.
std::shared_ptr<const Template::Compiled> load_for(Ctx& ctx, const Value& name, bool ignore_missing, int line) {
  if (name.is_string()) {  // the common case, once per row of an included row template
    try {
      return load_compiled(ctx.env, name.json().get_ref<const std::string&>());
    } catch (const TemplateNotFound& e) {
      if (ignore_missing) return nullptr;
      throw TemplateNotFound(ctx.tmpl->name, line, "template '" + e.template_name() + "' not found");
    }
  }
  // A list is tried in order and the first template found wins. Failures before the last are
  // swallowed; the last one is reported unless missing templates are ignored. A name that is not a
  // string is a TypeError even then.
  std::vector<Value> names;
  if (name.is_data() && name.json().is_array())
    names = iterate(name);
  else
    names.push_back(name);
  for (size_t i = 0; i < names.size(); ++i) {
    try {
      return load_compiled(ctx.env, template_name_of(names[i]));
    } catch (const TemplateNotFound& e) {
      if (i + 1 == names.size() && !ignore_missing)
        throw TemplateNotFound(ctx.tmpl->name, line, "template '" + e.template_name() + "' not found");
    }
  }
  return nullptr;
}

}  // namespace

// Maps operator text to its code. Unknown text is a logic_error because it would be a mistake in
// the calling code rather than in a template.
BinOp bin_op(std::string_view op) {
  static const std::pair<std::string_view, BinOp> ops[] = {
      {"+", BinOp::Add}, {"-", BinOp::Sub},       {"*", BinOp::Mul},  {"/", BinOp::Div},
      {"//", BinOp::FloorDiv}, {"%", BinOp::Mod}, {"**", BinOp::Pow}, {"~", BinOp::Concat}};
  for (const auto& [text, code] : ops)
    if (text == op) return code;
  throw std::logic_error("unknown operator");
}

// Note that the negated membership test is expected as the single word "notin".
CmpOp cmp_op(std::string_view op) {
  static const std::pair<std::string_view, CmpOp> ops[] = {
      {"==", CmpOp::Eq}, {"!=", CmpOp::Ne}, {"<", CmpOp::Lt}, {">", CmpOp::Gt},
      {"<=", CmpOp::Le}, {">=", CmpOp::Ge}, {"in", CmpOp::In}, {"notin", CmpOp::NotIn}};
  for (const auto& [text, code] : ops)
    if (text == op) return code;
  throw std::logic_error("unknown comparison");
}

[[noreturn]] void undefined_error(const Value& v) {
  std::string hint = v.undefined_hint();
  throw ValueError(hint.empty() ? "value is undefined" : hint);
}

void expect_defined(const Value& v) {
  if (v.is_undefined()) undefined_error(v);
}

// Runs the statements in order in the scope it is given; callers that need a private scope create
// one first.
void exec_body(const Body& body, Ctx& ctx, Scope& scope, std::string& out) {
  for (const auto& s : body) {
    try {
      s->exec(ctx, scope, out);
    } catch (const TemplateError&) {
      // An error that already has a template and line passes unchanged, so the innermost statement
      // is the one reported. Without this clause each enclosing body would wrap it again with its
      // own line.
      throw;
    } catch (const std::exception& e) {
      throw TemplateError(ctx.tmpl->name, s->line, e.what());
    }
  }
}

Value NameE::eval(Ctx& ctx, const Scope& scope) const { return lookup(ctx, scope, name); }

// Avoids copying: the result refers either to the stored value or to `tmp`, so it is valid only
// while both the scope entry and the caller's `tmp` are.
const Value& NameE::get(Ctx& ctx, const Scope& scope, Value& tmp) const {
  if (const Value* v = find_name(ctx, scope, name)) return *v;
  tmp = Value::undefined("'" + name + "' is undefined");
  return tmp;
}

// The general way to print: evaluate, then write with the context's escaping. CallE and FilterE
// have their own versions that can skip the intermediate value.
void Expr::render(Ctx& ctx, const Scope& scope, std::string& out) const {
  Value tmp;
  write_value(get(ctx, scope, tmp), ctx.autoescape, out);
}

// Elements are copied into one JSON array, so members that are not plain data, such as functions,
// become their text.
Value ListE::eval(Ctx& ctx, const Scope& scope) const {
  Json out = Json::array();
  for (const auto& e : items) {
    Value v = e->eval(ctx, scope);
    out.push_back(v.is_data() ? v.json() : Json(v.str()));
  }
  return Value(std::move(out));
}

Value DictE::eval(Ctx& ctx, const Scope& scope) const {
  Json out = Json::object();
  for (const auto& [k, e] : items) {
    Value key = k->eval(ctx, scope);
    Value v = e->eval(ctx, scope);
    // Keys that are not strings are converted to text. A repeated key has both its values
    // evaluated, and the later one stays.
    out[key.is_string() ? key.json().get<std::string>() : key.str()] = v.is_data() ? v.json() : Json(v.str());
  }
  return Value(std::move(out));
}

// Both facts depend only on the name, so they are worked out once. CallE::resolve reads loop_attr,
// so this has to run before it on the same callee.
void AttrE::resolve() {
  methods = method_kinds(name);
  loop_attr = loop_attr_id(name);
}

// Two shortcuts precede getattr: loop attributes go by id, and dict keys are found in place
// through a remembered position.
Value AttrE::eval(Ctx& ctx, const Scope& scope) const {
  Value tmp;
  const Value& o = obj->get(ctx, scope, tmp);
  if (loop_attr)
    if (const LoopObject* loop = as_loop(o)) return loop->attr_by_id(loop_attr, name);
  // Bit 2 set means dicts have a method of this name. Methods beat keys for dot access, so such
  // names must take the long way through getattr.
  if (!(methods & 2) && o.is_data() && o.json().is_object()) {
    const auto& m = o.json().get_ref<const Json::object_t&>();
    auto first = m.begin();
    // The hint is the slot where this node last found its key, which suits rows that share a
    // layout. It is checked for range and name before use, so a stale value costs a scan but
    // cannot return the wrong member. That is also why relaxed ordering is enough.
    size_t n = m.size(), h = key_hint.load(std::memory_order_relaxed);
    if (h < n && same_name(first[h].first, name)) return Value::child(o, first[h].second);
    for (size_t i = 0; i < n; ++i)
      if (same_name(first[i].first, name)) {
        key_hint.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
        return Value::child(o, first[i].second);
      }
  }
  return getattr(o, name, methods);
}

Value ItemE::eval(Ctx& ctx, const Scope& scope) const {
  Value to, tk;
  const Value& o = obj->get(ctx, scope, to);
  return getitem(o, key->get(ctx, scope, tk));
}

// Python slicing for anything iterate() accepts: a string gives a string, everything else a list.
Value SliceE::eval(Ctx& ctx, const Scope& scope) const {
  Value o = obj->eval(ctx, scope);
  expect_defined(o);
  auto bound = [&](const ExprP& e) -> std::optional<int64_t> {
    if (!e) return std::nullopt;
    Value v = e->eval(ctx, scope);
    // An explicit none means the same as leaving the bound out.
    if (v.is_null()) return std::nullopt;
    return pyvalue::to_int(v.json());
  };
  std::optional<int64_t> a = bound(start), b = bound(stop), st = bound(step);
  int64_t k = st.value_or(1);
  if (k == 0) throw ValueError("slice step cannot be zero");
  std::vector<Value> items = iterate(o);
  int64_t n = static_cast<int64_t>(items.size());
  auto norm = [&](std::optional<int64_t> x, int64_t dflt) {
    if (!x) return dflt;
    // With 5 items, [-2:] turns -2 into 3 and runs from 3 to 5. Bounds beyond the ends are clamped
    // rather than refused.
    int64_t v = *x < 0 ? *x + n : *x;
    if (k > 0) return std::clamp<int64_t>(v, 0, n);
    // Going backwards, the end is exclusive on the low side, so -1 stands for "before the first
    // item". With 5 items, [::-1] runs from 4 down to -1 and includes item 0.
    return std::clamp<int64_t>(v, -1, n - 1);
  };
  int64_t from = norm(a, k > 0 ? 0 : n - 1), to = norm(b, k > 0 ? n : -1);
  bool is_str = o.is_string();
  std::string s;
  Json arr = Json::array();
  for (int64_t i = from; k > 0 ? i < to : i > to; i += k) {
    if (is_str)
      s += items[static_cast<size_t>(i)].json().get<std::string>();
    else
      arr.push_back(items[static_cast<size_t>(i)].json());
  }
  return is_str ? Value::from_string(std::move(s)) : Value(std::move(arr));
}

// If every argument is a literal, the list is built once and shared by each call. A single
// non-literal leaves `fixed` empty, and eval() then builds the arguments per call.
void CallArgs::resolve() {
  auto literal = [](const ExprP& e) { return dynamic_cast<const Literal*>(e.get()); };
  for (const auto& e : positional)
    if (!literal(e)) return;
  for (const auto& [k, e] : keywords)
    if (!literal(e)) return;
  auto a = std::make_shared<Args>();
  for (const auto& e : positional) a->positional.push_back(literal(e)->value);
  for (const auto& [k, e] : keywords) a->keywords.emplace_back(k, literal(e)->value);
  fixed = std::move(a);
}

// Positional arguments are evaluated first, then keywords, each in source order.
ArgList CallArgs::eval(Ctx& ctx, const Scope& scope) const {
  if (fixed) return ArgList(fixed.get());
  ArgList list;
  Args& a = list.own();
  a.positional.reserve(positional.size());
  for (const auto& e : positional) a.positional.push_back(e->eval(ctx, scope));
  for (const auto& [k, e] : keywords) a.keywords.emplace_back(k, e->eval(ctx, scope));
  return list;
}

namespace {

// loop.cycle(...): the chosen argument without building the bound function; the others
// are still evaluated, as in the call. Null when `obj` is not a loop.
const Value* cycle_pick(Ctx& ctx, const Scope& scope, const AttrE& attr, const CallArgs& args, Value& keep) {
  Value tmp;
  const LoopObject* loop = as_loop(attr.obj->get(ctx, scope, tmp));
  if (!loop) return nullptr;
  // In row 4 with three arguments the pick is 4 % 3 = 1. With no arguments pick stays 0, and the
  // error comes after the keywords have been evaluated.
  size_t n = args.positional.size(), pick = n ? loop->index % n : 0;
  const Value* chosen = nullptr;
  for (size_t i = 0; i < n; ++i) {
    Value scratch;
    // The chosen value may live in `keep`, so the caller has to hold that for as long as it uses
    // the returned pointer. The other values go to a scratch slot and are dropped.
    const Value& v = args.positional[i]->get(ctx, scope, i == pick ? keep : scratch);
    if (i == pick) chosen = &v;
  }
  for (const auto& [k, e] : args.keywords) e->eval(ctx, scope);
  if (!chosen) throw TypeError("no items for cycling given");
  return chosen;
}


}  // namespace

// Matches on the attribute name alone; whether the object really is a loop is known only at run
// time, when cycle_pick checks it.
void CallE::resolve() {
  auto* a = dynamic_cast<const AttrE*>(fn.get());
  cycle = a && a->loop_attr == kCycle ? a : nullptr;
}

Value CallE::eval(Ctx& ctx, const Scope& scope) const {
  if (cycle) {
    Value keep;
    // Null means the object was not a loop, and the call goes on in the ordinary way.
    if (const Value* v = cycle_pick(ctx, scope, *cycle, args, keep)) return *v;
  }
  Value f = fn->eval(ctx, scope);
  expect_defined(f);
  if (!f.is_callable()) throw TypeError("'" + f.str() + "' object is not callable");
  return f.function()(args.eval(ctx, scope));
}

// Picks the filters that render() can write without an intermediate value. For tojson on a dict
// literal it also fixes the order of the keys in advance.
void FilterE::resolve() {
  builtin = builtin_filter(name);
  fast = name == "e" || name == "escape" ? Fast::Escape
         : name == "join"                ? Fast::Join
         : name == "format"              ? Fast::Format
         : name == "tojson"              ? Fast::Tojson
                                         : Fast::None;
  if (fast != Fast::Tojson) return;
  const auto* dict = dynamic_cast<const DictE*>(input.get());
  if (!dict || dict->items.empty()) return;
  std::vector<std::pair<const std::string*, size_t>> keys;
  for (size_t i = 0; i < dict->items.size(); ++i) {
    const auto* key = dynamic_cast<const Literal*>(dict->items[i].first.get());
    // One key that is not a string literal leaves dict_keys empty, and render() then evaluates the
    // dict as a whole.
    if (!key || !key->value.is_string()) return;
    const std::string* text = &key->value.json().get_ref<const std::string&>();
    // For a repeated key the later value wins, as in DictE::eval. {"b": 1, "a": 2, "b": 3} gives b
    // at index 2 and a at index 1; after sorting, a is written with 2 and b with 3.
    auto same = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return *k.first == *text; });
    if (same != keys.end())
      same->second = i;
    else
      keys.emplace_back(text, i);
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  // The pointers lead into the literals of `input`, so that expression must stay in place as long
  // as this node.
  dict_keys = std::move(keys);
}

// Remembers the environment's filter of this name, or null if there is none, until the filter
// version changes.
const Filter* FilterE::user(Ctx& ctx) const {
  uint64_t version = filters_version(ctx.env);
  if (user_version.load(std::memory_order_acquire) == version) return user_filter.load(std::memory_order_relaxed);
  const Filter* f = find_filter(ctx.env, name);
  // The filter is stored before the version, and the version with release. A thread that sees the
  // new version through its acquire load therefore also sees the matching filter; the reverse
  // order could pair it with the old one.
  user_filter.store(f, std::memory_order_relaxed);
  user_version.store(version, std::memory_order_release);
  return f;
}

// Same order of preference as apply_filter, but with the cached lookups. The input is evaluated
// before the arguments.
Value FilterE::eval(Ctx& ctx, const Scope& scope) const {
  Value tmp;
  const Value& in = input->get(ctx, scope, tmp);
  if (const Filter* f = user(ctx)) return (*f)(in, args.eval(ctx, scope));
  if (builtin) return builtin(in, args.eval(ctx, scope), ctx.autoescape);
  Value result;
  if (context_filter(ctx, name, in, args.eval(ctx, scope), line, result)) return result;
  throw TemplateSyntaxError(ctx.tmpl->name, line, "No filter named '" + name + "'.");
}

void FilterE::render(Ctx& ctx, const Scope& scope, std::string& out) const {
  // The shortcuts imitate the built-ins, so they must give way when the environment has registered
  // its own filter under the name.
  if (fast == Fast::None || user(ctx)) {
    write_value(eval(ctx, scope), ctx.autoescape, out);
    return;
  }
  // tojson's text is marked safe: printed as it is, escaping or not.
  if (fast == Fast::Tojson && args.positional.empty() && args.keywords.empty()) {
    if (dict_keys.empty()) {
      Value tmp;
      write_tojson(out, input->get(ctx, scope, tmp), -1);
      return;
    }
    // The values in the order the dict would evaluate them, then printed by key.
    const auto& items = static_cast<const DictE&>(*input).items;
    // Includes values whose key is repeated later: they are not printed, but evaluating them may
    // still raise an error.
    std::vector<Value> values(items.size());
    for (size_t i = 0; i < items.size(); ++i) values[i] = items[i].second->eval(ctx, scope);
    out += '{';
    for (size_t k = 0; k < dict_keys.size(); ++k) write_tojson_member(out, *dict_keys[k].first, values[dict_keys[k].second], k == 0);
    out += '}';
    return;
  }
  Value tmp;
  const Value& in = input->get(ctx, scope, tmp);
  switch (fast) {
    case Fast::Escape:
      // Unexpected arguments leave the switch for the general path below, which hands them to the
      // built-in.
      if (!args.positional.empty() || !args.keywords.empty()) break;
      // Safe text is written as it is, so it is not escaped twice. Anything else is written with
      // escaping forced on, even if the template has autoescape off.
      if (in.is_safe())
        out += in.json().get_ref<const std::string&>();
      else
        write_value(in, true, out);
      return;
    case Fast::Join: {
      ArgList a = args.eval(ctx, scope);
      // When write_join declines, the built-in does the work with the arguments already evaluated,
      // so they are not evaluated again.
      if (!write_join(in, a, ctx.autoescape, out)) write_value(builtin(in, a, ctx.autoescape), ctx.autoescape, out);
      return;
    }
    case Fast::Format: {
      if (!args.keywords.empty()) break;
      // A few arguments are evaluated into place here, more into a list.
      std::array<Value, 4> few;
      // `values` only views its elements, so `few` and `many` are declared out here to outlive the
      // branch that fills them.
      ArgList many;
      std::span<const Value> values;
      if (args.fixed) {
        values = args.fixed->positional;
      } else if (args.positional.size() <= few.size()) {
        for (size_t i = 0; i < args.positional.size(); ++i) few[i] = args.positional[i]->eval(ctx, scope);
        values = std::span<const Value>(few.data(), args.positional.size());
      } else {
        many = args.eval(ctx, scope);
        values = many.get().positional;
      }
      Value text;
      // `text` owns the converted format string when the input is not a string; `fmt` refers to
      // one or the other.
      const Value& fmt = in.is_string() ? in : (text = Value::from_string(in.str()));
      size_t start = out.size();
      format_into(out, fmt, values, nullptr, ctx.autoescape);
      // With a plain format string the whole result is unsafe text, so all that was just written
      // is escaped. Starting at `start` leaves earlier output alone. A safe format string keeps
      // its markup.
      if (ctx.autoescape && !fmt.is_safe()) escape_tail(out, start);
      return;
    }
    default: break;
  }
  // Reached by fast filters whose arguments the shortcuts do not handle. `in` is reused, so the
  // input is evaluated only once.
  write_value(apply_filter(ctx, name, in, args.eval(ctx, scope), line, builtin), ctx.autoescape, out);
}

Value TestE::eval(Ctx& ctx, const Scope& scope) const {
  // Raised on evaluation, so an unknown test in a branch that is not taken does no harm.
  if (!fn) throw TemplateSyntaxError(ctx.tmpl->name, line, "No test named '" + name + "'.");
  Value tmp;
  const Value& in = input->get(ctx, scope, tmp);
  bool r = fn(in, args.eval(ctx, scope));
  return Value(Json(negated ? !r : r));
}

Value UnaryE::eval(Ctx& ctx, const Scope& scope) const {
  Value tmp;
  const Value& v = operand->get(ctx, scope, tmp);
  // Works on the truth of any value, so it comes before the number check.
  if (op[0] == 'n') return Value(Json(!v.truthy()));  // not
  auto n = numeric(v);
  if (!n) {
    expect_defined(v);
    throw TypeError("bad operand type for unary " + op);
  }
  // Booleans come out as integers here: +true is 1 and -true is -1.
  if (op[0] == '+') return n->is_int ? Value(Json(n->i)) : Value(Json(n->d));
  return n->is_int ? Value(Json(-n->i)) : Value(Json(-n->d));
}

Value BinE::eval(Ctx& ctx, const Scope& scope) const {
  Value ta, tb;
  const Value& a = left->get(ctx, scope, ta);
  const Value& b = right->get(ctx, scope, tb);
  // `~` joins the text of any two values, while `+` accepts strings only with strings.
  if (code == BinOp::Concat) {
    // As in concat_strings, a safe side makes the result safe and the other side is escaped. With
    // autoescape off both are joined as plain text.
    if (ctx.autoescape && (a.is_safe() || b.is_safe())) {
      std::string out = a.is_safe() ? a.json().get<std::string>() : escape_html(a.str());
      out += b.is_safe() ? b.json().get<std::string>() : escape_html(b.str());
      return Value::safe(std::move(out));
    }
    return Value::from_string(a.str() + b.str());
  }
  return arithmetic(code, op, a, b, ctx.autoescape);
}

// Gives back the deciding operand rather than a boolean: `"" or "x"` is "x". The right side is not
// evaluated if the left one settles it.
Value LogicE::eval(Ctx& ctx, const Scope& scope) const {
  Value tmp;
  const Value& a = left->get(ctx, scope, tmp);
  if (is_and ? !a.truthy() : a.truthy()) return a;
  return right->eval(ctx, scope);
}

// Handles chains: `1 < x < 5` evaluates x once, compares each neighbouring pair and stops at the
// first that fails, leaving later operands unevaluated.
Value CompareE::eval(Ctx& ctx, const Scope& scope) const {
  Value ta;
  const Value* a = &first->get(ctx, scope, ta);
  // Two slots in turn, because the right operand of one comparison is the left operand of the
  // next. In `a < b < c`, b may sit in slot 0 while c goes into slot 1; only a third comparison
  // reuses slot 0, when b is no longer needed.
  Value tb[2];
  for (size_t i = 0; i < rest.size(); ++i) {
    Value& t = tb[i % 2];
    const Value& b = rest[i].second->get(ctx, scope, t);
    if (!compare_op(codes[i], *a, b)) return Value(Json(false));
    a = &b;
  }
  return Value(Json(true));
}

Value CondE::eval(Ctx& ctx, const Scope& scope) const {
  Value tmp;
  if (test->get(ctx, scope, tmp).truthy()) return then->eval(ctx, scope);
  if (otherwise) return otherwise->eval(ctx, scope);
  // Without an else part the result is undefined rather than an error, and the message appears
  // only if the value is used where a defined one is needed.
  return Value::undefined("the inline if-expression on line " + std::to_string(line) +
                          " evaluated to false and no else section was defined.");
}


// Runs the first branch whose condition is true. The body shares the surrounding scope, so names
// set in it remain after the if.
void IfS::exec(Ctx& ctx, Scope& scope, std::string& out) const {
  for (const auto& [cond, body] : branches) {
    Value tmp;
    if (cond->get(ctx, scope, tmp).truthy()) {
      exec_body(body, ctx, scope, out);
      return;
    }
  }
  exec_body(otherwise, ctx, scope, out);
}

// Settles the full list of items first, including the loop's filter, and only then runs the body.
// That is how loop.length and loop.last can count just the items that are really visited.
void ForS::exec(Ctx& ctx, Scope& scope, std::string& out) const {
  Value seq = iter->eval(ctx, scope);
  if (seq.is_null() || seq.is_callable() || seq.is_object() || seq.is_number())
    throw TypeError("'" + seq.str() + "' object is not iterable");
  Scope body_scope;
  body_scope.parent = &scope;
  // A list made by a filter is walked in place; other sequences as a list of their items.
  std::shared_ptr<const void> hold;
  std::span<const Value> all;
  if (seq.is_list() && !filter) {
    hold = seq.list_owner();
    all = seq.items();
  } else {
    std::vector<Value> items = iterate(seq);
    if (filter) {
      std::vector<Value> kept;
      for (auto& it : items) {
        // The filter sees the targets but no `loop` of its own, as that is created after
        // filtering.
        assign(body_scope, targets, it);
        if (filter->eval(ctx, body_scope).truthy()) kept.push_back(std::move(it));
      }
      items = std::move(kept);
      body_scope.vars.clear();
    }
    auto shared = std::make_shared<const std::vector<Value>>(std::move(items));
    // The view is taken before `shared` is moved into `hold`; the vector itself does not move, so
    // the view stays valid.
    all = *shared;
    hold = std::move(shared);
  }
  // The else body runs in the outer scope, and also when the filter has removed every item.
  if (all.empty()) {
    exec_body(otherwise, ctx, scope, out);
    return;
  }
  // One object serves all rows, so starting a row means changing its index rather than building a
  // new value.
  auto loop = std::make_shared<LoopObject>(std::move(hold), all);
  Value loop_value = Value::object(loop);
  size_t own_names = 0;  // the targets and `loop`, in the slots the first row gave them
  for (size_t i = 0; i < all.size(); ++i) {
    loop->index = i;
    // Names set in the body last only for their iteration.
    body_scope.vars.erase(body_scope.vars.begin() + static_cast<std::ptrdiff_t>(own_names), body_scope.vars.end());
    assign(body_scope, targets, all[i]);
    body_scope.set("loop", loop_value);
    own_names = body_scope.vars.size();
    exec_body(body, ctx, body_scope, out);
  }
}

// Either assigns names in the current scope or, with ns_attr set, stores into an existing
// namespace object. The latter searches outer scopes too, which is how a loop body changes
// something that outlives its row.
void SetS::exec(Ctx& ctx, Scope& scope, std::string&) const {
  if (ns_attr.empty()) {
    assign(scope, targets, value->eval(ctx, scope));
    return;
  }
  const Value* found = find_name(ctx, scope, ns_name);
  if (!found || !found->is_object() || typeid(found->object()) != typeid(Namespace))
    throw TypeError("cannot assign attribute on non-namespace object");
  Value ns = *found;  // held while the value is evaluated
  static_cast<const Namespace&>(ns.object()).attrs.set(ns_attr, value->eval(ctx, scope));
}

// The functions found when no scope has the name. They return ordinary values, so a template can
// shadow them with a variable.
Vars default_globals() {
  Vars g;
  g.emplace_back("range", Value::function([](const Args& a) {
    std::vector<int64_t> n;
    for (const auto& v : a.positional) {
      if (!v.is_data() || !(v.json().is_number_integer() || v.json().is_boolean()))
        throw TypeError("range() arguments must be integers");
      n.push_back(v.json().is_boolean() ? v.json().get<bool>() : v.json().get<int64_t>());
    }
    if (n.empty() || n.size() > 3) throw TypeError("range expected 1 to 3 arguments");
    // One argument is the stop, two are start and stop, the third is the step: range(5) runs 0 to
    // 4, and range(2, 8, 3) gives 2 and 5.
    int64_t start = n.size() > 1 ? n[0] : 0, stop = n.size() > 1 ? n[1] : n[0], step = n.size() > 2 ? n[2] : 1;
    if (step == 0) throw ValueError("range() arg 3 must not be zero");
    Json out = Json::array();
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
      // The list is built in full, so its length is capped. The check comes before the push, so
      // exactly 100000 elements are still allowed.
      if (out.size() >= 100000) throw ValueError("range too big");
      out.push_back(i);
    }
    return Value(std::move(out));
  }));
  g.emplace_back("namespace", Value::function([](const Args& a) {
    auto ns = std::make_shared<Namespace>();
    // Dicts passed by position come first, so keywords override equal names.
    for (const auto& v : a.positional)
      if (v.is_data() && v.json().is_object())
        for (const auto& [k, x] : v.json().items()) ns->attrs.set(k, Value(x));
    for (const auto& [k, v] : a.keywords) ns->attrs.set(k, v);
    return Value::object(ns);
  }));
  g.emplace_back("dict", Value::function([](const Args& a) {
    Json out = Json::object();
    for (const auto& v : a.positional)
      if (v.is_data() && v.json().is_object()) out.update(v.json());
    for (const auto& [k, v] : a.keywords) out[k] = v.is_data() ? v.json() : Json(v.str());
    return Value(std::move(out));
  }));
  return g;
}

// Captures the body's output as a value. Names set inside stay in the inner scope; only the target
// reaches the outer one.
void SetBlockS::exec(Ctx& ctx, Scope& scope, std::string&) const {
  std::string text;
  Scope inner;
  inner.parent = &scope;
  exec_body(body, ctx, inner, text);
  scope.set(target, rendered(ctx, std::move(text)));
}

// Renders another template into the same output, with a root scope of its own so that names it
// sets do not leak back.
void IncludeS::exec(Ctx& ctx, Scope& scope, std::string& out) const {
  const Template::Compiled* tmpl = nullptr;
  RenderState& state = *ctx.state;
  // A small table in the render state remembers the template for a statement, which helps an
  // include inside a loop.
  for (const auto& c : state.included)
    if (c.stmt == this) tmpl = c.tmpl;
  if (!tmpl) {
    auto loaded = load_for(ctx, name->eval(ctx, scope), ignore_missing, line);
    if (!loaded) return;
    tmpl = loaded.get();
    // Only a literal name is sure to mean the same template next time. The table stores a raw
    // pointer, so `keep` takes ownership for the rest of the render. When the table is full,
    // next_included wraps round and replaces an older entry.
    if (dynamic_cast<const Literal*>(name.get())) {
      state.keep.push_back(std::move(loaded));
      state.included[state.next_included++ % state.included.size()] = {this, tmpl};
    }
  }
  if (ctx.depth >= kMaxDepth) throw ValueError("templates nested too deeply");
  Scope root;
  // With context, the included template can read the surrounding names, except `loop`. Without it,
  // the lookup goes from its own root straight to the globals.
  if (with_context) {
    root.parent = &scope;
    root.hides_loop = true;
  }
  render_root(ctx.env, tmpl, root, out, state, ctx.depth + 1);
}

// Only records the parent; render_root switches to it after finishing the current body. The flag
// is reset for each template, so a second extends is an error within one template but not along
// the chain.
void ExtendsS::exec(Ctx& ctx, Scope& scope, std::string&) const {
  if (ctx.extended) throw ValueError("extended multiple times");
  auto parent = load_for(ctx, name->eval(ctx, scope), false, line);
  // ctx.parent is a raw pointer, so the render state has to own the template.
  ctx.state->keep.push_back(parent);
  ctx.parent = parent.get();
  ctx.extended = true;
}

namespace {

// Macro calls and blocks nest on this thread's stack: a macro calling itself without end
// stops with an error at this depth instead of overflowing it.
constexpr int kMaxCallDepth = 200;
// Counted per thread, since each thread has a stack of its own.
thread_local int g_call_depth = 0;
struct CallDepth {
  // Throws before counting. A constructor that throws has no destructor run, so the count stays
  // balanced; counting first would leave it one too high.
  CallDepth() {
    if (g_call_depth >= kMaxCallDepth) throw ValueError("macro calls nested too deeply");
    ++g_call_depth;
  }
  ~CallDepth() { --g_call_depth; }
  // A copy would lower the count a second time when destroyed.
  CallDepth(const CallDepth&) = delete;
  CallDepth& operator=(const CallDepth&) = delete;
};

// Marks a block with no version further up the inheritance chain.
constexpr size_t kNoBlock = static_cast<size_t>(-1);

// Renders one version of a block, given by its index in the table. `parent` is the scope the block
// sees, and super() passes on the same one, so names set in a block are not visible to the version
// above it.
void render_block(Ctx& ctx, const BlockTable& table, size_t index, Scope& parent, std::string& out) {
  CallDepth guard;
  const BlockRef& ref = table[index];
  Ctx inner = ctx;
  // The block may come from another template than the one running, so error locations and escaping
  // follow the template it was written in.
  inner.tmpl = ref.tmpl;
  inner.autoescape = ref.tmpl->autoescape;
  inner.extended = false;
  Scope scope;
  scope.parent = &parent;
  // The closure is built only for blocks that use super().
  if (ref.node->uses_super) {
    Ctx* cp = &inner;
    const BlockTable* tp = &table;
    // The closure holds pointers to this call's locals and may be stored by the template, so it
    // checks the flag before touching them.
    scope.alive = std::make_shared<bool>(true);
    std::shared_ptr<bool> alive = scope.alive;
    scope.set("super", Value::function([cp, tp, index, &parent, alive](const Args&) {
      if (!*alive) throw ValueError("super() called outside its block");
      // Each version links to the next one up, and the nested render_block sets up its own
      // super(), so calls can climb the chain step by step.
      size_t up = (*tp)[index].parent;
      if (up == kNoBlock) throw ValueError("there is no parent block called '" + (*tp)[index].node->name + "'.");
      std::string text;
      render_block(*cp, *tp, up, parent, text);
      return rendered(*cp, std::move(text));
    }));
  }
  exec_body(ref.node->body, inner, scope, out);
}

}  // namespace

void BlockS::exec(Ctx& ctx, Scope& scope, std::string& out) const {
  // The first match is the most derived version, because render_root adds a child's blocks before
  // its parent's. Blocks normally see only the root scope; a scoped block also sees local names
  // such as loop variables.
  const BlockTable& table = *ctx.blocks;
  for (size_t i = 0; i < table.size(); ++i)
    if (same_name(table[i].node->name, name)) {
      render_block(ctx, table, i, scoped ? scope : *ctx.root, out);
      return;
    }
}

namespace {

// A macro as a callable value. Printing a call writes the body's output straight into the
// page instead of building the result text first.
struct MacroFn {
  const MacroS* self;
  Ctx def;  // the defining template's settings, without blocks
  // The scope the macro was defined in, not owned. `alive` must be checked before it is followed.
  Scope* closure;
  std::shared_ptr<bool> alive;

  // Binds the arguments to a fresh frame and runs the body. Free names resolve through the
  // defining scope, not the caller's.
  void run(const Args& args, std::string& out) const {
    if (!*alive) throw ValueError("macro '" + self->name + "' called after its scope ended");
    CallDepth guard;
    Scope frame;
    frame.parent = closure;
    size_t np = self->params.size(), nd = self->defaults.size();
    // Room for the parameters plus varargs, kwargs and caller.
    frame.vars.reserve(np + 3);
    Json varargs, kwargs;  // null until there is something to hold
    for (size_t i = 0; i < args.positional.size(); ++i) {
      if (i < np) {
        frame.set(self->params[i], args.positional[i]);
      } else {
        if (varargs.is_null()) varargs = Json::array();
        varargs.push_back(args.positional[i].is_data() ? args.positional[i].json() : Json(args.positional[i].str()));
      }
    }
    for (const auto& [k, v] : args.keywords) {
      bool is_param = std::find(self->params.begin(), self->params.end(), k) != self->params.end();
      // `caller` is set by name for the body of a call block. If the macro declares it as a
      // parameter, it is bound like any other.
      if (k == "caller" && !is_param) {
        frame.set(k, v);
      } else if (is_param) {
        // Catches a parameter given both by position and by name.
        if (frame.find_local(k)) throw TypeError("macro '" + self->name + "' got multiple values for argument '" + k + "'");
        frame.set(k, v);
      } else {
        if (kwargs.is_null()) kwargs = Json::object();
        kwargs[k] = v.is_data() ? v.json() : Json(v.str());
      }
    }
    Ctx local = def;
    for (size_t i = 0; i < np; ++i) {
      if (frame.find_local(self->params[i])) continue;
      // Defaults belong to the last parameters. With np = 3 and nd = 1, only i = 2 qualifies and
      // takes defaults[2 + 1 - 3], which is defaults[0]. They are evaluated in the frame in order,
      // so a default can use the parameters before it.
      if (i + nd >= np)
        frame.set(self->params[i], self->defaults[i + nd - np]->eval(local, frame));
      else
        frame.set(self->params[i], Value::undefined("parameter '" + self->params[i] + "' was not provided"));
    }
    static const Json no_varargs = Json::array(), no_kwargs = Json::object();
    // Most calls have no extra arguments, so they borrow the static empties, which live long
    // enough, instead of building new ones.
    frame.set("varargs", varargs.is_null() ? Value::borrow(no_varargs) : Value(std::move(varargs)));
    frame.set("kwargs", kwargs.is_null() ? Value::borrow(no_kwargs) : Value(std::move(kwargs)));
    // This depth starts from where the macro was defined and does not grow when it calls itself;
    // recursion is stopped by CallDepth.
    if (def.depth >= kMaxDepth) throw ValueError("macro calls nested too deeply");
    Ctx call = def;
    ++call.depth;
    call.extended = false;
    exec_body(self->body, call, frame, out);
  }

  // Used when the result is needed as a value. It is marked safe if the defining template escapes,
  // whatever the caller's setting.
  Value operator()(const Args& args) const {
    std::string text;
    run(args, text);
    return rendered(def, std::move(text));
  }

  // What printing the result writes: the output is escaped only when the macro's own
  // template does not escape and the printing one does.
  void write(const Args& args, std::string& out, bool autoescape) const {
    size_t start = out.size();
    run(args, out);
    if (autoescape && !def.autoescape) escape_tail(out, start);
  }
};

}  // namespace

// Follows eval(), except that a macro writes directly into the page. Other callables return a
// value that is then printed.
void CallE::render(Ctx& ctx, const Scope& scope, std::string& out) const {
  if (cycle) {
    Value keep;
    if (const Value* v = cycle_pick(ctx, scope, *cycle, args, keep)) {
      write_value(*v, ctx.autoescape, out);
      return;
    }
  }
  Value f = fn->eval(ctx, scope);
  expect_defined(f);
  if (!f.is_callable()) throw TypeError("'" + f.str() + "' object is not callable");
  // target() is null unless the function holds exactly a MacroFn.
  if (const MacroFn* macro = f.function().target<MacroFn>()) {
    macro->write(args.eval(ctx, scope), out, ctx.autoescape);
    return;
  }
  write_value(f.function()(args.eval(ctx, scope)), ctx.autoescape, out);
}

// Binds the macro in the current scope. The context is copied, so the macro keeps the template and
// escaping of its definition wherever it is called.
void MacroS::exec(Ctx& ctx, Scope& scope, std::string&) const {
  static BlockTable no_blocks;
  Ctx def = ctx;
  def.blocks = &no_blocks;
  // One flag per scope, shared by the macros defined in it, since they all point at that scope.
  if (!scope.alive) scope.alive = std::make_shared<bool>(true);
  scope.set(name, Value::function(MacroFn{this, def, &scope, scope.alive}));
}

// Runs the template once for the names it sets and throws its text away. Then either the module is
// bound under the alias, or the listed names are copied into the scope.
void ImportS::exec(Ctx& ctx, Scope& scope, std::string&) const {
  auto tmpl = load_for(ctx, this->name->eval(ctx, scope), false, line);
  if (ctx.depth >= kMaxDepth) throw ValueError("templates nested too deeply");
  auto module = std::make_shared<Module>();
  module->scope = std::make_shared<Scope>();
  module->tmpl = tmpl;
  module->name = tmpl->name;
  if (with_context) module->scope->parent = &scope;
  std::string discard;
  render_root(ctx.env, tmpl.get(), *module->scope, discard, *ctx.state, ctx.depth + 1);
  // Imported macros hold a raw pointer to the module's scope, so the module must last as long as
  // the render, even if only single names were taken from it.
  ctx.state->keep.push_back(module);
  if (!alias.empty()) {
    scope.set(alias, Value::object(module));
    return;
  }
  for (const auto& [from, to] : names) {
    // attr() gives an undefined value for an unknown name. It is refused here at the import,
    // rather than surfacing later where the name is used.
    Value v = module->attr(from);
    if (v.is_undefined()) throw ValueError("the template '" + tmpl->name + "' does not export the requested name '" + from + "'");
    scope.set(to, v);
  }
}

// Calls a macro with the block's body available to it as caller(). The body runs in the scope of
// the call site, not the macro's, and its text is returned as a value for the macro to place.
void CallBlockS::exec(Ctx& ctx, Scope& scope, std::string& out) const {
  Value fn = call->fn->eval(ctx, scope);
  expect_defined(fn);
  if (!fn.is_callable()) throw TypeError("'" + fn.str() + "' object is not callable");
  ArgList list = call->args.eval(ctx, scope);
  Args& args = list.own();
  auto alive = std::make_shared<bool>(true);
  const CallBlockS* self = this;
  Ctx* cp = &ctx;
  Scope* sp = &scope;
  args.keywords.emplace_back("caller", Value::function([self, cp, sp, alive](const Args& a) {
    if (!*alive) throw ValueError("caller() used after its call block");
    Scope inner;
    inner.parent = sp;
    // Missing arguments become undefined values, and extra ones are ignored.
    for (size_t i = 0; i < self->params.size(); ++i)
      inner.set(self->params[i], i < a.positional.size() ? a.positional[i] : Value::undefined("'" + self->params[i] + "' is undefined"));
    std::string text;
    exec_body(self->body, *cp, inner, text);
    return rendered(*cp, std::move(text));
  }));
  // caller() holds raw pointers to ctx and scope, so it is switched off as soon as the call has
  // returned; a copy the macro stored then raises an error instead.
  Value result = fn.function()(args);
  *alive = false;
  print_value(ctx, result, out);
}

// Captures the body and passes it through the filters in the order listed, each one receiving the
// previous result. Filter arguments are evaluated in the outer scope and do not see names set in
// the body.
void FilterBlockS::exec(Ctx& ctx, Scope& scope, std::string& out) const {
  std::string text;
  Scope inner;
  inner.parent = &scope;
  exec_body(body, ctx, inner, text);
  Value v = rendered(ctx, std::move(text));
  for (const auto& [name, args] : filters) v = apply_filter(ctx, name, v, args.eval(ctx, scope), line, nullptr);
  print_value(ctx, v, out);
}

void WithS::exec(Ctx& ctx, Scope& scope, std::string& out) const {
  Scope inner;
  inner.parent = &scope;
  // Values are evaluated in the outer scope, so they do not see one another: in `with a = 1, b =
  // a`, b gets the outer `a`.
  for (const auto& [k, e] : assigns) inner.set(k, e->eval(ctx, scope));
  exec_body(body, ctx, inner, out);
}

// Renders a template and its chain of parents, one turn of the loop for each. The same root scope
// serves the whole chain, so variables and macros set by a child are there for the parent's body
// and blocks.
void render_root(Environment::Impl* env, const Template::Compiled* tmpl, Scope& root, std::string& out,
                 RenderState& state, int depth) {
  BlockTable blocks;
  Ctx ctx{env, tmpl, tmpl->autoescape, &root, &blocks, &state, nullptr, false, depth};
  while (true) {
    for (const auto& [name, node] : ctx.tmpl->blocks) {
      // Links each block without a parent to the version about to be added. With the same block in
      // child, parent and grandparent at 0, 1 and 2, adding 1 links 0 to 1, and adding 2 links 1
      // to 2, since 0 already has its link.
      for (auto& ref : blocks)
        if (ref.parent == kNoBlock && ref.node->name == name) ref.parent = blocks.size();
      blocks.push_back({node, ctx.tmpl});
    }
    ctx.extended = false;
    std::string discard;
    for (const auto& s : ctx.tmpl->body) {
      // After an extends, only statements that ask for it still run, and their text is discarded.
      // Output written before the extends has already gone to `out`.
      if (ctx.extended && !s->runs_when_extended()) continue;
      try {
        s->exec(ctx, root, ctx.extended ? discard : out);
      } catch (const TemplateError&) {
        throw;
      } catch (const std::exception& e) {
        throw TemplateError(ctx.tmpl->name, s->line, e.what());
      }
    }
    if (!ctx.extended) return;
    // Continues the depth of the include or import that led here, so a template that extends
    // itself ends with an error.
    if (++ctx.depth >= kMaxDepth) throw TemplateError(ctx.tmpl->name, 0, "templates extend too deeply");
    // The parent has its own escaping setting. The block table is kept, which is how the child's
    // versions replace the parent's.
    ctx.tmpl = ctx.parent;
    ctx.autoescape = ctx.parent->autoescape;
  }
}

}  // namespace templates::detail
