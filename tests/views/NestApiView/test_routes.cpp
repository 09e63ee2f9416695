// The nesting API routes answered through the router on the loop: background jobs with a
// stand-in endpoint, saved sheets and results, downloads and the hand-off.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/async/async.h"
#include "support/wait.h"
#include "platform/http/http.h"
#include "support/held_pipe.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/gcode/gcode_jobs.h"
#include "views/NestApiView/part_import/part_import.h"

using namespace views::NestApiView;
namespace fs = std::filesystem;
using async::Awaitable;

namespace {

// A gate the stand-in endpoint waits at, opened from the test.
struct Gate {
  // Guards `opened`. `open()` runs on the test's loop while `wait()` runs on a job's thread, so
  // both take this lock.
  std::mutex m;
  std::condition_variable cv;
  // Counts openings and never goes back, so an opening made before a thread arrives is not lost.
  // In the first job test one `open()` releases job A, and job B, which starts later, finds
  // `wait(1)` already met.
  int opened = 0;
  void open() {
    std::lock_guard l(m);
    ++opened;
    cv.notify_all();
  }
  void wait(int n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return opened >= n; });
  }
};

// Gives a test its own storage folder and a server without a socket: requests go straight into
// `dispatch`. The storage path, job state, endpoint and limits are process-wide, so two of these
// tests must not run at the same time in one process. Coroutine helpers need a running loop, so
// tests call them inside `run`.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side apart, and the test name keeps tests
    // of one binary apart. The folder is still removed first, as a run that died earlier may have
    // left one under the same name.
    dir_ = fs::temp_directory_path() /
           ("tv-nest-routes-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    // Job records outlive a test's fixture. Several tests check the exact number of records, so
    // leftovers of an earlier test would throw them off.
    _reset_gcode_jobs();
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(make_nest_api_bp());
  }
  // The hooks and limits set by a test are process-wide. The endpoints capture locals of the test
  // body, such as its gate, by reference; left installed they would point at dead objects when a
  // later test starts a job.
  void TearDown() override {
    _set_gcode_job_endpoint({});
    _set_gcode_job_limits(GcodeJobLimits{});
    set_prepare_nesting_input({});
    fs::remove_all(dir_);
  }

  // Takes its strings by value because it is a coroutine: a reference parameter could dangle if
  // the caller's temporaries die while it is suspended. `path` and `raw_path` get the same text,
  // which holds as long as a test path contains nothing percent-encoded.
  Awaitable<http::Response> call(std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    co_return co_await server_->dispatch(req);
  }
  // A wrong status is recorded as a failure but the coroutine goes on, with the body in the
  // message. A body that is not JSON makes `parse` throw, so replies that may be something else go
  // through `call`.
  Awaitable<Json> call_json(std::string method, std::string path, std::string body = {}, int status = 200) {
    http::Response r = co_await call(method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    co_return Json::parse(r.body);
  }
  // Polls the status route until `pred` holds (the loop keeps running meanwhile).
  template <class P>
  Awaitable<Json> poll(const std::string& id, P pred) {
    // Generous: a loaded machine may take long to schedule the job's thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each turn asks the real status route and then sleeps 5 ms on the loop, which lets the job's
    // completion run there. On timeout the caller gets a null value, so its later field checks
    // fail instead of the test hanging.
    while (std::chrono::steady_clock::now() < end) {
      Json s = co_await call_json("GET", "/api/gcode-job/" + id + "/status");
      if (pred(s)) co_return s;
      co_await async::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "status never reached for " << id;
    co_return Json();
  }
  // `body` is held by value until `run_main` returns. A lambda coroutine reads its captures
  // through the lambda object, so that object has to live as long as the coroutine does.
  void run(std::function<Awaitable<void>()> body) { async::run_main(body()); }
  // Writes through a reference, so the optional must stay in place until the spawned task has
  // finished. It stays empty if the call throws.
  Awaitable<void> get_into(std::optional<http::Response>& out) { out = co_await call("GET", "/api/nesting-sheets"); }

  // The smallest body the start route accepts: 22 bytes, a list with one sheet.
  const std::string sheets_body = R"({"sheets": ["<svg/>"]})";
  fs::path dir_;
  std::unique_ptr<http::Server> server_;
};

// Follows two jobs from start to result. One job runs at a time, so B stays queued while A stands
// at the gate, and the test can then tell the sheets a job keeps for itself from the one result
// the project stores.
TEST_F(Routes, JobRunsToCompletionAndKeepsItsOwnResult) {
  Gate gate;
  _set_gcode_job_endpoint([&](const Json& payload, const cancel::Token&) {
    // Three reports no progress bar could show. The status is expected to read 100 with the
    // message "nan" afterwards: 150 is cut to 100, and neither -5 nor NaN leaves a lower or
    // invalid figure, while the message still follows the latest report.
    _gcode_runtime_progress(150, "over");
    _gcode_runtime_progress(-5, "under");
    _gcode_runtime_progress(NAN, "nan");
    // Keeps A running until the test has seen B queued and the early result request refused.
    // Without this stop A could finish before those checks.
    gate.wait(1);
    _gcode_runtime_progress(42.5, "");
    // Echoes the request's tag as G-code, which shows later whose sheets a reply carries.
    return GcodeReply{200, Json{{"sheets", Json::array({Json{{"gcode", payload["tag"]}, {"name", "S"}}})}}};
  });
  run([&]() -> Awaitable<void> {
    Json a = co_await call_json("POST", "/api/gcode-job/start", R"({"sheets": ["<svg/>"], "tag": "A"})");
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["status"], "running");
    EXPECT_EQ(a["message"], "Starting");
    EXPECT_TRUE(a["started_at"].is_string());
    std::string id = a["job_id"];
    EXPECT_EQ(id.size(), 32u);
    Json b = co_await call_json("POST", "/api/gcode-job/start", R"({"sheets": ["<svg/>"], "tag": "B"})");
    EXPECT_EQ(b["status"], "queued");
    EXPECT_TRUE(b["started_at"].is_null());
    Json early = co_await call_json("GET", "/api/gcode-job/" + id + "/result", "", 409);
    EXPECT_EQ(early["error"], "Job is not finished yet");
    // The message "nan" is set by the last report before the gate, so once it shows, the three odd
    // reports have been taken in.
    Json s = co_await poll(id, [](const Json& s) { return s["message"] == "nan"; });
    EXPECT_EQ(s["progress_pct"], 100.0);
    gate.open();
    Json done = co_await poll(id, [](const Json& s) { return s["status"] == "completed"; });
    EXPECT_EQ(done["progress_pct"], 100.0);
    EXPECT_EQ(done["result_count"], 1);
    EXPECT_EQ(done["message"], "Done");
    gate.open();
    std::string idb = b["job_id"];
    co_await poll(idb, [](const Json& s) { return s["status"] == "completed"; });
    // Each job answers with the sheets it made itself.
    Json ra = co_await call_json("GET", "/api/gcode-job/" + id + "/result");
    EXPECT_EQ(ra["sheets"][0]["gcode"], "A");
    EXPECT_EQ(ra["ok"], true);
    EXPECT_EQ(ra["job_id"], id);
    Json rb = co_await call_json("GET", "/api/gcode-job/" + idb + "/result");
    EXPECT_EQ(rb["sheets"][0]["gcode"], "B");
    // The project holds one result, that of the job which saved last. Here this is B, although A
    // still answers with its own sheets.
    Json project = co_await call_json("GET", "/api/gcode-result");
    EXPECT_EQ(project["sheets"][0]["gcode"], "B");
    // Cleared results do not come back through the job.
    co_await call_json("DELETE", "/api/gcode-result");
    // After the clear A is still known and answers 200, but with an empty list: clearing the
    // project's result also takes the sheets from finished jobs.
    Json cleared = co_await call_json("GET", "/api/gcode-job/" + id + "/result");
    EXPECT_EQ(cleared["sheets"], Json::array());
    // Read from the record itself because the status view does not show the payload. A finished
    // job has let go of its request, which can be large.
    EXPECT_TRUE(_gcode_job_state().jobs.at(id)->payload.empty());
  });
}

// Runs three jobs: a is cancelled while running, b while queued, and c takes over and completes. A
// queued job can end at once, but a running one first has to reach a check in its own thread.
TEST_F(Routes, CancelQueuedAndRunningJobs) {
  Gate gate;
  std::atomic<int> runs{0};
  _set_gcode_job_endpoint([&](const Json&, const cancel::Token&) {
    // Numbers the runs so that the gate releases them one by one: a needs one opening, c needs
    // two. The counter is atomic because a and c are in the endpoint at the same time on different
    // threads.
    int n = ++runs;
    gate.wait(n);
    _gcode_runtime_progress(60, "late");
    // Both runs pass this check. It throws for a, whose cancellation was asked for, and lets c go
    // on to its reply.
    _gcode_runtime_raise_if_cancelled();
    return GcodeReply{200, Json{{"sheets", Json::array({Json{{"gcode", "G0"}}})}}};
  });
  run([&]() -> Awaitable<void> {
    std::string a = (co_await call_json("POST", "/api/gcode-job/start", sheets_body))["job_id"];
    // a's thread must be at the gate first, else c's thread could take the first opening.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runs.load() < 1 && std::chrono::steady_clock::now() < end) co_await async::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(runs.load(), 1);
    std::string b = (co_await call_json("POST", "/api/gcode-job/start", sheets_body))["job_id"];
    std::string c = (co_await call_json("POST", "/api/gcode-job/start", sheets_body))["job_id"];
    // b has no thread to wait for, so the cancel reply already shows the final state with its
    // finish time.
    Json cb = co_await call_json("POST", "/api/gcode-job/" + b + "/cancel");
    EXPECT_EQ(cb["status"], "cancelled");
    EXPECT_EQ(cb["message"], "Cancelled");
    EXPECT_EQ(cb["cancel_requested"], true);
    EXPECT_TRUE(cb["finished_at"].is_string());
    // a is still inside the endpoint, so the request is only noted: the status becomes
    // "cancelling" and no finish time is set until the thread has come back.
    Json ca = co_await call_json("POST", "/api/gcode-job/" + a + "/cancel");
    EXPECT_EQ(ca["status"], "cancelling");
    EXPECT_TRUE(ca["finished_at"].is_null());
    // The waiting job starts at once; the cancelled queued one never does.
    Json sc = co_await call_json("GET", "/api/gcode-job/" + c + "/status");
    // A job being cancelled no longer blocks the next one, so c runs while a is still at the gate.
    EXPECT_EQ(sc["status"], "running");
    // Cancelling twice is harmless: the second request reports the same state.
    Json again = co_await call_json("POST", "/api/gcode-job/" + a + "/cancel");
    EXPECT_EQ(again["status"], "cancelling");
    // The result is already refused while a is cancelling, with the same words as after the
    // cancellation is complete.
    Json rc = co_await call_json("GET", "/api/gcode-job/" + a + "/result", "", 409);
    EXPECT_EQ(rc["error"], "Job was cancelled");
    // The first opening frees a alone, since c waits for a count of two.
    gate.open();
    Json fa = co_await poll(a, [](const Json& s) { return s["status"] == "cancelled"; });
    EXPECT_EQ(fa["message"], "Cancelled");
    EXPECT_EQ(fa["result_count"], 0);
    EXPECT_TRUE(fa["error"].is_null());
    gate.open();
    co_await poll(c, [](const Json& s) { return s["status"] == "completed"; });
    Json sb = co_await call_json("GET", "/api/gcode-job/" + b + "/status");
    EXPECT_TRUE(sb["started_at"].is_null());
    // Two runs for three jobs: b never reached the endpoint, even after both others were done.
    EXPECT_EQ(runs.load(), 2);
    // A cancel that comes after the end changes nothing and answers with the state the job ended
    // in.
    Json done = co_await call_json("POST", "/api/gcode-job/" + c + "/cancel");
    EXPECT_EQ(done["status"], "completed");
  });
}

// The endpoint here never looks at its token and returns a normal 200 reply. The cancellation
// therefore has to be checked again after the endpoint returns and before the save, or the sheets
// would land in the project.
TEST_F(Routes, CancelAfterLastCheckSavesNothing) {
  Gate gate;
  _set_gcode_job_endpoint([&](const Json&, const cancel::Token&) {
    gate.wait(1);
    return GcodeReply{200, Json{{"sheets", Json::array({Json{{"gcode", "G0"}}})}}};
  });
  run([&]() -> Awaitable<void> {
    std::string id = (co_await call_json("POST", "/api/gcode-job/start", sheets_body))["job_id"];
    co_await call_json("POST", "/api/gcode-job/" + id + "/cancel");
    gate.open();
    Json s = co_await poll(id, [](const Json& s) { return s["status"] == "cancelled"; });
    EXPECT_EQ(s["result_count"], 0);
    EXPECT_FALSE(fs::exists(project_store::parts_dir() / "gcode_result.json"));
  });
}

// Covers how an endpoint's reply or exception becomes a final state. An error status takes the
// reply's `error` text, or "HTTP 500" where there is none; a status below 400, such as 399, counts
// as success, and a body without sheets then gives zero results.
TEST_F(Routes, FailedOutcomes) {
  std::vector<GcodeReply> replies = {{400, Json{{"error", "No sheets provided"}}}, {500, Json()}, {399, Json::array()}};
  size_t next = 0;
  _set_gcode_job_endpoint([&](const Json&, const cancel::Token&) -> GcodeReply {
    // Each job is polled to its end before the next one starts, so `k` matches the loop counter
    // `i` below.
    size_t k = next++;
    if (k == 3) throw std::runtime_error("boom");
    // This text is the marker for a cancellation. The job ends as cancelled with no error, though
    // nobody asked for a cancel, while "boom" one case earlier ends as failed with its text.
    if (k == 4) throw std::runtime_error("GCODE_JOB_CANCELLED");
    return replies[k];
  });
  run([&]() -> Awaitable<void> {
    std::vector<Json> ends;
    for (int i = 0; i < 5; ++i) {
      std::string id = (co_await call_json("POST", "/api/gcode-job/start", sheets_body))["job_id"];
      // Waits for whichever final state comes, so a wrong outcome shows up in the checks below and
      // not as a 30 second timeout.
      ends.push_back(co_await poll(id, [](const Json& s) {
        std::string st = s["status"];
        return st == "completed" || st == "failed" || st == "cancelled";
      }));
    }
    EXPECT_EQ(ends[0]["status"], "failed");
    EXPECT_EQ(ends[0]["error"], "No sheets provided");
    EXPECT_EQ(ends[0]["message"], "Failed");
    EXPECT_EQ(ends[1]["error"], "HTTP 500");
    EXPECT_EQ(ends[2]["status"], "completed");
    EXPECT_EQ(ends[2]["result_count"], 0);
    EXPECT_EQ(ends[3]["error"], "boom");
    EXPECT_EQ(ends[4]["status"], "cancelled");
    EXPECT_TRUE(ends[4]["error"].is_null());
    // A failed job answers its result request with 500 and its own error, unlike the 409 of a
    // cancelled or unfinished one.
    Json r = co_await call_json("GET", "/api/gcode-job/" + ends[3]["job_id"].get<std::string>() + "/result", "", 500);
    EXPECT_EQ(r["error"], "boom");
  });
}

TEST_F(Routes, StartValidationAndUnknownIds) {
  run([&]() -> Awaitable<void> {
    // An empty body, an empty list, a string in place of the list and a JSON null get the same
    // refusal. None of them may leave a job record behind, which is checked after the loop.
    for (std::string body : {"", R"({"sheets": []})", R"({"sheets": "x"})", "null"}) {
      Json r = co_await call_json("POST", "/api/gcode-job/start", body, 400);
      EXPECT_EQ(r, (Json{{"error", "No sheets provided"}}));
    }
    EXPECT_TRUE(_gcode_job_state().jobs.empty());
    Json nf = co_await call_json("GET", "/api/gcode-job/0123456789abcdef0123456789abcdef/status", "", 404);
    EXPECT_EQ(nf, (Json{{"error", "Job not found"}}));
    // "ABC" does not fit the id pattern of the route, so the router itself answers 404. The
    // missing "Job not found" text shows that the job handler was not reached, unlike for the
    // well-formed but unknown id above.
    http::Response upper = co_await call("GET", "/api/gcode-job/ABC/status");
    EXPECT_EQ(upper.status, 404);
    EXPECT_EQ(upper.body.find("Job not found"), std::string::npos);
    http::Response get_prepare = co_await call("GET", "/api/prepare");
    // The path is known and only the method is wrong, which gives 405 and not 404.
    EXPECT_EQ(get_prepare.status, 405);
  });
}

TEST_F(Routes, FinishedRecordsAreCapped) {
  _set_gcode_job_endpoint([](const Json&, const cancel::Token&) { return GcodeReply{200, Json{{"sheets", Json::array()}}}; });
  run([&]() -> Awaitable<void> {
    std::string first, last;
    // Goes three records past the cap. Waiting for each job fixes the order in which they finish,
    // so the first one started is among the three that must be dropped.
    for (size_t i = 0; i < kFinishedJobsKept + 3; ++i) {
      last = (co_await call_json("POST", "/api/gcode-job/start", sheets_body))["job_id"];
      if (i == 0) first = last;
      co_await poll(last, [](const Json& s) { return s["status"] == "completed"; });
    }
    co_await call_json("GET", "/api/gcode-job/" + first + "/status", "", 404);
    co_await call_json("GET", "/api/gcode-job/" + last + "/status");
    EXPECT_EQ(_gcode_job_state().jobs.size(), kFinishedJobsKept);
  });
}

// Cancelling a running job reaches inside its generation through the job's token; the stop
// that ends the generation records the job as cancelled, never as failed or running on.
TEST_F(Routes, CancelStopsTheRunningGeneration) {
  // Set on the job's thread and read on the loop, hence atomic.
  std::atomic<bool> started{false};
  _set_gcode_job_endpoint([&](const Json&, const cancel::Token& stop) -> GcodeReply {
    started = true;
    // A generation between two of its checks, for as long as nobody stops it.
    EXPECT_TRUE(testkit::wait_for([&] { return stop.stop_requested(); }, std::chrono::seconds(60)));
    // Turns the stop into an exception that ends the run. The reply after it is reached only when
    // no stop was asked for, and its sheets would then show up as a saved result.
    stop.throw_if_stopped();
    return GcodeReply{200, Json{{"sheets", Json::array({Json{{"gcode", "G0"}}})}}};
  });
  run([&]() -> Awaitable<void> {
    std::string id = (co_await call_json("POST", "/api/gcode-job/start", sheets_body))["job_id"];
    while (!started) co_await async::sleep_for(std::chrono::milliseconds(5));
    // Sent only once the endpoint has been entered. Earlier, the job might be cancelled before its
    // generation began, and the way through the token would not be tried.
    co_await call_json("POST", "/api/gcode-job/" + id + "/cancel");
    // Waits for the job to leave "cancelling" and not for "cancelled" itself, so an end as failed
    // is reported at once by the next check.
    Json s = co_await poll(id, [](const Json& s) { return s["status"] != "cancelling"; });
    EXPECT_EQ(s["status"], "cancelled");
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_FALSE(fs::exists(project_store::parts_dir() / "gcode_result.json"));
  });
}

// Waiting and running jobs are capped in number and in the bytes of their requests; a start
// beyond a cap is refused with the group's error shape, and a finished job frees its share.
TEST_F(Routes, QueueCapsRefuseNewJobs) {
  GcodeJobLimits limits;
  // With two jobs and 100 bytes allowed, the bodies below hit the limits one after the other: the
  // size of a single request, the bytes of the pending jobs together, and their number.
  limits.max_pending_jobs = 2;
  limits.max_pending_bytes = 100;
  _set_gcode_job_limits(limits);
  Gate gate;
  _set_gcode_job_endpoint([&](const Json&, const cancel::Token&) {
    gate.wait(1);
    return GcodeReply{200, Json{{"sheets", Json::array()}}};
  });
  run([&]() -> Awaitable<void> {
    // The name gives its length: 43 bytes. Two of them make 86 and fit, so the second accepted job
    // fills the count without reaching the byte limit.
    const std::string body43 = R"({"sheets": ["<svg/>"], "pad": "0123456789"})";
    std::string first = (co_await call_json("POST", "/api/gcode-job/start", body43))["job_id"];
    std::string big = R"({"sheets": ["<svg/>"], "pad": ")" + std::string(100, 'x') + R"("})";
    // 133 bytes are more than the whole limit, so this request could not fit even with nothing
    // pending. It gets 413, where the refusals that depend on other jobs get 429.
    Json too_large = co_await call_json("POST", "/api/gcode-job/start", big, 413);
    EXPECT_EQ(too_large.size(), 1u);
    EXPECT_NE(too_large["error"].get<std::string>().find("too large"), std::string::npos);
    // Padded with spaces to 58 bytes: 43 + 58 = 101, one over the limit. The raw length of the
    // request counts, so blanks that mean nothing in JSON count too.
    Json over_bytes = co_await call_json("POST", "/api/gcode-job/start", body43 + std::string(15, ' '), 429);
    EXPECT_NE(over_bytes["error"].get<std::string>().find("too much data"), std::string::npos);
    co_await call_json("POST", "/api/gcode-job/start", body43);
    // Both limits are passed here, as 86 + 22 = 108 bytes and this would be a third job. The
    // expected message is the one about the number of jobs, so the count is checked before the
    // bytes.
    http::Response full = co_await call("POST", "/api/gcode-job/start", sheets_body);
    EXPECT_EQ(full.status, 429);
    EXPECT_NE(Json::parse(full.body)["error"].get<std::string>().find("Too many G-code jobs"), std::string::npos);
    EXPECT_TRUE(full.headers.contains("Retry-After"));
    EXPECT_EQ(_gcode_job_state().jobs.size(), 2u);  // refusals leave no record
    gate.open();
    co_await poll(first, [](const Json& s) { return s["status"] == "completed"; });
    // With the first job finished its 43 bytes and its place are free. Even if the second is still
    // pending, 43 + 22 = 65 bytes and two jobs fit.
    std::string again = (co_await call_json("POST", "/api/gcode-job/start", sheets_body))["job_id"];
    co_await poll(again, [](const Json& s) { return s["status"] == "completed"; });
  });
}

// POST /api/gcode runs on the request's stop token: once the client has gone the run ends
// with the stop (the server drops the connection), no reply is made and nothing is saved.
TEST_F(Routes, GenerationStopsWhenTheClientLeaves) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 2000 2000\">";
  // Lays 3000 small squares in rows of 100 at a pitch of 20: the last one, i = 2999, starts at x
  // 1980, y 580, inside the 2000 wide frame. Three such sheets give the generation enough work to
  // be still running when the stop arrives.
  for (int i = 0; i < 3000; ++i)
    svg += "<path d=\"M" + std::to_string(20 * (i % 100)) + " " + std::to_string(20 * (i / 100)) +
           " h10 v10 h-10 Z\" class=\"engrave\"/>";
  svg += "</svg>";
  const std::string body = Json{{"sheets", Json::array({svg, svg, svg})}}.dump();
  run([&]() -> Awaitable<void> {
    // Stands in for the client's connection: its token goes into the request, and asking it to
    // stop is what a dropped connection amounts to.
    cancel::Source client;
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = "/api/gcode";
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    req.headers.set("Content-Type", "application/json");
    req.stop = client.token();
    // One of the two must become true. The waiting loop below watches them, which also keeps these
    // locals alive until the spawned coroutine has ended.
    bool answered = false, stopped = false;
    auto request = [&]() -> Awaitable<void> {  // named: the coroutine reads its captures
      try {
        co_await server_->dispatch(req);
        answered = true;
      } catch (const cancel::Stopped&) {
        stopped = true;
      }
    };
    async::spawn(request());
    co_await async::sleep_for(std::chrono::milliseconds(0));  // lets the handler start
    client.request_stop();
    while (!answered && !stopped) co_await async::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(fs::exists(project_store::parts_dir() / "gcode_result.json"));
  });
}

// Every writer of the stored G-code result (the generation's own save, a finished job's save,
// the clear) waits for the project lock, so a project load never swaps the folder beneath it.
TEST_F(Routes, GcodeResultWritersWaitForTheProjectLock) {
  _set_gcode_job_endpoint([](const Json&, const cancel::Token&) {
    return GcodeReply{200, Json{{"sheets", Json::array({Json{{"gcode", "G0 X1\n"}, {"name", "J"}}})}}};
  });
  const std::string sheet = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 20 20\"><path d=\"M2 2 h10 v10 h-10 Z\"/></svg>";
  const std::string body = Json{{"sheets", Json::array({sheet})}}.dump();
  run([&]() -> Awaitable<void> {
    async::AsyncMutex& lock = part_import::part_files_mutex();
    // Watched directly on disk, because a route's reply alone would not show that a job had
    // written the file early.
    const fs::path result = project_store::parts_dir() / "gcode_result.json";
    // Arguments, not captures: the coroutine outlives the lambda object.
    auto request = [](auto* self, std::string m, std::string path, std::string b, bool* flag) -> Awaitable<void> {
      co_await self->call_json(m, path, b);
      *flag = true;
    };
    // Nothing may land while the lock is held: watched for a while (never long enough to
    // fail correct code).
    auto held_out = [&](const std::function<bool()>& landed) -> Awaitable<bool> {
      // Looks 100 times, 10 ms apart, so for about a second. It gives false as soon as something
      // landed and true when the whole time passed quietly.
      for (int i = 0; i < 100; ++i) {
        if (landed()) co_return false;
        co_await async::sleep_for(std::chrono::milliseconds(10));
      }
      co_return true;
    };
    // The test plays the part of a project load and holds the lock itself. If it is already taken
    // the test must leave here, or it would later release a lock it does not own.
    if (!lock.try_lock()) {
      ADD_FAILURE() << "the project lock is held";
      co_return;
    }
    bool generated = false;
    async::Task gen = async::spawn(request(this, "POST", "/api/gcode", body, &generated));
    // The start route answers while the lock is held, so starting a job does not wait for it.
    // Otherwise this call would hang, as the lock is released further down in the same coroutine.
    Json job = co_await call_json("POST", "/api/gcode-job/start", body);
    // Two writers are now waiting, the direct generation and the job. The file must not appear
    // from either, and the direct request must not have been answered.
    EXPECT_TRUE(co_await held_out([&] { return generated || fs::exists(result); })) << "saved under the lock";
    lock.unlock();
    co_await gen.wait();
    EXPECT_TRUE(generated);
    Json done = co_await poll(job["job_id"], [](const Json& s) { return s["status"] == "completed"; });
    EXPECT_EQ(done["status"], "completed");
    EXPECT_TRUE(fs::exists(result));

    if (!lock.try_lock()) {
      ADD_FAILURE() << "the project lock is held";
      co_return;
    }
    bool cleared = false;
    async::Task clear = async::spawn(request(this, "DELETE", "/api/gcode-result", "", &cleared));
    // The condition is turned round for the clear: the file saved above has to stay until the lock
    // is free.
    EXPECT_TRUE(co_await held_out([&] { return cleared || !fs::exists(result); })) << "cleared under the lock";
    lock.unlock();
    co_await clear.wait();
    EXPECT_FALSE(fs::exists(result));
  });
}

TEST(FontTable, FamiliesAndFilesInOrder) {
  std::string families;
  size_t files = 0;
  // The joined names are compared in the table's own order, so `Json` has to keep its keys as
  // inserted; sorted by name, "JetBrains Mono" would come before "Roboto Mono".
  for (const auto& [k, v] : TEXT_ENGRAVE_FONT_LIBRARY.items()) {
    families += k + ";";
    files += v.size();
  }
  EXPECT_EQ(families, "Inter;Roboto Mono;JetBrains Mono;Playfair Display;Pacifico;Oswald;");
  EXPECT_EQ(files, 19u);
  EXPECT_EQ(TEXT_ENGRAVE_FONT_LIBRARY["Oswald"][1], "Oswald-Bold.ttf");
}

TEST(JobRecords, PublicViewAndTime) {
  EXPECT_EQ(_job_public_view(nullptr), Json::object());
  GcodeJobRecord r;
  // A record with gaps: `id` comes out as `job_id`, the payload is left out, null message and
  // count become "" and 0, the whole number 0 becomes 0.0, and absent fields get their defaults.
  // Comparing the dumped text fixes the key order and number form as well.
  r.fields = {{"id", "ab"}, {"payload", {{"x", 1}}}, {"progress_pct", 0}, {"message", nullptr}, {"result_count", nullptr}};
  Json v = _job_public_view(&r);
  EXPECT_EQ(v.dump(), R"({"job_id":"ab","status":null,"progress_pct":0.0,"message":"","cancel_requested":false,"error":null,"created_at":null,"started_at":null,"finished_at":null,"result_count":0})");
  std::string t = _job_now_iso();
  // Twenty characters leave room for whole seconds and no fraction: ten for the date, "T", eight
  // for the time and "Z".
  EXPECT_EQ(t.size(), 20u);
  EXPECT_EQ(t.back(), 'Z');
  EXPECT_EQ(t[10], 'T');
}

TEST_F(Routes, NestingSheetsRoundTrip) {
  run([&]() -> Awaitable<void> {
    Json bad = co_await call_json("POST", "/api/nesting-sheets", R"({"sheets": {}})", 400);
    EXPECT_EQ(bad["error"], "Invalid payload: sheets must be a list");
    Json bad_meta = co_await call_json("POST", "/api/nesting-sheets", R"({"sheets": [], "sheet_meta": {}})", 400);
    EXPECT_EQ(bad_meta["error"], "Invalid payload: sheet_meta must be a list");
    Json saved = co_await call_json("POST", "/api/nesting-sheets",
                                    R"({"sheets": ["<svg>a</svg>", "   ", {"svg": "<svg>c</svg>"}, 5],
                                        "sheet_meta": [{"name": "Lid", "file": "x.svg", "offcut_mode": "individual"}]})");
    // Two of the four entries count: the blank text and the number 5 are dropped, while a plain
    // string and an object with `svg` are both accepted.
    EXPECT_EQ(saved, (Json{{"ok", true}, {"count", 2}}));
    Json got = co_await call_json("GET", "/api/nesting-sheets");
    EXPECT_EQ(got["sheets"].size(), 2u);
    // gtest's ASSERT macros leave with a plain `return`, which a coroutine does not allow. Hence a
    // non-fatal check followed by `co_return` before the elements are read.
    if (got["sheets"].size() != 2) co_return;
    EXPECT_EQ(got["sheets"][0]["name"], "Lid");
    // The stored file name is made by the save; the "x.svg" sent in the metadata is not used.
    EXPECT_EQ(got["sheets"][0]["file"], "sheet_0.svg");
    EXPECT_EQ(got["sheets"][0]["offcut_mode"], "individual");
    // The number comes from the place in the request: the third entry is "Sheet 3" although it is
    // the second one kept, and it has no metadata to name it.
    EXPECT_EQ(got["sheets"][1]["name"], "Sheet 3");
    EXPECT_EQ(got["sheets"][1]["toolpath_svg"], "<svg>c</svg>");
    {
      auto v1_ = co_await call_json("DELETE", "/api/nesting-sheets");
      EXPECT_EQ(v1_, (Json{{"ok", true}}));
    }
    {
      auto v2_ = co_await call_json("GET", "/api/nesting-sheets");
      EXPECT_EQ(v2_, (Json{{"sheets", Json::array()}}));
    }
  });
}

// A layout's record of its parts on a seeded random project: each placed part as its input
// recorded it, else as the list holds it now, in the order of a plain walk of both (list
// order, then the recorded ones by key). Lists repeat ids and hold records without one.
TEST_F(Routes, ALayoutRecordsEachPlacedPartOnceFromItsInputOrTheList) {
  const fs::path parts_dir = project_store::parts_dir();
  fs::create_directories(parts_dir);
  // Fixed seeds make a failing list repeatable, and the seed is printed with the failure.
  for (unsigned seed : {1u, 7u, 42u}) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1 from the raw generator output. The standard fixes that sequence for
    // `mt19937` but not the results of its distributions, so the lists are the same with every
    // standard library.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int keys = 40 + pick(40);
    Json list = Json::array(), recorded = Json::object();
    std::set<std::string> placed;
    // Twice as many records as keys, so ids must repeat. Each record has a file of its own with
    // different content, which shows which of the records with one id was used.
    for (int i = 0; i < keys * 2; ++i) {
      const std::string key = "p" + std::to_string(pick(keys));
      const std::string file = key + "_" + std::to_string(i) + ".svg";
      std::ofstream(parts_dir / file) << "<svg>" << i << "</svg>";
      Json rec = {{"filename", file}, {"quantity", 1 + pick(3)}, {"grain_locked", pick(2) == 1}};
      if (pick(8) != 0) rec["id"] = key;  // else keyed by its file
      list.push_back(rec);
    }
    // Runs ten keys past those the list can hold, so some placed parts are in neither the list nor
    // the record.
    for (int k = 0; k < keys + 10; ++k) {  // some keys nowhere
      const std::string key = "p" + std::to_string(k);
      if (pick(2)) placed.insert(key);
      if (pick(3) == 0 && !recorded.contains(key)) recorded[key] = Json{{"name", key}, {"digest", std::to_string(k)}};
    }
    for (const auto& rec : list)
      if (!rec.contains("id") && pick(2)) placed.insert(rec["filename"].get<std::string>());

    // The reference result is built the simple way: digests from the list for placed keys without
    // a record, then the recorded entries added behind them in the set's order.
    std::set<std::string> unrecorded;
    for (const auto& key : placed)
      if (!recorded.contains(key)) unrecorded.insert(key);
    Json expected = part_persistence::part_digests(list, unrecorded);
    for (const auto& key : placed)
      if (recorded.contains(key)) expected[key] = recorded[key];

    const Json got = _layout_parts(placed, recorded, list);
    // Compares text and not values, so that the order of the entries counts too. The size check
    // after it keeps two empty results from passing as agreement.
    EXPECT_EQ(got.dump(), expected.dump()) << "seed " << seed;
    EXPECT_GT(got.size(), 10u) << "seed " << seed;
  }
  // A record that is no object records the list's parts alone.
  const Json got = _layout_parts({"x"}, Json::array({"x"}), Json::array());
  EXPECT_EQ(got, Json::object());
}

// A save whose list of sheets would pass the cap its reader keeps is refused (413) and the
// stored result stays as it was, its metadata with it.
TEST_F(Routes, ANestingSaveWhoseListPassesItsCapIsRefused) {
  run([&]() -> Awaitable<void> {
    co_await call_json("POST", "/api/nesting-sheets", R"({"sheets": ["<svg>a</svg>"], "sheet_meta": [{"name": "Lid"}]})");
    const Json before = co_await call_json("GET", "/api/nesting-sheets");
    Json big = Json::object();
    big["sheets"] = Json::array({"<svg>b</svg>"});
    // The note alone is as long as the cap, so the list written around it is certain to be longer.
    big["sheet_meta"] = Json::array({{{"notes", std::string(project_store::kNestingListCap, 'n')}}});
    const Json refused = co_await call_json("POST", "/api/nesting-sheets", big.dump(), 413);
    EXPECT_EQ(refused, (Json{{"error", "Sheet metadata too large (limit 64 MiB): the saved sheets were not changed"}}));
    const Json after = co_await call_json("GET", "/api/nesting-sheets");
    // Compares the whole reply, so both the old sheet text and its name "Lid" must have survived
    // the refused save.
    EXPECT_EQ(after, before);
    EXPECT_EQ(before["sheets"][0]["name"], "Lid");
  });
}

// A sheet file that cannot be removed fails the clear, which keeps the empty list so that
// no read offers the sheet; a file mounted over it stands for one, in a private mount
// namespace. Once it can go, a clear removes it and the list.
TEST(NestingClear, RunsInAPrivateMountNamespace) {
  // The variable is set for the inner run, so this test cannot start itself again from there.
  if (std::getenv("TV_MOUNTNS")) GTEST_SKIP() << "inner run";
  // Tries out whether this system lets an ordinary user create the namespaces. Where it does not,
  // the test is skipped and not failed.
  if (std::system("unshare -rm /bin/true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
  // Resolved here, in the test process: inside the shell command `/proc/self` would mean another
  // process.
  const std::string self = fs::read_symlink("/proc/self/exe");
  // `-r` maps the user to root, which the mount needs, and `-m` keeps the mount out of the
  // system's own table. The filter must match the inner test's name exactly, because a filter that
  // selects no test can still end with exit code 0.
  const std::string cmd = "TV_MOUNTNS=1 unshare -rm '" + self + "' --gtest_filter=Routes.AClearThatCannotRemoveASheetKeepsTheEmptyList";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Routes, AClearThatCannotRemoveASheetKeepsTheEmptyList) {
  if (!std::getenv("TV_MOUNTNS")) GTEST_SKIP() << "runs inside unshare -rm";
  const fs::path sheets = dir_ / "active" / "nesting" / "result_sheets";
  const fs::path meta = dir_ / "active" / "nesting" / "result_meta.json";
  const fs::path pin = dir_ / "pin.svg";
  std::ofstream(pin) << "<svg>pinned</svg>";
  run([&]() -> Awaitable<void> {
    co_await call_json("POST", "/api/nesting-sheets", R"({"sheets": ["<svg>a</svg>", "<svg>b</svg>"]})");
    // A file that is a mount point cannot be unlinked from inside that mount namespace, even by
    // root, where taking away permissions would not stop root. `sheet_0.svg` stays removable, so
    // the clear succeeds in part.
    if (::mount(pin.c_str(), (sheets / "sheet_1.svg").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "bind mount refused";
      co_return;
    }
    http::Response failed = co_await call("DELETE", "/api/nesting-sheets");
    EXPECT_EQ(failed.status, 500) << failed.body;
    const Json offered = co_await call_json("GET", "/api/nesting-sheets");
    EXPECT_EQ(offered, (Json{{"sheets", Json::array()}}));
    std::ifstream in(meta);
    // The list is emptied but kept after the failed clear. With it gone or unchanged, a later read
    // could offer the sheet that is still on disk.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
    EXPECT_FALSE(fs::exists(sheets / "sheet_0.svg"));
    ::umount2((sheets / "sheet_1.svg").c_str(), MNT_DETACH);
    // With the mount gone, the repeated clear finishes the work: it removes the sheet left behind
    // and then the empty list too.
    const Json cleared = co_await call_json("DELETE", "/api/nesting-sheets");
    EXPECT_EQ(cleared, (Json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(meta));
    EXPECT_TRUE(fs::is_empty(sheets));
  });
}

// Replies of the stored sheets hold the reply budget from before they are built: asked for
// side by side, only as many are built as the budget holds, the rest are refused at once
// (503), and a reply that is gone gives its share back.
TEST_F(Routes, NestingSheetRepliesReserveTheBudgetBeforeTheyAreBuilt) {
  server_->options().max_reply_bytes = 5u << 20;
  run([&]() -> Awaitable<void> {
    const std::string sheet = "<svg>" + std::string(1u << 20, 'p') + "</svg>";
    Json sheets = Json::object();
    sheets["sheets"] = Json::array({sheet, sheet});
    co_await call_json("POST", "/api/nesting-sheets", sheets.dump());
    // Sized before the tasks start, because each task holds a reference to its element and a
    // growing vector would move them.
    std::vector<std::optional<http::Response>> replies(6);
    std::vector<async::Task> tasks;
    for (auto& r : replies) tasks.push_back(async::spawn(get_into(r)));
    for (auto& t : tasks) co_await t.wait();
    int built = 0, refused = 0;
    for (const auto& r : replies) {
      // An empty slot means the call threw. It counts neither as built nor as refused, so the
      // totals below would reveal it.
      if (!r) continue;
      built += r->status == 200;
      if (r->status == 503) {
        ++refused;
        EXPECT_EQ(Json::parse(r->body), (Json{{"error", "Server busy: too many reply bytes in flight"}}));
        EXPECT_EQ(r->headers.get_or("Retry-After"), "1");
      }
    }
    // A reply needs a little over 2 MiB: two fit into 5 MiB and a third would pass 6. The finished
    // replies are still held in `replies`, so their shares stay taken while the others ask.
    EXPECT_EQ(built, 2);  // 2 MB each of the 5 MiB
    EXPECT_EQ(refused, 4);
    // Destroying the replies returns their shares; without that the request after it would be
    // refused as well.
    replies.clear();
    http::Response again = co_await call("GET", "/api/nesting-sheets");
    EXPECT_EQ(again.status, 200);
  });
}

// The nesting result's writers wait for the project lock, which a project load holds while
// it swaps `active`: released, the lock passes straight to the waiting writer.
TEST_F(Routes, NestingSheetWritersWaitForTheProjectLock) {
  run([&]() -> Awaitable<void> {
    async::AsyncMutex& lock = part_import::part_files_mutex();
    const fs::path meta = dir_ / "active" / "nesting" / "result_meta.json";
    // The order matters: POST leaves the list that DELETE then has to find and remove.
    for (const auto& [method, body] : {std::pair<std::string, std::string>{"POST", sheets_body}, {"DELETE", ""}}) {
      if (!lock.try_lock()) {
        ADD_FAILURE() << "the project lock is held";
        co_return;
      }
      bool done = false;
      // Arguments, not captures: the coroutine outlives the lambda object.
      auto request = [](auto* self, std::string m, std::string b, bool* flag) -> Awaitable<void> {
        co_await self->call_json(m, "/api/nesting-sheets", b);
        *flag = true;
      };
      async::Task t = async::spawn(request(this, method, body, &done));
      // Gives the loop up to 50 turns, enough for the request to reach the lock; it ends early if
      // the writer wrongly gets through.
      for (int i = 0; i < 50 && !done; ++i) co_await async::sleep_for(std::chrono::milliseconds(0));
      EXPECT_FALSE(done) << method;
      // For POST the list must not exist yet, and for DELETE the one written in the round before
      // must still be there.
      EXPECT_EQ(fs::exists(meta), method == "DELETE") << method << ": nothing written under the lock";
      lock.unlock();
      // Nothing is awaited between the unlock and this check, so the lock can be held only because
      // it was handed to a waiting writer. This tells a writer queued on the lock from one that
      // was merely slow.
      EXPECT_TRUE(lock.locked()) << method << " was waiting for the lock";
      co_await t.wait();
      EXPECT_TRUE(done) << method;
      EXPECT_EQ(fs::exists(meta), method == "POST") << method;
    }
  });
}

TEST_F(Routes, GcodeResultRoundTrip) {
  run([&]() -> Awaitable<void> {
    {
      auto v3_ = co_await call_json("GET", "/api/gcode-result");
      EXPECT_EQ(v3_, (Json{{"sheets", Json::array()}}));
    }
    co_await call_json("POST", "/api/gcode-result", "", 400);
    Json saved = co_await call_json(
        "POST", "/api/gcode-result",
        R"({"sheets": [{"gcode": "G0\n", "name": ""}, "x", {"gcode": "  "}, {"gcode": "G1", "_autoEngrave": 1, "error": "e"}]})");
    // Of four entries the text "x" and the blank program are dropped. As with nesting sheets, the
    // default name follows the place in the request, so the last one becomes "Sheet 4"; its
    // `error` is not stored and the 1 in `_autoEngrave` becomes true.
    EXPECT_EQ(saved, (Json{{"ok", true}, {"count", 2}}));
    Json got = co_await call_json("GET", "/api/gcode-result");
    EXPECT_EQ(got["sheets"].dump(),
              R"([{"gcode":"G0\n","toolpath_svg":"","name":"Sheet 1"},{"gcode":"G1","toolpath_svg":"","name":"Sheet 4","_autoEngrave":true}])");
    {
      auto v4_ = co_await call_json("DELETE", "/api/gcode-result");
      EXPECT_EQ(v4_, (Json{{"ok", true}}));
    }
    {
      // Clearing again with nothing stored is still a success.
      auto v5_ = co_await call_json("DELETE", "/api/gcode-result");
      EXPECT_EQ(v5_, (Json{{"ok", true}}));
    }
    {
      auto v6_ = co_await call_json("GET", "/api/gcode-result");
      EXPECT_EQ(v6_, (Json{{"sheets", Json::array()}}));
    }
  });
}

// Stored results run to tens of megabytes: while one is read, the loop answers other requests.
TEST_F(Routes, StoredResultsAreReadOffTheLoop) {
  // A route that touches no file, so its answer depends on the loop alone.
  server_->get("/health", "health", [](http::Request&) -> Awaitable<http::Response> { co_return http::Response::empty(); });
  const fs::path active = dir_ / "active";
  struct Case {
    const char* route;
    fs::path file;
    std::string content;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"/api/gcode-result", active / "parts" / "gcode_result.json", R"([{"gcode":"G0\n","toolpath_svg":"","name":"A"}])",
       Json{{"sheets", {{{"gcode", "G0\n"}, {"toolpath_svg", ""}, {"name", "A"}}}}}},
      {"/api/nesting-sheets", active / "nesting" / "result_meta.json", R"([{"name": "A", "file": "sheet_0.svg"}])",
       Json{{"sheets", {{{"name", "A"}, {"file", "sheet_0.svg"}, {"toolpath_svg", "<svg>a</svg>"}}}}}},
  };
  fs::create_directories(active / "nesting" / "result_sheets");
  std::ofstream(active / "nesting" / "result_sheets" / "sheet_0.svg") << "<svg>a</svg>";
  for (const Case& c : cases) {
    // Puts a pipe in the place of the stored file, so the reader gets no content until the test
    // releases it.
    testkit::HeldPipe pipe(c.file, c.content);
    run([&]() -> Awaitable<void> {
      std::optional<http::Response> big;
      auto read_big = [&]() -> Awaitable<void> { big = co_await call("GET", c.route); };
      async::Task task = async::spawn(read_big(), "big read");
      // The health request must come after the reader has opened the file. Sent earlier, it could
      // be answered before the read began and would prove nothing.
      EXPECT_TRUE(co_await pipe.reader_opened()) << c.route << ": the file was never opened";
      http::Response health = co_await call("GET", "/health");
      EXPECT_EQ(health.status, 204);
      pipe.release();
      co_await task.wait();
      EXPECT_TRUE(big && big->status == 200) << c.route;
      if (big) EXPECT_EQ(Json::parse(big->body), c.reply) << c.route;
    });
    EXPECT_FALSE(pipe.held_loop()) << c.route << ": the loop waited for the file";
  }
}

std::vector<std::pair<std::string, std::string>> unzip(const std::string& bytes) {
  zip_error_t err;
  // The 0 tells libzip not to free the buffer. It is not copied either, so `bytes` has to outlive
  // the archive, which is closed before the function returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::vector<std::pair<std::string, std::string>> out;
  // Data that is no archive gives an empty list, which then fails the callers' checks on the
  // number of entries.
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  zip_close(za);
  return out;
}

TEST_F(Routes, Downloads) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><path d=\"M0 0 L5 0 L5 5 Z\"/></svg>";
  run([&]() -> Awaitable<void> {
    for (const char* path : {"/api/download-zip", "/api/download-svg"}) {
      Json r = co_await call_json("POST", path, "{}", 400);
      EXPECT_EQ(r["error"], "No sheets provided");
    }
    {
      auto v7_ = (co_await call_json("POST", "/api/download-zip", R"({"sheets": [""]})", 400))["error"];
      EXPECT_EQ(v7_, "First sheet is empty or None");
    }
    {
      auto v8_ = (co_await call_json("POST", "/api/download-svg", R"({"sheets": [null]})", 400))["error"];
      EXPECT_EQ(v8_, "First sheet is empty");
    }
    // A single sheet is sent as the drawing itself and not inside an archive, with its non-ASCII
    // text unchanged.
    Json one = {{"sheets", Json::array({"<svg>é</svg>"})}};
    http::Response s1 = co_await call("POST", "/api/download-svg", one.dump());
    EXPECT_EQ(s1.body, "<svg>é</svg>");
    EXPECT_EQ(s1.content_type(), "image/svg+xml");
    EXPECT_EQ(s1.headers.get_or("Content-Disposition"), "attachment; filename=\"Nesting_Sheet.svg\"");
    Json one_dxf = {{"sheets", Json::array({svg})}, {"unit", "in"}};
    http::Response d1 = co_await call("POST", "/api/download-zip", one_dxf.dump());
    EXPECT_EQ(d1.content_type(), "application/dxf");
    EXPECT_NE(d1.body.find("$INSUNITS"), std::string::npos);
    Json two = {{"sheets", Json::array({svg, nullptr})}, {"filename", "Plate"}};
    http::Response z = co_await call("POST", "/api/download-zip", two.dump());
    EXPECT_EQ(z.content_type(), "application/zip");
    EXPECT_EQ(z.headers.get_or("Content-Disposition"), "attachment; filename=\"Plate.zip\"");
    auto entries = unzip(z.body);
    EXPECT_EQ(entries.size(), 2u);
    if (entries.size() != 2) co_return;
    EXPECT_EQ(entries[0].first, "Plate_1.dxf");
    // A sheet the exporter cannot read is named with its reason, never an empty drawing.
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"Error_Sheet_2.txt",
                                                               "Failed to convert: the sheet is not SVG text"}));
    // The error note takes the place of the sheet that failed: the good second sheet is still
    // "Plate_2" and not moved up to 1.
    Json broken = {{"sheets", Json::array({"<svg><notclosed", svg})}, {"filename", "Plate"}};
    auto be = unzip((co_await call("POST", "/api/download-zip", broken.dump())).body);
    EXPECT_EQ(be.size(), 2u);
    if (be.size() != 2) co_return;
    EXPECT_EQ(be[0].first, "Error_Sheet_1.txt");
    // `rfind` with position 0 tests for a prefix, because the parser's own detail follows the
    // bracket.
    EXPECT_EQ(be[0].second.rfind("Failed to convert: the sheet is not well-formed SVG (", 0), 0u) << be[0].second;
    EXPECT_EQ(be[1].first, "Plate_2.dxf");
    EXPECT_FALSE(be[1].second.empty());
    Json one_broken = {{"sheets", Json::array({"<svg><notclosed"})}};
    // With one sheet there is no archive to put a note into, so the same fault becomes a 400
    // reply.
    Json err = co_await call_json("POST", "/api/download-zip", one_broken.dump(), 400);
    EXPECT_EQ(err["error"].get<std::string>().rfind("Failed to convert SVG to DXF: the sheet is not well-formed SVG", 0), 0u)
        << err.dump();
    // Names from the request cannot break the header or leave the archive folder.
    Json evil = {{"sheets", Json::array({"<svg/>", "<svg/>", "<svg/>"})}, {"filename", "../a\"b\r\n/c"}};
    http::Response zs = co_await call("POST", "/api/download-svg", evil.dump());
    // Dots, slashes, the quote and the line break are removed, which leaves "abc" from the name
    // sent. The same cleaned name is used for the entries inside the archive.
    EXPECT_EQ(zs.headers.get_or("Content-Disposition"), "attachment; filename=\"abc.zip\"");
    auto names = unzip(zs.body);
    EXPECT_EQ(names.size(), 3u);
    if (names.size() != 3) co_return;
    EXPECT_EQ(names[2].first, "abc_3.svg");
  });
  // Nothing is left of ".." after cleaning, so the default name steps in; an ordinary name with a
  // space is kept as it is.
  EXPECT_EQ(_safe_download_name(".."), "Nesting_Sheet");
  EXPECT_EQ(_safe_download_name("Plate 1"), "Plate 1");
}

TEST_F(Routes, PrepareHandOff) {
  run([&]() -> Awaitable<void> {
    {
      // Without an installed hook the route answers 501. This has to come before the hook is set
      // below.
      auto v9_ = (co_await call("POST", "/api/prepare", "{}")).status;
      EXPECT_EQ(v9_, 501);
    }
    Json seen;
    set_prepare_nesting_input([&](http::Request&, const Json& payload) -> Awaitable<Json> {
      seen = payload;
      // The request with a null body is expected to end here, so the route hands null on as an
      // empty object. This exception type carries a message for the client and gives 400, while
      // other exceptions give 500 with a prefix.
      if (payload.is_object() && payload.empty()) throw NestPrepareError("No valid parts available to assemble the nesting input.");
      if (!payload.is_object()) throw std::runtime_error("'list' object has no attribute 'get'");
      co_return Json{{"nesting_input_id", "id-1"}, {"sheet_width", 600}};
    });
    Json empty = co_await call_json("POST", "/api/prepare", "null", 400);
    EXPECT_EQ(empty, (Json{{"error", "No valid parts available to assemble the nesting input."}}));
    Json list = co_await call_json("POST", "/api/prepare", "[1]", 500);
    EXPECT_EQ(list["error"], "Failed to prepare nesting input: 'list' object has no attribute 'get'");
    Json ok = co_await call_json("POST", "/api/prepare", R"({"parts": [1]})");
    // The redirect and the success flag are added by the route, and of the hook's own fields only
    // the id is passed on: `sheet_width` does not appear.
    EXPECT_EQ(ok.dump(), R"({"success":true,"nesting_input_id":"id-1","redirect":"/nest"})");
  });
}

}  // namespace

namespace {

// Every route that wants an object body answers a value of another kind as the client's
// mistake, before it reads or copies anything, and the part list stays as it was.
TEST_F(Routes, ABodyThatIsNoObjectIsTheClientsMistake) {
  // One stored part makes a damaged list visible; an empty list could not show that something was
  // removed.
  part_persistence::save_parts(std::nullopt, Json::array({{{"id", "a"}, {"name", "A"}, {"quantity", 1}}}));
  const std::string list_before = part_persistence::load_parts().dump();
  // The routes use two wordings that differ by "the" at the start, and the table pairs each path
  // with its own.
  const std::string the = "the request body must be a JSON object";
  const std::string plain = "request body must be a JSON object";
  const std::pair<const char*, std::string> routes[] = {
      {"/api/update-part-qty", the},        {"/api/update-part-grain-lock", the}, {"/api/update-part-sheet", the},
      {"/api/update-part-scale", the},      {"/api/delete-part", the},            {"/api/update-part-raster", the},
      {"/api/update-part-vector", the},     {"/api/update-part-text", the},       {"/api/duplicate-part", the},
      {"/api/split-part", the},             {"/api/rotate-part", the},            {"/api/mirror-part-horizontal", the},
      {"/api/library/add-parts", the},      {"/api/generate-part", the},          {"/api/raster-preview", the},
      {"/api/sheet-autodetect-preview", plain}, {"/api/sheet-autodetect-add", plain},
      {"/api/autoengrave/detect-markers", plain}, {"/api/autoengrave/detect-objects", plain},
      {"/api/autoengrave/generate", plain},     {"/api/gcode", plain},
  };
  run([&]() -> Awaitable<void> {
    for (const auto& [path, message] : routes) {
      // Covers arrays, text, a number and a boolean. The array of empty objects catches a handler
      // that would go through the elements before looking at the kind of the body.
      for (const char* body : {"[1]", "[{}, {}, {}]", "\"text\"", "7", "true"}) {
        http::Response r = co_await call("POST", path, body);
        EXPECT_EQ(r.status, 400) << path << " " << body;
        EXPECT_EQ(Json::parse(r.body), Json({{"error", message}})) << path << " " << body;
      }
    }
  });
  EXPECT_EQ(part_persistence::load_parts().dump(), list_before);
}

// The same for the G-code request's settings member.
TEST_F(Routes, GcodeSettingsThatAreNoObjectAreTheClientsMistake) {
  run([&]() -> Awaitable<void> {
    for (const char* settings : {"[1]", "\"laser\"", "7", "true"}) {
      const std::string body = std::string(R"({"sheets": ["<svg/>"], "settings": )") + settings + "}";
      // The sheets are valid as a list, so the refusal can come only from `settings`.
      http::Response r = co_await call("POST", "/api/gcode", body);
      EXPECT_EQ(r.status, 400) << settings;
      EXPECT_EQ(Json::parse(r.body), Json({{"error", "settings must be a JSON object"}})) << settings;
    }
  });
}

// A sheet whose frame is written with exponents is the same sheet as one written plainly.
TEST_F(Routes, SheetSizesWithExponentsGiveTheSameProgram) {
  const std::string body = "<path d='M20 10 H80 V40 H20 Z' fill='none' stroke='#000'/></svg>";
  const std::string plain = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 200 100'>" + body;
  // Both frames mean 200 by 100: 2e2 is 200, and 1e2 or 1E+2 is 100. The first gives the size in
  // `viewBox`, the second as `width` and `height` in millimetres without a `viewBox`.
  const std::vector<std::string> sheets = {
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 2e2 1e2'>" + body,
      "<svg xmlns='http://www.w3.org/2000/svg' width='2e2mm' height='1E+2mm'>" + body,
  };
  auto request = [](const std::string& svg) { return Json{{"sheets", Json::array({svg})}}.dump(); };
  run([&]() -> Awaitable<void> {
    const Json want = co_await call_json("POST", "/api/gcode", request(plain));
    // The drawing counts y downwards and the program upwards, so the edge at y 10 on a sheet 100
    // high lands at 100 - 10 = 90. This shows that the sheet height is used, and that the programs
    // compared below are not simply empty.
    EXPECT_NE(want.dump().find("Y90"), std::string::npos) << want.dump();
    for (const auto& svg : sheets) {
      Json got = co_await call_json("POST", "/api/gcode", request(svg));
      EXPECT_EQ(got, want) << svg;
    }
  });
}

}  // namespace
