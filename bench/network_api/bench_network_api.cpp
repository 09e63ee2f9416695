// Latency of GET /api/network/state and GET /api/network/responses (through the route
// group, in process) while a 20,000-line direct stream runs against the grblHAL fake that
// answers at once. The stream is restarted whenever it ends, so every request competes
// with it for the loop.
#include <benchmark/benchmark.h>

#include "fakes/grblhal/fake_grblhal.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutNetworkView/grblhal_driver.h"

namespace cnv = views::CutNetworkView;
using namespace std::chrono_literals;

namespace {

struct Rig {
  fake_grblhal::FakeGrblHal fake;
  http::Server server{[] {
    http::ServerOptions o;
    o.check_host = false;
    return o;
  }()};
  std::string program;

  Rig() {
    async::run_main(cnv::reset_for_tests());
    cnv::ports().telnet = static_cast<uint16_t>(fake.port());
    cnv::grblhal_timings().identify_window = 50ms;
    server.add_group(cnv::make_cut_network_bp());
    std::string gcode;
    for (int i = 0; i < 20000; ++i) gcode += "G1 X" + std::to_string(i % 300) + " Y" + std::to_string(i % 200) + " F3000\n";
    program = Json{{"gcode", gcode}}.dump();
    call("POST", "/api/network/connect", R"({"ip": "127.0.0.1", "protocol": "grblhal"})");
    call("POST", "/api/network/stream-run", program);
  }
  ~Rig() { async::run_main(cnv::reset_for_tests()); }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = {}) {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    return async::run_main_value(server.dispatch(req));
  }
  // Keeps a stream running: a finished one is started again.
  void keep_streaming() {
    auto d = cnv::_active_driver();
    if (d && !d->job_running()) call("POST", "/api/network/stream-run", program);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_StateWhileStreaming(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    r.keep_streaming();
    auto resp = r.call("GET", "/api/network/state");
    benchmark::DoNotOptimize(resp.body);
  }
  state.counters["lines_sent"] = double(cnv::_active_driver() ? cnv::_active_driver()->_job_line_current : 0);
}
BENCHMARK(BM_StateWhileStreaming)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_ResponsesWhileStreaming(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    r.keep_streaming();
    auto resp = r.call("GET", "/api/network/responses");
    benchmark::DoNotOptimize(resp.body);
  }
}
BENCHMARK(BM_ResponsesWhileStreaming)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
