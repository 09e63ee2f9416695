// The start of a large stored program on the serial run page, server side: a raster of
// 300 x 200 mm at 0.1 mm (about 57 MB, 5.4 million lines) posted to POST /api/serial/run-file
// of the built program, connected to the fake GRBL controller on a pseudo-terminal.
//
// - BM_ParseLines: a JSON body {"lines": [...]} read (as the server does before dispatch),
//   what a list of millions of texts costs; the run page posts the program as a plain-text
//   body instead, which needs no parse.
// - BM_Prepare: the program's lines cleaned and checked into the feeder's job (done on the
//   worker pool).
// - BM_RunFileStart: Run to the reply, for both bodies: `start_ms` the request's time,
//   `longest_health_ms` the slowest GET /health meanwhile (asked every 20 ms from another
//   thread: how long the server's loop was not free), `first_line_ms` until the controller
//   got the first program line.
// The page's share (the checks before a run, building and sending the body) is measured by
// bench/serial/run_page.js in chromium.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/json_text.h"
#include "fakes/grbl/fake_grbl.h"
#include "support/e2e.h"
#include "views/CutSerialView/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the G-code generator writes for a dithered raster: a travel to each row, then one
// short move with its power per run of pixels.
const std::string& program() {
  static const std::string g = [] {
    std::string s = "G21\nG90\nM4 S0\n";
    s.reserve(60'000'000);
    for (int r = 0; r < 2000; ++r) {
      s += fmt::format("G0X0Y{}.{}\n", r / 10, r % 10);
      for (int i = 1; i <= 2700; ++i)
        s += fmt::format("{}X{}.{}S{}\n", i == 1 ? "G1F3000" : "", i / 10, i % 10, (i * 7 + r) % 3 ? 1000 : 0);
    }
    return s + "M5\n";
  }();
  return g;
}

// The program split at its line feeds, as a JSON body.
std::string lines_body() {
  Json lines = Json::array();
  size_t start = 0;
  const std::string& p = program();
  while (start < p.size()) {
    size_t nl = p.find('\n', start);
    lines.push_back(p.substr(start, nl - start));
    start = nl + 1;
  }
  return Json{{"lines", std::move(lines)}, {"job_label", "Raster 300 x 200"}}.dump();
}

void BM_ParseLines(benchmark::State& state) {
  const std::string body = lines_body();
  for (auto _ : state) benchmark::DoNotOptimize(json_text::loads(body));
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Prepare(benchmark::State& state) {
  for (auto _ : state) {
    auto job = views::CutSerialView::detail::prepare_job_text(program());
    benchmark::DoNotOptimize(job.lines.data());
    state.counters["lines"] = static_cast<double>(job.lines.size());
  }
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RunFileStart(benchmark::State& state) {
  const bool as_text = state.range(0) != 0;
  const std::string body = as_text ? program() : lines_body();
  e2e::Server server;
  fake_grbl::FakeGrbl fake([] {
    fake_grbl::Options o;
    o.reply_delay = std::chrono::milliseconds(2);
    return o;
  }());
  e2e::Reply c = server.post_json("/api/serial/connect", Json{{"port", fake.device()}}.dump());
  if (c.status != 200) {
    state.SkipWithError(("connect: " + c.body).c_str());
    return;
  }
  double start_ms = 0, health_ms = 0, first_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<double> worst{0};
    std::thread probe([&] {
      while (!stop) {
        const auto t = Clock::now();
        server.get("/health");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (ms > worst) worst = ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const std::size_t before = fake.line_count();
    const auto t0 = Clock::now();
    e2e::Reply r = as_text ? server.request("POST", "/api/serial/run-file?job_label=Raster", body,
                                            {{"Content-Type", "text/plain"}})
                           : server.post_json("/api/serial/run-file", body);
    start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    fake.wait_for([&](const fake_grbl::FakeGrbl& f) { return f.line_count() > before; }, std::chrono::milliseconds(30000));
    first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the request's memory is freed after its reply
    stop = true;
    probe.join();
    health_ms = worst;
    server.post_json("/api/serial/cancel-job", "{}");
    fake.wait_for([&](const fake_grbl::FakeGrbl&) {
      return server.get("/api/serial/state").body.find("\"job_running\": false") != std::string::npos;
    }, std::chrono::milliseconds(30000));
    if (r.status != 200) {
      state.SkipWithError(fmt::format("run-file {}: {}", r.status, r.body.substr(0, 200)).c_str());
      return;
    }
  }
  state.counters["start_ms"] = start_ms;
  state.counters["first_line_ms"] = first_ms;
  state.counters["longest_health_ms"] = health_ms;
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_RunFileStart)->ArgName("as_text")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
