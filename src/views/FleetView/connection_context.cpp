#include "views/FleetView/connection_context.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/pyvalue.h"
#include "views/SettingsView/settings_store.h"

namespace views::FleetView {

namespace {

StateSource& network_source() {
  static StateSource s;
  return s;
}
StateSource& serial_source() {
  static StateSource s;
  return s;
}

// str(value or default): empty values take the default text.
std::string text_or(const Json& obj, const char* key, const std::string& def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !pyvalue::truthy(*it)) return def;
  return it->is_string() ? it->get<std::string>() : pyvalue::str(*it);
}

int64_t baud_of(const Json& obj, const char* key = "baud") {
  auto it = obj.find(key);
  if (it == obj.end() || !pyvalue::truthy(*it)) return 115200;
  return pyvalue::try_to_int(*it).value_or(115200);  // "fast" and the like read as the default
}

double float_or_zero(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !pyvalue::truthy(*it)) return 0.0;
  return pyvalue::to_float(*it);
}

double clamp_pct(double p) { return std::max(0.0, std::min(100.0, p)); }

Json default_connection() {
  return Json{{"type", "serial"}, {"protocol", "grblhal"}, {"ip", ""}, {"port", ""}, {"baud", 115200}};
}

Json default_single_entry() {
  return Json{{"id", "single-active"}, {"name", "Active machine"}, {"is_active", true},
              {"state", "Disconnected"}, {"connected", false},   {"progress_pct", 0.0},
              {"current_job", nullptr},  {"camera_id", nullptr},  {"connection", default_connection()}};
}

// A machine's stored connection, normalised as the fleet reads it.
Json machine_connection(const Json& machine) {
  static const Json kEmpty = Json::object();
  const Json& c = (machine.is_object() && machine.contains("connection") && machine["connection"].is_object())
                      ? machine["connection"]
                      : kEmpty;
  std::string type = pyvalue::lower(text_or(c, "type", "serial"));
  std::string protocol = pyvalue::strip(text_or(c, "protocol", ""));
  return Json{{"type", type == "network" ? "network" : "serial"},
              {"protocol", protocol.empty() ? "grblhal" : protocol},
              {"ip", pyvalue::strip(text_or(c, "ip", ""))},
              {"port", pyvalue::strip(text_or(c, "port", ""))},
              {"baud", baud_of(c)}};
}

Json fleet_context(const Json& settings) {
  const Json& ms = (settings.contains("machines_settings") && settings["machines_settings"].is_object())
                       ? settings["machines_settings"]
                       : Json::object();
  Json machines = (ms.contains("machines") && ms["machines"].is_array()) ? ms["machines"] : Json::array();
  std::string wanted = pyvalue::strip(text_or(ms, "active_machine_id", ""));

  const Json* active = nullptr;
  for (const Json& m : machines) {
    if (m.is_null()) continue;
    if (!m.is_object()) throw std::runtime_error("machine entry is not an object");
    if (pyvalue::strip(text_or(m, "id", "")) == wanted) {
      active = &m;
      break;
    }
  }
  if (!active && !machines.empty() && !machines[0].is_null()) {
    if (!machines[0].is_object()) throw std::runtime_error("machine entry is not an object");
    active = &machines[0];
  }
  if (!active) {
    return Json{{"mode", "fleet"},      {"fleet_enabled", true}, {"active_machine_id", nullptr},
                {"active_machine", nullptr}, {"connected", false},    {"transport", "serial"},
                {"conn_text", "Not connected"}};
  }
  std::string id = text_or(*active, "id", "");
  Json conn = machine_connection(*active);
  // No fleet monitor or fleet serial driver runs yet, so every machine reads as the
  // default probe status.
  Json status{{"connected", false}, {"state", "Disconnected"}, {"progress_pct", 0.0}};
  bool connected = pyvalue::truthy(status["connected"]);
  std::string camera = pyvalue::strip(text_or(*active, "camera_id", ""));
  Json entry{{"id", id},
             {"name", text_or(*active, "name", "Active machine")},
             {"is_active", true},
             {"state", _state_label(text_or(status, "state", "Unknown"), connected)},
             {"connected", connected},
             {"progress_pct", float_or_zero(status, "progress_pct")},
             {"current_job", nullptr},
             {"camera_id", camera.empty() ? Json(nullptr) : Json(camera)},
             {"connection", conn}};
  std::string transport = text_or(conn, "type", "serial");
  std::string text = _connection_text_from_machine(entry);
  return Json{{"mode", "fleet"},       {"fleet_enabled", true}, {"active_machine_id", id},
              {"active_machine", entry}, {"connected", connected}, {"transport", transport},
              {"conn_text", text}};
}

}  // namespace

std::function<boost::asio::awaitable<Json>()>& fleet_builder() {
  static std::function<boost::asio::awaitable<Json>()> b;
  return b;
}
void set_fleet_context_builder(std::function<boost::asio::awaitable<Json>()> builder) {
  fleet_builder() = std::move(builder);
}

void set_single_network_source(StateSource source) { network_source() = std::move(source); }
void set_single_serial_source(StateSource source) { serial_source() = std::move(source); }

std::string _state_label(const Json& raw_state, bool connected) {
  if (!connected) return "Disconnected";
  // An empty value (null, 0, "") is no state word at all.
  std::string s = !pyvalue::truthy(raw_state) ? std::string()
                  : pyvalue::strip(raw_state.is_string() ? raw_state.get<std::string>() : pyvalue::str(raw_state));
  std::string l = pyvalue::lower(s);
  if (l.empty() || l == "unknown" || l == "ready") return "Idle";
  return s;
}

Json _single_mode_active_machine_payload() {
  Json entry = default_single_entry();
  try {
    Json drv = network_source() ? network_source()() : Json();
    if (drv.is_object() && pyvalue::truthy(drv.at("connected"))) {
      Json info = (drv.contains("machine_info") && drv["machine_info"].is_object()) ? drv["machine_info"] : Json::object();
      std::string protocol = pyvalue::strip(text_or(info, "protocol", ""));
      if (protocol.empty()) protocol = "grblhal";
      std::string ip = pyvalue::strip(text_or(info, "ip", ""));
      std::string state = text_or(drv, "_machine_state", "Unknown");
      double progress = float_or_zero(drv, "_job_progress_pct");
      entry["connection"] = Json{{"type", "network"}, {"protocol", protocol}, {"ip", ip}, {"port", ""}, {"baud", 115200}};
      entry["connected"] = true;
      entry["state"] = _state_label(state, true);
      entry["progress_pct"] = clamp_pct(progress);
      return entry;
    }
  } catch (...) {
    // An unreadable driver is no connection; the serial port is looked at next.
  }
  try {
    Json ser = serial_source() ? serial_source()() : Json();
    if (ser.is_object() && pyvalue::truthy(ser.value("is_open", Json(false)))) {
      std::string port = pyvalue::strip(text_or(ser, "_port_name", ""));
      int64_t baud = baud_of(ser, "_baud");
      entry["connection"] = Json{{"type", "serial"}, {"protocol", "grblhal"}, {"ip", ""}, {"port", port}, {"baud", baud}};
      entry["connected"] = true;
      entry["state"] = _state_label(text_or(ser, "_machine_state", "Unknown"), true);
      entry["progress_pct"] = clamp_pct(float_or_zero(ser, "_job_progress_pct"));
    }
  } catch (...) {
    // Whatever was set before the failure stands.
  }
  return entry;
}

std::string _connection_text_from_machine(const Json& machine_payload) {
  if (!machine_payload.is_object() || !pyvalue::truthy(machine_payload.value("connected", Json(false))))
    return "Not connected";
  Json conn = (machine_payload.contains("connection") && machine_payload["connection"].is_object())
                  ? machine_payload["connection"]
                  : Json::object();
  std::string type = pyvalue::lower(pyvalue::strip(text_or(conn, "type", "serial")));
  if (type == "network") {
    std::string protocol = pyvalue::strip(text_or(conn, "protocol", "grblhal"));
    if (protocol.empty()) protocol = "grblhal";
    std::string ip = pyvalue::strip(text_or(conn, "ip", ""));
    return ip.empty() ? pyvalue::upper(protocol) : pyvalue::upper(protocol) + " @ " + ip;
  }
  std::string port = pyvalue::strip(text_or(conn, "port", ""));
  std::string baud = std::to_string(baud_of(conn));
  return port.empty() ? "SERIAL @ " + baud : port + " @ " + baud;
}

boost::asio::awaitable<Json> get_unified_connection_context() {
  Json settings = SettingsView::_settings_object();
  const Json& general = (settings.contains("general_settings") && settings["general_settings"].is_object())
                            ? settings["general_settings"]
                            : Json::object();
  bool fleet = SettingsView::_normalize_bool(general.value("fleet_mode_enabled", Json(false)), false);
  if (fleet) {
    if (fleet_builder()) co_return co_await fleet_builder()();
    co_return fleet_context(settings);
  }

  Json entry = _single_mode_active_machine_payload();
  Json conn = entry["connection"].is_object() ? entry["connection"] : Json::object();
  co_return Json{{"mode", "single"},
                 {"fleet_enabled", false},
                 {"active_machine_id", text_or(entry, "id", "single-active")},
                 {"active_machine", entry},
                 {"connected", pyvalue::truthy(entry["connected"])},
                 {"transport", text_or(conn, "type", "serial")},
                 {"conn_text", _connection_text_from_machine(entry)}};
}

}  // namespace views::FleetView

namespace views::FleetView {

namespace {
Json read_source(StateSource& s) {
  if (!s) return nullptr;
  try {
    return s();
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

Json read_single_network_state() { return read_source(network_source()); }
Json read_single_serial_state() { return read_source(serial_source()); }

}  // namespace views::FleetView
