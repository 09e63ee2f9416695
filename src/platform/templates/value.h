#pragma once
// What a template sees: JSON data (borrowed or owned), strings marked safe for HTML,
// host functions, host objects with attributes, and the undefined value.
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace templates {

class Value;

// Arguments of a call from a template: positional ones first, then keywords in call order.
struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;

  // The argument at position `pos`, else the keyword `name`, else nullptr.
  const Value* get(size_t pos, std::string_view name) const;
  const Value* keyword(std::string_view name) const;
  size_t size() const;
};

using Function = std::function<Value(const Args&)>;

// A host object reached through attribute lookup (loop state, imported modules, wrappers).
class Object {
 public:
  virtual ~Object() = default;
  // The attribute, or an undefined value when there is none.
  virtual Value attr(std::string_view name) const = 0;
  virtual std::string str() const { return "<object>"; }
};

class Value {
 public:
  Value() {}  // undefined
  Value(Json j);      // owned copy of the data
  Value(const Value& o) : kind_(o.kind_), safe_(o.safe_), ptr_(o.ptr_), hold_(o.hold_) {
    if (o.inline_) set_scalar(o.scalar_);
  }
  Value(Value&& o) noexcept : kind_(o.kind_), safe_(o.safe_), ptr_(o.ptr_), hold_(std::move(o.hold_)) {
    if (o.inline_) set_scalar(o.scalar_);
  }
  Value& operator=(const Value& o) {
    if (this == &o) return *this;
    take_fields(o);
    hold_ = o.hold_;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this == &o) return *this;
    take_fields(o);
    hold_ = std::move(o.hold_);
    return *this;
  }
  ~Value() {}  // scalar_ only ever holds null, booleans and numbers: nothing to free
  static Value from_string(std::string s);
  // `j` must outlive every use of the value (render data held by the caller).
  static Value borrow(const Json& j);
  // Data held by a shared owner; the value keeps it alive.
  static Value shared(std::shared_ptr<const Json> j);
  // Part of the data `owner` holds; shares its ownership.
  static Value child(const Value& owner, const Json& part) {
    Value v;
    v.kind_ = Kind::Data;
    if (holds_nothing(part)) {
      v.set_scalar(part);
    } else {
      v.ptr_ = &part;
      v.hold_ = owner.hold_;
    }
    return v;
  }
  // A list whose items are the given data values themselves (records borrowed or shared,
  // not copied), as the filters that pick or order records return it. Items marked safe
  // lose the mark, as a copy into JSON would. Its JSON form is built on first use only.
  static Value list(std::vector<Value> items);
  // A list of two-item lists [key, value] (the items of a mapping as dictsort gives them),
  // built in a few blocks rather than a pair at a time; `owner` holds the mapping the
  // values belong to.
  static Value pairs(const Value& owner, const std::vector<std::pair<const std::string*, const Json*>>& entries);
  static Value undefined(std::string hint = {});
  static Value safe(std::string html);
  static Value function(Function f);
  static Value object(std::shared_ptr<const Object> o);

  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_data() const { return kind_ == Kind::Data; }
  bool is_callable() const { return kind_ == Kind::Callable; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_string() const { return is_data() && !is_list() && json().is_string(); }
  bool is_number() const { return is_data() && !is_list() && json().is_number(); }
  bool is_null() const { return is_data() && !is_list() && json().is_null(); }
  // A list made by list() or pairs(); items() gives its values (empty for every other value).
  bool is_list() const { return kind_ == Kind::Data && !inline_ && !ptr_; }
  std::span<const Value> items() const;
  // What keeps the items of a list alive (null for other values).
  const std::shared_ptr<const void>& list_owner() const { return hold_; }
  // A string already fit for HTML output (escaped text, macro output, |safe).
  bool is_safe() const { return safe_; }

  // Data only (a null for other kinds).
  const Json& json() const {
    if (kind_ != Kind::Data) return null_json();
    if (inline_) return scalar_;
    return ptr_ ? *ptr_ : list_json();
  }
  const Function& function() const;
  const Object& object() const;
  // The name that was looked up when this value is undefined.
  std::string undefined_hint() const;

  bool truthy() const;
  // Text form as Python prints it: True, None, 1.0; undefined prints empty.
  std::string str() const;

 private:
  static const Json& null_json();
  const Json& list_json() const;
  // Null, booleans and numbers: kept inline, their bytes are all there is of them.
  static bool holds_nothing(const Json& j) { return j.is_null() || j.is_boolean() || j.is_number(); }
  // Everything of an assignment but the holder.
  void take_fields(const Value& o) {
    kind_ = o.kind_;
    safe_ = o.safe_;
    inline_ = false;
    if (o.inline_) set_scalar(o.scalar_);
    ptr_ = o.ptr_;
  }
  void set_scalar(const Json& j) {
    std::memcpy(static_cast<void*>(&scalar_), static_cast<const void*>(&j), sizeof(Json));
    inline_ = true;
  }

  enum class Kind : unsigned char { Undefined, Data, Callable, Object };
  Kind kind_ = Kind::Undefined;
  bool safe_ = false;
  bool inline_ = false;  // data held in scalar_
  union {
    Json scalar_;  // null, booleans and numbers live here, no allocation
  };
  // Data held elsewhere: owned through hold_, part of it, or borrowed; null for a list()
  // value, whose items hold_ keeps.
  const Json* ptr_ = nullptr;
  // The owner of *ptr_ (none when borrowed), or the Function, Object or hint text.
  std::shared_ptr<const void> hold_;
};

using Vars = std::vector<std::pair<std::string, Value>>;

// Named values of any kind under attributes, in insertion order (a request context with
// data fields and functions, for example).
class Record : public Object {
 public:
  Record() = default;
  explicit Record(Vars fields) : fields_(std::move(fields)) {}
  Record& set(const std::string& name, Value v);
  Value attr(std::string_view name) const override;
  std::string str() const override;

 private:
  Vars fields_;
};

// &, <, >, " and ' as HTML entities (&#34; and &#39; for the quotes).
std::string escape_html(std::string_view s);
void append_escaped(std::string& out, std::string_view s);
bool needs_escaping(std::string_view s);

}  // namespace templates
