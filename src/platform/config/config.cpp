/*
 * Builds the process-wide configuration from environment variables, falling back to built-in
 * defaults. load fills a fresh Config, moves it into a function-local slot and then publishes its
 * storage folder in a second static, while current reads the slot and calls load only if it is
 * empty. The storage folder can later be changed through set_storage_path, which leaves the
 * STORAGE_PATH of the loaded Config as it was. Neither static has a lock in this code.
 */
#include "platform/config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/pyvalue.h"

namespace config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// If the link cannot be read, the error code is set instead of an exception and the current
// working directory stands in.
fs::path executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

std::string base_path() {
  if (is_packaged()) return executable_folder().string();
#ifdef TV_SOURCE_ROOT_DIR
  if (fs::is_directory(TV_SOURCE_ROOT_DIR)) return fs::absolute(TV_SOURCE_ROOT_DIR).lexically_normal().string();
#endif
  return executable_folder().string();
}

// The DXF logger has the same two handlers as the root, so propagate is false: otherwise each of
// its records would be written twice.
Json logging_config(const std::string& level, const std::string& file) {
  Json fmt = {{"format", "%(asctime)s - %(name)s - %(levelname)s - %(message)s"}};
  return Json{
      {"version", 1},
      {"disable_existing_loggers", false},
      {"formatters", {{"default", fmt}}},
      {"handlers",
       {{"console", {{"class", "logging.StreamHandler"}, {"formatter", "default"}, {"stream", "ext://sys.stderr"}}},
        {"file", {{"class", "logging.FileHandler"}, {"formatter", "default"}, {"filename", file}}}}},
      {"root", {{"level", level}, {"handlers", {"console", "file"}}}},
      {"loggers",
       {{DXF_LOGGER_NAME, {{"level", "WARNING"}, {"handlers", {"console", "file"}}, {"propagate", false}}}}},
  };
}

std::string& published_storage_path() {
  static std::string p;
  return p;
}

// load assigns into this one object, so a reference returned by an earlier load or current shows
// the new values after the next load.
std::optional<Config>& slot() {
  static std::optional<Config> c;
  return c;
}

}  // namespace

bool is_packaged() {
  // A build-folder run keeps its templates and static folders in the source tree; the
  // packaged program (an AppImage, or marked by TAVOLIN_PACKAGED=1) keeps them beside it.
  auto appimage = env("APPIMAGE");
  if (appimage && !appimage->empty()) return true;
  return env("TAVOLIN_PACKAGED").value_or("") == "1";
}

// An empty XDG_DATA_HOME counts as unset. With HOME=/home/u and no XDG_DATA_HOME, a packaged run
// gives /home/u/.local/share/Tavolin/storage.
std::string _default_storage_path() {
  if (!is_packaged()) return (fs::path(base_path()) / "storage").string();
  fs::path data;
  auto xdg = env("XDG_DATA_HOME");
  if (xdg && !xdg->empty())
    data = *xdg;
  else
    data = fs::path(env("HOME").value_or("")) / ".local" / "share";
  return (data / "Tavolin" / "storage").string();
}

Json Config::to_json() const {
  return Json{{"APP_VERSION", APP_VERSION},
              {"BASE_PATH", BASE_PATH},
              {"CAMERA_BACKEND_URL", CAMERA_BACKEND_URL},
              {"CAMERA_BACKEND_API_KEY", CAMERA_BACKEND_API_KEY},
              {"RELEASE_SERVER_URL", RELEASE_SERVER_URL},
              {"DEBUG", DEBUG},
              {"STORAGE_PATH", STORAGE_PATH},
              {"LOG_LEVEL", LOG_LEVEL},
              {"LOG_FILE", LOG_FILE},
              {"LOGGING_CONFIG", LOGGING_CONFIG}};
}

const Config& load() {
  Config c;
  c.APP_VERSION = "3.4.1";
  c.BASE_PATH = base_path();
  // Trailing slashes are dropped, so "host/api//" becomes "host/api" and a path starting with a
  // slash can be appended.
  c.CAMERA_BACKEND_URL = env("CAMERA_BACKEND_URL").value_or(DEFAULT_CAMERA_BACKEND_URL);
  while (!c.CAMERA_BACKEND_URL.empty() && c.CAMERA_BACKEND_URL.back() == '/') c.CAMERA_BACKEND_URL.pop_back();
  c.CAMERA_BACKEND_API_KEY = env("CAMERA_BACKEND_API_KEY").value_or("");
  c.RELEASE_SERVER_URL = env(RELEASE_SERVER_URL_ENV).value_or(DEFAULT_RELEASE_SERVER_URL);
  c.DEBUG = pyvalue::lower(env("DEBUG").value_or("false")) == "true";
  // Only an unset variable leads to the default here; a set but empty one is taken as it is.
  auto sp = env("STORAGE_PATH");
  c.STORAGE_PATH = sp ? *sp : _default_storage_path();
  c.LOG_LEVEL = env("LOG_LEVEL").value_or("INFO");
  c.LOG_FILE = env("LOG_FILE").value_or("app.log");
  c.LOGGING_CONFIG = logging_config(c.LOG_LEVEL, c.LOG_FILE);
  slot() = std::move(c);
  // The path is read back from the slot because c has just been moved from.
  set_storage_path(slot()->STORAGE_PATH);
  return *slot();
}

void set_storage_path(std::string path) { published_storage_path() = std::move(path); }
std::string storage_path() { return published_storage_path(); }

const Config& current() {
  if (!slot()) return load();
  return *slot();
}

}  // namespace config
