/*
 * Builds the syntax tree of a template from its tokens by recursive descent. parse() runs the
 * lexer, then parse_body and parse_statement call each other for nested tags, while expressions go
 * down a ladder of methods from parse_expression to parse_primary, one per precedence level. Nodes
 * own their children; the compiled template also keeps a table of its blocks that points into the
 * tree. One depth counter, raised by Nest and Chain, limits recursion and tree height together.
 * Errors leave as TemplateSyntaxError with the line of the current token.
 */
#include <set>

#include "platform/templates/nodes.h"

namespace templates::detail {

namespace {

template <class T>
std::unique_ptr<T> node(int line) {
  auto n = std::make_unique<T>();
  n->line = line;
  return n;
}

// Nesting of statements and the height of expression trees (parentheses, calls, unary,
// operator, attribute and filter chains) are bounded, so a hostile or broken template file fails with a syntax error
// instead of overflowing the stack of the parser, the renderer or the tree's destructor.
constexpr int kMaxNesting = 200;

// A list or dict written only with literals is made once, when compiled, not per render
// (values are never changed in place, so renders can share it).
ExprP fold(std::unique_ptr<ListE> list) {
  Json out = Json::array();
  for (const auto& e : list->items) {
    const auto* lit = dynamic_cast<const Literal*>(e.get());
    // One item that is not a literal hands the list back as it was, to be built at render time.
    // Inner lists are folded before outer ones, so [1, [2, 3]] ends as a single literal.
    if (!lit || !lit->value.is_data()) return list;
    out.push_back(lit->value.json());
  }
  auto lit = node<Literal>(list->line);
  lit->value = Value(std::move(out));
  return lit;
}

ExprP fold(std::unique_ptr<DictE> dict) {
  Json out = Json::object();
  for (const auto& [k, e] : dict->items) {
    const auto* key = dynamic_cast<const Literal*>(k.get());
    const auto* lit = dynamic_cast<const Literal*>(e.get());
    if (!key || !lit || !key->value.is_data() || !lit->value.is_data()) return dict;
    // Keys that are not strings are stored under their text. A later equal key replaces the
    // earlier value: {'a': 1, 'a': 2} keeps 2.
    out[key->value.is_string() ? key->value.json().get<std::string>() : key->value.str()] = lit->value.json();
  }
  auto lit = node<Literal>(dict->line);
  lit->value = Value(std::move(out));
  return lit;
}

class Parser {
 public:
  // The tokens must end with Eof, as tokenize leaves them: cur() reads without a bounds check, and
  // next() and peek() stop at the last token.
  Parser(std::vector<Token> tokens, const std::string& name, Template::Compiled& out)
      : t_(std::move(tokens)), name_(name), out_(out) {}

  Body parse_template() {
    Body body = parse_body({});
    if (cur().type != Tok::Eof) fail("unexpected tag");
    return body;
  }

 private:
  const Token& cur() const { return t_[i_]; }
  const Token& peek(size_t k = 1) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  // Stays on the last token once it is reached, so reading on at the end keeps returning Eof.
  const Token& next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  [[noreturn]] void fail(const std::string& msg) const { throw TemplateSyntaxError(name_, cur().line, msg); }

  // One level of nesting while it lives.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      // Throws before the count is raised; the destructor of a half-made Nest does not run, so the
      // count stays balanced.
      if (p_.depth_ >= kMaxNesting)
        p_.fail("template nested too deeply (more than " + std::to_string(kMaxNesting) + " levels)");
      ++p_.depth_;
    }
    ~Nest() { --p_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };
  // A chain that wraps the expression built so far in one more node per link
  // ("a + b + c", "x|f|g", "a.b.c"): each link is a level until the chain is done.
  class Chain {
   public:
    explicit Chain(Parser& p) : p_(p) {}
    void link() {
      if (p_.depth_ >= kMaxNesting)
        p_.fail("template nested too deeply (more than " + std::to_string(kMaxNesting) + " levels)");
      ++p_.depth_;
      ++links_;
    }
    ~Chain() { p_.depth_ -= links_; }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

   private:
    Parser& p_;
    int links_ = 0;
  };

  // Compares the type as well as the text, so a string literal "+" is not taken for the operator.
  bool is_op(const char* op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(const char* n) const { return cur().type == Tok::Name && cur().text == n; }
  bool skip_op(const char* op) {
    if (!is_op(op)) return false;
    ++i_;
    return true;
  }
  bool skip_name(const char* n) {
    if (!is_name(n)) return false;
    ++i_;
    return true;
  }
  void expect_op(const char* op) {
    if (!skip_op(op)) fail(std::string("expected token '") + op + "', got '" + describe() + "'");
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) fail("expected a name, got '" + describe() + "'");
    return next().text;
  }
  void expect_block_end() {
    if (cur().type != Tok::BlockEnd) fail("expected end of statement block, got '" + describe() + "'");
    ++i_;
  }
  // Gives readable words for tokens whose text is empty, since error messages quote this result.
  std::string describe() const {
    switch (cur().type) {
      case Tok::Eof: return "end of template";
      case Tok::BlockEnd: return "end of statement block";
      case Tok::VarEnd: return "end of print statement";
      default: return cur().text;
    }
  }

  // Statements until a block tag whose keyword is in `ends` (left unconsumed, after "{%").
  Body parse_body(const std::set<std::string>& ends) {
    Body body;
    while (true) {
      // The tokens are not changed after construction, so this reference still gives the tag's
      // line after i_ has moved on.
      const Token& tk = cur();
      if (tk.type == Tok::Eof) {
        // Empty ends mean the top level, the one place where the end of the source is a proper
        // end.
        if (!ends.empty()) fail("unexpected end of template, expected '" + *ends.begin() + "'");
        return body;
      }
      if (tk.type == Tok::Data) {
        auto n = node<OutputS>(tk.line);
        n->text = tk.text;
        body.push_back(std::move(n));
        ++i_;
      } else if (tk.type == Tok::VarBegin) {
        ++i_;
        auto n = node<PrintS>(tk.line);
        n->expr = parse_tuple();
        if (cur().type != Tok::VarEnd) fail("expected end of print statement, got '" + describe() + "'");
        ++i_;
        body.push_back(std::move(n));
      } else if (tk.type == Tok::BlockBegin) {
        const Token& kw = peek();
        // An end tag that does not belong to the innermost open tag is not in ends. It goes to
        // parse_statement and fails there as an unknown tag, as "endfor" does directly inside an
        // "if".
        if (kw.type == Tok::Name && ends.count(kw.text)) {
          ++i_;
          return body;
        }
        ++i_;
        body.push_back(parse_statement());
      } else {
        fail("unexpected token");
      }
    }
  }

  // Consumes the keyword that ended a body; returns it.
  std::string end_keyword() { return expect_name(); }

  StmtP parse_statement() {
    // Held while the statement's body is parsed, so a tag inside another tag's body costs one
    // level more.
    Nest nest(*this);
    if (cur().type != Tok::Name) fail("tag name expected");
    int line = cur().line;
    // Copied, because the keyword is still needed for the error text after the position has moved.
    std::string kw = next().text;
    if (kw == "if") return parse_if(line);
    if (kw == "for") return parse_for(line);
    if (kw == "set") return parse_set(line);
    if (kw == "include") return parse_include(line);
    if (kw == "extends") {
      auto n = node<ExtendsS>(line);
      n->name = parse_expression();
      expect_block_end();
      return n;
    }
    if (kw == "block") return parse_block(line);
    if (kw == "macro") return parse_macro(line);
    if (kw == "import" || kw == "from") return parse_import(line, kw == "from");
    if (kw == "with") return parse_with(line);
    if (kw == "call") return parse_call_block(line);
    if (kw == "do") {
      auto n = node<DoS>(line);
      n->expr = parse_tuple();
      expect_block_end();
      return n;
    }
    if (kw == "filter") return parse_filter_block(line);
    fail("Encountered unknown tag '" + kw + "'.");
  }

  StmtP parse_if(int line) {
    auto n = node<IfS>(line);
    ExprP cond = parse_tuple();
    expect_block_end();
    while (true) {
      Body body = parse_body({"elif", "else", "endif"});
      // Moves the condition out together with its body; an "elif" fills cond again before the next
      // round.
      n->branches.emplace_back(std::move(cond), std::move(body));
      std::string kw = end_keyword();
      if (kw == "elif") {
        cond = parse_tuple();
        expect_block_end();
        continue;
      }
      if (kw == "else") {
        expect_block_end();
        // After "else" only "endif" ends the body, so an "elif" there is an unknown tag.
        n->otherwise = parse_body({"endif"});
        end_keyword();
      }
      expect_block_end();
      return n;
    }
  }

  std::vector<std::string> parse_targets() {
    std::vector<std::string> names;
    // Takes "a, b" and "(a, b)" alike. The names form one flat list, and a comma must be followed
    // by a further name.
    bool paren = skip_op("(");
    do {
      names.push_back(expect_name());
    } while (skip_op(","));
    if (paren) expect_op(")");
    return names;
  }

  StmtP parse_for(int line) {
    auto n = node<ForS>(line);
    n->targets = parse_targets();
    if (!skip_name("in")) fail("expected 'in'");
    // Conditional expressions are switched off here, so in "for x in xs if x.ok" the iterable ends
    // at "if" and the condition becomes the loop's filter.
    n->iter = parse_tuple(false, true);
    if (skip_name("if")) n->filter = parse_expression();
    if (is_name("recursive")) fail("recursive loops are not supported");
    expect_block_end();
    n->body = parse_body({"endfor", "else"});
    // The keyword is consumed in the test, so when it is "endfor" only the block end remains.
    if (end_keyword() == "else") {
      expect_block_end();
      n->otherwise = parse_body({"endfor"});
      end_keyword();
    }
    expect_block_end();
    return n;
  }

  StmtP parse_set(int line) {
    // Two tokens decide the form: a name followed by "." sets an attribute of a namespace, and
    // exactly one such attribute can be the target.
    if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == ".") {
      std::string ns = next().text;
      ++i_;
      auto n = node<SetS>(line);
      n->ns_name = ns;
      n->ns_attr = expect_name();
      n->targets = {ns + "." + n->ns_attr};
      expect_op("=");
      n->value = parse_tuple();
      expect_block_end();
      return n;
    }
    std::vector<std::string> targets = parse_targets();
    if (skip_op("=")) {
      auto n = node<SetS>(line);
      n->targets = std::move(targets);
      n->value = parse_tuple();
      expect_block_end();
      return n;
    }
    // Without "=" the tag opens a body that becomes the value, which works for a single name only:
    // "{% set a, b %}" fails here.
    if (targets.size() != 1) fail("expected token '='");
    auto n = node<SetBlockS>(line);
    n->target = targets[0];
    expect_block_end();
    n->body = parse_body({"endset"});
    end_keyword();
    expect_block_end();
    return n;
  }

  StmtP parse_include(int line) {
    ++super_refs_;
    auto n = node<IncludeS>(line);
    n->name = parse_expression();
    // Both words must be there; "ignore" alone is left over and fails at the expected block end.
    if (is_name("ignore") && peek().type == Tok::Name && peek().text == "missing") {
      i_ += 2;
      n->ignore_missing = true;
    }
    if ((is_name("with") || is_name("without")) && peek().type == Tok::Name && peek().text == "context") {
      // next() gives the first word and steps past it, the increment then skips "context".
      n->with_context = next().text == "with";
      ++i_;
    }
    expect_block_end();
    return n;
  }

  StmtP parse_block(int line) {
    auto n = node<BlockS>(line);
    n->name = expect_name();
    if (skip_name("scoped")) n->scoped = true;
    if (is_name("required")) fail("required blocks are not supported");
    expect_block_end();
    // Names are unique in the whole template, nested blocks included, since the table holds one
    // node per name.
    if (out_.blocks.count(n->name)) fail("block '" + n->name + "' defined twice");
    int refs = super_refs_;
    n->body = parse_body({"endblock"});
    // Compares the counter before and after the body: if it went from 2 to 3, the body names
    // super, includes or imports. A nested block's references count for the outer block too.
    n->uses_super = super_refs_ != refs;
    // A block of the same name inside its body would render itself without end.
    if (out_.blocks.count(n->name)) fail("block '" + n->name + "' defined twice");
    end_keyword();
    // The name after "endblock" is optional but must match when given.
    if (cur().type == Tok::Name) {
      if (cur().text != n->name) fail("mismatching name of endblock");
      ++i_;
    }
    expect_block_end();
    // The table does not own the node. The pointer stays good because the node itself does not
    // move when its owning pointer is handed to the body.
    out_.blocks[n->name] = n.get();
    return n;
  }

  StmtP parse_macro(int line) {
    auto n = node<MacroS>(line);
    n->name = expect_name();
    expect_op("(");
    while (!is_op(")")) {
      if (!n->params.empty()) expect_op(",");
      // Lets the parameter list end with a comma.
      if (is_op(")")) break;
      n->params.push_back(expect_name());
      if (skip_op("="))
        n->defaults.push_back(parse_expression());
      else if (!n->defaults.empty())
        fail("non-default argument follows default argument");
    }
    expect_op(")");
    expect_block_end();
    n->body = parse_body({"endmacro"});
    end_keyword();
    // A name after "endmacro" is skipped without being compared.
    if (cur().type == Tok::Name) ++i_;
    expect_block_end();
    return n;
  }

  StmtP parse_import(int line, bool from) {
    ++super_refs_;
    auto n = node<ImportS>(line);
    n->name = parse_expression();
    if (from) {
      if (!skip_name("import")) fail("expected 'import'");
      do {
        // Allows a comma after the last imported name, before "with context" or "without context".
        if (is_name("with") || is_name("without")) break;
        std::string a = expect_name();
        // Without "as" the name is stored twice, so both halves of the pair are always filled.
        std::string b = skip_name("as") ? expect_name() : a;
        n->names.emplace_back(a, b);
      } while (skip_op(","));
    } else {
      if (!skip_name("as")) fail("expected 'as'");
      n->alias = expect_name();
    }
    if ((is_name("with") || is_name("without")) && peek().type == Tok::Name && peek().text == "context") {
      n->with_context = next().text == "with";
      ++i_;
    }
    expect_block_end();
    return n;
  }

  StmtP parse_call_block(int line) {
    auto n = node<CallBlockS>(line);
    // Parentheses directly after "call" hold the parameters of caller(); in "{% call(x) f(1) %}" x
    // is the parameter and f(1) the call.
    if (skip_op("(")) {
      while (!is_op(")")) {
        if (!n->params.empty()) expect_op(",");
        n->params.push_back(expect_name());
      }
      expect_op(")");
    }
    ExprP e = parse_expression();
    auto* call = dynamic_cast<CallE*>(e.get());
    // The outermost node must be the call itself: "f(1)|upper" is a filter node and is rejected.
    if (!call) fail("expected call");
    // Ownership passes from the general pointer to the typed one. Nothing between release and
    // reset can throw, so the node is not lost.
    e.release();
    n->call.reset(call);
    expect_block_end();
    n->body = parse_body({"endcall"});
    end_keyword();
    expect_block_end();
    return n;
  }

  StmtP parse_filter_block(int line) {
    auto n = node<FilterBlockS>(line);
    // The filters are kept in written order; one without parentheses gets empty arguments.
    do {
      std::string name = dotted_name();
      CallArgs args;
      if (is_op("(")) args = parse_call_args();
      n->filters.emplace_back(std::move(name), std::move(args));
    } while (skip_op("|"));
    expect_block_end();
    n->body = parse_body({"endfilter"});
    end_keyword();
    expect_block_end();
    return n;
  }

  StmtP parse_with(int line) {
    auto n = node<WithS>(line);
    // Runs until the block end, so "{% with %}" without assignments is accepted and just wraps its
    // body.
    while (cur().type != Tok::BlockEnd) {
      if (!n->assigns.empty()) expect_op(",");
      std::string target = expect_name();
      expect_op("=");
      n->assigns.emplace_back(target, parse_expression());
    }
    expect_block_end();
    n->body = parse_body({"endwith"});
    end_keyword();
    expect_block_end();
    return n;
  }

  // expr, expr, ... as a list; a single expression stays itself.
  ExprP parse_tuple(bool simplified = false, bool no_condexpr = false) {
    int line = cur().line;
    auto one = [&] {
      if (simplified) return parse_primary_postfix();
      return no_condexpr ? parse_or() : parse_expression();
    };
    ExprP first = one();
    // The comma makes the list: "{{ a }}" prints a itself, "{{ a, }}" a list of one item.
    if (!is_op(",")) return first;
    auto list = node<ListE>(line);
    list->items.push_back(std::move(first));
    while (skip_op(",")) {
      // A closing comma may be followed by the end of the tag, or by the "if" that starts a loop's
      // filter.
      if (cur().type == Tok::VarEnd || cur().type == Tok::BlockEnd || is_name("if")) break;
      list->items.push_back(one());
    }
    return fold(std::move(list));
  }

  ExprP parse_expression() {
    // The value comes first and the condition after it, so what has been parsed becomes the then
    // side.
    ExprP e = parse_or();
    Chain chain(*this);
    while (is_name("if")) {
      chain.link();
      int line = next().line;
      auto c = node<CondE>(line);
      c->then = std::move(e);
      c->test = parse_or();
      if (skip_name("else")) {
        Nest nest(*this);
        // Recursion groups to the right: "a if x else b if y else c" puts "b if y else c" in the
        // else side. Without "else" the pointer stays null.
        c->otherwise = parse_expression();
      }
      e = std::move(c);
    }
    return e;
  }

  ExprP parse_or() {
    ExprP left = parse_and();
    Chain chain(*this);
    while (is_name("or")) {
      chain.link();
      // next() both gives the operator's line and steps past it.
      auto n = node<LogicE>(next().line);
      n->left = std::move(left);
      n->right = parse_and();
      // The node built so far becomes the left side of the next one, so "a or b or c" is "(a or b)
      // or c".
      left = std::move(n);
    }
    return left;
  }

  ExprP parse_and() {
    ExprP left = parse_not();
    Chain chain(*this);
    while (is_name("and")) {
      chain.link();
      auto n = node<LogicE>(next().line);
      n->is_and = true;
      n->left = std::move(left);
      // Operands come from the next tighter level, so "and" binds tighter than "or" and looser
      // than "not".
      n->right = parse_not();
      left = std::move(n);
    }
    return left;
  }

  ExprP parse_not() {
    // Looser than comparisons: "not a == b" negates the whole comparison. A repeated "not"
    // recurses, hence a level for each.
    if (is_name("not")) {
      Nest nest(*this);
      auto n = node<UnaryE>(next().line);
      n->op = "not";
      n->operand = parse_not();
      return n;
    }
    return parse_compare();
  }

  ExprP parse_compare() {
    int line = cur().line;
    ExprP first = parse_math1();
    // A chain stays one flat node: "1 < x < 5" has 1 as first and two pairs in rest. The tree does
    // not grow in height, so no Chain is needed here.
    std::vector<std::pair<std::string, ExprP>> rest;
    while (true) {
      std::string op;
      if (cur().type == Tok::Op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == ">" ||
           cur().text == "<=" || cur().text == ">=")) {
        op = next().text;
      } else if (skip_name("in")) {
        op = "in";
      } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        i_ += 2;
        op = "notin";
      } else {
        break;
      }
      rest.emplace_back(op, parse_math1());
    }
    if (rest.empty()) return first;
    auto n = node<CompareE>(line);
    n->first = std::move(first);
    n->rest = std::move(rest);
    // Kept in step with rest: codes[i] belongs to rest[i].
    for (const auto& r : n->rest) n->codes.push_back(cmp_op(r.first));
    return n;
  }

  ExprP binary(ExprP left, std::string op, ExprP right, int line) {
    auto n = node<BinE>(line);
    // Must come before the next line, which moves op away.
    n->code = bin_op(op);
    n->op = std::move(op);
    n->left = std::move(left);
    n->right = std::move(right);
    return n;
  }

  ExprP parse_math1() {
    ExprP left = parse_concat();
    Chain chain(*this);
    // Groups to the left: "1 - 2 - 3" is "(1 - 2) - 3", which is -4.
    while (is_op("+") || is_op("-")) {
      chain.link();
      int line = cur().line;
      std::string op = next().text;
      left = binary(std::move(left), op, parse_concat(), line);
    }
    return left;
  }

  ExprP parse_concat() {
    ExprP left = parse_math2();
    Chain chain(*this);
    // Sits between "+" and "*" in strength: "a ~ b + c" is "(a ~ b) + c", and "a ~ b * c" is "a ~
    // (b * c)".
    while (is_op("~")) {
      chain.link();
      int line = next().line;
      left = binary(std::move(left), "~", parse_math2(), line);
    }
    return left;
  }

  ExprP parse_math2() {
    ExprP left = parse_pow();
    Chain chain(*this);
    // "//" and "/" arrive as different tokens, so the order of these tests does not matter.
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      chain.link();
      int line = cur().line;
      std::string op = next().text;
      left = binary(std::move(left), op, parse_pow(), line);
    }
    return left;
  }

  ExprP parse_pow() {
    ExprP left = parse_unary();
    Chain chain(*this);
    // Also groups to the left, so "2 ** 3 ** 2" is 8 ** 2 = 64 and not 2 ** 9. A sign belongs to
    // its operand, which makes "-2 ** 2" equal to 4.
    while (is_op("**")) {
      chain.link();
      int line = next().line;
      left = binary(std::move(left), "**", parse_unary(), line);
    }
    return left;
  }

  ExprP parse_unary(bool with_filter = true) {
    // Parentheses, subscripts and call arguments come back through here when they hold an
    // expression, so this one guard limits their nesting too.
    Nest nest(*this);
    ExprP e;
    if (is_op("-") || is_op("+")) {
      auto n = node<UnaryE>(cur().line);
      n->op = next().text;
      // Filters are held back from the operand and applied to the signed value: "-x|abs" is
      // "(-x)|abs".
      n->operand = parse_unary(false);
      e = std::move(n);
    } else {
      e = parse_primary();
    }
    e = parse_postfix(std::move(e));
    // Applied to a single operand, so a filter or test binds tighter than the binary operators: "a
    // + b|upper" is "a + (b|upper)".
    if (with_filter) e = parse_filter_expr(std::move(e));
    return e;
  }

  ExprP parse_primary_postfix() { return parse_postfix(parse_primary()); }

  ExprP parse_primary() {
    const Token& tk = cur();
    int line = tk.line;
    if (tk.type == Tok::Name) {
      const std::string& n = tk.text;
      ++i_;
      // The constant names are taken before variables, so a variable called "true" or "none"
      // cannot be read by its plain name.
      if (n == "true" || n == "True" || n == "false" || n == "False") {
        auto lit = node<Literal>(line);
        lit->value = Value(Json(n == "true" || n == "True"));
        return lit;
      }
      if (n == "none" || n == "None") {
        auto lit = node<Literal>(line);
        lit->value = Value(Json(nullptr));
        return lit;
      }
      auto e = node<NameE>(line);
      e->name = n;
      // Counted for parse_block, which compares the counter around a block's body.
      if (n == "super") ++super_refs_;
      return e;
    }
    if (tk.type == Tok::String) {
      std::string s = next().text;
      while (cur().type == Tok::String) s += next().text;
      auto lit = node<Literal>(line);
      lit->value = Value(Json(std::move(s)));
      return lit;
    }
    if (tk.type == Tok::Int || tk.type == Tok::Float) {
      auto lit = node<Literal>(line);
      lit->value = Value(next().number);
      return lit;
    }
    if (skip_op("(")) {
      if (skip_op(")")) return fold(node<ListE>(line));
      // Parentheses around one expression leave no node behind; with commas inside they make the
      // same list node as square brackets.
      ExprP e = parse_tuple();
      expect_op(")");
      return e;
    }
    if (skip_op("[")) {
      auto list = node<ListE>(line);
      while (!is_op("]")) {
        if (!list->items.empty()) expect_op(",");
        if (is_op("]")) break;
        list->items.push_back(parse_expression());
      }
      expect_op("]");
      return fold(std::move(list));
    }
    if (skip_op("{")) {
      auto dict = node<DictE>(line);
      while (!is_op("}")) {
        if (!dict->items.empty()) expect_op(",");
        if (is_op("}")) break;
        // A key is a full expression, so in {a: 1} the key is the value of the variable a, not the
        // text "a".
        ExprP k = parse_expression();
        expect_op(":");
        dict->items.emplace_back(std::move(k), parse_expression());
      }
      expect_op("}");
      return fold(std::move(dict));
    }
    fail("unexpected '" + describe() + "'");
  }

  ExprP parse_postfix(ExprP e) {
    Chain chain(*this);
    while (true) {
      // Taken before looking for a link, so even a bare name costs one level while this runs, and
      // "a.b.c" costs three.
      chain.link();
      int line = cur().line;
      if (skip_op(".")) {
        auto a = node<AttrE>(line);
        a->obj = std::move(e);
        // A number after the point is a subscript: "x.0" becomes the same node as "x[0]".
        if (cur().type == Tok::Int) {
          auto item = node<ItemE>(line);
          item->obj = std::move(a->obj);
          auto lit = node<Literal>(line);
          lit->value = Value(next().number);
          item->key = std::move(lit);
          e = std::move(item);
          continue;
        }
        a->name = expect_name();
        // Needs the name, so it comes after expect_name.
        a->resolve();
        e = std::move(a);
      } else if (skip_op("[")) {
        ExprP start, stop, step;
        bool slice = false;
        // Left-out parts stay null: "x[::2]" has only a step. Without ":" an expression is
        // required, so a plain subscript has a key.
        if (!is_op(":")) start = parse_expression();
        if (skip_op(":")) {
          slice = true;
          if (!is_op("]") && !is_op(":")) stop = parse_expression();
          if (skip_op(":") && !is_op("]")) step = parse_expression();
        }
        expect_op("]");
        if (slice) {
          auto s = node<SliceE>(line);
          s->obj = std::move(e);
          s->start = std::move(start);
          s->stop = std::move(stop);
          s->step = std::move(step);
          e = std::move(s);
        } else {
          auto item = node<ItemE>(line);
          item->obj = std::move(e);
          item->key = std::move(start);
          e = std::move(item);
        }
      } else if (is_op("(")) {
        e = parse_call(std::move(e));
      } else {
        return e;
      }
    }
  }

  CallArgs parse_call_args() {
    CallArgs args;
    expect_op("(");
    while (!is_op(")")) {
      if (args.positional.size() + args.keywords.size()) expect_op(",");
      if (is_op(")")) break;
      // The lexer makes "==" one token, so "f(a == b)" is a positional argument and only a single
      // "=" marks a keyword.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string k = next().text;
        ++i_;
        args.keywords.emplace_back(k, parse_expression());
      } else {
        // Positional arguments must come before keywords.
        if (!args.keywords.empty()) fail("invalid syntax for function call expression");
        args.positional.push_back(parse_expression());
      }
    }
    expect_op(")");
    // Runs once the list is complete, because it depends on whether every argument is a literal.
    args.resolve();
    return args;
  }

  ExprP parse_call(ExprP fn) {
    auto c = node<CallE>(cur().line);
    c->fn = std::move(fn);
    c->args = parse_call_args();
    c->resolve();
    return c;
  }

  // Joins names such as "a.b" into one text, so the name of a filter or test may contain points.
  std::string dotted_name() {
    std::string n = expect_name();
    while (is_op(".") && peek().type == Tok::Name) {
      ++i_;
      n += "." + next().text;
    }
    return n;
  }

  // Wraps the expression from the inside out: in "x|f|g" the node of f is the input of g. A test
  // or a call may follow a filter in the same chain.
  ExprP parse_filter_expr(ExprP e) {
    Chain chain(*this);
    while (true) {
      chain.link();
      int line = cur().line;
      if (skip_op("|")) {
        auto f = node<FilterE>(line);
        f->input = std::move(e);
        f->name = dotted_name();
        f->resolve();
        if (is_op("(")) f->args = parse_call_args();
        e = std::move(f);
      } else if (is_name("is")) {
        ++i_;
        auto t = node<TestE>(line);
        t->input = std::move(e);
        t->negated = skip_name("not");
        t->name = dotted_name();
        if (is_op("(")) {
          t->args = parse_call_args();
        } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Int ||
                    cur().type == Tok::Float || is_op("[") || is_op("{")) &&
                   !(is_name("else") || is_name("or") || is_name("and"))) {
          if (is_name("is")) fail("You cannot chain multiple tests with is");
          // A bare argument is one primary with its postfixes: "x is divisibleby 3" passes 3, and
          // an operator after it applies to the result of the test.
          t->args.positional.push_back(parse_primary_postfix());
          t->args.resolve();
        }
        t->fn = find_test(t->name);
        e = std::move(t);
      } else if (is_op("(")) {
        // Reached after a filter or test, where the call applies to its result: "x|f(1)(2)" calls
        // what f gives with 2.
        e = parse_call(std::move(e));
      } else {
        return e;
      }
    }
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  int depth_ = 0;
  // Names `super` met, and includes and imports (whose templates see the scope they are
  // in): a block without any renders without making its super().
  int super_refs_ = 0;
  // The name and the compiled template are the caller's and must outlive the parser; blocks are
  // entered in the template while parsing goes on.
  const std::string& name_;
  Template::Compiled& out_;
};

}  // namespace

std::shared_ptr<const Template::Compiled> parse(const std::string& source, const std::string& name,
                                                const Options& opt, bool autoescape) {
  // If parsing throws, this half-filled object is released with its block table and the caller
  // never sees it.
  auto compiled = std::make_shared<Template::Compiled>();
  compiled->name = name;
  compiled->autoescape = autoescape;
  Parser p(tokenize(source, name, opt), name, *compiled);
  // Storing the body hands over the nodes without moving them in memory, so the pointers in the
  // block table stay good as long as the compiled template lives.
  compiled->body = p.parse_template();
  return compiled;
}

}  // namespace templates::detail
