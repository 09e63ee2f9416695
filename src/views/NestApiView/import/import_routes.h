#pragma once
// Part import routes of the "/api" group: file uploads, generated parts, vector engrave
// sources and the raster engraving preview.
#include <optional>
#include <string>
#include <utility>

#include "platform/http/http.h"

namespace views::NestApiView {

http::Awaitable<http::Response> upload(http::Request& request);
http::Awaitable<http::Response> generate_part(http::Request& request);
http::Awaitable<http::Response> upload_vector(http::Request& request);
http::Awaitable<http::Response> raster_preview(http::Request& request);

// Width and height in mm of an SVG document from the first `width=".. mm"` and
// `height=".. mm"` in its text; none when either is missing or the file is unreadable.
std::optional<std::pair<double, double>> _svg_doc_size_mm(const std::string& svg_path);

}  // namespace views::NestApiView
