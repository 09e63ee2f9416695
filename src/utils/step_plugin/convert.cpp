// One STEP conversion: the installed converter run as a child, with the SIGILL fallback.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/pyvalue.h"
#include "platform/proc/proc.h"
#include "utils/step_plugin/internal.h"
#include "utils/step_plugin/step_plugin.h"

extern char** environ;

namespace step_plugin {

using namespace detail;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

bool allowed_variable(const std::string& name) {
  static const std::set<std::string> names{"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR"};
  return names.count(name) || name.rfind("LC_", 0) == 0;
}

void set_var(Env& env, const std::string& name, const std::string& value) {
  for (auto& [k, v] : env)
    if (k == name) {
      v = value;
      return;
    }
  env.emplace_back(name, value);
}

void unset_var(Env& env, const std::string& name) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ":") + p;
  return out;
}

std::string decode(const std::string& raw) {
  std::string s = pyvalue::decode_utf8_replace(raw);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Run {
  int status = 0;
  std::string out, err;
};

Run run_child(const std::vector<std::string>& cmd, const fs::path& cwd, const Env& env,
              const cancel::Token& stop) {
  proc::RunOptions o;
  o.stop = stop;
  o.argv = cmd;
  o.cwd = cwd.string();
  for (const auto& [k, v] : env) o.env.push_back(k + "=" + v);
  o.timeout = timings().converter_timeout;
  o.max_output = timings().max_output_bytes;
  proc::RunResult r = proc::run(o);
  return {r.status, decode(r.out), decode(r.err)};
}

bool produced(const fs::path& out) {
  std::error_code ec;
  return fs::is_regular_file(out, ec) && fs::file_size(out, ec) > 0 && !ec;
}

}  // namespace

Env _build_converter_env(const fs::path& runtime_dir, const fs::path& python_path) {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (allowed_variable(name)) env.emplace_back(name, kv.substr(eq + 1));
  }
  std::vector<std::string> libs;
  fs::path py_dir = python_path.parent_path();
  for (const fs::path& cand : {runtime_dir / "lib", runtime_dir / "lib64", runtime_dir / "usr" / "lib",
                               runtime_dir / "usr" / "lib64", py_dir / "lib", py_dir.parent_path() / "lib"}) {
    std::error_code ec;
    if (fs::is_directory(cand, ec)) libs.push_back(resolve(cand).string());
  }
  if (!libs.empty())
    set_var(env, "LD_LIBRARY_PATH", join(libs));
  else
    unset_var(env, "LD_LIBRARY_PATH");
  set_var(env, "PYTHONNOUSERSITE", "1");
  return env;
}

std::vector<std::string> _find_pythonpath_entries(const fs::path& runtime_dir) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const fs::path& root : {runtime_dir, runtime_dir / "python", runtime_dir / "bin", runtime_dir / "lib",
                               runtime_dir / "usr"}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (const char* name : {"site-packages", "dist-packages"}) {
      // recursive_directory_iterator keeps its own stack, parents before children.
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != name || !it->is_directory(ec)) continue;
        std::string p = resolve(it->path()).string();
        if (seen.insert(p).second) out.push_back(p);
      }
    }
  }
  return out;
}

void convert_step_to_dxf(const std::string& step_file_path, const std::string& output_dxf_path,
                         const cancel::Token& stop) {
  std::unique_lock lock(operation_lock(), std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) stop.throw_if_stopped();
  stop.throw_if_stopped();
  Json manifest = _require_installed_manifest();
  auto [python, script] = _runtime_paths_from_manifest(manifest);
  fs::path runtime = resolve(text_of(member(manifest, "runtime_dir")));
  fs::path step = resolve(step_file_path);
  fs::path output = resolve(output_dxf_path);
  fs::create_directories(output.parent_path());
  // A file left at the output path must not pass for this run's result.
  std::error_code rm_ec;
  fs::remove(output, rm_ec);
  std::vector<std::string> cmd{python.string(), script.string(), step.string(), output.string()};

  struct stat st {};
  if (::stat(python.c_str(), &st) == 0 && (st.st_mode & 0111) == 0) ::chmod(python.c_str(), (st.st_mode & 07777) | 0755);

  // What a killed converter wrote is no result.
  auto drop_output = [&output] {
    std::error_code ec;
    fs::remove(output, ec);
  };
  Run r;
  try {
    r = run_child(cmd, runtime, _build_converter_env(runtime, python), stop);
  } catch (const cancel::Stopped&) {
    drop_output();
    throw;
  } catch (const proc::TimeoutError&) {
    throw StepPluginError("STEP conversion failed: converter timed out.");
  } catch (const proc::SpawnError& e) {
    throw StepPluginError(std::string("STEP conversion failed to start converter runtime: ") + e.what());
  }

  if (r.status != 0) {
    std::string details = pyvalue::strip(r.err);
    if (details.empty()) details = pyvalue::strip(r.out);
    if (r.status == -4) {
      const char* path = std::getenv("PATH");
      if (auto sys_python = proc::which("python3", path ? path : "")) {
        Env env = _build_converter_env(runtime, python);
        auto entries = _find_pythonpath_entries(runtime);
        if (!entries.empty())
          set_var(env, "PYTHONPATH", join(entries));
        else
          unset_var(env, "PYTHONPATH");
        std::vector<std::string> fb{*sys_python, script.string(), step.string(), output.string()};
        Run f;
        try {
          f = run_child(fb, runtime, env, stop);
        } catch (const cancel::Stopped&) {
          drop_output();
          throw;
        } catch (const proc::TimeoutError&) {
          throw StepPluginError(
              "STEP conversion failed: embedded runtime hit SIGILL and system python fallback timed out.");
        } catch (const proc::SpawnError& e) {
          throw StepPluginError(
              std::string("STEP conversion failed: embedded runtime hit SIGILL and system python fallback could "
                          "not start: ") +
              e.what());
        }
        if (f.status == 0 && produced(output)) return;
        std::string fd = pyvalue::strip(f.err);
        if (fd.empty()) fd = pyvalue::strip(f.out);
        if (fd.empty()) fd = "exit code " + std::to_string(f.status);
        throw StepPluginError(
            "STEP conversion failed: embedded runtime terminated by signal 4 (SIGILL); system python fallback also "
            "failed: " +
            fd);
      }
    }
    if (details.empty() && r.status < 0) {
      int n = -r.status;
      std::string name = proc::signal_name(n);
      details = "converter terminated by signal " + std::to_string(n) + (name.empty() ? "" : " (" + name + ")");
      if (n == 4)
        details +=
            ". Linux runtime/library incompatibility detected (possible AppImage/lib mismatch or unsupported CPU "
            "instructions).";
    }
    if (details.empty()) details = "exit code " + std::to_string(r.status);
    throw StepPluginError("STEP conversion failed: " + details);
  }
  if (!produced(output)) throw StepPluginError("STEP conversion failed: no DXF output produced.");
}

}  // namespace step_plugin
