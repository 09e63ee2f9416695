// A 50,000-line job streamed to the fake controller: lines per second and the average fill
// of the controller's 127-byte receive buffer at each line's arrival. Answering at once
// (delay 0) the controller empties its buffer as fast as lines come, so the rate measures
// the sender; with a per-line execution time the fill shows whether the sender keeps the
// buffer full (near 127 minus one line), so that the controller sets the pace. The job time
// is set against the controller's own limit measured in the same run: the time the fake had
// lines to execute (job_over_busy near 1: the sender never let it run dry).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fakes/grbl/fake_grbl.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutSerialView/CutSerialView.h"

namespace csv = views::CutSerialView;

namespace {

async::Awaitable<http::Response> post(http::Server& s, const char* path, const Json& body) {
  http::Request req;
  req.method = "POST";
  req.path = path;
  req.raw_path = path;
  req.body = body.dump();
  req.headers.set("Content-Type", "application/json");
  co_return co_await s.dispatch(req);
}

void BM_StreamJob(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Json lines = Json::array();
  for (int i = 0; i < n; ++i) lines.push_back(fmt::format("G1 X{}.{:03d} Y{}.{:03d} F{}", i % 600, i % 997, i % 400, i % 991, 1500));
  double fill = 0, peak = 0, job_ms = 0, busy_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    csv::reset_for_tests();
    fake_grbl::Options fo;
    fo.reply_delay = std::chrono::microseconds(state.range(1));
    fake_grbl::FakeGrbl fake(fo);
    http::ServerOptions o;
    o.check_host = false;
    http::Server server(o);
    server.add_group(csv::make_cut_serial_bp());
    state.ResumeTiming();
    std::chrono::steady_clock::time_point started;
    auto body = [&]() -> async::Awaitable<void> {
      Json c = {{"port", fake.device()}};
      co_await post(server, "/api/serial/connect", c);
      auto q = csv::ensure_response_queue();
      Json job = {{"lines", lines}};
      started = std::chrono::steady_clock::now();  // the job alone, without the connect
      co_await post(server, "/api/serial/run-file", job);
      for (;;) {  // the page's event stream, drained as the browser would
        auto l = co_await q->pop_for(std::chrono::seconds(30));
        if (!l || l->rfind("[JOB:", 0) == 0) break;
      }
    };
    async::run_main(body());
    state.PauseTiming();
    job_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    busy_ms = static_cast<double>(fake.busy_time().count()) / 1000.0;
    fill = fake.average_fill();
    peak = static_cast<double>(fake.peak_unacked());
    csv::reset_for_tests();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["avg_fill_bytes"] = fill;
  state.counters["peak_bytes"] = peak;
  state.counters["job_ms"] = job_ms;
  state.counters["controller_busy_ms"] = busy_ms;
  state.counters["job_over_busy"] = busy_ms > 0 ? job_ms / busy_ms : 0.0;
}
BENCHMARK(BM_StreamJob)
    ->ArgNames({"lines", "delay_us"})
    ->Args({50000, 0})
    ->Args({50000, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
