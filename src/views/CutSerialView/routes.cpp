// The routes under /api/serial and the direct operations other subsystems call.
#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/CutSerialView/internal.h"
#include "views/FleetView/connection_context.h"

namespace views::CutSerialView {

http::Awaitable<http::Response> events(http::Request& request);  // event_stream.cpp

namespace {

using http::Request;
using http::Response;

const char* const kNotConnected = "Not connected";
const char* const kJobRunning = "Job already running";

Response error(const std::string& message, int status) { return Response::json(Json{{"error", message}}, status); }

int status_for(const std::string& message) {
  if (message == kNotConnected || message == detail::kStoppedByReset || message == detail::kStoppedByLoss ||
      message == detail::kNotStarted)
    return 409;
  return message == "Buffer timeout" ? 504 : 500;
}

// The body as an object, read in place: absent or false-like bodies count as {}; any other
// value that is no object is the client's mistake.
const Json& body_object(const Request& req) {
  const Json& j = pyvalue::or_empty_object(req.json());
  if (!j.is_object()) throw http::BadRequest("request body must be a JSON object");
  return j;
}

Json get_or(const Json& obj, const char* key, Json fallback) {
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

std::string text_of(const Json& v) {
  if (!pyvalue::truthy(v)) return {};
  return v.is_string() ? v.get<std::string>() : pyvalue::str(v);
}

}  // namespace

// ---- direct operations ------------------------------------------------------------------

async::Awaitable<Result> send_command_direct(const Json& line) {
  ActiveDriver ad = _fleet_active_driver();
  if (ad.enabled) {
    if (!ad.driver) co_return Result{false, kNotConnected};
    co_return co_await ad.driver->send_command_direct(line);
  }
  co_return co_await detail::send_line(single(), line);
}

async::Awaitable<Result> send_raw_direct(const Json& raw) {
  ActiveDriver ad = _fleet_active_driver();
  if (ad.enabled) {
    if (!ad.driver) co_return Result{false, kNotConnected};
    co_return co_await ad.driver->send_raw_direct(raw);
  }
  co_return detail::send_raw(single(), raw);
}

Json get_runtime_snapshot() {
  ActiveDriver ad = _fleet_active_driver();
  if (ad.enabled) {
    if (!ad.driver) return Json{{"connected", false}, {"machine_state", "Unknown"}, {"job_running", false}, {"job_paused", false}};
    Json r = ad.driver->get_runtime_snapshot();
    std::string word = text_of(get_or(r, "machine_state", ""));
    return Json{{"connected", pyvalue::truthy(get_or(r, "connected", false))},
                {"machine_state", word.empty() ? "Unknown" : word},
                {"job_running", pyvalue::truthy(get_or(r, "job_running", false))},
                {"job_paused", pyvalue::truthy(get_or(r, "job_paused", false))}};
  }
  SerialLink& L = single();
  bool connected = L.connected();
  std::string word = connected ? L._machine_state.get() : "Unknown";
  return Json{{"connected", connected},
              {"machine_state", word},
              {"job_running", detail::job_running_rule(L, word)},
              {"job_paused", word == "Hold"}};
}

// ---- state -------------------------------------------------------------------------------------

namespace {

// While a job runs, its acknowledgements keep the link from falling silent, but only a
// status report renews the state word: a stale one is asked for and waited for a moment, so
// this reply already carries it ("Run" after a resume, not the "Hold" of the pause).
async::Awaitable<void> renew_state_word(SerialLink& L) {
  if (!L.connected() || !job_active(L)) co_return;
  if (L._machine_state.get().rfind("Home", 0) == 0) co_return;  // covers "Homing" too
  const auto seconds = [](async::Duration d) { return std::chrono::duration<double>(d).count(); };
  const double baseline = L._last_report_ts.load();
  const double now = monotonic_s();
  if (baseline > 0.0 && now - baseline <= seconds(timings().report_stale)) co_return;
  // A request still on its way (another reader asked) is waited for, not repeated.
  if (now - L._last_status_request_ts.load() > seconds(timings().report_wait)) {
    try {
      if (!detail::write_status_request(L)) co_return;
    } catch (...) {
      co_return;  // a failed write shows as a silent link to the liveness watch
    }
  }
  // Woken by the reader at each report, so the reply goes out as soon as one came.
  const auto deadline = async::Clock::now() + timings().report_wait;
  for (;;) {
    L._report_event->clear();
    if (L._last_report_ts.load() > baseline) break;
    const auto left = deadline - async::Clock::now();
    if (left <= async::Duration::zero() || !co_await L._report_event->wait(left)) break;
  }
}

}  // namespace

http::Awaitable<Response> state(Request&) {
  ActiveDriver ad = _fleet_active_driver();
  SerialLink& S = single();
  if (ad.enabled) {
    if (!ad.driver) {
      co_return Response::json(Json{{"connected", false}, {"port", nullptr}, {"baud", S._baud}, {"machine_state", "Unknown"},
                                    {"job_running", false}, {"job_paused", false}, {"job_progress_pct", 0.0},
                                    {"job_line_current", 0}, {"job_line_total", 0}, {"job_started_ts_ms", 0}});
    }
    co_await renew_state_word(*ad.driver);
    Json r = ad.driver->get_runtime_snapshot();
    std::string word = text_of(get_or(r, "machine_state", ""));
    auto num = [&](const char* k) -> Json {
      Json v = get_or(r, k, nullptr);
      return pyvalue::truthy(v) ? Json(pyvalue::to_int(v)) : Json(0);
    };
    Json pct = get_or(r, "job_progress_pct", nullptr);
    Json baud = get_or(r, "baud", nullptr);
    co_return Response::json(Json{{"connected", pyvalue::truthy(get_or(r, "connected", false))},
                                  {"port", get_or(r, "port", nullptr)},
                                  {"baud", baud.is_null() ? Json(S._baud) : baud},
                                  {"machine_state", word.empty() ? "Unknown" : word},
                                  {"job_running", pyvalue::truthy(get_or(r, "job_running", false))},
                                  {"job_paused", pyvalue::truthy(get_or(r, "job_paused", false))},
                                  {"job_progress_pct", pyvalue::truthy(pct) ? pyvalue::to_float(pct) : 0.0},
                                  {"job_line_current", num("job_line_current")},
                                  {"job_line_total", num("job_line_total")},
                                  {"job_started_ts_ms", num("job_started_ts_ms")}});
  }
  // Whether the controller still answers is the server's own watch's business: the reply is
  // the same with one page asking as with many, or none.
  bool connected = S.connected();
  if (connected) {
    std::string name = S._machine_state.get();
    if (name.empty()) name = "Unknown";
    if (name.rfind("Home", 0) == 0 || name.rfind("Homing", 0) == 0) {
      auto port = S._port_name.get();
      co_return Response::json(Json{{"connected", true}, {"port", port ? Json(*port) : Json()}, {"baud", S._baud}});
    }
    co_await renew_state_word(S);
    connected = S.connected();
  }
  std::string word = S._machine_state.get();
  bool running = detail::job_running_rule(S, word);
  auto port = S._port_name.get();
  co_return Response::json(Json{{"connected", connected},
                                {"port", port ? Json(*port) : Json()},
                                {"baud", S._baud},
                                {"machine_state", word},
                                {"job_running", running},
                                {"job_paused", word == "Hold"},
                                {"job_progress_pct", S._job_progress_pct.load()},
                                {"job_line_current", S._job_line_current},
                                {"job_line_total", S._job_line_total},
                                {"job_started_ts_ms", running ? S._job_started_ts_ms : 0},
                                {"job_label", running ? S._current_job_label : ""}});
}

// ---- ports, connect, disconnect -------------------------------------------------------------

namespace {

http::Awaitable<Response> list_ports(Request&) {
  Json ports = Json::array();
  auto found = serial::list_ports();
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
  for (const auto& p : found)
    ports.push_back(Json{{"device", p.device}, {"description", p.description.empty() ? p.device : p.description}});
  co_return Response::json(Json{{"ports", ports}});
}

http::Awaitable<Response> connect(Request& req) {
  const Json& body = body_object(req);
  static const Json kNoPort = "";
  const auto port_at = body.find("port");
  const Json& port_v = port_at == body.end() ? kNoPort : *port_at;
  if (!port_v.is_string()) co_return error("port must be a text", 400);
  // No device path is as long as PATH_MAX, and a failed open names the port in its reply.
  const std::string& asked = port_v.get_ref<const std::string&>();
  if (asked.size() >= PATH_MAX)
    co_return error("port name too long (at most " + std::to_string(PATH_MAX - 1) + " bytes)", 400);
  if (asked.find('\0') != std::string::npos) co_return error("port name holds a NUL character", 400);
  const std::string port = pyvalue::strip(asked);
  const std::optional<int64_t> baud_v = pyvalue::try_to_int(get_or(body, "baud", DEFAULT_BAUD));
  if (!baud_v) co_return error("baud must be a whole number", 400);
  const int64_t baud = *baud_v;
  if (port.empty()) co_return error("port required", 400);
  ActiveDriver ad = _fleet_active_driver();
  if (ad.enabled) {
    if (ad.machine.is_null()) co_return error("No active fleet machine configured", 400);
    try {
      detail::update_active_machine_connection(Json(port), Json(baud));
    } catch (...) {
    }
    DriverPtr driver = ad.driver;
    if (!driver) {
      std::string mid = pyvalue::strip(ad.machine.is_object() ? text_of(get_or(ad.machine, "id", "")) : std::string());
      if (mid.empty()) co_return error("No active fleet machine configured", 400);
      driver = _fleet_get_driver(Json(mid));
    }
    bool same = driver->connected() && driver->_port_name.get() == port && driver->_baud == baud;
    if (driver->_job_running && !same) co_return error(kJobRunning, 409);
    try {
      co_await driver->connect(port, baud);
    } catch (const std::exception& e) {
      co_return error(e.what(), 500);
    }
    co_return Response::json(Json{{"ok", true}, {"port", port}, {"baud", baud}});
  }
  SerialLink& L = single();
  std::unique_lock<std::mutex> g(L._lock);
  if (auto ser = L._ser.get(); ser && ser->is_open()) {
    if (L._port_name.get() == port && L._baud == baud)
      co_return Response::json(Json{{"ok", true}, {"port", port}, {"baud", baud}, {"already", true}});
    // Replacing the port under a running job would hand the job to another machine.
    if (L._job_running) co_return error(kJobRunning, 409);
    try {
      ser->close();
    } catch (...) {
    }
    L._ser.set(nullptr);
  } else if (L._job_running) {
    co_return error(kJobRunning, 409);
  }
  try {
    detail::open_link(L, port, baud, nullptr);
  } catch (const std::exception& e) {
    L._ser.set(nullptr);
    co_return error(e.what(), 500);
  }
  co_return Response::json(Json{{"ok", true}, {"port", port}, {"baud", baud}});
}

http::Awaitable<Response> disconnect(Request&) {
  ActiveDriver ad = _fleet_active_driver();
  if (ad.enabled) {
    if (ad.driver) co_await ad.driver->disconnect();
    co_return Response::json(Json{{"ok", true}});
  }
  detail::close_link(single());
  _set_runtime_job_label(Json());
  co_return Response::json(Json{{"ok", true}});
}

// ---- lines --------------------------------------------------------------------------------

http::Awaitable<Response> send_line(Request& req) {
  const Json& body = body_object(req);
  auto [ok, err] = co_await send_command_direct(get_or(body, "line", ""));
  if (ok) co_return Response::json(Json{{"ok", true}});
  co_return error(*err, status_for(*err));
}

http::Awaitable<Response> send_batch(Request& req) {
  ActiveDriver ad = _fleet_active_driver();
  if (ad.enabled ? (!ad.driver || !ad.driver->connected()) : !single().connected()) co_return error(kNotConnected, 409);
  const Json& body = body_object(req);
  Json lines = get_or(body, "lines", Json::array());
  if (!lines.is_array()) co_return error("lines must be array", 400);
  // A batch is a program like any other: a soft reset on its link ends it before its next line.
  SerialLink& L = ad.enabled ? static_cast<SerialLink&>(*ad.driver) : single();
  const uint64_t since_reset = detail::reset_count(L);
  int64_t sent = 0;
  for (const Json& entry : lines) {
    Result r{true, std::nullopt};
    std::string text = detail::line_text(entry);
    if (ad.enabled && !ad.driver->connected()) {
      r = Result{false, kNotConnected};
    } else if (!text.empty()) {
      r = co_await detail::send_lines(L, text, since_reset);
    } else if (!ad.enabled) {
      continue;  // the single connection counts only the lines it writes
    }
    if (!r.first) co_return Response::json(Json{{"error", *r.second}, {"sent", sent}}, status_for(*r.second));
    ++sent;
  }
  co_return Response::json(Json{{"ok", true}, {"sent", sent}});
}

http::Awaitable<Response> send_raw(Request& req) {
  const Json& body = body_object(req);
  auto [ok, err] = co_await send_raw_direct(get_or(body, "raw", ""));
  if (ok) co_return Response::json(Json{{"ok", true}});
  co_return error(*err, *err == kNotConnected ? 409 : 500);
}

// ---- jobs ---------------------------------------------------------------------------------

// The job holds its driver, also if a sync drops it from the registry before the job starts.
async::Awaitable<void> run_fleet_job(DriverPtr driver, std::shared_ptr<const detail::JobLines> job, std::string label) {
  co_await detail::feed(*driver, std::move(job), std::move(label), driver);
}

http::Awaitable<Response> run_file(Request& req) {
  ActiveDriver ad = _fleet_active_driver();
  if (ad.enabled) {
    if (!ad.driver || !ad.driver->connected()) co_return error(kNotConnected, 409);
    if (pyvalue::truthy(get_or(ad.driver->get_runtime_snapshot(), "job_running", false))) co_return error(kJobRunning, 409);
  } else {
    if (!single().connected()) co_return error(kNotConnected, 409);
    if (single()._job_running) co_return error(kJobRunning, 409);
  }
  // The run page sends the program itself as a plain-text body, the label in the query: a
  // list of millions of JSON texts costs the page and the server seconds to write and read.
  const bool as_text = req.content_type() == "text/plain";
  static const Json kEmpty = Json::object();
  const Json* lines = &kEmpty;
  std::string label;
  if (as_text) {
    for (const char* key : {"tab_name", "job_label"}) {
      if (auto v = req.arg(key)) {
        label = pyvalue::strip(*v);
        break;
      }
    }
  } else {
    // Read in place: a posted list is never copied on the loop.
    const Json& posted = req.json();
    if (pyvalue::truthy(posted) && !posted.is_object()) throw http::BadRequest("request body must be a JSON object");
    const Json& body = pyvalue::truthy(posted) ? posted : kEmpty;
    for (const char* key : {"tab_name", "job_label"}) {
      Json v = get_or(body, key, nullptr);
      if (pyvalue::truthy(v)) {
        label = pyvalue::strip(v.is_string() ? v.get<std::string>() : pyvalue::str(v));
        break;
      }
    }
    if (auto it = body.find("lines"); it != body.end()) lines = &*it;
    if (lines != &kEmpty && !lines->is_array()) co_return error("lines must be array", 400);
  }
  SerialLink& L = ad.enabled ? static_cast<SerialLink&>(*ad.driver) : single();
  // Raised before the job is prepared, so a second request cannot start a second feeder; a
  // stop or cancel meanwhile raises the cancel flag again and the job ends at once.
  // A start that is refused leaves both flags as they were.
  const bool cancel_before = L._job_cancel;
  L._job_running = true;
  L._job_cancel = false;
  auto refused = [&L, cancel_before] {
    L._job_running = false;
    L._job_cancel = cancel_before;
  };
  std::shared_ptr<const detail::JobLines> job;
  try {
    job = co_await async::run_blocking([&] {
      return std::make_shared<const detail::JobLines>(as_text ? detail::prepare_job_text(req.body)
                                                              : detail::prepare_job(*lines));
    });
  } catch (...) {
    refused();
    throw;
  }
  if (job->error) {
    refused();
    co_return error(*job->error, 400);
  }
  if (!L.connected()) {  // disconnected while the job was prepared
    L._job_running = false;
    co_return error(kNotConnected, 409);
  }
  const int64_t total = job->total;
  if (ad.enabled) {
    async::spawn(run_fleet_job(ad.driver, std::move(job), label), "serial-job:" + ad.driver->machine_id);
  } else {
    async::spawn(detail::feed(single(), std::move(job), label, nullptr), "serial-job");
  }
  co_return Response::json(Json{{"ok", true}, {"total", total}});
}

http::Awaitable<Response> cancel_job(Request&) {
  ActiveDriver ad = _fleet_active_driver();
  if (ad.enabled) {
    if (ad.driver) {
      ad.driver->_job_cancel = true;
      detail::set_buffer_event(*ad.driver);
    }
    co_return Response::json(Json{{"ok", true}});
  }
  SerialLink& L = single();
  L._job_cancel = true;
  if (L._job_line_total > 0 && L._job_line_current > L._job_line_total) L._job_line_current = L._job_line_total;
  if (L._job_line_total == 0) L._job_started_ts_ms = 0;
  detail::set_buffer_event(L);
  co_return Response::json(Json{{"ok", true}});
}

}  // namespace

namespace {
// At exit the ports close before the loop goes away, so no reader posts into a dead loop.
void close_ports_at_exit() {
  auto close = [](SerialLink& L) {
    if (auto ser = L._ser.get()) ser->close();
  };
  close(single());
  for (auto& [id, d] : _fleet_serial_drivers()) close(*d);
  for (int i = 0; i < 100 && detail::live_readers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

http::Group make_cut_serial_bp() {
  static const bool at_exit = [] {
    async::loop();  // constructed first, so destroyed after the handler ran
    return std::atexit(close_ports_at_exit) == 0;
  }();
  (void)at_exit;
  // The connection context of every page reads the single connection through this.
  FleetView::set_single_serial_source([] {
    SerialLink& L = single();
    _request_status_if_silent(L);
    auto port = L._port_name.get();
    return Json{{"is_open", L.connected()},
                {"_port_name", port ? Json(*port) : Json()},
                {"_baud", L._baud},
                {"_machine_state", L._machine_state.get()},
                {"_job_progress_pct", L._job_progress_pct.load()}};
  });
  http::Group bp("views-CutSerialView", "/api/serial");
  bp.get("/ports", "list_ports", list_ports);
  bp.get("/state", "state", state);
  bp.post("/connect", "connect", connect);
  bp.post("/disconnect", "disconnect", disconnect);
  bp.post("/send", "send_line", send_line);
  bp.post("/send-batch", "send_batch", send_batch);
  bp.post("/send-raw", "send_raw", send_raw);
  bp.get("/events", "events", events);
  bp.post("/run-file", "run_file", run_file);
  bp.post("/cancel-job", "cancel_job", cancel_job);
  return bp;
}

}  // namespace views::CutSerialView
