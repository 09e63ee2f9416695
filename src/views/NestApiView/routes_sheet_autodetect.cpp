// POST /api/sheet-autodetect-preview and /api/sheet-autodetect-add.
#include "platform/async/async.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/sheet_autodetect/sheet_autodetect.h"
#include "views/NestApiView/sheet_autodetect_routes.h"

namespace views::NestApiView {

http::Awaitable<http::Response> sheet_autodetect_preview(http::Request& request) {
  const Json& body = object_body(request);
  const auto svc = sheet_autodetect::default_services(project_store::get_storage_path());
  // Decoding, marker detection, masking, tracing and encoding block: off the loop.
  const sheet_autodetect::Reply r =
      co_await async::run_blocking([&] { return sheet_autodetect::sheet_autodetect_preview(body, svc); });
  co_return http::Response::json(r.body, r.status);
}

http::Awaitable<http::Response> sheet_autodetect_add(http::Request& request) {
  const Json& body = object_body(request);
  const auto svc = sheet_autodetect::default_add_services();
  // From reading to rewriting the part list under the part-files lock, which every writer
  // of the list holds; the files, the measuring and the list's save run on the pool.
  auto guard = co_await part_import::part_files_mutex().scoped();
  const sheet_autodetect::Reply r =
      co_await async::run_blocking([&] { return sheet_autodetect::sheet_autodetect_add(body, svc); });
  co_return http::Response::json(r.body, r.status);
}

}  // namespace views::NestApiView
