// Renders per second of a page-sized template: a layout, a block and a 500-row table.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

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

}  // namespace

BENCHMARK_MAIN();
