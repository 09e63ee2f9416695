#include "views/FleetView/connection_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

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

namespace {

// The network driver's part of the single-mode entry; false when the driver is no
// connection (null, not connected, unreadable), and `entry` is then left as it was.
bool add_network(const Json& drv, Json& entry) {
  try {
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
      return true;
    }
  } catch (...) {
    // An unreadable driver is no connection; the serial port is looked at next.
  }
  return false;
}

void add_serial(const Json& ser, Json& entry) {
  try {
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
}

Json read_source(StateSource& s) {
  if (!s) return nullptr;
  try {
    return s();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

Json _single_mode_active_machine_payload() {
  Json entry = default_single_entry();
  // The serial port is read only when the network driver is no connection.
  if (!add_network(read_source(network_source()), entry)) add_serial(read_source(serial_source()), entry);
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

namespace {

// Whether two records print the same everywhere: same kinds all through (1 and 1.0 are
// equal JSON but print differently), floats bit for bit. Iterative: driver records carry
// what machines report.
bool same_record(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    switch (x->type()) {
      case Json::value_t::object:
        for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
          if (i.key() != j.key()) return false;
          todo.emplace_back(&*i, &*j);
        }
        break;
      case Json::value_t::array:
        for (size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case Json::value_t::number_float: {
        double p = x->get<double>(), q = y->get<double>();
        if (std::memcmp(&p, &q, sizeof p) != 0) return false;
        break;
      }
      default:
        if (*x != *y) return false;
    }
  }
  return true;
}

// The single-mode context is a function of the sources' records alone: while they read
// the same, every page shares the record built for them. The sources are still read on
// every call, in the same order as without the memo (the serial port only when the network
// driver is no connection). One memo per thread (the loop's in the server): no lock.
struct SingleContextMemo {
  bool valid = false;
  Json drv;
  bool network = false;  // `drv` made the entry
  Json ser;
  std::shared_ptr<const Json> context;
};

std::shared_ptr<const Json> build_single_context(Json entry) {
  const Json& conn = entry["connection"].is_object() ? entry["connection"] : Json::object();
  std::string transport = text_or(conn, "type", "serial");
  std::string text = _connection_text_from_machine(entry);
  bool connected = pyvalue::truthy(entry["connected"]);
  std::string id = text_or(entry, "id", "single-active");
  return std::make_shared<const Json>(Json{{"mode", "single"},
                                           {"fleet_enabled", false},
                                           {"active_machine_id", std::move(id)},
                                           {"active_machine", std::move(entry)},
                                           {"connected", connected},
                                           {"transport", std::move(transport)},
                                           {"conn_text", std::move(text)}});
}

std::shared_ptr<const Json> single_context() {
  thread_local SingleContextMemo memo;
  Json drv = read_source(network_source());
  if (memo.valid && same_record(memo.drv, drv)) {
    if (memo.network) return memo.context;
    Json ser = read_source(serial_source());
    if (same_record(memo.ser, ser)) return memo.context;
    Json entry = default_single_entry();
    add_serial(ser, entry);
    memo.ser = std::move(ser);
    memo.context = build_single_context(std::move(entry));
    return memo.context;
  }
  Json entry = default_single_entry();
  Json ser;
  bool network = add_network(drv, entry);
  if (!network) {
    ser = read_source(serial_source());
    add_serial(ser, entry);
  }
  memo = SingleContextMemo{true, std::move(drv), network, std::move(ser), build_single_context(std::move(entry))};
  return memo.context;
}

}  // namespace

bool fleet_mode_enabled(const Json& settings) {
  if (!settings.is_object()) return false;
  auto general = settings.find("general_settings");
  if (general == settings.end() || !general->is_object()) return false;
  auto flag = general->find("fleet_mode_enabled");
  return flag != general->end() && SettingsView::_normalize_bool(*flag, false);
}

boost::asio::awaitable<std::shared_ptr<const Json>> unified_connection_context_shared() {
  co_return co_await unified_connection_context_shared(SettingsView::settings_file_snapshot());
}

boost::asio::awaitable<std::shared_ptr<const Json>> unified_connection_context_shared(
    std::shared_ptr<const Json> snapshot) {
  // The file's own record, not a copy; a file that holds no record reads as no settings.
  if (fleet_mode_enabled(*snapshot)) {
    static const Json kEmpty = Json::object();
    const Json& settings = snapshot->is_object() ? *snapshot : kEmpty;
    if (fleet_builder()) co_return std::make_shared<const Json>(co_await fleet_builder()());
    co_return std::make_shared<const Json>(fleet_context(settings));
  }
  co_return single_context();
}

boost::asio::awaitable<Json> get_unified_connection_context() {
  auto context = co_await unified_connection_context_shared();
  co_return *context;
}

}  // namespace views::FleetView

namespace views::FleetView {

Json read_single_network_state() { return read_source(network_source()); }
Json read_single_serial_state() { return read_source(serial_source()); }

}  // namespace views::FleetView
