// The latest release on the release server and the plug-in status.
#include "platform/config/config.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/step_plugin/internal.h"
#include "utils/step_plugin/step_plugin.h"
#include "utils/update_client/update_client.h"

namespace step_plugin {

using namespace detail;

namespace {

const char* kUnsupported = "STEP plugin is currently supported only on Windows and Linux.";

struct InvalidJson : std::runtime_error {
  InvalidJson() : std::runtime_error("invalid JSON") {}
};

Timings& timings_ref() {
  static Timings t;
  return t;
}

}  // namespace

const Timings& timings() { return timings_ref(); }
void set_timings_for_tests(const Timings& t) { timings_ref() = t; }

std::string _latest_release_url() {
  std::string key = _platform_key();
  if (key != "windows" && key != "linux") throw StepPluginPlatformUnsupportedError(kUnsupported);
  std::string base = config::current().RELEASE_SERVER_URL;
  if (base.empty()) base = config::DEFAULT_RELEASE_SERVER_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/releases/plugins/" + PLUGIN_TYPE + "/latest/" + key;
}

Json _fetch_json(const std::string& url) {
  // Release records name code to run: only https, or plain http to this machine.
  if (!update_client::is_secure_download_url(url))
    throw update_client::HttpFailure("the release server address must use https (" + url + ")");
  update_client::RequestOptions o;
  o.timeouts = {timings().lookup_timeout_s, timings().lookup_timeout_s};
  o.total_s = timings().lookup_timeout_s;
  o.headers = {"Accept: application/json"};
  o.max_redirects = 5;
  o.max_bytes = 4 << 20;
  std::string body = update_client::http_get_following(url, o);
  Json j;
  try {
    j = json_text::loads(pyvalue::decode_utf8_replace(body));
  } catch (const std::exception&) {
    throw InvalidJson();
  }
  return j.is_object() ? j : Json::object();
}

PluginRelease _normalize_latest_release_payload(const Json& data) {
  const Json* inner = member(data, "latest_release");
  Json record = inner && inner->is_object() ? *inner : (data.is_object() ? data : Json::object());
  std::string version = pyvalue::strip(text_of(member(record, "version")));
  std::string key = _platform_key();
  if (key != "windows" && key != "linux") throw StepPluginPlatformUnsupportedError(kUnsupported);
  std::string url = pyvalue::strip(text_of(member(record, ("download_url_" + key).c_str())));
  std::string sha = pyvalue::lower(pyvalue::strip(text_of(member(record, ("sha256_" + key).c_str()))));
  std::string size_text = pyvalue::strip(text_of(member(record, ("size_" + key + "_mb").c_str())));
  std::optional<double> size;
  if (!size_text.empty()) size = pyvalue::try_parse_float(size_text);
  if (version.empty() || url.empty() || sha.empty()) throw StepPluginError("Incomplete plugin release metadata.");
  return {version, url, sha, size, record};
}

PluginRelease fetch_latest_step_plugin_release() {
  std::string url = _latest_release_url();
  Json data;
  try {
    data = _fetch_json(url);
  } catch (const update_client::HttpFailure& e) {
    throw StepPluginError(std::string("Unable to fetch plugin metadata: ") + e.what());
  } catch (const InvalidJson&) {
    throw StepPluginError("Plugin metadata response is not valid JSON.");
  }
  return _normalize_latest_release_payload(data);
}

std::vector<int64_t> _parse_version_tuple(const Json& version) {
  std::string text = version.is_null() ? "" : (version.is_string() ? version.get<std::string>() : pyvalue::str(version));
  text = pyvalue::strip(text);
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    auto n = pyvalue::try_parse_int(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (!n) return {0};
    out.push_back(*n);
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

Json get_step_plugin_status(bool check_latest) {
  Json m = _read_manifest();
  const Json* inst = member(m, "installed");
  bool installed = inst && pyvalue::truthy(*inst);
  std::string version = installed ? pyvalue::strip(text_of(member(m, "version"))) : "";
  const Json* at = member(m, "installed_at");
  Json status{{"plugin_type", PLUGIN_TYPE},
              {"platform", _platform_key()},
              {"platform_supported", _platform_supported()},
              {"installed", installed},
              {"version", version},
              {"installed_at", installed && at ? *at : Json(nullptr)},
              {"update_available", false},
              {"latest_version", nullptr},
              {"latest_size_mb", nullptr},
              {"latest_release", nullptr},
              {"error", nullptr}};
  if (check_latest && _platform_supported()) {
    try {
      PluginRelease r = fetch_latest_step_plugin_release();
      status["latest_version"] = r.version;
      status["latest_size_mb"] = r.size_mb ? Json(*r.size_mb) : Json(nullptr);
      status["latest_release"] = r.raw;
      if (installed) status["update_available"] = _parse_version_tuple(r.version) > _parse_version_tuple(version);
    } catch (const StepPluginError& e) {
      status["error"] = e.what();
    }
  }
  return status;
}

}  // namespace step_plugin
