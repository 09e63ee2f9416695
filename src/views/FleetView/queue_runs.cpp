// Armed queue jobs, the machine jobs that run them and the sheets stored on machines' cards.
// The tables live on the loop; each status change is written to job_queue.json on the pool
// under the queue lock, in the order the machine jobs started and ended.
#include "views/FleetView/queue_runs.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "common/json.h"
#include "common/pyvalue.h"
#include "platform/logging/logging.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/FleetView/queue_store.h"

namespace views::FleetView {

namespace {

struct QueueRun {
  std::string job_id;
  std::string machine_id;
  std::vector<QueueSheet> sheets;  // as the open project names and holds them
  std::vector<bool> done;          // sheets run to their end since the start
  bool running = false;            // marked "running" and not ended since
};
using RunPtr = std::shared_ptr<QueueRun>;

// A machine job of a queue job, from the request that starts it to its end. A store claim
// only follows an upload to the card; its run is null when the file holds no sheet of an
// armed job (the name then no longer names one).
struct Claim {
  uint64_t id = 0;
  RunPtr run;
  std::size_t sheet = 0;
  const void* driver = nullptr;  // network claims
  std::string machine_id;
  std::string card_file;
  bool store = false;
  bool started = false;
  bool ended = false;
  bool answered = false;  // the start request has its answer
  std::string reason;
};

// A queue sheet stored on a machine's card under a file name.
struct CardFile {
  std::string machine_id;
  std::string file;
  RunPtr run;
  std::size_t sheet = 0;
};

struct Tables {
  std::vector<std::pair<std::string, RunPtr>> armed;  // machine id to the job started last there
  std::vector<Claim> claims;
  std::vector<CardFile> cards;
  uint64_t next_claim = 0;
};

Tables& tables() {
  static Tables t;
  return t;
}

std::vector<async::Task>& writes() {
  static std::vector<async::Task> tasks;
  return tasks;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

RunPtr armed_on(const std::string& machine_id) {
  for (auto& [id, run] : tables().armed)
    if (id == machine_id) return run;
  return nullptr;
}

Claim* claim_of(uint64_t id) {
  for (auto& c : tables().claims)
    if (c.id == id) return &c;
  return nullptr;
}

void drop_claim(uint64_t id) {
  auto& c = tables().claims;
  c.erase(std::remove_if(c.begin(), c.end(), [id](const Claim& x) { return x.id == id; }), c.end());
}

void forget_job(const std::string& job_id) {
  auto& t = tables();
  auto of_job = [&job_id](const RunPtr& r) { return r && r->job_id == job_id; };
  t.armed.erase(std::remove_if(t.armed.begin(), t.armed.end(), [&](const auto& e) { return of_job(e.second); }),
                t.armed.end());
  t.cards.erase(std::remove_if(t.cards.begin(), t.cards.end(), [&](const CardFile& c) { return of_job(c.run); }),
                t.cards.end());
  t.claims.erase(std::remove_if(t.claims.begin(), t.claims.end(), [&](const Claim& c) { return of_job(c.run); }),
                 t.claims.end());
}

async::Awaitable<void> write_status(std::string job_id, Json changes) {
  auto guard = co_await _queue_lock().scoped();
  const bool gone = co_await async::run_blocking([&job_id, &changes] {
    Json queue = _load_queue();
    Json* job = _find_job(queue, job_id);
    if (!job) return true;
    bool changed = false;
    for (const auto& [key, value] : changes.items()) {
      if (job->contains(key) && (*job)[key] == value) continue;
      (*job)[key] = value;
      changed = true;
    }
    if (changed) _save_queue(queue);
    return false;
  });
  if (gone) forget_job(job_id);  // deleted or removed by a load: nothing left to follow
}

void change_status(const std::string& job_id, Json changes) {
  auto& w = writes();
  w.erase(std::remove_if(w.begin(), w.end(), [](const async::Task& t) { return t.done(); }), w.end());
  w.push_back(async::spawn(
      [](std::string id, Json ch) -> async::Awaitable<void> {
        try {
          co_await write_status(id, std::move(ch));
        } catch (const std::exception& e) {
          if (async::is_cancellation(std::current_exception())) throw;
          applog::get()->error("Queue job {}: its status could not be written: {}", id, e.what());
        }
      }(job_id, std::move(changes)),
      "queue-run-status"));
}

void mark_started(const RunPtr& run) {
  Json changes{{"status", "running"}, {"finished_at", nullptr}, {"error", nullptr}};
  if (!run->running) changes["started_at"] = now_seconds();  // the first sheet's start
  run->running = true;
  change_status(run->job_id, std::move(changes));
}

void mark_ended(const RunPtr& run, std::size_t sheet, bool done, const std::string& reason) {
  if (done) {
    if (sheet < run->done.size()) run->done[sheet] = true;
    // Sheets still to run keep the job running.
    if (std::find(run->done.begin(), run->done.end(), false) != run->done.end()) return;
    run->running = false;
    change_status(run->job_id, Json{{"status", "done"}, {"finished_at", now_seconds()}, {"error", nullptr}});
    return;
  }
  run->running = false;
  change_status(run->job_id, Json{{"status", _job_end_status(false, reason)},
                                  {"finished_at", now_seconds()},
                                  {"error", reason.empty() ? Json(nullptr) : Json(reason)}});
}

// The sheet of the job armed on the machine whose program this is: of the sheets with that
// program, the one the label names, else the first still to run, else the first.
std::optional<std::size_t> sheet_of(const QueueRun& run, const std::string& label, uint64_t fingerprint) {
  std::optional<std::size_t> named, to_run, any;
  for (std::size_t i = 0; i < run.sheets.size(); ++i) {
    if (run.sheets[i].fingerprint != fingerprint) continue;
    if (!any) any = i;
    if (!to_run && !run.done[i]) to_run = i;
    if (!named && run.sheets[i].name == label) named = i;
  }
  return named ? named : to_run ? to_run : any;
}

// Whether a label can be a sheet's of the run (none, or one of its names): only then is a
// program's fingerprint worth its reading.
bool may_be_sheet(const QueueRun& run, const std::string& label) {
  if (label.empty()) return true;
  return std::any_of(run.sheets.begin(), run.sheets.end(), [&](const QueueSheet& s) { return s.name == label; });
}

CardFile* card_of(const std::string& machine_id, const std::string& file) {
  for (auto& c : tables().cards)
    if (c.machine_id == machine_id && c.file == file) return &c;
  return nullptr;
}

// The card now holds `file` as written by `claim`: the sheet it is, or no queue sheet.
void card_stored(const Claim& claim) {
  auto& cards = tables().cards;
  cards.erase(std::remove_if(cards.begin(), cards.end(),
                             [&](const CardFile& c) { return c.machine_id == claim.machine_id && c.file == claim.card_file; }),
              cards.end());
  if (claim.run) cards.push_back(CardFile{claim.machine_id, claim.card_file, claim.run, claim.sheet});
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

uint64_t _program_fingerprint(std::string_view gcode) {
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t h = 1469598103934665603ull;
  uint64_t count = 0;
  std::size_t start = 0;
  std::string cleaned;
  while (start < gcode.size()) {
    std::size_t nl = gcode.find('\n', start);
    if (nl == std::string_view::npos) nl = gcode.size();
    std::string_view line = gcode.substr(start, nl - start);
    if (line.find_first_of(";(") != std::string_view::npos) {
      cleaned = CutSerialView::_clean_job_line(std::string(line));
      line = cleaned;
    } else {
      line = pyvalue::strip_view(line);
    }
    if (!line.empty()) {
      for (const char c : line) {
        h ^= static_cast<unsigned char>(c);
        h *= kPrime;
      }
      h ^= '\n';
      h *= kPrime;
      ++count;
    }
    start = nl + 1;
  }
  return h ^ (count * 0x9E3779B97F4A7C15ull);
}

std::string _job_end_status(bool done, const std::string& reason) {
  if (done) return "done";
  if (starts_with(reason, "Job failed") || starts_with(reason, "error: ")) return "failed";
  return "cancelled";
}

bool _is_job_end_reason(const std::string& line) {
  return starts_with(line, "Job cancelled") || starts_with(line, "Job failed") || starts_with(line, "error: ") ||
         starts_with(line, "ALARM: ");
}

void _track_queue_run(const std::string& job_id, const std::string& machine_id, std::vector<QueueSheet> sheets) {
  const std::string id = pyvalue::strip(machine_id);
  for (auto& s : sheets) s.name = pyvalue::strip(s.name);
  auto run = std::make_shared<QueueRun>();
  run->job_id = job_id;
  run->machine_id = id;
  run->done.assign(sheets.size(), false);
  run->sheets = std::move(sheets);
  auto& armed = tables().armed;
  // The job armed on another machine before is armed here now.
  for (auto it = armed.begin(); it != armed.end();)
    it = (it->second->job_id == job_id && it->first != id) ? armed.erase(it) : it + 1;
  for (auto& entry : armed) {
    if (entry.first != id) continue;
    RunPtr& old = entry.second;
    // One that began a run and has no machine job going would read "running" for good.
    const bool going = std::any_of(tables().claims.begin(), tables().claims.end(),
                                   [&](const Claim& c) { return c.run == old && c.started && !c.ended; });
    if (old->running && !going && old->job_id != job_id) {
      old->running = false;
      change_status(old->job_id, Json{{"status", "cancelled"},
                                      {"finished_at", now_seconds()},
                                      {"error", "Another queue job was started on this machine"}});
    }
    old = std::move(run);
    return;
  }
  armed.emplace_back(id, std::move(run));
}

bool _queue_run_armed(const std::string& machine_id) { return armed_on(pyvalue::strip(machine_id)) != nullptr; }

uint64_t _queue_job_started(const std::string& key, const std::string& label, uint64_t fingerprint) {
  RunPtr run = armed_on(pyvalue::strip(key));
  if (!run) return 0;
  auto sheet = sheet_of(*run, pyvalue::strip(label), fingerprint);
  if (!sheet) return 0;
  Claim c;
  c.id = ++tables().next_claim;
  c.run = run;
  c.sheet = *sheet;
  c.machine_id = run->machine_id;
  c.started = c.answered = true;
  tables().claims.push_back(c);
  mark_started(run);
  return c.id;
}

void _queue_job_ended(uint64_t claim, bool done, const std::string& reason) {
  Claim* c = claim_of(claim);
  if (!c) return;
  const Claim taken = *c;
  drop_claim(claim);
  if (taken.run) mark_ended(taken.run, taken.sheet, done, reason);
}

uint64_t _queue_network_job_starting(const void* driver, const std::string& key, const std::string& label,
                                     const std::string* program, const std::string& card_file, bool run) {
  const std::string mid = pyvalue::strip(key);
  const std::string name = pyvalue::strip(label);
  const std::string file = pyvalue::strip(card_file);
  Claim c;
  c.driver = driver;
  c.machine_id = mid;
  c.card_file = file;
  c.store = !run;
  if (program) {
    RunPtr armed = armed_on(mid);
    if (armed && may_be_sheet(*armed, name)) {
      if (auto sheet = sheet_of(*armed, name, _program_fingerprint(*program))) {
        c.run = armed;
        c.sheet = *sheet;
      }
    }
    // Nothing to follow, and no card file of a queue sheet that this upload overwrites.
    if (!c.run && (file.empty() || !card_of(mid, file))) return 0;
  } else {
    const CardFile* stored = card_of(mid, file);
    if (!stored) return 0;
    c.run = stored->run;
    c.sheet = stored->sheet;
  }
  auto& claims = tables().claims;
  // A driver runs one job: a claim of it still open lost its end (a driver gone).
  if (run && driver)
    claims.erase(std::remove_if(claims.begin(), claims.end(), [driver](const Claim& x) { return !x.store && x.driver == driver; }),
                 claims.end());
  c.id = ++tables().next_claim;
  claims.push_back(c);
  return c.id;
}

void _queue_network_job_start_result(uint64_t claim, bool accepted) {
  Claim* c = claim_of(claim);
  if (!c) return;
  c->answered = true;
  if (accepted && !c->card_file.empty()) card_stored(*c);  // the card holds the program now
  if (c->store || !accepted || c->ended || !c->run) {
    // A refused start changed nothing: the queue job keeps its status.
    drop_claim(claim);
    return;
  }
  if (!c->started) {
    c->started = true;
    mark_started(c->run);
  }
}

void _queue_driver_line(const void* driver, const std::string& line) {
  Claim* c = nullptr;
  for (auto& x : tables().claims)
    if (!x.store && x.driver == driver && !x.ended) c = &x;
  if (!c || !c->run) return;
  const bool done = line == "[JOB:done]";
  if (done || line == "[JOB:cancelled]") {
    c->ended = true;
    const Claim taken = *c;
    if (taken.answered) drop_claim(taken.id);
    // A job that ends before its start request is answered ran (or failed) all the same.
    if (done && !taken.started) mark_started(taken.run);
    mark_ended(taken.run, taken.sheet, done, done ? std::string() : taken.reason);
    return;
  }
  if (line.rfind("[LINE:", 0) == 0 || line == "[JOB:sd_run]") {
    if (!c->started) {
      c->started = true;
      mark_started(c->run);
    }
    return;
  }
  if (_is_job_end_reason(line)) c->reason = line;
}

async::Awaitable<void> _queue_runs_written() {
  auto pending = writes();
  for (const auto& t : pending) co_await t.wait();
}

void _clear_queue_runs_for_tests() {
  tables() = Tables{};
  writes().clear();
}

}  // namespace views::FleetView
