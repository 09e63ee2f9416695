/*
 * Gives each test its own storage folder and home, and points the process environment at them
 * before the test body runs. A test then calls place_plugin, which writes an interpreter and a
 * converter script built from the fakes, and a manifest whose runtime_dir leads to them.
 * Environment and timings belong to the whole process, so SetUp sets them anew each time, while
 * TearDown removes just the folder.
 */
#pragma once
// A temporary storage folder and home for the plug-in tests, and a plug-in laid out on disk
// as an install leaves it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_text.h"
#include "fakes/release_server/plugin_archive.h"
#include "utils/step_plugin/step_plugin.h"

namespace fs = std::filesystem;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tv-step-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id and test name may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "storage");
    fs::create_directories(root_ / "home");
    ::setenv("STORAGE_PATH", (root_ / "storage").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("LOCALAPPDATA");
    // Undoes a timeout that an earlier test in this process may have shortened.
    step_plugin::Timings t;
    t.converter_timeout = std::chrono::seconds(20);
    step_plugin::set_timings_for_tests(t);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path plugin_root() const { return root_ / "storage" / "plugins" / "step-to-dxf"; }

  static void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode changes.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
  }
  // A file that cannot be opened reads as an empty string, which callers use to detect a missing
  // one.
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  Json manifest() const { return json_text::loads(read(plugin_root() / "current.json")); }

  // Lays out a plug-in of `version` with the given converter below `base`/versions and
  // writes its manifest (into `manifest_at`, by default the current one).
  fs::path place_plugin(const fakes::ConverterScript& c, const std::string& version = "1.0",
                        fs::perms python_mode = fs::perms(0755), fs::path base = {}, fs::path manifest_at = {}) {
    if (base.empty()) base = plugin_root();
    fs::path rt = base / "versions" / version;
    // Both scripts must exist before the manifest is built, because fs::canonical fails on a path
    // that does not exist. Placing the same version again overwrites the scripts but keeps other
    // files in the folder.
    write(rt / "bin" / "python3", fakes::interpreter_script(), python_mode);
    write(rt / "step_to_dxf.py", fakes::converter_script(c));
    Json m{{"plugin_type", "step-to-dxf"}, {"installed", true}, {"version", version},
           {"installed_at", "2025-01-01T00:00:00Z"}, {"runtime_dir", fs::canonical(rt).string()},
           {"python_rel", "bin/python3"}, {"script_rel", "step_to_dxf.py"}, {"release", Json::object()}};
    if (manifest_at.empty()) manifest_at = plugin_root() / "current.json";
    write(manifest_at, json_text::dumps_indent(m));
    return fs::canonical(rt);
  }

  fs::path root_;
};
