/*
 * Turns whatever settings.json holds, or a client posts, into complete section records and writes
 * such records back. A load takes the shared parsed file from snapshot(), picks its section and
 * runs that section's normaliser, where small rule helpers put a default in place of a bad value.
 * A save runs the same normaliser, checks text lengths, sets the section in a copy of the whole
 * object and writes that out, dropping the cache before and after. The cache is guarded by one
 * mutex and hands out shared pointers, so a reader keeps its value when a newer one replaces it.
 * The savers do not call the secret functions, so posted cameras must pass through
 * merge_camera_secrets before they are saved.
 */
#include "views/SettingsView/settings_store.h"

#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>

#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/project_store/project_store.h"

namespace views::SettingsView {

namespace {

// The keys and value types here steer _normalize_general_settings: a boolean default makes the key
// a flag, and other keys become trimmed text, except units and startup_behavior, which have
// branches of their own. A key that is not listed here is dropped on load and on save.
Json general_defaults() {
  return Json{{"show_safety_warning_before_run", true},
              {"warn_nonzero_origin_before_run", true},
              {"check_soft_limits_before_run", false},
              {"startup_behavior", "continue"},
              {"startup_auto_connect", false},
              {"check_updates_on_startup", true},
              {"units", "mm"},
              {"fleet_mode_enabled", false},
              {"job_queue_enabled", false},
              {"file_import_auto_detect_quantity", true},
              {"layer_mapping_cut", "CONTOUR, OUTLINE, CUT, 0"},
              {"layer_mapping_engrave", "ENGRAVE"},
              {"layer_mapping_other", "POCKET, DRILL"}};
}

struct AxisDefault {
  const char* name;
  int index;
  bool inverted;
};
constexpr AxisDefault kAxes[] = {{"jog_x", 0, false}, {"jog_y", 1, true}, {"jog_z", 3, true}};

struct ButtonDefault {
  const char* name;
  int index;
};
// No entry uses index 6, which is the default index of the modifier.
constexpr ButtonDefault kButtons[] = {
    {"play", 0},     {"pause", 1},     {"focus_toggle", 2}, {"origin", 3},    {"origin_here", 8},
    {"probe_z", 9},  {"step_down", 4}, {"step_up", 5},      {"home", 7},      {"dpad_up", 12},
    {"dpad_down", 13}, {"dpad_left", 14}, {"dpad_right", 15}};

// The normaliser walks the same two tables, but it repeats the deadzone 0.15 and the modifier
// index 6 as literals, so a change to either must be made in both places.
Json gamepad_defaults() {
  Json axes = Json::object();
  for (const auto& a : kAxes) axes[a.name] = Json{{"index", a.index}, {"inverted", a.inverted}};
  Json buttons = Json::object();
  for (const auto& b : kButtons) buttons[b.name] = Json{{"index", b.index}};
  return Json{{"deadzone", 0.15}, {"modifier", Json{{"index", 6}}}, {"axes", axes}, {"buttons", buttons}};
}

// Lives as long as the program, so the helpers below can return a reference to it where there is
// no object to refer to.
const Json kEmptyObject = Json::object();

// The result may refer to `v` itself, so `v` must outlive it.
const Json& as_object(const Json& v) { return v.is_object() ? v : kEmptyObject; }

// The member `key` of `obj` when both are objects, else an empty object.
const Json& sub(const Json& obj, const char* key) {
  if (!obj.is_object()) return kEmptyObject;
  auto it = obj.find(key);
  return it == obj.end() ? kEmptyObject : as_object(*it);
}

// The stored value of `key`, or nullptr when the key is missing.
const Json* find(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // A key stored as null gives a pointer to that null, not nullptr, so callers can tell a null
  // from a missing key.
  return it == obj.end() ? nullptr : &*it;
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return pyvalue::str(v);
}

// Text rule: an empty value takes `def`; other values in text form, trimmed; empty -> def.
std::string text_rule(const Json& obj, const char* key, const std::string& def) {
  const Json* v = find(obj, key);
  if (!v || !pyvalue::truthy(*v)) return def;
  std::string s = pyvalue::strip(text_form(*v));
  // Blanks alone trim to an empty text, so they take the default as well.
  return s.empty() ? def : s;
}

// The text rule where an empty result is null.
Json text_or_null(const Json& obj, const char* key) {
  std::string s = text_rule(obj, key, "");
  return s.empty() ? Json(nullptr) : Json(s);
}

// The text rule without trimming: secrets keep their blanks.
Json untrimmed_or_null(const Json& obj, const char* key) {
  const Json* v = find(obj, key);
  if (!v || !pyvalue::truthy(*v)) return nullptr;
  std::string s = text_form(*v);
  return s.empty() ? Json(nullptr) : Json(s);
}

// Goes by pyvalue::truthy alone, without the word list of _normalize_bool, and uses `def` only
// when the key is missing.
bool truth(const Json& obj, const char* key, bool def) {
  const Json* v = find(obj, key);
  return v ? pyvalue::truthy(*v) : def;
}

// float() of a value; non-finite results count as unreadable.
std::optional<double> to_finite_float(const Json& v) {
  // The JSON library does not count booleans as numbers, so they need a branch of their own.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  std::optional<double> d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    d = pyvalue::try_parse_float(v.get_ref<const std::string&>());
  }
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// int() of a value: floats truncate, texts hold a decimal integer; clamped to [lo, hi].
std::optional<int64_t> to_clamped_int(const Json& v, int64_t lo, int64_t hi) {
  // With the range [0, 31], 40.9 truncates to 40 and gives 31, and -3.7 gives 0. Only a value that
  // cannot be read as a number gives nullopt, which leaves the choice of a default to the caller.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // The bounds are tested while the value is still a double, because casting a double outside
    // the int64 range is undefined.
    if (d < static_cast<double>(lo)) return lo;
    if (d > static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(d);
  }
  // Must come before the is_number_integer test, which is also true for unsigned values: one above
  // the int64 maximum would turn negative there and clamp to `lo` instead of `hi`. The cast of
  // `hi` needs it to be zero or more.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(hi) ? hi : std::max<int64_t>(lo, static_cast<int64_t>(u));
  }
  std::optional<int64_t> i;
  if (v.is_number_integer()) i = v.get<int64_t>();
  else if (v.is_boolean()) i = v.get<bool>() ? 1 : 0;
  else if (v.is_string()) {
    i = pyvalue::try_parse_int(v.get_ref<const std::string&>());
    if (!i) {
      // A decimal integer too long for 64 bits still clamps.
      std::string s = pyvalue::strip(v.get_ref<const std::string&>());
      std::string_view body = s;
      bool neg = false;
      if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
      }
      // Single underscores between digits are accepted, so "1_000" passes this check while "1__0",
      // "_1" and "12a" do not. A text of twenty nines ends at `hi`, and with a minus sign at `lo`.
      // An empty body makes `digits` false, which keeps front() and back() from being called on
      // it.
      bool digits = !body.empty();
      for (char c : body) digits = digits && ((c >= '0' && c <= '9') || c == '_');
      if (digits && body.front() != '_' && body.back() != '_' && body.find("__") == std::string_view::npos)
        return neg ? lo : hi;
    }
  }
  if (!i) return std::nullopt;
  return std::clamp(*i, lo, hi);
}

// Whole number of a positive-number result (a float or the integer fallback).
int64_t whole(const Json& v) {
  // Expects the result of _normalize_positive_number with an integer fallback. The fraction is cut
  // off, so 0.5 gives 0, and a caller that needs at least 1 has to clamp afterwards.
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // The limit lies just under 2^63 (about 9.223e18), so the cast below stays within int64.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  return v.get<int64_t>();
}

// Appends 32 random bits as eight hex digits, for example "m-0a1b2c3d". Each thread has its own
// generator, so no lock is needed.
std::string new_id(const char* prefix) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rng() & 0xffffffffu));
  return std::string(prefix) + buf;
}

// Returns a reference to `v` or `def`, not to an entry of `allowed`, so both strings must outlive
// the use of the result.
const std::string& one_of(const std::string& v, std::initializer_list<const char*> allowed,
                          const std::string& def) {
  for (const char* a : allowed)
    if (v == a) return v;
  return def;
}

}  // namespace

// These records are built during static initialisation, so an initialiser in another source file
// cannot count on them being filled yet.
const Json GENERAL_SETTINGS_DEFAULTS = general_defaults();
const Json GAMEPAD_SETTINGS_DEFAULTS = gamepad_defaults();
const Json LIBRARY_SETTINGS_DEFAULTS = Json{{"sources", Json::array()}, {"active_source", ""}, {"scan_subdirectories", true}};
const Json MACHINES_SETTINGS_DEFAULTS = Json{{"machines", Json::array()}, {"active_machine_id", nullptr}};
const Json CAMERA_SETTINGS_DEFAULTS = Json{{"cameras", Json::array()}};
// merge_camera_secrets reads this exact text as "keep the stored secret", so a secret with this
// value cannot be set by posting it there.
const char* const SECRET_MASK = "********";

// ---- value rules ---------------------------------------------------------------------

bool _normalize_bool(const Json& value, bool fallback) {
  if (value.is_null()) return fallback;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    std::string s = pyvalue::lower(pyvalue::strip(value.get_ref<const std::string&>()));
    if (s == "1" || s == "yes" || s == "true" || s == "on") return true;
    if (s.empty() || s == "off" || s == "0" || s == "false" || s == "no") return false;
    return true;
  }
  return !value.empty();
}

Json _normalize_positive_number(const Json& value, const Json& fallback) {
  if (value.is_null() || value.is_array() || value.is_object()) return fallback;
  std::optional<double> d = to_finite_float(value);
  if (!d || *d <= 0.0) return fallback;
  // A value that was read comes back as a double, so 600 becomes 600.0, while the fallback keeps
  // its own type. Callers that need an integer pass the result through whole(). True reads as 1.0,
  // and false, being zero, takes the fallback.
  return *d;
}

// ---- general -------------------------------------------------------------------------

Json _normalize_general_settings(const Json& raw) {
  const Json& data = as_object(raw);
  Json out = Json::object();
  std::string units = "mm";
  if (const Json* u = find(data, "units"); u && pyvalue::truthy(*u))
    units = pyvalue::lower(pyvalue::strip(text_form(*u)));
  // Walking the defaults rather than the input makes the result hold exactly the default keys,
  // whatever the file or the client adds or leaves out.
  for (const auto& [key, def] : GENERAL_SETTINGS_DEFAULTS.items()) {
    if (def.is_boolean()) {
      const Json* v = find(data, key.c_str());
      out[key] = _normalize_bool(v ? *v : def, def.get<bool>());
    } else if (key == "units") {
      // `units` is already trimmed and lower-cased, so " IN " gives "in". Other texts, "inch"
      // among them, give "mm".
      out[key] = units == "in" ? "in" : "mm";
    } else if (key == "startup_behavior") {
      const Json* v = find(data, "startup_behavior");
      // An exact match without trimming or lower-casing: "New" gives "continue".
      out[key] = (v && v->is_string() && v->get_ref<const std::string&>() == "new") ? "new" : "continue";
    } else {
      const Json* v = find(data, key.c_str());
      // The result is not tested again after trimming, so unlike text_rule this can come out
      // empty.
      out[key] = pyvalue::strip(text_form(v && pyvalue::truthy(*v) ? *v : def));
    }
  }
  return out;
}

// ---- gamepad -------------------------------------------------------------------------

Json _normalize_gamepad_settings(const Json& raw) {
  const Json& data = as_object(raw);
  double dz = 0.15;
  // A missing key, an unreadable text or a value of another type leaves 0.15 in place. Numbers are
  // taken as they are and brought into range below.
  if (const Json* v = find(data, "deadzone")) {
    if (v->is_boolean()) dz = v->get<bool>() ? 1.0 : 0.0;
    else if (v->is_number()) dz = v->get<double>();
    else if (v->is_string()) dz = pyvalue::try_parse_float(v->get_ref<const std::string&>()).value_or(0.15);
  }
  // min(0.5, x) then max(0.01, ...), each keeping its first argument unless the second is
  // strictly beyond it: NaN ends at 0.5.
  dz = (dz < 0.5) ? dz : 0.5;
  // Together the two steps hold the deadzone within 0.01 to 0.5: 0.7 becomes 0.5, 0 becomes 0.01,
  // and true reads as 1.0 and ends at 0.5.
  dz = (dz > 0.01) ? dz : 0.01;

  const Json& axes_src = sub(data, "axes");
  const Json& buttons_src = sub(data, "buttons");
  const Json& modifier_src = sub(data, "modifier");

  // The default stands in only for a missing or unreadable index; a readable one out of range is
  // clamped instead. For an axis, 40 gives 31, -1 gives 0 and "x" gives the table's index.
  auto index_of = [](const Json& item, int def, int64_t hi) -> int64_t {
    const Json* v = find(item, "index");
    if (!v) return def;
    return to_clamped_int(*v, 0, hi).value_or(def);
  };

  Json axes = Json::object();
  for (const auto& a : kAxes) {
    const Json& item = sub(axes_src, a.name);
    axes[a.name] = Json{{"index", index_of(item, a.index, 31)}, {"inverted", truth(item, "inverted", a.inverted)}};
  }
  Json buttons = Json::object();
  // As with the axes, only names in the table are kept. Each record gains a "modifier" flag that
  // GAMEPAD_SETTINGS_DEFAULTS does not carry.
  for (const auto& b : kButtons) {
    const Json& item = sub(buttons_src, b.name);
    buttons[b.name] = Json{{"index", index_of(item, b.index, 63)}, {"modifier", truth(item, "modifier", false)}};
  }
  return Json{{"deadzone", dz},
              {"modifier", Json{{"index", index_of(modifier_src, 6, 63)}}},
              {"axes", axes},
              {"buttons", buttons}};
}

// ---- machines ------------------------------------------------------------------------

namespace {

Json normalize_connection(const Json& raw) {
  const Json& c = as_object(raw);
  const Json* t = find(c, "type");
  // The type is lower-cased but not trimmed before the comparison, so "Network" matches and "
  // network " falls to "serial".
  std::string type = (t && pyvalue::truthy(*t)) ? text_form(*t) : "serial";
  Json baud = _normalize_positive_number(c.value("baud", Json()), 115200);
  return Json{{"type", pyvalue::lower(type) == "network" ? "network" : "serial"},
              {"protocol", text_rule(c, "protocol", "grblhal")},
              {"ip", text_rule(c, "ip", "")},
              {"port", text_rule(c, "port", "")},
              {"baud", whole(baud)}};
}

// The first `cap` items of a list.
std::span<const Json> capped(const Json& list, std::size_t cap) {
  const auto& items = list.get_ref<const Json::array_t&>();
  return {items.data(), std::min(items.size(), cap)};
}

// A posted list past its cap is refused before any of it is worked on.
void check_count(const Json& raw, const char* key, std::size_t cap, const char* what) {
  // A value that is not an object, or has no array under `key`, passes, since the normalisers read
  // it as an empty list. A list of exactly `cap` entries passes too.
  const Json* list = raw.is_object() ? find(raw, key) : nullptr;
  if (list && list->is_array() && list->size() > cap)
    throw ListTooLong("At most " + std::to_string(cap) + " " + what + " can be stored; the list holds " +
                      std::to_string(list->size()) + ".");
}

}  // namespace

void _check_camera_count(const Json& raw) { check_count(raw, "cameras", kMaxCameras, "cameras"); }

std::size_t field_text_cap(const std::string& key) {
  if (key == "url" || key == "password" || key == "token") return kMaxLongText;
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  if (key == "path" || key.rfind("layer_mapping_", 0) == 0) return kMaxPathText;
  return kMaxShortText;
}

void _check_field_lengths(const Json& section) {
  // Iterative: (value, its path, the name of its field)
  struct Item {
    const Json* value;
    std::string path, key;
  };
  // The items point into `section`, which must not change during the walk. Pending values sit in
  // this vector instead of on the call stack, so deep nesting does not deepen the recursion.
  std::vector<Item> todo{{&section, "", ""}};
  while (!todo.empty()) {
    // Moved out before the children are pushed, because push_back may reallocate the vector and
    // would leave a reference to its last element dangling.
    Item it = std::move(todo.back());
    todo.pop_back();
    const Json& v = *it.value;
    if (v.is_string()) {
      const std::size_t n = v.get_ref<const std::string&>().size(), cap = field_text_cap(it.key);
      if (n > cap)
        throw FieldTooLong(it.path + " is too long: " + std::to_string(n) + " bytes, at most " + std::to_string(cap) +
                           ".");
    } else if (v.is_object()) {
      // Children are pushed last to first, so they are popped in order and the error names the
      // first text that is too long.
      for (auto e = v.rbegin(); e != v.rend(); ++e)
        todo.push_back({&*e, it.path.empty() ? e.key() : it.path + "." + e.key(), e.key()});
    } else if (v.is_array()) {
      // Counts from size - 1 down to 0 and runs no step for an empty array, without the unsigned
      // index wrapping inside the body. The elements inherit the array's key, so a text in a list
      // is held to the cap of the list's field.
      for (std::size_t i = v.size(); i-- > 0;)
        todo.push_back({&v[i], it.path + "[" + std::to_string(i) + "]", it.key});
    }
  }
}

Json _normalize_machine_item(const Json& raw) {
  const Json& m = as_object(raw);
  std::string id = text_rule(m, "id", "");
  // A load does not write the file, so a stored machine without an id gets a different one on each
  // load until the section is saved.
  if (id.empty()) id = new_id("m-");
  std::string type = pyvalue::lower(text_rule(m, "machine_type", "laser"));
  // Fractions are cut before the clamp: 0.4 becomes 0 and then 1, and 450 becomes 300. Zero,
  // negative and unreadable values take 100 instead.
  int64_t pct = whole(_normalize_positive_number(m.value("override_pct", Json()), 100));
  pct = std::clamp<int64_t>(pct, 1, 300);
  std::string mode = pyvalue::lower(text_rule(m, "override_mode", "power"));
  std::string axis = pyvalue::upper(text_rule(m, "rotary_axis", "Y"));
  std::string rmode = pyvalue::lower(text_rule(m, "rotary_mode", "chuck"));
  static const std::string kLaser = "laser", kPower = "power";
  // integer fallbacks stay integers: the stored file shows "600", not "600.0"
  auto num = [&](const char* key, int64_t fb) { return _normalize_positive_number(m.value(key, Json()), Json(fb)); };
  return Json{{"id", id},
              {"name", text_rule(m, "name", "Unnamed machine")},
              {"preset_id", text_rule(m, "preset_id", "")},
              {"machine_type", one_of(type, {"laser", "router", "rotary"}, kLaser)},
              {"connection", normalize_connection(m.value("connection", Json()))},
              {"range_x_mm", num("range_x_mm", 600)},
              {"range_y_mm", num("range_y_mm", 400)},
              {"max_feed_mm_min", num("max_feed_mm_min", 8000)},
              {"max_power_s", num("max_power_s", 1000)},
              {"override_pct", pct},
              {"override_mode", one_of(mode, {"power", "feed", "both"}, kPower)},
              {"camera_id", text_rule(m, "camera_id", "")},
              {"rotary_axis", axis == "X" ? "X" : "Y"},
              {"rotary_mode", rmode == "roller" ? "roller" : "chuck"},
              {"rotary_steps_per_rev", num("rotary_steps_per_rev", 3200)},
              {"rotary_dir_invert", truth(m, "rotary_dir_invert", false)},
              {"rotary_linear_steps_mm", num("rotary_linear_steps_mm", 80)},
              {"rotary_roller_diameter_mm", num("rotary_roller_diameter_mm", 20)},
              {"auto_connect", truth(m, "auto_connect", false)}};
}

Json _normalize_machines_settings(const Json& raw) {
  const Json& data = as_object(raw);
  Json machines = Json::array();
  std::set<std::string> seen;
  if (const Json* list = find(data, "machines"); list && list->is_array()) {
    // Entries that are not objects are not skipped: each becomes a machine made of defaults with a
    // new id.
    for (const Json& item : capped(*list, kMaxMachines)) {
      Json p = _normalize_machine_item(item);
      std::string id = p["id"].get<std::string>();
      // The first machine with an id keeps it and later ones get a new id, so active_machine_id
      // keeps pointing at the first.
      if (seen.count(id)) {
        id = new_id("m-");
        p["id"] = id;
      }
      seen.insert(id);
      machines.push_back(std::move(p));
    }
  }
  Json active = text_or_null(data, "active_machine_id");
  // Checked against the ids that were kept, so an active machine beyond the cap counts as unknown.
  // The first machine then takes its place, and null remains only when the list is empty.
  if (!active.is_null() && !seen.count(active.get<std::string>())) active = nullptr;
  if (active.is_null() && !machines.empty()) active = machines[0]["id"];
  return Json{{"machines", machines}, {"active_machine_id", active}};
}

// ---- cameras and library -------------------------------------------------------------

Json _normalize_camera_item(const Json& raw) {
  const Json& c = as_object(raw);
  std::string id = text_rule(c, "id", "");
  if (id.empty()) id = new_id("cam-");
  static const std::string kMjpeg = "mjpeg", kNone = "none";
  std::string kind = pyvalue::lower(text_rule(c, "kind", "mjpeg"));
  // Zero is not a positive number, so it takes the fallback, which is also 0; negative and
  // unreadable values end there too, while 2.9 gives 2.
  Json idx = _normalize_positive_number(c.value("usb_index", Json()), 0);
  const Json& a = sub(c, "auth");
  std::string atype = pyvalue::lower(text_rule(a, "type", "none"));
  Json auth{{"type", one_of(atype, {"none", "basic", "token"}, kNone)},
            {"username", text_or_null(a, "username")},
            {"password", untrimmed_or_null(a, "password")},
            {"token", untrimmed_or_null(a, "token")},
            {"query_param", text_rule(a, "query_param", "token")}};
  return Json{{"id", id},
              {"name", text_rule(c, "name", "Camera")},
              {"kind", one_of(kind, {"usb", "rtsp", "mjpeg"}, kMjpeg)},
              {"url", text_or_null(c, "url")},
              {"usb_index", std::max<int64_t>(0, whole(idx))},
              {"auth", auth}};
}

Json _normalize_camera_settings(const Json& raw) {
  const Json& data = as_object(raw);
  Json cameras = Json::array();
  std::set<std::string> seen;
  if (const Json* list = find(data, "cameras"); list && list->is_array()) {
    for (const Json& item : capped(*list, kMaxCameras)) {
      Json r = _normalize_camera_item(item);
      std::string id = r["id"].get<std::string>();
      if (seen.count(id)) {
        id = new_id("cam-");
        r["id"] = id;
      }
      seen.insert(id);
      cameras.push_back(std::move(r));
    }
  }
  return Json{{"cameras", cameras}};
}

Json _normalize_library_settings(const Json& raw) {
  const Json& data = as_object(raw);
  Json sources = Json::array();
  std::set<std::string> names;
  if (const Json* list = find(data, "sources"); list && list->is_array()) {
    for (const Json& item : *list) {
      if (!item.is_object()) continue;
      std::string name = text_rule(item, "name", "");
      std::string path = text_rule(item, "path", "");
      // Unlike machines and cameras, an entry without a usable name or path is dropped, not filled
      // with defaults.
      if (name.empty() || path.empty()) continue;
      // The set serves only the lookup of active_source below; sources that share a name are all
      // kept.
      names.insert(name);
      sources.push_back(Json{{"name", name}, {"path", path}});
    }
  }
  std::string active = text_rule(data, "active_source", "");
  if (!active.empty() && !names.count(active)) active.clear();
  if (active.empty() && !sources.empty()) active = sources[0]["name"].get<std::string>();
  return Json{{"sources", sources}, {"active_source", active}, {"scan_subdirectories", truth(data, "scan_subdirectories", true)}};
}

// ---- the file ------------------------------------------------------------------------

namespace {

// The file as project_store::load_json gives it ({} when missing, unreadable or invalid).
Json read_settings_file() { return project_store::load_json(project_store::settings_path(), Json::object()); }

// The object form of the file: a file whose top level is not an object reads as {}.
std::shared_ptr<const Json> as_settings_object(std::shared_ptr<const Json> raw) {
  static std::atomic<bool> warned{false};
  if (raw->is_object()) {
    // A good file re-arms the warning, so each spell of a broken file is logged once rather than
    // on every read.
    warned.store(false);
    return raw;
  }
  // Only an outside edit leaves such a file; it must not fail every page and API call.
  if (!warned.exchange(true))
    spdlog::warn("settings.json does not hold a JSON object; using default settings");
  return std::make_shared<const Json>(Json::object());
}

// The file as last read, kept while its identity (path, device, inode, size, modification
// and change times) stays the same. Every request reads the general settings, so this
// spares a read and a parse of the file per request. A file changed within the clock
// tick of the read it was cached from could look unchanged, so an entry read from a file
// modified less than kSettledSeconds before is used once and checked again next time.
constexpr long kSettledSeconds = 2;

// Two looks at a missing file at the same path compare equal, so its absence can be cached as
// well. The inode tells a file replaced by rename from the old one, and the change time shows an
// edit whose modification time was set back.
struct FileIdentity {
  std::string path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileIdentity& o) const {
    return path == o.path && exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// `mu` guards every other member. The values behind the pointers are const and get replaced, not
// edited, so a reader can use its copy of a pointer after releasing the lock.
struct SettingsCache {
  std::mutex mu;
  bool valid = false;
  bool settled = false;
  FileIdentity id;
  std::shared_ptr<const Json> raw;      // the file's value
  std::shared_ptr<const Json> data;     // its object form
  std::shared_ptr<const Json> general;  // normalised general section of `data`
};

SettingsCache& cache() {
  static SettingsCache c;
  return c;
}

// Identity of the settings file; nullopt when it cannot be told (the uncached read then
// reports what is wrong, as before).
std::optional<FileIdentity> identify(const std::filesystem::path& p) {
  FileIdentity id;
  id.path = p.string();
  struct stat st {};
  if (::stat(id.path.c_str(), &st) != 0) {
    // A missing file is a known state and gets an identity; other errors, such as a denied
    // directory, give nullopt and the result is not cached.
    if (errno == ENOENT) return id;
    return std::nullopt;
  }
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

void forget_settings() {
  std::lock_guard<std::mutex> lock(cache().mu);
  cache().valid = false;
}

// Both pointers are the same when the file's top level is an object.
struct Snapshot {
  std::shared_ptr<const Json> raw, data;
};

// On the loop, one look at the file serves every read until the loop runs its next
// handler (a page reads the settings several times per request) unless this process has
// written a file meanwhile: nothing else runs on the loop in between, and a change from
// outside is seen from the next handler on, as if it had come a moment later. Other
// threads look at the file on every read.
struct LoopLook {
  bool valid = false;
  std::uint64_t writes = 0;  // project_store::files_written() at the look
};
LoopLook loop_look;  // loop thread only

void note_look_on_loop(std::uint64_t writes) {
  if (!async::loop().get_executor().running_in_this_thread()) return;
  // Updated even when a look is already noted: after a write the count has moved on, and the
  // handler already posted will still end the look. The test below therefore keeps one reset
  // pending at a time.
  loop_look.writes = writes;
  if (loop_look.valid) return;
  loop_look.valid = true;
  async::post_to_loop([] { loop_look.valid = false; });
}

// The parsed file and its object form, shared; never modified.
Snapshot snapshot() {
  const std::filesystem::path path = project_store::settings_path();
  // Read before the file is looked at, so a write that lands in between leaves an older count here
  // and the next read looks again.
  const std::uint64_t writes = project_store::files_written();
  SettingsCache& c = cache();
  // The thread first: the loop writes its look while other threads read.
  if (async::loop().get_executor().running_in_this_thread() && loop_look.valid && loop_look.writes == writes) {
    std::lock_guard<std::mutex> lock(c.mu);
    // No stat has been made on this path, so only the file name can be compared. If the entry was
    // dropped, is unsettled or belongs to another path, the full check below takes over.
    if (c.valid && c.settled && c.id.path == path.native()) return {c.raw, c.data};
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Must precede the read. If the file changes between the two, the newer content is kept under
  // the older identity and the next look reads again; in the reverse order old content could stay
  // cached under the new identity.
  auto id = identify(path);
  if (!id) {
    auto raw = std::make_shared<const Json>(read_settings_file());
    return {raw, as_settings_object(raw)};
  }
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.valid && c.settled && c.id == *id) {
      note_look_on_loop(writes);
      return {c.raw, c.data};
    }
  }
  // Reads and parses without the lock, so other threads are not held up. Two threads may both read
  // the file; each stores its value together with its own identity, so a stale pair is found out
  // by the next stat.
  auto raw = std::make_shared<const Json>(read_settings_file());
  auto data = as_settings_object(raw);
  // With a file time of 100 s, a read at 102 s is not settled, as 102 < 102 fails, and one at 103
  // s is. Both times must be old enough, and a missing file counts as settled at once.
  bool settled = !id->exists || (id->mtime.tv_sec + kSettledSeconds < now.tv_sec &&
                                 id->ctime.tv_sec + kSettledSeconds < now.tv_sec);
  std::lock_guard<std::mutex> lock(c.mu);
  c.valid = true;
  c.settled = settled;
  c.id = *id;
  c.raw = raw;
  c.data = data;
  // It was derived from the previous `data`; general_settings_snapshot() builds it again when
  // asked.
  c.general.reset();
  if (settled) note_look_on_loop(writes);
  return {raw, data};
}

std::shared_ptr<const Json> settings_snapshot() { return snapshot().data; }

}  // namespace

// Returns a copy, which callers may edit without touching the shared value.
Json _settings_object() { return *settings_snapshot(); }

std::shared_ptr<const Json> settings_file_snapshot() { return snapshot().raw; }

namespace {

Json load_section(const char* key, Json (*normalize)(const Json&)) {
  // Held for the whole function, because `it` points into the shared object. A missing section is
  // normalised from {}, which yields its defaults.
  auto data = settings_snapshot();
  auto it = data->find(key);
  return normalize(it == data->end() ? Json::object() : *it);
}

Json save_section(const char* key, Json (*normalize)(const Json&), const Json& settings) {
  Json section = normalize(settings);
  // Checks the normalised section, before the file is read or written, so a throw here changes
  // nothing on disk.
  _check_field_lengths(section);
  // The whole object is carried over, so the other sections and unknown top-level keys survive the
  // save.
  Json data = _settings_object();
  data[key] = section;
  // Dropped on both sides of the write: another thread may fill the cache with the old file while
  // save_json runs, and the second call undoes that.
  forget_settings();
  project_store::save_json(project_store::settings_path(), data);
  forget_settings();
  return section;
}

}  // namespace

std::shared_ptr<const Json> general_settings_snapshot() {
  auto data = settings_snapshot();
  SettingsCache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    // The lock was released after the snapshot, so another thread may have replaced the entry
    // since. Comparing pointers makes sure `general` was derived from this very `data`.
    if (c.valid && c.data == data && c.general) return c.general;
  }
  auto it = data->find("general_settings");
  auto general = std::make_shared<const Json>(
      _normalize_general_settings(it == data->end() ? Json::object() : *it));
  std::lock_guard<std::mutex> lock(c.mu);
  // Stored only if the entry still holds the same `data`, else a section of the old file would be
  // paired with a newer one. A value read without caching does not match and is simply returned.
  if (c.valid && c.data == data) c.general = general;
  return general;
}

Json _load_general_settings() { return *general_settings_snapshot(); }
Json load_gamepad_settings() { return load_section("gamepad_settings", _normalize_gamepad_settings); }
Json _load_library_settings() { return load_section("library_settings", _normalize_library_settings); }
Json _load_machines_settings() { return load_section("machines_settings", _normalize_machines_settings); }
Json _load_camera_settings() { return load_section("camera_settings", _normalize_camera_settings); }

std::string _load_display_units() {
  Json g = _load_general_settings();
  auto it = g.find("units");
  return it == g.end() ? "mm" : it->get<std::string>();
}

Json _save_general_settings(const Json& s) { return save_section("general_settings", _normalize_general_settings, s); }
Json _save_gamepad_settings(const Json& s) { return save_section("gamepad_settings", _normalize_gamepad_settings, s); }
Json _save_library_settings(const Json& s) { return save_section("library_settings", _normalize_library_settings, s); }
Json _save_machines_settings(const Json& s) {
  // Has to look at the posted list, since the normaliser cuts it to the cap and the excess would
  // vanish without an error.
  check_count(s, "machines", kMaxMachines, "machines");
  return save_section("machines_settings", _normalize_machines_settings, s);
}
Json _save_camera_settings(const Json& s) {
  _check_camera_count(s);
  return save_section("camera_settings", _normalize_camera_settings, s);
}

// No normaliser runs here: a stored value that is not a list is returned as it is.
Json _load_materials() {
  Json data = _settings_object();
  auto it = data.find("materials");
  return it == data.end() ? Json::array() : *it;
}

// Stores the value as given, without normalising or the length check of save_section, but with the
// same dropping of the cache around the write.
void _save_materials(const Json& materials) {
  Json data = _settings_object();
  data["materials"] = materials;
  forget_settings();
  project_store::save_json(project_store::settings_path(), data);
  forget_settings();
}

// ---- secrets -------------------------------------------------------------------------

Json mask_camera_secrets(const Json& camera_settings) {
  Json out = camera_settings;
  if (!out.is_object() || !out.contains("cameras") || !out["cameras"].is_array()) return out;
  for (Json& cam : out["cameras"]) {
    if (!cam.is_object() || !cam.contains("auth") || !cam["auth"].is_object()) continue;
    for (const char* key : {"password", "token"}) {
      // Indexing adds a missing key as null, so an auth object always comes back with both keys. A
      // null stays null, which lets a client tell an unset secret from a masked one.
      Json& v = cam["auth"][key];
      if (!v.is_null()) v = SECRET_MASK;
    }
  }
  return out;
}

Json merge_camera_secrets(const Json& posted, const Json& stored) {
  if (!posted.is_object() || !posted.contains("cameras") || !posted["cameras"].is_array()) return posted;
  // The stored records by id, read with the same id rule the normaliser uses.
  std::map<std::string, const Json*> by_id;
  const Json& s = as_object(stored);
  if (const Json* list = find(s, "cameras"); list && list->is_array())
    for (const Json& cam : *list)
      if (cam.is_object()) by_id.emplace(text_rule(cam, "id", ""), &cam);
  Json out = posted;
  for (Json& cam : out["cameras"]) {
    if (!cam.is_object()) continue;
    std::string id = text_rule(cam, "id", "");
    // A posted camera without an id matches nothing, even if a stored record lacks one too.
    const Json* old = id.empty() ? nullptr : (by_id.count(id) ? by_id[id] : nullptr);
    const Json& old_auth = old ? sub(*old, "auth") : kEmptyObject;
    if (cam.contains("auth") && !cam["auth"].is_object()) continue;  // a non-object clears the auth
    // Indexing creates a null member when "auth" is absent, which the next line turns into an
    // object so that stored secrets can be filled in.
    Json& auth = cam["auth"];
    if (auth.is_null()) auth = Json::object();
    for (const char* key : {"password", "token"}) {
      // A posted null or empty text is not a request to keep: it stays as posted and so clears the
      // stored secret.
      bool keep = !auth.contains(key) || (auth[key].is_string() && auth[key].get<std::string>() == SECRET_MASK);
      if (!keep) continue;
      const Json* prev = find(old_auth, key);
      // With nothing stored the key is removed, so the mask itself is not saved as a password; the
      // normaliser then writes null.
      if (prev) auth[key] = *prev;
      else auth.erase(key);
    }
  }
  return out;
}

}  // namespace views::SettingsView
