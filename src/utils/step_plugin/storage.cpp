// The plug-in folder, its manifest, legacy adoption and the runtime checks.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/config/config.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"
#include "utils/step_plugin/internal.h"
#include "utils/step_plugin/step_plugin.h"
#include "platform/files/regular_file.h"

namespace step_plugin {

namespace detail {

fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const Json* v) {
  if (!v || !pyvalue::truthy(*v)) return "";
  if (v->is_string()) return v->get<std::string>();
  return pyvalue::str(*v);
}

std::timed_mutex& operation_lock() {
  static std::timed_mutex m;
  return m;
}

}  // namespace detail

using namespace detail;

std::string _utc_now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string _platform_key() { return "linux"; }
bool _platform_supported() { return true; }

fs::path _plugins_root() {
  fs::path root = project_store::get_storage_path() / "plugins" / PLUGIN_TYPE;
  fs::create_directories(root);
  return root;
}

fs::path _manifest_path() { return _plugins_root() / _PLUGIN_VERSION_MANIFEST; }

namespace {

bool installed(const Json& m) {
  const Json* v = member(m, "installed");
  return v && pyvalue::truthy(*v);
}

// The file as a JSON object; nullopt when unreadable, invalid or not an object.
std::optional<Json> read_object(const fs::path& p) {
  regular_file::Stream f(p);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0 || !pyvalue::is_valid_utf8(text)) return std::nullopt;
  try {
    Json j = json_text::loads(text);
    if (j.is_object()) return j;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

Json _read_manifest() {
  fs::path p = _manifest_path();
  if (!fs::exists(p)) return _adopt_legacy_manifest();
  if (auto j = read_object(p)) return *j;
  return Json::object();
}

void _write_manifest(const Json& data) { project_store::save_json(_manifest_path(), data); }

std::vector<fs::path> _legacy_manifest_candidates() {
  auto tail = [](fs::path base) {
    return resolve(base / "storage" / "plugins" / PLUGIN_TYPE / _PLUGIN_VERSION_MANIFEST);
  };
  std::vector<fs::path> c;
  try {
    const std::string& base = config::current().BASE_PATH;
    if (!base.empty()) c.push_back(tail(base));
  } catch (...) {
  }
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  std::string local = env("LOCALAPPDATA");
  if (!local.empty())
    for (const char* n : {"Tavolin", "Tavolin Desktop", "tavolin-nest"}) c.push_back(tail(fs::path(local) / n));
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty()) c.push_back(tail(fs::path(xdg) / "Tavolin"));
  std::string home = env("HOME");
  if (home.empty()) throw std::runtime_error("Could not determine home directory.");
  c.push_back(tail(fs::path(home) / ".local" / "share" / "Tavolin"));
  std::vector<fs::path> out;
  for (auto& p : c) {
    bool seen = false;
    for (auto& q : out) seen = seen || q.string() == p.string();
    if (!seen) out.push_back(p);
  }
  return out;
}

Json _adopt_legacy_manifest() {
  fs::path current = resolve(_manifest_path());
  for (const fs::path& cand : _legacy_manifest_candidates()) {
    try {
      if (cand == current || !fs::exists(cand)) continue;
      auto j = read_object(cand);
      if (!j || !installed(*j)) continue;
      _runtime_paths_from_manifest(*j);
      _write_manifest(*j);
      return *j;
    } catch (...) {
    }
  }
  return Json::object();
}

std::pair<fs::path, fs::path> _runtime_paths_from_manifest(const Json& manifest) {
  std::string rt = text_of(member(manifest, "runtime_dir"));
  std::string py = text_of(member(manifest, "python_rel"));
  std::string sc = text_of(member(manifest, "script_rel"));
  fs::path runtime = resolve(rt);
  fs::path python = resolve(runtime / py);
  fs::path script = resolve(runtime / sc);
  if (!fs::exists(runtime) || !fs::exists(python) || !fs::exists(script))
    throw StepPluginNotInstalledError("STEP plugin files are missing. Reinstall the plugin.");
  if (!is_within(python, runtime)) throw StepPluginNotInstalledError("Invalid STEP plugin python path.");
  if (!is_within(script, runtime)) throw StepPluginNotInstalledError("Invalid STEP plugin script path.");
  return {python, script};
}

Json _require_installed_manifest() {
  if (!_platform_supported())
    throw StepPluginPlatformUnsupportedError("STEP plugin is currently supported only on Windows and Linux.");
  Json m = _read_manifest();
  if (!installed(m)) throw StepPluginNotInstalledError("STEP plugin is not installed. Install it in Settings > Plugins.");
  return m;
}

namespace {

// Depth first, the folder's own entries before its subfolders', no links to folders
// followed; every entry of that exact name, in the order met.
void find_named(const fs::path& dir, const std::string& name, std::vector<fs::path>& out) {
  std::error_code ec;
  auto subfolders = [&ec](const fs::path& d) {
    std::vector<fs::path> kids;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) kids.push_back(it->path());
    ec.clear();
    return kids;
  };
  if (fs::exists(fs::symlink_status(dir / name, ec))) out.push_back(dir / name);
  // Iterative walk, so the tree's depth never becomes ours; each level in listing order.
  std::vector<std::vector<fs::path>> levels{subfolders(dir)};
  std::vector<size_t> pos{0};
  while (!levels.empty()) {
    if (pos.back() >= levels.back().size()) {
      levels.pop_back();
      pos.pop_back();
      continue;
    }
    fs::path d = levels.back()[pos.back()++];
    if (fs::exists(fs::symlink_status(d / name, ec))) out.push_back(d / name);
    levels.push_back(subfolders(d));
    pos.push_back(0);
  }
}

}  // namespace

std::pair<fs::path, fs::path> _find_runtime_paths(const fs::path& base_dir) {
  std::vector<fs::path> py, sc;
  find_named(base_dir, "python.exe", py);
  find_named(base_dir, "python3", py);
  find_named(base_dir, "step_to_dxf.py", sc);
  if (sc.empty()) find_named(base_dir, "ste_to_dxf.py", sc);
  if (py.empty()) throw StepPluginError("Plugin is missing embedded Python runtime.");
  if (sc.empty()) throw StepPluginError("Plugin is missing step_to_dxf.py converter script.");
  return {py.front(), sc.front()};
}

bool is_step_upload_enabled() {
  if (!_platform_supported()) return false;
  Json m = _read_manifest();
  if (!installed(m)) return false;
  try {
    _runtime_paths_from_manifest(m);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace step_plugin
