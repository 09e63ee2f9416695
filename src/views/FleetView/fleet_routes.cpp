// The fleet route group: connection context, fleet status, active machine switch; the
// serial probes and the fleet branch of the connection context.
#include <algorithm>

#include "common/pyvalue.h"
#include "platform/http/http.h"
#include "utils/project_store/project_store.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"
#include "views/FleetView/queue_routes.h"
#include "views/FleetView/queue_runs.h"
#include "views/FleetView/queue_store.h"

namespace views::FleetView {

namespace {

// Missing-like values (null, false, 0, an empty string) all become empty text, and other
// non-strings are written out, so ids stored as numbers compare equal to ids sent as text.
std::string text_of(const Json& v) {
  if (!pyvalue::truthy(v)) return {};
  return v.is_string() ? v.get<std::string>() : pyvalue::str(v);
}
std::string field_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : text_of(*it);
}
// A missing or falsy value reads as 0.0 and never reaches the conversion.
double field_float(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  if (it == obj.end() || !pyvalue::truthy(*it)) return 0.0;
  return pyvalue::to_float(*it);
}
// Keeps a reported progress within 0 to 100: 130 becomes 100 and -5 becomes 0.
double clamp_pct(double v) { return std::max(0.0, std::min(100.0, v)); }

Json camera_of(const Json& machine) {
  // A camera id of blanks only counts as none and is reported as null.
  const std::string c = pyvalue::strip(field_text(machine, "camera_id"));
  return c.empty() ? Json(nullptr) : Json(c);
}

// A network machine's status: the API's driver when it leads here, else the slot's copy. The
// copy says connected only while the slot's driver is: a dropped link is shown so at once, not
// with the state it had before the monitor's next round.
async::Awaitable<Json> network_status(const Json& machine, const std::string& id) {
  Json active = _active_network_state_for(machine);
  if (active.is_object())
    co_return Json{{"connected", true}, {"state", active["state"]}, {"progress_pct", active["progress_pct"]}};
  // Taken after the API check and held to the return. Callers must not hold the lock already,
  // since it is not re-entrant.
  auto g = co_await _monitor_lock().scoped();
  SlotPtr s = _find_slot(id);
  // Null means that no monitor exists for this id; fleet_status and the connection context then
  // put the default status in its place.
  if (!s || !s->status.is_object()) co_return Json();
  if (pyvalue::truthy(s->status.value("connected", Json(false))) && !(s->driver && s->driver->connected))
    co_return _default_status();
  co_return s->status;
}

}  // namespace

// Looks in two places: first the fleet's own serial link, found by machine id, then the single
// serial connection, which is matched by port alone. Null means that neither leads to this
// machine.
Json _active_serial_state_for(const Json& machine) {
  try {
    const Json conn = _machine_connection(machine);
    if (conn["type"] != "serial") return nullptr;
    const std::string wanted_port = pyvalue::lower(pyvalue::strip(conn["port"].get<std::string>()));
    auto snap = CutSerialView::get_fleet_serial_snapshot(field_text(machine, "id"));
    if (snap && snap->is_object() && pyvalue::truthy(snap->value("connected", Json(false)))) {
      const std::string port = pyvalue::lower(pyvalue::strip(field_text(*snap, "port")));
      // The snapshot was already found by machine id, so a machine without a stored port accepts
      // it. With a port both sides are trimmed and lowered: " COM3" matches "com3".
      if (wanted_port.empty() || wanted_port == port) {
        std::string word = field_text(*snap, "machine_state");
        // A finished job's progress stays at 100; reported, it would keep the machine busy
        // (and its job label shown) for good.
        const bool job = pyvalue::truthy(snap->value("job_running", Json(false)));
        return Json{{"connected", true},
                    {"state", _state_label(word.empty() ? "Unknown" : word, true)},
                    {"progress_pct", job ? clamp_pct(field_float(*snap, "job_progress_pct")) : 0.0},
                    {"source", "fleet"}};
      }
    }
    auto& L = CutSerialView::single();
    if (!L.connected()) return nullptr;
    // This link carries no machine id, so the port has to match exactly after trimming and
    // lowering. Here an empty stored port does not match an open "com3", unlike in the snapshot
    // case above.
    if (pyvalue::lower(pyvalue::strip(L.port_text())) != wanted_port) return nullptr;
    CutSerialView::_request_status_if_silent(L);
    std::string word = L._machine_state.get();
    // Progress counts only while a job is active, for the same reason as in the snapshot case.
    return Json{{"connected", true},
                {"state", _state_label(word.empty() ? "Unknown" : word, true)},
                {"progress_pct", CutSerialView::job_active(L) ? clamp_pct(L._job_progress_pct.load()) : 0.0},
                {"source", "active"}};
  } catch (...) {
    // A failure, such as a stored baud text that is no integer, counts as no link.
    return nullptr;
  }
}

// Brings the serial result to the same three keys as a network status, dropping `source`, and
// turns null into the default status.
Json _serial_probe_status(const Json& machine) {
  Json r = _active_serial_state_for(machine);
  if (!r.is_object()) return _default_status();
  return Json{{"connected", true}, {"state", r["state"]}, {"progress_pct", r["progress_pct"]}};
}

// Asks the drivers first and the reported state last. A driver knows of its own job even when the
// state word does not show it; the state word covers a machine that is running without a job on a
// driver held here.
async::Awaitable<bool> _machine_runs_job(Json machine) {
  const std::string id = field_text(machine, "id");
  Json status;
  if (_machine_connection(machine)["type"] == "network") {
    DriverPtr api = nullptr;
    // The API's driver counts only when it leads to this machine, otherwise another machine's job
    // would make this one look busy.
    if (_active_network_state_for(machine).is_object() && network_api().get_active_driver) {
      try {
        api = network_api().get_active_driver();
      } catch (...) {
      }
    }
    // Looked at besides the API's driver, because the two can differ until the monitor closes the
    // slot's link.
    DriverPtr slot;
    {
      auto g = co_await _monitor_lock().scoped();
      if (SlotPtr s = _find_slot(id)) slot = s->driver;
    }
    for (const DriverPtr& d : {api, slot})
      if (d && d->connected && d->job_running()) co_return true;
    // The guard above ends with its block for this call's sake: network_status takes the same
    // lock.
    status = co_await network_status(machine, id);
  } else {
    auto snap = CutSerialView::get_fleet_serial_snapshot(id);
    if (snap && snap->is_object() && pyvalue::truthy(snap->value("job_running", Json(false)))) co_return true;
    status = _serial_probe_status(machine);
  }
  co_return _status_indicates_running(status);
}

// Brings the monitors and serial drivers in line with the settings, reads the queue once, then
// builds one entry per machine from its status, its runtime label and its queue jobs. With the
// fleet disabled the syncs are told so, and the machines are listed with the default status.
async::Awaitable<Json> fleet_status() {
  const Json fleet = _fleet_settings();
  Json machines = fleet["machines"].is_array() ? fleet["machines"] : Json::array();
  const std::string active_text = field_text(fleet, "active_machine_id");
  const Json active_id = active_text.empty() ? Json(nullptr) : Json(active_text);
  const bool enabled = pyvalue::truthy(fleet["enabled"]);
  co_await _sync_network_monitors(machines, enabled);
  try {
    co_await CutSerialView::sync_fleet_serial_drivers(machines, enabled);
  } catch (...) {
    // A serial failure must not hide the network machines, so it is dropped; a cancelled request
    // still has to stop.
    if (async::is_cancellation(std::current_exception())) throw;
  }
  // One reading serves all the machines, so they are compared with the same queue.
  const Json queue = co_await _read_queue();
  Json out = Json::array();
  for (const auto& machine : machines) {
    // One malformed entry makes the whole status call fail; it is not skipped.
    if (!machine.is_object()) throw std::runtime_error("machine entry is not an object");
    const std::string id = field_text(machine, "id");
    const Json conn = _machine_connection(machine);
    Json status;
    if (enabled && conn["type"] == "network") {
      status = co_await network_status(machine, id);
    } else if (enabled) {
      status = _serial_probe_status(machine);
    }
    // Covers a disabled fleet, where nothing was probed, and a network machine without a slot.
    if (!status.is_object()) status = _default_status();
    // These point into `queue`, which stays unchanged and in scope for the whole loop.
    const Json* running = nullptr;
    const Json* waiting = nullptr;
    for (const auto& job : queue["jobs"]) {
      if (field_text(job, "assigned_machine_id") != id) continue;
      const std::string st = field_text(job, "status");
      if (!running && st == "running") running = &job;
      // The first match in queue order wins for each of the two. With jobs A queued, B running and
      // C assigned, `running` is B and `waiting` is A.
      if (!waiting && (st == "assigned" || st == "queued")) waiting = &job;
    }
    // The state is the machine's own: a queue job marked running names the job, it never
    // makes an idle machine look busy.
    const Json label = get_runtime_machine_job_label(id);
    const bool busy = _status_indicates_running(status);
    Json current_job = nullptr;
    // A busy machine shows its runtime label first, as that names what was really started. An idle
    // one ignores a leftover label: with label "A" and a queued job "B" it shows "B".
    if (busy && label.is_string() && !label.get<std::string>().empty()) {
      current_job = label;
    } else if (const Json* job = running ? running : waiting) {
      const std::string name = field_text(*job, "name");
      if (!name.empty()) current_job = name;
    }
    const bool connected = pyvalue::truthy(status.value("connected", Json(false)));
    // The label below is built from both the word and the connected flag; an empty word is passed
    // as "Unknown".
    const std::string word = field_text(status, "state");
    const std::string name = field_text(machine, "name");
    out.push_back(Json{{"id", id},
                       {"name", name.empty() ? "Unnamed machine" : name},
                       {"is_active", !id.empty() && id == active_text},
                       {"state", _state_label(word.empty() ? "Unknown" : word, connected)},
                       {"connected", connected},
                       {"progress_pct", field_float(status, "progress_pct")},
                       {"current_job", current_job},
                       {"camera_id", camera_of(machine)},
                       {"connection", conn}});
  }
  co_return Json{{"enabled", enabled}, {"active_machine_id", active_id}, {"machines", out}};
}

// Describes the active machine for the unified connection context. It does not test the fleet's
// `enabled` setting: both syncs run as enabled and the answer always says "fleet", so the choice
// of this mode belongs to the caller.
async::Awaitable<Json> _fleet_connection_context() {
  const Json fleet = _fleet_settings();
  Json machines = fleet["machines"].is_array() ? fleet["machines"] : Json::array();
  co_await _sync_network_monitors(machines, true);
  try {
    co_await CutSerialView::sync_fleet_serial_drivers(machines, true);
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
  const std::string wanted = pyvalue::strip(field_text(fleet, "active_machine_id"));
  const Json* active = nullptr;
  for (const auto& m : machines) {
    if (pyvalue::strip(field_text(m, "id")) == wanted) {
      active = &m;
      break;
    }
  }
  // A stored id that is empty or no longer listed falls back to the first machine. The choice is
  // only shown, not written to the settings.
  if (!active && !machines.empty()) active = &machines[0];
  // Without a usable machine the answer keeps all the same keys, so a reader needs no separate
  // shape for an empty fleet.
  if (!active || active->is_null()) {
    co_return Json{{"mode", "fleet"},      {"fleet_enabled", true}, {"active_machine_id", nullptr},
                   {"active_machine", nullptr}, {"connected", false},    {"transport", "serial"},
                   {"conn_text", "Not connected"}};
  }
  const Json machine = *active;
  const std::string id = field_text(machine, "id");
  const Json conn = _machine_connection(machine);
  Json status;
  if (conn["type"] == "network") {
    status = co_await network_status(machine, id);
  } else {
    status = _serial_probe_status(machine);
  }
  if (!status.is_object()) status = _default_status();
  const bool connected = pyvalue::truthy(status.value("connected", Json(false)));
  const std::string word = field_text(status, "state");
  const std::string name = field_text(machine, "name");
  // Unlike fleet_status, this shows the runtime label whether or not the machine is busy, and does
  // not look at the queue.
  Json entry{{"id", id},
             {"name", name.empty() ? "Active machine" : name},
             {"is_active", true},
             {"state", _state_label(word.empty() ? "Unknown" : word, connected)},
             {"connected", connected},
             {"progress_pct", field_float(status, "progress_pct")},
             {"current_job", get_runtime_machine_job_label(id)},
             {"camera_id", camera_of(machine)},
             {"connection", conn}};
  const std::string transport = conn["type"].get<std::string>();
  // The text is made from the finished entry, so it rests on the same state, name and connection
  // that are returned beside it.
  const std::string text = _connection_text_from_machine(entry);
  co_return Json{{"mode", "fleet"},        {"fleet_enabled", true}, {"active_machine_id", id},
                 {"active_machine", entry}, {"connected", connected},
                 {"transport", transport.empty() ? "serial" : transport}, {"conn_text", text}};
}

namespace {

http::Awaitable<http::Response> connection_context_get(http::Request&) {
  co_return http::Response::json(co_await get_unified_connection_context());
}

http::Awaitable<http::Response> fleet_status_get(http::Request&) {
  co_return http::Response::json(co_await fleet_status());
}

http::Awaitable<http::Response> fleet_active_machine_post(http::Request& req) {
  static const Json kEmpty = Json::object();
  const Json& raw = req.json();
  // Both sides are lasting objects, so the reference binds without a copy; that is why the empty
  // one is static. A body that is a list or a plain value is treated as having no machine_id.
  const Json& body = raw.is_object() ? raw : kEmpty;  // in place
  const std::string wanted = pyvalue::strip(field_text(body, "machine_id"));
  Json fleet = _fleet_settings();
  const Json machines = fleet["machines"].is_array() ? fleet["machines"] : Json::array();
  if (!wanted.empty()) {
    bool found = false;
    for (const auto& m : machines) found = found || field_text(m, "id") == wanted;
    // Refused before anything is written, so an unknown id leaves the active machine as it was.
    if (!found) co_return http::Response::json(Json{{"error", "Machine not found"}}, 404);
  }
  // An empty id means "choose for me": the first machine is taken, or null when the list is empty
  // or its first entry has no id.
  Json chosen = nullptr;
  if (!wanted.empty()) {
    chosen = wanted;
  } else if (!machines.empty()) {
    chosen = machines[0].is_object() ? machines[0].value("id", Json()) : Json();
  }
  fleet["active_machine_id"] = chosen;
  // Must come before the sync below, which reads the active machine from the stored settings and
  // would otherwise hand over the previous machine's driver.
  _save_fleet_settings(fleet);
  co_await fleet_sync_active_network_singleton();
  co_return http::Response::json(Json{{"ok", true}, {"active_machine_id", chosen}});
}

}  // namespace

// Gives the serial and network views their way into the fleet as function objects, and gives the
// fleet the network API and its context builder. Until it has run, the fleet sees no API driver.
void install_fleet_services() {
  CutSerialView::FleetServices s;
  s.get_active_machine_connection = [] { return fleet_get_active_machine_connection(); };
  s.update_active_machine_connection = [](const std::string& conn_type, const Json& port, const Json& baud) {
    // The nulls stand for ip and protocol and leave those keys untouched, so a serial update keeps
    // the stored network address.
    fleet_update_active_machine_connection(conn_type, nullptr, nullptr, port, baud);
  };
  s.set_runtime_machine_job_label = [](const Json& key, const Json& label) { set_runtime_machine_job_label(key, label); };
  // The number returned is the claim that job_ended later gives back. Zero is returned for a job
  // the queue is not waiting for.
  s.job_started = [](const std::string& key, const std::string& label, std::string_view program) -> uint64_t {
    // Only a job that may be a queue sheet's has its program read.
    if (!_queue_run_armed(key)) return 0;
    return _queue_job_started(key, label, _program_fingerprint(program));
  };
  s.job_ended = [](uint64_t claim, bool done, const std::string& reason) { _queue_job_ended(claim, done, reason); };
  CutSerialView::set_fleet_services(std::move(s));

  CutNetworkView::FleetServices n;
  n.get_active_machine_connection = [] { return fleet_get_active_machine_connection(); };
  n.update_active_machine_connection = [](const std::string& conn_type, const std::string& ip,
                                          const std::string& protocol) {
    // Port and baud are left at their null defaults, so a network update keeps the stored serial
    // settings.
    fleet_update_active_machine_connection(conn_type, ip, protocol);
  };
  n.fleet_settings = [] { return _fleet_settings(); };
  n.sync_network_monitors = [](const Json& machines, bool enabled) { return _sync_network_monitors(machines, enabled); };
  n.get_active_network_driver = [](bool connect_if_missing) { return fleet_get_active_network_driver(connect_if_missing); };
  n.disconnect_active_network_driver = []() -> async::Awaitable<void> { co_await fleet_disconnect_active_network_driver(); };
  n.set_runtime_machine_job_label = [](const Json& key, const Json& label) { set_runtime_machine_job_label(key, label); };
  n.job_starting = [](const DriverPtr& d, const std::string& key, const std::string& label, const std::string* program,
                      const std::string& card_file, bool run) {
    // d.get() is the same address that follow_job_ends captures, which lets the queue tie a
    // driver's later lines to the claim made here.
    return _queue_network_job_starting(d.get(), key, label, program, card_file, run);
  };
  n.job_start_result = [](uint64_t claim, bool accepted) { _queue_network_job_start_result(claim, accepted); };
  // Read between two waits on the loop, so the table cannot change underneath.
  n.monitor_slot_driver = [](const std::string& id) -> DriverPtr {
    SlotPtr slot = _find_slot(id);
    // Null for a machine without a slot as well as for a slot without a driver. A driver returned
    // here may be disconnected; the caller has to check.
    return slot ? slot->driver : nullptr;
  };
  CutNetworkView::set_fleet_services(std::move(n));
  set_network_api(NetworkApi{[] { return CutNetworkView::_active_driver(); },
                             [](DriverPtr d) { CutNetworkView::_active_driver() = std::move(d); }});
  set_fleet_context_builder([]() -> async::Awaitable<Json> { co_return co_await _fleet_connection_context(); });
}

http::Group make_fleet_bp() {
  // Done before the routes are added, so a handler cannot run with the services still unset.
  install_fleet_services();
  http::Group bp("views-FleetView", "/api");
  bp.get("/connection/context", "connection_context_get", connection_context_get);
  bp.get("/fleet/status", "fleet_status_get", fleet_status_get);
  bp.post("/fleet/active-machine", "fleet_active_machine_post", fleet_active_machine_post);
  // The queue's routes join the same group and share its "/api" prefix, under which
  // "/fleet/status" is served as "/api/fleet/status".
  add_queue_routes(bp);
  return bp;
}

}  // namespace views::FleetView
