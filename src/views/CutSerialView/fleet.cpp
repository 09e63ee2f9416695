// Fleet serial drivers: the registry, the active-machine dispatch, runtime job labels and
// the services the machine fleet calls.
#include <thread>

#include "common/pyvalue.h"
#include "platform/logging/logging.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/CutSerialView/internal.h"

namespace views::CutSerialView {

namespace {

// One set of hooks for the whole process. A hook may be empty, so each caller here tests it before
// the call.
FleetServices& services() {
  static FleetServices s;
  return s;
}

// Keys are stripped, non-empty machine ids. Entries come in through _fleet_get_driver and leave
// through sync_fleet_serial_drivers or reset_for_tests.
std::vector<std::pair<std::string, DriverPtr>>& registry() {
  static auto* r = new std::vector<std::pair<std::string, DriverPtr>>();
  return *r;
}

// str(value or ""): missing or false-like values give the empty text.
std::string text_of(const Json& v) {
  if (!pyvalue::truthy(v)) return {};
  return v.is_string() ? v.get<std::string>() : pyvalue::str(v);
}

// Gives null for a non-object or an absent key, so callers can read settings of any shape without
// a check of their own.
Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// The tuple's order is machine, fleet, connection.
std::tuple<Json, Json, Json> lookup() {
  auto& s = services();
  if (!s.get_active_machine_connection) {
    // Fleet mode off until the machine fleet installs its lookup.
    return {Json(), Json{{"enabled", false}}, Json{{"type", "serial"}, {"protocol", "grblhal"}, {"ip", ""}, {"port", ""}, {"baud", DEFAULT_BAUD}}};
  }
  return s.get_active_machine_connection();
}

// A connection without a type counts as serial: {} and {"type": "SERIAL"} both pass, {"type":
// "wifi"} does not.
bool is_serial(const Json& connection) {
  std::string type = text_of(member(connection, "type"));
  if (type.empty()) type = "serial";
  return pyvalue::lower(type) == "serial";
}

}  // namespace

// Replaces the whole set; passing {} leaves no lookup hook, which turns fleet mode off.
void set_fleet_services(FleetServices s) { services() = std::move(s); }

// Unlike the job hooks below, an exception from this one reaches the caller.
void detail::update_active_machine_connection(const Json& port, const Json& baud) {
  if (services().update_active_machine_connection) services().update_active_machine_connection("serial", port, baud);
}

// Returns 0 when there is no hook or it throws; job_ended skips 0, so a job runs the same whether
// or not it is followed.
uint64_t detail::job_started(const std::string& key, const std::string& label, std::string_view program) {
  try {
    if (services().job_started) return services().job_started(key, label, program);
  } catch (...) {
  }
  return 0;
}

void detail::job_ended(uint64_t job, bool done, const std::string& reason) {
  try {
    if (job && services().job_ended) services().job_ended(job, done, reason);
  } catch (...) {
  }
}

const std::vector<std::pair<std::string, DriverPtr>>& _fleet_serial_drivers() { return registry(); }

// Finds or creates: the first request for an id registers its driver, not yet connected. A null or
// blank id gives nullptr.
DriverPtr _fleet_get_driver(const Json& machine_id) {
  std::string key = pyvalue::strip(machine_id.is_null() ? std::string() : text_of(machine_id));
  if (key.empty()) return nullptr;
  for (auto& [k, d] : registry())
    if (k == key) return d;
  // The check runs again for every line, so publishing follows a change of active machine without
  // touching the driver.
  auto d = std::make_shared<_SerialFleetDriver>(key, [key] { return _current_fleet_active_serial_machine_id() == key; });
  registry().emplace_back(key, d);
  return d;
}

// Callers can tell three cases apart: not enabled (fleet off, or the lookup threw), enabled
// without a machine, and enabled with a machine but no driver because its connection is not
// serial.
ActiveDriver _fleet_active_driver() {
  try {
    auto [machine, fleet, connection] = lookup();
    if (!pyvalue::truthy(member(fleet, "enabled"))) return {};
    ActiveDriver out;
    out.enabled = true;
    if (machine.is_null()) return out;
    out.machine = machine;
    out.connection = connection;
    if (!is_serial(connection)) return out;
    out.driver = _fleet_get_driver(Json(text_of(member(machine, "id"))));
    return out;
  } catch (...) {
    return {};
  }
}

// Reader threads come here through _should_publish for each line, so it only looks up and never
// creates a driver. Empty means no active serial machine.
std::string _current_fleet_active_serial_machine_id() {
  try {
    auto [machine, fleet, connection] = lookup();
    if (!pyvalue::truthy(member(fleet, "enabled")) || machine.is_null() || !is_serial(connection)) return {};
    return text_of(member(machine, "id"));
  } catch (...) {
    return {};
  }
}

// An explicit id wins, then the active serial machine, then a fixed key. With a null id and fleet
// mode off the result is "single-active".
std::string _runtime_job_key_for_serial(const Json& machine_id) {
  if (!machine_id.is_null()) {
    std::string k = pyvalue::strip(machine_id.is_string() ? machine_id.get<std::string>() : pyvalue::str(machine_id));
    if (!k.empty()) return k;
  }
  std::string id = _current_fleet_active_serial_machine_id();
  return id.empty() ? "single-active" : id;
}

void _set_runtime_job_label(const Json& label, const Json& machine_id) {
  std::string key = _runtime_job_key_for_serial(machine_id);
  try {
    if (services().set_runtime_machine_job_label) services().set_runtime_machine_job_label(Json(key), label);
  } catch (...) {
  }
}

// Only removes drivers; new ones appear on first use. With enabled false nothing is wanted, so
// every registered driver is disconnected.
async::Awaitable<void> sync_fleet_serial_drivers(const Json& machines, bool enabled) {
  std::vector<std::string> wanted;
  if (enabled && machines.is_array()) {
    for (const Json& m : machines) {
      if (!m.is_object()) continue;
      std::string id = pyvalue::strip(text_of(member(m, "id")));
      if (id.empty()) continue;
      Json conn = member(m, "connection");
      // A machine without a connection object is treated as serial, so its driver stays.
      if (!conn.is_object()) conn = Json::object();
      if (is_serial(conn)) wanted.push_back(id);
    }
  }
  // Ids are collected first because erasing from the registry while walking it would invalidate
  // the loop's iterators.
  std::vector<std::string> stale;
  for (auto& [k, d] : registry())
    if (std::find(wanted.begin(), wanted.end(), k) == wanted.end()) stale.push_back(k);
  for (const auto& id : stale) {
    DriverPtr d;
    auto& r = registry();
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (it->first == id) {
        // This copy keeps the driver alive once its entry is erased, until the disconnect is
        // through.
        d = it->second;
        r.erase(it);
        break;
      }
    }
    if (!d) continue;
    try {
      co_await d->disconnect();
    } catch (...) {
    }
  }
}

// Never creates a driver: nullopt means none is registered for this id.
std::optional<Json> get_fleet_serial_snapshot(const Json& machine_id) {
  std::string key = pyvalue::strip(machine_id.is_null() ? std::string() : text_of(machine_id));
  for (auto& [k, d] : registry()) {
    if (k != key) continue;
    // The answer arrives later on the reader thread, so this snapshot can still show the old state
    // word.
    _request_status_if_silent(*d);
    return d->get_runtime_snapshot();
  }
  return std::nullopt;
}

// ---- the driver ------------------------------------------------------------------------

_SerialFleetDriver::_SerialFleetDriver(std::string id, std::function<bool()> should_publish)
    : machine_id(std::move(id)), _should_publish(should_publish ? std::move(should_publish) : [] { return true; }) {}

// Every line is logged under its machine, but only the active machine's lines reach the pages.
// Exceptions stop here, as one would otherwise end the reader loop.
void _SerialFleetDriver::_emit(const std::string& line) {
  try {
    _wire_log_serial("RX", line, PayloadKind::Text, port_text(), machine_id);
    if (_should_publish()) push_event_line(line);
  } catch (...) {
  }
}

// Goes through _emit, so a note from a machine that is not active is logged but not shown. A
// failed log call does not hold back the note.
void _SerialFleetDriver::post_note(const std::string& line) {
  try {
    applog::get()->warn("Serial port {} of {}: {}", port_text(), machine_id, line);
  } catch (...) {
  }
  _emit(line);
}

// The reader keeps the port it was started for, so a reconnect never leaves two readers on one
// port.
void _SerialFleetDriver::_reader_worker() { detail::reader_loop(*this, _ser.get(), nullptr, this); }

// Holds _lock throughout, as open_link requires, and must not suspend while it does.
async::Awaitable<void> _SerialFleetDriver::connect(const std::string& port, int64_t baud) {
  std::lock_guard<std::mutex> g(_lock);
  if (auto ser = _ser.get(); ser && ser->is_open()) {
    // Asking again for the same port and baud does nothing; reopening would send a soft reset and
    // end a running job.
    if (_port_name.get() == port && _baud == baud) co_return;
    try {
      ser->close();
    } catch (...) {
    }
    // If opening the new port throws, the link then reads as not connected.
    _ser.set(nullptr);
  }
  // The detached reader thread shares ownership, so the driver outlives its registry entry until
  // that thread ends.
  detail::open_link(*this, port, baud, shared_from_this());
}

// close_link takes _lock itself, so it must not be held here.
async::Awaitable<void> _SerialFleetDriver::disconnect() {
  detail::close_link(*this);
  _set_runtime_job_label(Json(), Json(machine_id));
  co_return;
}

async::Awaitable<Result> _SerialFleetDriver::send_command_direct(const Json& line) {
  co_return co_await detail::send_line(*this, line);
}

// Written at once, without waiting for room or being booked, so a realtime byte gets through while
// lines wait.
async::Awaitable<Result> _SerialFleetDriver::send_raw_direct(const Json& raw) { co_return detail::send_raw(*this, raw); }

async::Awaitable<void> _SerialFleetDriver::_feed_loop(Json lines, std::string run_label) {
  auto self = shared_from_this();  // the job keeps its driver, also after it left the registry
  _job_cancel = false;
  auto job = std::make_shared<const detail::JobLines>(detail::prepare_job(lines));
  co_await detail::feed(*this, std::move(job), std::move(run_label), self);
}

Json _SerialFleetDriver::get_runtime_snapshot() const { return detail::driver_record(*this); }

void reset_for_tests() {
  // The watch stops first, and links are closed before the registry is cleared, so their readers
  // see a closed port and end.
  detail::stop_liveness_watch();
  for (auto& [k, d] : registry()) detail::close_link(*d);
  registry().clear();
  detail::close_link(single());
  // close_link keeps the baud and raises _job_cancel, so both are put back by hand.
  single()._baud = DEFAULT_BAUD;
  single()._job_cancel = false;
  single()._buffer_event.set(nullptr);
  // Let the readers of the closed ports end, so none posts into the next test.
  for (int i = 0; i < 200 && detail::live_readers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  detail::reset_queue_for_tests();
  timings() = Timings{};
  set_fleet_services({});
  set_debug_source({});
}

}  // namespace views::CutSerialView
