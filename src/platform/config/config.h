#pragma once
// The configuration: named values read from the environment once per load (at start and
// again after the start-up has published its storage folder). No HTTP types here: every
// module may read it.
#include <string>

#include "common/json.h"

namespace config {

struct Config {
  std::string APP_VERSION;
  std::string BASE_PATH;
  std::string CAMERA_BACKEND_URL;
  std::string CAMERA_BACKEND_API_KEY;
  std::string RELEASE_SERVER_URL;
  bool DEBUG = false;
  std::string STORAGE_PATH;
  std::string LOG_LEVEL;
  std::string LOG_FILE;
  Json LOGGING_CONFIG;

  // Every value under its name, in load order.
  Json to_json() const;
};

// Environment variable of the release server's base address.
inline constexpr const char* RELEASE_SERVER_URL_ENV = "TAVOLIN_RELEASE_SERVER_URL";
inline constexpr const char* DEFAULT_RELEASE_SERVER_URL = "https://releases.tavolin.app/";
inline constexpr const char* DEFAULT_CAMERA_BACKEND_URL = "https://camera.tavolin.app";
// Logger of the DXF reader and writer: held at WARNING whatever LOG_LEVEL says.
inline constexpr const char* DXF_LOGGER_NAME = "ezdxf";

// Computes every value afresh from the environment and makes it the current configuration
// (also publishing STORAGE_PATH as storage_path()). Never fails.
const Config& load();
// The storage folder of the latest load or set_storage_path: what
// project_store falls back to when the environment has no STORAGE_PATH.
void set_storage_path(std::string path);
std::string storage_path();
// The configuration of the latest load (loads once when nothing was loaded yet).
const Config& current();

// Whether the program runs as the packaged executable (the folder of the executable holds
// the page templates). Otherwise BASE_PATH is the source tree.
bool is_packaged();
std::string _default_storage_path();

}  // namespace config
