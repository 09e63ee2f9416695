#pragma once
// The machine fleet: its part of settings.json, the active machine, runtime job labels,
// state labels and probes, and one background monitor per network machine with the slot
// table behind it. Everything runs on the loop; `_monitor_lock` guards the slot table.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/async/async.h"
#include "views/CutNetworkView/network_driver.h"
#include "views/FleetView/connection_context.h"

namespace views::FleetView {

using DriverPtr = std::shared_ptr<CutNetworkView::NetworkDriver>;

// ---- fleet settings --------------------------------------------------------------------

Json _settings_data();
bool _normalize_bool(const Json& value, bool fallback = false);
// {"enabled", "startup_auto_connect", "machines", "active_machine_id"}, read afresh.
Json _fleet_settings();
void _save_fleet_settings(const Json& fleet);
// {"type", "protocol", "ip", "port", "baud"}; throws when a stored baud text is no integer.
Json _machine_connection(const Json& machine);
// (active machine or null, fleet settings).
std::pair<Json, Json> _active_machine_from_fleet();
// (active machine or null, fleet settings, normalised connection).
std::tuple<Json, Json, Json> fleet_get_active_machine_connection();
// Null arguments leave their key alone. (changed machine or null, fleet settings).
std::pair<Json, Json> fleet_update_active_machine_connection(const Json& conn_type, const Json& ip = nullptr,
                                                             const Json& protocol = nullptr,
                                                             const Json& port = nullptr,
                                                             const Json& baud = nullptr);

// ---- runtime job labels ----------------------------------------------------------------

void set_runtime_machine_job_label(const Json& machine_id, const Json& label);
Json get_runtime_machine_job_label(const Json& machine_id);

// ---- state labels and probes -----------------------------------------------------------

bool _status_indicates_running(const Json& status);
Json _default_status();
// The network machine API's active driver when it is connected to this machine; else null.
Json _active_network_state_for(const Json& machine);

// ---- seams: the network machine API, the driver factory, the clock -----------------------

struct NetworkApi {
  // The API's `_active_driver` (may throw: counts as unreachable / null).
  std::function<DriverPtr()> get_active_driver;
  std::function<void(DriverPtr)> set_active_driver;
};
void set_network_api(NetworkApi api);
NetworkApi& network_api();

struct FleetSeams {
  // Builds an unconnected driver for {"ip", "protocol"}; default: FluidNCDriver for a
  // protocol beginning with "fluidnc", else GrblHALDriver.
  std::function<DriverPtr(const Json& machine_info)> make_driver;
  // Seconds since the epoch, for `updated_at`.
  std::function<double()> now;
};
FleetSeams& fleet_seams();

struct FleetTimings {
  async::Duration mirror_wait = std::chrono::milliseconds(1250);
  async::Duration cycle_wait = std::chrono::milliseconds(1600);
  async::Duration after_connect = std::chrono::milliseconds(80);
  async::Duration after_poll = std::chrono::milliseconds(120);
};
FleetTimings& fleet_timings();

// ---- monitor slots -----------------------------------------------------------------------

struct NetworkMonitorSlot {
  bool running = true;
  std::string fingerprint;
  bool auto_connect = false;
  bool manual_disconnect = false;
  Json status;  // {"connected", "state", "progress_pct", "updated_at"}
  DriverPtr driver;
  async::Task task;
};
using SlotPtr = std::shared_ptr<NetworkMonitorSlot>;

// The slot table in insertion order, and its lock (not re-entrant).
std::vector<std::pair<std::string, SlotPtr>>& _network_monitors();
async::AsyncMutex& _monitor_lock();
SlotPtr _find_slot(const std::string& id);

std::string _monitor_fingerprint(const Json& machine);
async::Awaitable<void> _network_monitor_loop(Json machine);
async::Awaitable<void> _sync_network_monitors(Json machines, bool enabled);
async::Awaitable<DriverPtr> fleet_get_active_network_driver(bool connect_if_missing = false);
async::Awaitable<DriverPtr> fleet_sync_active_network_singleton();
async::Awaitable<bool> fleet_disconnect_active_network_driver();

// Closes a fleet-made link: without the stop sequence when the driver runs no job of its
// own (a monitoring link must never reset a controller another link drives), else with it.
async::Awaitable<void> _close_fleet_driver(DriverPtr driver);

// Test support: cancels every monitor, empties the table and the labels, resets the seams.
async::Awaitable<void> reset_fleet_for_tests();

}  // namespace views::FleetView
