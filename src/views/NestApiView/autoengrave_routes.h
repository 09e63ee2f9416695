#pragma once
// Auto-engrave workflow routes of the "/api" group.
#include "platform/http/http.h"

namespace views::NestApiView {

http::Awaitable<http::Response> autoengrave_upload_photo(http::Request& request);
http::Awaitable<http::Response> autoengrave_session_state(http::Request& request);
http::Awaitable<http::Response> autoengrave_detect_markers(http::Request& request);
http::Awaitable<http::Response> autoengrave_detect_objects(http::Request& request);
http::Awaitable<http::Response> autoengrave_generate(http::Request& request);

// Registers the auto-engrave routes on the group.
void register_autoengrave_routes(http::Group& bp);

}  // namespace views::NestApiView
