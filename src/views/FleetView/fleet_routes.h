#pragma once
// The fleet route group "views-FleetView" under /api and the fleet's reports.
#include "common/json.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/FleetView/queue_store.h"

namespace views::FleetView {

// The serial probes: the machine's fleet serial driver, else the single serial connection.
Json _active_serial_state_for(const Json& machine);
Json _serial_probe_status(const Json& machine);
// Whether the machine runs a job now (its job feeder or driver, or a busy state word).
async::Awaitable<bool> _machine_runs_job(Json machine);
// GET /api/fleet/status's reply; the fleet branch of the connection context.
async::Awaitable<Json> fleet_status();
async::Awaitable<Json> _fleet_connection_context();
// Installs the fleet's operations in the serial connection and the connection context.
void install_fleet_services();
http::Group make_fleet_bp();

}  // namespace views::FleetView
