// Loader, cache, error reports and the host side of the template engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/templates/environment.h"

namespace fs = std::filesystem;
using templates::Args;
using templates::Environment;
using templates::Options;
using templates::TemplateError;
using templates::TemplateNotFound;
using templates::TemplateSyntaxError;
using templates::Value;
using templates::Vars;

namespace {

// Gives each test an empty folder of its own, named by process id so that parallel runs don't
// meet. The template root is views, one level below dir_, which leaves room for a file that exists
// but lies outside the root.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv_templates_env_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "views" / "templates");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / "views" / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed when the statement ends and a
    // render right after it reads the full text.
    std::ofstream(p, std::ios::binary) << text;
  }
  Options options(bool reload = false) {
    Options o;
    o.folder = dir_ / "views";
    o.auto_reload = reload;
    return o;
  }

  fs::path dir_;
};

TEST_F(EnvironmentTest, LoadsByRelativeNameAndEscapesHtmlTemplatesOnly) {
  write("templates/page.j2", "<p>{{ v }}</p>");
  write("templates/plain.txt", "{{ v }}");
  Environment env(options());
  Vars vars{{"v", Value::from_string("<&>")}};
  // The same value and the same expression give different text: the name's ending decides whether
  // output is escaped.
  EXPECT_EQ(env.render("templates/page.j2", vars), "<p>&lt;&amp;&gt;</p>");
  EXPECT_EQ(env.render("templates/plain.txt", vars), "<&>");
}

TEST_F(EnvironmentTest, NamesNeverLeaveTheFolder) {
  // The file really exists where both climbing names lead: "templates/../../secret.j2" goes from
  // views/templates up to dir_. A loader that simply joined the paths would find it, so the
  // exception proves a refusal and not a missing file.
  std::ofstream(dir_ / "secret.j2") << "secret";
  Environment env(options());
  EXPECT_THROW(env.get_template("../secret.j2"), TemplateNotFound);
  EXPECT_THROW(env.get_template("templates/../../secret.j2"), TemplateNotFound);
  EXPECT_THROW(env.get_template("templates/missing.j2"), TemplateNotFound);
}

TEST_F(EnvironmentTest, CachesCompiledTemplatesAndReloadsChangedFilesInDebug) {
  write("templates/a.j2", "one");
  Environment cached(options(false)), reloading(options(true));
  EXPECT_EQ(cached.render("templates/a.j2", {}), "one");
  EXPECT_EQ(reloading.render("templates/a.j2", {}), "one");
  write("templates/a.j2", "two");
  fs::path p = dir_ / "views/templates/a.j2";
  // Both writes can fall within one tick of the file clock, and "one" and "two" have the same
  // size. Without moving the time on by 5 s, the change could go unnoticed and the test would fail
  // now and then.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  EXPECT_EQ(cached.render("templates/a.j2", {}), "one");
  EXPECT_EQ(reloading.render("templates/a.j2", {}), "two");
  EXPECT_EQ(cached.get_template("templates/a.j2").get() != nullptr, true);
}

TEST_F(EnvironmentTest, AutoReloadCanBeSwitchedOnLater) {
  write("templates/a.j2", "one");
  Environment env(options(false));
  EXPECT_EQ(env.render("templates/a.j2", {}), "one");
  // The template was compiled and cached while reloading was off. Switching it on has to cover
  // such entries too, not just templates loaded later.
  env.set_auto_reload(true);
  write("templates/a.j2", "two");
  fs::path p = dir_ / "views/templates/a.j2";
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  EXPECT_EQ(env.render("templates/a.j2", {}), "two");
}

TEST_F(EnvironmentTest, RunawayArithmeticIsRefused) {
  Environment env(options());
  // The first three leave the signed 64-bit range by little or much: 3037000500 squared is
  // 9223372037000250000, just above 9223372036854775807. The others ask for huge text or lists, or
  // for a width or precision that may not even fit an integer; "%*d" takes its width from an
  // argument, so it needs the same check at run time.
  for (const char* src : {"{{ 2 ** 64 }}", "{{ 9223372036854775807 + 1 }}", "{{ 3037000500 * 3037000500 }}",
                          "{{ 'x' * 100000000 }}", "{{ [1, 2] * 100000000 }}", "{{ '%9999999d'|format(1) }}",
                          "{{ '%99999999999999999999d'|format(1) }}", "{{ '%.99999999999999999999f'|format(1) }}",
                          "{{ '%*d'|format(99999999999999, 1) }}"})
    EXPECT_THROW(env.from_string(src, "x.j2")->render(), TemplateError) << src;
  // Results just inside the range must still work. (-2) ** 63 is the lowest 64-bit integer, whose
  // magnitude has no positive counterpart, so a check made on the absolute value would refuse it
  // wrongly.
  EXPECT_EQ(env.from_string("{{ 2 ** 62 }} {{ 3 ** 39 }} {{ (-2) ** 63 }}", "x.j2")->render(),
            "4611686018427387904 4052555153018976267 -9223372036854775808");
}

TEST_F(EnvironmentTest, SyntaxErrorsNameTemplateAndLine) {
  write("templates/bad.j2", "line1\nline2\n{% if x %}\n{% endfor %}\n");
  Environment env(options());
  try {
    env.get_template("templates/bad.j2");
    FAIL() << "no error";
  } catch (const TemplateSyntaxError& e) {
    EXPECT_EQ(e.template_name(), "templates/bad.j2");
    EXPECT_EQ(e.line(), 4);
    EXPECT_NE(std::string(e.what()).find("templates/bad.j2, line 4"), std::string::npos) << e.what();
  }
}

TEST_F(EnvironmentTest, RenderErrorsNameTheIncludedTemplateAndLine) {
  write("templates/outer.j2", "a\n{% include 'templates/inner.j2' %}");
  write("templates/inner.j2", "ok\n\n{{ 1 // zero }}");
  Environment env(options());
  try {
    env.render("templates/outer.j2", {{"zero", Value(Json(0))}});
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "templates/inner.j2");
    EXPECT_EQ(e.line(), 3);
  }
  write("templates/undef.j2", "\n{{ nope.attr }}");
  try {
    env.render("templates/undef.j2", {});
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.line(), 2);
    EXPECT_NE(e.message().find("'nope' is undefined"), std::string::npos) << e.what();
  }
}

TEST_F(EnvironmentTest, MissingTemplatesAreReportedWhereTheyAreUsed) {
  write("templates/child.j2", "{% extends 'templates/base.j2' %}");
  write("templates/inc.j2", "x\n\n{% include 'templates/gone.j2' %}");
  Environment env(options());
  for (const char* name : {"templates/child.j2", "templates/inc.j2"}) {
    try {
      env.render(name, {});
      FAIL() << "no error for " << name;
    } catch (const TemplateNotFound& e) {
      EXPECT_EQ(e.template_name(), name);
      EXPECT_EQ(e.line(), std::string(name) == "templates/inc.j2" ? 3 : 1);
      EXPECT_NE(e.message().find("not found"), std::string::npos);
    }
  }
}

TEST_F(EnvironmentTest, RenderValuesHideGlobalsAndStayWithTheirRender) {
  Environment env(options());
  env.set_global("debug", Value(Json(true)));
  env.set_global("site", Value::from_string("S"));
  // One compiled template is rendered twice. The first render's debug hides the global without
  // changing it, so the second prints True again, and its request must be gone, which prints as
  // "[]".
  auto t = env.from_string("{{ debug }} {{ site }} [{{ request }}]", "x.j2");
  EXPECT_EQ(t->render({{"debug", Value(Json(false))}, {"request", Value::from_string("r1")}}), "False S [r1]");
  EXPECT_EQ(t->render({}), "True S []");
}

class Point : public templates::Object {
 public:
  // An unknown name gives undefined instead of throwing, so "p.y is defined" can answer False.
  Value attr(std::string_view name) const override {
    if (name == "x") return Value(Json(3));
    if (name == "twice") return Value::function([](const Args& a) { return Value(Json(2 * a.positional.at(0).json().get<int>())); });
    return Value::undefined();
  }
};

TEST_F(EnvironmentTest, HostObjectsFunctionsAndFilters) {
  Environment env(options());
  // The piped value arrives as in and is not counted among the arguments, so index 0 is the first
  // one in the brackets. get() finds it by position or by the name "left": 'a'|wrap gives "(a)"
  // and 'b'|wrap(left='[') gives "[b)".
  env.set_filter("wrap", [](const Value& in, const Args& a) {
    std::string l = a.get(0, "left") ? a.get(0, "left")->str() : "(";
    return Value::from_string(l + in.str() + ")");
  });
  env.set_global("p", Value::object(std::make_shared<Point>()));
  auto t = env.from_string("{{ p.x }} {{ p.twice(4) }} {{ p.y is defined }} {{ 'a'|wrap }} {{ 'b'|wrap(left='[') }}", "x.j2");
  EXPECT_EQ(t->render(), "3 8 False (a) [b)");
  // Filters set after a template rendered reach it: new names, and builtins they replace.
  auto later = env.from_string("{{ 'a'|upper }} {{ 'a'|e }} {{ 'b'|shout }}", "y.j2");
  // from_string accepted the unknown filter "shout"; the error comes at the render. That is why
  // the same compiled template can work once the filter is set.
  EXPECT_THROW(later->render(), TemplateSyntaxError);
  env.set_filter("shout", [](const Value& in, const Args&) { return Value::from_string(in.str() + "!"); });
  EXPECT_EQ(later->render(), "A a b!");
  env.set_filter("upper", [](const Value& in, const Args&) { return Value::from_string("<" + in.str() + ">"); });
  env.set_filter("e", [](const Value&, const Args&) { return Value::from_string("e"); });
  // The new "upper" returns "<a>" as plain text, so it is escaped on printing. The replaced "e"
  // must be used as well, even though its name is that of the built-in escape filter.
  EXPECT_EQ(later->render(), "&lt;a&gt; e b!");
}

TEST_F(EnvironmentTest, RecordsMixDataAndFunctions) {
  Environment env(options());
  auto ctx = std::make_shared<templates::Record>();
  // set() can be chained, and a record takes plain data and functions side by side. When printed,
  // the entries come in the order they were set, with the function shown as <function>.
  ctx->set("base_url", Value::from_string("http://127.0.0.1:1"))
      .set("n", Value(Json(2)))
      .set("flash", Value::function([](const Args& a) { return Value::from_string("flashed " + a.positional.at(0).str()); }));
  // The name ends in .txt, so the quotes in the printed record stay as they are.
  auto t = env.from_string("{{ ctx.base_url }} {{ ctx['n'] + 1 }} {{ ctx.flash('x') }} {{ ctx.zz is defined }} {{ ctx }}", "x.txt");
  EXPECT_EQ(t->render({{"ctx", Value::object(ctx)}}), "http://127.0.0.1:1 3 flashed x False {'base_url': 'http://127.0.0.1:1', 'n': 2, 'flash': <function>}");
}

TEST_F(EnvironmentTest, BorrowedDataIsNotCopied) {
  Environment env(options());
  Json rows = Json::array();
  for (int i = 0; i < 3; ++i) rows.push_back({{"n", i}});
  auto t = env.from_string("{% for r in rows %}{{ r.n }}{% endfor %}", "x.j2");
  EXPECT_EQ(t->render({{"rows", Value::borrow(rows)}}), "012");
}

TEST_F(EnvironmentTest, ValuesThatOutliveTheirScopeStaySafe) {
  Environment env(options());
  auto t = env.from_string(
      "{% set ns = namespace() %}{% for v in [1, 2, 3] %}{% set ns.loop = loop %}"
      "{% macro m() %}{{ v }}{% endmacro %}{% set ns.m = m %}{% endfor %}{{ ns.loop.length }} {{ ns.loop.index }}",
      "x.j2");
  // The loop object is stored in the namespace in each pass, so after the loop it is the one of
  // the last pass: length 3 and index 3.
  EXPECT_EQ(t->render(), "3 3");
  auto late = env.from_string(
      "{% set ns = namespace() %}{% for v in [1] %}{% macro m() %}{{ v }}{% endmacro %}{% set ns.m = m %}{% endfor %}"
      "{{ ns.m() }}",
      "x.j2");
  // Here the stored macro is called after the loop that defined it and its v has ended. This has
  // to end in a TemplateError.
  EXPECT_THROW(late->render(), TemplateError);
}

TEST_F(EnvironmentTest, PrintedMacroCallsWriteWhatTheirValueWould) {
  // A printed call writes straight into the page; it must match printing the call's value,
  // also when the macro's template and the printing one escape differently.
  write("templates/m.txt", "{% macro m(v) %}<{{ v }}>{% endmacro %}");
  write("templates/m.j2", "{% macro m(v) %}<{{ v }}>{% endmacro %}");
  Environment env(options());
  for (std::string ext : {".j2", ".txt"})
    for (std::string lib : {"templates/m.txt", "templates/m.j2"}) {
      // The page name is built from both endings, as in templates/p_txt.j2 or templates/p_j2.txt,
      // so the four combinations get four names and no page cached for an earlier pair is used.
      std::string page = "templates/p_" + lib.substr(lib.find('.') + 1) + ext;
      // Left of the bar the call is printed directly, right of it through a variable. The '&'
      // shows any difference in escaping, such as "&amp;" against "&amp;amp;".
      write(page, "{% import '" + lib + "' as t %}{{ t.m('&') }}|{% set x = t.m('&') %}{{ x }}");
      std::string out = env.render(page, {});
      size_t bar = out.find('|');
      ASSERT_NE(bar, std::string::npos);
      // Two empty halves would be equal too, so the left one must hold some text.
      EXPECT_GT(bar, 0u) << page;
      EXPECT_EQ(out.substr(0, bar), out.substr(bar + 1)) << page << " " << lib;
    }
}

TEST_F(EnvironmentTest, NumbersPrintRoundAndFormatAsTheReferenceConversions) {
  // Random doubles of many magnitudes, decimal ties and their neighbours, against
  // pyvalue's conversions and printf.
  Json vals = {1e-4, 9.9999e-5, 0.00012345, 999999999.5, 1e9, 0.1 + 0.2, 1.0 / 3, 100.0, 1e15, 1e16, -0.0, 0.0, 5e-324};
  // A constant start value gives the same numbers in each run, so a failure can be repeated.
  uint64_t state = 7;
  for (int i = 0; i < 4000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift leaves 53 bits, as many as a double holds exactly, and the division maps them to 0
    // up to but not including 1.
    double m = static_cast<double>(state >> 11) / 9007199254740992.0;
    // Odd i gives negative values. The exponent runs from -12 to 17; the cast to int comes before
    // the subtraction, which would wrap round in unsigned arithmetic.
    double v = (i % 2 ? -m : m) * std::pow(10.0, static_cast<int>((state >> 5) % 30) - 12);
    // Puts a 5 just behind the last digit kept: i = 2 gives 2.5 / 100 = 0.025, halfway between
    // 0.02 and 0.03.
    double tie = (static_cast<double>(i) + 0.5) / std::pow(10.0, i % 4);
    // The neighbours lie one representable step to each side of the tie, where rounding has to go
    // different ways. Eighths such as 0.125 are exact in binary and so are true ties at two
    // digits.
    for (double x : {v, tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300), i / 8.0}) vals.push_back(x);
  }
  Environment env(options());
  auto t = env.from_string(
      "{% for v in vals %}{{ v }} {{ v|round(2) }} {{ v|round }} {{ v|round(5) }} "
      "{{ '%.2f %f %.0f %.4f'|format(v, v, v, v) }}\n{% endfor %}",
      "x.txt");
  std::string ours = t->render({{"vals", Value::borrow(vals)}});
  std::string expected;
  for (const auto& j : vals) {
    double v = j.get<double>();
    // The values stay below 1e17, so four numbers fit easily. A value like 1e300 would need over
    // 300 characters for each and be cut short by snprintf.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f %f %.0f %.4f", v, v, v, v);
    expected += pyvalue::repr_float(v) + " " + pyvalue::repr_float(pyvalue::round_to(v, 2)) + " " +
                pyvalue::repr_float(pyvalue::round_to(v, 0)) + " " + pyvalue::repr_float(pyvalue::round_to(v, 5)) +
                " " + buf + "\n";
  }
  std::istringstream a(ours), b(expected);
  std::string got, want;
  // One line for each value, in the same order as vals, so a failure names the number that caused
  // it and not two very long texts.
  for (const auto& v : vals) {
    std::getline(a, got);
    std::getline(b, want);
    ASSERT_EQ(got, want) << "value " << v.dump();
  }
}

// tojson writes its text directly: the same as JSON text with sorted keys and ASCII
// escapes, HTML characters then replaced, which is what it printed when built that way.
TEST_F(EnvironmentTest, TojsonWritesSortedAsciiJsonSafeInHtml) {
  // Replacing character by character is enough, because none of these four characters belongs to
  // JSON's own syntax: they can occur only inside strings.
  auto reference = [](const Json& j, int indent) {
    json_text::Options o;
    o.sort_keys = true;
    o.indent = indent;
    std::string out;
    for (char c : json_text::dumps(j, o)) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        case '\'': out += "\\u0027"; break;
        default: out.push_back(c);
      }
    }
    return out;
  };
  // The strings cover control characters and UTF-8 of two, three and four bytes. 9007199254740993
  // is 2 to the 53rd plus 1 and would become ...992 if it passed through a double.
  const Json values[] = {
      Json::parse(R"({"b": [1, 2.5, -0.0, 1e300, true, null], "a": {"z": "</script>", "y": "it's & more"}, "c": {}, "d": []})"),
      Json("\x01\x1f\x7f\t\n\r\b\f\"\\ caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
      Json("cut \xc3 \xe2\x82 \xf0\x9f\x98 \xff end"),  // broken UTF-8
      Json(std::nan("")), Json(-INFINITY), Json(9007199254740993ULL), Json(-42),
      Json::parse(R"([[], {}, [{"k": [1, {"x": "<>"}]}]])"),
  };
  Environment env(options());
  auto one_line = env.from_string("{{ v|tojson }}", "t.j2");
  auto indented = env.from_string("{{ v|tojson(indent=2) }}", "t.j2");
  // Here the text passes through a variable first. It must still count as markup when printed,
  // otherwise its quotes would be escaped.
  auto kept = env.from_string("{% set t = v|tojson %}{{ t }}", "t.j2");
  for (const Json& v : values) {
    Vars vars{{"v", Value::borrow(v)}};
    EXPECT_EQ(one_line->render(vars), reference(v, -1)) << v.dump();
    EXPECT_EQ(indented->render(vars), reference(v, 2)) << v.dump();
    EXPECT_EQ(kept->render(vars), reference(v, -1)) << v.dump();
  }
  // Lists made by filters print as the lists they stand for.
  Json rows = Json::parse(R"([{"n": "b", "q": 2}, {"n": "a", "q": 1}])");
  Vars vars{{"rows", Value::borrow(rows)}};
  EXPECT_EQ(env.from_string("{{ rows|sort(attribute='n')|tojson }}", "t.j2")->render(vars),
            R"([{"n": "a", "q": 1}, {"n": "b", "q": 2}])");
  // A dict written in the template prints what the dict it builds prints, whatever its
  // values are (a repeated key keeps its last value, in its first place's order).
  auto printed = env.from_string(
      "{{ {'z': rows|map(attribute='q')|list, 'a': missing, 'f': range, 'a': '<b>'|safe, 'n': none, 'r': rows[0]}|tojson }}",
      "t.j2");
  auto built = env.from_string(
      "{% set d = {'z': rows|map(attribute='q')|list, 'a': missing, 'f': range, 'a': '<b>'|safe, 'n': none, 'r': rows[0]} %}"
      "{{ d|tojson }}",
      "t.j2");
  EXPECT_EQ(printed->render(vars), built->render(vars));
  // The undefined 'a' does no harm, as the later '<b>' takes its key. The mapped list keeps the
  // row order, hence [2, 1].
  EXPECT_EQ(printed->render(vars),
            R"({"a": "\u003cb\u003e", "f": "\u003cfunction\u003e", "n": null, "r": {"n": "b", "q": 2}, "z": [2, 1]})");
  // Without a later value to replace it, an undefined value is refused.
  EXPECT_THROW(env.from_string("{{ missing|tojson }}", "t.j2")->render(vars), TemplateError);
}

TEST_F(EnvironmentTest, RecursiveIncludesStopWithAnError) {
  write("templates/loop.j2", "{% include 'templates/loop.j2' %}");
  Environment env(options());
  // The template includes itself with no condition, so nothing but a limit on the depth can end
  // it.
  EXPECT_THROW(env.render("templates/loop.j2", {}), TemplateError);
}

}  // namespace

TEST_F(EnvironmentTest, EndlessRecursionIsATemplateErrorNotACrash) {
  Environment env(options());
  // A block inside a block of the same name is refused when compiled, as by Jinja2.
  EXPECT_THROW(env.from_string("{% block a %}{% block a %}x{% endblock %}{% endblock %}", "x.j2"),
               TemplateSyntaxError);
  // Two ways to recurse without end: a macro that calls itself in a printed expression, and one
  // that does so through a call block. Both need the limit.
  for (const char* src : {"{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}",
                          "{% macro m(n) %}{% call m(n) %}{% endcall %}{% endmacro %}{{ m(1) }}"})
    EXPECT_THROW(env.from_string(src, "x.j2")->render(), TemplateError) << src;
  // Bounded recursion keeps working.
  EXPECT_EQ(env.from_string("{% macro m(n) %}{% if n > 0 %}{{ n }}{{ m(n - 1) }}{% endif %}{% endmacro %}{{ m(150) }}", "x.j2")
                ->render()
                .substr(0, 9),
            "150149148");
}

TEST_F(EnvironmentTest, DeepNestingIsASyntaxErrorNotAStackOverflow) {
  Environment env(options());
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Template files of about 60 KB, each nested far past any real page.
  const std::vector<std::string> deep = {
      "{{ " + repeat("(", 32000) + "1" + repeat(")", 32000) + " }}",
      repeat("{% if 1 %}", 3000) + "x" + repeat("{% endif %}", 3000),
      "{{ " + repeat("[", 20000) + repeat("]", 20000) + " }}",
      "{{ " + repeat("not ", 15000) + "1 }}",
      "{{ " + repeat("-", 30000) + "1 }}",
      "{{ " + repeat("1 if 1 else ", 5000) + "1 }}",
      "{{ 1" + repeat(" + 1", 15000) + " }}",
      "{{ x" + repeat("|e", 20000) + " }}",
      "{{ x" + repeat(".a", 20000) + " }}",
      "{{ " + repeat("f(", 20000) + repeat(")", 20000) + " }}",
  };
  // The chains of " + 1", "|e" and ".a" hold no brackets, yet each link can add a level to the
  // parsed tree, so they need the bound as well. from_string alone must throw; nothing is
  // rendered.
  for (const auto& src : deep) {
    // Only the first 30 characters are shown, so a failure doesn't print a source of tens of
    // kilobytes.
    SCOPED_TRACE(src.substr(0, 30));
    try {
      env.from_string(src, "deep.j2");
      ADD_FAILURE() << "compiled";
    } catch (const TemplateSyntaxError& e) {
      EXPECT_NE(std::string(e.what()).find("deep.j2, line 1: template nested too deeply"), std::string::npos) << e.what();
    }
  }
  // Real pages nest a few levels: well within the bound.
  EXPECT_EQ(env.from_string("{{ " + repeat("(", 60) + "1" + repeat(")", 60) + " }}" + repeat("{% if 1 %}", 60) + "x" +
                                repeat("{% endif %}", 60) + "{{ 1" + repeat(" + 1", 60) + " }}",
                            "ok.j2")
                ->render(),
            "1x61");
}
