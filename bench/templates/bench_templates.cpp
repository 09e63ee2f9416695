// Renders per second of a page-sized template: a layout, a block and a 500-row table; then
// the same page rendered by Jinja2 (python3-jinja2, when installed) in the same run, and the
// ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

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

// Milliseconds per render of the page by Jinja2, best of five batches (negative: no Jinja2).
const char* kJinjaScript = R"(import sys, time
try:
    import jinja2
except ImportError:
    print(-1.0)
    sys.exit(0)
folder, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = jinja2.Environment(loader=jinja2.FileSystemLoader(folder), trim_blocks=True,
                         lstrip_blocks=True, autoescape=True)
rows = [{"name": "part <%d>" % i, "qty": i % 7, "width": i * 1.25, "height": i * 0.3,
         "enabled": i % 2 == 0, "tags": ["cut", "engrave"]} for i in range(500)]
summary = {"count": 500, "units": "mm"}
t = env.get_template("page.j2")
with open(out, "w", encoding="utf-8", newline="") as f:
    f.write(t.render(title="Parts", rows=rows, summary=summary))
best = None
for _ in range(5):
    t0 = time.perf_counter()
    for _ in range(n):
        t.render(title="Parts", rows=rows, summary=summary)
    ms = (time.perf_counter() - t0) / n * 1000.0
    best = ms if best is None else min(best, ms)
print(best)
)";

void compare_with_jinja2() {
  Fixture fx;
  templates::Options opt;
  opt.folder = fx.dir;
  templates::Environment env(opt);
  auto page = env.get_template("page.j2");
  templates::Vars vars{{"title", Value::from_string("Parts")}, {"rows", Value::borrow(fx.rows)},
                       {"summary", Value::borrow(fx.summary)}};
  // Best of five batches on both sides: the machine may be shared, and a busy moment
  // should not decide the ratio.
  const int n = 100;
  std::string html = page->render(vars);
  double ours = 0;
  for (int batch = 0; batch < 5; ++batch) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(page->render(vars));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
    ours = batch == 0 ? ms : std::min(ours, ms);
  }
  fs::path script = fx.dir / "jinja_reference.py";
  std::ofstream(script) << kJinjaScript;
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + fx.dir.string() + "' 20 '" + (fx.dir / "jinja_out.html").string() + "' 2>/dev/null";
  double theirs = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &theirs) != 1) theirs = -1;
    ::pclose(p);
  }
  std::printf("500-row page: %.3f ms per render here", ours);
  if (theirs > 0) {
    std::ifstream in(fx.dir / "jinja_out.html", std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf(", %.3f ms with Jinja2: %.1fx faster (%s)\n", theirs, theirs / ours,
                expected == html ? "same output" : "OUTPUT DIFFERS from Jinja2");
  }
  else
    std::printf(" (python3-jinja2 not installed: no comparison)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_jinja2();
  return 0;
}
