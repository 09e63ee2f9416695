// The /api/network routes in process, against the fake FluidNC controller (ports pointed
// at it), with shrunk timings: replies, errors, jobs, SD files, configuration, liveness,
// the snapshot and the direct sends, and the fleet binding through injected services.
#include <gtest/gtest.h>

#include <chrono>

#include "common/json_text.h"
#include "fakes/fluidnc/fake_fluidnc.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutNetworkView/fluidnc_driver.h"

using namespace std::chrono_literals;
namespace cnv = views::CutNetworkView;
using async::Awaitable;
using fakes::FakeFluidNC;

namespace {

// Flat copy of the http::Response fields the tests look at. json stays null unless the reply's
// content type mentions json, so a file download is checked through body and header() instead.
struct Reply {
  int status = 0;
  Json json;
  std::string body;
  std::string header(const std::string& n) const { return headers.get_or(n); }
  http::Headers headers;
};

// Requests are built by hand and dispatched to the server in process; the driver still talks to
// the fake over real sockets, which is why some tests sleep before reading what the fake recorded.
class Routes : public ::testing::Test {
 public:
  FakeFluidNC fake;
  std::unique_ptr<http::Server> server;

  // Ports and timings are process-wide state that single tests also change, so each test resets
  // first and then applies its own values. Setting them before the reset would risk losing them.
  void SetUp() override {
    async::run_main(cnv::reset_for_tests());
    cnv::ports().telnet = uint16_t(fake.telnet_port());
    auto& t = cnv::timings();
    t.disconnect_pause = 10ms;
    t.monitor_tick = 20ms;
    t.monitor_status_poll = 50ms;
    t.sd_list_deadline = 300ms;
    t.sd_delete_deadline = 200ms;
    t.reply_min_wait = 20ms;
    http::ServerOptions o;
    o.check_host = false;
    server = std::make_unique<http::Server>(o);
    server->add_group(cnv::make_cut_network_bp());
  }
  // Runs before the fixture's members are destroyed, so the fake controller is still up while the
  // module state is reset.
  void TearDown() override { async::run_main(cnv::reset_for_tests()); }

  // Splits target at the first '?': "/api/network/sd/download?filename=missing.nc" gives that path
  // and the query "filename=missing.nc". Nothing is percent-decoded here, so escapes in the query
  // reach the route as written. The strings are taken by value because a coroutine must own what
  // it uses across a suspension.
  Awaitable<Reply> call(std::string method, std::string target, std::string body = {}) {
    http::Request req;
    req.method = method;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.raw_path = req.path;
    if (q != std::string::npos) req.query_string = target.substr(q + 1);
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    // A call without a body carries no Content-Type, as with a plain GET.
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    http::Response r = co_await server->dispatch(req);
    Reply out;
    out.status = r.status;
    out.body = r.body;
    out.headers = r.headers;
    // Json::parse throws on malformed text, so a reply that claims to be JSON but is not fails the
    // test here.
    if (r.content_type().find("json") != std::string::npos) out.json = Json::parse(r.body);
    co_return out;
  }
  // Returns the connect reply; most tests ignore it and rely on the driver being bound afterwards.
  Awaitable<Reply> connect_fluidnc(std::string protocol = "fluidnc") {
    Json body{{"ip", fake.ip()}, {"protocol", protocol}};
    co_return co_await call("POST", "/api/network/connect", body.dump());
  }
};

const char* kDisconnectedState =
    R"({"connected": false, "machine": null, "driver": {"id": "unknown", "name": "Unknown", "sd_supported": false, "upload_supported": false}, "machine_state": "Unknown", "job_running": false, "job_paused": false, "job_progress_pct": 0.0, "job_line_current": 0, "job_line_total": 0, "job_started_ts_ms": 0})";

}  // namespace

// Routes that must refuse with the same 400 when no machine is bound. A new route that needs a
// connected machine belongs here too.
const std::vector<std::pair<std::string, std::string>> kMachineRoutes{
    {"POST", "/api/network/send"},        {"POST", "/api/network/upload-run"},
    {"POST", "/api/network/stream-run"},  {"GET", "/api/network/sd/list"},
    {"POST", "/api/network/sd/delete"},   {"POST", "/api/network/sd/run"},
    {"GET", "/api/network/sd/download"},  {"GET", "/api/network/fluidnc/config"},
    {"POST", "/api/network/fluidnc/config"}, {"GET", "/api/network/fluidnc/flash-settings"},
    {"POST", "/api/network/fluidnc/flash-settings"}};
const std::vector<std::string> kStatePaths{"/api/network/state", "/api/network/state/"};
// A missing filename and an empty one must be refused alike.
const std::vector<std::string> kNoName{R"({})", R"({"filename": ""})"};
// Four ways to end up at config.yaml: no parameter, an empty one, a directory with no name after
// it, and a full path whose last part is already config.yaml.
const std::vector<std::string> kConfigQueries{"", "?filename=", "?filename=dir/", "?filename=/sd/config.yaml"};
// A blank parameter name and one that is not a string.
const std::vector<std::string> kBadParams{R"({"param": "  "})", R"({"param": 1})"};

TEST_F(Routes, StateWithoutAMachineAndNotConnectedEverywhere) {
  const auto& routes = kMachineRoutes;
  async::run_main([&]() -> Awaitable<void> {
    for (const auto& path : kStatePaths) {
      auto r = co_await call("GET", path);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kDisconnectedState) << path;
    }
    for (const auto& mr : routes) {
      // The body is valid JSON but not an object, yet the expected error is still "Not connected":
      // the connection check has to come before any check of the body.
      auto r = co_await call(mr.first, mr.second, "[1]");
      EXPECT_EQ(r.status, 400) << mr.second;
      EXPECT_EQ(r.body, R"({"error": "Not connected"})") << mr.second;
    }
    auto r = co_await call("GET", "/api/network/responses");
    EXPECT_EQ(r.body, R"({"responses": []})");
    // Disconnecting with nothing connected succeeds rather than failing.
    r = co_await call("POST", "/api/network/disconnect");
    EXPECT_EQ(r.body, R"({"status": "disconnected"})");
    auto direct = co_await cnv::send_command_direct("G0");
    EXPECT_EQ(direct, cnv::Result(false, std::string("Not connected")));
  }());
  EXPECT_FALSE(cnv::is_connected());
  EXPECT_EQ(cnv::get_current_transport(), "network");
  // The snapshot is a Json value, so dump() prints it without spaces, unlike the route replies
  // above.
  EXPECT_EQ(cnv::get_runtime_snapshot().dump(),
            R"({"connected":false,"machine_state":"Unknown","job_running":false,"job_paused":false})");
}

struct BadConnect {
  std::string body, error;
};
// Null and blank addresses count as missing, while a number or text with a space or slash counts
// as invalid. A body that is not an object has its own message.
const std::vector<BadConnect> kBadConnects{{"{}", "ip required"},
                                           {R"({"ip": "  "})", "ip required"},
                                           {R"({"ip": null})", "ip required"},
                                           {R"({"ip": "a b"})", "Invalid ip"},
                                           {R"({"ip": "192.0.2.1/x"})", "Invalid ip"},
                                           {R"({"ip": 5})", "Invalid ip"},
                                           {"[1, 2]", "JSON object required"}};

TEST_F(Routes, ConnectRepliesAndErrors) {
  const auto& bads = kBadConnects;
  async::run_main([&]() -> Awaitable<void> {
    for (const auto& b : bads) {
      auto r = co_await call("POST", "/api/network/connect", b.body);
      EXPECT_EQ(r.status, 400) << b.body;
      EXPECT_EQ(r.json, (Json{{"error", b.error}})) << b.body;
    }
    // Nothing listens: the TCP attempt's error, nothing bound.
    cnv::ports().telnet = 1;
    // An address with a port passes validation, so the failure is a 500 from the connection
    // attempt and not a 400. The error text must name the address that was tried.
    auto r = co_await call("POST", "/api/network/connect", R"({"ip": "127.0.0.1:1"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.json["error"].get<std::string>().find("127.0.0.1:1"), std::string::npos) << r.body;
    EXPECT_FALSE(cnv::_active_driver());
    // Point the port back at the fake, or the connects below would fail as well.
    cnv::ports().telnet = uint16_t(fake.telnet_port());

    // No protocol is given; the reply must show "fluidnc" as the default.
    const std::string only_ip = Json{{"ip", fake.ip()}}.dump();
    r = co_await call("POST", "/api/network/connect", only_ip);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json_text::dumps(r.json),
              R"({"status": "connected", "machine": {"ip": ")" + fake.ip() +
                  R"(", "protocol": "fluidnc"}, "driver": {"id": "fluidnc", "name": "FluidNC", "sd_supported": true, "upload_supported": true}})");
    // Holding this pointer keeps the first driver alive after it is replaced, so its connected
    // flag can be read and the new driver cannot reuse its address and compare equal.
    auto first = cnv::_active_driver();
    // A second connect releases the first machine before it tries the new one.
    r = co_await connect_fluidnc("fluidnc-tcp");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(first->connected);
    EXPECT_NE(cnv::_active_driver(), first);
    r = co_await call("GET", "/api/network/state");
    EXPECT_EQ(r.json["connected"], true);
    EXPECT_EQ(r.json["machine"]["protocol"], "fluidnc-tcp");
    // Compared as text because 0 and 0.0 are equal as JSON numbers; the page must get the float
    // form.
    EXPECT_EQ(r.json["job_progress_pct"].dump(), "0.0");
    r = co_await call("POST", "/api/network/disconnect");
    EXPECT_EQ(r.json, (Json{{"status", "disconnected"}}));
    EXPECT_FALSE(cnv::_active_driver());
  }());
}

TEST_F(Routes, SendResponsesAndDirectSends) {
  async::run_main([&]() -> Awaitable<void> {
    co_await connect_fluidnc();
    // Drops whatever connecting sent, so the list below holds just this test's messages.
    fake.clear_records();
    auto r = co_await call("POST", "/api/network/send", R"({"command": "?"})");
    EXPECT_EQ(r.json, (Json{{"status", "sent"}}));
    // With no command the route still answers 200 and sends a bare newline, as does the direct
    // send given nullptr below.
    r = co_await call("POST", "/api/network/send", "{}");
    EXPECT_EQ(r.status, 200);
    auto ok = co_await cnv::send_command_direct(nullptr);
    EXPECT_TRUE(ok.first);
    ok = co_await cnv::send_raw_direct("!");
    EXPECT_TRUE(ok.first);
    // A send returns before the fake has necessarily read it from the socket; wait before reading
    // its records.
    co_await async::sleep_for(100ms);
    auto ws = fake.ws_messages();
    // "?" and "!" arrive with no newline added, and the two empty commands arrive as "\n", in the
    // order sent.
    EXPECT_EQ(ws, (std::vector<std::string>{"?", "\n", "\n", "!"}));
    auto snap = cnv::get_runtime_snapshot();
    EXPECT_EQ(snap["connected"], true);

    // 250 queued lines come back 101, 101 and 48 at a time.
    while (cnv::_active_driver()->response_queue.try_pop()) {
    }
    std::string many;
    for (int i = 0; i < 250; ++i) many += "line " + std::to_string(i) + "\n";
    fake.push_text(many);
    // Waits at most 100 x 10 ms, about a second, for the whole batch. Reading earlier could return
    // a short first page and upset the sizes below.
    for (int i = 0; i < 100 && cnv::_active_driver()->response_queue.size() < 250; ++i) co_await async::sleep_for(10ms);
    std::vector<size_t> sizes;
    // The fourth read shows that the queue is empty after 101 + 101 + 48 = 250 lines, and that an
    // empty queue gives an empty list.
    for (int i = 0; i < 4; ++i) {
      r = co_await call("GET", "/api/network/responses");
      sizes.push_back(r.json["responses"].size());
      if (i == 0) EXPECT_EQ(r.json["responses"][0], "line 0");
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{101, 101, 48, 0}));
  }());
}

TEST_F(Routes, JobAndSdRoutes) {
  async::run_main([&]() -> Awaitable<void> {
    co_await connect_fluidnc();
    auto r = co_await call("POST", "/api/network/upload-run", R"({"gcode": ""})");
    EXPECT_EQ(r.json, (Json{{"error", "No gcode provided"}}));
    r = co_await call("POST", "/api/network/upload-run", R"({"gcode": "G0", "filename": "a\u0001b.nc"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, (Json{{"error", "Invalid filename"}}));
    // The directories and the trailing space are dropped: "jobs/week/part one.nc " is uploaded as
    // "part one.nc", which is checked from the fake's records at the end.
    r = co_await call("POST", "/api/network/upload-run",
                      R"({"gcode": "G0 X1\n", "filename": "jobs/week/part one.nc ", "run": false})");
    EXPECT_EQ(r.json, (Json{{"status", "success"}}));
    fake.set_upload_statuses({500});
    r = co_await call("POST", "/api/network/upload-run", R"({"gcode": "G0 X1\n"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, (Json{{"error", "Upload failed"}}));
    r = co_await call("POST", "/api/network/stream-run", R"({"gcode": "G0"})");
    EXPECT_EQ(r.json, (Json{{"error", "Direct streaming not supported by this driver"}}));

    fake.set_sd_listing({"[FILE:a.nc|SIZE:5]"});
    r = co_await call("GET", "/api/network/sd/list");
    // The path is built from the bare name by adding a leading slash, and SIZE becomes a number.
    // The text comparison also fixes the key order.
    EXPECT_EQ(r.json.dump(), R"({"files":[{"name":"a.nc","size":5,"type":"file","path":"/a.nc"}]})");
    for (const auto& body : kNoName) {
      r = co_await call("POST", "/api/network/sd/delete", body);
      EXPECT_EQ(r.json, (Json{{"error", "No filename"}}));
      r = co_await call("POST", "/api/network/sd/run", body);
      EXPECT_EQ(r.json, (Json{{"error", "No filename"}}));
    }
    co_await async::sleep_for(50ms);  // the listing's trailing "ok" arrives first
    fake.set_delete_reply(FakeFluidNC::DeleteReply::Error);
    // A delete the controller refuses is reported as success false, not as an error message.
    r = co_await call("POST", "/api/network/sd/delete", R"({"filename": "a.nc"})");
    EXPECT_EQ(r.json, (Json{{"success", false}}));
    r = co_await call("GET", "/api/network/sd/download");
    EXPECT_EQ(r.json, (Json{{"error", "No filename"}}));
    // The fake has no answer set for this file, so the driver's failure surfaces as a 502.
    r = co_await call("GET", "/api/network/sd/download?filename=missing.nc");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json, (Json{{"error", "Download failed"}}));
    // The query decodes to C:\jobs\b"q.nc. The file is deliberately empty: an empty body with
    // status 200 is a successful download and must not be mistaken for a failed one.
    fake.set_answer("/files/C:\\jobs\\b\"q.nc", {200, "application/octet-stream", ""});
    r = co_await call("GET", "/api/network/sd/download?filename=C%3A%5Cjobs%5Cb%22q.nc");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    // The backslash counts as a path separator, leaving b"q.nc, and the quote is escaped so that
    // it does not end the header value early.
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"b\\\"q.nc\"");
    // Running trims the blanks but keeps the directory, unlike an upload: the controller must
    // receive /sub/a.nc.
    r = co_await call("POST", "/api/network/sd/run", R"({"filename": "  /sub/a.nc "})");
    EXPECT_EQ(r.json, (Json{{"success", true}}));
    co_await async::sleep_for(100ms);
  }());
  auto reqs = fake.http_requests();
  ASSERT_FALSE(reqs.empty());
  // Index 0 is the first accepted upload, since the two refused ones before it made no HTTP
  // request.
  EXPECT_EQ(reqs[0].parts[0].filename, "part one.nc");
  auto lines = fake.console_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ESP220]/sub/a.nc"), lines.end());
}

TEST_F(Routes, FluidNCConfigurationRoutes) {
  async::run_main([&]() -> Awaitable<void> {
    co_await connect_fluidnc();
    fake.set_answer("/SD/config.yaml", {200, "text/plain", "name: x\n"});
    for (const auto& q : kConfigQueries) {
      auto r = co_await call("GET", "/api/network/fluidnc/config" + q);
      EXPECT_EQ(r.json, (Json{{"content", "name: x\n"}, {"filename", "config.yaml"}})) << q;
    }
    // Directories are dropped here as well: configs/laser.yaml is looked up and reported as
    // laser.yaml, for which the fake has no answer.
    auto r = co_await call("GET", "/api/network/fluidnc/config?filename=configs/laser.yaml");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json, (Json{{"error", "Unable to read laser.yaml from FluidNC"}}));

    r = co_await call("POST", "/api/network/fluidnc/config", R"({"content": 5})");
    EXPECT_EQ(r.json, (Json{{"error", "Invalid content"}}));
    // The limit counts UTF-8 bytes, not characters: 1,999,998 + 2 = 2,000,000 is accepted. The
    // second string has just 2,000,000 characters but 2,000,001 bytes, so a count of characters
    // would wrongly let it through.
    std::string exact(1999998, 'a');
    exact += "\xC3\xA9";  // 2,000,000 bytes
    std::string body = Json{{"content", exact}}.dump();
    r = co_await call("POST", "/api/network/fluidnc/config", body);
    EXPECT_EQ(r.json, (Json{{"ok", true}}));
    std::string over(1999999, 'a');
    over += "\xC3\xA9";  // one character, two bytes: 2,000,001
    body = Json{{"content", over}}.dump();
    r = co_await call("POST", "/api/network/fluidnc/config", body);
    EXPECT_EQ(r.json, (Json{{"error", "config file content too large"}}));
    fake.set_upload_statuses({500, 500, 500, 500, 500, 500, 500});
    // Empty content is valid, so this gets as far as the upload, whereas empty gcode is refused up
    // front.
    r = co_await call("POST", "/api/network/fluidnc/config", R"({"content": "", "filename": "x/y.yaml"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json, (Json{{"error", "Failed to upload y.yaml to FluidNC"}}));

    fake.set_command_answer({200, "application/json", R"({"EEPROM": []})"});
    r = co_await call("GET", "/api/network/fluidnc/flash-settings");
    EXPECT_EQ(r.json, (Json{{"settings", Json::array()}}));
    for (const auto& body : kBadParams) {
      r = co_await call("POST", "/api/network/fluidnc/flash-settings", body);
      EXPECT_EQ(r.json, (Json{{"error", "Invalid param"}}));
    }
    // A value must be a string; the empty string in the next write is allowed.
    r = co_await call("POST", "/api/network/fluidnc/flash-settings", R"({"param": "P", "value": 1})");
    EXPECT_EQ(r.json, (Json{{"error", "Invalid value"}}));
    fake.set_command_answer({401, "text/plain", ""});
    // The command uses the trimmed name while the error repeats it as given, hence the two spaces
    // before P in the message.
    r = co_await call("POST", "/api/network/fluidnc/flash-settings", R"({"param": " P ", "value": ""})");
    EXPECT_EQ(r.json, (Json{{"error", "Failed to write flash setting  P "}}));
  }());
  auto reqs = fake.http_requests();
  // The failed write was the last request. The "&" inside the command must have been escaped, or
  // the query would be cut there and the value would end at "P=P".
  EXPECT_EQ(reqs.back().query_value("commandText"), "[ESP401]P=P&V=");
}

// The state reply only reads: a link silent past the stale limit is probed by its own timer,
// not by the request, which sends nothing and answers at once.
TEST_F(Routes, StateRequestsOnlyRead) {
  cnv::timings().liveness_stale_s = 0.2;
  cnv::timings().liveness_tick = 1h;  // the timer looks no more in this test
  async::run_main([&]() -> Awaitable<void> {
    co_await connect_fluidnc();
    auto d = cnv::_active_driver();
    fake.set_responding(false);
    // Makes the link look silent for 60 seconds against a limit of 0.2, without waiting.
    d->_last_rx_ts = cnv::monotonic_s() - 60;
    fake.clear_records();
    for (int i = 0; i < 3; ++i) {
      auto r = co_await call("GET", "/api/network/state");
      EXPECT_EQ(r.json["connected"], true);
    }
    EXPECT_TRUE(fake.ws_messages().empty());
    // A miss count still at zero shows that the requests did not run the liveness check on the
    // timer's behalf.
    EXPECT_EQ(d->_liveness_miss_count, 0);
  }());
}

TEST_F(Routes, StateJobFieldsAndHoming) {
  async::run_main([&]() -> Awaitable<void> {
    co_await connect_fluidnc();
    auto d = cnv::_active_driver();
    // Driver fields are set directly to show how the reply derives the job flags. "Hold" means
    // both running and paused.
    d->_machine_state = "Hold";
    d->_job_line_total = 120;
    d->_job_started_ts_ms = 1234;
    auto r = co_await call("GET", "/api/network/state");
    EXPECT_EQ(r.json["job_running"], true);
    EXPECT_EQ(r.json["job_paused"], true);
    EXPECT_EQ(r.json["job_started_ts_ms"], 1234);
    d->_machine_state = "Idle";
    r = co_await call("GET", "/api/network/state");
    EXPECT_EQ(r.json["job_running"], false);
    // Once idle, the line total is kept but the start time reads 0, even though the driver field
    // was set to 1234.
    EXPECT_EQ(r.json["job_line_total"], 120);
    EXPECT_EQ(r.json["job_started_ts_ms"], 0);
    d->_machine_state = "Homing";
    http::Request direct;
    // Calls the handler itself, without the server's dispatch.
    http::Response sr = co_await cnv::state(direct);
    EXPECT_EQ(Json::parse(sr.body)["machine_state"], "Homing");
  }());
}

// Fleet mode: the active machine's link drops while no other link serves it. Its driver
// stays bound, reading as not connected, so the page still gets its last lines.
TEST_F(Routes, FleetModeKeepsADroppedLinkBoundForItsLastLines) {
  // Captured by reference and read on each call, so the test can connect in single-machine mode
  // and switch fleet mode on afterwards.
  bool enabled = false;
  cnv::FleetServices s;
  s.get_active_machine_connection = [&] {
    Json conn{{"type", "network"}, {"ip", fake.ip()}, {"protocol", "fluidnc"}};
    return std::tuple<Json, Json, Json>(Json{{"id", "m1"}}, Json{{"enabled", enabled}}, conn);
  };
  s.get_active_network_driver = [](bool) -> Awaitable<cnv::DriverPtr> { co_return nullptr; };
  cnv::set_fleet_services(s);
  async::run_main([&]() -> Awaitable<void> {
    co_await connect_fluidnc();
    auto d = cnv::_active_driver();
    enabled = true;
    // Drops the link on the driver itself; the disconnect route would also clear the binding this
    // test is about.
    co_await d->disconnect();
    auto r = co_await call("GET", "/api/network/state");
    EXPECT_EQ(r.body, kDisconnectedState);
    r = co_await call("GET", "/api/network/responses");
    const Json lines = r.json["responses"];
    // back() on an empty array is undefined, so an empty reply is compared as "" and fails
    // cleanly.
    EXPECT_EQ(lines.empty() ? Json("") : lines.back(), "ALARM: Network connection lost");
    EXPECT_EQ(cnv::_active_driver(), d);
  }());
}

// Walks one driver through the binding rules by changing enabled, conn and slot between requests.
// The callbacks hold these by reference, so each change takes effect at the next call, and the
// order of the steps matters.
TEST_F(Routes, FleetBinding) {
  std::shared_ptr<cnv::NetworkDriver> slot;
  std::vector<Json> labels;
  Json conn{{"type", "network"}, {"ip", fake.ip()}, {"protocol", "fluidnc"}};
  bool enabled = false;
  cnv::FleetServices s;
  s.get_active_machine_connection = [&] {
    // The id has blanks around it on purpose; the job key checked later must be the trimmed "m1".
    return std::tuple<Json, Json, Json>(Json{{"id", " m1 "}}, Json{{"enabled", enabled}}, conn);
  };
  s.get_active_network_driver = [&](bool) -> Awaitable<cnv::DriverPtr> { co_return slot; };
  s.set_runtime_machine_job_label = [&](const Json& key, const Json& label) { labels.push_back(Json{key, label}); };
  s.monitor_slot_driver = [&](const std::string&) { return slot; };
  cnv::set_fleet_services(s);
  async::run_main([&]() -> Awaitable<void> {
    // Fleet mode off: the single-machine binding stays; labels go under "single-active".
    co_await connect_fluidnc();
    auto single = cnv::_active_driver();
    // The label is stored even though the job is uploaded without being run, and " Sheet 1 " is
    // trimmed to "Sheet 1".
    co_await call("POST", "/api/network/upload-run", R"({"gcode": "G0", "run": false, "tab_name": " Sheet 1 "})");
    EXPECT_EQ(cnv::_active_driver(), single);
    EXPECT_EQ(cnv::_runtime_job_key_for_network(), "single-active");
    // Fleet mode on, the slot has no driver but the bound one matches the machine: kept.
    enabled = true;
    auto r = co_await call("GET", "/api/network/state");
    EXPECT_EQ(r.json["connected"], true);
    EXPECT_EQ(cnv::_runtime_job_key_for_network(), "m1");
    // Differs from the bound machine's protocol in case alone. That is enough to stop it matching,
    // and with the slot still empty nothing is left to bind.
    conn["protocol"] = "FluidNC";
    r = co_await call("GET", "/api/network/state");
    EXPECT_EQ(r.body, kDisconnectedState);
    EXPECT_TRUE(single->connected);  // released from the binding, not disconnected
    // The snapshot follows the monitor slot.
    slot = single;
    EXPECT_EQ(cnv::get_runtime_snapshot()["connected"], true);
    // Taking the snapshot also binds the slot's driver again, so it is more than a read.
    EXPECT_EQ(cnv::_active_driver(), single);
    // The slot still holds a connected driver, but a machine that is not on the network must not
    // be sent anything through it, and the binding is cleared.
    conn["type"] = "serial";
    r = co_await call("POST", "/api/network/send", R"({"command": "?"})");
    EXPECT_EQ(r.json, (Json{{"error", "Not connected"}}));
    EXPECT_FALSE(cnv::_active_driver());
    // The link is open but no longer bound, so the test closes it itself.
    co_await single->disconnect();
  }());
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels[0], (Json{"single-active", "Sheet 1"}));
}
