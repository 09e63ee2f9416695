// Renders per second of page-sized templates: a layout, a block and a 500-row table; a
// filter-heavy page (selectattr, sort by attribute, dictsort, namespace, include over 500
// part records); the nest page of views/templates as GET /nest renders it. Then the same
// pages rendered by Jinja2 (python3-jinja2, when installed) in the same run, and the ratio
// of the two.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "app/templating/template_helpers.h"
#include "platform/templates/environment.h"

namespace fs = std::filesystem;
using templates::Value;

namespace {

const char* kLayout = R"(<!doctype html>
<html>
  <head><title>{{ title|default('Page') }}</title></head>
  <body>
    {% block content %}{% endblock %}
  </body>
</html>
)";

const char* kPage = R"({% extends 'layout.j2' %}
{% macro cell(v) %}<td>{{ v }}</td>{% endmacro %}
{% block content %}
  <table>
  {% for r in rows %}
    <tr class="{{ loop.cycle('odd', 'even') }}{% if loop.first %} first{% endif %}">
      <td>{{ loop.index }}</td>
      <td>{{ r.name|e }}</td>
      {{ cell(r.qty) }}
      <td>{{ '%.2f'|format(r.width) }} x {{ r.height|round(1) }}</td>
      <td>{% if r.enabled %}yes{% else %}no{% endif %}</td>
      <td>{{ r.tags|join(', ') }}</td>
    </tr>
  {% endfor %}
  </table>
  <script>const rows = {{ summary|tojson }};</script>
{% endblock %}
)";

struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("tv_bench_templates_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "layout.j2") << kLayout;
    std::ofstream(dir / "page.j2") << kPage;
    rows = Json::array();
    for (int i = 0; i < 500; ++i)
      rows.push_back({{"name", "part <" + std::to_string(i) + ">"}, {"qty", i % 7}, {"width", i * 1.25},
                      {"height", i * 0.3}, {"enabled", i % 2 == 0}, {"tags", {"cut", "engrave"}}});
    summary = {{"count", 500}, {"units", "mm"}};
  }
  ~Fixture() { fs::remove_all(dir); }
  fs::path dir;
  Json rows, summary;
};

void BM_RenderPage500Rows(benchmark::State& state) {
  Fixture fx;
  templates::Options opt;
  opt.folder = fx.dir;
  templates::Environment env(opt);
  auto page = env.get_template("page.j2");
  templates::Vars vars{{"title", Value::from_string("Parts")}, {"rows", Value::borrow(fx.rows)},
                       {"summary", Value::borrow(fx.summary)}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string html = page->render(vars);
    bytes += html.size();
    benchmark::DoNotOptimize(html);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["renders/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderPage500Rows)->Unit(benchmark::kMillisecond);

void BM_CompilePage(benchmark::State& state) {
  templates::Options opt;
  templates::Environment env(opt);
  for (auto _ : state) benchmark::DoNotOptimize(env.from_string(kPage, "page.j2"));
}
BENCHMARK(BM_CompilePage)->Unit(benchmark::kMicrosecond);

// The filter-heavy page: rows chosen with selectattr, ordered with sort by attribute and
// dictsort, totals kept in a namespace, every row drawn by an include. The records are
// part-sized (a dozen fields, nested settings) so copying them would show.
const char* kFilterPage = R"({% set ns = namespace(total=0, rows=0, wide=0) %}
<h1>{{ title }}</h1>
<table>
{% for p in parts|selectattr('enabled')|sort(attribute='name') %}
  {% set ns.total = ns.total + p.qty %}
  {% set ns.rows = ns.rows + 1 %}
  {% include 'row.j2' %}
{% endfor %}
</table>
<ul>
{% for name, m in materials|dictsort %}
  <li>{{ name }}: {{ m.thickness }} mm, {{ m.settings|dictsort|length }} settings</li>
{% endfor %}
</ul>
<ol>
{% for p in parts|selectattr('qty', 'gt', 3)|sort(attribute='width', reverse=true) %}
  {% if loop.index <= 20 %}<li>{{ p.name|e }} {{ p.width }}</li>{% endif %}
  {% set ns.wide = ns.wide + 1 %}
{% endfor %}
</ol>
{% for p in parts|rejectattr('enabled')|sort(attribute='material.name') %}{{ p.id }} {% endfor %}
<p>{{ ns.rows }} rows, {{ ns.total }} pieces, {{ ns.wide }} with more than 3</p>
)";

const char* kFilterRow = R"(<tr id="{{ p.id }}"><td>{{ p.name|e }}</td><td>{{ p.qty }}</td>)"
                         R"(<td>{{ '%.1f'|format(p.width) }} x {{ '%.1f'|format(p.height) }}</td>)"
                         R"(<td>{{ p.material.name }}</td><td>{{ p.tags|join(', ') }}</td></tr>
)";

Json filter_page_data() {
  Json parts = Json::array();
  for (int i = 0; i < 500; ++i) {
    Json settings = Json::object();
    for (int k = 0; k < 8; ++k) settings["key_" + std::to_string(k)] = k * 1.5 + i;
    parts.push_back({{"id", "part-" + std::to_string(i)},
                     {"name", "Part " + std::to_string((i * 7919) % 500)},
                     {"enabled", i % 4 != 0},
                     {"qty", i % 9},
                     {"width", (i * 37 % 600) * 0.5},
                     {"height", (i * 53 % 400) * 0.25},
                     {"material", {{"name", i % 3 == 0 ? "Birch" : "MDF"}, {"thickness", 3 + i % 3}}},
                     {"tags", {"cut", i % 2 ? "engrave" : "score", "sheet " + std::to_string(i % 5)}},
                     {"settings", settings},
                     {"preview", std::string(160, 'x')},
                     {"rotation", (i % 4) * 90},
                     {"source", "/storage/parts/part-" + std::to_string(i) + ".dxf"}});
  }
  Json materials = Json::object();
  for (int i = 0; i < 40; ++i) {
    Json settings = Json::object();
    for (int k = 0; k < 10; ++k) settings["power_" + std::to_string(k)] = k * 10;
    materials["material " + std::to_string((i * 17) % 40)] = {{"thickness", 1 + i % 6}, {"settings", settings}};
  }
  return {{"title", "Filter-heavy <page>"}, {"parts", parts}, {"materials", materials}};
}

struct FilterFixture {
  FilterFixture() : data(filter_page_data()) {
    dir = fs::temp_directory_path() / ("tv_bench_filters_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "filters.j2") << kFilterPage;
    std::ofstream(dir / "row.j2") << kFilterRow;
  }
  ~FilterFixture() { fs::remove_all(dir); }
  templates::Vars vars() const {
    templates::Vars v;
    for (const auto& [k, x] : data.items()) v.emplace_back(k, Value::borrow(x));
    return v;
  }
  fs::path dir;
  Json data;
};

void BM_RenderFilterHeavyPage(benchmark::State& state) {
  FilterFixture fx;
  templates::Options opt;
  opt.folder = fx.dir;
  templates::Environment env(opt);
  auto page = env.get_template("filters.j2");
  templates::Vars vars = fx.vars();
  for (auto _ : state) benchmark::DoNotOptimize(page->render(vars));
  state.counters["renders/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderFilterHeavyPage)->Unit(benchmark::kMillisecond);

// The nest page (views/templates/nest.j2 on the layout) with the values its route passes, the
// ones every page gets (request, general settings, ctx) and the system's filters: the render
// of GET /nest.
struct NestFixture {
  NestFixture() {
    dir = fs::temp_directory_path() / ("tv_bench_nest_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    data = {{"title", "Optimize & Nest"},
            {"nesting_input_id", "3f2a9c0e5b7d4e1f8a6b"},
            {"sheet_width", 2000},
            {"sheet_height", 1000},
            {"border", 0},
            {"spacing", 5},
            {"nesting_mode", "rectangular"},
            {"custom_sheets", Json::array()},
            {"display_units", "mm"},
            {"now", nullptr},
            {"fleet_enabled", false},
            {"conn_state", {{"transport", "serial"}, {"connected", false}, {"ip", ""}, {"protocol", "grblhal"},
                            {"port", nullptr}, {"baud", 115200}, {"conn_text", "Not connected"}}},
            {"general_settings", {{"show_safety_warning_before_run", true}, {"startup_behavior", "continue"},
                                  {"units", "mm"}, {"fleet_mode_enabled", false}, {"job_queue_enabled", false}}},
            {"ctx", {{"app_version", "1.4.0"}, {"csrf_token", ""}, {"base_url", "http://127.0.0.1:12121"}}}};
  }
  ~NestFixture() { fs::remove_all(dir); }
  // As the route makes them: values owned by the render's list, the request an object.
  templates::Vars vars() const {
    templates::Vars v;
    for (const auto& [k, x] : data.items()) v.emplace_back(k, Value(x));
    v.emplace_back("request", Value::object(std::make_shared<templates::Record>()));
    return v;
  }
  static void setup(templates::Environment& env) {
    app::templating::install_template_helpers(
        env, [] { return Json{{"APP_VERSION", "1.4.0"}}; }, [](const std::string&, const Json&) { return std::string("/"); });
    app::templating::set_start_globals(env, Json{{"APP_VERSION", "1.4.0"}}, 0);
  }
  fs::path dir;
  Json data;
};

// The system's unit filters, written in Python for the Jinja2 side of the comparison.
const char* kNestJinjaSetup = R"(
def _number(v):
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    try:
        return float(v)
    except (TypeError, ValueError):
        return None
def _kind(kind):
    return str(kind).strip().lower() if kind else "length"
def to_display_units(value, units="mm", kind="length"):
    n = _number(value)
    if n is None:
        return value
    if str(units).strip().lower() == "in" and _kind(kind) in ("length", "speed"):
        n /= 25.4
    return n
def unit_label(units="mm", kind="length"):
    inches = str(units).strip().lower() == "in"
    if _kind(kind) == "speed":
        return "in/min" if inches else "mm/min"
    return "in" if inches else "mm"
env.filters["to_display_units"] = to_display_units
env.filters["unit_label"] = unit_label
)";

void BM_RenderNestPage(benchmark::State& state) {
  NestFixture fx;
  templates::Options opt;
  opt.folder = TV_SOURCE_VIEWS;
  templates::Environment env(opt);
  NestFixture::setup(env);
  auto page = env.get_template("templates/nest.j2");
  for (auto _ : state) {
    templates::Vars vars = fx.vars();  // made per request by the route
    benchmark::DoNotOptimize(page->render(vars));
  }
  state.counters["renders/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderNestPage)->Unit(benchmark::kMicrosecond);

// Jinja2 renders `page` from the template folder with the values of the data file (and the
// filters a setup file adds): once into `out`, then, for every number of renders read from
// standard input, that many renders, printing the milliseconds per render (a negative
// figure: no Jinja2).
const char* kJinjaScript = R"(import json, os, sys, time
try:
    import jinja2
except ImportError:
    print(-1.0, flush=True)
    sys.exit(0)
folder, page, data_file, setup, out = sys.argv[1:6]
env = jinja2.Environment(loader=jinja2.FileSystemLoader(folder), trim_blocks=True,
                         lstrip_blocks=True, autoescape=True)
if os.path.exists(setup):
    with open(setup, encoding="utf-8") as f:
        exec(f.read())
with open(data_file, encoding="utf-8") as f:
    data = json.load(f)
t = env.get_template(page)
with open(out, "w", encoding="utf-8", newline="") as f:
    f.write(t.render(**data))
print(0.0, flush=True)
for line in sys.stdin:
    n = int(line)
    t0 = time.perf_counter()
    for _ in range(n):
        t.render(**data)
    print((time.perf_counter() - t0) / n * 1000.0, flush=True)
)";

// A Python process running kJinjaScript, asked for one batch at a time.
class JinjaWorker {
 public:
  JinjaWorker(const fs::path& script, const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::close(to_child[0]);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(from_child[1]);
      std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
    ready_ = read() == 0.0;
  }
  ~JinjaWorker() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  // Milliseconds per render of `n` renders; negative on failure.
  double batch(int n) {
    if (!ready_) return -1;
    std::fprintf(to_, "%d\n", n);
    std::fflush(to_);
    return read();
  }

 private:
  double read() {
    double v = -1;
    if (!from_ || std::fscanf(from_, "%lf", &v) != 1) return -1;
    return v;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

// Both engines run on one core and take turns, batch by batch, each keeping its best batch:
// this machine is shared, and a core is at times half as fast as at others (a neighbour on
// the same physical core) for a second or more. Measured one after the other, or on two
// cores, a slow spell could fall on one side only and decide the ratio.
// One page for the comparison: its templates, its values (passed to this engine as `vars`,
// to Jinja2 as `data`), and the filters each side needs.
struct Page {
  const char* label = "";
  fs::path templates;  // the template folder
  fs::path work;       // where the comparison writes its files
  std::string name;
  Json data;
  templates::Vars vars;
  std::function<void(templates::Environment&)> setup;
  const char* jinja_setup = "";  // Python run with `env`, the Jinja2 environment
  double target = 10;  // the ratio asked for; 0: none
};

void compare_with_jinja2(const Page& page) {
  templates::Options opt;
  opt.folder = page.templates;
  templates::Environment env(opt);
  if (page.setup) page.setup(env);
  auto tpl = env.get_template(page.name);
  const templates::Vars& vars = page.vars;
  std::string html = tpl->render(vars);
  fs::path data_file = page.work / "data.json", setup_file = page.work / "jinja_setup.py";
  fs::path out_file = page.work / "jinja_out.html", script = page.work / "jinja_reference.py";
  std::ofstream(data_file) << page.data.dump();
  std::ofstream(setup_file) << page.jinja_setup;
  std::ofstream(script) << kJinjaScript;
  cpu_set_t all, one;
  bool pinned = ::sched_getaffinity(0, sizeof all, &all) == 0;
  if (pinned) {
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  JinjaWorker jinja(script, {page.templates.string(), page.name, data_file.string(), setup_file.string(),
                             out_file.string()});  // inherits the core
  // Batches of about 50 ms here and 100 ms there.
  auto t_est = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(tpl->render(vars));
  double est = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_est).count() / 20;
  const int ours_n = std::clamp(static_cast<int>(50 / std::max(est, 1e-4)), 20, 100000), rounds = 7;
  double theirs_est = jinja.ready() ? jinja.batch(3) : -1;
  const int theirs_n = std::clamp(static_cast<int>(100 / std::max(theirs_est, 1e-3)), 3, 10000);
  double ours = -1, theirs = -1;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ours_n; ++i) benchmark::DoNotOptimize(tpl->render(vars));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / ours_n;
    ours = ours < 0 ? ms : std::min(ours, ms);
    if (!jinja.ready()) continue;
    double j = jinja.batch(theirs_n);
    if (j > 0) theirs = theirs < 0 ? j : std::min(theirs, j);
  }
  if (pinned) ::sched_setaffinity(0, sizeof all, &all);
  std::printf("%s: %.4g ms per render here", page.label, ours);
  if (theirs > 0) {
    std::ifstream in(out_file, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string target = page.target > 0 ? "target " + std::to_string(static_cast<int>(page.target)) + "x; " : "";
    std::printf(", %.4g ms with Jinja2: %.1fx faster (%s%s)\n", theirs, theirs / ours, target.c_str(),
                expected == html ? "same output" : "OUTPUT DIFFERS from Jinja2");
  } else {
    std::printf(" (python3-jinja2 not installed: no comparison)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  {
    Fixture fx;
    Page p;
    p.label = "500-row page";
    p.templates = p.work = fx.dir;
    p.name = "page.j2";
    p.data = {{"title", "Parts"}, {"rows", fx.rows}, {"summary", fx.summary}};
    for (const auto& [k, x] : p.data.items()) p.vars.emplace_back(k, Value::borrow(x));
    compare_with_jinja2(p);
  }
  {
    FilterFixture fx;
    Page p;
    p.label = "filter-heavy page (selectattr, sort, dictsort, namespace, include)";
    p.templates = p.work = fx.dir;
    p.name = "filters.j2";
    p.data = fx.data;
    p.vars = fx.vars();
    compare_with_jinja2(p);
  }
  {
    NestFixture fx;
    Page p;
    p.label = "nest page (views/templates/nest.j2, as GET /nest renders it)";
    p.templates = TV_SOURCE_VIEWS;
    p.work = fx.dir;
    p.name = "templates/nest.j2";
    p.data = fx.data;
    p.vars = fx.vars();
    p.setup = NestFixture::setup;
    p.jinja_setup = kNestJinjaSetup;
    p.target = 0;
    compare_with_jinja2(p);
  }
  return 0;
}
