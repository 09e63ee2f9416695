#include <chrono>
#include <filesystem>

#include "common/pyvalue.h"
#include "platform/async/async.h"
#include <mutex>
#include <thread>
#include "views/CameraView/CameraView.h"
#include "views/CameraView/camera_sources.h"
#include "views/CameraView/workers.h"
#include "views/FleetView/connection_context.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"

namespace views::CameraView {

namespace fs = std::filesystem;

namespace {

using http::Awaitable;
using http::Request;
using http::Response;

Json err(const std::string& message) { return Json{{"error", message}}; }

// A POST body counts only when it is a JSON object; read in place.
const Json& body_object(const Request& req) {
  static const Json kEmpty = Json::object();
  if (req.body.empty()) return kEmpty;
  const Json& j = req.json();
  return j.is_object() ? j : kEmpty;
}

bool flag(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? true : pyvalue::truthy(*it);
}

std::string text(const Json& v) {
  if (!pyvalue::truthy(v)) return "";
  return v.is_string() ? v.get<std::string>() : pyvalue::str(v);
}

Response no_cache(Response r, bool stream) {
  r.header("Cache-Control", "no-cache, no-store, must-revalidate");
  r.header("Pragma", "no-cache");
  r.header("Expires", "0");
  if (stream) {
    r.header("X-Accel-Buffering", "no");
    r.header("Connection", "keep-alive");
  }
  return r;
}

std::string part_of(const std::string& jpeg) {
  return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg +
         "\r\n";
}

// The stream body: the newest picture every period; ends once the worker was stopped (its
// picture would only freeze) or the client went away. The lone CR LF of a cycle without a
// picture waits for the first part: a browser gives up on an image whose stream starts with
// more than a couple of them, so a camera slow to give its first picture showed as broken.
Response mjpeg_stream(WorkerPtr worker, bool crlf_when_empty) {
  Response r = Response::stream("multipart/x-mixed-replace; boundary=frame",
                                [worker, crlf_when_empty](http::StreamWriter& out) -> Awaitable<void> {
                                  auto period = module().timings().stream_period;
                                  bool sent_part = false;
                                  while (!out.closed() && !worker->stopped()) {
                                    auto pic = worker->get_frame();
                                    if (pic && !pic->empty()) {
                                      co_await out.write(part_of(*pic));
                                      sent_part = true;
                                    } else if (sent_part &&
                                               (crlf_when_empty ||
                                                !worker->get_status()["last_error"].get<std::string>().empty())) {
                                      co_await out.write("\r\n");
                                    }
                                    co_await async::sleep_for(period);
                                  }
                                });
  return no_cache(std::move(r), true);
}

bool is_no_camera(const Json& camera) {
  std::string kind = camera.is_object() && camera.contains("kind") ? text(camera["kind"]) : "";
  return kind.empty() || kind == "none";
}

Json machines_of(const Json& settings) {
  const Json* ms = settings.contains("machines_settings") ? &settings["machines_settings"] : nullptr;
  if (!ms || !ms->is_object() || !ms->contains("machines") || !(*ms)["machines"].is_array()) return Json::array();
  return (*ms)["machines"];
}

// (camera id, record) of the single machine.
std::pair<std::string, Json> _resolve_single_camera_binding() {
  Json registry = _camera_registry();
  std::map<std::string, Json> by_id;
  for (const Json& r : registry) by_id[r["id"].get<std::string>()] = r;  // a later duplicate wins
  auto known = [&](const Json& v) -> std::optional<std::string> {
    std::string id = pyvalue::strip(text(v));
    if (!id.empty() && by_id.count(id)) return id;
    return std::nullopt;
  };
  Json settings = _settings_data();
  Json general = settings.is_object() && settings.contains("general_settings") && settings["general_settings"].is_object()
                     ? settings["general_settings"]
                     : Json::object();
  if (auto id = known(general.value("camera_id", Json()))) return {*id, by_id[*id]};
  Json machines = settings.is_object() ? machines_of(settings) : Json::array();
  std::string active;
  if (settings.is_object() && settings.contains("machines_settings") && settings["machines_settings"].is_object())
    active = pyvalue::strip(text(settings["machines_settings"].value("active_machine_id", Json())));
  for (const Json& m : machines)
    if (m.is_object() && text(m.value("id", Json())) == active && !active.empty()) {
      if (auto id = known(m.value("camera_id", Json()))) return {*id, by_id[*id]};
      break;
    }
  for (const Json& m : machines)
    if (m.is_object())
      if (auto id = known(m.value("camera_id", Json()))) return {*id, by_id[*id]};
  if (!registry.empty()) return {pyvalue::strip(text(registry[0]["id"])), registry[0]};
  return {"", _normalize_camera_config(Json::object())};
}

Json _find_machine_camera(const std::string& machine_id) {
  if (machine_id == "single-active") return _resolve_single_camera_binding().second;
  Json settings = _settings_data();
  for (const Json& m : settings.is_object() ? machines_of(settings) : Json::array())
    if (m.is_object() && text(m.value("id", Json())) == machine_id) return _camera_from_registry(m.value("camera_id", Json()));
  return _normalize_camera_config(Json::object());
}

bool running_state(std::string s) {
  s = pyvalue::lower(s);
  return s == "run" || s == "door" || s == "hold" || s == "cycle" || s == "jog";
}

Json _active_single_machine_payload() {
  Json label = FleetView::get_runtime_machine_job_label(Json("single-active"));
  Json current_job = label.is_string() && !label.get<std::string>().empty() ? label : Json(nullptr);
  try {
    Json d = FleetView::read_single_network_state();
    if (d.is_object() && pyvalue::truthy(d.value("connected", Json(false)))) {
      Json mi = d.value("machine_info", Json::object());
      if (!mi.is_object()) mi = Json::object();
      std::string protocol = text(mi.value("protocol", Json()));
      std::string state = text(d.value("_machine_state", Json()));
      if (state.empty()) state = "Unknown";
      return Json{{"id", "single-active"},
                  {"name", "Active Machine"},
                  {"connected", true},
                  {"state", FleetView::_state_label(Json(state), true)},
                  {"current_job", running_state(state) ? current_job : Json(nullptr)},
                  {"connection", Json{{"type", "network"}, {"protocol", protocol.empty() ? "network" : protocol},
                                      {"ip", text(mi.value("ip", Json()))}, {"port", ""}, {"baud", 0}}}};
    }
  } catch (...) {
  }
  try {
    Json s = FleetView::read_single_serial_state();
    if (s.is_object() && pyvalue::truthy(s.value("is_open", Json(false)))) {
      std::string state = text(s.value("_machine_state", Json()));
      if (state.empty()) state = "Unknown";
      Json baud = s.value("_baud", Json());
      return Json{{"id", "single-active"},
                  {"name", "Active Machine"},
                  {"connected", true},
                  {"state", FleetView::_state_label(Json(state), true)},
                  {"current_job", running_state(state) ? current_job : Json(nullptr)},
                  {"connection", Json{{"type", "serial"}, {"protocol", "serial"}, {"ip", ""},
                                      {"port", text(s.value("_port_name", Json()))},
                                      {"baud", pyvalue::truthy(baud) ? pyvalue::to_int(baud) : 115200}}}};
    }
  } catch (...) {
  }
  return Json{{"id", "single-active"}, {"name", "Active Machine"}, {"connected", false}, {"state", "Disconnected"},
              {"current_job", nullptr},
              {"connection", Json{{"type", "serial"}, {"protocol", "serial"}, {"ip", ""}, {"port", ""}, {"baud", 115200}}}};
}

// The first running job of the machine, else its first assigned or queued one.
Json _queue_lookup(const Json& jobs, const std::string& machine_id) {
  Json assigned = nullptr;
  for (const Json& j : jobs) {
    if (!j.is_object() || text(j.value("assigned_machine_id", Json())) != machine_id) continue;
    std::string st = j.contains("status") ? (j["status"].is_string() ? j["status"].get<std::string>() : pyvalue::str(j["status"])) : "";
    if (st == "running" && !j.empty()) return j;
    if ((st == "assigned" || st == "queued") && assigned.is_null()) assigned = j;
  }
  return assigned;
}

Awaitable<Json> fleet_machines(const Json& machines) {
  Json queue = co_await FleetView::_read_queue();
  Json jobs = queue.is_object() && queue.contains("jobs") && queue["jobs"].is_array() ? std::move(queue["jobs"]) : Json::array();
  co_await FleetView::_sync_network_monitors(machines, true);
  Json out = Json::array();
  for (const Json& machine : machines) {
    std::string machine_id = text(machine.value("id", Json()));
    Json conn = FleetView::_machine_connection(machine);
    Json status = nullptr;
    if (conn["type"] == "network") {
      Json active = FleetView::_active_network_state_for(machine);
      if (active.is_object()) {
        std::string st = text(active.value("state", Json()));
        status = Json{{"connected", true}, {"state", st.empty() ? "Idle" : st}};
      } else {
        co_await FleetView::_monitor_lock().lock();
        if (auto slot = FleetView::_find_slot(machine_id); slot && slot->status.is_object()) status = slot->status;
        FleetView::_monitor_lock().unlock();
      }
    } else {
      status = FleetView::_serial_probe_status(machine);
    }
    if (!status.is_object()) status = Json{{"connected", false}, {"state", "Disconnected"}};
    Json job = _queue_lookup(jobs, machine_id);
    Json label = FleetView::get_runtime_machine_job_label(machine_id);
    bool connected = pyvalue::truthy(status.value("connected", Json(false)));
    bool running = connected && running_state(pyvalue::strip(text(status.value("state", Json()))));
    if (!running) {
      try {
        Json p = status.value("progress_pct", Json());
        running = pyvalue::truthy(p) && pyvalue::to_float(p) > 0.0;
      } catch (...) {
        running = false;
      }
    }
    std::string camera_id = pyvalue::strip(text(machine.value("camera_id", Json())));
    Json camera = _camera_from_registry(camera_id);
    std::string state = text(status.value("state", Json()));
    Json current_job = nullptr;
    if (running && label.is_string() && !label.get<std::string>().empty())
      current_job = label;
    else if (job.is_object() && !text(job.value("name", Json())).empty())
      current_job = text(job.value("name", Json()));
    std::string name = text(machine.value("name", Json()));
    out.push_back(Json{{"id", machine_id},
                       {"name", name.empty() ? "Machine" : name},
                       {"connected", connected},
                       {"state", FleetView::_state_label(Json(state.empty() ? "Unknown" : state), connected)},
                       {"current_job", current_job},
                       {"connection", conn},
                       {"camera_id", camera_id},
                       {"camera", public_camera_record(camera)},
                       {"local_stream_url", "/api/camera-overview/stream/" + machine_id}});
  }
  co_return out;
}

Awaitable<Json> _camera_status_payload() {
  Json fleet = FleetView::_fleet_settings();
  bool enabled = pyvalue::truthy(fleet.value("enabled", Json(false)));
  Json machines = fleet.contains("machines") && fleet["machines"].is_array() ? fleet["machines"] : Json::array();
  Json active_id = text(fleet.value("active_machine_id", Json()));
  if (active_id.get<std::string>().empty()) active_id = nullptr;
  if (enabled && !machines.empty()) {
    Json out = co_await fleet_machines(machines);
    co_return Json{{"fleet_enabled", true},
                   {"active_machine_id", active_id},
                   {"streams_enabled", module()._is_camera_streams_enabled()},
                   {"machines", out}};
  }
  auto [camera_id, camera] = _resolve_single_camera_binding();
  Json single = _active_single_machine_payload();
  single["camera_id"] = camera_id;
  single["camera"] = public_camera_record(camera);
  single["local_stream_url"] = "/api/camera-overview/stream/single-active";
  co_return Json{{"fleet_enabled", false},
              {"active_machine_id", "single-active"},
              {"streams_enabled", module()._is_camera_streams_enabled()},
              {"machines", Json::array({single})}};
}

Awaitable<Json> conn_state(const PageServices& svc) {
  try {
    // Not a conditional expression: GCC 12 miscompiles co_await inside ?: (the page crashed).
    Json ctx;
    if (svc.connection_context) ctx = co_await svc.connection_context();
    else ctx = co_await FleetView::get_unified_connection_context();
    if (!ctx.is_object()) throw std::runtime_error("bad context");
    Json t = ctx.value("conn_text", Json());
    co_return Json{{"connected", pyvalue::truthy(ctx.value("connected", Json(false)))},
                   {"conn_text", pyvalue::truthy(t) ? text(t) : std::string("Not connected")}};
  } catch (...) {
  }
  co_return Json{{"connected", false}, {"conn_text", "Not connected"}};
}

fs::path& v4l_folder() {
  static fs::path p = "/sys/class/video4linux";
  return p;
}

// The scan runs on a thread of its own and shares its result, so a scan that outlives the
// wait finishes harmlessly and its result is dropped.
Awaitable<Json> usb_scan(std::chrono::milliseconds wait) {
  struct Shared {
    std::mutex mu;
    bool done = false;
    Json result = Json::array();
  };
  auto st = std::make_shared<Shared>();
  std::thread([st] {
    Json r = Json::array();
    try {
      r = _list_usb_cameras(10);
    } catch (...) {
    }
    std::lock_guard l(st->mu);
    st->result = std::move(r);
    st->done = true;
  }).detach();
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard l(st->mu);
      if (st->done) co_return st->result;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return Json::array();
    co_await async::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void set_video4linux_folder_for_tests(fs::path folder) { v4l_folder() = std::move(folder); }

Json _list_usb_cameras(int max_index) {
  Json out = Json::array();
  auto backend = module().backend();
  for (int idx = 0; idx < max_index; ++idx) {
    std::error_code ec;
    // Only indexes the kernel lists are opened: probing absent devices is slow and noisy.
    if (!fs::exists(v4l_folder() / ("video" + std::to_string(idx)), ec)) continue;
    try {
      auto cap = backend->open(capture::Source(idx));
      cv::Mat frame;
      if (cap->is_opened() && cap->read(frame) && !frame.empty()) {
        out.push_back(Json{{"index", idx},
                           {"label", "USB Camera " + std::to_string(idx) + " (" + std::to_string(frame.cols) + "x" +
                                         std::to_string(frame.rows) + ")"},
                           {"backend", "V4L2"}});
      }
      cap->release();
    } catch (...) {
    }
  }
  return out;
}

void shutdown_camera_module() { module().shutdown(); }

http::Group make_camera_bp(PageServices services) {
  auto svc = std::make_shared<PageServices>(std::move(services));
  http::Group bp("views-CameraView", "");
  module().start_watchdog();

  bp.get("/camera-overview", "camera_overview_page", [svc](Request& req) -> Awaitable<Response> {
    Json cs = co_await conn_state(*svc);
    templates::Vars values{{"title", templates::Value(Json("Camera Overview"))}, {"conn_state", templates::Value(cs)}};
    co_return Response::html(svc->render(req, "templates/camera_overview.j2", values));
  });
  bp.get("/api/camera-overview/status", "camera_overview_status", [](Request&) -> Awaitable<Response> {
    module()._sync_stream_state_with_sessions();
    co_return Response::json(co_await _camera_status_payload());
  });
  bp.post("/api/camera-overview/streams/state", "camera_overview_streams_state", [](Request& req) -> Awaitable<Response> {
    const Json& body = body_object(req);
    module()._set_camera_streams_enabled(flag(body, "enabled"));
    co_return Response::json(Json{{"ok", true}, {"enabled", module()._is_camera_streams_enabled()}});
  });
  bp.post("/api/camera-overview/session", "camera_overview_session", [](Request& req) -> Awaitable<Response> {
    const Json& body = body_object(req);
    std::string sid = pyvalue::strip(text(body.value("session_id", Json())));
    if (sid.empty()) co_return Response::json(err("session_id required"), 400);
    bool active = flag(body, "active");
    size_t n = module()._touch_camera_overview_session(sid, active);
    co_return Response::json(Json{{"ok", true}, {"active", active}, {"active_sessions", n},
                                  {"streams_enabled", module()._is_camera_streams_enabled()}});
  });
  bp.get("/api/camera-overview/has", "camera_overview_has_any", [](Request&) -> Awaitable<Response> {
    size_t n = _camera_registry().size();
    co_return Response::json(Json{{"has_cameras", n > 0}, {"count", n}});
  });
  bp.get("/api/camera-overview/usb-devices", "camera_overview_usb_devices", [](Request&) -> Awaitable<Response> {
    Json devices = co_await usb_scan(std::chrono::seconds(60));
    co_return Response::json(Json{{"devices", devices}});
  });
  bp.post("/api/camera-overview/test-source", "camera_overview_test_source", [](Request& req) -> Awaitable<Response> {
    const Json& body = body_object(req);
    Json posted = body.contains("camera") && body["camera"].is_object() ? body["camera"] : Json::object();
    Json camera = _normalize_camera_config(posted);
    // The settings page holds only masked secrets: those of the stored camera of that id count.
    if (posted.contains("id")) {
      Json stored = _camera_from_registry(posted["id"]);
      if (stored.contains("id")) {
        for (const char* k : {"password", "token"})
          if (camera["auth"][k] == SECRET_MASK) camera["auth"][k] = stored["auth"][k];
        if (camera["url"].get<std::string>().find(SECRET_MASK) != std::string::npos) camera["url"] = stored["url"];
      }
    }
    if (camera["kind"] == "usb") {
      Json devices = co_await usb_scan(module().timings().usb_scan_timeout);
      if (!devices.empty()) {
        bool present = false;
        for (const Json& d : devices) present = present || d.value("index", -1) == camera["usb_index"].get<long long>();
        if (!present)
          co_return Response::json(Json{{"error",
                                         "Selected USB camera index is not currently available. Click Scan USB and "
                                         "choose a detected camera."},
                                        {"devices", devices}},
                                   400);
      }
    }
    try {
      auto [id, worker] = module()._make_test_worker(camera);
      co_return Response::json(Json{{"ok", true}, {"test_id", id}, {"stream_url", "/api/camera-overview/test-stream/" + id},
                                    {"image_url", "/api/camera-overview/test-image/" + id}});
    } catch (const std::exception& e) {
      co_return Response::json(err(e.what()), 400);
    }
  });
  bp.get("/api/camera-overview/test-image/<test_id:[^/]+>", "camera_overview_test_image", [](Request& req) -> Awaitable<Response> {
    WorkerPtr w = module()._get_test_worker(req.param("test_id"));
    if (!w) co_return Response::json(err("Test stream not found or expired"), 404);
    auto pic = w->get_frame();
    if (!pic || pic->empty()) co_return Response::json(err("Frame not ready yet"), 503);
    co_return no_cache(Response::bytes(*pic, "image/jpeg"), false);
  });
  bp.get("/api/camera-overview/test-stream/<test_id:[^/]+>", "camera_overview_test_stream", [](Request& req) -> Awaitable<Response> {
    WorkerPtr w = module()._get_test_worker(req.param("test_id"));
    if (!w) co_return Response::json(err("Test stream not found or expired"), 404);
    co_return mjpeg_stream(w, true);
  });
  bp.del("/api/camera-overview/test-stream/<test_id:[^/]+>", "camera_overview_test_stop", [](Request& req) -> Awaitable<Response> {
    std::string id = req.param("test_id");
    if (!module()._stop_test_worker(id)) co_return Response::json(err("Test stream not found"), 404);
    co_return Response::json(Json{{"ok", true}});
  });
  bp.get("/api/camera-overview/stream/<machine_id:[^/]+>", "camera_overview_stream", [](Request& req) -> Awaitable<Response> {
    if (!module()._is_camera_streams_enabled()) co_return Response::json(err("Camera streams are currently stopped"), 503);
    std::string mid = req.param("machine_id");
    Json camera = _find_machine_camera(mid);
    if (is_no_camera(camera)) co_return Response::json(err("Camera is not configured"), 404);
    WorkerPtr w;
    try {
      w = module()._get_or_create_worker(mid, camera);
    } catch (const std::exception& e) {
      co_return Response::json(err(e.what()), 400);
    }
    co_return mjpeg_stream(w, false);
  });
  bp.get("/api/camera-overview/capture/<machine_id:[^/]+>", "camera_overview_capture", [](Request& req) -> Awaitable<Response> {
    std::string mid = req.param("machine_id");
    Json camera = _find_machine_camera(mid);
    if (is_no_camera(camera)) co_return Response::json(err("Camera is not configured"), 404);
    bool persistent = module()._is_camera_streams_enabled();
    WorkerPtr w;
    try {
      if (persistent) {
        w = module()._get_or_create_worker(mid, camera);
      } else {
        auto source = _build_capture_source(camera);
        if (!source) co_return Response::json(err("Camera source is not configured"), 400);
        w = module().make_worker(*source);
      }
    } catch (const std::exception& e) {
      co_return Response::json(err(e.what()), 400);
    }
    auto pic = w->get_frame();
    for (int i = 0; i < module().timings().capture_waits && (!pic || pic->empty()); ++i) {
      co_await async::sleep_for(module().timings().capture_wait);
      pic = w->get_frame();
    }
    Response r = (!pic || pic->empty())
                     ? [&] {
                         std::string e = w->get_status()["last_error"].get<std::string>();
                         return Response::json(err(e.empty() ? "Frame not ready yet" : e), 503);
                       }()
                     : no_cache(Response::bytes(*pic, "image/jpeg"), false);
    if (!persistent) w->stop();
    co_return r;
  });
  return bp;
}

}  // namespace views::CameraView
