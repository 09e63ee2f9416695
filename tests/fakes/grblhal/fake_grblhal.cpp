/*
 * Simulates a grblHAL-style motion controller on a TCP port, and beside it a small HTTP responder
 * that gives preset answers. One client is served at a time: session splits incoming bytes into
 * real-time commands and lines, and handle_line picks an answer, which passes through reply,
 * write_locked and write_now to the socket. Nothing timed has its own thread apart from delayed
 * output; session keeps calling settle_reset and tick, which end resets, file runs, planned moves
 * and dwells when due. mu_ guards settings and state and is released before anything is sent,
 * while write_mu_ keeps one write from mixing with another.
 */
#include "fakes/grblhal/fake_grblhal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <utility>

#include "support/wait.h"

namespace fake_grblhal {
namespace {

using Clock = std::chrono::steady_clock;

// Searching backwards from position 0 can match at index 0 alone, so the rest of the string is not
// scanned.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace

FakeGrblHal::FakeGrblHal(Options opt) : opt_(std::move(opt)) {
  listener_ = testkit::Listener(opt_.host, opt_.port, 8, "fake");
  // One connection at a time, served on the accept thread.
  loop_.start(listener_, [this](int fd) { serve(fd); });
}

FakeGrblHal::~FakeGrblHal() { stop(); }

void FakeGrblHal::stop() {
  if (loop_.stop()) listener_.close();
}

void FakeGrblHal::set_silent(bool s) {
  std::lock_guard lk(mu_);
  opt_.silent = s;
}
void FakeGrblHal::set_ack_delay(std::chrono::microseconds d) {
  std::lock_guard lk(mu_);
  opt_.ack_delay = d;
}
void FakeGrblHal::set_split_at(std::size_t n) {
  std::lock_guard lk(mu_);
  opt_.split_at = n;
}
void FakeGrblHal::set_run_script(const RunScript& r) {
  std::lock_guard lk(mu_);
  opt_.run = r;
}
// The key is compared with the line after its trailing spaces and tabs are cut, and before any
// built-in command. An empty reply means the line is recorded but never answered.
void FakeGrblHal::set_reply(const std::string& line, std::vector<std::string> reply) {
  std::lock_guard lk(mu_);
  replies_[line] = std::move(reply);
}
// Replaces the listing built from the stored files. handle_line adds the closing "ok" itself, so
// the lines given here should not hold one.
void FakeGrblHal::set_listing(std::vector<std::string> lines) {
  std::lock_guard lk(mu_);
  listing_ = std::move(lines);
}
// The text is sent as it stands, so it needs its own angle brackets. An empty string brings back
// the built report.
void FakeGrblHal::set_status(const std::string& report) {
  std::lock_guard lk(mu_);
  status_override_ = report;
}

// A reset already under way keeps its end time, but whether it prints a banner is read when it
// ends.
void FakeGrblHal::set_reset(std::chrono::milliseconds ms, bool banner, bool repeats) {
  std::lock_guard lk(mu_);
  opt_.reset_ms = ms;
  opt_.reset_banner = banner;
  opt_.reset_repeats = repeats;
}

// Moves already planned keep the duration they were queued with; move_ms applies to those planned
// later.
void FakeGrblHal::set_planner(int blocks, std::chrono::milliseconds move_ms, bool buffer_field) {
  std::lock_guard lk(mu_);
  opt_.planner_blocks = blocks;
  opt_.move_ms = move_ms;
  opt_.buffer_field = buffer_field;
}

std::size_t FakeGrblHal::blocks_done() const {
  std::lock_guard lk(mu_);
  return blocks_done_;
}

// Counts from the next line: 1 loses that one, 2 lets one through and loses the second, 0 loses
// none. Empty lines count too.
void FakeGrblHal::set_lose_line(std::size_t n) {
  std::lock_guard lk(mu_);
  lose_in_ = n;
}

std::vector<std::string> FakeGrblHal::lost_lines() const {
  std::lock_guard lk(mu_);
  return lost_;
}

void FakeGrblHal::set_ok_flood(bool on) { flood_ = on; }
std::size_t FakeGrblHal::flood_lines() const { return flood_lines_; }

// Sends one piece of the "ok" flood and returns whether any bytes went out. The caller holds
// write_mu_, which also covers flood_rest_.
bool FakeGrblHal::flood_step(int fd) {
  static const std::string batch = [] {
    std::string b;
    for (int i = 0; i < 1024; ++i) b += "ok\r\n";
    return b;
  }();
  if (flood_rest_.empty()) {
    // Switching the flood off stops new batches; a batch already begun is still sent to its end.
    if (!flood_) return false;
    flood_rest_ = batch;
  }
  // Must not block: session has to go on reading even when the client has stopped taking data.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // process.
  ssize_t n = ::send(fd, flood_rest_.data(), flood_rest_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n <= 0) return false;
  // The rest of a line cut here goes out before any other reply.
  flood_lines_ += static_cast<std::size_t>(std::count(flood_rest_.begin(), flood_rest_.begin() + n, '\n'));
  // If 4094 of the 4096 bytes go out, 1023 lines are counted and "\r\n" stays here; the last line
  // counts once its newline is sent.
  flood_rest_.erase(0, static_cast<std::size_t>(n));
  return true;
}

// While off, incoming bytes stay in the socket, but resets, runs and moves still advance.
void FakeGrblHal::set_reading(bool on) {
  std::lock_guard lk(mu_);
  reading_ = on;
}

void FakeGrblHal::send_line(const std::string& line) {
  std::string eol;
  {
    std::lock_guard lk(mu_);
    eol = opt_.eol;
  }
  send_raw(line + eol);
}

void FakeGrblHal::send_raw(const std::string& bytes) { write_locked(bytes); }

void FakeGrblHal::set_latency(std::chrono::milliseconds ms) {
  std::lock_guard lk(mu_);
  latency_ = ms;
}

// Takes mu_ itself, so callers must not hold it. With a latency set, the bytes are queued with
// their due time and the call returns at once.
void FakeGrblHal::write_locked(const std::string& bytes) {
  {
    std::lock_guard lk(mu_);
    if (latency_.count() > 0) {
      late_.emplace_back(Clock::now() + latency_, bytes);
      // The exchange yields false just once, so a single sender thread is started, at the first
      // delayed write.
      if (!std::exchange(late_thread_, true)) loop_.spawn([this] { send_late(); });
      late_cv_.notify_all();
      return;
    }
  }
  write_now(bytes);
}

// Sends the queue strictly in order, looking at the front entry alone. If the latency drops from
// 50 to 10 ms, an entry due at 15 still waits behind one due at 50, so replies never swap places.
void FakeGrblHal::send_late() {
  std::unique_lock lk(mu_);
  while (!loop_.stopping()) {
    const auto now = Clock::now();
    if (late_.empty() || late_.front().first > now) {
      // The wait is capped at 20 ms so that a stop is noticed even if nobody signals the condition
      // variable.
      auto until = now + std::chrono::milliseconds(20);
      if (!late_.empty()) until = std::min(until, late_.front().first);
      late_cv_.wait_until(lk, until);
      continue;
    }
    std::string bytes = std::move(late_.front().second);
    late_.pop_front();
    // write_now takes mu_ and may sleep or block in a send, so the lock is let go around it.
    lk.unlock();
    write_now(bytes);
    lk.lock();
  }
}

void FakeGrblHal::write_now(const std::string& bytes) {
  std::size_t split;
  int fd;
  {
    std::lock_guard lk(mu_);
    split = opt_.split_at;
    fd = client_;
  }
  // With no client connected the bytes are discarded, not kept for the next one.
  if (fd < 0) return;
  std::lock_guard wl(write_mu_);
  // Finish the interrupted flood batch first, or this reply would begin in the middle of an "ok"
  // line.
  if (!flood_rest_.empty()) {
    testkit::send_all(fd, flood_rest_);
    flood_lines_ += static_cast<std::size_t>(std::count(flood_rest_.begin(), flood_rest_.end(), '\n'));
    flood_rest_.clear();
  }
  // Cuts the write in two so that a client meets a partial line: a split of 1 sends "ok\r\n" as
  // "o", then "k\r\n" 20 ms later. A split at or past the end sends it whole.
  if (split > 0 && split < bytes.size()) {
    testkit::send_all(fd, {bytes.data(), split});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    testkit::send_all(fd, {bytes.data() + split, bytes.size() - split});
  } else {
    testkit::send_all(fd, {bytes.data(), bytes.size()});
  }
}

void FakeGrblHal::hang_up() {
  std::lock_guard lk(mu_);
  // Shut down, not closed: session still uses the descriptor, sees the end of the stream and
  // returns, and serve then closes it.
  if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
}

// Every byte read from the socket, including those dropped during a reset and those of lost lines.
std::string FakeGrblHal::received() const {
  std::lock_guard lk(mu_);
  return received_;
}
std::vector<std::string> FakeGrblHal::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}
std::string FakeGrblHal::realtime() const {
  std::lock_guard lk(mu_);
  return realtime_;
}
std::string FakeGrblHal::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}
std::size_t FakeGrblHal::banners() const {
  std::lock_guard lk(mu_);
  return banners_;
}
std::map<std::string, std::string> FakeGrblHal::sd_files() const {
  std::lock_guard lk(mu_);
  return files_;
}
std::string FakeGrblHal::state() const {
  std::lock_guard lk(mu_);
  return state_;
}
std::size_t FakeGrblHal::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}
bool FakeGrblHal::client_connected() const {
  std::lock_guard lk(mu_);
  return client_ >= 0;
}
bool FakeGrblHal::wait_for(const std::function<bool(const FakeGrblHal&)>& pred,
                           std::chrono::milliseconds timeout) const {
  // mu_ is not held here, so pred may call the accessors, which lock it themselves.
  return testkit::wait_for([&] { return pred(*this); }, timeout, std::chrono::milliseconds(2));
}

// Owns fd for one connection. A half-read line ends with the session, but files, planned moves and
// the machine state are members and carry over to the next client.
void FakeGrblHal::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard lk(mu_);
    client_ = fd;
    ++connections_;
  }
  session(fd);
  {
    std::lock_guard lk(mu_);
    client_ = -1;
  }
  // Wait for a write in progress to finish before its descriptor is closed.
  std::lock_guard wl(write_mu_);
  ::close(fd);
}

// Ends a reset that is due and returns the milliseconds left of the current one, or -1 if none is
// running. With reset_ms 100 and repeats on, 0x18 at 0 and again at 40 gives a banner at about
// 100, a second reset period, and another banner at about 200.
int FakeGrblHal::settle_reset() {
  bool banner = false;
  {
    std::lock_guard lk(mu_);
    if (!resetting_) return -1;
    // The cast cuts fractions, so a reset with less than 1 ms left counts as over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reset_end_ - Clock::now()).count();
    if (left > 0) return static_cast<int>(left);
    banner = opt_.reset_banner;
    if (banner) ++banners_;
    if (resets_queued_ > 0) {
      --resets_queued_;
      reset_end_ = Clock::now() + opt_.reset_ms;
    } else {
      resetting_ = false;
    }
  }
  if (banner) reply({"GrblHAL 1.1f ['$' or '$HELP' for help]"}, false);
  // The lock was released for reply, so resetting_ is read afresh.
  std::lock_guard lk(mu_);
  if (!resetting_) return -1;
  return static_cast<int>(std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(reset_end_ - Clock::now()).count()));
}

void FakeGrblHal::session(int fd) {
  std::string line;
  // Kept across reads, because the two bytes of the pair may arrive in different recv calls.
  bool pending_c2 = false;
  char buf[4096];
  for (;;) {
    bool running, reading;
    {
      std::lock_guard lk(mu_);
      // Anything that time alone can finish makes the loop poll every 2 ms instead of 200, so its
      // answer is not late.
      running = running_ || !blocks_.empty() || !held_.empty() || dwell_end_.has_value();
      reading = reading_;
    }
    if (!reading) {
      // Watches the stop event alone; including the client socket would wake the loop at once
      // whenever unread data waits there.
      if (testkit::wait_readable(loop_.stop_event().fd(), 5)) return;
      settle_reset();
      tick();
      continue;
    }
    int wait_ms = running ? 2 : 200;
    if (flood_ || !flood_rest_.empty()) {
      std::lock_guard wl(write_mu_);
      // Go straight on while the socket takes data; pause 1 ms when it is full, so the loop does
      // not spin.
      wait_ms = flood_step(fd) ? 0 : 1;
    }
    if (int left = settle_reset(); left >= 0) wait_ms = std::min(wait_ms, std::max(1, left));
    int r = testkit::wait_readable(fd, loop_.stop_event(), wait_ms);
    if (r < 0) return;
    if (r == 0) {
      settle_reset();
      tick();
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    {
      std::lock_guard lk(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(buf[i]);
      // Checked for each byte, since a reset can end within one chunk. With reset_ms 0, the "$I"
      // in "\x18$I\n" is answered after the banner; with 50 it is dropped.
      settle_reset();
      {
        // Re-initialising: the byte is lost, and so is the line it belonged to.
        std::lock_guard lk(mu_);
        // Recorded here because handle_realtime is bypassed. Without reset_repeats this byte is
        // dropped like the others.
        if (resetting_ && c == 0x18 && opt_.reset_repeats) {
          realtime_.push_back('\x18');
          ++resets_queued_;
          line.clear();
          pending_c2 = false;
          continue;
        }
        if (resetting_) {
          dropped_.push_back(static_cast<char>(c));
          line.clear();
          pending_c2 = false;
          continue;
        }
      }
      // 0xC2 0x85 is the UTF-8 form of the real-time byte 0x85. Before any other byte the 0xC2
      // goes back into the line, so 0xC2 0xB0 stays there as two bytes.
      if (pending_c2) {
        pending_c2 = false;
        if (c == 0x85) {
          handle_realtime("\xC2\x85");
          continue;
        }
        line.push_back('\xC2');
      }
      if (c == 0xC2) {
        pending_c2 = true;
      } else if (c == '?' || c == '!' || c == '~' || c == 0x18) {
        // Real-time bytes act at once and never enter the line: "G1?X5\n" gives a status report
        // and then the line "G1X5".
        handle_realtime(std::string(1, static_cast<char>(c)));
        if (c == 0x18) line.clear();
      } else if (c == '\n' || c == '\r') {
        // A line feed always ends a line, a carriage return just a non-empty one. "G0\r\n"
        // therefore gives "G0" and then an empty line.
        if (c == '\n' || !line.empty()) handle_line(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    settle_reset();
    tick();
  }
}

// The caller holds mu_.
std::string FakeGrblHal::status_report() const {
  if (!status_override_.empty()) return status_override_;
  std::string s = "<" + state_ + "|MPos:0.000,0.000,0.000|FS:0,0";
  if (running_ && state_ != "Idle") {
    // Progress counts active time. For a 10 s run held from second 4 to 6, second 7 gives 7 - 2 =
    // 5 s, shown as 50.0. During a hold the figure stands still at the moment the hold began.
    auto ran = Clock::now() - run_start_ - held_for_;
    if (state_ == "Hold") ran = hold_start_ - run_start_ - held_for_;
    double pct = 100.0 * std::chrono::duration<double>(ran).count() /
                 std::max(1e-6, std::chrono::duration<double>(opt_.run.duration).count());
    char b[32];
    // Capped below 100 because the run is not over until tick ends it.
    std::snprintf(b, sizeof b, "%.1f", std::min(99.9, pct));
    s += std::string("|SD:") + b + "," + run_name_;
  }
  if (opt_.buffer_field) {
    // The line a held one is read already; those behind it still fill the receive buffer.
    int rx_used = 0;
    // Each waiting line counts its length plus one for the line end. With "G4 P1", "G0 X1" and "G0
    // X2" held, the last two use 12 bytes, so an rx_size of 1024 reports 1012.
    for (std::size_t i = 1; i < held_.size(); ++i) rx_used += static_cast<int>(held_[i].size()) + 1;
    s += "|Bf:" + std::to_string(std::max(0, opt_.planner_blocks - static_cast<int>(blocks_.size()))) + "," +
         std::to_string(std::max(0, opt_.rx_size - rx_used));
  }
  return s + ">";
}

// Each command is recorded before the silent check, so a silent controller still shows what it was
// sent but neither acts nor answers.
void FakeGrblHal::handle_realtime(const std::string& rt) {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    realtime_ += rt;
    if (opt_.silent) return;
    if (rt == "?") {
      out.push_back(status_report());
    } else if (rt == "!") {
      // A hold needs a running machine; "!" in any other state is recorded and changes nothing.
      if (state_ == "Run") {
        state_ = "Hold";
        hold_start_ = Clock::now();
      }
    } else if (rt == "~") {
      if (state_ == "Hold") {
        // Pauses add up here, so that several holds in one run are all taken off its active time.
        held_for_ += Clock::now() - hold_start_;
        state_ = running_ || !blocks_.empty() ? "Run" : "Idle";
      }
    } else if (rt == "\x18") {
      // Held lines are discarded without their "ok", and an unfinished upload is not stored.
      running_ = false;
      writing_ = false;
      blocks_.clear();
      held_.clear();
      dwell_end_.reset();
      // An alarm outlives the reset; any other state becomes Idle.
      state_ = state_ == "Alarm" ? "Alarm" : "Idle";
      resetting_ = true;
      reset_end_ = Clock::now() + opt_.reset_ms;
    }
  }
  if (!out.empty()) reply(out, false);
}

void FakeGrblHal::start_run(const std::string& name) {
  // mu_ held
  if (opt_.run.never_starts) return;
  running_ = true;
  run_name_ = name;
  run_start_ = Clock::now();
  held_for_ = {};
  // With show_run_state off the file does run, yet the reports say Idle and carry no SD field.
  state_ = opt_.run.show_run_state ? "Run" : "Idle";
}

// Moves on whatever depends on the clock. Messages are gathered under mu_ and sent after it is
// released, since reply locks it again.
void FakeGrblHal::tick() {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    // Planned moves stand still while a file runs.
    if (planner_on() && !running_) run_planner(out);
  }
  if (!out.empty()) reply(out, false);
  out.clear();
  {
    std::lock_guard lk(mu_);
    if (!running_ || state_ == "Hold") return;
    if (Clock::now() - run_start_ - held_for_ < opt_.run.duration) return;
    running_ = false;
    if (opt_.run.alarm) {
      state_ = "Alarm";
      out.push_back("ALARM:3");
    } else {
      state_ = "Idle";
      if (opt_.run.program_end) out.push_back("[MSG:Program End]");
    }
    if (opt_.run.stream_messages) out.push_back("[MSG:sdcard stream disconnected]");
  }
  reply(out, false);
}

// Joins the lines into one write so that other output cannot come between them. A delayed reply
// holds up the session thread, so the next line is not handled meanwhile: three lines at 1 ms take
// about 3 ms.
void FakeGrblHal::reply(const std::vector<std::string>& lines, bool delayed) {
  std::chrono::microseconds delay;
  std::string eol;
  {
    std::lock_guard lk(mu_);
    delay = opt_.ack_delay;
    eol = opt_.eol;
  }
  if (delayed && delay.count() > 0) {
    // Sleep most of the delay, spin the rest: a plain sleep overshoots by a tenth of a
    // millisecond, which would make a 1 ms controller look like a slower one.
    const auto deadline = Clock::now() + delay;
    // A delay of 1000 microseconds sleeps to about 750 and spins for the rest; one of 300 or less
    // is spun entirely.
    if (delay > std::chrono::microseconds(300)) std::this_thread::sleep_until(deadline - std::chrono::microseconds(250));
    while (Clock::now() < deadline) {
    }
  }
  std::string bytes;
  for (const auto& l : lines) bytes += l + eol;
  if (!bytes.empty()) write_locked(bytes);
}

namespace {
// G0 to G3 (also G00, G01 ...) as a word of its own.
bool is_motion(const std::string& line) {
  // The lookahead rejects longer numbers: "G01" and "G0X5" match, "G10" and "G38.2" do not. A bare
  // "X5" has no G word and is not counted as a move.
  static const std::regex motion("(^|[^A-Za-z])[Gg]0*[0-3](?![0-9.])");
  return std::regex_search(line, motion);
}
std::optional<double> dwell_of(const std::string& line) {
  // The P word is read as seconds: "G4 P0.5" gives 0.5. A G4 without P is not a dwell here.
  static const std::regex dwell("(^|[^A-Za-z])[Gg]0*4(?![0-9.])[^Pp]*[Pp]\\s*([0-9]*\\.?[0-9]+)");
  std::smatch m;
  if (!std::regex_search(line, m, dwell)) return std::nullopt;
  return std::stod(m[2].str());
}
}  // namespace

// Called with mu_ held. False leaves the line to the other commands; true with "ok" in out answers
// it now, and true with out empty means run_planner will answer it later.
bool FakeGrblHal::planner_takes(const std::string& line, std::vector<std::string>& out) {
  const bool dwell = dwell_of(line).has_value();
  // Once one line waits, all later ones queue behind it, or their answers would overtake its own.
  if (!held_.empty() || dwell_end_) {
    held_.push_back(line);
    return true;
  }
  if (dwell) {
    held_.push_back(line);
    start_held_dwell();
    return true;
  }
  if (!is_motion(line)) return false;
  // A full planner withholds the "ok", which slows a streaming client as a real queue would. With
  // planner_blocks 2, the third move is answered when the first has finished.
  if (static_cast<int>(blocks_.size()) >= opt_.planner_blocks) {
    held_.push_back(line);
    return true;
  }
  plan_block();
  out = {"ok"};
  return true;
}

void FakeGrblHal::plan_block() {
  // The clock starts with the first move. Restarting it while others are queued would lose the
  // time the front one has run since the last tick.
  if (blocks_.empty()) planner_tick_ = Clock::now();
  blocks_.push_back(opt_.move_ms);
  if (state_ == "Idle") state_ = "Run";
}

void FakeGrblHal::start_held_dwell() {
  // The dwell at the head of the held lines runs once the moves before it are done.
  if (dwell_end_ || !blocks_.empty() || held_.empty()) return;
  if (auto secs = dwell_of(held_.front()))
    dwell_end_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*secs));
}

void FakeGrblHal::run_planner(std::vector<std::string>& out) {
  const auto now = Clock::now();
  if (state_ != "Hold") {
    // Time left over from one move is charged to the next: with three moves of 10 ms and 25 ms
    // elapsed, two are done and the third has 5 left.
    auto elapsed = now - planner_tick_;
    while (!blocks_.empty() && elapsed >= blocks_.front()) {
      elapsed -= blocks_.front();
      blocks_.pop_front();
      ++blocks_done_;
    }
    if (!blocks_.empty()) blocks_.front() -= elapsed;
  }
  // Updated during a hold too, so that paused time is not charged to the moves on resume.
  planner_tick_ = now;
  if (state_ != "Hold" && dwell_end_ && now >= *dwell_end_) {
    dwell_end_.reset();
    held_.pop_front();  // the dwell line, answered at its end
    out.push_back("ok");
  }
  // Lines behind a held one, in order: moves while there is room, a dwell once the moves
  // ahead are done, anything else answered as it comes.
  while (!held_.empty() && !dwell_end_) {
    // Refers into held_, so it must not be used after pop_front.
    const std::string& head = held_.front();
    if (dwell_of(head)) {
      start_held_dwell();
      break;
    }
    if (is_motion(head)) {
      // Stop at the first move that does not fit; passing over it would break the order of the
      // answers.
      if (static_cast<int>(blocks_.size()) >= opt_.planner_blocks) break;
      plan_block();
    }
    held_.pop_front();
    out.push_back("ok");
  }
  if (state_ == "Run" && blocks_.empty()) state_ = "Idle";
}

// The order of the checks matters: a line may be lost, then is recorded, then ignored when silent,
// and only then matched against set replies, the planner, an open upload and the built-in
// commands.
void FakeGrblHal::handle_line(const std::string& raw) {
  std::vector<std::string> out;
  std::vector<std::string> after;  // sent right after the reply (run start messages)
  {
    std::lock_guard lk(mu_);
    // A lost line appears in lost_lines and in received, but not in lines, and gets no answer.
    if (lose_in_ > 0 && --lose_in_ == 0) {
      lost_.push_back(raw);
      return;
    }
    lines_.push_back(raw);
    if (opt_.silent) return;
    std::string line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // Comes before the upload branch, so a line with a set reply is not stored as file data.
    if (auto it = replies_.find(line); it != replies_.end()) {
      out = it->second;
      if (out.empty()) return;  // never answered
    } else if (planner_on() && !writing_ && !running_ && planner_takes(line, out)) {
      if (out.empty()) return;  // held: answered when it is planned
    } else if (writing_) {
      // The 0x1A line closes the upload. The file is stored just now, so a reset halfway leaves an
      // earlier file of that name as it was.
      if (line == "\x1A") {
        writing_ = false;
        files_[write_name_] = write_data_;
      } else {
        write_data_ += line + "\n";
      }
      out = {"ok"};
    } else if (line == "$I") {
      out = {"[VER:1.1f.20240101:]", "[OPT:VNMSL,35,1024,3,0]"};
      if (opt_.ortur) out.push_back("[PRODUCER: ORTUR]");
      out.push_back("ok");
    } else if (line == "$SD/L" || (line == "$F" && opt_.ortur)) {
      if (listing_) {
        out = *listing_;
      } else {
        for (const auto& [name, data] : files_)
          out.push_back(opt_.ortur ? "[FILE:/" + name + ":" + std::to_string(data.size()) + "]"
                                   : "[FILE:/" + name + "|SIZE:" + std::to_string(data.size()) + "]");
      }
      out.push_back("ok");
    } else if (starts_with(line, "$SD/W=")) {
      writing_ = true;
      write_name_ = line.substr(6);
      write_data_.clear();
      out = {"ok"};
    } else if (starts_with(line, "$SD/R=")) {
      out = {"ok"};
      start_run(line.substr(6));
      // running_ is tested because start_run may decline to start.
      if (running_ && opt_.run.stream_messages) after.push_back("[MSG:sdcard stream connected]");
    } else if (starts_with(line, "$SD/D=") || starts_with(line, "$FD=")) {
      std::string name = line.substr(line.find('=') + 1);
      // erase returns the number removed, so deleting an unknown name, or the same one twice,
      // gives the error.
      out = {files_.erase(name) ? "ok" : "error:60"};
    } else if (opt_.ortur && (line == "$FM" || line == "$FR")) {
      out = {"ok"};
    } else if (opt_.ortur && starts_with(line, "$F=")) {
      std::string name = line.substr(3);
      bool slash = starts_with(name, "/");
      // Names with and without a leading slash can be accepted or refused separately. The slash is
      // cut for the run name, so "$F=/a.nc" is reported as "a.nc".
      if (slash ? opt_.ortur_slash_run_starts : opt_.ortur_plain_run_starts) {
        out = {"ok"};
        start_run(slash ? name.substr(1) : name);
        if (running_ && opt_.run.stream_messages) after.push_back("[MSG:sdcard stream connected]");
      } else {
        out = {"error:60"};
      }
    } else if (starts_with(line, "$F")) {
      // Takes the "$F" forms left by the branches above, so it must stay below them. Without the
      // ortur option, "$F=a.nc" ends here.
      out = {"error:3"};
    } else {
      out = {"ok"};
    }
  }
  reply(out, true);
  // Sent separately and without the delay, so it follows the "ok".
  if (!after.empty()) reply(after, false);
}

// ---- HTTP file addresses ----------------------------------------------------------------

FakeHttpFiles::FakeHttpFiles(std::string host, int port) {
  listener_ = testkit::Listener(host, port, 8, "fake");
  loop_.start(listener_, [this](int fd) { serve(fd); });
}
FakeHttpFiles::~FakeHttpFiles() { stop(); }
void FakeHttpFiles::stop() {
  if (loop_.stop()) listener_.close();
}
// The target must match the request exactly, query included; setting it again replaces the answer.
void FakeHttpFiles::set(const std::string& target, int status, std::string body) {
  std::lock_guard lk(mu_);
  replies_[target] = {status, std::move(body)};
}
std::vector<std::string> FakeHttpFiles::targets() const {
  std::lock_guard lk(mu_);
  return targets_;
}

// Answers one request per connection and ignores its method. A target with no set answer gets 404.
void FakeHttpFiles::serve(int fd) {
  char buf[4096];
  std::string req;
  testkit::read_until(fd, req, "\r\n\r\n", 65536, 5000, &loop_.stop_event());
  auto sp1 = req.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
  // In "GET /a.nc HTTP/1.1" the spaces are at 3 and 9, which gives 5 characters from index 4. A
  // request without two spaces is recorded as an empty target.
  std::string target = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
  std::pair<int, std::string> rep{404, "Not Found"};
  {
    std::lock_guard lk(mu_);
    targets_.push_back(target);
    if (auto it = replies_.find(target); it != replies_.end()) rep = it->second;
  }
  std::string head = "HTTP/1.1 " + std::to_string(rep.first) + " X\r\nConnection: close\r\n";
  // HTTP allows no body with 204 and 304, so a body set for them is left out.
  if (rep.first != 204 && rep.first != 304)
    head += "Content-Length: " + std::to_string(rep.second.size()) + "\r\n";
  head += "Content-Type: application/octet-stream\r\n\r\n";
  if (rep.first != 204 && rep.first != 304) head += rep.second;
  testkit::send_all(fd, {head.data(), head.size()});
  ::shutdown(fd, SHUT_WR);
  // Read what the client still sends until it closes or is quiet for 200 ms. Closing with unread
  // data can make TCP reset the connection and destroy the answer on its way.
  while (testkit::wait_readable(fd, loop_.stop_event(), 200) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace fake_grblhal
