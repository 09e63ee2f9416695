/*
 * Builds the route group that serves the settings pages and the JSON API behind them. Four
 * sections share one generic pair of load and save handlers; cameras and materials have their own,
 * because camera secrets need masking and materials are a bare array. A posted section goes from
 * the request body through its save function into a reply that carries the section back, and size
 * errors on that way become 413. The tab pages come from a table and pass through one renderer,
 * which adds the connection state, display units and general settings.
 */
#include "views/SettingsView/settings_view.h"

#include <memory>
#include <utility>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"
#include "views/CameraView/camera_sources.h"
#include "views/FleetView/connection_context.h"
#include "views/SettingsView/settings_store.h"
#include "views/SettingsView/step_plugin_routes.h"

namespace views::SettingsView {

namespace {

using http::Awaitable;
using http::Request;
using http::Response;

// A POST body as a section payload: anything but an object counts as {}. Invalid JSON
// is a 400 from the request itself.
const Json& object_payload(const Request& req) {
  // Static because a reference is returned: the result is either this object or the request's own
  // JSON, so it must not be kept longer than the request.
  static const Json kEmpty = Json::object();
  const Json& body = req.json();
  return body.is_object() ? body : kEmpty;  // in place: a copy would be made on the loop
}

// Addresses can hold a password or a token too: replies mask them, and a posted address that
// still holds the mask keeps the stored address of the same camera id.
Json mask_camera_addresses(Json settings) {
  // Works on its own copy, since settings comes by value. Without a cameras array there is nothing
  // to mask and the value goes back unchanged.
  if (!settings.is_object() || !settings.contains("cameras") || !settings["cameras"].is_array()) return settings;
  for (Json& c : settings["cameras"]) {
    if (!c.is_object() || !c.contains("url") || !c["url"].is_string()) continue;
    // Name of the query parameter whose value gets masked: the camera's own auth.query_param when
    // that is a non-empty string, otherwise "token". With {"query_param": "key"} it is "key"; with
    // an empty string it stays "token".
    std::string qp = "token";
    if (c.contains("auth") && c["auth"].is_object() && c["auth"].contains("query_param") && c["auth"]["query_param"].is_string() &&
        !c["auth"]["query_param"].get<std::string>().empty())
      qp = c["auth"]["query_param"].get<std::string>();
    c["url"] = CameraView::mask_camera_address(c["url"].get<std::string>(), qp);
  }
  return settings;
}

// Lets a page that was loaded with masked addresses be saved without the mask replacing the real
// address. The mask anywhere in a posted url marks it as unchanged; a url without it counts as
// newly entered and is kept as posted.
Json keep_masked_addresses(Json posted, const Json& stored) {
  if (!posted.is_object() || !posted.contains("cameras") || !posted["cameras"].is_array() || !stored.is_object() ||
      !stored.contains("cameras") || !stored["cameras"].is_array())
    return posted;
  for (Json& c : posted["cameras"]) {
    if (!c.is_object() || !c.contains("url") || !c["url"].is_string() ||
        c["url"].get<std::string>().find(CameraView::SECRET_MASK) == std::string::npos)
      continue;
    // The contains checks must come before the lookups: s is const, and operator[] on a const Json
    // has no defined result for a missing key. On c, which is not const, it would insert a null
    // id.
    for (const Json& s : stored["cameras"])
      if (s.is_object() && s.contains("id") && c.contains("id") && s["id"] == c["id"] && s.contains("url")) c["url"] = s["url"];
  }
  return posted;
}

// The shift by 20 turns bytes into whole MiB: a cap of 8388608 bytes would read as 8.
std::string too_large_file() {
  return "The settings would pass " + std::to_string(project_store::kSettingsCap >> 20) +
         " MiB, more than a settings file holds: nothing was saved.";
}

// A section's body holds its fields at their caps with room to spare: the general and
// gamepad sections a few kilobytes, machines and cameras their whole lists, the materials
// as the page keeps them.
http::BodyCap body_cap(const char* what, std::size_t mib) {
  // The byte limit and the message come from the same number, so they cannot drift apart: 4 gives
  // 4194304 bytes and "limit 4 MiB".
  return {mib << 20, std::string(what) + " too large (limit " + std::to_string(mib) + " MiB)"};
}

// The section here is what the save function returned, not the posted body, so the page can show
// the values after the save has processed them.
Response saved(const Json& section) { return Response::json(Json{{"success", true}, {"settings", section}}); }

// A list or a text past its cap, or a file that would pass its own, is refused whole: 413
// with the reason, nothing written.
template <class F>
Response saved_or_refused(F save) {
  // The work comes in as a callable so that it runs inside this try, including any checks the
  // caller puts before the save itself. Exceptions of other types pass through to whoever awaits
  // the handler.
  try {
    return saved(save());
  } catch (const ListTooLong& e) {
    return Response::json(Json{{"error", e.what()}}, 413);
  } catch (const FieldTooLong& e) {
    return Response::json(Json{{"error", e.what()}}, 413);
  } catch (const json_text::TooLarge&) {
    return Response::json(Json{{"error", too_large_file()}}, 413);
  }
}

// One row of the page table. It holds pointers to string literals, so a handler can keep a cheap
// copy of it.
struct Page {
  const char* path;
  const char* handler;
  const char* tmpl;
  const char* title;
  const char* tab;
};
// In these rows tab equals the last path segment, but handler and template names need not follow
// it: /settings/z-probe has settings_probe_get and zprobe.j2. Change each column on its own.
constexpr Page kPages[] = {
    {"/settings/general", "settings_general_get", "templates/settings/general.j2", "General", "general"},
    {"/settings/plugins", "settings_plugins_get", "templates/settings/plugins.j2", "Plugins", "plugins"},
    {"/settings/materials", "settings_materials_get", "templates/settings/materials.j2", "Materials", "materials"},
    {"/settings/library", "settings_library_get", "templates/settings/library.j2", "Library", "library"},
    {"/settings/machines", "settings_machines_get", "templates/settings/machines.j2", "Machines", "machines"},
    {"/settings/cameras", "settings_cameras_get", "templates/settings/cameras.j2", "Cameras", "cameras"},
    {"/settings/gamepad", "settings_gamepad_get", "templates/settings/gamepad.j2", "Gamepad", "gamepad"},
    {"/settings/z-probe", "settings_probe_get", "templates/settings/zprobe.j2", "Z-Probe", "z-probe"},
    {"/settings/grbl", "settings_grbl_get", "templates/settings/grbl.j2", "GRBL Parameters", "grbl"},
    {"/settings/camera-calibration", "settings_camera_calibration_get", "templates/settings/camera_calibration.j2",
     "Camera Calibration", "camera-calibration"},
    {"/settings/bed-reference", "settings_bed_reference_get", "templates/settings/bed_reference.j2", "Bed References",
     "bed-reference"},
};

// A section served by the generic handlers. The segment forms both the URL and the handler names,
// and load and save are plain function pointers that the handlers copy.
struct Section {
  const char* segment;
  Json (*load)();
  Json (*save)(const Json&);
  http::BodyCap cap;
};

}  // namespace

// The services, request and strings are references held across a suspension, so the caller must
// keep them alive until the returned awaitable has finished.
Awaitable<Response> _render_settings_page(const PageServices& services, Request& request,
                                          const std::string& template_name, const std::string& page_title,
                                          const std::string& active_tab, templates::Vars extras) {
  // Set before the try and replaced only after the whole context has been read, so a throw
  // anywhere in between leaves a complete default for the template.
  Json conn_state{{"connected", false}, {"conn_text", "Not connected"}};
  try {
    Json ctx;
    if (services.connection_context) {
      ctx = co_await services.connection_context();
    } else {
      ctx = co_await FleetView::get_unified_connection_context();
    }
    bool connected = ctx.is_object() && pyvalue::truthy(ctx.value("connected", Json(false)));
    // The text may have any JSON type: a string is used as it is, another truthy value is
    // converted to text, and null or an empty string gives "Not connected".
    Json text = ctx.is_object() ? ctx.value("conn_text", Json()) : Json();
    conn_state = Json{{"connected", connected},
                      {"conn_text", pyvalue::truthy(text)
                                        ? (text.is_string() ? text.get<std::string>() : pyvalue::str(text))
                                        : std::string("Not connected")}};
  } catch (...) {
    // The page shows the machine as not connected.
  }
  std::string units = _load_display_units();
  templates::Vars values{{"title", templates::Value(Json("Settings"))},
                         {"settings_page_title", templates::Value(Json(page_title))},
                         {"settings_active_tab", templates::Value(Json(active_tab))},
                         {"display_units", templates::Value(Json(units))},
                         {"general_settings", templates::Value(_load_general_settings())},
                         {"conn_state", templates::Value(conn_state)}};
  for (auto& e : extras) values.push_back(std::move(e));
  co_return Response::html(services.render(request, template_name, values));
}

http::Group make_settings_bp(PageServices services) {
  // Each page handler copies this pointer, so the services live on after this function has
  // returned.
  auto svc = std::make_shared<PageServices>(std::move(services));
  http::Group bp("views-SettingsView", "");

  // Registers the GET and POST of one section: "gamepad" gives /api/settings/gamepad with
  // settings_gamepad_api_get and settings_gamepad_api_post. The function pointers are copied to
  // locals because s refers to a temporary that is gone by the time a request arrives.
  auto add_section = [&bp](const Section& s) {
    std::string path = std::string("/api/settings/") + s.segment;
    auto load = s.load;
    auto save = s.save;
    bp.get(path, std::string("settings_") + s.segment + "_api_get",
           [load](Request&) -> Awaitable<Response> { co_return Response::json(load()); });
    bp.post(
        path, std::string("settings_") + s.segment + "_api_post",
        [save](Request& req) -> Awaitable<Response> {
          // The inner lambda may capture by reference because saved_or_refused calls it at once,
          // with no suspension in between.
          co_return saved_or_refused([&] { return save(object_payload(req)); });
        },
        s.cap);
  };

  add_section({"general", _load_general_settings, _save_general_settings, body_cap("General settings", 1)});
  add_section({"gamepad", load_gamepad_settings, _save_gamepad_settings, body_cap("Gamepad settings", 1)});
  add_section({"library", _load_library_settings, _save_library_settings, body_cap("Library settings", 4)});
  add_section({"machines", _load_machines_settings, _save_machines_settings, body_cap("Machine settings", 8)});

  // Camera secrets stay on the server: replies mask them and a masked or omitted secret
  // keeps the stored one.
  bp.get("/api/settings/cameras", "settings_cameras_api_get", [](Request&) -> Awaitable<Response> {
    co_return Response::json(mask_camera_addresses(mask_camera_secrets(_load_camera_settings())));
  });
  bp.post(
      "/api/settings/cameras", "settings_cameras_api_post",
      [](Request& req) -> Awaitable<Response> {
        const Json& posted = object_payload(req);
        co_return saved_or_refused([&] {
          _check_camera_count(posted);  // before the list is merged with the stored one
          // Read once and used for both merges below. Before the first save it is an empty object,
          // and then the posted addresses are taken as they are.
          Json stored = _settings_object().value("camera_settings", Json::object());
          // Addresses are restored first, then the secrets, and only the merged result is saved.
          // The saved section holds real secrets again, so it is masked once more before it
          // becomes the reply.
          Json payload = keep_masked_addresses(posted, stored);
          return mask_camera_addresses(
              mask_camera_secrets(_save_camera_settings(merge_camera_secrets(payload, stored))));
        });
      },
      body_cap("Camera settings", 8));

  bp.get("/settings", "settings_get",
         [](Request&) -> Awaitable<Response> { co_return Response::redirect("/settings/general"); });
  for (const Page& p : kPages) {
    // The row is captured by value. The renderer takes its strings by reference, so it is awaited
    // in the same expression: the temporaries made from p's pointers live until that expression
    // ends.
    bp.get(p.path, p.handler, [svc, p](Request& req) -> Awaitable<Response> {
      co_return co_await _render_settings_page(*svc, req, p.tmpl, p.title, p.tab);
    });
  }

  bp.get("/api/settings/materials", "settings_materials_api_get",
         [](Request&) -> Awaitable<Response> { co_return Response::json(_load_materials()); });
  bp.post(
      "/api/settings/materials", "settings_materials_api_post",
      [](Request& req) -> Awaitable<Response> {
        const Json& body = req.json();
        // Materials are a bare array, so object_payload does not fit here: it would turn the list
        // into {}. Another type is refused with 400 before anything is written.
        if (!body.is_array()) co_return Response::json(Json{{"error", "Expected a JSON array"}}, 400);
        try {
          _save_materials(body);
        } catch (const json_text::TooLarge&) {
          co_return Response::json(Json{{"error", too_large_file()}}, 413);
        }
        co_return Response::json(Json{{"success", true}});
      },
      body_cap("Materials", 4));

  // This page gets only a title of its own; the values that the tab pages share are not passed to
  // it.
  bp.get("/settings/camera-calibration-board", "settings_camera_calibration_board_get",
         [svc](Request& req) -> Awaitable<Response> {
           templates::Vars values{{"title", templates::Value(Json("ChArUco Board"))}};
           co_return Response::html(svc->render(req, "templates/settings/camera_calibration_board.j2", values));
         });
  // Adds to the same group, after the routes above.
  add_step_plugin_routes(bp);
  return bp;
}

}  // namespace views::SettingsView
