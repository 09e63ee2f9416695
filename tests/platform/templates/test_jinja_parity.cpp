// Renders a table of snippets with our engine and with Python's Jinja2 (same data, block
// trimming, left-stripping and autoescaping) and requires the same text from both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/pyvalue.h"
#include "platform/templates/environment.h"

namespace fs = std::filesystem;
using templates::Args;
using templates::Value;

namespace {

// An aggregate filled by position: most rows of the table give just a name and a source and leave
// the rest to the defaults. A new member belongs at the end and needs a default, since one put in
// between would shift the values of rows that give data or files.
struct Case {
  // Used in failure messages alone, so it should be unique and tell what the snippet shows.
  // Nothing looks a case up by it.
  const char* name;
  // Written as snippet.j2 for both engines. An entry of files with that same name would replace it
  // on both sides. In the C++ literals "\n" is a real line feed in the template, while "\\n"
  // reaches the template as a backslash and an n, for its own string escapes.
  std::string source;
  // The text of a JSON object whose keys are laid over kData. The default adds nothing. Just the
  // pointer is stored, so the text has to live as long as the table: a literal does, and
  // number_sweep() keeps its text in a static string for that reason.
  const char* data = "{}";
  // Further templates as pairs of name and text, for include, import and extends. They are written
  // beside the snippet, so names are plain file names: render_ours makes no subfolders, and a
  // write into a folder that doesn't exist would leave no file and no error there.
  std::vector<std::pair<std::string, std::string>> files = {};
};

// Shared by the cases, so a change here reaches many of them. Several values are chosen to tell
// similar things apart. d has a key "items", so d['items'] gives "key" while d.items() calls the
// method. rows goes x, y by n but y, x by q, so sorting by the wrong attribute shows. items is
// unsorted, and html holds the characters that escaping changes. Names such as missing and title
// must stay absent, since cases depend on their being undefined.
const Json kData = Json::parse(R"({
  "name": "Ada", "html": "<b>&'\"", "n": 7, "x": 2.5, "f": 1.0, "neg": -3, "big": 1e16,
  "small": 0.00001, "t": true, "no": false, "nothing": null, "empty": "", "zero": 0,
  "items": [3, 1, 2], "words": ["b", "A", "c"], "nested": [[1, "a"], [2, "b"]],
  "d": {"b": 2, "a": 1, "items": "key"}, "rows": [{"n": "x", "q": 2}, {"n": "y", "q": 1}],
  "text": "  Hello World  ", "num_text": " 42 ", "float_text": "3.75", "uni": "h\u00e9llo"
})");

// Doubles of many magnitudes, for the number formatting paths.
const char* number_sweep() {
  // Built on the first call and then kept. It must be static: the caller gets a bare pointer into
  // this string and stores it in the table.
  static const std::string data = [] {
    // Picked by hand for known edges. 0.125 is an exact tie at two digits and goes to the even
    // 0.12. 2.675 is stored slightly below its decimal value, so rounding to two digits gives 2.67
    // and not 2.68. 1e16 and 1e-5 are where Python starts to print an exponent, and -0.0 has to
    // keep its sign.
    Json vals = {0.125, 2.675, 1.005, 0.5, -0.5, 1e16, 1e-5, 123456789.125, -0.0, 0.045, 99.995};
    // A constant start makes the 300 numbers the same in each run, so a mismatch can be repeated
    // and looked into.
    uint64_t state = 12345;
    for (int i = 0; i < 300; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The 53 bits left by the shift fit a double exactly; divided by 2 to the 53rd they give a
      // number from 0 up to but not including 1.
      double mantissa = static_cast<double>(state >> 11) / 9007199254740992.0;
      // The remainder is 0 to 18, so the exponent runs from -6 to 12. The cast has to come before
      // the subtraction: in unsigned arithmetic 0 - 6 would wrap to a huge number.
      int exponent = static_cast<int>((state >> 3) % 19) - 6;
      // Signs alternate, odd i being negative, which matters for round with 'floor' and for the
      // truncation done by "%d". Magnitudes stay below 1e12, so the whole part fits a 64-bit
      // integer.
      vals.push_back((i % 2 ? -1 : 1) * mantissa * std::pow(10.0, exponent));
    }
    // The numbers travel as JSON text under the single key "vals", the form Case::data needs, and
    // are parsed again before they reach either engine. Both therefore start from the same digits.
    return Json{{"vals", vals}}.dump();
  }();
  return data.c_str();
}

// The table is built on the first call and shared by reference. reference_results() and the test
// both walk it from the front, and result i belongs to row i, so the order must not change between
// the two walks. Being local to the function, it is also not built before kData, which the other
// functions here need, but on demand.
const std::vector<Case>& cases() {
  // No row states its expected text; that comes from Jinja2 at run time. A new case therefore
  // needs just a source and perhaps data or files. Whether a row counts as a failure case is also
  // decided by what Jinja2 does with it and not by its place: "cycle without items" stands among
  // the normal rows although Jinja2 refuses to cycle through nothing.
  static const std::vector<Case> table = {
      // literals and printing
      {"literals", "{{ 1 }} {{ 1.0 }} {{ 1.5e3 }} {{ 'a' }} {{ \"b\" }} {{ true }} {{ none }} {{ False }}"},
      {"numbers", "{{ n }} {{ x }} {{ f }} {{ big }} {{ small }} {{ neg }} {{ 10 / 4 }} {{ 10 / 5 }}"},
      {"containers", "{{ items }} {{ words }} {{ d }} {{ [1, 'a', none, true] }} {{ {'k': 1.0} }}"},
      {"undefined prints empty", "[{{ missing }}][{{ d.missing }}][{{ items[10] }}]"},
      {"undefined is false", "{% if missing %}yes{% else %}no{% endif %}{% if not missing %}!{% endif %}"},
      // lookup
      {"attribute and subscript", "{{ d.a }} {{ d['b'] }} {{ items[0] }} {{ items[-1] }} {{ rows[1].n }} {{ nested[0][1] }}"},
      {"method wins over key for dot", "{{ d['items'] }} {% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}"},
      {"dict get and keys", "{{ d.get('a') }} {{ d.get('zz', 'dflt') }} {{ d.get('zz') }} {{ d.keys()|list }} {{ d.values()|list }}"},
      {"string methods",
       "{{ text.strip() }}|{{ name.upper() }}|{{ name.lower() }}|{{ name.startswith('A') }}|{{ 'a,b'.split(',') }}|"
       "{{ 'x-y'.replace('-', '+') }}|{{ ', '.join(words) }}|{{ 'hello world'.title() }}"},
      {"slices", "{{ items[1:] }} {{ items[:2] }} {{ items[::-1] }} {{ name[1:3] }}"},
      // operators
      {"arithmetic", "{{ 1 + 2 }} {{ 7 - 10 }} {{ 3 * 4 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 1 + 2.0 }} {{ 2 * 3 + 4 }} {{ (2 + 3) * 4 }}"},
      {"string ops", "{{ 'ab' + 'cd' }} {{ 'ab' * 3 }} {{ items + [9] }} {{ n ~ '!' ~ x }} {{ '%s-%d' % ('a', 5) }} {{ '%.2f' % x }}"},
      {"comparisons", "{{ 1 < 2 }} {{ 2 <= 1 }} {{ n == 7 }} {{ n != 7 }} {{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ 1 < n < 10 }} {{ t == 1 }}"},
      {"in and not in", "{{ 2 in items }} {{ 5 not in items }} {{ 'ell' in 'hello' }} {{ 'a' in d }} {{ 'zz' in d }}"},
      {"logic", "{{ 0 or 'x' }} {{ 1 and 'y' }} {{ none or empty or 'z' }} {{ not t }} {{ t and no }} {{ n > 3 and n < 9 }}"},
      {"inline if", "{{ 'yes' if t else 'no' }} {{ 'a' if no else 'b' if n else 'c' }} [{{ 'x' if no }}]"},
      {"unary and filter precedence", "{{ -n }} {{ -2|abs }} {{ not no and t }} {{ -x + 1 }}"},
      // tests
      {"tests",
       "{{ missing is defined }} {{ n is defined }} {{ missing is undefined }} {{ nothing is none }} {{ n is number }} "
       "{{ name is string }} {{ d is mapping }} {{ items is iterable }} {{ n is odd }} {{ n is even }} "
       "{{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ n is not none }} {{ t is true }} {{ 1 is integer }} "
       "{{ x is float }} {{ n is eq 7 }} {{ 3 is gt 2 }} {{ 2 is in items }} {{ html|e is escaped }}"},
      {"defined attribute", "{{ d.a is defined }} {{ d.zz is defined }} {{ rows[0].q is defined }}"},
      // calls
      {"global call with keywords", "{{ shout('hi') }} {{ shout('hi', suffix='?') }} {{ shout(name, '.') }}"},
      // filters
      {"escape and safe", "{{ html }} {{ html|e }} {{ html|escape }} {{ html|safe }} {{ html|e|e }} {{ '<i>'|safe ~ html }}"},
      {"default", "[{{ missing|default('dflt') }}][{{ missing|d('x') }}][{{ empty|default('e') }}][{{ empty|default('e', true) }}][{{ nothing|default('n') }}][{{ missing|default }}]"},
      {"tojson", "{{ d|tojson }} {{ html|tojson }} {{ items|tojson }} {{ [1.0, none, true, 'x']|tojson }} {{ uni|tojson }}"},
      {"tojson indent", "{{ rows|tojson(indent=2) }}"},
      {"length and count", "{{ items|length }} {{ name|count }} {{ d|length }} {{ missing|length }} {{ uni|length }}"},
      {"join", "{{ items|join }} {{ items|join(', ') }} {{ rows|join('/', attribute='n') }} {{ [html, 'x']|join(' ') }}"},
      {"case filters", "{{ name|lower }} {{ name|upper }} {{ 'hello wORLD-foo (bar)'|title }} {{ 'hELLO world'|capitalize }} {{ html|upper }}"},
      {"trim and replace", "[{{ text|trim }}][{{ 'xxhixx'|trim('x') }}][{{ name|replace('a', 'o') }}][{{ 'aaa'|replace('a', 'b', 2) }}][{{ html|replace('<', '[') }}]"},
      {"round", "{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ 5|round }} {{ 1234|round(-2) }} {{ x|round(1) }}"},
      {"int and float", "{{ num_text|int }} {{ float_text|int }} {{ 'abc'|int }} {{ 'abc'|int(5) }} {{ x|int }} {{ '3.5'|float }} {{ 'x'|float }} {{ n|float }} {{ t|int }} {{ nothing|int }} {{ 'ff'|int(base=16) }}"},
      {"string filter", "{{ n|string }} {{ x|string ~ '!' }} {{ nothing|string }} {{ (html|safe|string) }}"},
      {"first last list", "{{ items|first }} {{ items|last }} {{ name|first }} {{ name|list }} {{ d|list }} {{ d|first }} [{{ []|first }}]"},
      {"sort", "{{ items|sort }} {{ items|sort(reverse=true) }} {{ words|sort }} {{ words|sort(case_sensitive=true) }} {% for r in rows|sort(attribute='q') %}{{ r.n }}{% endfor %}"},
      {"items filter", "{% for k, v in d|items %}{{ k }}:{{ v }} {% endfor %}{{ missing|items|list }}"},
      {"format filter", "{{ '%s and %s'|format('a', 'b') }} {{ '%05.1f|%-4d|%x'|format(x, n, 255) }} {{ '%(a)s-%(b)s'|format(a=1, b=2) }} {{ '%s'|format(html) }} {{ '%r'|format(name) }}"},
      {"filter chain with args", "{{ words|sort|join('-')|upper }} {{ rows|length + 1 }}"},
      // statements
      {"if elif else", "{% for v in [1, 2, 3] %}{% if v == 1 %}one{% elif v == 2 %}two{% else %}many{% endif %} {% endfor %}"},
      {"for loop vars",
       "{% for w in words %}{{ loop.index }}/{{ loop.index0 }}/{{ loop.revindex }}/{{ loop.length }}"
       "{% if loop.first %}F{% endif %}{% if loop.last %}L{% endif %}{{ loop.cycle('o', 'e') }} {% endfor %}"},
      {"for else and filter", "{% for v in [] %}x{% else %}empty{% endfor %} {% for v in items if v > 1 %}{{ v }}{{ loop.length }}{% endfor %}"},
      {"for over dict and string", "{% for k in d %}{{ k }}{% endfor %} {% for c in 'abc' %}{{ c }}.{% endfor %} {% for a, b in nested %}{{ a }}{{ b }}{% endfor %}"},
      {"for over undefined", "[{% for v in missing %}x{% endfor %}]"},
      {"nested loops", "{% for r in rows %}{% for k, v in r.items() %}{{ loop.index }}{{ k }}{{ v }}{% endfor %}|{% endfor %}"},
      {"set", "{% set a = 5 %}{% set b, c = 1, 2 %}{{ a + b + c }} {% set s = name ~ '!' %}{{ s }}"},
      {"set scope in loop", "{% set total = 1 %}{% for v in items %}{% set total = v %}{% endfor %}{{ total }}"},
      {"set in loop body lasts one iteration", "{% set x = 'o' %}{% for v in [1, 2, 3] %}{{ x }}{% set x = v %}{{ x }};{% endfor %}{{ x }} {% for v in items %}{{ y|default('u') }}{% set y = v %}{% endfor %}"},
      {"set in if and macro", "{% if t %}{% set z = 5 %}{% endif %}{{ z }} {% macro m() %}{% set q = 1 %}{{ q }}{% endmacro %}{{ m() }}[{{ q }}]"},
      {"macro does not see caller locals", "{% macro m() %}[{{ v }}]{% endmacro %}{% for v in items %}{{ m() }}{% endfor %}"},
      {"include inside macro sees arguments", "{% macro m(v) %}{% include 'i.j2' %}{% endmacro %}{{ m('arg') }}", "{}", {{"i.j2", "<{{ v }}>"}}},
      {"block sees parent top level set", "{% extends 'b.j2' %}{% block a %}{{ top }}{% endblock %}", "{}", {{"b.j2", "{% set top = 'T' %}[{% block a %}{% endblock %}]"}}},
      {"shadowing in nested loops", "{% for v in [1, 2] %}{% for v in 'ab' %}{{ v }}{% endfor %}{{ v }}{% endfor %}"},
      {"set block", "{% set block %}<i>{{ html }}</i>{% endset %}{{ block }}"},
      {"macro", "{% macro row(label, value='-') %}<td>{{ label }}={{ value }}</td>{% endmacro %}{{ row('a') }}{{ row(html, value=2) }}{{ row('c', 3) }}"},
      {"macro varargs kwargs", "{% macro m(a) %}{{ a }}{{ varargs|list }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k='v') }}"},
      {"macro output is safe", "{% macro b() %}<b>{{ html }}</b>{% endmacro %}{{ b() }}{{ b()|e }}{{ b() ~ '<' }}"},
      {"call block", "{% macro box(title) %}<div title=\"{{ title }}\">{{ caller() }}</div>{% endmacro %}{% call box(html) %}inner {{ name }}{% endcall %}"},
      {"call block with arguments", "{% macro each(xs) %}{% for x in xs %}{{ caller(x, loop.index) }}{% endfor %}{% endmacro %}{% call(v, i) each(items) %}[{{ i }}:{{ v }}]{% endcall %}"},
      {"filter block", "{% filter upper %}hello {{ name }}{% endfilter %} {% filter replace('a', 'o')|title %}banana {{ html }}{% endfilter %}"},
      {"do statement", "a{% do shout('x') %}b{% do 1 + 2 %}c"},
      {"raw", "{% raw %}{{ not parsed }} {% if %}{% endraw %}"},
      {"comments", "a{# a comment #}b{# multi\nline #}c"},
      {"with", "{% with a = 1, b = name %}{{ a }}{{ b }}{% endwith %}[{{ a }}]"},
      // whitespace control
      {"trim blocks", "{% if t %}\nyes\n{% endif %}\nafter\n"},
      {"lstrip blocks", "<ul>\n    {% for v in items %}\n    <li>{{ v }}</li>\n    {% endfor %}\n</ul>\n"},
      {"minus strips", "a   {%- if t -%}   b   {%- endif -%}   c {{- n -}} d  {{ n }}  e"},
      {"plus keeps", "x\n    {%+ if t %}y{% endif +%}\nz"},
      {"comment whitespace", "a\n  {# note #}\nb {#- x -#} c"},
      {"variable tags not lstripped", "  {{ n }}\n  {% if t %}{{ n }}{% endif %}\n"},
      {"inline blocks", "items: {% for v in items %}{{ v }}{% if not loop.last %}, {% endif %}{% endfor %}\n"},
      {"raw whitespace", "a\n  {% raw %}\n{{ x }}\n  {% endraw %}\nb"},
      {"trailing newline dropped", "line\n\n"},
      {"crlf", "a\r\n{% if t %}\r\nb\r\n{% endif %}\r\nc"},
      {"nested indented blocks",
       "<div>\n  {% if t %}\n    {% for v in items %}\n      {% if v > 1 %}\n      <p>{{ v }}</p>\n      {% endif %}\n    {% endfor %}\n  {% endif %}\n</div>\n"},
      {"minus on raw and set block", "a\n{%- raw -%}\n  {{ x }}  \n{%- endraw -%}\nb {% set s -%}\n  v  \n{%- endset %}[{{ s }}]"},
      {"macro body trimming", "{% macro li(v) %}\n  <li>{{ v }}</li>\n{% endmacro %}\n<ul>\n{% for v in items %}\n{{ li(v) }}\n{% endfor %}\n</ul>"},
      {"tabs before tag", "x\n\t \t{% if t %}y{% endif %}\n"},
      {"text before tag on line", "x {% if t %}y{% endif %}\nz"},
      {"comment at start", "{# c #}\nfirst\n   {# c2 #}\nsecond"},
      {"minus var end", "a {{- n }} b {{ n -}}\n\n c"},
      // escaping
      {"escape contexts", "<a href=\"{{ html }}\">{{ d }}</a>{{ words }}{{ 'a&b' ~ html }}{{ nothing }}"},
      {"concat with safe", "{{ html|safe ~ html }} {{ '<' ~ (html|safe) }}"},
      {"format with escaping", "{{ '<p>%s</p>'|safe|format(html) }}"},
      {"string escapes", "{{ 'a\\nb' }} {{ \"it's\" }} {{ 'tab\\there' }} {{ '\\u00e9' }} {{ 'x' 'y' }}"},
      {"dict literal nesting", "{{ {'a': {'b': [1, 2]}} }} {{ {'a': 1}['a'] }} {{ {'k': 'v'}.k }}"},
      {"none and bool printing", "{{ [none, true, false] }} {{ {'a': none} }} {{ nothing ~ '' }} {{ t ~ no }}"},
      {"float forms", "{{ 0.1 + 0.2 }} {{ 1 / 3 }} {{ 1e-7 }} {{ 2.0 * 3 }} {{ 10 // 2.5 }} {{ -0.0 }} {{ 1e300 * 1e10 }}"},
      {"int and float mixing", "{{ 3 + true }} {{ 7 % 2.5 }} {{ 2 ** -1 }} {{ 2 ** 0.5 }}"},
      {"comparison of lists", "{{ [1, 2] < [1, 3] }} {{ [1] == [1.0] }} {{ 'b' > 'abc' }} {{ none == none }} {{ missing == missing }}"},
      {"undefined in operations", "{{ missing is none }} {{ missing ~ 'x' }} {{ missing|length }} {{ missing|list }} {{ missing|default(n) + 1 }}"},
      {"default of none and false", "{{ nothing|default('d') }} {{ no|default('d') }} {{ no|default('d', true) }} {{ zero|d(5, true) }}"},
      {"loop in loop with parent", "{% for a in [1, 2] %}{% set outer = loop %}{% for b in 'xy' %}{{ outer.index }}{{ loop.index }}{{ b }} {% endfor %}{% endfor %}"},
      {"previtem nextitem", "{% for v in items %}{{ loop.previtem|default('-') }}{{ v }}{{ loop.nextitem|default('-') }} {% endfor %}"},
      {"for with tuple parens", "{% for (a, b) in nested %}{{ a }}-{{ b }} {% endfor %}"},
      {"if with complex conditions", "{% if n > 5 and (name == 'Ada' or no) and not missing %}ok{% endif %}{% if items and items|length > 2 %}!{% endif %}"},
      {"join of numbers and markup", "{{ [1, 2.5, none]|join('|') }} {{ words|join('<br>') }}"},
      {"replace with markup arg", "{{ name|replace('A', '<b>A</b>'|safe) }} {{ html|replace('b', 'i') }}"},
      {"sort stable and dicts", "{{ [3, 1, 2, 1]|sort }} {{ ['b', 'B', 'a']|sort }} {{ rows|sort(attribute='n', reverse=true)|first }}"},
      {"title edge cases", "{{ 'hello-world foo_bar x.y'|title }} {{ \"it's ok\"|title }} {{ ''|title }} {{ '  a  b'|capitalize }}"},
      {"trim unicode", "[{{ '\\u00a0 x \\t'|trim }}]"},
      {"int filter edge", "{{ '1_000'|int }} {{ '-12'|int }} {{ '+5'|int }} {{ ' 3.9 '|int }} {{ '0x1A'|int(0, 16) }} {{ 1e3|int }} {{ '12abc'|int(-1) }}"},
      {"int filter base prefixes", "{{ '0b11'|int(0, 2) }} {{ '-0B101'|int(base=2) }} {{ '0o17'|int(base=8) }} {{ ' 0O7 '|int(0, 8) }} {{ '0x1f'|int(0, 16) }} {{ '0b2'|int(9, 2) }}"},
      {"float filter edge", "{{ '1e3'|float }} {{ ' -2.5 '|float }} {{ 'inf'|float }} {{ 'nan'|float }} {{ none|float }} {{ '1_0.5'|float }}"},
      {"round edge", "{{ 0.5|round }} {{ 1.5|round }} {{ -2.5|round }} {{ 2.345|round(2) }} {{ 1.005|round(2) }} {{ 15|round(-1) }} {{ 25|round(-1) }} {{ -1.5|round(0, 'ceil') }}"},
      {"format edge", "{{ '%5s|%-5s|%.1s'|format('ab', 'cd', 'xyz') }} {{ '%+d % d %03d'|format(5, 5, 5) }} {{ '%e %g %G'|format(12345.678, 0.0001, 1e20) }} {{ '%%'|format() }} {{ '%c%c'|format(72, 105) }}"},
      {"modulo formatting", "{{ '%s' % name }} {{ '%d%%' % 50 }} {{ '%(a)s' % {'a': 1} }} {{ '%.3f' % 2 }}"},
      {"length of markup", "{{ (html|e)|length }} {{ html|length }}"},
      {"string of list", "{{ items|string }} {{ d|string }} {{ [html]|string }}"},
      {"tojson special", "{{ {'b': [1, {'z': 1, 'a': 2}], 'a': 'x'}|tojson }} {{ 'a\\\"b\\n'|tojson }} {{ 1.0|tojson }} {{ 1e16|tojson }}"},
      {"first and last of dict and text", "{{ d|last }} {{ uni|first }} {{ uni|last }} {{ uni|upper }} {{ uni|list }}"},
      {"items on nested", "{% for k, v in rows[0]|items %}{{ k }}{{ v }}{% endfor %}"},
      {"set multiple and reuse", "{% set a = [1, 2] %}{% set a = a + [3] %}{{ a }}{% set x, y = a[0], a[-1] %}{{ x }}{{ y }}"},
      {"macro calls macro and defaults from args", "{% macro inner(v) %}[{{ v }}]{% endmacro %}{% macro outer(a, b=a * 2) %}{{ inner(a) }}{{ inner(b) }}{% endmacro %}{{ outer(2) }}{{ outer(1, b='x') }}"},
      {"macro sees top level names", "{% set g = 'G' %}{% macro m() %}{{ g }}{{ name }}{% endmacro %}{{ m() }}"},
      {"recursive macro", "{% macro count(n) %}{{ n }}{% if n > 0 %}{{ count(n - 1) }}{% endif %}{% endmacro %}{{ count(3) }}"},
      {"block in loop", "{% for v in items %}{% block cell %}x{% endblock %}{% endfor %}"},
      {"scoped block", "{% extends 'b.j2' %}{% block c %}{{ v }}{% endblock %}", "{}", {{"b.j2", "{% for v in items %}{% block c scoped %}{% endblock %}{% endfor %}"}}},
      {"super twice", "{% extends 'b.j2' %}{% block c %}{{ super() }}{{ super() }}{% endblock %}", "{}", {{"b.j2", "<{% block c %}p{% endblock %}>"}}},
      {"nested blocks override inner", "{% extends 'b.j2' %}{% block inner %}I{% endblock %}", "{}", {{"b.j2", "{% block outer %}O[{% block inner %}i{% endblock %}]{% endblock %}"}}},
      {"include with list of names", "{% include ['nope.j2', 'yes.j2'] %}{% include 'gone.j2' ignore missing %}|", "{}", {{"yes.j2", "Y"}}},
      {"include without context", "{% set local = 1 %}{% include 'i.j2' without context %}", "{}", {{"i.j2", "[{{ local }}][{{ shout('x') }}]"}}},
      {"include with trailing newline", "a\n{% include 'i.j2' %}\nb", "{}", {{"i.j2", "inc\n"}}},
      {"child text before extends", "head\n{% extends 'b.j2' %}tail", "{}", {{"b.j2", "[base]"}}},
      {"whitespace after else and elif", "{% if no %}\n  a\n{% elif t %}\n  b\n{% else %}\n  c\n{% endif %}\n"},
      {"lstrip with minus mix", "  {%- if t %}x{% endif %}\n  {% if t -%}\n   y\n  {%- endif %}\n"},
      {"comment with lstrip and minus", "a\n    {#- c #}\n  {# d -#}\n  b"},
      {"var tag then block on line", "{{ n }}  {% if t %}y{% endif %}\n"},
      {"block tag ending line twice", "{% if t %}{% if t %}\nz\n{% endif %}{% endif %}\n"},
      {"range", "{% for i in range(3) %}{{ i }}{% endfor %} {{ range(2, 8, 2)|list }} {{ range(3, 0, -1)|list }} {{ range(0)|list }}"},
      {"namespace across loop", "{% set ns = namespace(found=false, total=0) %}{% for r in rows %}{% if r.q > 1 %}{% set ns.found = true %}{% endif %}{% set ns.total = ns.total + r.q %}{% endfor %}{{ ns.found }} {{ ns.total }}"},
      {"dict global", "{{ dict(a=1, b='x') }} {{ dict(d, c=3)|length }}"},
      {"map", "{{ rows|map(attribute='n')|join(',') }} {{ words|map('upper')|list }} {{ items|map('string')|join('+') }} {{ rows|map(attribute='zz', default='-')|list }} {{ nested|map(attribute='0')|list }}"},
      {"select and reject", "{{ items|select('odd')|list }} {{ items|reject('odd')|list }} {{ [0, 1, '', 'a', none]|select|list }} {{ items|select('gt', 1)|list }}"},
      {"selectattr and rejectattr", "{{ rows|selectattr('q', 'eq', 2)|map(attribute='n')|list }} {{ rows|rejectattr('q', 'gt', 1)|list }} {{ [{'on': true}, {'on': false}]|selectattr('on')|list }}"},
      {"reverse sum min max", "{{ items|reverse|list }} {{ name|reverse }} {{ items|sum }} {{ [1, 2.5]|sum }} {{ rows|sum(attribute='q') }} {{ items|min }} {{ items|max }} {{ words|min }} {{ words|max(case_sensitive=true) }} {{ rows|max(attribute='q') }}"},
      {"dictsort", "{% for k, v in d|dictsort %}{{ k }}{{ v }} {% endfor %}|{% for k, v in {'b': 1, 'A': 2, 'c': 0}|dictsort %}{{ k }}{% endfor %}|{{ ({'b': 1, 'a': 2}|dictsort(by='value'))[0][0] }}|{{ ({'b': 1, 'a': 2}|dictsort(reverse=true))[0][0] }}"},
      // what sort and dictsort return (the records themselves, not copies) in every use
      {"sorted lists printed and indexed", "{{ rows|sort(attribute='q') }} {{ (rows|sort(attribute='q'))[0].n }} {{ (items|sort)[-1] }} {{ (items|sort)[1:] }} {{ (d|dictsort)[0][0] }} {{ (d|dictsort)[1][1] }}"},
      {"sorted lists measured and compared", "{{ items|sort|length }} {{ d|dictsort|length }} {{ items|sort|tojson }} {{ d|dictsort|tojson }} {{ 2 in items|sort }} {{ 5 in items|sort }} {{ items|sort == [1, 2, 3] }} {% if items|sort %}y{% endif %}{% if []|sort %}y{% else %}n{% endif %}"},
      {"sorted lists through other filters", "{{ items|sort|sum }} {{ items|sort|max }} {{ words|sort|first }} {{ words|sort|last }} {{ items|sort|reverse|list }} {{ rows|sort(attribute='n')|map(attribute='q')|list }} {{ d|dictsort|map('first')|list }} {{ rows|sort(attribute='n', reverse=true)|selectattr('q', 'gt', 1)|map(attribute='n')|join }} {{ (rows|sort(attribute='q')|list)[1].n }}"},
      {"sort keys of every kind", "{{ [true, 3, false, -2, 3]|sort }} {{ [2.5, -1.0, 0.5, 2.5]|sort(reverse=true) }} {{ [1, 2.5, true, 0, -1.5]|sort }} {{ [[2, 'b'], [1, 'a'], [1, 'Z']]|sort }} {{ ['b', 'B', 'a', 'A']|sort(reverse=true) }} {{ [9007199254740993, 9007199254740992, 1.5]|sort }} {% set s = rows|sort(attribute='q') %}{% for r in s %}{{ loop.index }}{{ r.n }}{% endfor %}{{ s|length }}"},
      {"attribute paths and folded text keys",
       "{{ recs|sort(attribute='m.name')|map(attribute='id')|join }} {{ recs|sort(attribute='tags.0', reverse=true)|map(attribute='id')|join }} "
       "{{ recs|sort(attribute='m.name', case_sensitive=true)|map(attribute='id')|join }} {{ recs|selectattr('m.name', 'eq', 'birch')|map(attribute='id')|join }} "
       "{{ recs|rejectattr('m.thick', 'gt', 3)|map(attribute='id')|join }} {{ recs|map(attribute='tags.1', default='-')|join }} "
       "{% for k, v in accents|dictsort %}{{ k }}{% endfor %} {{ accents|dictsort(by='value')|map('last')|join }} "
       "{{ accents|dictsort(true, reverse=true)|map('first')|join }} {{ recs|sum(attribute='m.thick') }} {{ (recs|max(attribute='m.name')).id }}",
       R"({"recs": [{"id": "a", "m": {"name": "MDF", "thick": 3}, "tags": ["cut", "x"]},
                   {"id": "b", "m": {"name": "birch", "thick": 6}, "tags": ["Engrave"]},
                   {"id": "c", "m": {"thick": 4, "name": "Birch"}, "tags": ["score", "y"]},
                   {"id": "d", "m": {"name": "\u00c9rable", "thick": 2}, "tags": ["\u00e9tch"]},
                   {"id": "e", "m": {"name": "acrylic", "thick": 3}, "tags": ["Cut"]}],
           "accents": {"\u00c9t\u00e9": "Zoe", "ete": "b", "Ab": "\u00e9a", "ab": "A"}})"},
      {"sorted pairs unpacked", "{% for a, b in nested|sort(reverse=true) %}{{ a }}{{ b }}{% endfor %} {% for k, v in {'x': [1, 2], 'a': {'k': 'v'}}|dictsort %}{{ k }}={{ v }};{% endfor %}"},
      // failures: both engines must refuse these
      {"endfor mismatch", "{% for v in items %}{% endif %}"},
      {"unknown tag", "{% frobnicate %}"},
      {"undefined test", "{{ n is frob }}"},
      {"iterate number", "{% for v in n %}{% endfor %}"},
      {"division by zero", "{{ 1 / 0 }}"},
      {"compare str and int", "{{ 'a' < 1 }}"},
      {"sort str and int", "{{ [1, 'a']|sort }}"},
      {"tojson of undefined", "{{ missing|tojson }}"},
      {"unknown filter", "{{ n|nosuchfilter }}"},
      {"attribute of undefined", "{{ missing.attr }}"},
      {"unclosed block", "{% if t %}x"},
      {"bad operands", "{{ 'a' - 1 }}"},
      {"call of undefined", "{{ missing() }}"},
      {"missing include", "{% include 'nope.j2' %}"},
      {"include does not see the loop object", "{% for r in rows %}{% include 'i.j2' %}{% endfor %}", "{}", {{"i.j2", "{{ loop.index }}"}}},
      // templates
      {"include", "A{% include 'part.j2' %}B", "{}", {{"part.j2", "[{{ name }}]\n"}}},
      {"include sees loop vars", "{% for r in rows %}{% include 'row.j2' %}{% endfor %}", "{}",
       {{"row.j2", "<{{ r.n }}:{{ r.q }}>"}}},
      {"includes in a loop, by constant and by computed name",
       "{% for r in rows2 %}{% include r.n ~ '.j2' %}{% include 'a.j2' %}{% include 'b.j2' %}|{% endfor %}",
       R"({"rows2": [{"n": "x", "q": 2}, {"n": "y", "q": 1}, {"n": "x", "q": 3}]})",
       {{"x.j2", "X{{ r.q }}"}, {"y.j2", "Y{% include 'a.j2' %}"}, {"a.j2", "a{{ loop is defined }}"},
        {"b.j2", "b{% set loop = 5 %}{{ loop }}"}}},
      {"extends and blocks", "{% extends 'base.j2' %}\n{% block title %}Child {{ name }}{% endblock %}\n{% block body %}{{ super() }} and more{% endblock %}\nignored",
       "{}", {{"base.j2", "<title>{% block title %}Base{% endblock %}</title>\n<body>\n  {% block body %}base body{% endblock %}\n</body>\n"}}},
      {"two level extends", "{% extends 'mid.j2' %}{% block a %}C{{ super() }}{% endblock %}", "{}",
       {{"mid.j2", "{% extends 'base.j2' %}{% block a %}M{{ super() }}{% endblock %}"},
        {"base.j2", "[{% block a %}B{% endblock %}][{% block b %}b{% endblock %}]"}}},
      {"blocks over three templates", "{% extends 'm.j2' %}{% block a %}C[{{ super() }}]{% endblock %}{% block c %}c{% endblock %}", "{}",
       {{"m.j2", "{% extends 'b.j2' %}{% block a %}M{% endblock %}{% block b %}m{{ super() }}{% endblock %}"},
        {"b.j2", "{% block a %}B{% endblock %}|{% block b %}b{% endblock %}|{% block c %}x{% endblock %}|"
                 "{% for i in [1, 2] %}{% block d scoped %}{{ i }}{% endblock %}{% endfor %}"}}},
      {"set in child before parent", "{% extends 'base.j2' %}{% set who = 'kid' %}{% block a %}{{ who }}{% endblock %}", "{}",
       {{"base.j2", "<{% block a %}{% endblock %}>"}}},
      {"import macros", "{% import 'm.j2' as m %}{% from 'm.j2' import hi as hello %}{{ m.hi('a') }}{{ hello('b') }}", "{}",
       {{"m.j2", "{% macro hi(who) %}hi {{ who }}!{% endmacro %}"}}},
      {"page-like", "{% extends 'layout.j2' %}\n{% block content %}\n  <table>\n  {% for r in rows %}\n    <tr class=\"{{ loop.cycle('odd', 'even') }}\">\n      <td>{{ r.n|upper }}</td>\n      <td>{{ '%.1f'|format(r.q) }}</td>\n    </tr>\n  {% endfor %}\n  </table>\n{% endblock %}\n",
       "{}", {{"layout.j2", "<!doctype html>\n<html>\n  <head><title>{{ title|default('Page') }}</title></head>\n  <body>\n    {% block content %}{% endblock %}\n  </body>\n</html>\n"}}},
      {"number formatting sweep",
       "{% for v in vals %}{{ v }} {{ v|round(2) }} {{ v|round }} {{ v|round(3) }} {{ v|round(1, 'floor') }} "
       "{{ '%.2f|%f|%d|%.0f|%5.1f'|format(v, v, v, v, v) }} {{ '%.2f' % v }};{% endfor %}",
       number_sweep()},
      {"rows of different layouts", "{% for r in mixed %}[{{ r.b }}{{ r.c|default('-') }}]{% endfor %}",
       R"({"mixed": [{"a": 1, "b": 2}, {"b": 3}, {"c": 4, "b": 5}, {"c": 6}, {"b": {"b": 7}}]})"},
      {"cycle", "{% for v in items %}{{ loop.cycle('a', html, 3) }}{% set c = loop.cycle(v, 'z') %}{{ c }}|{% endfor %}"},
      {"cycle without items", "{% for v in items %}{{ loop.cycle() }}{% endfor %}"},
      {"join and format escaping",
       "{{ words|join('<br>'|safe) }} {{ [html]|join }} {{ items|join(html) }} {{ [t, nothing, 1.5]|join(html|safe) }} "
       "{{ '%s<'|format(1) }} {{ '%d & %s'|format(n, html) }} {{ html|format() }} {{ 5|format }} {{ html|safe|e }} {{ n|e }} [{{ missing|e }}]"},
      {"table page with macro cells",
       "{% extends 'layout.j2' %}\n{% macro cell(v) %}<td>{{ v }}</td>{% endmacro %}\n{% block content %}\n  <table>\n"
       "  {% for r in parts %}\n    <tr class=\"{{ loop.cycle('odd', 'even') }}{% if loop.first %} first{% endif %}\">\n"
       "      <td>{{ loop.index }}</td>\n      <td>{{ r.name|e }}</td>\n      {{ cell(r.qty) }}\n"
       "      <td>{{ '%.2f'|format(r.width) }} x {{ r.height|round(1) }}</td>\n"
       "      <td>{% if r.enabled %}yes{% else %}no{% endif %}</td>\n      <td>{{ r.tags|join(', ') }}</td>\n    </tr>\n"
       "  {% endfor %}\n  </table>\n  <script>const rows = {{ parts|tojson }};</script>\n{% endblock %}\n",
       R"({"parts": [{"name": "part <0>", "qty": 0, "width": 0.0, "height": 0.0, "enabled": true, "tags": ["cut"]},
                    {"name": "b&q", "qty": 3, "width": 1.255, "height": 0.35, "enabled": false, "tags": []},
                    {"name": "c", "qty": 6, "width": 2.675, "height": 1.25, "enabled": true, "tags": ["cut", "engrave"]}]})",
       {{"layout.j2", "<!doctype html>\n<html>\n  <body>\n    {% block content %}{% endblock %}\n  </body>\n</html>\n"}}},
  };
  // Some rows worked out, with items = [3, 1, 2]. In "for else and filter" the second loop keeps 3
  // and 2, and loop.length counts what is kept, so it prints 3222. In "set scope in loop" the
  // inner sets are lost after each pass and total prints 1, while "namespace across loop" keeps
  // its changes and prints True 3. In "rows of different layouts" b stands beside other keys, is
  // absent, or is an object with a b inside, so one row's layout says nothing about the next.
  return table;
}

// The process id keeps parallel runs apart. An existing folder is accepted, so files of an earlier
// process with the same id may still be there: in.json and out.json are overwritten, and
// render_ours clears the case folder itself.
fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("tv_jinja_parity_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// A file that can't be opened gives an empty string and no error. For out.json that still ends in
// a failure, because Json::parse throws on empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends the whole table to Python in one go, so the interpreter starts once and not for each case.
// Returns an array with one result for each case, in table order, or null when the command fails.
// The caller has to check for null before it uses the result.
Json reference_results(const fs::path& dir) {
  // An object with one key, "cases", holding an empty array. Rows are appended in table order and
  // carry no name, so position is the one link between a case and its result.
  Json input = {{"cases", Json::array()}};
  for (const Case& c : cases()) {
    // The snippet travels in the same map as its helper templates. The name snippet.j2 is a
    // convention shared with render_ours, so it has to be changed in both places and in the
    // script.
    Json files = {{"snippet.j2", c.source}};
    for (const auto& [n, s] : c.files) files[n] = s;
    // A new copy for each case, so keys added by one case can't reach the next. "missing" and
    // similar names would otherwise come to depend on the order of the table.
    Json data = kData;
    // update() replaces whole values at the top level and does not merge inside them: a case that
    // gives its own "rows" loses the shared list. The test repeats these two steps for our engine,
    // and both places have to stay alike or the engines would see different data.
    data.update(Json::parse(c.data));
    input["cases"].push_back({{"files", files}, {"data", data}});
  }
  // The stream is a temporary and is closed at the end of this statement. A named stream would
  // still be open, perhaps with text in its buffer, when the command below reads the file.
  std::ofstream(dir / "in.json") << input.dump();
  // TV_SOURCE_DIR is a macro that has to expand to a string. Wrapping it in std::string makes the
  // + with the next literal possible, as two char pointers can't be added.
  std::string script = std::string(TV_SOURCE_DIR) + "/tests/platform/templates/jinja_reference.py";
  // The quotes keep paths with spaces in one piece for the shell. Input and output go through
  // redirection, so whatever the script prints to its standard output becomes part of out.json and
  // must be JSON. Its error output is not redirected and appears in the test's own log.
  std::string cmd = "/usr/bin/python3 '" + script + "' < '" + (dir / "in.json").string() + "' > '" +
                    (dir / "out.json").string() + "'";
  // A status other than 0 comes from a shell that finds no /usr/bin/python3 as well as from a
  // script that ends with an error. Both give null, which the test turns into a skip.
  if (std::system(cmd.c_str()) != 0) return nullptr;
  // Reached only after a status of 0. Text that is not JSON throws here and fails the test; it is
  // not taken for an absent Python.
  return Json::parse(slurp(dir / "out.json"));
}

// Returns the text, or sets error and returns an empty string. Empty text is also a valid result,
// so the caller has to tell the two apart by error. On success error is left untouched, which
// means it must be empty when passed in.
std::string render_ours(const fs::path& dir, const Case& c, const Json& data, std::string& error) {
  fs::path folder = dir / "case";
  // Many cases use the same helper names, such as b.j2 and i.j2. Without clearing the folder, a
  // file of an earlier case could satisfy an include that has to fail, as nope.j2 does in "missing
  // include".
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Binary mode keeps the bytes as written, which the "crlf" case depends on. The stream is closed
  // at once, so the file is complete before the engine opens it.
  std::ofstream(folder / "snippet.j2", std::ios::binary) << c.source;
  for (const auto& [n, s] : c.files) std::ofstream(folder / n, std::ios::binary) << s;
  templates::Options opt;
  opt.folder = folder;
  // Escaping is on whatever the name's ending. Both engines have to agree on this, or nearly each
  // case that prints html would differ.
  opt.autoescape = [](std::string_view) { return true; };
  // A new environment for each case. The snippet has the same path in all of them, so a shared one
  // could answer from its cache with the template of the case before.
  templates::Environment env(opt);
  // A global and not a render variable, which makes a difference in "include without context": the
  // included file must not see local but must still reach shout, giving "[][X!]". The reference
  // has to define the same function with the same default suffix, since the texts are compared.
  env.set_global("shout", Value::function([](const Args& a) {
    // The suffix may come second by position or by keyword: shout(name, '.') gives "ADA." and
    // shout('hi', suffix='?') gives "HI?". Without it, shout('hi') gives "HI!".
    std::string suffix = a.get(1, "suffix") ? a.get(1, "suffix")->str() : "!";
    // The result is plain text and not markup, so it is escaped like other values when printed.
    return Value::from_string(pyvalue::upper(a.positional.at(0).str()) + suffix);
  }));
  templates::Vars vars;
  // Each key at the top level of the merged data becomes a variable of its own, so templates write
  // name and rows without a common prefix.
  for (const auto& [k, v] : data.items()) vars.emplace_back(k, Value(v));
  try {
    // Loading, compiling and rendering all happen within this call, so an unknown tag and a
    // division by zero are both caught by the handler below and count alike as a refusal.
    return env.render("snippet.j2", vars);
  } catch (const std::exception& e) {
    // The message serves two ends: being non-empty marks the case as refused, and its text is
    // shown when Jinja2 did render the snippet.
    error = e.what();
    return {};
  }
}

// Gets the results of the whole table from Jinja2 first, then renders row by row with our engine.
// The checks in the loop are EXPECT and not ASSERT, so one run lists the mismatches of the whole
// table.
TEST(JinjaParity, SnippetsRenderLikeJinja2) {
  fs::path dir = temp_dir();
  Json expected = reference_results(dir);
  // Null stands for a failed command, so a machine without Jinja2 reports a skip and not a
  // failure. This has to come before the size check, since a null Json has size 0.
  if (expected.is_null()) GTEST_SKIP() << "/usr/bin/python3 with jinja2 is not available";
  // Results are matched by position, so a different count would pair cases with the wrong text or
  // index past the end. ASSERT stops the test before that can happen.
  ASSERT_EQ(expected.size(), cases().size());
  for (size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    Json data = kData;
    // The same overlay as in reference_results(), made from a copy of kData for the same reason.
    data.update(Json::parse(c.data));
    // Declared inside the loop so that each case starts with an empty string. A message left from
    // an earlier case would make the next good render look like a failure.
    std::string error;
    std::string ours = render_ours(dir, c, data, error);
    const Json& ref = expected[i];
    // When Jinja2 refuses a snippet, we have to refuse it too. The wording of the two messages is
    // not compared: for "{{ 1 / 0 }}" any error of ours will do.
    if (ref.contains("error")) {
      EXPECT_FALSE(error.empty()) << c.name << ": Jinja2 failed (" << ref["error"].get<std::string>()
                                  << ") but we rendered: " << ours;
      // "out" is read only for results without an error. ref is const, so asking it for a key it
      // doesn't hold would not add one and is not allowed.
      continue;
    }
    // Checked before the text, so that a refusal of ours shows its message. The comparison below
    // would then show just an empty string against the expected page.
    EXPECT_EQ(error, "") << c.name;
    // The texts must match to the last space and line feed, which is what gives the whitespace
    // rows their meaning. The source is printed with the failure because the table is long and a
    // name alone says little.
    EXPECT_EQ(ours, ref["out"].get<std::string>()) << c.name << "\n--- source ---\n" << c.source;
  }
  // Comes after the last case, because render_ours works in a subfolder of dir throughout the
  // loop. It also removes in.json and out.json.
  fs::remove_all(dir);
}

}  // namespace
