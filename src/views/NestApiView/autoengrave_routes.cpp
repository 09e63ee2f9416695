// POST /api/autoengrave/upload-photo, GET /api/autoengrave/session,
// POST /api/autoengrave/detect-markers, /detect-objects and /generate. Each holds one shared lock for its whole run, so two
// auto-engrave requests never interleave on the session record, while the image and G-code
// work runs on the worker pool and other routes go on.
#include "views/NestApiView/autoengrave_routes.h"

#include "platform/async/async.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/autoengrave/autoengrave_api.h"
#include "views/NestApiView/autoengrave/autoengrave_markers.h"
#include "views/NestApiView/autoengrave/autoengrave_objects.h"
#include "views/NestApiView/autoengrave/autoengrave_session.h"

namespace views::NestApiView {

namespace {

namespace ae = autoengrave;

// Created on first use and shared by the five handlers below; a handler that skipped it could read
// the record while another one is replacing it.
async::AsyncMutex& autoengrave_lock() {
  static async::AsyncMutex m;
  return m;
}

// A store placed in the request context under "cs" wins; a missing entry or a null pointer falls
// back to the process-wide store.
LocalStorage::LocalStorage& session_store(http::Request& request) {
  if (auto** cs = request.ctx.get<LocalStorage::LocalStorage*>("cs"); cs && *cs) return **cs;
  return LocalStorage::get_storage();
}

http::Response reply(const ae::Reply& r) { return http::Response::json(r.body, r.status); }

// On the loop: the session store is the loop's.
std::filesystem::path session_dir(http::Request& request) {
  return ae::_autoengrave_session_dir(session_store(request), project_store::get_storage_path());
}

}  // namespace

http::Awaitable<http::Response> autoengrave_upload_photo(http::Request& request) {
  const auto files = request.files_named("files");
  // The first part named "files" wins; "file" is looked at only when there is none.
  const http::UploadedFile* f = !files.empty() ? files.front() : request.file("file");
  // Answered before the lock and before session_dir, so a request without a photo neither waits
  // nor creates a session.
  if (!f) co_return reply(ae::no_photo_reply());
  const ae::UploadedPhoto photo{f->name, f->body};
  auto guard = co_await autoengrave_lock().scoped();
  const auto dir = session_dir(request);
  // The lambda holds references into this coroutine's frame. They stay valid because the frame is
  // suspended at the co_await until the work is done, and the guard lives in the same frame, so
  // the lock is held that long too.
  auto work = [&] { return ae::autoengrave_upload_photo(photo, dir); };
  co_return reply(co_await async::run_blocking(work));
}

// Even this read takes the lock and goes through session_dir, so a first call stores a new id and
// creates the folder.
http::Awaitable<http::Response> autoengrave_session_state(http::Request& request) {
  auto guard = co_await autoengrave_lock().scoped();
  const auto dir = session_dir(request);
  auto work = [&] { return ae::autoengrave_session_state(dir); };
  co_return reply(co_await async::run_blocking(work));
}

http::Awaitable<http::Response> autoengrave_detect_markers(http::Request& request) {
  // Bound by reference and used on the worker, so what it refers to must outlive the co_await
  // below.
  const Json& body = object_body(request);
  auto guard = co_await autoengrave_lock().scoped();
  const auto dir = session_dir(request);
  auto work = [&] { return ae::autoengrave_detect_markers(body, dir); };
  co_return reply(co_await async::run_blocking(work));
}

// The lock covers the folder lookup as well as the work, which stores "instances" and "mask_path"
// in the session record; without it a parallel save could overwrite them.
http::Awaitable<http::Response> autoengrave_detect_objects(http::Request& request) {
  const Json& body = object_body(request);
  auto guard = co_await autoengrave_lock().scoped();
  const auto dir = session_dir(request);
  auto work = [&] { return ae::autoengrave_detect_objects(body, dir); };
  co_return reply(co_await async::run_blocking(work));
}

// Same order as the other handlers: body, lock, folder on the loop, then the work on the pool.
http::Awaitable<http::Response> autoengrave_generate(http::Request& request) {
  const Json& body = object_body(request);
  auto guard = co_await autoengrave_lock().scoped();
  const auto dir = session_dir(request);
  auto work = [&] { return ae::autoengrave_generate(body, dir); };
  co_return reply(co_await async::run_blocking(work));
}

// Paths are relative to the group's own prefix. The second argument repeats the handler's function
// name.
void register_autoengrave_routes(http::Group& bp) {
  bp.post("/autoengrave/upload-photo", "autoengrave_upload_photo", autoengrave_upload_photo);
  bp.get("/autoengrave/session", "autoengrave_session_state", autoengrave_session_state);
  bp.post("/autoengrave/detect-markers", "autoengrave_detect_markers", autoengrave_detect_markers);
  bp.post("/autoengrave/detect-objects", "autoengrave_detect_objects", autoengrave_detect_objects);
  bp.post("/autoengrave/generate", "autoengrave_generate", autoengrave_generate);
}

}  // namespace views::NestApiView
