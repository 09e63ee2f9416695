/*
 * Creates the template environment and supplies what pages can use in it: a filtered view of the
 * configuration, unit filters, URL helpers and start-up globals. install_template_helpers
 * registers these, set_start_globals adds the values fixed at start, and render_page joins a
 * page's own values with those of the request. Filter arguments pass through arg_json into plain
 * JSON, so the conversion functions need to know nothing of the template engine.
 */
#include "app/templating/template_helpers.h"

#include <cmath>

#include "common/errors.h"
#include "common/pyvalue.h"

namespace app::templating {

namespace fs = std::filesystem;
using templates::Args;
using templates::Value;

namespace {

// Null, an empty string and other falsy kinds mean "length"; " Speed " becomes "speed".
std::string normalize_kind(const Json& kind) {
  if (!pyvalue::truthy(kind)) return "length";
  return pyvalue::lower(pyvalue::strip(pyvalue::str(kind)));
}

// Booleans need their own branch because the JSON library does not count them as numbers. Null,
// arrays, objects and unparsable text give no number.
std::optional<double> as_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return pyvalue::try_parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Finds an argument by position or by name. A value that is not plain data is passed on as its
// text, and an absent one becomes `dflt`.
Json arg_json(const Args& a, size_t pos, std::string_view name, Json dflt) {
  const Value* v = a.get(pos, name);
  if (!v) return dflt;
  if (v->is_data()) return v->json();
  return Json(v->str());
}

// The configuration as templates see it: read at each use, secrets hidden.
class ConfigView : public templates::Object {
 public:
  explicit ConfigView(std::function<Json()> source) : source_(std::move(source)) {}
  Value attr(std::string_view name) const override {
    // Filtered before the lookup, so a hidden key looks exactly like a missing one.
    Json cfg = public_config(source_());
    auto it = cfg.find(std::string(name));
    if (it != cfg.end()) return Value(*it);
    // Reached only when no configuration key is itself called "get".
    if (name == "get") {
      // Holds its own copy of the filtered configuration, since the function may be called after
      // this method has returned. Hidden and missing keys give the default, or null without one.
      return Value::function([cfg](const Args& a) {
        const Value* key = a.get(0, "key");
        const Value* dflt = a.get(1, "default");
        if (key && key->is_string() && cfg.contains(key->json().get<std::string>()))
          return Value(cfg[key->json().get<std::string>()]);
        return dflt ? *dflt : Value(Json(nullptr));
      });
    }
    return Value::undefined("'Config' object has no attribute '" + std::string(name) + "'");
  }
  std::string str() const override { return pyvalue::str(public_config(source_())); }

 private:
  std::function<Json()> source_;
};

}  // namespace

// Non-string values become text: {"id": 7} gives ("id", "7"). Anything but an object gives an
// empty list.
std::vector<std::pair<std::string, std::string>> url_params(const Json& params) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!params.is_object()) return out;
  for (const auto& [k, v] : params.items())
    out.emplace_back(k, v.is_string() ? v.get<std::string>() : pyvalue::str(v));
  return out;
}

// Everything except "in", ignoring case and outer blanks, means millimetres: " IN " gives "in",
// while "inch" and null give "mm".
std::string _normalize_display_units(const Json& units) {
  std::string text = units.is_null() ? std::string() : pyvalue::str(units);
  return pyvalue::lower(pyvalue::strip(text)) == "in" ? "in" : "mm";
}

Json _convert_for_display(const Json& value, const Json& units, const Json& kind) {
  std::optional<double> number = as_number(value);
  // What is not a number goes back untouched, so text such as "auto" survives.
  if (!number) return value;
  std::string k = normalize_kind(kind);
  // Values come in as millimetres or mm/min. Both use the same divisor, as the minute does not
  // change: 50.8 becomes 2.0. Other kinds keep their number.
  if (_normalize_display_units(units) == "in" && (k == "length" || k == "speed")) *number /= 25.4;
  return Json(*number);
}

std::string _unit_label(const Json& units, const Json& kind) {
  bool inches = _normalize_display_units(units) == "in";
  // Only "speed" gets a per-minute label; every other kind gets the plain length unit.
  if (normalize_kind(kind) == "speed") return inches ? "in/min" : "mm/min";
  return inches ? "in" : "mm";
}

std::string csrf_input(const Json&) { return ""; }

std::string build_resource_url(const Json&) { return "/"; }

// Matches the words anywhere in the name and in any case, so "api_key" is hidden and so is
// "keyboard_layout".
bool is_secret_config_key(std::string_view key) {
  std::string k = pyvalue::upper(key);
  for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

// Returns an object even for other input, so that ConfigView can search the result without
// checking.
Json public_config(const Json& config) {
  Json out = Json::object();
  if (!config.is_object()) return out;
  for (const auto& [k, v] : config.items())
    if (!is_secret_config_key(k)) out[k] = v;
  return out;
}

fs::path views_folder(const fs::path& base_path) {
  fs::path beside = base_path / "views";
  // With the error code a missing or unreadable folder reads as false instead of throwing.
  std::error_code ec;
  if (fs::is_directory(beside, ec)) return beside;
#ifdef TV_SOURCE_VIEWS
  if (fs::is_directory(TV_SOURCE_VIEWS, ec)) return TV_SOURCE_VIEWS;
#endif
  // With no folder found, the expected path is returned all the same.
  return beside;
}

std::unique_ptr<templates::Environment> make_environment(const fs::path& base_path, bool debug) {
  templates::Options opt;
  opt.folder = views_folder(base_path);
  // Together with lstrip_blocks, this keeps lines holding only a block tag from leaving blank
  // lines in the page.
  opt.trim_blocks = true;
  opt.lstrip_blocks = true;
  opt.auto_reload = debug;
  return std::make_unique<templates::Environment>(std::move(opt));
}

void install_template_helpers(templates::Environment& env, std::function<Json()> config_source, UrlFor url_for) {
  // Must run before the next line moves config_source away.
  Json cfg_now = config_source();
  env.set_global("config", Value::object(std::make_shared<ConfigView>(std::move(config_source))));
  env.set_filter("to_display_units", [](const Value& in, const Args& a) {
    if (!in.is_data()) return in;
    Json out = _convert_for_display(in.json(), arg_json(a, 0, "units", "mm"), arg_json(a, 1, "kind", "length"));
    // A successful conversion is always a float, so the integer 12 comes back as 12.0. Otherwise
    // the original value is returned, not its JSON copy.
    return out.is_number_float() ? Value(std::move(out)) : in;
  });
  env.set_filter("unit_label", [](const Value& in, const Args& a) {
    // Here the piped value is the unit and the argument is the kind: "in" with "speed" gives
    // "in/min".
    Json units = in.is_data() ? in.json() : Json(in.str());
    return Value::from_string(_unit_label(units, arg_json(a, 0, "kind", "length")));
  });
  env.set_global("csrf_input", Value::function([](const Args& a) {
    if (a.size() != 1) throw TypeError("csrf_input() takes exactly one argument (" + std::to_string(a.size()) + " given)");
    return Value::from_string(csrf_input(arg_json(a, 0, "request", nullptr)));
  }));
  env.set_global("url_for", Value::function([url_for = std::move(url_for)](const Args& a) {
    // Route parameters must be named; a second positional argument is an error.
    if (a.positional.size() != 1) throw TypeError("url_for() takes one route name and named parameters");
    Json params = Json::object();
    for (const auto& [k, v] : a.keywords) params[k] = v.is_data() ? v.json() : Json(v.str());
    return Value::from_string(url_for(a.positional[0].str(), params));
  }));
  env.set_global("resourceUrl", Value::from_string(build_resource_url(cfg_now)));
}

void set_start_globals(templates::Environment& env, const Json& config, int64_t now_seconds) {
  // The key is checked first because reading a missing key from a const JSON object is undefined
  // behaviour.
  Json debug = config.is_object() && config.contains("DEBUG") ? config["DEBUG"] : Json(false);
  env.set_global("debug", Value(debug));
  env.set_global("baseUrl", Value::from_string("/"));
  // Debug runs use the start time, so asset addresses change with each start and browsers fetch
  // them anew. Otherwise the application version is used, or the text "None" without one.
  std::string version;
  if (pyvalue::truthy(debug))
    version = std::to_string(now_seconds);
  else
    version = config.is_object() && config.contains("APP_VERSION") ? pyvalue::str(config["APP_VERSION"]) : "None";
  env.set_global("assetVersion", Value::from_string(version));
  env.set_global("resourceUrl", Value::from_string(build_resource_url(config)));
}

std::string render_page(templates::Environment& env, const std::string& name, const RequestValues& request,
                        const templates::Vars& page_values) {
  // A copy, so the caller's values stay as they were when the request's entries are appended.
  templates::Vars vars = page_values;
  vars.emplace_back("request", request.request);
  vars.emplace_back("general_settings", Value(request.general_settings));
  return env.get_template(name)->render(vars);
}

}  // namespace app::templating
