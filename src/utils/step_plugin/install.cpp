// Install, update and uninstall. An install unpacks into a hidden staging folder below
// "versions" and only renames it into place once the digest, the unpacking and the runtime
// search succeeded, so a failed install leaves the working plug-in and its manifest alone.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "common/pyvalue.h"
#include "utils/step_plugin/internal.h"
#include "utils/step_plugin/step_plugin.h"
#include "utils/project_store/project_store.h"
#include "utils/update_client/update_client.h"
#include "platform/files/regular_file.h"

namespace step_plugin {

using namespace detail;

namespace {

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string relative_text(const fs::path& file, const fs::path& base) {
  std::string s = resolve(file).lexically_relative(base).generic_string();
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A fresh hidden name below `dir` for staging or for the folder being replaced.
fs::path unique_dir(const fs::path& dir, const char* prefix) {
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a folder in " + dir.string());
  return tmpl;
}

}  // namespace

std::string _archive_ext_from_url(const std::string& download_url) {
  std::string u = pyvalue::lower(pyvalue::strip(download_url));
  auto ends = [&](const std::string& s) { return u.size() >= s.size() && u.compare(u.size() - s.size(), s.size(), s) == 0; };
  if (ends(".tar.gz")) return ".tar.gz";
  if (ends(".zip")) return ".zip";
  return _platform_key() == "windows" ? ".zip" : ".tar.gz";
}

std::string _sha256_file(const fs::path& path) {
  regular_file::Stream f(path);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (f.gcount() > 0) EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

Json install_or_update_step_plugin() {
  std::lock_guard lock(operation_lock());
  if (!_platform_supported())
    throw StepPluginPlatformUnsupportedError("STEP plugin is currently supported only on Windows and Linux.");
  PluginRelease rel = fetch_latest_step_plugin_release();
  const std::string& version = rel.version;
  if (version == "." || version == ".." || version.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw StepPluginError("Invalid plugin release metadata.");
  if (!update_client::is_secure_download_url(rel.download_url))
    throw StepPluginError("Plugin download address must use https.");

  fs::path root = _plugins_root();
  fs::path versions = root / "versions";
  fs::create_directories(versions);
  std::string ext = _archive_ext_from_url(rel.download_url);
  std::string tmpl = (root / ("step_plugin_XXXXXX" + ext)).string();
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));  // exclusive, mode 0600
  if (fd < 0) throw std::runtime_error("cannot create the download file in " + root.string());
  ::close(fd);
  fs::path download = tmpl;
  fs::path staging, replaced;
  try {
    staging = unique_dir(versions, ".staging-");
    const Timings& t = timings();
    update_client::RequestOptions o;
    o.timeouts = {t.download_connect_s, t.download_idle_s};
    o.total_s = t.download_total_s;
    o.max_redirects = 5;
    o.max_bytes = t.max_download_bytes;
    update_client::download_following(rel.download_url, download.string(), o);
    if (_sha256_file(download) != rel.sha256) throw StepPluginError("Plugin checksum verification failed.");
    if (ext == ".tar.gz")
      _safe_extract_tar_gz(download, staging);
    else
      _safe_extract_zip(download, staging);
    auto [python, script] = _find_runtime_paths(staging);
    fs::path staged = resolve(staging);
    std::string python_rel = relative_text(python, staged);
    std::string script_rel = relative_text(script, staged);

    fs::path final_dir = versions / version;
    if (fs::exists(fs::symlink_status(final_dir))) {
      replaced = unique_dir(versions, ".old-");
      fs::rename(final_dir, replaced / "v");
    }
    fs::rename(staging, final_dir);
    staging.clear();
    std::string installed_at = _utc_now_iso();
    Json manifest{{"plugin_type", PLUGIN_TYPE},        {"installed", true},
                  {"version", version},                {"installed_at", installed_at},
                  {"runtime_dir", resolve(final_dir).string()}, {"python_rel", python_rel},
                  {"script_rel", script_rel},          {"release", rel.raw}};
    try {
      _write_manifest(manifest);
    } catch (...) {
      // Put the previous folder back so the old manifest still describes what is on disk.
      remove_quietly(final_dir);
      if (!replaced.empty()) {
        std::error_code ec;
        fs::rename(replaced / "v", final_dir, ec);
      }
      throw;
    }
    if (!replaced.empty()) remove_quietly(replaced);
    std::error_code ec;
    fs::remove(download, ec);
    return Json{{"installed", true}, {"version", version}, {"installed_at", installed_at}, {"latest_release", rel.raw}};
  } catch (...) {
    std::error_code ec;
    fs::remove(download, ec);
    if (!staging.empty()) remove_quietly(staging);
    if (!replaced.empty()) remove_quietly(replaced);
    throw;
  }
}

int _cleanup_interrupted_install(double min_age_seconds) {
  std::lock_guard lock(operation_lock());
  // The folder is not created here: a storage folder without plug-ins stays without one.
  const fs::path root = project_store::get_storage_path() / "plugins" / PLUGIN_TYPE;
  const fs::path versions = root / "versions";
  auto folder = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
  };
  if (!folder(root)) return 0;
  auto old_enough = [&](const fs::path& p) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    double changed = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    return now - changed >= min_age_seconds;
  };
  auto starts = [](const std::string& name, const char* head) { return name.rfind(head, 0) == 0; };
  std::vector<fs::path> doomed, moved_aside;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code te;
    if (starts(name, "step_plugin_") && it->symlink_status(te).type() == fs::file_type::regular) doomed.push_back(it->path());
  }
  if (folder(versions)) {
    for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!folder(it->path())) continue;
      if (starts(name, ".staging-")) doomed.push_back(it->path());
      else if (starts(name, ".old-")) moved_aside.push_back(it->path());
    }
  }
  // An update stopped between moving the installed version aside and moving the new one in:
  // the manifest still names the version's folder, so the moved-aside copy goes back.
  const Json m = moved_aside.empty() ? Json::object() : _read_manifest();
  const std::string rt = pyvalue::strip(text_of(member(m, "runtime_dir")));
  for (const auto& aside : moved_aside) {
    if (!old_enough(aside)) continue;
    std::error_code rc;
    if (!rt.empty() && !fs::exists(fs::symlink_status(rt, rc)) && folder(aside / "v") &&
        is_within(resolve(rt), resolve(versions)) && resolve(rt) != resolve(versions)) {
      fs::rename(aside / "v", rt, rc);
    }
    doomed.push_back(aside);
  }
  int removed = 0;
  for (const auto& p : doomed) {
    if (!old_enough(p)) continue;
    std::error_code rm;
    fs::remove_all(p, rm);
    if (!rm) ++removed;
  }
  return removed;
}

Json uninstall_step_plugin(bool remove_all_versions) {
  std::lock_guard lock(operation_lock());
  Json m = _read_manifest();
  const Json* inst = member(m, "installed");
  if (!inst || !pyvalue::truthy(*inst)) throw StepPluginNotInstalledError("STEP plugin is not installed.");
  fs::path root = resolve(_plugins_root());
  fs::path versions = root / "versions";
  std::string rt = pyvalue::strip(text_of(member(m, "runtime_dir")));
  if (!rt.empty()) {
    fs::path runtime = resolve(rt);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(runtime, ec))) {
      // Only a version folder of our own storage is ever deleted.
      if (!is_within(runtime, versions) || runtime == versions)
        throw StepPluginError("Refusing to remove runtime outside plugin storage.");
      remove_quietly(runtime);
    }
  }
  if (remove_all_versions && fs::exists(versions)) remove_quietly(versions);
  std::string prev = pyvalue::strip(text_of(member(m, "version")));
  _write_manifest(Json{{"plugin_type", PLUGIN_TYPE}, {"installed", false}, {"removed_at", _utc_now_iso()}});
  return Json{{"installed", false}, {"removed", true}, {"previous_version", prev.empty() ? Json(nullptr) : Json(prev)}};
}

}  // namespace step_plugin
