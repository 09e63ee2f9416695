#pragma once
// Sheet autodetection routes of the "/api" group.
#include "platform/http/http.h"

namespace views::NestApiView {

http::Awaitable<http::Response> sheet_autodetect_preview(http::Request& request);
http::Awaitable<http::Response> sheet_autodetect_add(http::Request& request);

}  // namespace views::NestApiView
