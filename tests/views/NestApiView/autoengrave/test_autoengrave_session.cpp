// Session identity, folder and the session.json format.
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "support/fifo_call.h"
#include "views/NestApiView/autoengrave/autoengrave_session.h"

using namespace views::NestApiView::autoengrave;

namespace {

// The random ID keeps tests that run at the same time in separate folders. The destructor deletes
// the folder, so an object of this type must not be copied: the first copy to go would remove it
// for the others.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("ae_session_" + new_session_id());
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Binary mode, so the golden test compares the exact bytes of the file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(AutoengraveSessionDir, NewIdThenSameFolder) {
  TempDir tmp;
  LocalStorage::LocalStorage cs((tmp.path / "local_state.json").string());
  const fs::path dir = _autoengrave_session_dir(cs, tmp.path);
  const std::string id = cs.get_session(kSessionIdKey).get<std::string>();
  // The shape of a random UUID: 36 characters, hyphens at four fixed places, the version digit 4
  // at index 14, and lowercase hex elsewhere.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id[14], '4');
  for (char c : id) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << id;
  EXPECT_EQ(dir, tmp.path / "tmp" / "autoengrave" / id);
  EXPECT_TRUE(fs::is_directory(dir));
  // The second call has to find the ID stored by the first; a fresh one would lose the session's
  // files.
  EXPECT_EQ(_autoengrave_session_dir(cs, tmp.path), dir);
  EXPECT_EQ(cs.get_session(kSessionIdKey), id);
}

TEST(AutoengraveSessionDir, HostileIdsAreReplaced) {
  TempDir tmp;
  // Appending an absolute path to a std::filesystem path discards the left side, and ".." climbs
  // out of it. Such IDs would put the folder outside the session root. The others are no text,
  // empty, too long or contain a space.
  for (const Json& bad : {Json("../../etc"), Json("/abs/path"), Json(5), Json(""), Json(std::string(129, 'a')),
                          Json("a b")}) {
    LocalStorage::LocalStorage cs((tmp.path / "local_state.json").string());
    cs.set_session(kSessionIdKey, bad);
    const fs::path dir = _autoengrave_session_dir(cs, tmp.path);
    EXPECT_EQ(dir.parent_path(), session_root(tmp.path)) << bad.dump();
    EXPECT_NE(cs.get_session(kSessionIdKey), bad);
  }
  LocalStorage::LocalStorage cs((tmp.path / "local_state.json").string());
  // An ID need not be a UUID: letters, digits, hyphens and underscores are kept as they are.
  cs.set_session(kSessionIdKey, "desktop_default-1");
  EXPECT_EQ(_autoengrave_session_dir(cs, tmp.path).filename(), "desktop_default-1");
}

TEST(AutoengraveSessionFile, LoadFallsBackToEmpty) {
  TempDir tmp;
  EXPECT_EQ(_load_autoengrave_session(tmp.path), Json::object());
  // Valid JSON that is no object, a cut-off object, a byte order mark and invalid UTF-8 are all
  // treated like an absent file.
  for (const char* text : {"[1, 2]", "null", "5", "{\"a\": ", "\xEF\xBB\xBF{}", "{\"a\": \"\xff\"}"}) {
    std::ofstream(tmp.path / "session.json", std::ios::binary) << text;
    EXPECT_EQ(_load_autoengrave_session(tmp.path), Json::object()) << text;
  }
  // The regular file has to go first, since a FIFO cannot be created over an existing path.
  // Opening a FIFO for reading normally waits for a writer, so the loader must return without
  // doing that.
  fs::remove(tmp.path / "session.json");
  testkit::make_fifo(tmp.path / "session.json");
  EXPECT_EQ(testkit::call_past_fifo(tmp.path / "session.json", [&] { return _load_autoengrave_session(tmp.path); }),
            Json::object());
}

TEST(AutoengraveSessionFile, GoldenFormatAndRoundTrip) {
  TempDir tmp;
  _save_autoengrave_session(tmp.path, Json::object());
  EXPECT_EQ(slurp(tmp.path / "session.json"), "{}");

  Json s = Json::object();
  s["name"] = "B\xC3\xBC" "rste";
  s["mm_per_px"] = std::numeric_limits<double>::quiet_NaN();
  s["photo_path"] = "/x/photo.jpg";
  s["scale"] = 0.25;
  s["empty"] = Json::object();
  s["small"] = 1e-5;
  // The object keeps insertion order. Assigning to an existing key would leave it in its place, so
  // the key is erased to make it move to the end.
  s.erase("photo_path");
  s["photo_path"] = "/y/photo.png";  // re-added: goes last
  _save_autoengrave_session(tmp.path, s);
  EXPECT_EQ(slurp(tmp.path / "session.json"),
            "{\n"
            "  \"name\": \"B\\u00fcrste\",\n"
            "  \"mm_per_px\": null,\n"
            "  \"scale\": 0.25,\n"
            "  \"empty\": {},\n"
            "  \"small\": 1e-05,\n"
            "  \"photo_path\": \"/y/photo.png\"\n"
            "}");
  EXPECT_FALSE(fs::exists(tmp.path / "session.json.tmp"));
  const Json back = _load_autoengrave_session(tmp.path);
  EXPECT_EQ(back["name"], "B\xC3\xBC" "rste");
  EXPECT_TRUE(back["mm_per_px"].is_null());  // NaN is no JSON: it is written as null
  EXPECT_EQ(back.begin().key(), "name");
}

TEST(AutoengraveJsonSafe, ComputedValues) {
  cv::Mat h = (cv::Mat_<double>(3, 3) << 1, 0, 5, 0, 1, 6, 0, 0, 1);
  EXPECT_EQ(_autoengrave_to_json_safe(h), Json::parse("[[1.0,0.0,5.0],[0.0,1.0,6.0],[0.0,0.0,1.0]]"));
  EXPECT_EQ(_autoengrave_to_json_safe(std::pair<double, double>{1.5, 2}), Json::parse("[1.5, 2.0]"));
  // JSON keys are text, so the integer key 7 becomes "7".
  EXPECT_EQ(_autoengrave_to_json_safe(std::map<int, cv::Point2f>{{7, {1, 2}}}), Json::parse(R"({"7": [1.0, 2.0]})"));
  EXPECT_EQ(_autoengrave_to_json_safe(std::set<int>{3, 1}), Json::parse("[1, 3]"));
  EXPECT_EQ(_autoengrave_to_json_safe(fs::path("/a/b.jpg")), "/a/b.jpg");
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape. The invalid byte becomes U+FFFD; written out unchanged, it would make the whole
  // session load as empty.
  EXPECT_EQ(_autoengrave_to_json_safe(std::string_view("a\xff" "b")), "a\xEF\xBF\xBD" "b");
  // Text nested inside a JSON value is repaired in the same way.
  EXPECT_EQ(_autoengrave_to_json_safe(Json{{"k", "\xff"}}), Json({{"k", "\xEF\xBF\xBD"}}));
}
