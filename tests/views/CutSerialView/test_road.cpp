// The road as the operator drives it: seeded random sequences of what an operator does (jobs
// of long and short lines, with and without dwells; Stop, a double Stop, Stop then Ctrl-X;
// pause and resume; console lines; cancel) against a fake controller that answers "?" at once
// or late and whose banner comes early, late (after what a clock would wait, before the
// link's banner wait), after the banner wait, never (some of them starting late) or
// twice, checked after every step and at the end:
// - never more than the controller's 128 bytes wait in its receive buffer;
// - no line of a stopped job reaches the controller after its reset;
// - after each stop, "M5" is the first line the controller takes once it is ready;
// - every job started once the controller is ready runs whole and in order; any other job
//   does so too or ends with a message that says why (or was stopped by the operator);
// - no job waits more than a few seconds without saying why.
// TAVOLIN_ROAD_SEEDS runs other seeds: "N" (1 to N), "A-B" or "A,B,C".
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

enum class Banner { Early, Late, Missing, Doubled, AfterTheWait };
const char* banner_name(Banner b) {
  switch (b) {
    case Banner::Early: return "early";
    case Banner::Late: return "late";
    case Banner::AfterTheWait: return "after the wait";
    case Banner::Missing: return "missing";
    case Banner::Doubled: return "doubled";
  }
  return "?";
}

struct JobRec {
  int id = 0;
  std::vector<std::string> lines;
  bool started_ready = false;  // started with the controller ready and the link idle
  bool stopped = false;        // the operator stopped or cancelled it while it ran
  std::optional<size_t> stop_mark;  // index into the fake's reset marks of the reset that stopped it
  std::string outcome;         // "[JOB:done]" / "[JOB:cancelled]", "" while it runs
  std::string reason;          // the line before a cancelled end
  bool noted = false;          // it said that it waits for the controller
};

class Road : public SerialFixture {
 protected:
  std::mt19937 rng;
  std::vector<JobRec> jobs;
  std::vector<std::string> faults;
  std::ostringstream trace;  // the steps taken, for a failing seed
  const bool verbose = std::getenv("TAVOLIN_ROAD_TRACE") != nullptr;  // also to stderr as they go
  void step(const std::string& text) {
    trace << text;
    if (verbose) std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::vector<size_t> m5_marks;  // the resets of the stops whose "M5" is still to be checked

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

  JobRec* running() {
    for (auto& j : jobs)
      if (j.outcome.empty()) return &j;
    return nullptr;
  }

  // Takes the queued event lines and gives each job end to the job that runs.
  // The reason told for the running job: the feeder puts it right before the end marker, but
  // a fleet driver's reader posts the controller's lines straight from its thread, in between.
  std::string reason_;
  void take_events() {
    for (const auto& l : drain_events()) {
      if (l.rfind("Waiting for the controller:", 0) == 0) {
        if (auto* j = running()) j->noted = true;
      }
      if (l.rfind("Job ", 0) == 0) reason_ = l;
      if (l.rfind("[JOB:", 0) == 0) {
        if (auto* j = running()) {
          j->outcome = l;
          j->reason = std::exchange(reason_, {});
        } else {
          faults.push_back("a job end without a running job: " + l);
        }
      }
    }
  }

  std::vector<std::string> make_job(int id) {
    std::vector<std::string> lines;
    const bool long_lines = chance(0.5);
    const int n = pick(3, 60);
    if (chance(0.3)) {
      lines.push_back(fmt::format("M3 S{}", 1000 + id));
      lines.push_back(fmt::format("G4 P0.{}", pick(1, 3)));
    }
    for (int i = 0; i < n; ++i) {
      if (chance(0.05)) {
        lines.push_back(fmt::format("G4 P0.0{}", pick(1, 9)));
        continue;
      }
      std::string l = fmt::format("G1 X{}.{} Y{}", id, i, pick(0, 400));
      if (long_lines) {
        l += fmt::format(" Z{:010d} F{:010d} S{:010d}", pick(0, 99), 1500, pick(0, 1000));
        l.resize(static_cast<size_t>(pick(50, 90)), '0');
      }
      lines.push_back(l);
    }
    // Each line ends with a word naming its job and place, so the controller's record tells
    // the jobs apart.
    for (size_t i = 0; i < lines.size(); ++i) lines[i] += fmt::format(" N{:03d}{:04d}", id, i);
    return lines;
  }

  // The lines of job `id` the controller took, with their places in its record.
  static std::vector<std::pair<size_t, std::string>> taken(const std::vector<std::string>& got, int id) {
    std::vector<std::pair<size_t, std::string>> out;
    const std::string tag = fmt::format(" N{:03d}", id);
    for (size_t i = 0; i < got.size(); ++i) {
      const auto at = got[i].rfind(" N");
      if (at != std::string::npos && got[i].size() == at + 9 && got[i].compare(at, 5, tag) == 0) out.emplace_back(i, got[i]);
    }
    return out;
  }

  async::Awaitable<void> start_job(csv::SerialLink& L, fake_grbl::FakeGrbl& fake, bool wait_ready) {
    if (wait_ready) {
      co_await settle(L, fake);
      if (running()) co_return;
    }
    take_events();
    if (running()) co_return;
    JobRec j;
    j.id = static_cast<int>(jobs.size()) + 1;
    j.lines = make_job(j.id);
    j.started_ready = wait_ready;
    Json lines = Json::array();
    for (const auto& l : j.lines) lines.push_back(l);
    step(fmt::format(" job{}({} lines{})", j.id, j.lines.size(), wait_ready ? ", ready" : ""));
    jobs.push_back(j);
    Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
    if (r.status != 200) {
      // The lines of the last job may still keep the machine running: a start then is refused.
      if (wait_ready || r.status != 409) faults.push_back(fmt::format("job {} refused: {} {}", j.id, r.status, r.body.dump()));
      step(" (refused)");
      jobs.pop_back();
    }
  }

  static size_t resets_received(const fake_grbl::FakeGrbl& fake) {
    const auto got = fake.received();
    return static_cast<size_t>(std::count(got.begin(), got.end(), '\x18'));
  }

  // A 0x18 of the operator's, written by `write`: the job that runs is marked with the reset
  // that stops it, the one the 0x18 began or, when it reached a controller still resetting,
  // the one under way.
  // (Callers pass a named function: g++ 12 mishandles lambda temporaries in co_await.)
  using Write = std::function<async::Awaitable<void>()>;
  async::Awaitable<void> reset_by(fake_grbl::FakeGrbl& fake, const Write& write) {
    take_events();
    JobRec* j = running();
    const size_t n = fake.resets(), x = resets_received(fake);
    co_await write();
    std::function<bool()> arrived = [&] { return resets_received(fake) > x; };
    if (!co_await eventually(arrived, 1000ms)) faults.push_back("a 0x18 never reached the controller");
    const size_t mark = fake.resets() > n ? n : n - 1;
    m5_marks.push_back(mark);
    if (!j) co_return;
    j->stopped = true;
    if (!j->stop_mark) j->stop_mark = mark;
  }
  async::Awaitable<void> stop(csv::SerialLink& L, fake_grbl::FakeGrbl& fake) {
    const Write once = [&L]() -> async::Awaitable<void> {
      csv::stop_machine(L);
      co_return;
    };
    co_await reset_by(fake, once);
  }

  // Waits until no job runs, the controller is ready and the link has read its banner.
  // A job that waits for longer than a few seconds must have said why; it is then stopped.
  async::Awaitable<void> settle(csv::SerialLink& L, fake_grbl::FakeGrbl& fake) {
    auto end = async::Clock::now() + 5s;
    for (int stops = 0;;) {
      take_events();
      bool awaiting;
      {
        std::lock_guard<std::mutex> g(L._lock);
        awaiting = L._reset_awaiting_banner;
      }
      if (!running() && !fake.resetting() && !awaiting && !L._job_running) {
        if (!csv::job_active(L)) break;
        co_await get("/api/serial/state");  // the machine still runs the last lines: renew the word
      }
      if (async::Clock::now() >= end) {
        JobRec* j = running();
        if (j && !j->noted) faults.push_back(fmt::format("job {} waited 5 s without saying why", j->id));
        if (j) faults.push_back(fmt::format("job {} stalled", j->id));
        if (++stops > 2) {
          faults.push_back("the link never settled");
          co_return;
        }
        step(" (stalled: stop)");
        co_await stop(L, fake);
        end = async::Clock::now() + 5s;
      }
      co_await async::sleep_for(5ms);
    }
    co_await async::sleep_for(30ms);  // a banner on its way is read
    take_events();
  }

  void check_step(fake_grbl::FakeGrbl& fake) {
    if (fake.overflowed()) faults.push_back(fmt::format("the receive buffer overflowed: peak {} bytes", fake.peak_unacked()));
  }

  // After a settle: the first line the controller took after each stop's reset is its M5.
  void check_m5(fake_grbl::FakeGrbl& fake) {
    const auto marks = fake.reset_marks();
    const auto got = fake.lines();
    for (const size_t k : std::exchange(m5_marks, {})) {
      if (k >= marks.size()) {
        faults.push_back("a stop's reset is missing");
      } else if (marks[k] >= got.size() || got[marks[k]] != "M5") {
        faults.push_back(fmt::format("no M5 first after the reset {} of a stop (the first line: {})", k,
                                     marks[k] < got.size() ? got[marks[k]] : std::string("none")));
      }
    }
  }

  void check_jobs(fake_grbl::FakeGrbl& fake) {
    const auto got = fake.lines();
    const auto marks = fake.reset_marks();
    for (const auto& j : jobs) {
      const auto mine = taken(got, j.id);
      std::vector<std::string> sent;
      for (const auto& [pos, l] : mine) sent.push_back(l);
      const auto& want = j.lines;
      const bool prefix = sent.size() <= want.size() && std::equal(sent.begin(), sent.end(), want.begin());
      if (!prefix) faults.push_back(fmt::format("job {}: lines out of order or repeated", j.id));
      if (j.stop_mark && *j.stop_mark < marks.size()) {
        for (const auto& [pos, l] : mine)
          if (pos >= marks[*j.stop_mark]) {
            faults.push_back(fmt::format("job {}: line \"{}\" after the reset that stopped it", j.id, l));
            break;
          }
      }
      if (j.outcome == "[JOB:done]") {
        if (sent != want) faults.push_back(fmt::format("job {} done but {} of {} lines taken", j.id, sent.size(), want.size()));
      } else if (j.outcome == "[JOB:cancelled]") {
        if (!j.stopped && j.started_ready)
          faults.push_back(fmt::format("job {} started on a ready controller was cancelled: {}", j.id, j.reason));
        else if (!j.stopped && j.reason.empty())
          faults.push_back(fmt::format("job {} cancelled without saying why", j.id));
      } else {
        faults.push_back(fmt::format("job {} never ended", j.id));
      }
    }
  }

  void run_seed(uint32_t seed) {
    rng.seed(seed);
    jobs.clear();
    faults.clear();
    trace.str({});
    m5_marks.clear();
    reason_.clear();
    csv::reset_for_tests();
    SetUp();
    const bool fleet = chance(0.3);
    if (fleet) use_fleet();
    auto& t = csv::timings();
    t.reset_banner_wait = 500ms;  // past it the link says so and waits on
    t.status_poll = 50ms;
    t.report_stale = 50ms;
    t.answer_silence = 1s;
    const auto banner = static_cast<Banner>(pick(0, 4));
    fake_grbl::Options o;
    o.reply_delay = std::chrono::microseconds(pick(0, 3000));
    o.buffer_field = chance(0.5);
    switch (banner) {
      case Banner::Early: o.reset_delay = std::chrono::milliseconds(pick(1, 40)); break;
      case Banner::Late: o.reset_delay = std::chrono::milliseconds(pick(150, 400)); break;
      case Banner::AfterTheWait: o.reset_delay = std::chrono::milliseconds(pick(600, 800)); break;
      case Banner::Missing:
        // Half of them start after what a clock would wait for a banner.
        o.reset_delay = std::chrono::milliseconds(chance(0.5) ? pick(0, 20) : pick(150, 400));
        o.reset_banner = false;
        break;
      case Banner::Doubled:
        o.reset_delay = std::chrono::milliseconds(pick(5, 30));
        o.reset_repeats = true;
        break;
    }
    // Half the controllers answer "?" late, as GRBL's main loop may; drawn apart so each seed's
    // sequence of steps stays what it was.
    std::mt19937 late(seed ^ 0x9e3779b9u);
    if (late() % 2) o.status_delay = std::chrono::milliseconds(5 + late() % 56);
    step(fmt::format("seed {}: {}, banner {}, reset {} ms, reply {} us, Bf {}, report {} ms:", seed,
                     fleet ? "fleet" : "single", banner_name(banner),
                     std::chrono::duration_cast<std::chrono::milliseconds>(o.reset_delay).count(), o.reply_delay.count(),
                     o.buffer_field, std::chrono::duration_cast<std::chrono::milliseconds>(o.status_delay).count()));
    fake_grbl::FakeGrbl fake(o);
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();  // a fleet driver's lines go nowhere without it
      co_await connect(fake);
      csv::SerialLink& L = link(fleet);
      co_await settle(L, fake);
      const int steps = pick(8, 14);
      for (int s = 0; s < steps; ++s) {
        const int what = pick(0, 9);
        switch (what) {
          case 0:
          case 1:
            co_await start_job(L, fake, true);
            break;
          case 2:
            co_await start_job(L, fake, false);
            break;
          case 3:
            step(" stop");
            co_await stop(L, fake);
            if (chance(0.5)) co_await start_job(L, fake, false);  // at once, as a queue does
            break;
          case 4: {
            step(" stop-stop");
            // The second stop goes 1 ms after the first, before the controller answered it.
            const Write twice = [&L]() -> async::Awaitable<void> {
              csv::stop_machine(L);
              co_await async::sleep_for(1ms);
              csv::stop_machine(L);
            };
            co_await reset_by(fake, twice);
            if (chance(0.5)) co_await start_job(L, fake, false);
            break;
          }
          case 5: {
            step(" stop-ctrlx");
            const Write stop_then_ctrl_x = [&]() -> async::Awaitable<void> {
              csv::stop_machine(L);
              co_await async::sleep_for(2ms);
              Reply r = co_await post("/api/serial/send-raw", J({{"raw", "\x18"}}));
              if (r.status != 200) faults.push_back("Ctrl-X refused: " + r.body.dump());
            };
            co_await reset_by(fake, stop_then_ctrl_x);
            if (chance(0.5)) co_await start_job(L, fake, false);
            break;
          }
          case 6: {
            step(" pause-resume");
            co_await post("/api/serial/send-raw", J({{"raw", "!"}}));
            co_await async::sleep_for(std::chrono::milliseconds(pick(10, 150)));
            co_await post("/api/serial/send-raw", J({{"raw", "~"}}));
            break;
          }
          case 7: {
            step(" console");
            const std::string line = chance(0.5) ? "G0 Z5" : "$G";
            co_await post("/api/serial/send", J({{"line", line}}));
            break;
          }
          case 8:
            step(" cancel");
            take_events();
            if (auto* j = running()) j->stopped = true;
            co_await post("/api/serial/cancel-job", J(Json::object()));
            break;
          default:
            co_await async::sleep_for(std::chrono::milliseconds(pick(0, 300)));
            break;
        }
        check_step(fake);
        if (chance(0.4)) {
          co_await settle(L, fake);
          check_m5(fake);
        }
      }
      co_await settle(L, fake);
      check_m5(fake);
      co_await async::sleep_for(50ms);  // the last lines written are on their way
      check_step(fake);
      check_jobs(fake);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
    for (const auto& f : faults) ADD_FAILURE() << trace.str() << "\n  " << f;
  }
};

std::vector<uint32_t> seeds_from_env() {
  const char* env = std::getenv("TAVOLIN_ROAD_SEEDS");
  if (!env || !*env) return {};
  std::string s = env;
  std::vector<uint32_t> out;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    for (uint32_t i = static_cast<uint32_t>(std::stoul(s.substr(0, dash))); i <= std::stoul(s.substr(dash + 1)); ++i) out.push_back(i);
  } else if (s.find(',') != std::string::npos) {
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');) out.push_back(static_cast<uint32_t>(std::stoul(part)));
  } else {
    for (uint32_t i = 1; i <= std::stoul(s); ++i) out.push_back(i);
  }
  return out;
}

TEST_F(Road, RandomOperatorSequences) {
  std::vector<uint32_t> seeds = seeds_from_env();
  // A few seeds of every kind of controller, and the ones that found faults: 232 (a job whose
  // lines all went before a late banner ended done), 257, 262, 273 (what an operator may see:
  // a start refused while the machine still runs, the "M5" taken before a Ctrl-X), 5 and 39
  // (a job cancelled without a word, a job on a ready controller refused).
  if (seeds.empty()) seeds = {1, 2, 3, 5, 6, 39, 232, 257, 262, 273};
  for (uint32_t seed : seeds) {
    SCOPED_TRACE(seed);
    run_seed(seed);
  }
}

}  // namespace
