// The routes under /api/network, the module state and the operations other subsystems
// call. Every handler runs on the loop and re-reads the active driver after each wait.
#include <algorithm>

#include "platform/logging/logging.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutNetworkView/discovery.h"
#include "views/CutNetworkView/fluidnc_driver.h"
#include "views/FleetView/connection_context.h"
#include "views/CutNetworkView/grblhal_driver.h"

namespace views::CutNetworkView {

namespace {

using http::Request;
using http::Response;

// Shared text: the handlers send it with status 400 and send_command_direct returns it as its
// failure.
const char* const kNotConnected = "Not connected";

// Built on first use and returned by reference, so set_fleet_services can replace the whole set at
// once. A hook may be empty, so callers test each one before calling it.
FleetServices& services() {
  static FleetServices s;
  return s;
}

Json& discovery_results() {
  static Json r = Json::object();
  return r;
}

// Connect and disconnect requests run one at a time, so no attempt ends connected but
// unbound.
async::AsyncMutex& connect_mutex() {
  static async::AsyncMutex m;
  return m;
}

Response error(const std::string& message, int status) { return Response::json(Json{{"error", message}}, status); }

// A refused input, answered with 400 by the guard.
struct BadInput : InvalidInput {
  using InvalidInput::InvalidInput;
};

// The body as an object, read in place: an empty body counts as {}; other JSON that is no
// object is refused.
const Json& body_object(const Request& req) {
  // Static, so the reference returned for an empty body stays valid after the return. In the other
  // case the reference points into the request, so the caller must keep the request alive while it
  // uses the body.
  static const Json kEmpty = Json::object();
  const Json& j = req.json();
  if (j.is_null()) return kEmpty;
  if (!j.is_object()) throw BadInput("JSON object required");
  return j;
}

// The fallback covers a missing key or a value that is no object. A key that is present with null
// gives null: {"command": null} with fallback "" returns null, and text_form then makes it "".
Json get_or(const Json& obj, const char* key, Json fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

// str(v), with "" for null.
std::string text_form(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : pyvalue::str(v);
}

// The value when truthy, else the fallback; as text.
std::string truthy_text(const Json& v, const std::string& fallback = {}) {
  // Differs from get_or in that a key that is present but falsy gets the fallback too, so a null
  // type in a machine record still reads as the default.
  return pyvalue::truthy(v) ? text_form(v) : fallback;
}

// substr cuts at the end of s, so an s shorter than the prefix compares unequal and does not
// throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every reply is JSON: refused inputs 400, any other failure of a handler 500 with its text.
template <http::Awaitable<Response> (*F)(Request&)>
http::Awaitable<Response> guarded(Request& req) {
  // The order of the catch clauses counts: refused input must be taken before the general clause,
  // or it would be answered with 500. An HttpError passes through unchanged to the caller.
  // Cancellation is rethrown as well, since turning it into a reply would let a cancelled handler
  // carry on.
  std::optional<Response> out;
  try {
    out.emplace(co_await F(req));
  } catch (const InvalidInput& e) {
    out.emplace(error(e.what(), 400));
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    out.emplace(error(e.what(), 500));
  }
  co_return std::move(*out);
}

// Accepts an empty pointer, so callers can pass the slot's content without a test of their own.
bool connected_of(const DriverPtr& d) { return d && d->connected; }

// Compares the whole string, so the driver's state must be the bare word. Hold is in the set,
// which makes a paused job count as running too.
bool is_active_state(const std::string& s) { return s == "Hold" || s == "Run" || s == "Door" || s == "Cycle"; }

// The defaults are the complete answer for a machine that is not connected; job_fields and
// get_runtime_snapshot return them untouched in that case.
struct JobFields {
  bool connected = false;
  std::string machine_state = "Unknown";
  bool job_running = false;
  bool job_paused = false;
};

JobFields job_fields(const DriverPtr& d) {
  JobFields f;
  f.connected = connected_of(d);
  if (!f.connected) return f;
  f.machine_state = d->_machine_state;
  bool task_running = d->job_running();
  bool has_job_context = d->_job_line_total > 0;
  // A job counts as running while the driver's own task runs, or, without a task, while a line
  // total is known and the machine is moving or held. With a total of 500, Run gives true and Idle
  // gives false; with a total of 0, Run alone gives false.
  f.job_running = task_running || (has_job_context && is_active_state(f.machine_state));
  // Taken from the state alone, so a hold without any job gives job_paused true and job_running
  // false.
  f.job_paused = f.machine_state == "Hold";
  return f;
}

Json snapshot_json(const JobFields& f) {
  return Json{{"connected", f.connected},
              {"machine_state", f.machine_state},
              {"job_running", f.job_running},
              {"job_paused", f.job_paused}};
}

}  // namespace

// Returned by reference so that callers can change the values; discover_machines reads the timeout
// anew on each request.
ApiTimings& api_timings() {
  static ApiTimings t;
  return t;
}

// The one driver slot all handlers share. Another handler can rebind it during any wait, so a
// handler copies the pointer into a local first: the copy keeps that driver alive until the
// handler ends, even when the slot has moved on.
DriverPtr& _active_driver() {
  static DriverPtr d;
  return d;
}

void set_fleet_services(FleetServices s) { services() = std::move(s); }

// Reads the slot as it stands and does not ask the fleet first, so it reflects the last binding
// made by a handler or by get_runtime_snapshot.
bool is_connected() { return connected_of(_active_driver()); }
std::string get_current_transport() { return "network"; }

Json _driver_profile(const DriverPtr& d) {
  // No driver gives a full profile with both abilities off, so a reader finds the same keys
  // whether or not a machine is bound.
  if (!d) return Json{{"id", "unknown"}, {"name", "Unknown"}, {"sd_supported", false}, {"upload_supported", false}};
  return Json{{"id", d->_driver_id.empty() ? std::string("unknown") : d->_driver_id},
              {"name", d->_driver_name.empty() ? std::string("Unknown") : d->_driver_name},
              {"sd_supported", d->_sd_supported},
              {"upload_supported", d->_upload_supported}};
}

DriverPtr build_driver(const Json& machine_info, bool for_fleet) {
  Json p = get_or(machine_info, "protocol", nullptr);
  std::string protocol = p.is_string() ? p.get<std::string>() : std::string();
  // The fleet accepts any protocol that begins with fluidnc, a direct connect just the two exact
  // names. So "fluidnc-x" builds a FluidNC driver for the fleet but a grblHAL one otherwise. A
  // missing or non-text protocol became "" above and ends as grblHAL in both cases.
  bool fluidnc = for_fleet ? starts_with(protocol, "fluidnc")
                           : p.is_string() && (protocol == "fluidnc" || protocol == "fluidnc-tcp");
  if (fluidnc) return std::make_shared<FluidNCDriver>(machine_info);
  return std::make_shared<GrblHALDriver>(machine_info);
}

// ---- fleet binding -----------------------------------------------------------------------

std::tuple<bool, Json, Json> _fleet_context() {
  // The answer when the fleet cannot be asked: fleet off, no machine, and a serial connection, so
  // conn_type never takes it for a network machine.
  auto fallback = [] {
    return std::tuple<bool, Json, Json>(
        false, nullptr, Json{{"type", "serial"}, {"protocol", "grblhal"}, {"ip", ""}, {"port", ""}, {"baud", 115200}});
  };
  try {
    if (!services().get_active_machine_connection) return fallback();
    // The hook's tuple holds machine, fleet and connection in that order, while this function
    // returns enabled, machine and connection. Mind the change of order when editing either side.
    auto t = services().get_active_machine_connection();
    const Json& fleet = std::get<1>(t);
    bool enabled = fleet.is_object() && pyvalue::truthy(get_or(fleet, "enabled", false));
    return {enabled, std::get<0>(t), std::get<2>(t)};
  } catch (...) {
    // A throwing hook counts as fleet off, so callers need no error handling of their own around
    // this call.
    return fallback();
  }
}

namespace {
// Lower-cased, so "Network" and "network" are the same type; a missing type counts as serial.
std::string conn_type(const Json& conn) { return pyvalue::lower(truthy_text(get_or(conn, "type", nullptr), "serial")); }
}  // namespace

std::string _runtime_job_key_for_network() {
  auto ctx = _fleet_context();
  // The fixed key serves every case without a network fleet machine of its own id: fleet off, no
  // machine, another connection type, or an id that is blank after stripping. Otherwise the
  // stripped id is the key, so " m1 " gives "m1".
  if (!std::get<0>(ctx) || std::get<1>(ctx).is_null()) return "single-active";
  if (conn_type(std::get<2>(ctx)) != "network") return "single-active";
  std::string id = pyvalue::strip(truthy_text(get_or(std::get<1>(ctx), "id", nullptr)));
  return id.empty() ? std::string("single-active") : id;
}

void _set_runtime_job_label(const Json& label) {
  try {
    // The key is worked out on each call from the fleet's current machine. Errors are swallowed
    // because callers set the label in the middle of a job start or a disconnect, which a failed
    // label must not stop.
    if (services().set_runtime_machine_job_label) services().set_runtime_machine_job_label(_runtime_job_key_for_network(), label);
  } catch (...) {
  }
}

// The first value tells whether the fleet is on, the second is its driver, if any. With the fleet
// off the slot is left alone, since the connect route owns it then; with the fleet on, this call
// rebinds or clears it. Handlers call it before they read the slot.
async::Awaitable<std::pair<bool, DriverPtr>> _resolve_fleet_active_driver(bool connect_if_missing) {
  auto ctx = _fleet_context();
  if (!std::get<0>(ctx)) co_return std::pair<bool, DriverPtr>(false, nullptr);
  const Json conn = std::get<2>(ctx);
  if (conn_type(conn) != "network") {
    // The fleet's machine is not on the network, so a driver bound earlier belongs to another
    // machine and must not receive this one's commands.
    _active_driver() = nullptr;
    co_return std::pair<bool, DriverPtr>(true, nullptr);
  }
  try {
    DriverPtr got;
    // Stays null when the hook is missing or has no driver to give; the bound driver is then
    // examined below.
    if (services().get_active_network_driver) got = co_await services().get_active_network_driver(connect_if_missing);
    if (got) {
      _active_driver() = got;
      co_return std::pair<bool, DriverPtr>(true, got);
    }
    // The bound driver of this machine stays, also once its link dropped (it reads as not
    // connected), so the responses still carry its last lines until another link serves it.
    DriverPtr existing = _active_driver();
    if (existing) {
      // Address and protocol are compared after stripping, and a missing or blank protocol reads
      // as grblhal on both sides. A driver record without a protocol therefore matches a fleet
      // record that says "grblhal". Case is not evened out here.
      auto ip_of = [](const Json& rec) { return pyvalue::strip(truthy_text(get_or(rec, "ip", nullptr))); };
      auto proto_of = [](const Json& rec) {
        std::string p = pyvalue::strip(truthy_text(get_or(rec, "protocol", nullptr), "grblhal"));
        return p.empty() ? std::string("grblhal") : p;
      };
      Json mi = existing->machine_info.is_object() ? existing->machine_info : Json::object();
      if (ip_of(mi) == ip_of(conn) && proto_of(mi) == proto_of(conn)) co_return std::pair<bool, DriverPtr>(true, existing);
    }
  } catch (...) {
    // Any failure but cancellation falls through to the clearing below, so callers see a network
    // machine without a driver and answer as not connected.
    if (async::is_cancellation(std::current_exception())) throw;
  }
  // Reached when the bound driver serves another address or protocol, when nothing was bound, or
  // after a failure. Keeping it would send commands to a machine that is no longer the active one.
  _active_driver() = nullptr;
  co_return std::pair<bool, DriverPtr>(true, nullptr);
}

// ---- state and liveness --------------------------------------------------------------------

namespace {

Json state_reply(const DriverPtr& d) {
  JobFields f = job_fields(d);
  Json out = Json::object();
  // Below, d is dereferenced just where f.connected holds, which implies a driver; that is why
  // null can be passed in. A dropped driver gives the same zeros and nulls as none at all.
  out["connected"] = f.connected;
  out["machine"] = f.connected ? d->machine_info : Json(nullptr);
  out["driver"] = _driver_profile(f.connected ? d : nullptr);
  out["machine_state"] = f.machine_state;
  out["job_running"] = f.job_running;
  out["job_paused"] = f.job_paused;
  out["job_progress_pct"] = f.connected ? d->_job_progress_pct : 0.0;
  out["job_line_current"] = f.connected ? d->_job_line_current : int64_t(0);
  out["job_line_total"] = f.connected ? d->_job_line_total : int64_t(0);
  // Zero unless a job runs, so the start time of a finished job does not show as a current one.
  out["job_started_ts_ms"] = f.job_running ? d->_job_started_ts_ms : int64_t(0);
  if (f.job_running) out["job_label"] = d->_job_label;  // so a page can show the job it did not start
  return out;
}

}  // namespace

// The link's liveness is each driver's own timer's (it drops a silent link whether or not
// anyone asks): the reply only reads. A dropped driver stays bound until the next connect or
// disconnect, so the responses still carry what it said at its end.
http::Awaitable<Response> state(Request&) {
  // Passing false asks the fleet not to open a missing link, so a page that polls the state starts
  // no connection.
  auto bound = co_await _resolve_fleet_active_driver(false);
  if (bound.first && !_active_driver()) co_return Response::json(state_reply(nullptr));
  co_return Response::json(state_reply(_active_driver()));
}

// Not a coroutine, so it cannot wait for _resolve_fleet_active_driver and takes the driver from
// the monitor slot instead. Without a network machine in the fleet it returns the defaults and
// leaves the slot as it is.
Json get_runtime_snapshot() {
  auto ctx = _fleet_context();
  if (std::get<0>(ctx)) {
    const Json& machine = std::get<1>(ctx);
    if (machine.is_null() || conn_type(std::get<2>(ctx)) != "network") return snapshot_json(JobFields{});
    try {
      std::string id = truthy_text(get_or(machine, "id", nullptr));
      DriverPtr slot = services().monitor_slot_driver ? services().monitor_slot_driver(id) : nullptr;
      // Binds the slot's driver while it is connected and clears the binding otherwise, so the
      // snapshot below never describes a different fleet machine.
      _active_driver() = connected_of(slot) ? slot : nullptr;
    } catch (...) {
      _active_driver() = nullptr;
    }
  }
  return snapshot_json(job_fields(_active_driver()));
}

// ---- connect and disconnect ------------------------------------------------------------------

namespace {

// The caller must hold connect_mutex and keep both arguments alive until this ends, since the
// coroutine holds references to them. connect does both by awaiting it within its own frame.
async::Awaitable<Response> connect_fleet(const Request& req, const Json& conn) {
  static const Json kEmpty = Json::object();
  // A body that is no object counts as empty here and is not refused, because the fleet's record
  // can supply everything that is needed.
  const Json& body = req.json().is_object() ? req.json() : kEmpty;  // in place
  // The request's address wins and the fleet's record fills the gap, so a bare request reconnects
  // the configured machine. The protocol below follows the same rule.
  std::string ip = pyvalue::strip(truthy_text(get_or(body, "ip", nullptr), truthy_text(get_or(conn, "ip", nullptr))));
  std::string protocol = pyvalue::strip(
      truthy_text(get_or(body, "protocol", nullptr), truthy_text(get_or(conn, "protocol", nullptr), "grblhal")));
  // A protocol of blanks is truthy and passes the fallback above, then strips to nothing; this
  // gives it the default.
  if (protocol.empty()) protocol = "grblhal";
  if (ip.empty()) co_return error("ip required", 400);
  if (!parse_ip(ip)) co_return error("Invalid ip", 400);
  std::optional<std::string> failure;
  try {
    // The order matters: the record is updated first, then the settings are read, then the
    // monitors are synced from them, and last the driver is requested. Reading the settings
    // earlier would hand the monitors the list from before the update.
    if (services().update_active_machine_connection) services().update_active_machine_connection("network", ip, protocol);
    Json settings = services().fleet_settings ? services().fleet_settings() : Json::object();
    Json machines = get_or(settings, "machines", Json::array());
    if (!machines.is_array()) machines = Json::array();
    if (services().sync_network_monitors) co_await services().sync_network_monitors(machines, true);
    DriverPtr got;
    if (services().get_active_network_driver) got = co_await services().get_active_network_driver(true);
    // Bound before the check, so after a failed attempt the slot holds what this attempt returned,
    // possibly nothing, and not the driver from before.
    _active_driver() = got;
    if (!connected_of(got)) co_return error("Failed to connect active fleet machine", 500);
    co_return Response::json(Json{{"status", "connected"},
                                  {"machine", Json{{"ip", ip}, {"protocol", protocol}}},
                                  {"driver", _driver_profile(got)}});
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    failure = e.what();
  }
  co_return error(*failure, 500);
}

http::Awaitable<Response> connect(Request& req) {
  auto ctx = _fleet_context();
  if (std::get<0>(ctx)) {
    if (std::get<1>(ctx).is_null()) co_return error("No active fleet machine configured", 400);
    // Held until the reply is ready, so a second connect or a disconnect waits for the whole
    // attempt and not just for its first step.
    auto guard = co_await connect_mutex().scoped();
    co_return co_await connect_fleet(req, std::get<2>(ctx));
  }
  const Json& body = body_object(req);
  Json ip = get_or(body, "ip", nullptr);
  // The default applies to a missing key alone. An empty object gives "fluidnc", while
  // {"protocol": null} keeps the null, which build_driver treats as no text and turns into a
  // grblHAL driver.
  Json protocol = get_or(body, "protocol", "fluidnc");
  // Both address checks come before the old link is touched, so a refused request leaves the
  // current connection up. Missing, null or blank text is reported as required; a number or text
  // that does not parse, as invalid.
  if (ip.is_null() || (ip.is_string() && pyvalue::strip(ip.get<std::string>()).empty())) co_return error("ip required", 400);
  if (!ip.is_string() || !parse_ip(ip.get<std::string>())) co_return error("Invalid ip", 400);
  auto guard = co_await connect_mutex().scoped();
  if (DriverPtr prev = _active_driver()) {
    co_await prev->disconnect();
    // The slot may have been rebound during the wait, so it is cleared only if it still holds the
    // driver that was just disconnected.
    if (_active_driver() == prev) _active_driver() = nullptr;
  }
  Json machine_info{{"ip", ip}, {"protocol", protocol}};
  DriverPtr d = build_driver(machine_info, false);
  // Bound before the attempt, so handlers that run during the wait already find this driver in the
  // slot.
  _active_driver() = d;
  std::optional<std::string> failure;
  try {
    co_await d->connect();
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    failure = e.what();
  }
  if (failure) {
    // A failed driver must not stay bound, but one that took the slot in the meantime must.
    if (_active_driver() == d) _active_driver() = nullptr;
    co_return error(*failure, 500);
  }
  co_return Response::json(
      Json{{"status", "connected"}, {"machine", machine_info}, {"driver", _driver_profile(_active_driver())}});
}

http::Awaitable<Response> disconnect(Request&) {
  auto ctx = _fleet_context();
  // Waits for a running connect to finish, so the slot read below holds that attempt's final
  // result.
  auto guard = co_await connect_mutex().scoped();
  if (std::get<0>(ctx)) {
    try {
      if (services().disconnect_active_network_driver) co_await services().disconnect_active_network_driver();
    } catch (...) {
      // A hook that fails does not stop the disconnect: the slot is cleared and the reply is the
      // same.
      if (async::is_cancellation(std::current_exception())) throw;
    }
    _active_driver() = nullptr;
  } else if (DriverPtr d = _active_driver()) {
    co_await d->disconnect();
    if (_active_driver() == d) _active_driver() = nullptr;
  }
  // Null removes the label. This runs even when nothing was bound, so a label left from earlier
  // goes as well.
  _set_runtime_job_label(nullptr);
  co_return Response::json(Json{{"status", "disconnected"}});
}

// ---- commands and responses ------------------------------------------------------------------

http::Awaitable<Response> send(Request& req) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  if (!connected_of(d)) co_return error(kNotConnected, 400);
  const Json& body = body_object(req);
  // Any JSON value is sent as text: a number becomes its digits, and a missing or null command is
  // sent as an empty one.
  std::string command = text_form(get_or(body, "command", ""));
  co_await d->send_command(command);
  co_return Response::json(Json{{"status", "sent"}});
}

http::Awaitable<Response> get_responses(Request&) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  Json lines = Json::array();
  // Tests for a driver and not for a live link, so the last lines of a dropped connection can
  // still be fetched.
  if (d) {
    // Popping removes the line, so two pages that poll share the lines between them and neither
    // sees them all.
    while (auto l = d->response_queue.try_pop()) {
      lines.push_back(*l);
      // Checked after the push, so one reply carries up to 101 lines; the rest stay queued for the
      // next request.
      if (lines.size() > 100) break;
    }
  }
  co_return Response::json(Json{{"responses", lines}});
}

}  // namespace

// For callers outside the routes: failures come back in the Result, not as exceptions, and
// cancellation alone is rethrown from the send. The argument is a reference held by the coroutine,
// so it must live until the call is awaited to its end.
async::Awaitable<Result> send_command_direct(const Json& command) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  if (!connected_of(d)) co_return Result{false, std::string(kNotConnected)};
  std::string text = pyvalue::truthy(command) ? text_form(command) : std::string();
  std::optional<std::string> failure;
  try {
    co_await d->send_command(text);
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    failure = e.what();
  }
  if (failure) co_return Result{false, failure};
  co_return Result{true, std::nullopt};
}

async::Awaitable<Result> send_raw_direct(const Json& raw) { co_return co_await send_command_direct(raw); }

namespace {

// ---- jobs ------------------------------------------------------------------------------------

std::string job_label(const Json& body) {
  // A truthy tab_name wins over job_label. With no tab_name and a job_label of " part A " the
  // result is "part A"; with neither it is empty.
  Json tab = get_or(body, "tab_name", nullptr);
  Json label = get_or(body, "job_label", nullptr);
  return pyvalue::strip(pyvalue::truthy(tab) ? text_form(tab) : pyvalue::truthy(label) ? text_form(label) : "");
}

std::string safe_upload_name(const Json& filename) {
  std::string name = text_form(filename);
  // Keeps what follows the last slash: "jobs/part.nc" gives "part.nc". "jobs/" leaves nothing and
  // so becomes "upload.nc", as does a null name.
  auto slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name = pyvalue::strip(name);
  return name.empty() ? std::string("upload.nc") : name;
}

// The fleet follows the jobs it queued: told of a start before the driver is asked, then of
// the answer (a refused start is no job).
uint64_t job_starting(const DriverPtr& d, const std::string& label, const std::string* program,
                      const std::string& card_file, bool run) {
  // The returned number identifies the job to job_start_result; 0 means that nobody follows it,
  // because the hook is missing or threw. In either case the start itself goes ahead. A null
  // program means that the text is already on the card.
  try {
    if (services().job_starting) return services().job_starting(d, _runtime_job_key_for_network(), label, program, card_file, run);
  } catch (...) {
  }
  return 0;
}
void job_start_result(uint64_t job, bool accepted) {
  try {
    // Skips 0, the value job_starting gives when no job was registered.
    if (job && services().job_start_result) services().job_start_result(job, accepted);
  } catch (...) {
  }
}
// The machine's current job label goes with a job that starts: a start refused because a
// job runs leaves that job's label, and one that fails leaves none.
template <class Start>
async::Awaitable<bool> started_labelled(const DriverPtr& d, const std::string& label, uint64_t job, Start start);

// Reports one result for each start that returns or throws: a throw counts as refused and is
// passed on. Without the report in the catch, the fleet would keep waiting on a job that never
// began. The callers' lambdas capture locals by reference, which holds because the caller awaits
// this before it returns.
template <class Start>
async::Awaitable<bool> started(uint64_t job, Start start) {
  bool ok = false;
  try {
    ok = co_await start();
  } catch (...) {
    job_start_result(job, false);
    throw;
  }
  job_start_result(job, ok);
  co_return ok;
}

template <class Start>
async::Awaitable<bool> started_labelled(const DriverPtr& d, const std::string& label, uint64_t job, Start start) {
  // Noted before the start, because afterwards a running job could be either the old one or the
  // new one. If job A runs and B is refused, idle is false and A's label is touched neither here
  // nor below.
  const bool idle = !d->job_running();
  if (idle) {
    // Set before the wait, so the label already shows while a long upload is under way.
    _set_runtime_job_label(label);
    d->_job_label = label;
  }
  bool ok = false;
  try {
    ok = co_await started(job, std::move(start));
  } catch (...) {
    // Checks again after the wait: if a job runs by now, the label stays. The driver's own label
    // is not reset, as state_reply shows it just while a job runs.
    if (idle && !d->job_running()) _set_runtime_job_label(nullptr);
    throw;
  }
  if (!ok && idle && !d->job_running()) _set_runtime_job_label(nullptr);
  co_return ok;
}

http::Awaitable<Response> upload_run(Request& req) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  if (!connected_of(d)) co_return error(kNotConnected, 400);
  const Json& body = body_object(req);
  Json gcode = get_or(body, "gcode", "");
  if (!pyvalue::truthy(gcode)) co_return error("No gcode provided", 400);
  std::string command = text_form(get_or(body, "command", "$SD/L"));
  Json filename = get_or(body, "filename", "tavolin.nc");
  // A missing run means true, so a caller that wants no start must send a false value.
  bool run = pyvalue::truthy(get_or(body, "run", true));
  std::string name = safe_upload_name(filename);
  // The return value is not used, so a bad name can be refused by a throw alone. It comes before
  // job_starting, so a refused name announces no job to the fleet.
  require_filename(name);
  // The lambda below and job_starting refer to this copy, not to a temporary; it lives in the
  // coroutine frame until the upload has ended.
  std::string program = text_form(gcode);
  const std::string label = job_label(body);
  const uint64_t job = job_starting(d, label, &program, name, run);
  bool ok = co_await started_labelled(d, label, job, [&] { return d->upload_and_run(program, command, name, run); });
  if (!ok) co_return error("Upload failed", 500);
  co_return Response::json(Json{{"status", "success"}});
}

http::Awaitable<Response> stream_run(Request& req) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  if (!connected_of(d)) co_return error(kNotConnected, 400);
  const Json& body = body_object(req);
  Json gcode = get_or(body, "gcode", "");
  if (!pyvalue::truthy(gcode)) co_return error("No gcode provided", 400);
  // Asked before job_starting, so a driver that cannot stream causes no start that would have to
  // be taken back.
  if (!d->has_stream_direct()) co_return error("Direct streaming not supported by this driver", 400);
  std::string program = text_form(gcode);
  const std::string label = job_label(body);
  // The empty card file tells the fleet that this program is streamed and has no file on the card.
  const uint64_t job = job_starting(d, label, &program, "", true);
  bool ok = co_await started_labelled(d, label, job, [&] { return d->stream_direct(program); });
  if (!ok) co_return error("Stream failed", 500);
  co_return Response::json(Json{{"status", "success"}});
}

// ---- SD card ---------------------------------------------------------------------------------

http::Awaitable<Response> sd_list(Request& req) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  if (!connected_of(d)) co_return error(kNotConnected, 400);
  Json files = Json::array();
  // A driver that cannot list files gives an empty list and not an error, so a page can show the
  // card view for either.
  if (d->has_list_files()) {
    std::optional<std::string> path;
    // The path argument is read just for drivers that take one, with the root as default; the
    // others get no path at all.
    if (d->list_files_takes_path()) path = req.arg_or("path", "/");
    auto list = co_await d->list_files(path);
    for (const auto& e : list) files.push_back(e.to_json());
  }
  co_return Response::json(Json{{"files", files}});
}

http::Awaitable<Response> sd_delete(Request& req) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  if (!connected_of(d)) co_return error(kNotConnected, 400);
  const Json& body = body_object(req);
  Json filename = get_or(body, "filename", nullptr);
  if (!pyvalue::truthy(filename)) co_return error("No filename", 400);
  if (!d->has_delete_file()) co_return error("Not supported", 400);
  std::string name = text_form(filename);
  require_filename(name);
  bool ok = co_await d->delete_file(name);
  // A refused delete is a normal reply with success false, unlike sd_run, which answers a refused
  // start with 500.
  co_return Response::json(Json{{"success", ok}});
}

http::Awaitable<Response> sd_run(Request& req) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  if (!connected_of(d)) co_return error(kNotConnected, 400);
  const Json& body = body_object(req);
  std::string name = pyvalue::strip(text_form(get_or(body, "filename", "")));
  if (name.empty()) co_return error("No filename", 400);
  require_filename(name);
  // While another job runs, its label stays, since this start may well be refused.
  if (!d->job_running()) d->_job_label = name;
  // No program text is passed, as the file is already on the card; its name serves as both label
  // and card file.
  const uint64_t job = job_starting(d, name, nullptr, name, true);
  bool ok = co_await started(job, [&] { return d->run_file(name); });
  if (!ok) co_return error("Run failed", 500);
  co_return Response::json(Json{{"success", true}});
}

// The name offered to the browser: last component, control characters dropped, quotes
// escaped, so the header always holds one quoted string.
std::string download_header_name(const std::string& filename) {
  std::string n = filename;
  // Both kinds of separator then cut the path, and no backslash is left to escape the closing
  // quote. So a\b"c.nc becomes b\"c.nc in the header.
  std::replace(n.begin(), n.end(), '\\', '/');
  auto slash = n.rfind('/');
  if (slash != std::string::npos) n = n.substr(slash + 1);
  // A name that ends in a separator has no last component and gets this default.
  if (n.empty()) n = "sd-file.nc";
  std::string out;
  for (char c : n) {
    // Compared as unsigned, since a plain char may be negative for bytes above 127; the bytes of
    // non-ASCII names would then be dropped as control characters. A line break must go, because
    // it would end the header line.
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

http::Awaitable<Response> sd_download(Request& req) {
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  if (!connected_of(d)) co_return error(kNotConnected, 400);
  std::string name = pyvalue::strip(req.arg_or("filename", ""));
  if (name.empty()) co_return error("No filename", 400);
  require_filename(name);
  auto bytes = co_await d->download_file(name);
  // Tests for a missing result and not for its length, so an empty file is still sent. The 502
  // tells a failure at the machine from a bad request.
  if (!bytes) co_return error("Download failed", 502);
  Response r = Response::bytes(std::move(*bytes), "application/octet-stream");
  r.header("Content-Disposition", "attachment; filename=\"" + download_header_name(name) + "\"");
  co_return r;
}

// ---- FluidNC configuration -------------------------------------------------------------------

constexpr std::size_t kMaxConfigBytes = 2000000;

// The common start: bound, connected and FluidNC, else the reply to give.
async::Awaitable<std::pair<std::shared_ptr<FluidNCDriver>, std::optional<Response>>> fluidnc_driver() {
  // The pair holds either a driver or a reply, never both, so callers must test the reply first
  // and return it. The returned pointer keeps the driver alive through the caller's later waits.
  co_await _resolve_fleet_active_driver(false);
  DriverPtr d = _active_driver();
  using R = std::pair<std::shared_ptr<FluidNCDriver>, std::optional<Response>>;
  if (!connected_of(d)) co_return R(nullptr, error(kNotConnected, 400));
  // The cast gives null for any other driver type, so the check rests on the real object and not
  // on the protocol text.
  auto f = std::dynamic_pointer_cast<FluidNCDriver>(d);
  if (!f) co_return R(nullptr, error("Active connection is not FluidNC", 400));
  co_return R(f, std::nullopt);
}

std::string config_name_from(const Json& v) {
  // Just null gets the default name. An empty text goes on to config_file_name like any other.
  std::string name = v.is_null() ? std::string("config.yaml") : text_form(v);
  return config_file_name(name);
}

http::Awaitable<Response> fluidnc_config_get(Request& req) {
  auto fd = co_await fluidnc_driver();
  if (fd.second) co_return std::move(*fd.second);
  auto arg = req.arg("filename");
  std::string name = config_name_from(arg ? Json(*arg) : Json(nullptr));
  require_filename(name);
  auto text = co_await fd.first->read_config_yaml(name);
  if (!text) co_return error("Unable to read " + name + " from FluidNC", 502);
  co_return Response::json(Json{{"content", *text}, {"filename", name}});
}

http::Awaitable<Response> fluidnc_config_post(Request& req) {
  auto fd = co_await fluidnc_driver();
  if (fd.second) co_return std::move(*fd.second);
  const Json& body = body_object(req);
  Json content = get_or(body, "content", "");
  // Missing content reads as "" and passes this check; null, numbers and objects are refused and
  // not turned into text.
  if (!content.is_string()) co_return error("Invalid content", 400);
  std::string text = content.get<std::string>();
  if (text.size() > kMaxConfigBytes) co_return error("config file content too large", 400);
  std::string name = config_name_from(get_or(body, "filename", nullptr));
  require_filename(name);
  bool ok = co_await fd.first->write_config_yaml(text, name);
  if (!ok) co_return error("Failed to upload " + name + " to FluidNC", 502);
  co_return Response::json(Json{{"ok", true}});
}

http::Awaitable<Response> fluidnc_flash_settings_get(Request&) {
  auto fd = co_await fluidnc_driver();
  if (fd.second) co_return std::move(*fd.second);
  auto list = co_await fd.first->read_flash_settings();
  if (!list) co_return error("Unable to read flash settings from FluidNC", 502);
  co_return Response::json(Json{{"settings", *list}});
}

http::Awaitable<Response> fluidnc_flash_settings_post(Request& req) {
  auto fd = co_await fluidnc_driver();
  if (fd.second) co_return std::move(*fd.second);
  const Json& body = body_object(req);
  Json param = get_or(body, "param", "");
  Json value = get_or(body, "value", "");
  // Tested after stripping, so a name of blanks is refused here and does not reach the machine.
  if (!param.is_string() || pyvalue::strip(param.get<std::string>()).empty()) co_return error("Invalid param", 400);
  if (!value.is_string()) co_return error("Invalid value", 400);
  std::string p = pyvalue::strip(param.get<std::string>());
  // Passed on exactly as given, blanks and empty text included, since spaces can be part of a
  // value; the parameter name alone is stripped.
  std::string v = value.get<std::string>();
  bool ok = co_await fd.first->write_flash_setting(p, v);
  if (!ok) co_return error("Failed to write flash setting " + param.get<std::string>(), 502);
  co_return Response::json(Json{{"ok", true}});
}

// ---- discovery -------------------------------------------------------------------------------

http::Awaitable<Response> discover_machines(Request&) {
  Json found = Json::object();
  try {
    const std::vector<std::string> types{"_http._tcp.local.", "_ftp._tcp.local.", "_telnet._tcp.local."};
    Json mdns = co_await _mdns_discover(types, api_timings().mdns_timeout_s);
    for (auto it = mdns.begin(); it != mdns.end(); ++it) found[it.key()] = it.value();
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    // A failed mDNS search is logged and the port scan still runs, so one broken source does not
    // empty the reply.
    applog::get()->warn("mDNS scan failed: {}", e.what());
  }
  Json scan = co_await _scan_tcp23();
  for (auto it = scan.begin(); it != scan.end(); ++it) {
    // For a key both sources found, the mDNS entry stays and the scan's is dropped; the scan just
    // adds machines that did not announce themselves.
    if (!found.contains(it.key())) found[it.key()] = it.value();
  }
  // Each reply holds its own finds; the table keeps the last discovery's.
  discovery_results() = found;
  Json machines = Json::array();
  for (auto it = found.begin(); it != found.end(); ++it) machines.push_back(it.value());
  co_return Response::json(Json{{"machines", machines}});
}

}  // namespace

// ---- route group -----------------------------------------------------------------------------

http::Group make_cut_network_bp() {
  // The callback captures nothing and reads the slot on each call, so it follows later rebinding.
  // It does not resolve the fleet's driver, and it reports a dropped but still bound driver with
  // connected false.
  FleetView::set_single_network_source([]() -> Json {
    DriverPtr d = _active_driver();
    if (!d) return nullptr;
    return Json{{"connected", d->connected},
                {"machine_info", d->machine_info},
                {"_machine_state", d->_machine_state},
                {"_job_progress_pct", d->_job_progress_pct}};
  });
  http::Group bp("views-CutNetworkView", "/api/network");
  // Each handler is registered through guarded; a new route needs the same wrapper, or its refused
  // input would not become a 400 reply.
  bp.get("/discover", "discover_machines", guarded<discover_machines>);
  bp.get("/state", "state", guarded<state>);
  bp.post("/connect", "connect", guarded<connect>);
  bp.post("/disconnect", "disconnect", guarded<disconnect>);
  bp.post("/send", "send", guarded<send>);
  bp.post("/upload-run", "upload_run", guarded<upload_run>);
  bp.post("/stream-run", "stream_run", guarded<stream_run>);
  bp.get("/responses", "get_responses", guarded<get_responses>);
  bp.get("/sd/list", "sd_list", guarded<sd_list>);
  bp.post("/sd/delete", "sd_delete", guarded<sd_delete>);
  bp.post("/sd/run", "sd_run", guarded<sd_run>);
  bp.get("/sd/download", "sd_download", guarded<sd_download>);
  bp.get("/fluidnc/config", "fluidnc_config_get", guarded<fluidnc_config_get>);
  bp.post("/fluidnc/config", "fluidnc_config_post", guarded<fluidnc_config_post>);
  bp.get("/fluidnc/flash-settings", "fluidnc_flash_settings_get", guarded<fluidnc_flash_settings_get>);
  bp.post("/fluidnc/flash-settings", "fluidnc_flash_settings_post", guarded<fluidnc_flash_settings_post>);
  return bp;
}

async::Awaitable<void> reset_for_tests() {
  // The link is closed while the driver is still held; errors are ignored so that the resets below
  // run in any case and the next test starts from the defaults.
  if (DriverPtr d = _active_driver()) {
    try {
      co_await d->disconnect();
    } catch (...) {
    }
  }
  _active_driver() = nullptr;
  discovery_results() = Json::object();
  services() = FleetServices{};
  api_timings() = ApiTimings{};
  reset_timings_and_ports();
}

}  // namespace views::CutNetworkView
