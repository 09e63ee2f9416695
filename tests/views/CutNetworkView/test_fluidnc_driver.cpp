// The FluidNC driver against the fake controller: transports, command bytes, reading,
// jobs, SD files, configuration, flash settings and disconnection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fakes/fluidnc/fake_fluidnc.h"
#include "platform/async/async.h"
#include "views/CutNetworkView/fluidnc_driver.h"
#include "views/CutSerialView/CutSerialView.h"

using namespace std::chrono_literals;
namespace cnv = views::CutNetworkView;
using cnv::FluidNCDriver;
using fakes::FakeFluidNC;

namespace {

// Binds to port 0, so the kernel picks a port, reads it back and closes the socket. With no
// listener there, a connection to it is refused.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Gives each test its own fake and shortened driver timings. Tests create and connect their
// drivers themselves, since many of them change the fake's behaviour first.
struct FluidNC : ::testing::Test {
  FakeFluidNC fake;
  void SetUp() override {
    // Must come before the port is set, because it resets the ports too.
    cnv::reset_timings_and_ports();
    cnv::ports().telnet = uint16_t(fake.telnet_port());
    auto& t = cnv::timings();
    t.disconnect_pause = 20ms;
    t.monitor_tick = 20ms;
    t.monitor_status_poll = 50ms;
    t.monitor_run_timeout_s = 1.0;
    t.monitor_idle_timeout_s = 3.0;
    t.sd_list_deadline = 400ms;
    t.sd_delete_deadline = 300ms;
    t.reply_min_wait = 20ms;
    fake.set_run(150, "Idle");
  }
  // The timings and ports are process-wide, so they are put back for whatever test runs next.
  void TearDown() override { cnv::reset_timings_and_ports(); }

  // Returns an unconnected driver. The protocol string decides the transport order: exactly
  // "fluidnc-tcp" goes straight to TCP, other spellings try WebSocket first.
  std::shared_ptr<FluidNCDriver> driver(const std::string& protocol = "fluidnc") {
    return std::make_shared<FluidNCDriver>(Json{{"ip", fake.ip()}, {"protocol", protocol}});
  }
};

// Takes queued lines until `want` shows up (or the time runs out); returns all taken. The
// limit is generous for a loaded machine: the wait ends as soon as `want` is in.
async::Awaitable<std::vector<std::string>> lines_until(cnv::NetworkDriver& d, std::string want,
                                                       async::Duration limit = 20s) {
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto l = co_await d.response_queue.pop_for(50ms);
    // An empty pop means that 50 ms passed without a line, not that the link ended, so the loop
    // goes on until the deadline. On a timeout the result lacks `want`, and callers have to check
    // for it.
    if (!l) continue;
    got.push_back(*l);
    if (*l == want) break;
  }
  co_return got;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST_F(FluidNC, TransportOrder) {
  // The lambda is a temporary that lives until the full expression ends. Its captures stay valid
  // because run_main returns after the coroutine has finished.
  async::run_main([&]() -> async::Awaitable<void> {
    // With /ws refused, the driver must go on to /websocket before it considers TCP.
    fake.set_ws_path("/ws", false);
    auto d = driver();
    co_await d->connect();
    EXPECT_TRUE(d->connected);
    EXPECT_TRUE(d->_ws && !d->_tcp);
    EXPECT_GT(d->_last_rx_ts, 0.0);
    EXPECT_EQ(fake.ws_paths_tried(), (std::vector<std::string>{"/ws", "/websocket"}));
    co_await d->disconnect();

    // Forgets the paths tried so far, so the empty list below proves that this driver made no
    // WebSocket attempt.
    fake.clear_records();
    auto t = driver("fluidnc-tcp");
    co_await t->connect();
    EXPECT_TRUE(t->_tcp && !t->_ws && t->_session);
    EXPECT_GT(t->_last_rx_ts, 0.0);  // greeted or not, its silence counts from here
    EXPECT_TRUE(fake.ws_paths_tried().empty());
    co_await t->disconnect();

    // /ws is still refused from above, so both paths now fail and TCP is what remains.
    fake.set_ws_path("/websocket", false);
    auto both = driver("FLUIDNC-TCP");  // not exactly "fluidnc-tcp": WebSocket first
    co_await both->connect();
    EXPECT_TRUE(both->_tcp);
    EXPECT_EQ(fake.ws_paths_tried(), (std::vector<std::string>{"/ws", "/websocket"}));
    co_await both->disconnect();
  }());
}

TEST_F(FluidNC, AllTransportsRefusedLeavesNothingOpen) {
  // Neither this port nor the one in the address below has a listener, so each transport is
  // refused in turn.
  cnv::ports().telnet = uint16_t(free_port());
  auto d = std::make_shared<FluidNCDriver>(Json{{"ip", "127.0.0.1:" + std::to_string(free_port())}});
  std::string err;
  async::run_main([&]() -> async::Awaitable<void> {
    try {
      co_await d->connect();
    } catch (const std::exception& e) {
      err = e.what();
    }
  }());
  // The message names the telnet port, the last transport tried, and not the HTTP port from the
  // address.
  EXPECT_NE(err.find(":" + std::to_string(cnv::ports().telnet)), std::string::npos) << err;
  EXPECT_FALSE(d->connected);
  // A failed connect must leave no session, socket or reader task behind, since the caller has no
  // connected driver to close.
  EXPECT_FALSE(d->_session || d->_ws || d->_tcp || d->_reader_task.valid());
  EXPECT_TRUE(d->response_queue.empty());
}

TEST_F(FluidNC, InvalidIpFailsBeforeAnyTraffic) {
  // Empty, a space inside, a path after the address, and port 0.
  for (const char* ip : {"", "a b", "1.2.3.4/x", "host:0"}) {
    auto d = std::make_shared<FluidNCDriver>(Json{{"ip", ip}});
    std::string err;
    async::run_main([&]() -> async::Awaitable<void> {
      try {
        // Catches this one type, so an error of another kind, such as a refused connection,
        // escapes and fails the test.
        co_await d->connect();
      } catch (const cnv::InvalidInput& e) {
        err = e.what();
      }
    }());
    EXPECT_EQ(err, "Invalid ip") << ip;
    EXPECT_FALSE(d->_session);
  }
  EXPECT_TRUE(fake.ws_paths_tried().empty());
  EXPECT_EQ(fake.console_clients(), 0);
}

TEST_F(FluidNC, CommandBytesPerTransport) {
  // The first five are realtime commands and go out bare; \xC2\x85 is the UTF-8 form of U+0085.
  // "~~" is not a single "~", so it counts as a line and gets a newline. "G0 X1\n" gets a second
  // one, because the text is not trimmed.
  const std::vector<std::string> cmds{"?", "!", "~", "\x18", "\xC2\x85", "~~", "M5", "G0 X1\n"};
  async::run_main([&]() -> async::Awaitable<void> {
    auto w = driver();
    co_await w->connect();
    for (const auto& c : cmds) co_await w->send_command(c);
    // Leaves the fake time to record the commands before disconnect sends its own bytes.
    co_await async::sleep_for(100ms);
    co_await w->disconnect();
    auto t = driver("fluidnc-tcp");
    co_await t->connect();
    for (const auto& c : cmds) co_await t->send_command(c);
    co_await async::sleep_for(100ms);
    co_await t->disconnect();
    // Never connected: nothing sent, no failure.
    auto n = driver();
    co_await n->send_command("M3");
  }());
  auto ws = fake.ws_messages();
  // Disconnect sends further messages after these, so at least this many are required and the
  // comparison covers the leading ones.
  ASSERT_GE(ws.size(), cmds.size());
  EXPECT_EQ(std::vector<std::string>(ws.begin(), ws.begin() + long(cmds.size())),
            (std::vector<std::string>{"?", "!", "~", "\x18", "\xC2\x85", "~~\n", "M5\n", "G0 X1\n\n"}));
  const std::string tcp_want = "?!~\x18\xC2\x85~~\nM5\nG0 X1\n\n";
  EXPECT_EQ(fake.tcp_bytes().substr(0, tcp_want.size()), tcp_want);
}

TEST_F(FluidNC, ReadingLinesFramesAndStatus) {
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    double before = d->_last_rx_ts;
    fake.push_binary("\x01<Run|SD:50>");
    co_await async::sleep_for(50ms);
    // Binary frames are ignored altogether: the report inside neither counts as received traffic
    // nor reaches the queue.
    EXPECT_EQ(d->_last_rx_ts, before);
    EXPECT_TRUE(d->response_queue.empty());
    fake.push_text("ok\r\n<Idle|MPos:0,0,0|SD:12.5,/a.nc>\r\n");
    auto got = co_await lines_until(*d, "<Idle|MPos:0,0,0|SD:12.5,/a.nc>");
    EXPECT_EQ(got, (std::vector<std::string>{"ok", "<Idle|MPos:0,0,0|SD:12.5,/a.nc>"}));
    EXPECT_EQ(d->_machine_state, "Idle");
    // The SD field holds a percentage and a path, "12.5,/a.nc"; the part before the comma is the
    // progress.
    EXPECT_EQ(d->_job_progress_pct, 12.5);
    // A report split over two messages is two lines; only the first is a report.
    fake.push_text("<Run|MPos:");
    fake.push_text("0,0,0|SD:99>");
    got = co_await lines_until(*d, "0,0,0|SD:99>");
    EXPECT_EQ(got, (std::vector<std::string>{"<Run|MPos:", "0,0,0|SD:99>"}));
    // The second piece contains SD:99 but doesn't start with "<", so it isn't parsed as a report
    // and the earlier 12.5 stays.
    EXPECT_EQ(d->_job_progress_pct, 12.5);
    co_await d->disconnect();

    auto t = driver("fluidnc-tcp");
    co_await t->connect();
    while (fake.telnet_clients() < 1) co_await async::sleep_for(10ms);
    // Lines end at \n, so a lone \r stays inside its line, and the invalid byte \xff becomes
    // U+FFFD, which is EF BF BD in UTF-8. The literal is split because "b", "a" and "d" are hex
    // digits and would extend the escape.
    fake.push_text("ok\rok\n\xff" "bad\n");
    got = co_await lines_until(*t, "\xEF\xBF\xBD" "bad");
    EXPECT_EQ(got, (std::vector<std::string>{"ok\rok", "\xEF\xBF\xBD" "bad"}));
    fake.close_clients();
    got = co_await lines_until(*t, "ALARM: Network connection lost");
    EXPECT_EQ(got.back(), "ALARM: Network connection lost");
    EXPECT_FALSE(t->connected);
    co_await t->disconnect();
  }());
}

TEST_F(FluidNC, LinesReachTheEventStreamMarkersDoNot) {
  namespace serial = views::CutSerialView;
  serial::reset_for_tests();
  // Fetched before the drivers connect, so it holds all that they pass on to the shared stream.
  auto q = serial::ensure_response_queue();
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    auto quiet = driver();
    // Replaces the hook that forwards lines to the stream; this driver's own queue still gets
    // them, as the wait for "hello" below shows.
    quiet->_push_to_global_sse = [](const std::string&) {};
    co_await d->connect();
    co_await quiet->connect();
    fake.push_text("hello\n");
    co_await lines_until(*d, "hello");
    co_await lines_until(*quiet, "hello");
    // An upload without a run queues "[JOB:done]" at once, which supplies the marker that must
    // stay out of the stream.
    bool ok = co_await d->upload_and_run("G0\n", "fluidnc", "a.nc", false);
    EXPECT_TRUE(ok);
    co_await d->disconnect();
    co_await quiet->disconnect();
  }());
  auto seen = q->snapshot();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "hello"), 1);  // the quiet driver's copy is not there
  for (const auto& l : seen) {
    EXPECT_EQ(l.find("[JOB:"), std::string::npos) << l;
    // Disconnecting puts an ALARM line in the driver's own queue, and that must not reach the
    // stream either.
    EXPECT_EQ(l.find("ALARM"), std::string::npos) << l;
  }
  serial::reset_for_tests();
}

TEST_F(FluidNC, UploadAndRunFollowsTheJobToItsEnd) {
  // The CRLF and the two-byte character would show any newline conversion or re-encoding, as the
  // uploaded part is compared byte for byte.
  const std::string gcode = "G0 X1\r\nM3 S100\n\xC3\xA9\n";
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    d->_job_progress_pct = 100.0;  // an earlier run's end
    bool ok = co_await d->upload_and_run(gcode, "fluidnc", "job 1.nc", true);
    EXPECT_TRUE(ok);
    // The state from before the upload is dropped, so an old Idle can't be taken for the end of
    // the new run.
    EXPECT_EQ(d->_machine_state, "Unknown");
    EXPECT_EQ(d->_job_progress_pct, 0.0);  // the new run's figure comes from its reports
    EXPECT_TRUE(d->job_running());
    // Nobody polls: the monitor's own "?" sees Run and then Idle.
    auto got = co_await lines_until(*d, "[JOB:done]");
    // The status reports it asked for first (nothing was read since the link opened) aside.
    std::erase_if(got, [](const std::string& l) { return l.rfind("<", 0) == 0; });
    EXPECT_EQ(got.front(), "[JOB:sd_run]");
    EXPECT_EQ(got.back(), "[JOB:done]");
    EXPECT_EQ(d->_job_progress_pct, 100.0);
    co_await d->disconnect();
  }());
  auto reqs = fake.http_requests();
  // One HTTP request for the upload; the run itself is started by the [ESP220] line on the
  // console.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/upload");
  ASSERT_EQ(reqs[0].parts.size(), 1u);
  EXPECT_EQ(reqs[0].parts[0].name, "file");
  EXPECT_EQ(reqs[0].parts[0].filename, "job 1.nc");
  EXPECT_EQ(reqs[0].parts[0].content_type, "text/plain");
  EXPECT_EQ(reqs[0].parts[0].content, gcode);
  EXPECT_TRUE(contains(fake.console_lines(), "[ESP220]job 1.nc"));
}

TEST_F(FluidNC, UploadWithoutRunRefusedAndEndingInAlarm) {
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    EXPECT_TRUE(co_await d->upload_and_run("G0\n", "fluidnc", "a.nc", false));
    EXPECT_EQ(d->response_queue.try_pop(), "[JOB:done]");
    EXPECT_FALSE(d->job_running());
    // 201 is a failure here although it is a 2xx status; write_config_yaml accepts it.
    for (int st : {201, 500}) {
      fake.set_upload_statuses({st});
      EXPECT_FALSE(co_await d->upload_and_run("G0\n", "fluidnc", "a.nc", true)) << st;
    }
    EXPECT_TRUE(d->response_queue.empty());
    bool invalid = false;
    try {
      // Sent as it stands, the name would end the console line and make "$X" a command of its own.
      co_await d->upload_and_run("G0\n", "fluidnc", "a\n$X", true);
    } catch (const cnv::InvalidInput&) {
      invalid = true;
    }
    EXPECT_TRUE(invalid);
    // One accepted upload and the two refused ones.
    EXPECT_EQ(fake.http_requests().size(), 3u);  // the bad name never went out

    fake.set_upload_statuses({});
    // The state after the run decides the marker: Alarm gives "[JOB:cancelled]" where Idle gives
    // "[JOB:done]".
    fake.set_run(100, "Alarm");
    EXPECT_TRUE(co_await d->run_file("  /sub/a.nc  "));
    auto got = co_await lines_until(*d, "[JOB:cancelled]");
    EXPECT_EQ(got.back(), "[JOB:cancelled]");
    EXPECT_FALSE(contains(got, "[JOB:done]"));
    // A blank name is turned down without a command, which the count of one [ESP220] line below
    // confirms.
    EXPECT_FALSE(co_await d->run_file("   "));
    co_await d->disconnect();
  }());
  auto lines = fake.console_lines();
  EXPECT_TRUE(contains(lines, "[ESP220]/sub/a.nc"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("[ESP220]", 0) == 0; }), 1);
}

TEST(FluidNCPaths, JoinSdPath) {
  // The result has one leading slash and one between the parts: "/sub/" with "/a.nc/" gives
  // "/sub/a.nc". A blank name gives the base alone, and slashes inside a name stay, so "/a" with
  // "b/c" is "/a/b/c".
  struct Case {
    std::string base, name, want;
  } cases[] = {
      {"/", "a.nc", "/a.nc"},   {"/sub/", "/a.nc/", "/sub/a.nc"}, {"sub", "a.nc", "/sub/a.nc"},
      {"", "a.nc", "/a.nc"},    {"/sub", "", "/sub"},             {"/", "  ", "/"},
      {"/a", "b/c", "/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(FluidNCDriver::_join_sd_path(c.base, c.name), c.want) << c.base << "|" << c.name;
}

TEST(FluidNCPaths, FileLinesAndConfigNames) {
  // The first SIZE decides, in either case: "SIZE:abc|SIZE:5" gives 0, not 5. A missing size is
  // also 0, a missing closing bracket is tolerated, and a path is cut to its last part, so
  // "/sd/b.nc" is "b.nc".
  struct Case {
    std::string line, name;
    int64_t size;
  } cases[] = {
      {"[FILE:a.nc|SIZE:1234]", "a.nc", 1234}, {"[FILE:a.nc|size: 77]", "a.nc", 77},
      {"[FILE:a.nc]", "a.nc", 0},              {"[FILE:a.nc|SIZE:abc|SIZE:5]", "a.nc", 0},
      {"[FILE:a.nc|SIZE:12", "a.nc", 12},      {"[FILE:/sd/b.nc|SIZE:3]", "b.nc", 3},
      {"[FILE:|SIZE:5]", "", 5},
  };
  for (const auto& c : cases) {
    auto [name, size] = cnv::parse_fluidnc_file_line(c.line);
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(size, c.size) << c.line;
  }
  // Names are trimmed and cut to their last part; when nothing remains, as with "dir/", the
  // default config.yaml is used.
  for (const char* n : {" config.yaml ", "/sd/config.yaml", "dir/", "", "   "}) EXPECT_EQ(cnv::config_file_name(n), "config.yaml") << n;
}

TEST_F(FluidNC, ListingEndsAtTheEndLineOrTheDeadline) {
  // Five lines give three entries: "ok" neither ends the listing nor counts as a file, and a
  // directory without a name is dropped.
  fake.set_sd_listing({"[DIR:models]", "[FILE:a.nc|SIZE:5]", "ok", "[FILE:/sd/sub/b.nc|SIZE:6]", "[DIR:]"});
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    d->response_queue.push("[FILE:old.nc|SIZE:1]");  // queued before: discarded
    // A deadline far beyond the reply's time, so a loaded machine still tells the two ends apart.
    cnv::timings().sd_list_deadline = 10s;
    auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> sub = "/sub/";
    auto files = co_await d->list_files(sub);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    cnv::timings().sd_list_deadline = 400ms;
    EXPECT_EQ(files.size(), 3u);
    // ASSERT macros use a plain return, which a coroutine doesn't allow, so this guards the
    // indexing below.
    if (files.size() < 3) co_return;
    EXPECT_EQ(files[0].to_json().dump(), R"({"name":"models","size":0,"type":"dir","path":"/sub/models"})");
    EXPECT_EQ(files[1].path, "/sub/a.nc");
    EXPECT_EQ(files[2].name, "b.nc");
    EXPECT_EQ(files[2].size, 6);
    // Without the end line the listing can finish only at the 400 ms deadline. The check for 380
    // ms leaves a little slack, and the file read so far is still returned.
    fake.set_sd_listing({"[FILE:a.nc|SIZE:5]"}, false);
    t0 = std::chrono::steady_clock::now();
    files = co_await d->list_files(std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 380ms);
    EXPECT_EQ(files.size(), 1u);
    // A missing leading slash is added, which gives "/sub"; the trailing slash of "/sub/" above is
    // sent unchanged, and no directory sends the bare command.
    sub = "sub";
    co_await d->list_files(sub);
    co_await d->disconnect();
  }());
  auto lines = fake.console_lines();
  EXPECT_TRUE(contains(lines, "$SD/List=/sub/"));
  EXPECT_TRUE(contains(lines, "$SD/List"));
  EXPECT_TRUE(contains(lines, "$SD/List=/sub"));
}

TEST_F(FluidNC, DeletionOnlyOkIsSuccess) {
  struct Case {
    FakeFluidNC::DeleteReply reply;
    bool want;
  } cases[] = {{FakeFluidNC::DeleteReply::Ok, true},
               {FakeFluidNC::DeleteReply::Error, false},
               {FakeFluidNC::DeleteReply::Never, false}};
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    for (const auto& c : cases) {
      fake.set_delete_reply(c.reply);
      // A controller that never replies yields false once sd_delete_deadline, 300 ms here, has
      // passed.
      EXPECT_EQ(co_await d->delete_file("/a.nc"), c.want);
    }
    co_await d->disconnect();
  }());
  auto lines = fake.console_lines();
  // Three cases, three commands: a failed deletion is not tried again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "$ESP215=/a.nc"), 3);
}

TEST_F(FluidNC, DownloadTriesFiveAddressesInOrder) {
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    EXPECT_FALSE(co_await d->download_file("job.nc"));
    // The fourth address now answers, so the search stops there.
    fake.set_answer("/files/sd/job.nc", {200, "application/octet-stream", ""});
    auto r = co_await d->download_file("job.nc");
    EXPECT_EQ(r, std::optional<std::string>(""));  // empty bytes, not absent
    EXPECT_FALSE(co_await d->download_file("   "));
    co_await d->disconnect();
    EXPECT_FALSE(co_await d->download_file("job.nc"));  // no session
  }());
  auto reqs = fake.http_requests();
  // Five requests for the first download and four for the second. The blank name and the call
  // after disconnect add none.
  ASSERT_EQ(reqs.size(), 9u);
  std::vector<std::string> got;
  for (size_t i = 0; i < 5; ++i) got.push_back(reqs[i].path + (reqs[i].query.empty() ? "" : "?path=" + reqs[i].query_value("path")));
  EXPECT_EQ(got, (std::vector<std::string>{"/SD/job.nc", "/files/job.nc", "/download?path=/job.nc", "/files/sd/job.nc",
                                           "/download?path=/sd/job.nc"}));
  // path is the decoded form; on the wire the slash between the directory and the file is escaped
  // as %2F.
  EXPECT_EQ(reqs[0].target, "/SD%2Fjob.nc");
}

TEST_F(FluidNC, ConfigurationReadSkipsPagesAndListings) {
  // An HTML page served with status 200 is not a configuration, even with blank lines ahead of the
  // doctype.
  fake.set_answer("/SD/my config.yaml", {200, "text/html", "\n\n<!DOCTYPE html><html></html>"});
  // JSON with a file list and a path is a directory listing; the capital PATH shows that the keys'
  // case doesn't matter.
  fake.set_answer("/files/sd/my config.yaml", {200, "application/json", "{\"files\": [], \"PATH\": \"/\"}"});
  fake.set_answer("/sd/my config.yaml", {204, "text/plain", ""});
  // An empty body is passed over even with status 200, whereas the whitespace in the next answer
  // counts as content and is returned untouched.
  fake.set_answer("/files/localfs/my config.yaml", {200, "text/plain", ""});
  fake.set_answer("/localfs/my config.yaml", {200, "text/plain", "  \n"});
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    // The name is trimmed and loses its directory, so the search is for "my config.yaml".
    auto text = co_await d->read_config_yaml(" /x/my config.yaml ");
    EXPECT_EQ(text, "  \n");
    EXPECT_FALSE(co_await d->read_config_yaml("absent.yaml"));
    co_await d->disconnect();
  }());
  auto reqs = fake.http_requests();
  // The first read stops at its fifth address, and the absent file goes through all 8. The second
  // read therefore starts at index 5 and ends at index 12.
  ASSERT_EQ(reqs.size(), 5u + 8u);
  EXPECT_EQ(reqs[0].target, "/SD%2Fmy%20config.yaml");
  EXPECT_EQ(reqs[11].query_value("path"), "/localfs/absent.yaml");
  EXPECT_EQ(reqs[12].query_value("path"), "absent.yaml");
}

TEST_F(FluidNC, ConfigurationWriteAttemptsAndFlashSettings) {
  // The first write uses up eight refusals, one per attempt, so the 201 goes to the second write,
  // which succeeds at once.
  fake.set_upload_statuses({500, 500, 500, 500, 500, 500, 500, 500, 201});
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    EXPECT_FALSE(co_await d->write_config_yaml("a: 1\n", "dir/"));
    EXPECT_TRUE(co_await d->write_config_yaml("a: 1\n", "x.yaml"));

    // The settings are found under EEPROM in either case, and an empty list gives way to a filled
    // one: [] and [1] yield [1]. An object without the key yields an empty list. A value that
    // isn't a list, a body that isn't an object and invalid JSON yield no result. The content type
    // plays no part.
    struct Case {
      std::string content_type, body;
      std::optional<std::string> want;
    } cases[] = {
        {"application/json", R"({"EEPROM": [{"P": "a"}]})", R"([{"P":"a"}])"},
        {"text/plain", R"({"EEPROM": [], "eeprom": [1]})", "[1]"},
        {"text/html", "{}", "[]"},
        {"application/json", R"({"EEPROM": "x"})", std::nullopt},
        {"application/json", "[1]", std::nullopt},
        {"text/plain", "not json", std::nullopt},
    };
    for (const auto& c : cases) {
      fake.set_command_answer({200, c.content_type, c.body});
      auto r = co_await d->read_flash_settings();
      EXPECT_EQ(r ? std::optional<std::string>(r->dump()) : std::nullopt, c.want) << c.body;
    }
    fake.set_command_answer({200, "text/plain", "error"});
    // The status decides, not the body: "error" with 200 is still a success, and 401 below is a
    // failure.
    EXPECT_TRUE(co_await d->write_flash_setting("Sta/SSID", "a b&c=d+[e]"));
    fake.set_command_answer({401, "text/plain", ""});
    EXPECT_FALSE(co_await d->write_flash_setting("P", ""));
    co_await d->disconnect();
    EXPECT_FALSE(co_await d->write_flash_setting("P", "1"));  // no session
  }());
  auto reqs = fake.http_requests();
  ASSERT_GE(reqs.size(), 9u);
  // The attempts in order. The optional second part of the form names the target directory;
  // without a value here, the request must have had no such part.
  struct Want {
    std::string filename;
    std::optional<std::string> path;
  } wants[] = {{"dir", "/SD"}, {"config.yaml", "SD"}, {"config.yaml", {}}, {"localfs/config.yaml", {}},
               {"/localfs/config.yaml", {}}, {"config.yaml", "/localfs"}, {"config.yaml", "localfs"}};
  wants[0].filename = "config.yaml";
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(reqs[i].parts[0].filename, wants[i].filename) << i;
    EXPECT_EQ(reqs[i].parts.size() > 1 ? std::optional<std::string>(reqs[i].parts[1].content) : std::nullopt,
              wants[i].path) << i;
  }
  // Index 8 is the ninth request and the second write's first; the flash reads follow from index
  // 9.
  EXPECT_EQ(reqs[8].parts[0].filename, "x.yaml");
  EXPECT_EQ(reqs[9].query_value("commandText"), "[ESP400]");
  // The value arrives whole once decoded, so its "&", "=" and "+" were escaped in the URL and
  // didn't split the query.
  EXPECT_EQ(reqs[reqs.size() - 2].query_value("commandText"), "[ESP401]P=Sta/SSID&V=a b&c=d+[e]");
  // An empty value is still sent, as "V=". The call after disconnect sent nothing, so this is the
  // last request.
  EXPECT_EQ(reqs.back().query_value("commandText"), "[ESP401]P=P&V=");
}

TEST_F(FluidNC, DisconnectStopsTheMachineAndReleasesEverything) {
  // Longer than the fixture's 20 ms, so the pause in disconnect shows up clearly in the measured
  // time.
  cnv::timings().disconnect_pause = 100ms;
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver();
    co_await d->connect();
    // A run is under way, so disconnect also has to end the job and report it as cancelled.
    EXPECT_TRUE(co_await d->run_file("long.nc"));
    auto t0 = std::chrono::steady_clock::now();
    co_await d->disconnect();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_FALSE(d->connected);
    EXPECT_FALSE(d->_session || d->_ws || d->_tcp || d->_reader_task.valid());
    EXPECT_FALSE(d->job_running());
    std::vector<std::string> q;
    while (auto l = d->response_queue.try_pop()) q.push_back(*l);
    EXPECT_EQ(q.empty() ? "" : q.back(), "ALARM: Network connection lost");
    EXPECT_TRUE(contains(q, "[JOB:cancelled]"));
    // After the link was lost nothing more is sent, but everything is still released.
    auto t = driver("fluidnc-tcp");
    co_await t->connect();
    while (fake.telnet_clients() < 1) co_await async::sleep_for(10ms);
    fake.close_clients();
    co_await lines_until(*t, "ALARM: Network connection lost");
    co_await t->disconnect();
    EXPECT_FALSE(t->_session || t->_tcp);
  }());
  // The fake records what its thread has read, which a loaded machine may do after the
  // socket closed on the driver's side.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && (fake.ws_messages().empty() || fake.ws_messages().back() != "M5\n"))
    std::this_thread::sleep_for(10ms);
  auto ws = fake.ws_messages();
  ASSERT_GE(ws.size(), 2u);
  // The reset byte goes first and M5 after it, as the last thing sent over the link.
  EXPECT_EQ(ws[ws.size() - 2], "\x18");
  EXPECT_EQ(ws.back(), "M5\n");
  // The TCP driver had lost its link before disconnect, so not even the stop commands were sent.
  EXPECT_EQ(fake.tcp_bytes(), "");
}

TEST_F(FluidNC, ARunWhoseControllerGoesAwayEndsSayingSo) {
  // Far longer than the test, so the run can't reach its own end and be reported as done.
  fake.set_run(60000, "Idle");
  for (const char* protocol : {"fluidnc", "fluidnc-tcp"}) {
    async::run_main([&]() -> async::Awaitable<void> {
      auto d = driver(protocol);
      co_await d->connect();
      EXPECT_TRUE(co_await d->run_file("long.nc"));
      auto got = co_await lines_until(*d, "[JOB:sd_run]");
      // Waits up to a second, 100 steps of 10 ms, for a report of Run, so that the link breaks
      // during a run known to be active.
      for (int i = 0; i < 100 && d->_machine_state != "Run"; ++i) co_await async::sleep_for(10ms);
      EXPECT_EQ(d->_machine_state, "Run") << protocol;
      fake.close_clients();  // the controller's process is gone
      const auto lost = std::chrono::steady_clock::now();
      got = co_await lines_until(*d, "[JOB:cancelled]", 5s);
      // Quicker than the monitor's timeouts of 1.0 and 3.0 seconds set in SetUp, so it is the lost
      // link that ends the job and not a timeout.
      EXPECT_LT(std::chrono::steady_clock::now() - lost, 1s) << protocol;
      EXPECT_TRUE(contains(got, "Job cancelled: the link to the controller was lost")) << protocol;
      EXPECT_TRUE(contains(got, "[JOB:cancelled]")) << protocol;
      EXPECT_FALSE(d->job_running()) << protocol;
      // The last reported Run must not outlive the link, since nothing can confirm it any more.
      EXPECT_EQ(d->_machine_state, "Unknown") << protocol;
      co_await d->disconnect();
    }());
  }
}
