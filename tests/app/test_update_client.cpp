/*
 * Checks how versions are read and compared, how the update request is built and its reply judged,
 * and which download addresses are accepted. The update checks run the real client against a local
 * fake server whose reply is set before each call. Three outcomes are kept apart: a descriptor for
 * something newer, nothing when there is no update or the request failed, and an exception when
 * the reply is JSON of the wrong shape.
 */
#include <gtest/gtest.h>

#include "fakes/release_server/release_server.h"
#include "platform/async/async.h"
#include "utils/update_client/update_client.h"

namespace {

using update_client::_parse_version;
using V = std::vector<int64_t>;

TEST(ParseVersion, ReadsDottedIntegersOrGivesZero) {
  EXPECT_EQ(_parse_version(std::string("3.0.2")), (V{3, 0, 2}));
  EXPECT_EQ(_parse_version(std::string(" 3.10.0 ")), (V{3, 10, 0}));
  // Each part is read as an integer by itself, so leading zeros, spaces around it and a plus sign
  // are accepted.
  EXPECT_EQ(_parse_version(std::string("03. 4 .+1")), (V{3, 4, 1}));
  // One unreadable part spoils the whole version: "3.5.0-beta" gives {0}, not {3, 5, 0}.
  for (std::string bad : {"", "1..2", "3.5.0-beta", "dev", "v3"}) EXPECT_EQ(_parse_version(bad), V{0}) << bad;
  EXPECT_EQ(_parse_version(Json(3)), V{3});
  // Vectors compare element by element, so 10 beats 9 where a comparison of text would not. When
  // one is the start of the other, the longer is greater, which makes 3.4.0 newer than 3.4.
  EXPECT_GT(_parse_version(std::string("3.10.0")), _parse_version(std::string("3.9.9")));
  EXPECT_GT(_parse_version(std::string("3.4.0")), _parse_version(std::string("3.4")));
}

TEST(CheckUrl, OneSlashBeforeTheFixedPathAndTheVersionAsGiven) {
  EXPECT_EQ(update_client::check_url("https://r.example///", "3.4.1"),
            "https://r.example/api/releases/latest/linux?current_version=3.4.1");
}

// Runs the check to its end on a loop of its own; an exception from the coroutine reaches the
// caller.
std::optional<Json> check(const std::string& current, const std::string& base) {
  return async::run_main_value(update_client::check_for_update(current, base));
}

TEST(CheckForUpdate, PicksNewerReleaseAndPatch) {
  fakes::ReleaseServer srv;
  // The current version "dev" reads as {0}, so 0.0.1 is newer as the longer vector, while "0" is
  // equal and gives nothing. A version with spaces is trimmed for the comparison but handed on as
  // received.
  struct Case {
    std::string current, reply;
    Json expected;  // null: no descriptor
  } cases[] = {
      {"3.4.1", R"({"latest_release": {"version": "3.5.0", "x": 1}, "latest_patch": null})",
       {{"latest_release", {{"version", "3.5.0"}, {"x", 1}}}}},
      {"3.4.1", R"({"latest_release": {"version": "3.4.1"}, "latest_patch": {"version": "3.4.2"}})",
       {{"latest_patch", {{"version", "3.4.2"}}}}},
      {"3.4.1", R"({"latest_patch": {"version": "3.6.0"}, "latest_release": {"version": " 3.6.0 "}})",
       {{"latest_release", {{"version", " 3.6.0 "}}}, {"latest_patch", {{"version", "3.6.0"}}}}},
      {"3.4.1", R"({"latest_release": {"version": "3.4.0"}})", nullptr},
      {"3.4.1", R"({"latest_release": {"version": "3.5.0-beta"}})", nullptr},
      {"3.4.1", R"({"latest_release": null, "latest_patch": null})", nullptr},
      {"3.4.1", R"({"latest_release": {"version": ""}})", nullptr},
      {"dev", R"({"latest_release": {"version": "0.0.1"}})", {{"latest_release", {{"version", "0.0.1"}}}}},
      {"dev", R"({"latest_release": {"version": "0"}})", nullptr},
      {"3.4", R"({"latest_release": {"version": "3.4.0"}})", {{"latest_release", {{"version", "3.4.0"}}}}},
      // a bare release object is taken as the latest release
      {"3.4.1", R"({"version": "3.5.0", "download_url_linux": "https://x/a.AppImage"})",
       {{"latest_release", {{"version", "3.5.0"}, {"download_url_linux", "https://x/a.AppImage"}}}}},
      {"3.4.1", R"({"other": 1})", nullptr},
  };
  for (const auto& c : cases) {
    srv.set_latest_linux(c.reply);
    auto got = check(c.current, srv.base_url());
    if (c.expected.is_null()) {
      EXPECT_FALSE(got) << c.reply;
    } else {
      ASSERT_TRUE(got) << c.reply;
      // Compared as text, so the order counts: the release comes before the patch even when the
      // reply has them the other way round.
      EXPECT_EQ(got->dump(), c.expected.dump()) << c.reply;
    }
  }
  EXPECT_EQ(srv.requests().back(), "GET /api/releases/latest/linux?current_version=3.4.1");
}

TEST(CheckForUpdate, RequestFailuresGiveNothing) {
  fakes::ReleaseServer srv;
  // The body offers a newer version, so it is the 404 alone that makes the result empty.
  srv.set_latest_linux(R"({"latest_release": {"version": "9.0"}})", 404);
  EXPECT_FALSE(check("3.4.1", srv.base_url()));
  fakes::FakeReply moved{301, "text/plain", "", {{"Location", srv.base_url() + "elsewhere"}}};
  srv.set("/api/releases/latest/linux", moved);
  // Following the redirect would find version 9.0 here, and would show as a third request in the
  // count below.
  srv.set("/elsewhere", fakes::FakeReply{200, "application/json", R"({"latest_release": {"version": "9.0"}})", {}});
  EXPECT_FALSE(check("3.4.1", srv.base_url()));  // redirects are not followed
  EXPECT_EQ(srv.requests().size(), 2u);
  srv.set_latest_linux("not json");
  EXPECT_FALSE(check("3.4.1", srv.base_url()));
  // Read before the stop, so that the next check goes to a port the server has just given up.
  int port = srv.port();
  srv.stop();
  EXPECT_FALSE(check("3.4.1", "http://127.0.0.1:" + std::to_string(port)));  // server down
  EXPECT_FALSE(check("3.4.1", ""));
  EXPECT_FALSE(check("3.4.1", "ftp://127.0.0.1/"));
}

TEST(CheckForUpdate, MalformedRepliesRaise) {
  // These replies parse as JSON but have the wrong shape, so they throw, unlike "not json" above,
  // which gives nothing.
  fakes::ReleaseServer srv;
  for (std::string reply : {"[1]", "\"text\"", "null", R"({"latest_release": "3.5.0"})",
                            R"({"latest_release": null, "latest_patch": [1]})"}) {
    srv.set_latest_linux(reply);
    EXPECT_THROW(check("3.4.1", srv.base_url()), std::exception) << reply;
  }
}

TEST(DownloadUrls, HttpsOrLoopbackHttpOnly) {
  // Any address starting with 127 is loopback, hence 127.9.0.2.
  for (std::string ok : {"https://dl.example.com/a", "http://127.0.0.1:8000/a", "http://127.9.0.2/a",
                         "http://localhost/a", "http://[::1]:80/a"})
    EXPECT_TRUE(update_client::is_secure_download_url(ok)) << ok;
  // "127.evil.com" is a host name that merely begins like a loopback address, so a test of the
  // prefix would not be enough.
  for (std::string bad : {"http://dl.example.com/a", "http://127.evil.com/a", "ftp://127.0.0.1/a", "file:///etc/passwd",
                          "", "not a url", "http://192.0.2.1/a"})
    EXPECT_FALSE(update_client::is_secure_download_url(bad)) << bad;
}

}  // namespace
