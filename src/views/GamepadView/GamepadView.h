#pragma once
// The gamepad routes "views-GamepadView" under /api/gamepad (state, state update, raw
// inputs), and the wiring of the gamepad service to the machine connections.
#include <memory>

#include "platform/http/http.h"
#include "utils/gamepad_service/gamepad_service.h"

namespace views::GamepadView {

// The route group: `gamepad_bp`.
http::Group make_gamepad_bp();

// Hands the service the network API's and the serial connection's snapshots and direct
// sends, and the serial event stream for its event lines.
void install_machine_ops();

// The application's service (null when there is none), started when it is not running.
std::shared_ptr<gamepad_service::GamepadService> _ensure_service(http::Request& request);

}  // namespace views::GamepadView
