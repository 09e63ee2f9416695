// Hostile but realistic local clients against the running program: each attack is refused
// with a clear error and the server keeps answering.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/image/image.h"
#include "support/e2e.h"
#include "support/killed_write.h"
#include "utils/project_store/project_store.h"
#include "support/net.h"
#include "support/wait.h"

using Json = nlohmann::ordered_json;

namespace {

class HardeningE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new e2e::Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { EXPECT_EQ(server_->get("/health").status, 200); }

  // Raw bytes to the server; the reply up to the server closing (or 5 s).
  static std::string raw(const std::string& request) {
    return testkit::raw_exchange(server_->port(), request, 5);
  }
  static std::string host() { return "127.0.0.1:" + std::to_string(server_->port()); }

  static e2e::Server* server_;
};
e2e::Server* HardeningE2E::server_ = nullptr;

}  // namespace

TEST_F(HardeningE2E, DecoderPixelCapIsInTheEnvironmentOfTheRunningServer) {
  std::ifstream in("/proc/" + std::to_string(server_->pid()) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(std::string("OPENCV_IO_MAX_IMAGE_PIXELS=") +
                          std::to_string(image::kDefaultMaxPixels) + '\0'),
            std::string::npos);
}

TEST_F(HardeningE2E, TiffAndOversizedHeadersInARasterMapAreClearErrors) {
  cv::Mat m(8, 8, CV_8UC1, cv::Scalar(100));
  std::vector<uchar> tiff;
  ASSERT_TRUE(cv::imencode(".tiff", m, tiff));
  std::string png = image::encode_png(image::Gray(8, 8, 100));
  for (int i = 0; i < 4; ++i) png[16 + i] = png[20 + i] = (i == 1 ? '\x7f' : '\0');  // 8M x 8M
  const std::string sheet =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\" width=\"100mm\" height=\"100mm\">"
      "<g data-part-id=\"p1\" transform=\"translate(10 10)\"><path d=\"M0 0 H30 V20 H0 Z\"/></g></svg>";
  auto post = [&](const std::string& bytes) {
    Json design = {{"data_url", "data:image/png;base64," + image::base64_encode(bytes)},
                   {"width_mm", 8}, {"height_mm", 8}, {"offset_x", 0}, {"offset_y", 0},
                   {"line_spacing", 1}, {"dithering", "threshold"}};
    Json body = {{"sheets", Json::array({sheet})}, {"raster_map", {{"p1", design}}}};
    e2e::Reply r = server_->post_json("/api/gcode", body.dump());
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return Json::parse(r.body)["sheets"][0];
  };
  // A format we do not read is skipped like any undecodable image; the cut still comes out.
  Json t = post(std::string(tiff.begin(), tiff.end()));
  EXPECT_NE(t["gcode"].get<std::string>().find("; RASTER SKIPPED (p1): image decode error"),
            std::string::npos);
  EXPECT_NE(t["gcode"].get<std::string>().find("--- Contour 1/1 ---"), std::string::npos);
  // A header claiming 8M x 8M pixels fails the sheet with the cap in its message.
  Json big = post(png);
  EXPECT_EQ(big["error"], "Raster image too large: 8323072x8323072 pixels (limit 64000000 "
                          "pixels, 200000 per side)");
}

TEST_F(HardeningE2E, ForeignPagesCannotReadTheEventStreamOrJson) {
  for (const std::string& h : {std::string("Origin: http://evil.example"),
                               std::string("Sec-Fetch-Site: cross-site")}) {
    SCOPED_TRACE(h);
    std::string events = raw("GET /api/serial/events HTTP/1.1\r\nHost: " + host() + "\r\n" + h +
                             "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(events.rfind("HTTP/1.1 403", 0), 0u) << events.substr(0, 200);
    std::string general = raw("GET /api/settings/general HTTP/1.1\r\nHost: " + host() + "\r\n" +
                              h + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(general.rfind("HTTP/1.1 403", 0), 0u) << general.substr(0, 200);
    std::string page = raw("GET /settings/general HTTP/1.1\r\nHost: " + host() + "\r\n" + h +
                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
  }
  EXPECT_EQ(server_->get("/api/settings/general", {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
}

TEST_F(HardeningE2E, UnknownTransferEncodingNeverResetsTheSettings) {
  e2e::Reply set = server_->post_json("/api/settings/general", R"({"units": "in"})");
  ASSERT_EQ(set.status, 200) << set.body;
  std::string before = server_->get("/api/settings/general").body;
  std::string reply = raw("POST /api/settings/general HTTP/1.1\r\nHost: " + host() +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n"
                          "Connection: close\r\n\r\n{}");
  EXPECT_EQ(reply.rfind("HTTP/1.1 501", 0), 0u) << reply.substr(0, 200);
  EXPECT_EQ(server_->get("/api/settings/general").body, before);
  EXPECT_NE(before.find("\"in\""), std::string::npos);
}

TEST_F(HardeningE2E, DeeplyNestedSvgOnTheSvgRoutesIsSurvived) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">";
  for (int i = 0; i < 12000; ++i) svg += "<g>";
  svg += "<path d=\"M0 0 L10 0 L10 10 Z\"/>";
  for (int i = 0; i < 12000; ++i) svg += "</g>";
  svg += "</svg>";
  e2e::Reply zip = server_->post_json("/api/download-zip", Json{{"sheets", Json::array({svg})}}.dump());
  EXPECT_EQ(zip.status, 200) << zip.body.substr(0, 200);
  e2e::Reply gcode = server_->post_json("/api/gcode", Json{{"sheets", Json::array({svg})}}.dump());
  EXPECT_EQ(gcode.status, 200) << gcode.body.substr(0, 200);
  EXPECT_NE(gcode.body.find("G1"), std::string::npos);
  // A JSON body nested past any record of ours is a clear 400.
  e2e::Reply deep = server_->post_json("/api/gcode", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(deep.status, 400) << deep.body.substr(0, 200);
}

namespace {

// The status line of a reply that is left unread: peeked, not taken. A reply of megabytes
// is made on a busy pool first, so its start may take a while.
std::string peek_status(int fd) {
  char buf[12];
  ssize_t n = -1;
  testkit::wait_for(
      [&] {
        n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        return n == static_cast<ssize_t>(sizeof buf) || n == 0 ||
               (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      std::chrono::seconds(60));
  return n == static_cast<ssize_t>(sizeof buf) ? std::string(buf, sizeof buf) : std::string();
}

}  // namespace

TEST_F(HardeningE2E, RepliesTheServerMakesItselfCarryTheSecurityHeaders) {
  const std::string origin = "Origin: http://" + host() + "\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 413", "POST /api/gcode HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 300000000\r\n\r\n"},
      {"HTTP/1.1 501", "POST /api/gcode HTTP/1.1\r\nHost: " + host() +
                           "\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 400", "NOT HTTP AT ALL\r\n\r\n"},
      // Which of two Origin headers would the checks believe? Neither.
      {"HTTP/1.1 400", "GET /api/settings/general HTTP/1.1\r\nHost: " + host() + "\r\n" + origin +
                           "Origin: http://evil.example\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 400", "POST /api/settings/general HTTP/1.1\r\nHost: " + host() + "\r\n" + origin + origin +
                           "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
  };
  for (const auto& [want, request] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    std::string reply = raw(request);
    EXPECT_EQ(reply.rfind(want, 0), 0u) << reply.substr(0, 300);
    for (const char* h : {"X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
                          "Content-Security-Policy: frame-ancestors 'none'"})
      EXPECT_NE(reply.find(h), std::string::npos) << h << "\n" << reply.substr(0, 300);
  }
}

// Sockets that trickle request bodies are closed at the connection cap to make room once
// their grace is over (a body that has just begun is not taken for a slow one): the health
// probe answers again.
TEST_F(HardeningE2E, TricklingRequestBodiesDoNotLockOutTheHealthProbe) {
  std::vector<int> trickle;
  for (int i = 0; i < 300; ++i) {
    int fd = testkit::connect_loopback(server_->port(), 5);
    ASSERT_GE(fd, 0);
    testkit::send_all(fd, "POST /api/settings/general HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
    trickle.push_back(fd);
  }
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    long status = testkit::eventually([&] { return server_->get("/health").status; },
                                      [](long s) { return s == 200; }, std::chrono::seconds(60));
    ok += status == 200;
  }
  for (int fd : trickle) ::close(fd);
  EXPECT_EQ(ok, 20);
}

// Clients that ask for a large reply and never read it: the replies that fit the budget
// wait for them, the rest are 503, the server keeps answering, and once they are gone the
// reply comes whole.
TEST_F(HardeningE2E, ClientsThatNeverReadALargeReplyCannotPileItUp) {
  Json sheets = Json::array();
  const std::string path(1000000, 'L');
  for (int i = 0; i < 12; ++i)
    sheets.push_back("<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0" + path + "\"/></svg>");
  ASSERT_EQ(server_->post_json("/api/nesting-sheets", Json{{"sheets", sheets}}.dump()).status, 200);
  std::vector<int> readers;
  std::map<std::string, int> statuses;
  const int clients = 24;  // 12 MB each: twice what the reply budget holds
  for (int i = 0; i < clients; ++i) {
    // A receive buffer of a few KiB: the server cannot finish writing 12 MB to it however
    // large the system lets socket buffers grow.
    int fd = testkit::connect_loopback(server_->port(), 30, "127.0.0.1", 8 * 1024);
    ASSERT_GE(fd, 0);
    testkit::send_all(fd, "GET /api/nesting-sheets HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ++statuses[peek_status(fd)];
    readers.push_back(fd);
  }
  EXPECT_GT(statuses["HTTP/1.1 200"], 0);
  EXPECT_GT(statuses["HTTP/1.1 503"], 0);
  EXPECT_EQ(statuses["HTTP/1.1 200"] + statuses["HTTP/1.1 503"], clients);
  EXPECT_EQ(server_->get("/health").status, 200);
  for (int fd : readers) ::close(fd);
  e2e::Reply whole;
  for (int i = 0; i < 600 && whole.status != 200; ++i) {
    if (i) usleep(50000);
    whole = server_->get("/api/nesting-sheets");
  }
  ASSERT_EQ(whole.status, 200);
  Json got = Json::parse(whole.body)["sheets"];
  ASSERT_EQ(got.size(), sheets.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i]["toolpath_svg"] == sheets[i]) << i;
  EXPECT_EQ(server_->request("DELETE", "/api/nesting-sheets", "", {}).status, 200);
}

// SIGTERM while POST /api/gcode generates a sheet whose engrave order alone takes minutes:
// the generation stops at its next check, the server ends within moments and no result is
// saved.
TEST(HardeningStop, SigtermEndsALongGeneration) {
  namespace fs = std::filesystem;
  e2e::Server server;
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 4000 4000'>";
  for (int i = 0; i < 150000; ++i)
    svg += "<path class='engrave' d='M" + std::to_string(i % 400 * 10) + " " + std::to_string(i / 400 * 10) +
           " h4 v4 h-4 Z'/>";
  svg += "</svg>";
  const std::string body = Json{{"sheets", Json::array({svg})}}.dump();
  std::thread client([&] {
    try {
      server.post_json("/api/gcode", body);
    } catch (const std::exception&) {
      // the server stopped without an answer: expected
    }
  });
  // The run has begun once it looked for sheet metadata, its first log line.
  auto log_has = [&](const std::string& text) {
    std::ifstream in(server.root() / "app.log");
    return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
  };
  ASSERT_TRUE(testkit::wait_for([&] { return log_has("[/api/gcode] no sheet_meta in request"); },
                                std::chrono::seconds(60)));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(15.0), 0);
  client.join();
  EXPECT_FALSE(fs::exists(server.storage() / "active" / "parts" / "gcode_result.json"));
}

// A restart sweeps the temporary files of atomic writes a killed process left, and nothing
// else: an imported project's and the operator's files stay, whatever they look like.
TEST(HardeningStartup, TemporaryFilesOfInterruptedSavesAreRemovedAtStartUp) {
  namespace fs = std::filesystem;
  testkit::TempDir tmp("tv-stale-");
  fs::path root = tmp / "storage";
  fs::create_directories(root / "projects");
  fs::path outside = tmp / "outside";
  std::ofstream(outside) << "not ours";
  auto age = [](const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  auto make = [&](const fs::path& p, bool old) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "partial";
    if (old) age(p);
  };
  auto killed_write = [](const fs::path& target) {
    const auto left = testkit::killed_atomic_write(target);
    EXPECT_EQ(left.size(), 1u) << target;
    return left.empty() ? fs::path() : left[0];
  };
  const fs::path killed = killed_write(root / "settings.json");
  age(killed);
  fs::create_directories(root / "active" / "nesting" / "result_sheets");
  const fs::path killed_sheet = killed_write(root / "active" / "nesting" / "result_sheets" / "sheet_0.svg");
  age(killed_sheet);
  const fs::path in_flight = killed_write(root / "local_state.json");  // a save in flight elsewhere
  const std::vector<fs::path> kept = {
      root / "active" / "parts" / ".backup.original.tmp", root / "active" / "notes" / ".draft.version2.tmp",
      root / "library" / ".config.settings.tmp",
      root / ".settings.json.ab12cd_9.tmp",             // the earlier form, which the files above take too
      root / "projects" / ".Plate.tvl.0123456789.tmp",  // a project save's, which goes with the next save to Plate.tvl
      root / "notes.tmp"};
  for (const auto& p : kept) make(p, true);
  const fs::path link = root / ".link.~tvw-abcdef123456.tmp";
  fs::create_symlink(outside, link);
  {
    e2e::Options o;
    o.set_storage_path = false;
    o.env["STORAGE_PATH"] = root.string();
    e2e::Server s(o);
    EXPECT_EQ(s.get("/health").status, 200);
  }
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed_sheet));
  EXPECT_TRUE(fs::exists(in_flight));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}
