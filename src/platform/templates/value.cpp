/*
 * Builds and reads the values a template works with, and escapes text for HTML. A data value
 * either keeps a small scalar inline, points at JSON held elsewhere, or is a list whose items sit
 * in a block behind hold_; json() hides the difference. Copies share what hold_ owns, so passing a
 * value around does not copy its strings, arrays or mappings. The type behind hold_ is erased, and
 * the kind, with is_list() for data, tells which cast is right. A list turns into JSON when json()
 * is first called on it, which str() does while truthy() and items() do not.
 */
#include "platform/templates/value.h"

#include <array>
#include <mutex>

#include "common/pyvalue.h"

namespace templates {

const Json& Value::null_json() {
  static const Json n;
  return n;
}

// A filled position wins over a keyword: with f(1, n=2), get(0, "n") finds 1. The pointer leads
// into this Args and is valid as long as its vectors are unchanged.
const Value* Args::get(size_t pos, std::string_view name) const {
  if (pos < positional.size()) return &positional[pos];
  return keyword(name);
}

size_t Args::size() const { return positional.size() + keywords.size(); }

const Value* Args::keyword(std::string_view name) const {
  for (const auto& [k, v] : keywords)
    if (k == name) return &v;
  return nullptr;
}

Value::Value(Json j) : kind_(Kind::Data) {
  if (holds_nothing(j)) {
    set_scalar(j);
  } else {
    // Strings, arrays and objects go to the heap once. ptr_ is read before the move because hold_
    // keeps the owner as const void.
    auto owned = std::make_shared<const Json>(std::move(j));
    ptr_ = owned.get();
    hold_ = std::move(owned);
  }
}

Value Value::from_string(std::string s) { return Value(Json(std::move(s))); }

// Sets no owner, and points at scalars too instead of copying them inline.
Value Value::borrow(const Json& j) {
  Value v;
  v.kind_ = Kind::Data;
  v.ptr_ = &j;
  return v;
}

Value Value::shared(std::shared_ptr<const Json> j) {
  // A null pointer gives a data null, not an undefined value.
  if (!j) return Value(Json(nullptr));
  Value v;
  v.kind_ = Kind::Data;
  v.ptr_ = j.get();
  v.hold_ = std::move(j);
  return v;
}

namespace {
// The items of a list value: held by the list itself, or in a block several lists share.
struct ListRep {
  // Empty for the lists pairs() makes, whose items view the cells of a PairBlock.
  std::vector<Value> own;
  std::span<const Value> items;
  // Guards json, which const readers fill in.
  mutable std::once_flag made;
  mutable Json json;
};

// Keys of a mapping as text values, and the [key, value] lists made of them and the values.
struct KeyBlock {
  std::vector<Json> keys;
};
struct PairBlock {
  std::vector<Value> cells;  // key, value, key, value, ...
  std::unique_ptr<ListRep[]> reps;
};
}  // namespace

Value Value::list(std::vector<Value> items) {
  for (auto& it : items)
    if (it.is_safe()) it = Value(it.json());
  auto rep = std::make_shared<ListRep>();
  rep->own = std::move(items);
  // Taken after the move, so the span views the vector's final storage. ptr_ stays null below,
  // which is what makes is_list() true.
  rep->items = rep->own;
  Value v;
  v.kind_ = Kind::Data;
  v.hold_ = std::move(rep);
  return v;
}

Value Value::pairs(const Value& owner, const std::vector<std::pair<const std::string*, const Json*>>& entries) {
  size_t n = entries.size();
  // Keys live in a block apart from the cells: each key value owns its block, and if that were the
  // PairBlock holding the cell, the block would keep itself alive forever.
  auto keys = std::make_shared<KeyBlock>();
  keys->keys.reserve(n);
  for (const auto& e : entries) keys->keys.emplace_back(*e.first);
  auto block = std::make_shared<PairBlock>();
  // The spans below point into cells, so it must never reallocate; n entries need exactly 2 * n
  // cells.
  block->cells.reserve(2 * n);
  block->reps = std::make_unique<ListRep[]>(n);
  std::vector<Value> outer;
  outer.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Value key;
    key.kind_ = Kind::Data;
    key.ptr_ = &keys->keys[i];
    key.hold_ = std::shared_ptr<const void>(keys, key.ptr_);
    block->cells.push_back(std::move(key));
    block->cells.push_back(child(owner, *entries[i].second));
    // For i = 1 this views cells 2 and 3, the second key and its value.
    block->reps[i].items = std::span<const Value>(block->cells).subspan(2 * i, 2);
    Value pair;
    pair.kind_ = Kind::Data;
    // Shares ownership of the whole block but points at one ListRep, the type items() and
    // list_json() cast to.
    pair.hold_ = std::shared_ptr<const void>(block, &block->reps[i]);
    outer.push_back(std::move(pair));
  }
  return list(std::move(outer));
}

std::span<const Value> Value::items() const {
  if (!is_list()) return {};
  return static_cast<const ListRep*>(hold_.get())->items;
}

const Json& Value::list_json() const {
  const auto* rep = static_cast<const ListRep*>(hold_.get());
  // Copies of a list share one ListRep, possibly across threads, so the array is built once.
  // Nested lists are built on the way through it.json(), and items that are not data become null.
  std::call_once(rep->made, [rep] {
    Json arr = Json::array();
    arr.get_ref<Json::array_t&>().reserve(rep->items.size());
    for (const auto& it : rep->items) arr.push_back(it.json());
    rep->json = std::move(arr);
  });
  return rep->json;
}

Value Value::undefined(std::string hint) {
  Value v;
  if (!hint.empty()) v.hold_ = std::make_shared<const std::string>(std::move(hint));
  return v;
}

Value Value::safe(std::string html) {
  Value v(Json(std::move(html)));
  v.safe_ = true;
  return v;
}

Value Value::function(Function f) {
  Value v;
  v.kind_ = Kind::Callable;
  v.hold_ = std::make_shared<const Function>(std::move(f));
  return v;
}

Value Value::object(std::shared_ptr<const Object> o) {
  Value v;
  v.kind_ = Kind::Object;
  v.hold_ = std::move(o);
  return v;
}

// The cast is unchecked: call it on a callable value only, and object() likewise on an object
// value.
const Function& Value::function() const { return *static_cast<const Function*>(hold_.get()); }

const Object& Value::object() const { return *static_cast<const Object*>(hold_.get()); }

std::string Value::undefined_hint() const {
  if (!is_undefined() || !hold_) return {};
  return *static_cast<const std::string*>(hold_.get());
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined: return false;
    case Kind::Data: return is_list() ? !items().empty() : pyvalue::truthy(json());
    default: return true;
  }
}

std::string Value::str() const {
  switch (kind_) {
    case Kind::Undefined: return {};
    case Kind::Data: return json().is_string() ? json().get<std::string>() : pyvalue::str(json());
    case Kind::Callable: return "<function>";
    case Kind::Object: return object().str();
  }
  return {};
}

Record& Record::set(const std::string& name, Value v) {
  // A known name keeps its place and gets the new value: setting a, b, then a again leaves the
  // order a, b.
  for (auto& [k, old] : fields_)
    if (k == name) {
      old = std::move(v);
      return *this;
    }
  fields_.emplace_back(name, std::move(v));
  return *this;
}

Value Record::attr(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k == name) return v;
  return Value::undefined("'Record' object has no attribute '" + std::string(name) + "'");
}

std::string Record::str() const {
  std::string out = "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Value& v = fields_[i].second;
    // Data is written by repr, other kinds by str(), so a function shows as <function> and an
    // undefined field leaves nothing after the colon.
    out += (i ? ", " : "") + pyvalue::repr_string(fields_[i].first) + ": " +
           (v.is_data() ? pyvalue::repr(v.json()) : v.str());
  }
  return out + "}";
}

namespace {
// 1 for the characters HTML escaping replaces.
constexpr std::array<unsigned char, 256> kSpecial = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = 1;
  return t;
}();
}  // namespace

// Adds to what out already holds, copying plain runs whole. For a<b it appends a, then &lt;, moves
// start to b, and the last append writes b.
void append_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* start = p;
  for (; p != end; ++p) {
    // The cast matters where char is signed: bytes of 128 and up would otherwise give a negative
    // index.
    if (!kSpecial[static_cast<unsigned char>(*p)]) continue;
    out.append(start, static_cast<size_t>(p - start));
    switch (*p) {
      case '&': out.append("&amp;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '"': out.append("&#34;", 5); break;
      // Reached by the single quote alone; a character added to kSpecial needs its own case, or it
      // comes out as &#39;.
      default: out.append("&#39;", 5); break;
    }
    start = p + 1;
  }
  out.append(start, static_cast<size_t>(end - start));
}

bool needs_escaping(std::string_view s) {
  for (char c : s)
    if (kSpecial[static_cast<unsigned char>(c)]) return true;
  return false;
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

}  // namespace templates
