// The manifest, legacy adoption, runtime checks and the runtime search.
#include "utils/step_plugin/internal.h"
#include "utils/step_plugin/fixture.h"
#include "support/fifo_call.h"

using namespace step_plugin;

namespace {

// Catches StepPluginError and the types derived from it; other exceptions pass through and fail
// the test. An empty result means that f returned normally.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StepPluginError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(PluginTest, NothingInstalled) {
  EXPECT_EQ(_read_manifest(), Json::object());
  EXPECT_TRUE(fs::is_directory(plugin_root()));  // every read creates the root
  EXPECT_FALSE(is_step_upload_enabled());
  EXPECT_EQ(error_of([] { _require_installed_manifest(); }),
            "STEP plugin is not installed. Install it in Settings > Plugins.");
  // error_of sees just the base type, so the more specific type, which callers can catch by
  // itself, is checked here.
  EXPECT_THROW(_require_installed_manifest(), StepPluginNotInstalledError);
}

TEST_F(PluginTest, InstalledTruthValues) {
  place_plugin({});
  EXPECT_TRUE(is_step_upload_enabled());
  // "installed" is judged by whether the value is empty or zero, not by its type. The string
  // "false" is not empty and so counts as installed, while 0, "", null and [] do not.
  for (Json v : {Json(1), Json("false"), Json("x")}) {
    Json m = manifest();
    m["installed"] = v;
    write(plugin_root() / "current.json", m.dump());
    EXPECT_NO_THROW(_require_installed_manifest()) << v;
  }
  for (Json v : {Json(0), Json(""), Json(nullptr), Json::array()}) {
    Json m = manifest();
    m["installed"] = v;
    write(plugin_root() / "current.json", m.dump());
    EXPECT_FALSE(is_step_upload_enabled()) << v;
  }
}

TEST_F(PluginTest, BrokenManifestReadsEmptyAndBlocksAdoption) {
  // A complete legacy install is set up first, so that falling back to it would show up as a
  // manifest that is not empty.
  place_plugin({}, "1.0", fs::perms(0755), root_ / "home/.local/share/Tavolin/storage/plugins/step-to-dxf",
               root_ / "home/.local/share/Tavolin/storage/plugins/step-to-dxf/current.json");
  // Broken JSON, valid JSON that is no object, and an object behind a byte order mark are treated
  // alike: the manifest reads as empty and no exception is thrown.
  for (const char* text : {"{not json", "[1, 2]", "\xEF\xBB\xBF{\"installed\": true}"}) {
    write(plugin_root() / "current.json", text);
    EXPECT_EQ(_read_manifest(), Json::object()) << text;
  }
  // a manifest that is a named pipe reads empty at once, as a broken one does
  fs::remove(plugin_root() / "current.json");
  testkit::make_fifo(plugin_root() / "current.json");
  // Opening a pipe that has no writer normally blocks, so a plain read of the manifest would hang
  // here.
  EXPECT_EQ(testkit::call_past_fifo(plugin_root() / "current.json", [] { return _read_manifest(); }), Json::object());
}

TEST_F(PluginTest, LegacyManifestIsAdoptedOnce) {
  fs::path legacy_base = root_ / "home/.local/share/Tavolin/storage/plugins/step-to-dxf";
  // The manifest is written to the legacy folder and not to the plug-in root, which makes this
  // read the one that has to adopt it.
  fs::path rt = place_plugin({}, "0.9", fs::perms(0755), legacy_base, legacy_base / "current.json");
  Json m = _read_manifest();
  // Just the manifest is copied; the runtime stays in the legacy folder and is used from there.
  EXPECT_EQ(m["runtime_dir"], rt.string());
  EXPECT_EQ(manifest(), m);  // copied unchanged
  fs::remove(legacy_base / "current.json");
  EXPECT_EQ(_read_manifest()["version"], "0.9");  // later reads take the copy
  EXPECT_TRUE(is_step_upload_enabled());
}

TEST_F(PluginTest, LegacyCandidateWithMissingRuntimeIsSkipped) {
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  fs::path first = root_ / "xdg/Tavolin/storage/plugins/step-to-dxf";
  fs::path rt = place_plugin({}, "0.8", fs::perms(0755), first, first / "current.json");
  // The XDG candidate is looked at before the one in the home folder. Without its interpreter it
  // must be passed over, and the search must go on and not end with an empty result.
  fs::remove(rt / "bin" / "python3");
  fs::path second = root_ / "home/.local/share/Tavolin/storage/plugins/step-to-dxf";
  place_plugin({}, "0.9", fs::perms(0755), second, second / "current.json");
  EXPECT_EQ(_read_manifest()["version"], "0.9");
}

TEST_F(PluginTest, LegacyCandidatesOrderAndDeduplication) {
  ::setenv("XDG_DATA_HOME", (root_ / "home/.local/share").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
  auto c = _legacy_manifest_candidates();
  std::vector<std::string> tails;
  for (auto& p : c) tails.push_back(p.lexically_relative(root_).string());
  // Checked with ASSERT because tails.end() - 4 below would be out of range for a shorter list.
  // The entries before the last four depend on where the program lies, so they are not compared.
  ASSERT_GE(tails.size(), 4u);
  std::vector<std::string> want{"local/Tavolin/storage/plugins/step-to-dxf/current.json",
                                "local/Tavolin Desktop/storage/plugins/step-to-dxf/current.json",
                                "local/tavolin-nest/storage/plugins/step-to-dxf/current.json",
                                "home/.local/share/Tavolin/storage/plugins/step-to-dxf/current.json"};
  // Candidate 1 (the program folder) comes first; XDG and home resolve to one entry.
  EXPECT_EQ(std::vector<std::string>(tails.end() - 4, tails.end()), want);
}

TEST_F(PluginTest, RuntimePathChecks) {
  fs::path rt = place_plugin({});
  write(rt.parent_path() / "other" / "python3", "x");
  // This neighbour's name starts with the name of the runtime, as 1.02 does with 1.0. A comparison
  // of plain strings would take it for a path inside the runtime.
  fs::create_directories(rt.string() + "2");
  write(rt.string() + "2/python3", "x");
  fs::create_symlink(rt.parent_path() / "other" / "python3", rt / "outside-link");
  fs::create_symlink(rt / "bin" / "python3", rt / "inside-link");
  // Existence is checked before containment, so a missing file outside reports missing files and
  // not a bad path. Links are resolved first: one that ends outside is refused and one that ends
  // inside is accepted. Joining an absolute path to the runtime folder drops the folder, so that
  // case needs the same check.
  struct Case {
    std::string python_rel;
    std::string message;
  } cases[] = {
      {"../other/python3", "Invalid STEP plugin python path."},
      {"../other/missing", "STEP plugin files are missing. Reinstall the plugin."},
      {"../" + rt.filename().string() + "2/python3", "Invalid STEP plugin python path."},  // prefix is no parent
      {"outside-link", "Invalid STEP plugin python path."},
      {(rt.parent_path() / "other" / "python3").string(), "Invalid STEP plugin python path."},  // absolute
      {"inside-link", ""},
  };
  for (const auto& c : cases) {
    Json m = manifest();
    m["python_rel"] = c.python_rel;
    EXPECT_EQ(error_of([&] { _runtime_paths_from_manifest(m); }), c.message) << c.python_rel;
  }
  Json m = manifest();
  // python_rel is left valid here, so the check gets as far as the script.
  m["script_rel"] = "../other/python3";
  EXPECT_EQ(error_of([&] { _runtime_paths_from_manifest(m); }), "Invalid STEP plugin script path.");
}

TEST_F(PluginTest, FindRuntimePaths) {
  fs::path d = root_ / "rel";
  write(d / "a/bin/python3", "");
  write(d / "z/python.exe", "");
  write(d / "x/ste_to_dxf.py", "");
  auto [py, sc] = _find_runtime_paths(d);
  // python.exe wins over python3 although its folder sorts later, so the name decides before the
  // place.
  EXPECT_EQ(py, d / "z/python.exe");
  EXPECT_EQ(sc, d / "x/ste_to_dxf.py");
  // ste_to_dxf.py is accepted just as long as there is no step_to_dxf.py; once both exist, the
  // latter is taken.
  write(d / "y/step_to_dxf.py", "");
  EXPECT_EQ(_find_runtime_paths(d).second, d / "y/step_to_dxf.py");
  EXPECT_EQ(error_of([&] { _find_runtime_paths(root_ / "home"); }), "Plugin is missing embedded Python runtime.");
  write(root_ / "only-py/python3", "");
  EXPECT_EQ(error_of([&] { _find_runtime_paths(root_ / "only-py"); }),
            "Plugin is missing step_to_dxf.py converter script.");
}

TEST_F(PluginTest, TimeStampFormat) {
  std::string t = _utc_now_iso();
  // Twenty characters are a date of ten, the T, a time of eight and the Z, which leaves no room
  // for fractions of a second. ASSERT protects the index below.
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t.back(), 'Z');
}

TEST(PluginPaths, ContainmentComparesComponents) {
  using step_plugin::detail::is_within;
  // A folder counts as within itself, but its parent does not. /data/rt2 is outside /data/rt
  // because whole path components are compared.
  EXPECT_TRUE(is_within("/data/rt/bin/python3", "/data/rt"));
  EXPECT_TRUE(is_within("/data/rt", "/data/rt"));
  EXPECT_FALSE(is_within("/data/rt2/python3", "/data/rt"));
  EXPECT_FALSE(is_within("/data", "/data/rt"));
}
