// Table tests of the section normalisers.
#include <gtest/gtest.h>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "views/SettingsView/settings_store.h"

using namespace views::SettingsView;

namespace {
Json J(const char* text) { return Json::parse(text); }
bool matches(const char* pattern, const Json& v) {
  std::string s = v.get<std::string>();
  return re::Regex(pattern).fullmatch(s).has_value();
}
}  // namespace

TEST(NormalizeBool, Table) {
  struct Case {
    const char* value;
    bool fallback;
    bool expected;
  } cases[] = {
      {R"("TRUE")", false, true}, {R"("  OFF  ")", true, false}, {R"("2")", false, true},
      {R"("0.0")", false, true},  {R"("null")", false, true},    {R"("maybe")", false, true},
      {R"("")", true, false},     {R"("   ")", true, false},     {"2", false, true},
      {"0.0", true, false},       {"-1", false, true},           {"null", true, true},
      {"null", false, false},     {"[]", true, false},           {"[0]", false, true},
      {"{}", true, false},        {R"(" yes ")", false, true},   {R"("No")", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_bool(J(c.value), c.fallback), c.expected) << c.value;
}

TEST(NormalizePositiveNumber, Table) {
  struct Case {
    const char* value;
    const char* expected;  // JSON text; "fb" is the fallback
  } cases[] = {
      {R"("12.5")", "12.5"}, {R"("  3  ")", "3.0"}, {"7", "7.0"},    {R"("1e3")", "1000.0"},
      {"true", "1.0"},       {"false", "fb"},       {"0", "fb"},     {"-2", "fb"},
      {R"("")", "fb"},       {R"("abc")", "fb"},    {"null", "fb"},  {"[1]", "fb"},
      {R"("inf")", "fb"},    {R"("nan")", "fb"},    {"{}", "fb"},
  };
  for (const auto& c : cases) {
    Json got = _normalize_positive_number(J(c.value), "fb");
    if (std::string(c.expected) == "fb") {
      EXPECT_EQ(got, "fb") << c.value;
    } else {
      ASSERT_TRUE(got.is_number_float()) << c.value;
      EXPECT_EQ(got.get<double>(), J(c.expected).get<double>()) << c.value;
    }
  }
  EXPECT_TRUE(_normalize_positive_number("x", nullptr).is_null());
  EXPECT_EQ(_normalize_positive_number(5, 600).dump(), "5.0");
}

TEST(GeneralSettings, DefaultsForAnythingButAnObject) {
  for (const char* raw : {"null", "[]", R"("text")", "{}", "5"})
    EXPECT_EQ(_normalize_general_settings(J(raw)).dump(), GENERAL_SETTINGS_DEFAULTS.dump()) << raw;
  EXPECT_EQ(GENERAL_SETTINGS_DEFAULTS.size(), 13u);
  EXPECT_EQ(GENERAL_SETTINGS_DEFAULTS.begin().key(), "show_safety_warning_before_run");
}

TEST(GeneralSettings, KeyRules) {
  struct Case {
    const char* key;
    const char* value;
    const char* expected;
  } cases[] = {
      {"units", R"(" IN ")", R"("in")"},
      {"units", R"("inch")", R"("mm")"},
      {"units", R"("")", R"("mm")"},
      {"units", "1", R"("mm")"},
      {"startup_behavior", R"("new")", R"("new")"},
      {"startup_behavior", R"("New")", R"("continue")"},
      {"startup_behavior", R"(" new")", R"("continue")"},
      {"fleet_mode_enabled", R"("yes")", "true"},
      {"check_updates_on_startup", "null", "true"},
      {"check_updates_on_startup", R"("maybe")", "true"},
      {"show_safety_warning_before_run", "0", "false"},
      {"check_soft_limits_before_run", R"("on")", "true"},
      {"layer_mapping_engrave", R"("  Cut  ")", R"("Cut")"},
      {"layer_mapping_engrave", R"("   ")", R"("")"},
      {"layer_mapping_cut", R"("")", R"("CONTOUR, OUTLINE, CUT, 0")"},
      {"layer_mapping_cut", "null", R"("CONTOUR, OUTLINE, CUT, 0")"},
      {"layer_mapping_cut", "0", R"("CONTOUR, OUTLINE, CUT, 0")"},
      {"layer_mapping_other", "12", R"("12")"},
  };
  for (const auto& c : cases) {
    Json raw = Json::object();
    raw[c.key] = J(c.value);
    Json out = _normalize_general_settings(raw);
    EXPECT_EQ(out[c.key], J(c.expected)) << c.key << " = " << c.value;
  }
}

TEST(GeneralSettings, DropsUnknownKeysAndKeepsTableOrder) {
  Json raw = J(R"({"units": "in", "camera_id": "cam-1", "layer_mapping_other": "X", "show_safety_warning_before_run": false})");
  Json out = _normalize_general_settings(raw);
  EXPECT_FALSE(out.contains("camera_id"));
  std::vector<std::string> keys, want;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  for (auto& [k, v] : GENERAL_SETTINGS_DEFAULTS.items()) want.push_back(k);
  EXPECT_EQ(keys, want);
  EXPECT_EQ(raw["camera_id"], "cam-1");  // input untouched
}

TEST(GamepadSettings, Defaults) {
  Json expected = J(R"({"deadzone": 0.15, "modifier": {"index": 6},
    "axes": {"jog_x": {"index": 0, "inverted": false}, "jog_y": {"index": 1, "inverted": true},
             "jog_z": {"index": 3, "inverted": true}},
    "buttons": {"play": {"index": 0, "modifier": false}, "pause": {"index": 1, "modifier": false},
      "focus_toggle": {"index": 2, "modifier": false}, "origin": {"index": 3, "modifier": false},
      "origin_here": {"index": 8, "modifier": false}, "probe_z": {"index": 9, "modifier": false},
      "step_down": {"index": 4, "modifier": false}, "step_up": {"index": 5, "modifier": false},
      "home": {"index": 7, "modifier": false}, "dpad_up": {"index": 12, "modifier": false},
      "dpad_down": {"index": 13, "modifier": false}, "dpad_left": {"index": 14, "modifier": false},
      "dpad_right": {"index": 15, "modifier": false}}})");
  for (const char* raw : {"null", "[]", R"("x")", "{}"})
    EXPECT_EQ(_normalize_gamepad_settings(J(raw)).dump(), expected.dump()) << raw;
  EXPECT_FALSE(GAMEPAD_SETTINGS_DEFAULTS["buttons"]["play"].contains("modifier"));
}

TEST(GamepadSettings, DeadzoneAndModifier) {
  struct Case {
    const char* deadzone;
    double expected;
  } dz[] = {{"0.7", 0.5}, {"0", 0.01},    {"-1", 0.01},     {R"("0.25")", 0.25}, {R"("abc")", 0.15},
            {"null", 0.15}, {"true", 0.5}, {"false", 0.01}, {R"("nan")", 0.5},   {R"("-inf")", 0.01}};
  for (const auto& c : dz) {
    Json raw = Json::object();
    raw["deadzone"] = J(c.deadzone);
    EXPECT_EQ(_normalize_gamepad_settings(raw)["deadzone"].get<double>(), c.expected) << c.deadzone;
  }
  struct Mod {
    const char* modifier;
    int expected;
  } mods[] = {{R"({"index": 70})", 63}, {R"({"index": "7"})", 7}, {R"({"index": "7.5"})", 6},
              {R"({"index": -4})", 0},  {"5", 6},                {R"({"index": "99999999999999999999999"})", 63}};
  for (const auto& c : mods) {
    Json raw = Json::object();
    raw["modifier"] = J(c.modifier);
    EXPECT_EQ(_normalize_gamepad_settings(raw)["modifier"]["index"], c.expected) << c.modifier;
  }
}

TEST(GamepadSettings, AxesAndButtons) {
  Json out = _normalize_gamepad_settings(J(R"({"axes": {"jog_x": {"index": 40}, "jog_w": {"index": 1}}})"));
  EXPECT_EQ(out["axes"].dump(), R"({"jog_x":{"index":31,"inverted":false},"jog_y":{"index":1,"inverted":true},"jog_z":{"index":3,"inverted":true}})");
  out = _normalize_gamepad_settings(J(R"({"axes": {"jog_x": {"index": 2.9, "inverted": "false"}, "jog_y": {"inverted": null}, "jog_z": {}}})"));
  EXPECT_EQ(out["axes"]["jog_x"].dump(), R"({"index":2,"inverted":true})");
  EXPECT_EQ(out["axes"]["jog_y"].dump(), R"({"index":1,"inverted":false})");
  EXPECT_EQ(out["axes"]["jog_z"].dump(), R"({"index":3,"inverted":true})");
  out = _normalize_gamepad_settings(J(R"({"axes": {"jog_x": {"index": "x"}}})"));
  EXPECT_EQ(out["axes"]["jog_x"]["index"], 0);
  out = _normalize_gamepad_settings(J(R"({"axes": [1, 2]})"));
  EXPECT_EQ(out["axes"], _normalize_gamepad_settings(Json::object())["axes"]);

  out = _normalize_gamepad_settings(J(R"({"buttons": {"play": {"index": 3, "modifier": 1, "x": 1}, "fire": {"index": 1}}})"));
  EXPECT_EQ(out["buttons"]["play"].dump(), R"({"index":3,"modifier":true})");
  EXPECT_EQ(out["buttons"]["origin"]["index"], 3);
  EXPECT_FALSE(out["buttons"].contains("fire"));
  EXPECT_EQ(out["buttons"].size(), 13u);
  for (auto [v, want] : std::vector<std::pair<const char*, int>>{{"-2", 0}, {"100", 63}}) {
    Json raw = J(R"({"buttons": {"play": {}}})");
    raw["buttons"]["play"]["index"] = J(v);
    EXPECT_EQ(_normalize_gamepad_settings(raw)["buttons"]["play"]["index"], want);
  }
  out = _normalize_gamepad_settings(J(R"({"buttons": {"play": 5}})"));
  EXPECT_EQ(out["buttons"]["play"].dump(), R"({"index":0,"modifier":false})");
}

TEST(MachinesSettings, SectionShapes) {
  for (const char* raw : {"null", "[]", R"("x")", "{}", R"({"machines": {"a": 1}})"})
    EXPECT_EQ(_normalize_machines_settings(J(raw)).dump(), MACHINES_SETTINGS_DEFAULTS.dump()) << raw;
}

TEST(MachinesSettings, ElementsIdsAndActiveMachine) {
  Json out = _normalize_machines_settings(J(R"({"machines": [5, "abc", null], "extra": 1})"));
  ASSERT_EQ(out["machines"].size(), 3u);
  EXPECT_FALSE(out.contains("extra"));
  std::set<std::string> ids;
  for (const Json& m : out["machines"]) {
    EXPECT_EQ(m["name"], "Unnamed machine");
    EXPECT_TRUE(matches("m-[0-9a-f]{8}", m["id"])) << m["id"];
    ids.insert(m["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(out["active_machine_id"], out["machines"][0]["id"]);

  out = _normalize_machines_settings(J(R"({"machines": [{"id": "a"}, {"id": "a"}], "active_machine_id": "a"})"));
  EXPECT_EQ(out["machines"][0]["id"], "a");
  EXPECT_TRUE(matches("m-[0-9a-f]{8}", out["machines"][1]["id"]));
  EXPECT_EQ(out["active_machine_id"], "a");

  struct Case {
    const char* active;  // JSON, or nullptr for a missing key
    const char* expected;
  } cases[] = {{nullptr, "a"}, {R"("")", "a"}, {R"("  ")", "a"}, {R"("zz")", "a"}, {R"(" b ")", "b"}, {R"("B")", "a"}};
  for (const auto& c : cases) {
    Json raw = J(R"({"machines": [{"id": "a"}, {"id": "b"}]})");
    if (c.active) raw["active_machine_id"] = J(c.active);
    EXPECT_EQ(_normalize_machines_settings(raw)["active_machine_id"], c.expected) << (c.active ? c.active : "missing");
  }
}

TEST(MachinesSettings, ItemFields) {
  struct Case {
    const char* key;
    const char* value;
    const char* expected;
  } cases[] = {
      {"override_pct", "0", "100"},         {"override_pct", "-5", "100"},   {"override_pct", R"("abc")", "100"},
      {"override_pct", "0.5", "1"},         {"override_pct", "99.9", "99"},  {"override_pct", R"("150")", "150"},
      {"override_pct", "350", "300"},       {"machine_type", R"("ROUTER")", R"("router")"},
      {"machine_type", R"("plasma")", R"("laser")"}, {"rotary_axis", R"("x")", R"("X")"},
      {"rotary_axis", R"("z")", R"("Y")"},  {"rotary_mode", R"("ROLLER")", R"("roller")"},
      {"rotary_mode", R"("belt")", R"("chuck")"}, {"override_mode", R"(" Both ")", R"("both")"},
      {"rotary_dir_invert", R"("false")", "true"}, {"rotary_dir_invert", "0", "false"},
      {"auto_connect", R"("false")", "true"}, {"name", R"("   ")", R"("Unnamed machine")"},
      {"range_x_mm", R"("450")", "450.0"},  {"range_x_mm", "-1", "600"},   {"camera_id", R"(" c1 ")", R"("c1")"}, {"camera_id", "12", R"("12")"},
  };
  for (const auto& c : cases) {
    Json raw = Json::object();
    raw[c.key] = J(c.value);
    EXPECT_EQ(_normalize_machine_item(raw)[c.key].dump(), J(c.expected).dump()) << c.key << " = " << c.value;
  }
  Json m = _normalize_machine_item(Json::object());
  EXPECT_EQ(m.size(), 19u);
  EXPECT_FALSE(m["rotary_dir_invert"].get<bool>());
  EXPECT_FALSE(m["auto_connect"].get<bool>());
  EXPECT_EQ(m["connection"].dump(), R"({"type":"serial","protocol":"grblhal","ip":"","port":"","baud":115200})");
}

TEST(MachinesSettings, Connection) {
  struct Case {
    const char* connection;
    const char* key;
    const char* expected;
  } cases[] = {
      {R"({"type": "NETWORK"})", "type", R"("network")"},   {R"({"type": " network"})", "type", R"("serial")"},
      {R"({"protocol": "FluidNC"})", "protocol", R"("FluidNC")"}, {R"({"protocol": "   "})", "protocol", R"("grblhal")"},
      {R"({"baud": 0})", "baud", "115200"},                 {R"({"baud": ""})", "baud", "115200"},
      {R"({"baud": -9600})", "baud", "115200"},             {R"({"baud": "57600"})", "baud", "57600"},
      {R"({"baud": 250000.7})", "baud", "250000"},          {R"({"ip": " 192.0.2.2 ", "x": 1})", "ip", R"("192.0.2.2")"},
  };
  for (const auto& c : cases) {
    Json raw = Json::object();
    raw["connection"] = J(c.connection);
    Json conn = _normalize_machine_item(raw)["connection"];
    EXPECT_EQ(conn[c.key].dump(), J(c.expected).dump()) << c.connection;
    EXPECT_EQ(conn.size(), 5u);
  }
}

TEST(MachinesSettings, StableValuesAndIntegerFallbacks) {
  Json once = _normalize_machines_settings(
      J(R"({"machines": [{"name": "A", "connection": {"type": "network", "ip": "1.2.3.4"}, "override_pct": 50}, {}]})"));
  // A missing number takes its integer fallback; read again it is the same value as a float.
  EXPECT_EQ(once["machines"][0]["range_x_mm"].dump(), "600");
  Json twice = _normalize_machines_settings(once);
  EXPECT_EQ(twice["machines"][0]["range_x_mm"].dump(), "600.0");
  EXPECT_EQ(twice, once);
}

TEST(CameraSettings, RecordsAndIds) {
  for (const char* raw : {"null", "[]", "{}", R"({"cameras": {"a": 1}})"})
    EXPECT_EQ(_normalize_camera_settings(J(raw)).dump(), CAMERA_SETTINGS_DEFAULTS.dump()) << raw;
  Json out = _normalize_camera_settings(J(R"({"cameras": [7, {"id": "c1"}, {"id": "c1"}]})"));
  ASSERT_EQ(out["cameras"].size(), 3u);
  Json first = out["cameras"][0];
  EXPECT_TRUE(matches("cam-[0-9a-f]{8}", first["id"]));
  first.erase("id");
  EXPECT_EQ(first.dump(), R"({"name":"Camera","kind":"mjpeg","url":null,"usb_index":0,"auth":{"type":"none","username":null,"password":null,"token":null,"query_param":"token"}})");
  EXPECT_EQ(out["cameras"][1]["id"], "c1");
  EXPECT_NE(out["cameras"][2]["id"], "c1");
  EXPECT_EQ(_normalize_camera_settings(out).dump(), out.dump());
}

TEST(CameraSettings, Fields) {
  struct Case {
    const char* record;
    const char* path;  // JSON pointer
    const char* expected;
  } cases[] = {
      {R"({"kind": "USB"})", "/kind", R"("usb")"},
      {R"({"kind": "none"})", "/kind", R"("mjpeg")"},
      {R"({"url": "   "})", "/url", "null"},
      {R"({"kind": "usb", "url": "http://x"})", "/url", R"("http://x")"},
      {R"({"usb_index": "2"})", "/usb_index", "2"},
      {R"({"usb_index": 1.9})", "/usb_index", "1"},
      {R"({"usb_index": -1})", "/usb_index", "0"},
      {R"({"auth": {"type": "Basic"}})", "/auth/type", R"("basic")"},
      {R"({"auth": {"type": "digest"}})", "/auth/type", R"("none")"},
      {R"({"auth": "secret"})", "/auth", R"({"type":"none","username":null,"password":null,"token":null,"query_param":"token"})"},
      {R"({"auth": {"password": " pw "}})", "/auth/password", R"(" pw ")"},
      {R"({"auth": {"token": " t "}})", "/auth/token", R"(" t ")"},
      {R"({"auth": {"username": " u "}})", "/auth/username", R"("u")"},
      {R"({"auth": {"username": "  "}})", "/auth/username", "null"},
      {R"({"auth": {"query_param": ""}})", "/auth/query_param", R"("token")"},
  };
  for (const auto& c : cases) {
    Json out = _normalize_camera_item(J(c.record));
    EXPECT_EQ(out.at(Json::json_pointer(c.path)).dump(), J(c.expected).dump()) << c.record;
  }
}

TEST(LibrarySettings, Sources) {
  for (const char* raw : {"null", "5", "[]", R"("x")", "{}"})
    EXPECT_EQ(_normalize_library_settings(J(raw)).dump(), LIBRARY_SETTINGS_DEFAULTS.dump()) << raw;
  Json out = _normalize_library_settings(J(R"({"sources": [{"name": "A"}, {"name": "  ", "path": "/p"}, "x",
      {"name": " B ", "path": " /b ", "extra": 1}, {"name": "B", "path": "/c"}], "active_source": "nope"})"));
  EXPECT_EQ(out.dump(), R"({"sources":[{"name":"B","path":"/b"},{"name":"B","path":"/c"}],"active_source":"B","scan_subdirectories":true})");
  struct Case {
    const char* value;
    bool expected;
  } flags[] = {{"null", false}, {"false", false}, {"0", false}, {R"("false")", true}, {"1", true}};
  for (const auto& c : flags) {
    Json raw = Json::object();
    raw["scan_subdirectories"] = J(c.value);
    EXPECT_EQ(_normalize_library_settings(raw)["scan_subdirectories"], c.expected) << c.value;
  }
  EXPECT_EQ(_normalize_library_settings(out).dump(), out.dump());
  EXPECT_EQ(_normalize_library_settings(J(R"({"sources": [], "active_source": "A"})"))["active_source"], "");
}

TEST(CameraSecrets, MaskAndMerge) {
  Json stored = J(R"({"cameras": [{"id": "c1", "auth": {"type": "basic", "username": "u", "password": "pw", "token": "tk"}}]})");
  Json masked = mask_camera_secrets(_normalize_camera_settings(stored));
  EXPECT_EQ(masked["cameras"][0]["auth"]["password"], SECRET_MASK);
  EXPECT_EQ(masked["cameras"][0]["auth"]["token"], SECRET_MASK);
  EXPECT_EQ(masked["cameras"][0]["auth"]["username"], "u");
  EXPECT_TRUE(mask_camera_secrets(_normalize_camera_settings(J(R"({"cameras": [{}]})")))["cameras"][0]["auth"]["password"].is_null());

  // Mask posted back, or the field omitted: the stored secret stays.
  Json posted = J(R"({"cameras": [{"id": "c1", "auth": {"type": "basic", "password": "********"}}]})");
  Json merged = _normalize_camera_settings(merge_camera_secrets(posted, stored));
  EXPECT_EQ(merged["cameras"][0]["auth"]["password"], "pw");
  EXPECT_EQ(merged["cameras"][0]["auth"]["token"], "tk");
  merged = _normalize_camera_settings(merge_camera_secrets(J(R"({"cameras": [{"id": " c1 "}]})"), stored));
  EXPECT_EQ(merged["cameras"][0]["auth"]["password"], "pw");
  // A new value replaces it, an explicit null or "" clears it, another id gets nothing.
  merged = _normalize_camera_settings(merge_camera_secrets(
      J(R"({"cameras": [{"id": "c1", "auth": {"password": "new", "token": null}}, {"id": "c2", "auth": {"password": "********"}}]})"),
      stored));
  EXPECT_EQ(merged["cameras"][0]["auth"]["password"], "new");
  EXPECT_TRUE(merged["cameras"][0]["auth"]["token"].is_null());
  EXPECT_TRUE(merged["cameras"][1]["auth"]["password"].is_null());
}
