#pragma once
// The one view of the machine connection that every page shows (`ConnectionContext`).
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/json.h"

namespace views::FleetView {

// Live state of the single (non-fleet) connections, read at the moment of use. The serial
// and network subsystems install these when they start; until then nothing is connected.
//
// Network: null when there is no active driver, else a record of the driver's attributes
// as far as it has them: "connected", "machine_info" ({"ip", "protocol"}), "_machine_state",
// "_job_progress_pct". A missing key is a missing attribute.
// Serial: a record with "is_open" (false when no port), "_port_name", "_baud",
// "_machine_state", "_job_progress_pct".
// Either may throw; the failure is absorbed as the connection not being there.
using StateSource = std::function<Json()>;
void set_single_network_source(StateSource source);
void set_single_serial_source(StateSource source);

// "Disconnected" when not connected; "Idle" for "", "unknown" or "ready" in any case; else
// the state word trimmed.
std::string _state_label(const Json& raw_state, bool connected);

// Whether settings.json (`settings`, as read) turns fleet mode on; false for no record.
bool fleet_mode_enabled(const Json& settings);

// The machine entry of single-machine mode (never fails).
Json _single_mode_active_machine_payload();
// The one-line connection text; throws when the entry's baud is not an integer.
std::string _connection_text_from_machine(const Json& machine_payload);

// Read on every call from the settings file and the live connections. In single-machine
// mode the record is built again only when what the sources give changed; callers that
// only read it share that record.
boost::asio::awaitable<std::shared_ptr<const Json>> unified_connection_context_shared();
// The same over a snapshot of settings.json the caller took (SettingsView's
// `settings_file_snapshot`), so that a page reads the file's identity once.
boost::asio::awaitable<std::shared_ptr<const Json>> unified_connection_context_shared(
    std::shared_ptr<const Json> settings);
boost::asio::awaitable<Json> get_unified_connection_context();

// The fleet module installs the fleet-mode context (syncs, probes, monitor slots); until
// then fleet mode reads every machine as the default probe status.
void set_fleet_context_builder(std::function<boost::asio::awaitable<Json>()> builder);

}  // namespace views::FleetView

namespace views::FleetView {
// The installed single-machine state records as the sources give them; null when no source
// is installed or it failed (camera overview status).
Json read_single_network_state();
Json read_single_serial_state();
}  // namespace views::FleetView
