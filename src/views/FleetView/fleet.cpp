#include "views/FleetView/fleet.h"

#include <algorithm>
#include <map>

#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"
#include "views/SettingsView/settings_store.h"

namespace views::FleetView {

namespace {

const Json& section(const Json& data, const char* key) {
  static const Json empty = Json::object();
  auto it = data.find(key);
  return (it != data.end() && it->is_object()) ? *it : empty;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return pyvalue::str(v);
}

std::string text_or_empty(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !pyvalue::truthy(*it)) return {};
  return text_of(*it);
}

double float_or_zero(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  if (it == obj.end() || !pyvalue::truthy(*it)) return 0.0;
  return pyvalue::to_float(*it);
}

}  // namespace

// ---- fleet settings --------------------------------------------------------------------

Json _settings_data() { return *SettingsView::settings_file_snapshot(); }

bool _normalize_bool(const Json& value, bool fallback) { return SettingsView::_normalize_bool(value, fallback); }

Json _fleet_settings() {
  Json data = _settings_data();
  if (!data.is_object()) throw std::runtime_error("settings content is not an object");
  const Json& machines_settings = section(data, "machines_settings");
  const Json& general = section(data, "general_settings");
  Json machines = machines_settings.contains("machines") && machines_settings["machines"].is_array()
                      ? machines_settings["machines"]
                      : Json::array();
  return Json{{"enabled", _normalize_bool(general.value("fleet_mode_enabled", Json(false)), false)},
              {"startup_auto_connect", _normalize_bool(general.value("startup_auto_connect", Json(false)), false)},
              {"machines", std::move(machines)},
              {"active_machine_id", machines_settings.value("active_machine_id", Json())}};
}

void _save_fleet_settings(const Json& fleet) {
  Json data = _settings_data();
  if (!data.is_object()) throw std::runtime_error("settings content is not an object");
  const Json payload = fleet.is_object() ? fleet : Json::object();
  Json machines = payload.contains("machines") && payload["machines"].is_array() ? payload["machines"] : Json::array();
  data["machines_settings"] = Json{{"machines", std::move(machines)},
                                   {"active_machine_id", payload.value("active_machine_id", Json())}};
  Json general = section(data, "general_settings");
  general["fleet_mode_enabled"] = _normalize_bool(payload.value("enabled", Json(false)), false);
  data["general_settings"] = std::move(general);
  project_store::save_json(project_store::settings_path(), data);
}

Json _machine_connection(const Json& machine) {
  const Json conn = machine.is_object() && machine.contains("connection") && machine["connection"].is_object()
                        ? machine["connection"]
                        : Json::object();
  std::string type = pyvalue::lower(pyvalue::strip(text_or_empty(conn, "type")));
  type = type == "network" ? "network" : "serial";
  std::string protocol = pyvalue::strip(text_or_empty(conn, "protocol"));
  if (protocol.empty()) protocol = "grblhal";
  int64_t baud = 115200;
  // A stored baud that is no whole number ("fast") reads as the default, as a bad baud is
  // stored: one machine's bad value must not fail every view of the fleet.
  if (conn.contains("baud") && pyvalue::truthy(conn["baud"])) baud = pyvalue::try_to_int(conn["baud"]).value_or(115200);
  return Json{{"type", type},
              {"protocol", protocol},
              {"ip", pyvalue::strip(text_or_empty(conn, "ip"))},
              {"port", pyvalue::strip(text_or_empty(conn, "port"))},
              {"baud", baud}};
}

namespace {
std::string id_text(const Json& machine) {
  if (!machine.is_object()) throw std::runtime_error("machine is not an object");
  return text_or_empty(machine, "id");
}
}  // namespace

std::pair<Json, Json> _active_machine_from_fleet() {
  Json fleet = _fleet_settings();
  const std::string active = pyvalue::strip(text_or_empty(fleet, "active_machine_id"));
  for (const auto& m : fleet["machines"])
    if (id_text(m) == active) return {m, fleet};
  return {Json(), fleet};
}

std::tuple<Json, Json, Json> fleet_get_active_machine_connection() {
  auto [machine, fleet] = _active_machine_from_fleet();
  Json conn = machine.is_object() ? _machine_connection(machine) : _machine_connection(Json::object());
  return {machine, fleet, conn};
}

std::pair<Json, Json> fleet_update_active_machine_connection(const Json& conn_type, const Json& ip,
                                                             const Json& protocol, const Json& port,
                                                             const Json& baud) {
  auto [machine, fleet] = _active_machine_from_fleet();
  if (machine.is_null()) return {Json(), fleet};
  const std::string active = pyvalue::strip(text_or_empty(fleet, "active_machine_id"));
  Json& machines = fleet["machines"];
  for (auto& m : machines) {
    if (id_text(m) != active) continue;
    Json conn = m.contains("connection") && m["connection"].is_object() ? m["connection"] : Json::object();
    std::string type = pyvalue::truthy(conn_type) ? text_of(conn_type) : "serial";
    conn["type"] = pyvalue::lower(type) == "network" ? "network" : "serial";
    if (!ip.is_null()) conn["ip"] = pyvalue::strip(text_of(ip));
    if (!protocol.is_null()) {
      std::string p = pyvalue::strip(text_of(protocol));
      conn["protocol"] = p.empty() ? "grblhal" : p;
    }
    if (!port.is_null()) conn["port"] = pyvalue::strip(text_of(port));
    if (!baud.is_null()) {
      try {
        conn["baud"] = pyvalue::to_int(baud);
      } catch (...) {
        conn["baud"] = 115200;
      }
    }
    m["connection"] = std::move(conn);
    machine = m;
    break;
  }
  _save_fleet_settings(fleet);
  return {machine, fleet};
}

// ---- runtime job labels ----------------------------------------------------------------

namespace {
std::map<std::string, std::string>& labels() {
  static std::map<std::string, std::string> m;
  return m;
}
std::string label_key(const Json& v) { return pyvalue::strip(pyvalue::truthy(v) ? text_of(v) : std::string()); }
}  // namespace

void set_runtime_machine_job_label(const Json& machine_id, const Json& label) {
  const std::string key = label_key(machine_id);
  if (key.empty()) return;
  const std::string value = label_key(label);
  if (value.empty()) {
    labels().erase(key);
  } else {
    labels()[key] = value;
  }
}

Json get_runtime_machine_job_label(const Json& machine_id) {
  const std::string key = label_key(machine_id);
  if (key.empty()) return nullptr;
  auto it = labels().find(key);
  if (it == labels().end() || it->second.empty()) return nullptr;
  return it->second;
}

void _clear_labels_for_tests() { labels().clear(); }

// ---- state labels and probes -----------------------------------------------------------

Json _default_status() { return Json{{"connected", false}, {"state", "Disconnected"}, {"progress_pct", 0.0}}; }

bool _status_indicates_running(const Json& status) {
  if (!status.is_object()) return false;
  if (!pyvalue::truthy(status.value("connected", Json(false)))) return false;
  static const char* busy[] = {"run", "door", "hold", "cycle", "jog"};
  const std::string st = pyvalue::lower(pyvalue::strip(text_or_empty(status, "state")));
  for (const char* b : busy)
    if (st == b) return true;
  try {
    return float_or_zero(status, "progress_pct") > 0.0;
  } catch (...) {
    return false;
  }
}

NetworkApi& network_api() {
  static NetworkApi api;
  return api;
}
void set_network_api(NetworkApi api) { network_api() = std::move(api); }

Json _active_network_state_for(const Json& machine) {
  try {
    auto& api = network_api();
    DriverPtr d = api.get_active_driver ? api.get_active_driver() : nullptr;
    if (!d || !d->connected) return nullptr;
    const Json conn = _machine_connection(machine);
    if (conn["type"] != "network") return nullptr;
    const Json info = d->machine_info.is_object() ? d->machine_info : Json::object();
    const std::string ip = pyvalue::strip(text_or_empty(info, "ip"));
    std::string protocol = pyvalue::strip(text_or_empty(info, "protocol"));
    if (protocol.empty()) protocol = "grblhal";
    if (ip != conn["ip"].get<std::string>() || protocol != conn["protocol"].get<std::string>()) return nullptr;
    const std::string word = d->_machine_state.empty() ? "Unknown" : d->_machine_state;
    // A finished job's progress stays at 100; reported, it would keep the idle machine busy
    // (and the old job's label shown as its current job) for good.
    const bool job = d->job_running() || CutNetworkView::still_working(word);
    return Json{{"connected", true},
                {"state", _state_label(word, true)},
                {"progress_pct", job ? std::clamp(d->_job_progress_pct, 0.0, 100.0) : 0.0},
                {"source", "active"}};
  } catch (...) {
    return nullptr;
  }
}

}  // namespace views::FleetView
