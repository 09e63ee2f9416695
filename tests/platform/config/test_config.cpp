/*
 * Checks how config::load turns environment variables into settings, and which defaults stand in
 * for those not set. Each test changes the environment through a local Env, then calls load again,
 * since a change shows only after a new load; config::current gives the result of the latest one.
 * The environment belongs to the whole process, so these tests must not run on parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/config/config.h"
#include "utils/project_store/project_store.h"

namespace {

// Notes every name it sets or unsets and unsets them all when the test's scope ends, whatever they
// held before.
struct Env {
  std::vector<std::string> names;
  void set(const char* n, const char* v) {
    // A name changed repeatedly is listed each time; unsetting it again does no harm.
    names.push_back(n);
    ::setenv(n, v, 1);
  }
  void unset(const char* n) {
    names.push_back(n);
    ::unsetenv(n);
  }
  ~Env() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

TEST(Config, DefaultsWithNothingSet) {
  Env e;
  // Cleared first so that the shell running the tests cannot alter the defaults; TAVOLIN_PACKAGED,
  // for one, would move the storage folder.
  for (const char* n : {"DEBUG", "LOG_FILE", "LOG_LEVEL", "STORAGE_PATH", "CAMERA_BACKEND_URL", "CAMERA_BACKEND_API_KEY",
                        config::RELEASE_SERVER_URL_ENV, "APPIMAGE", "TAVOLIN_PACKAGED"})
    e.unset(n);
  const auto& c = config::load();
  EXPECT_EQ(c.APP_VERSION, "3.4.1");
  EXPECT_FALSE(c.DEBUG);
  EXPECT_EQ(c.LOG_FILE, "app.log");
  EXPECT_EQ(c.LOG_LEVEL, "INFO");
  EXPECT_EQ(c.CAMERA_BACKEND_API_KEY, "");
  EXPECT_EQ(c.RELEASE_SERVER_URL, config::DEFAULT_RELEASE_SERVER_URL);
  EXPECT_EQ(c.STORAGE_PATH, c.BASE_PATH + "/storage");  // a build-folder run
  EXPECT_EQ(c.LOGGING_CONFIG["root"]["level"], "INFO");
  EXPECT_EQ(c.LOGGING_CONFIG["handlers"]["file"]["filename"], "app.log");
  EXPECT_EQ(c.LOGGING_CONFIG["loggers"][config::DXF_LOGGER_NAME]["level"], "WARNING");
  Json j = c.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Compares a sequence, not a set: the order of the keys in the JSON is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"APP_VERSION", "BASE_PATH", "CAMERA_BACKEND_URL", "CAMERA_BACKEND_API_KEY",
                                            "RELEASE_SERVER_URL", "DEBUG", "STORAGE_PATH", "LOG_LEVEL", "LOG_FILE",
                                            "LOGGING_CONFIG"}));
}

TEST(Config, DebugIsTrueOnlyForTrueInAnyCase) {
  Env e;
  for (auto [v, want] : std::vector<std::pair<const char*, bool>>{
           {"true", true}, {"TRUE", true}, {"True", true}, {"1", false}, {"yes", false}, {"on", false}, {" true", false}}) {
    e.set("DEBUG", v);
    EXPECT_EQ(config::load().DEBUG, want) << v;
  }
}

TEST(Config, CameraUrlLosesEveryTrailingSlashOtherValuesStayAsGiven) {
  Env e;
  e.set("CAMERA_BACKEND_URL", "https://cam.example///");
  e.set(config::RELEASE_SERVER_URL_ENV, "http://127.0.0.1:9/");
  // Set but empty is not the same as unset: the empty value stands and no default replaces it.
  e.set("STORAGE_PATH", "");
  e.set("LOG_LEVEL", "info");
  const auto& c = config::load();
  EXPECT_EQ(c.CAMERA_BACKEND_URL, "https://cam.example");
  EXPECT_EQ(c.RELEASE_SERVER_URL, "http://127.0.0.1:9/");
  EXPECT_EQ(c.STORAGE_PATH, "");
  EXPECT_EQ(c.LOG_LEVEL, "info");
  e.set("CAMERA_BACKEND_URL", "/");
  e.set("STORAGE_PATH", " /a/./b ");
  // Loads first; the next line then reads the stored result, where spaces and "/./" are kept.
  EXPECT_EQ(config::load().CAMERA_BACKEND_URL, "");
  EXPECT_EQ(config::current().STORAGE_PATH, " /a/./b ");
}

TEST(Config, PackagedDefaultStorageFollowsXdgDataHomeOrHome) {
  Env e;
  e.set("TAVOLIN_PACKAGED", "1");
  e.set("HOME", "/home/ann");
  e.unset("XDG_DATA_HOME");
  EXPECT_EQ(config::_default_storage_path(), "/home/ann/.local/share/Tavolin/storage");
  // An empty XDG_DATA_HOME counts as unset, so the path under HOME is still used.
  e.set("XDG_DATA_HOME", "");
  EXPECT_EQ(config::_default_storage_path(), "/home/ann/.local/share/Tavolin/storage");
  e.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(config::_default_storage_path(), "/data/Tavolin/storage");
  e.unset("STORAGE_PATH");
  config::load();
  EXPECT_EQ(project_store::get_storage_path(), "/data/Tavolin/storage");  // handed to the storage helpers
}

}  // namespace
