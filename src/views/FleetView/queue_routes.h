#pragma once
// The job queue's routes in the fleet group: list and create, delete, assign, load, start,
// prepare-active-run, status. Each asks the queue switch first (403).
#include "platform/http/http.h"

namespace views::FleetView {

// Registers the eight queue routes on the fleet group, in the group's route order.
void add_queue_routes(http::Group& bp);

}  // namespace views::FleetView
