#pragma once
// The network machine API: the route group "views-CutNetworkView" under /api/network, the
// one active network driver, and the in-process operations other subsystems call (job
// state for the project workspace, snapshots and direct sends for gamepad jogging, the
// active driver for the fleet and the camera overview). Everything runs on the loop.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/json.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutNetworkView/network_driver.h"

namespace views::CutNetworkView {

// The waits of discovery; tests shrink them. (Liveness limits: network_driver.h.)
struct ApiTimings {
  double mdns_timeout_s = 2.0;
  async::Duration scan_connect_timeout = std::chrono::milliseconds(350);
  async::Duration scan_close_wait = std::chrono::milliseconds(500);
  std::size_t scan_max_parallel = 128;
};
ApiTimings& api_timings();

// ---- module state ------------------------------------------------------------------------

// The driver every route acts on (null when no network machine is bound). Read it at the
// moment of use; it may change across any wait.
DriverPtr& _active_driver();

// (ok, error): error is set when ok is false.
using Result = std::pair<bool, std::optional<std::string>>;

// ---- operations for other subsystems -------------------------------------------------------

// GET /api/network/state, callable with the caller's own request.
http::Awaitable<http::Response> state(http::Request& request);
// {"connected", "machine_state", "job_running", "job_paused"}; never waits.
Json get_runtime_snapshot();
async::Awaitable<Result> send_command_direct(const Json& command);
async::Awaitable<Result> send_raw_direct(const Json& raw);
bool is_connected();
std::string get_current_transport();  // "network"
// {"id", "name", "sd_supported", "upload_supported"} of a driver (or of none).
Json _driver_profile(const DriverPtr& driver);
// A driver for a connection record: FluidNC for "fluidnc"/"fluidnc-tcp" (exactly) from the
// API, for any protocol beginning with "fluidnc" from the fleet; grblHAL otherwise.
DriverPtr build_driver(const Json& machine_info, bool for_fleet);

// ---- fleet binding -----------------------------------------------------------------------

// What the machine fleet offers this module; unset members behave as fleet mode off.
struct FleetServices {
  // (active machine or null, fleet settings, normalised connection) - may throw.
  std::function<std::tuple<Json, Json, Json>()> get_active_machine_connection;
  // conn_type "network", ip, protocol; writes the settings.
  std::function<void(const std::string& conn_type, const std::string& ip, const std::string& protocol)>
      update_active_machine_connection;
  std::function<Json()> fleet_settings;  // {"enabled", "machines", ...}
  std::function<async::Awaitable<void>(const Json& machines, bool enabled)> sync_network_monitors;
  std::function<async::Awaitable<DriverPtr>(bool connect_if_missing)> get_active_network_driver;
  std::function<async::Awaitable<void>()> disconnect_active_network_driver;
  std::function<void(const Json& key, const Json& label)> set_runtime_machine_job_label;
  // A job is asked of the driver (a program, stored on the card as `card_file` when not
  // streamed, or with no program the card file itself; `run` false only stores it): gives a
  // number (0: not followed) that the start's answer is told with.
  std::function<uint64_t(const DriverPtr& driver, const std::string& key, const std::string& label,
                         const std::string* program, const std::string& card_file, bool run)>
      job_starting;
  std::function<void(uint64_t job, bool accepted)> job_start_result;
  // The driver of a machine's monitor slot, or null.
  std::function<DriverPtr(const std::string& machine_id)> monitor_slot_driver;
};
void set_fleet_services(FleetServices services);

// (enabled, machine, conn); never throws (fleet off with a default serial connection).
std::tuple<bool, Json, Json> _fleet_context();
std::string _runtime_job_key_for_network();
void _set_runtime_job_label(const Json& label);
// (fleet_mode, driver); in fleet mode rebinds _active_driver to the active machine's driver.
async::Awaitable<std::pair<bool, DriverPtr>> _resolve_fleet_active_driver(bool connect_if_missing = false);

// ---- route group -------------------------------------------------------------------------

http::Group make_cut_network_bp();

// Test support: disconnects and drops the active driver, clears discovery results, resets
// the fleet services, timings and ports.
async::Awaitable<void> reset_for_tests();

}  // namespace views::CutNetworkView
