#pragma once
// Internal: the node kinds of the syntax tree.
#include "platform/templates/ast.h"

namespace templates::detail {

struct Literal : Expr {
  Value value;
  Value eval(Ctx&, const Scope&) const override { return value; }
  const Value& get(Ctx&, const Scope&, Value&) const override { return value; }
};
struct NameE : Expr {
  std::string name;
  Value eval(Ctx& ctx, const Scope& scope) const override;
  const Value& get(Ctx& ctx, const Scope& scope, Value& tmp) const override;
};
struct ListE : Expr {
  std::vector<ExprP> items;
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
struct DictE : Expr {
  std::vector<std::pair<ExprP, ExprP>> items;
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
struct AttrE : Expr {
  ExprP obj;
  std::string name;
  int methods = 0;    // method_kinds(name)
  int loop_attr = 0;  // which attribute of a loop object, 0 for none
  // Where the key was in the last mapping read: rows of one list share their layout.
  mutable std::atomic<uint32_t> key_hint{0};
  void resolve();     // once the name is known
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
struct ItemE : Expr {
  ExprP obj, key;
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
struct SliceE : Expr {
  ExprP obj, start, stop, step;
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
// The arguments of one call: the call's own constants, or values evaluated for it.
class ArgList {
 public:
  explicit ArgList(const Args* fixed = nullptr) : fixed_(fixed) {}
  ArgList(ArgList&&) = default;
  ArgList& operator=(ArgList&&) = default;
  operator const Args&() const { return fixed_ ? *fixed_ : own_; }
  const Args& get() const { return *this; }
  Args& own() {
    if (fixed_) {
      own_ = *fixed_;
      fixed_ = nullptr;
    }
    return own_;
  }

 private:
  const Args* fixed_;
  Args own_;
};

struct CallArgs {
  std::vector<ExprP> positional;
  std::vector<std::pair<std::string, ExprP>> keywords;
  std::shared_ptr<const Args> fixed;  // when every argument is a literal
  void resolve();                     // once the arguments are parsed
  ArgList eval(Ctx& ctx, const Scope& scope) const;
};
struct CallE : Expr {
  ExprP fn;
  CallArgs args;
  const struct AttrE* cycle = nullptr;  // set when the callee is `<name>.cycle`
  void resolve();                       // once the callee is known
  Value eval(Ctx& ctx, const Scope& scope) const override;
  void render(Ctx& ctx, const Scope& scope, std::string& out) const override;
};
struct FilterE : Expr {
  ExprP input;
  std::string name;
  CallArgs args;
  BuiltinFilter builtin = nullptr;
  enum class Fast : unsigned char { None, Escape, Join, Format, Tojson } fast = Fast::None;
  // `{...}|tojson` with constant keys: the keys in printing order, each with the item that
  // gives its value (the last of equal keys), so the text is written without the dict.
  std::vector<std::pair<const std::string*, size_t>> dict_keys;
  // The environment's filter of this name, as last looked up, and the filters' version then.
  mutable std::atomic<const Filter*> user_filter{nullptr};
  mutable std::atomic<uint64_t> user_version{0};
  const Filter* user(Ctx& ctx) const;
  void resolve();  // once the name is known
  Value eval(Ctx& ctx, const Scope& scope) const override;
  void render(Ctx& ctx, const Scope& scope, std::string& out) const override;
};
struct TestE : Expr {
  ExprP input;
  std::string name;
  CallArgs args;
  bool negated = false;
  TestFn fn = nullptr;  // find_test(name): none is an error when the test runs
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
struct UnaryE : Expr {
  std::string op;  // "not", "-", "+"
  ExprP operand;
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
enum class BinOp : unsigned char { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat };
BinOp bin_op(std::string_view op);  // of + - * / // % ** ~
struct BinE : Expr {
  std::string op;  // + - * / // % ** ~
  BinOp code = BinOp::Add;
  ExprP left, right;
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
struct LogicE : Expr {
  bool is_and = false;
  ExprP left, right;
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
enum class CmpOp : unsigned char { Eq, Ne, Lt, Gt, Le, Ge, In, NotIn };
CmpOp cmp_op(std::string_view op);  // of == != < > <= >= in notin
struct CompareE : Expr {
  ExprP first;
  std::vector<std::pair<std::string, ExprP>> rest;  // == != < > <= >= in notin
  std::vector<CmpOp> codes;                         // of rest's operators
  Value eval(Ctx& ctx, const Scope& scope) const override;
};
struct CondE : Expr {
  ExprP test, then, otherwise;  // otherwise may be null
  Value eval(Ctx& ctx, const Scope& scope) const override;
};

struct OutputS : Stmt {
  std::string text;
  void exec(Ctx&, Scope&, std::string& out) const override { out += text; }
};
struct PrintS : Stmt {
  ExprP expr;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override { expr->render(ctx, scope, out); }
};
struct IfS : Stmt {
  std::vector<std::pair<ExprP, Body>> branches;
  Body otherwise;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
  bool runs_when_extended() const override { return true; }
};
struct ForS : Stmt {
  std::vector<std::string> targets;
  ExprP iter, filter;
  Body body, otherwise;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
};
struct SetS : Stmt {
  std::vector<std::string> targets;
  std::string ns_name, ns_attr;  // `set ns.attr = ...`: the namespace and its attribute
  ExprP value;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
  bool runs_when_extended() const override { return true; }
};
struct SetBlockS : Stmt {
  std::string target;
  Body body;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
  bool runs_when_extended() const override { return true; }
};
struct IncludeS : Stmt {
  ExprP name;
  bool ignore_missing = false;
  bool with_context = true;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
};
struct ExtendsS : Stmt {
  ExprP name;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
  bool runs_when_extended() const override { return true; }
};
struct BlockS : Stmt {
  std::string name;
  bool scoped = false;
  bool uses_super = true;  // its body may call super()
  Body body;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
};
struct MacroS : Stmt {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprP> defaults;  // aligned with the last params
  Body body;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
  bool runs_when_extended() const override { return true; }
};
struct ImportS : Stmt {
  ExprP name;
  std::string alias;                                       // "import ... as alias"
  std::vector<std::pair<std::string, std::string>> names;  // "from ... import a as b"
  bool with_context = false;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
  bool runs_when_extended() const override { return true; }
};
struct CallBlockS : Stmt {
  std::vector<std::string> params;  // of caller()
  std::unique_ptr<CallE> call;
  Body body;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
};
struct FilterBlockS : Stmt {
  std::vector<std::pair<std::string, CallArgs>> filters;
  Body body;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
};
struct DoS : Stmt {
  ExprP expr;
  void exec(Ctx& ctx, Scope& scope, std::string&) const override { expr->eval(ctx, scope); }
};
struct WithS : Stmt {
  std::vector<std::pair<std::string, ExprP>> assigns;
  Body body;
  void exec(Ctx& ctx, Scope& scope, std::string& out) const override;
};

}  // namespace templates::detail
