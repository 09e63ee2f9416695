// Network monitor slots, the monitor loop and the active network driver of the fleet.
#include <algorithm>
#include <chrono>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "views/CutNetworkView/fluidnc_driver.h"
#include "views/CutNetworkView/grblhal_driver.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/queue_runs.h"

namespace views::FleetView {

void _clear_labels_for_tests();

namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty result means "no id": a missing, null or otherwise falsy id gives it, and so does an
// entry that is no object. _sync_network_monitors skips such machines. Other values are turned
// into text, so a numeric id 7 finds the slot "7".
std::string id_of(const Json& machine) {
  if (!machine.is_object()) return {};
  auto it = machine.find("id");
  if (it == machine.end() || !pyvalue::truthy(*it)) return {};
  return it->is_string() ? it->get<std::string>() : pyvalue::str(*it);
}

// Stamps the record through the clock seam, so a replaced clock also governs `updated_at`.
Json status_record(bool connected, const std::string& state, double pct) {
  return Json{{"connected", connected}, {"state", state}, {"progress_pct", pct}, {"updated_at", fleet_seams().now()}};
}
Json disconnected_status() { return status_record(false, "Disconnected", 0.0); }

DriverPtr default_make_driver(const Json& machine_info) {
  const std::string protocol = machine_info.value("protocol", std::string());
  // A case-sensitive prefix test: "fluidnc-x" selects the FluidNC driver, while "my-fluidnc" and
  // an empty protocol fall to GrblHAL.
  if (protocol.rfind("fluidnc", 0) == 0) return std::make_shared<CutNetworkView::FluidNCDriver>(machine_info);
  return std::make_shared<CutNetworkView::GrblHALDriver>(machine_info);
}

// The lines of a fleet-made driver reach the queue, which follows the starts and ends of the
// jobs it claimed on that driver.
void follow_job_ends(const DriverPtr& d) {
  // Only the bare pointer is captured. A shared_ptr held by a callback inside the driver's own
  // queue would keep the driver alive for ever. The address serves as the driver's identity
  // towards the queue.
  const void* driver = d.get();
  d->response_queue.on_push = [driver](const std::string& line) { _queue_driver_line(driver, line); };
}

// A fleet-made driver: built for the machine's connection, its lines kept off the machine
// event stream.
DriverPtr make_fleet_driver(const Json& conn, const std::string& /*machine_id*/) {
  Json info = {{"ip", conn.value("ip", std::string())}, {"protocol", conn.value("protocol", std::string("grblhal"))}};
  // value() supplies its default only for a missing key, so a stored empty protocol needs this
  // second step.
  if (info["protocol"].get<std::string>().empty()) info["protocol"] = "grblhal";
  DriverPtr d = fleet_seams().make_driver(info);
  d->_push_to_global_sse = [](const std::string&) {};
  follow_job_ends(d);
  return d;
}

bool is_cancel(std::exception_ptr e) { return async::is_cancellation(e); }

// Awaits f, swallowing ordinary errors; a cancellation goes on.
template <class F>
async::Awaitable<void> ignoring_errors(F f) {
  // f is taken by value, so the closure lives in this coroutine's frame. The callers pass
  // coroutine lambdas, whose captures belong to the closure and must outlast each wait inside it.
  std::exception_ptr err;
  try {
    co_await f();
  } catch (...) {
    err = std::current_exception();
  }
  // Without this a cancelled monitor would carry on after a close as if nothing had happened.
  if (err && is_cancel(err)) std::rethrow_exception(err);
}

// An unset getter and a throwing one both count as no driver, so the monitor loop needs no error
// path for this call.
DriverPtr api_active_driver() {
  try {
    auto& api = network_api();
    return api.get_active_driver ? api.get_active_driver() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

FleetSeams& fleet_seams() {
  static FleetSeams s{default_make_driver, wall_now};
  return s;
}

FleetTimings& fleet_timings() {
  static FleetTimings t;
  return t;
}

std::vector<std::pair<std::string, SlotPtr>>& _network_monitors() {
  static std::vector<std::pair<std::string, SlotPtr>> table;
  return table;
}

async::AsyncMutex& _monitor_lock() {
  static async::AsyncMutex m;
  return m;
}

// Callers either hold the lock or do not wait between the lookup and the use. The returned pointer
// shares ownership, so a slot stays valid for its holder even after it leaves the table.
SlotPtr _find_slot(const std::string& id) {
  for (auto& [k, v] : _network_monitors())
    if (k == id) return v;
  return nullptr;
}

namespace {
SlotPtr remove_slot(const std::string& id) {
  auto& t = _network_monitors();
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (it->first == id) {
      // Copied before the erase, which destroys the table's own reference.
      SlotPtr s = it->second;
      t.erase(it);
      return s;
    }
  }
  return nullptr;
}

SlotPtr new_slot(const std::string& fingerprint, bool auto_connect) {
  auto s = std::make_shared<NetworkMonitorSlot>();
  s->running = true;
  s->fingerprint = fingerprint;
  s->auto_connect = auto_connect;
  s->manual_disconnect = false;
  // The zero `updated_at` tells a slot that has had no round yet from one found disconnected,
  // whose record carries the real time.
  s->status = Json{{"connected", false}, {"state", "Disconnected"}, {"progress_pct", 0.0}, {"updated_at", 0.0}};
  return s;
}

// Both switches must be on: the fleet-wide startup setting and the machine's own flag.
bool slot_auto_connect(bool startup, const Json& machine) {
  return startup && pyvalue::truthy(machine.value("auto_connect", Json(false)));
}
}  // namespace

// The driver is passed by value, so it stays alive through the close even when its slot has
// already let go of it. Ordinary close errors are swallowed, and a null driver is accepted.
async::Awaitable<void> _close_fleet_driver(DriverPtr driver) {
  if (!driver) co_return;
  if (driver->job_running()) {
    co_await ignoring_errors([&]() -> async::Awaitable<void> { co_await driver->disconnect(); });
  } else {
    co_await ignoring_errors([&]() -> async::Awaitable<void> { co_await driver->close_link(); });
  }
}

// Identifies the settings a running monitor depends on; a different text makes
// _sync_network_monitors replace the slot. Name, port and baud are left out, so renaming a machine
// keeps its link, while a new ip, protocol or auto_connect flag restarts it. Sorted keys make
// equal settings give equal text.
std::string _monitor_fingerprint(const Json& machine) {
  const Json conn = _machine_connection(machine);
  Json fp = {{"id", id_of(machine)},
             {"type", conn["type"]},
             {"protocol", conn["protocol"]},
             {"ip", conn["ip"]},
             {"auto_connect", pyvalue::truthy(machine.is_object() ? machine.value("auto_connect", Json(false)) : Json(false))}};
  json_text::Options o;
  o.sort_keys = true;
  return json_text::dumps(fp, o);
}

// ---- the monitor loop --------------------------------------------------------------------

async::Awaitable<void> _network_monitor_loop(Json machine) {
  // `machine` is the copy taken when the task was spawned, so later settings reach this loop only
  // through the slot's flags or through a replaced slot. The slot is looked up again after waits,
  // because another coroutine may remove or change it meanwhile. The lock is never held here over
  // a connect, a close or a sleep.
  const std::string id = id_of(machine);
  const auto& t = fleet_timings();
  for (;;) {
    // 1. stop check
    {
      auto g = co_await _monitor_lock().scoped();
      SlotPtr s = _find_slot(id);
      if (!s || !s->running) co_return;
    }
    // 2. mirror the network machine API's own connection when it leads here
    Json mirror = _active_network_state_for(machine);
    if (mirror.is_object()) {
      // Filled under the lock and used after it is released, since closing a link waits.
      DriverPtr slot_driver;
      {
        auto g = co_await _monitor_lock().scoped();
        SlotPtr s = _find_slot(id);
        if (!s) co_return;
        s->status = status_record(true, mirror["state"].get<std::string>(), mirror["progress_pct"].get<double>());
        slot_driver = s->driver;
      }
      DriverPtr active = api_active_driver();
      // The slot's driver can be the API's very driver, because
      // fleet_sync_active_network_singleton hands it over. Only a separate second link to the
      // machine is closed.
      if (slot_driver && slot_driver != active) {
        co_await _close_fleet_driver(slot_driver);
        auto g = co_await _monitor_lock().scoped();
        if (SlotPtr s = _find_slot(id)) {
          // Compared again because the slot may have been given another driver while the close was
          // awaited; that one must stay.
          if (s->driver == slot_driver) s->driver = nullptr;
        }
      }
      co_await async::sleep_for(t.mirror_wait);
      continue;
    }
    // 3. read the slot
    DriverPtr driver;
    bool allowed = false, manual = false;
    {
      auto g = co_await _monitor_lock().scoped();
      SlotPtr s = _find_slot(id);
      if (!s) co_return;
      // One consistent view of driver and flags, taken under the lock so that connecting and
      // polling can go on without it.
      driver = s->driver;
      allowed = s->auto_connect;
      manual = s->manual_disconnect;
    }
    const Json conn = _machine_connection(machine);
    // 4. disconnected by hand: the operator's disconnect, with its stop sequence
    if (manual) {
      if (driver) {
        co_await ignoring_errors([&]() -> async::Awaitable<void> { co_await driver->disconnect(); });
      }
      {
        auto g = co_await _monitor_lock().scoped();
        if (SlotPtr s = _find_slot(id)) {
          // The flag itself stays set, so later rounds come back here and do not reconnect. It is
          // cleared by fleet_get_active_network_driver when asked to connect.
          s->driver = nullptr;
          s->status = disconnected_status();
        }
      }
      co_await async::sleep_for(t.cycle_wait);
      continue;
    }
    // 5. automatic connection not allowed and nothing connected
    if (!allowed && (!driver || !driver->connected)) {
      {
        // Only a machine without a live link gets here. A link opened on request is still polled
        // below, even with automatic connection off.
        auto g = co_await _monitor_lock().scoped();
        if (SlotPtr s = _find_slot(id)) {
          s->status = disconnected_status();
          if (driver && !driver->connected && s->driver == driver) s->driver = nullptr;
        }
      }
      co_await async::sleep_for(t.cycle_wait);
      continue;
    }
    // 6. connect when needed, then poll
    bool failed = false;
    DriverPtr made;  // made in this cycle and not yet in a slot
    try {
      if (!driver || !driver->connected) {
        made = make_fleet_driver(conn, id);
        co_await made->connect();
        co_await async::sleep_for(t.after_connect);
        auto g = co_await _monitor_lock().scoped();
        SlotPtr s = _find_slot(id);
        if (s) {
          // Ownership passes to the slot, and `made` is emptied so that the error path does not
          // close the same driver a second time.
          s->driver = made;
          driver = made;
          made = nullptr;
        }
      }
      if (made) {
        // The slot vanished while connecting: this driver never reaches one.
        DriverPtr orphan = std::exchange(made, nullptr);
        // `made` is already empty here, so a cancellation during this close does not start another
        // one in the handler below.
        co_await _close_fleet_driver(orphan);
        co_return;
      }
      // The link may have dropped since the slot was read or the connect returned. Throwing leads
      // to the common failure path, which closes the driver and marks the slot disconnected.
      if (!driver->connected) throw std::runtime_error("Driver disconnected");
      // "?" is Grbl's realtime status query. The answer arrives on its own, so the wait gives the
      // driver time to take it in; after it, the fields hold whatever was last reported.
      co_await driver->send_command("?");
      co_await async::sleep_for(t.after_poll);
      const std::string state = driver->_machine_state.empty() ? "Unknown" : driver->_machine_state;
      const double pct = driver->_job_progress_pct;
      {
        auto g = co_await _monitor_lock().scoped();
        if (SlotPtr s = _find_slot(id)) {
          // A link whose controller has said nothing since it opened (a hung board still
          // accepts connections) shows no machine; a silent one is dropped by its own timer.
          s->status = driver->_heard_since_connect
                          ? status_record(true, _state_label(state, true), std::max(0.0, std::min(100.0, pct)))
                          : disconnected_status();
          while (driver->response_queue.size() > 8) driver->response_queue.try_pop();
        }
      }
    } catch (...) {
      // C++ allows no co_await inside a handler. An ordinary failure therefore only sets a flag
      // and is cleaned up after the block, while a cancellation has to leave the close to a
      // spawned task.
      auto e = std::current_exception();
      if (is_cancel(e)) {
        // A driver made in this cycle that never reached a slot is closed; cancellation goes on.
        if (made) async::spawn(_close_fleet_driver(made), "fleet-orphan-close");
        throw;
      }
      failed = true;
    }
    if (failed) {
      // A driver is in one of two places. If connect() threw, it is still in `made` and is closed
      // here; if the poll failed after it was stored, `made` is null and the exchange below takes
      // it out of the slot.
      if (made) co_await _close_fleet_driver(std::exchange(made, nullptr));
      DriverPtr stale;
      {
        auto g = co_await _monitor_lock().scoped();
        if (SlotPtr s = _find_slot(id)) {
          s->status = disconnected_status();
          stale = std::exchange(s->driver, nullptr);
        }
      }
      if (stale) co_await _close_fleet_driver(stale);
    }
    // Also the retry interval: after a failed connect the next attempt follows 1600 ms later with
    // the default timings.
    co_await async::sleep_for(t.cycle_wait);
  }
}

// ---- slots ---------------------------------------------------------------------------------

async::Awaitable<void> _sync_network_monitors(Json machines, bool enabled) {
  // The startup switch is read from the stored settings, while the machine list and `enabled` come
  // from the caller.
  const Json fleet = _fleet_settings();
  const bool startup = pyvalue::truthy(fleet["startup_auto_connect"]);
  if (!machines.is_array()) machines = Json::array();
  std::vector<std::string> wanted;
  for (const auto& m : machines) {
    const std::string id = id_of(m);
    if (id.empty()) continue;
    const Json conn = _machine_connection(m);
    // With `enabled` false nothing is wanted, so the code below drops all slots. Serial machines
    // and those without an ip get no monitor.
    if (enabled && conn["type"] == "network" && !conn["ip"].get<std::string>().empty() &&
        std::find(wanted.begin(), wanted.end(), id) == wanted.end())
      wanted.push_back(id);
  }
  auto is_wanted = [&](const std::string& id) { return std::find(wanted.begin(), wanted.end(), id) != wanted.end(); };

  // Held to the end, over the closes too, so no other coroutine sees a half-updated table. Nothing
  // called below may take this lock, as it is not re-entrant.
  auto guard = co_await _monitor_lock().scoped();
  // Collected first, because remove_slot erases from the vector this loop walks.
  std::vector<std::string> drop;
  for (const auto& [id, slot] : _network_monitors())
    if (!is_wanted(id)) drop.push_back(id);
  for (const auto& id : drop) {
    SlotPtr s = remove_slot(id);
    if (!s) continue;
    // The cancellation is requested but not waited for. A monitor that still reaches its stop
    // check finds no slot under its id and returns.
    s->running = false;
    if (s->task.valid() && !s->task.done()) s->task.cancel();
    if (s->driver) co_await _close_fleet_driver(s->driver);
  }
  for (const auto& m : machines) {
    const std::string id = id_of(m);
    if (id.empty() || !is_wanted(id)) continue;
    const std::string fp = _monitor_fingerprint(m);
    SlotPtr s = _find_slot(id);
    // The running task works on its old copy of the machine, so a changed connection needs a new
    // slot and task. The new slot also starts with the manual disconnect cleared.
    if (s && s->fingerprint != fp) {
      s->running = false;
      if (s->task.valid() && !s->task.done()) s->task.cancel();
      if (s->driver) co_await _close_fleet_driver(s->driver);
      remove_slot(id);
      s = nullptr;
    }
    if (!s) {
      s = new_slot(fp, slot_auto_connect(startup, m));
      // The slot must be in the table before its monitor looks: a loop that finds none ends at its
      // first stop check.
      _network_monitors().emplace_back(id, s);
      s->task = async::spawn(_network_monitor_loop(m), "fleet-monitor-" + id);
    } else {
      // The startup switch is not part of the fingerprint, so a change to it arrives here and
      // leaves an open link alone.
      s->auto_connect = slot_auto_connect(startup, m);
    }
  }
}

// Syncs the monitors first, then returns the active machine's live driver from its slot. Without
// one it gives null, or with `connect_if_missing` opens a link itself instead of waiting for the
// monitor's next round. A disabled fleet, a serial machine and an empty ip also give null.
async::Awaitable<DriverPtr> fleet_get_active_network_driver(bool connect_if_missing) {
  auto found = _active_machine_from_fleet();
  const Json machine = std::move(found.first);
  const Json fleet = std::move(found.second);
  if (!pyvalue::truthy(fleet["enabled"]) || machine.is_null()) co_return nullptr;
  const Json conn = _machine_connection(machine);
  if (conn["type"] != "network" || conn["ip"].get<std::string>().empty()) co_return nullptr;
  Json machines = fleet["machines"].is_array() ? fleet["machines"] : Json::array();
  co_await _sync_network_monitors(std::move(machines), true);
  const std::string id = id_of(machine);
  if (id.empty()) co_return nullptr;
  DriverPtr current;
  {
    auto g = co_await _monitor_lock().scoped();
    if (SlotPtr s = _find_slot(id)) current = s->driver;
  }
  if (current && current->connected) {
    if (connect_if_missing) {
      auto g = co_await _monitor_lock().scoped();
      // Asking for a connection takes back an earlier manual disconnect; otherwise the monitor
      // would close this link on its next round. A plain lookup leaves the flag alone.
      if (SlotPtr s = _find_slot(id)) s->manual_disconnect = false;
    }
    co_return current;
  }
  if (!connect_if_missing) co_return nullptr;
  DriverPtr fresh = make_fleet_driver(conn, id);
  // Runs without the lock and before the slot is touched: a failure goes to the caller and leaves
  // the slot as it was.
  co_await fresh->connect();
  DriverPtr stale;
  {
    auto g = co_await _monitor_lock().scoped();
    SlotPtr s = _find_slot(id);
    if (!s) {
      const Json again = _fleet_settings();
      s = new_slot(_monitor_fingerprint(machine), slot_auto_connect(pyvalue::truthy(again["startup_auto_connect"]), machine));
      _network_monitors().emplace_back(id, s);
    }
    // The monitor may have stored a driver of its own during the connect. It is swapped out here
    // and closed once the lock is free.
    stale = s->driver;
    s->driver = fresh;
    // Cleared under the same lock that stores the driver, so the monitor cannot see the new link
    // together with the old flag.
    s->manual_disconnect = false;
    const std::string word = fresh->_machine_state.empty() ? "Unknown" : fresh->_machine_state;
    s->status = status_record(true, _state_label(word, true), fresh->_job_progress_pct);
  }
  if (stale && stale != fresh) co_await _close_fleet_driver(stale);
  co_return fresh;
}

// Hands the active machine's driver to the network API without opening a link. A null result is
// passed on too, so switching to a serial or unconnected machine clears the API's driver.
async::Awaitable<DriverPtr> fleet_sync_active_network_singleton() {
  auto& api = network_api();
  if (!api.set_active_driver) co_return nullptr;
  DriverPtr d = co_await fleet_get_active_network_driver(false);
  try {
    api.set_active_driver(d);
  } catch (...) {
  }
  co_return d;
}

// False means that no network machine is active or the fleet is off. True says only that the
// request applied, even if no link was open.
async::Awaitable<bool> fleet_disconnect_active_network_driver() {
  auto active = fleet_get_active_machine_connection();
  const Json machine = std::get<0>(active);
  const Json fleet = std::get<1>(active);
  const Json conn = std::get<2>(active);
  if (!pyvalue::truthy(fleet["enabled"]) || machine.is_null() || conn["type"] != "network") co_return false;
  DriverPtr stale;
  {
    auto g = co_await _monitor_lock().scoped();
    if (SlotPtr s = _find_slot(id_of(machine))) {
      // Taking the driver and setting the flag under one lock keeps the monitor from reconnecting
      // between the two steps.
      stale = std::exchange(s->driver, nullptr);
      s->manual_disconnect = true;
      s->status = disconnected_status();
    }
  }
  // The operator's disconnect: the full stop sequence.
  if (stale) co_await ignoring_errors([&]() -> async::Awaitable<void> { co_await stale->disconnect(); });
  try {
    auto& api = network_api();
    // The API loses its driver only if it is the one just disconnected; a different connection of
    // its own stays.
    if (api.get_active_driver && api.set_active_driver && api.get_active_driver() == stale) api.set_active_driver(nullptr);
  } catch (...) {
  }
  co_return true;
}

async::Awaitable<void> reset_fleet_for_tests() {
  std::vector<std::pair<std::string, SlotPtr>> table;
  {
    auto g = co_await _monitor_lock().scoped();
    // The table is taken out whole so that the waits below run without the lock, which a finishing
    // monitor may still need.
    table = std::exchange(_network_monitors(), {});
  }
  for (auto& [id, s] : table) {
    s->running = false;
    if (s->task.valid() && !s->task.done()) {
      try {
        co_await s->task.cancel_and_wait();
      } catch (...) {
      }
    }
    if (s->driver) co_await _close_fleet_driver(s->driver);
  }
  _clear_labels_for_tests();
  co_await _queue_runs_written();
  _clear_queue_runs_for_tests();
  fleet_seams() = FleetSeams{default_make_driver, wall_now};
  fleet_timings() = FleetTimings{};
  // Leaves the getters unset, so no API driver is seen until install_fleet_services or a test sets
  // them.
  network_api() = NetworkApi{};
}

}  // namespace views::FleetView
