// POST /api/sheet-autodetect-preview and /api/sheet-autodetect-add.
#include "platform/async/async.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/sheet_autodetect/sheet_autodetect.h"
#include "views/NestApiView/sheet_autodetect_routes.h"

namespace views::NestApiView {

http::Awaitable<http::Response> sheet_autodetect_preview(http::Request& request) {
  const Json body = request.json();
  const auto svc = sheet_autodetect::default_services(project_store::get_storage_path());
  // Decoding, marker detection, masking, tracing and encoding block: off the loop.
  const sheet_autodetect::Reply r =
      co_await async::run_blocking([&] { return sheet_autodetect::sheet_autodetect_preview(body, svc); });
  co_return http::Response::json(r.body, r.status);
}

http::Awaitable<http::Response> sheet_autodetect_add(http::Request& request) {
  // From reading to rewriting the part list without a suspension point.
  const sheet_autodetect::Reply r =
      sheet_autodetect::sheet_autodetect_add(request.json(), sheet_autodetect::default_add_services());
  co_return http::Response::json(r.body, r.status);
}

}  // namespace views::NestApiView
