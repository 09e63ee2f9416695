// Camera records, capture sources with credentials, fingerprints and masking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "views/CameraView/camera_sources.h"

using namespace views::CameraView;
namespace fs = std::filesystem;

namespace {

std::string source_text(const Json& camera) {
  try {
    auto s = _build_capture_source(camera);
    if (!s) return "<none>";
    return std::holds_alternative<int>(*s) ? "#" + std::to_string(std::get<int>(*s)) : std::get<std::string>(*s);
  } catch (const InvalidCameraAddress& e) {
    return std::string("error: ") + e.what();
  }
}

// Runs the record through the normaliser first, so the address cases cover both steps together,
// including the trimming of types, user names and parameter names.
Json cam(const std::string& kind, const std::string& url, Json auth = Json::object()) {
  return _normalize_camera_config(Json{{"kind", kind}, {"url", url}, {"auth", auth}});
}

}  // namespace

TEST(CameraSources, AddressCases) {
  // Padding and capitals in the type must not stop it from counting as basic. The user name trims
  // to "a b@c" and is then percent-encoded to a%20b%40c; the empty password still leaves its colon
  // in the address.
  Json basic_ab{{"type", "Basic "}, {"username", " a b@c "}, {"password", ""}};
  Json basic{{"type", "basic"}, {"username", "u"}, {"password", "p w"}};
  // Adding basic credentials rebuilds the part before the path: "old" is replaced, the host is
  // lower-cased, port 554 is kept and port 0 dropped. An empty user name adds nothing, even when a
  // password is set. Ports are checked during that rebuild, where "abc" and 70000 give the same
  // range error.
  struct Case {
    Json camera;
    // Adding a token re-encodes the whole query: a bare "c" becomes "c=", %20 becomes "+", and an
    // existing token is removed with the new one appended last, so ?token=old&x=%20y turns into
    // ?x=+y&token=k. An empty token adds nothing, and host capitals then survive. Kind "none" with
    // an address still yields that address, whereas a USB record ignores its url.
    std::string source;
  } cases[] = {
      {cam("rtsp", "RTSP://old@Cam.Example:554/x?q=1#f", basic_ab), "rtsp://a%20b%40c:@cam.example:554/x?q=1#f"},
      {cam("mjpeg", "http://h/v?a=1&b=&c&token=z", {{"type", "token"}, {"token", "t t"}}), "http://h/v?a=1&b=&c=&token=t+t"},
      {cam("mjpeg", "http://h/v?token=old&x=%20y", {{"type", "token"}, {"token", "k"}}), "http://h/v?x=+y&token=k"},
      {cam("mjpeg", "http://h/v?a=1", {{"type", "token"}, {"token", "k"}, {"query_param", " key "}}), "http://h/v?a=1&key=k"},
      {cam("mjpeg", "HTTP://Host.Example/v?", {{"type", "token"}, {"token", ""}}), "http://Host.Example/v"},
      {cam("rtsp", "rtsp://h:0/s", basic), "rtsp://u:p%20w@h/s"},
      {cam("rtsp", "rtsp://[::1]:554/s", basic), "rtsp://u:p%20w@[::1]:554/s"},
      {cam("rtsp", "rtsp://h:abc/s", basic), "error: Port out of range 0-65535"},
      {cam("rtsp", "rtsp://h:70000/s", basic), "error: Port out of range 0-65535"},
      {cam("rtsp", "rtsp://[nothost]/s"), "error: Invalid IPv6 URL"},
      {cam("rtsp", "rtsp://[::1/s"), "error: Invalid IPv6 URL"},
      {cam("rtsp", "rtsp://h/s", {{"type", "basic"}, {"username", ""}, {"password", "x"}}), "rtsp://h/s"},
      {cam("mjpeg", "file:///etc/passwd"), "error: Camera address must use http, https or rtsp"},
      {cam("mjpeg", "cam.local/video"), "error: Camera address must use http, https or rtsp"},
      {cam("mjpeg", "Https://cam/video"), "https://cam/video"},
      {cam("mjpeg", ""), "<none>"},
      {cam("rtsp", "  "), "<none>"},
      {cam("none", "http://h/x"), "http://h/x"},
      {_normalize_camera_config(Json{{"kind", "usb"}, {"usb_index", 0}, {"url", "http://ignored"}}), "#0"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_text(c.camera), c.source) << c.camera.dump();
}

TEST(CameraSources, NormalisedRecords) {
  // Text is read as a number, so "1e1" gives 10, and fractions are cut rather than rounded, so 2.9
  // gives 2. Negative, unreadable and null values all end at 0, which is itself a valid device
  // index.
  struct Case {
    Json usb_index;
    long long want;
  } idx[] = {{"2", 2}, {2.9, 2}, {"1e1", 10}, {-3, 0}, {"x", 0}, {nullptr, 0}};
  for (const auto& c : idx)
    EXPECT_EQ(_normalize_camera_config(Json{{"kind", "usb"}, {"usb_index", c.usb_index}})["usb_index"], c.want) << c.usb_index;
  // The password is the one text here that keeps its outer spaces, since they may belong to it. A
  // blank query_param falls back to "token", and the missing token becomes an empty string, so
  // callers find every key present.
  Json a = _normalize_camera_auth(Json{{"type", " Basic "}, {"username", " u "}, {"password", " p "}, {"query_param", "  "}});
  EXPECT_EQ(a, (Json{{"type", "basic"}, {"username", "u"}, {"password", " p "}, {"token", ""}, {"query_param", "token"}}));
  // An unsupported type, or a record that is not an object at all, degrades to "none" instead of
  // throwing.
  EXPECT_EQ(_normalize_camera_auth(Json{{"type", "digest"}})["type"], "none");
  EXPECT_EQ(_normalize_camera_config("x")["kind"], "none");
}

TEST(CameraSources, RegistryAndLookup) {
  fs::path dir = fs::temp_directory_path() / ("tv-cam-src-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  // No settings file has been written yet: the registry is empty, and a failed lookup returns a
  // record without an "id" key, which is how callers recognise it.
  EXPECT_TRUE(_camera_registry().empty());
  EXPECT_FALSE(_camera_from_registry("a").contains("id"));
  // The bare string and the entry with a blank id are dropped. The other two both trim to "a" and
  // both stay, because the registry does not remove duplicates.
  std::ofstream(dir / "settings.json") << R"({"camera_settings": {"cameras": ["s", {"id": "  "},
    {"id": " a ", "kind": "RTSP "}, {"id": "a", "kind": "odd", "name": "Second"}]}})";
  Json reg = _camera_registry();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[0]["kind"], "rtsp");
  EXPECT_EQ(reg[0]["name"], "Camera");
  EXPECT_EQ(reg[1]["kind"], "none");
  // With duplicate ids the first entry wins, and the id being looked up is trimmed as well.
  EXPECT_EQ(_camera_from_registry(" a ")["kind"], "rtsp");
  fs::remove_all(dir);
}

TEST(CameraSources, Fingerprints) {
  Json c = cam("rtsp", "rtsp://h/s", {{"type", "basic"}, {"username", "u"}, {"password", "p"}});
  // The name is part of the fingerprint, so a mere rename changes it even though the source stays
  // the same.
  c["name"] = "A";
  EXPECT_EQ(_camera_fingerprint(c), _camera_fingerprint(c));
  Json d = c;
  d["name"] = "B";
  EXPECT_NE(_camera_fingerprint(c), _camera_fingerprint(d));
  // No index is given, so normalising supplies 0, and the fingerprint holds it as the text "0" and
  // not as a number.
  Json usb = _normalize_camera_config(Json{{"kind", "usb"}});
  EXPECT_NE(_camera_fingerprint(usb).find("\"source\":\"0\""), std::string::npos);
}

TEST(CameraSources, MaskingAndScrubbing) {
  EXPECT_EQ(mask_camera_address("rtsp://user:secret@h:554/s"), "rtsp://user:********@h:554/s");
  EXPECT_EQ(mask_camera_address("http://h/v?a=1&token=abc&b=2"), "http://h/v?a=1&token=********&b=2");
  // The second argument names the camera's own token parameter, which would otherwise not be
  // recognised as secret.
  EXPECT_EQ(mask_camera_address("http://h/v?key=abc", "key"), "http://h/v?key=********");
  EXPECT_EQ(mask_camera_address("http://h/v"), "http://h/v");
  // A token in the fragment, or under another case of its name, is masked too.
  const std::pair<const char*, const char*> hidden[] = {
      {"http://h/v#token=abc", "http://h/v#token=********"},
      {"http://h/v#a=1&token=abc", "http://h/v#a=1&token=********"},
      {"http://h/v#/live?token=abc", "http://h/v#/live?token=********"},
      {"http://h/v?Token=abc", "http://h/v?Token=********"},
      {"http://h/v?TOKEN=abc#Token=def", "http://h/v?TOKEN=********#Token=********"},
      {"http://h/v?to%6Ben=abc", "http://h/v?to%6Ben=********"},
      {"http://h/v?tokens=abc#x", "http://h/v?tokens=abc#x"},
  };
  // Names are compared decoded and without regard to case, so to%6Ben matches because %6B is "k",
  // but the output keeps the original spelling. The whole name must match: "tokens" is left alone.
  for (const auto& [in, want] : hidden) EXPECT_EQ(mask_camera_address(in), want) << in;
  EXPECT_EQ(mask_camera_address("http://h/v?KEY=abc#key=def", "Key"), "http://h/v?KEY=********#key=********");
  // The secrets sit both in the address and in the auth fields, and the public record must hide
  // them in both places. The user name stays visible.
  Json rec = cam("mjpeg", "http://u:pw@h/v?token=t", {{"type", "basic"}, {"username", "u"}, {"password", "pw"}, {"token", "t"}});
  Json pub = public_camera_record(rec);
  EXPECT_EQ(pub["url"], "http://u:********@h/v?token=********");
  EXPECT_EQ(pub["auth"]["password"], "");
  EXPECT_EQ(pub["auth"]["token"], "");
  EXPECT_EQ(pub["auth"]["username"], "u");
  // The whole address is replaced, not just its password, so the message gives away neither host
  // nor user.
  std::string addr = "rtsp://u:pw@h/s";
  EXPECT_EQ(scrub_secrets("failed to open " + addr + " now", CaptureSource(addr)), "failed to open <camera address> now");
}
