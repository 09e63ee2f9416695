#include "fakes/grbl/fake_grbl.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace fake_grbl {

using Clock = std::chrono::steady_clock;

FakeGrbl::FakeGrbl(Options opt) : opt_(opt) {
  params_ = {{0, "10"},      {1, "25"},      {2, "0"},       {3, "0"},       {4, "0"},     {5, "0"},
             {6, "0"},       {10, "1"},      {11, "0.010"},  {12, "0.002"},  {13, "0"},    {20, "0"},
             {21, "0"},      {22, "0"},      {23, "0"},      {24, "25.000"}, {25, "500.000"},
             {26, "250"},    {27, "1.000"},  {30, "1000"},   {31, "0"},      {32, "0"},    {100, "250.000"},
             {101, "250.000"}, {102, "250.000"}, {110, "500.000"}, {111, "500.000"}, {112, "500.000"},
             {120, "10.000"}, {121, "10.000"}, {122, "10.000"}, {130, "200.000"}, {131, "200.000"},
             {132, "200.000"}};
  termios tio{};
  ::cfmakeraw(&tio);
  char name[256] = {};
  if (::openpty(&master_, &slave_keep_, name, &tio, nullptr) != 0) throw std::runtime_error("openpty failed");
  device_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK);
  if (opt_.boot_delay.count() > 0) {
    // The fake's own descriptor is open already: only the host's opens are seen.
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ >= 0) ::inotify_add_watch(inotify_fd_, device_.c_str(), IN_OPEN);
  }
  thread_ = std::thread([this] { run(); });
}

FakeGrbl::~FakeGrbl() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  if (master_ >= 0) ::close(master_);
  if (slave_keep_ >= 0) ::close(slave_keep_);
  ::close(wake_fd_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

void FakeGrbl::set_error_for_line(std::size_t line_no, int code) {
  std::lock_guard<std::mutex> g(mu_);
  errors_[line_no] = code;
}
void FakeGrbl::lose_line(std::size_t wire_no) {
  std::lock_guard<std::mutex> g(mu_);
  lost_.insert(wire_no);
}
void FakeGrbl::set_silent(bool silent) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.silent = silent;
}
void FakeGrbl::set_status_reports(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.status_reports = on;
}
void FakeGrbl::reset() {
  std::lock_guard<std::mutex> g(mu_);
  soft_reset();
  uint64_t one = 1;  // the thread's next wait ends with the reset's delay
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  cv_.notify_all();
}
void FakeGrbl::set_reply_delay(std::chrono::microseconds d) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.reply_delay = d;
}
void FakeGrbl::set_planner_blocks(std::size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.planner_blocks = n;
}
void FakeGrbl::set_reset_delay(std::chrono::microseconds d) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.reset_delay = d;
}
void FakeGrbl::set_reset_banner(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.reset_banner = on;
}
void FakeGrbl::set_reset_repeats(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.reset_repeats = on;
}
void FakeGrbl::set_buffer_field(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.buffer_field = on;
}
void FakeGrbl::set_frozen(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  frozen_ = on;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}
void FakeGrbl::set_flood(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.flood = on;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}
std::size_t FakeGrbl::flooded() const {
  std::lock_guard<std::mutex> g(mu_);
  return flood_lines_;
}
void FakeGrbl::send_line(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  bool silent = std::exchange(opt_.silent, false);
  write_raw(line + "\r\n");
  opt_.silent = silent;
}

void FakeGrbl::send_raw(const std::string& bytes) {
  // Waits for room as the host reads, so a long run of bytes arrives whole.
  std::lock_guard<std::mutex> g(mu_);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t done = 0;
  while (done < bytes.size() && master_ >= 0 && std::chrono::steady_clock::now() < end) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
}

std::string FakeGrbl::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}
std::vector<std::string> FakeGrbl::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}
std::size_t FakeGrbl::line_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_.size();
}
std::string FakeGrbl::realtime() const {
  std::lock_guard<std::mutex> g(mu_);
  return realtime_;
}
std::size_t FakeGrbl::resets() const {
  std::lock_guard<std::mutex> g(mu_);
  return resets_;
}
std::vector<std::size_t> FakeGrbl::reset_marks() const {
  std::lock_guard<std::mutex> g(mu_);
  return reset_marks_;
}
std::size_t FakeGrbl::dropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_;
}
bool FakeGrbl::resetting() const {
  std::lock_guard<std::mutex> g(mu_);
  return resetting_;
}
std::size_t FakeGrbl::boots() const {
  std::lock_guard<std::mutex> g(mu_);
  return boots_;
}
std::size_t FakeGrbl::peak_unacked() const {
  std::lock_guard<std::mutex> g(mu_);
  return peak_;
}
double FakeGrbl::average_fill() const {
  std::lock_guard<std::mutex> g(mu_);
  return fill_n_ ? fill_sum_ / static_cast<double>(fill_n_) : 0.0;
}
bool FakeGrbl::overflowed() const {
  std::lock_guard<std::mutex> g(mu_);
  return overflow_;
}
std::map<int, std::string> FakeGrbl::parameters() const {
  std::lock_guard<std::mutex> g(mu_);
  return params_;
}

// Lines the controller prints before the line's "ok"; "error:N" instead of it in `line`.
std::string FakeGrbl::reply_for(const std::string& line) {
  if (line == "$$") {
    std::string out;
    for (const auto& [n, v] : params_) out += "$" + std::to_string(n) + "=" + v + "\r\n";
    return out + "ok\r\n";
  }
  if (line.size() > 1 && line[0] == '$' && line.find('=') != std::string::npos) {
    std::string num = line.substr(1, line.find('=') - 1), value = line.substr(line.find('=') + 1);
    char* end = nullptr;
    bool number = !value.empty() && (std::strtod(value.c_str(), &end), end && *end == '\0');
    bool known = !num.empty() && num.find_first_not_of("0123456789") == std::string::npos && num.size() < 5 &&
                 params_.count(std::stoi(num));
    if (!number || !known) return "error:3\r\n";
    params_[std::stoi(num)] = value;
    return "ok\r\n";
  }
  if (line.find("G38.2") != std::string::npos) return "[PRB:0.000,0.000,-7.000:1]\r\nok\r\n";
  return "ok\r\n";
}

bool FakeGrbl::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

bool FakeGrbl::wait_for(const std::function<bool(const FakeGrbl&)>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    lk.unlock();
    bool ok = pred(*this);
    lk.lock();
    if (ok) return true;
    if (cv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline) {
      lk.unlock();
      return pred(*this);
    }
  }
}

// The fake's own thread closes the terminal: a descriptor closed while another thread polls
// it stays alive until that poll returns.
void FakeGrbl::hang_up() {
  std::unique_lock<std::mutex> lk(mu_);
  hangup_requested_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  cv_.wait(lk, [this] { return master_ < 0; });
}

void FakeGrbl::write_raw(const std::string& s) {
  if (opt_.silent || frozen_ || master_ < 0) return;
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(master_, s.data() + done, s.size() - done);
    if (n <= 0) return;  // nobody reads: the output is lost, as on a real wire
    done += static_cast<size_t>(n);
  }
}

namespace {

std::string words_of(const std::string& line) {
  std::string t;
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return t;
}

// The number after the letter at `at` of `t` (GRBL's words: a letter and a decimal number),
// and where it ends (`at + 1` when there is none).
double word_value(const std::string& t, std::size_t at, std::size_t* end) {
  std::size_t i = at + 1;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  const std::size_t digits = i;
  while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) ++i;
  if (i == digits) {
    *end = at + 1;
    return 0.0;
  }
  *end = i;
  return std::strtod(t.substr(at + 1, i - at - 1).c_str(), nullptr);
}

// The seconds of a dwell line ("G4 P1.5", "N10 G04P2", "G90 G4 P1"), or nullopt for any other
// line. "G40", "G43" and the like are no dwell.
std::optional<double> dwell_seconds(const std::string& line) {
  const std::string t = words_of(line);
  bool dwell = false;
  double p = 0.0;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t end;
    const double v = word_value(t, i, &end);
    if (t[i] == 'G' && end > i + 1 && v == 4.0) dwell = true;
    if (t[i] == 'P' && end > i + 1) p = v;
    i = std::max(end, i + 1);
  }
  if (!dwell) return std::nullopt;
  return std::max(0.0, p);
}

// Whether a line moves the machine: a motion word (G0 to G3) or an axis word.
bool is_move(const std::string& line) {
  const std::string t = words_of(line);
  if (t.empty() || t[0] == '$') return false;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t end;
    const double v = word_value(t, i, &end);
    if (t[i] == 'G' && end > i + 1 && (v == 0.0 || v == 1.0 || v == 2.0 || v == 3.0)) return true;
    if (std::strchr("XYZABC", t[i]) && end > i + 1) return true;
    i = std::max(end, i + 1);
  }
  return false;
}

}  // namespace

// A line the controller works on for a set time before it answers: a dwell, and with their
// times set a homing cycle ("$H", GRBL takes "$h" too) and a probing cycle (a G38 word).
std::optional<std::pair<FakeGrbl::Timed, double>> FakeGrbl::timed_line(const std::string& line) const {
  if (auto secs = dwell_seconds(line)) return std::make_pair(Timed::Dwell, *secs);
  const std::string t = words_of(line);
  const auto as_s = [](std::chrono::microseconds d) { return std::chrono::duration<double>(d).count(); };
  if (opt_.homing_time.count() > 0 && t.rfind("$H", 0) == 0) return std::make_pair(Timed::Homing, as_s(opt_.homing_time));
  if (opt_.probe_time.count() > 0 && t.find("G38") != std::string::npos) return std::make_pair(Timed::Probe, as_s(opt_.probe_time));
  return std::nullopt;
}

// Writes a line's answer: "error:N" when chosen for its number, else its reply.
void FakeGrbl::answer(const std::string& line, std::size_t no) {
  unacked_ -= std::min(unacked_, line.size());
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto err = errors_.find(no);
  write_raw(err == errors_.end() ? reply_for(text) : "error:" + std::to_string(err->second) + "\r\n");
}

void FakeGrbl::mark_busy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  if (busy) busy_since_ = Clock::now();
  else busy_total_ += Clock::now() - busy_since_;
}

// GRBL's main loop: the planner runs its first block while not held; one line at a time
// leaves the receive buffer and is answered as it is planned, dwelt or executed.
void FakeGrbl::advance() {
  const auto now = Clock::now();
  for (bool moved = true; moved;) {
    moved = false;
    if (!held_ && !planner_.empty() && now >= block_start_ + opt_.reply_delay) {
      planner_.pop_front();
      block_start_ += opt_.reply_delay;
      moved = true;
    }
    if (!parsing_ && !rx_.empty()) {
      parsing_ = std::move(rx_.front());
      rx_.pop_front();
      moved = true;
      if (errors_.count(parsing_->no) || (!is_move(parsing_->text) && !timed_line(parsing_->text))) {
        answer(parsing_->text, parsing_->no);
        parsing_.reset();
      }
    }
    if (!parsing_) continue;
    if (auto timed = timed_line(parsing_->text)) {
      if (!dwell_end_ && planner_.empty() && !held_) {
        timed_ = timed->first;
        dwell_end_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timed->second));
      }
      if (dwell_end_ && !held_ && now >= *dwell_end_) {
        answer(parsing_->text, parsing_->no);
        parsing_.reset();
        dwell_end_.reset();
        moved = true;
        // GRBL writes the report asked for while it homed once the cycle is over.
        if (std::exchange(report_after_homing_, false) && timed_ == Timed::Homing) write_raw(status_report());
      }
    } else if (planner_.size() < opt_.planner_blocks) {
      if (planner_.empty()) block_start_ = now;
      planner_.push_back(parsing_->text);
      answer(parsing_->text, parsing_->no);
      parsing_.reset();
      moved = true;
    }
  }
  mark_busy(!planner_.empty() || dwell_end_.has_value());
}

std::string FakeGrbl::status_report() const {
  // GRBL dwells in Idle: the moves before it have ended and nothing else runs.
  std::string state = planner_.empty() && !(dwell_end_ && timed_ == Timed::Probe) ? "Idle" : "Run";
  if (held_) state = decelerating_ && Clock::now() < hold_since_ + opt_.hold_decel ? "Hold:1" : "Hold:0";
  std::string report = "<" + state + "|MPos:0.000,0.000,0.000|FS:0,0";
  if (opt_.buffer_field) {
    // The line being planned or dwelt has left the receive buffer; the ones after it, and a
    // line still arriving, wait there.
    std::size_t held = partial_.size();
    for (const auto& l : rx_) held += l.text.size();
    const std::size_t free_rx = held >= opt_.rx_buffer_size ? 0 : opt_.rx_buffer_size - held;
    const std::size_t free_blocks = opt_.planner_blocks - std::min(opt_.planner_blocks, planner_.size());
    report += "|Bf:" + std::to_string(free_blocks) + "," + std::to_string(free_rx);
  }
  return report + ">\r\n";
}

// The receive buffer and the planner empty, unanswered; the reports not yet written go too.
void FakeGrbl::clear_work() {
  rx_.clear();
  parsing_.reset();
  dwell_end_.reset();
  planner_.clear();
  mark_busy(false);
  partial_.clear();
  reports_due_.clear();
  report_after_homing_ = false;
  unacked_ = 0;
  lines_since_reset_ = 0;
  wire_lines_ = 0;
  held_ = false;
}

// GRBL empties its receive buffer and planner, never answers the lines that were in them,
// re-initialises (dropping what arrives meanwhile) and greets.
void FakeGrbl::soft_reset() {
  ++resets_;
  reset_marks_.push_back(lines_.size());
  clear_work();
  resetting_ = true;
  reset_done_at_ = Clock::now() + opt_.reset_delay;
  finish_reset_if_due();
}

// The port was opened: the board restarts, its bootloader drops every byte, then it greets.
void FakeGrbl::boot() {
  ++boots_;
  clear_work();
  pending_resets_ = 0;
  resetting_ = booting_ = true;
  reset_done_at_ = Clock::now() + opt_.boot_delay;
}

void FakeGrbl::finish_reset_if_due() {
  if (!resetting_ || Clock::now() < reset_done_at_) return;
  resetting_ = booting_ = false;
  if (opt_.reset_banner) write_raw("\r\nGrbl 1.1h ['$' for help]\r\n");
  if (pending_resets_ > 0) {
    --pending_resets_;
    soft_reset();
  }
}

void FakeGrbl::handle_byte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  received_.push_back(ch);
  finish_reset_if_due();
  if (resetting_) {
    if (c == 0x18 && opt_.reset_repeats && !booting_) {
      realtime_.push_back(ch);
      ++pending_resets_;
    } else {
      ++dropped_;
    }
    return;
  }
  switch (c) {
    case '?':
      realtime_.push_back(ch);
      if (!opt_.status_reports) return;
      if (dwell_end_ && timed_ == Timed::Homing) {
        report_after_homing_ = true;  // GRBL looks at its realtime requests only after homing
        return;
      }
      if (opt_.report_interval.count() > 0) {
        // One report answers every "?" that came before it was written.
        if (reports_due_.empty()) reports_due_.push_back(std::max(Clock::now() + opt_.status_delay, last_report_ + opt_.report_interval));
      } else if (opt_.status_delay.count() > 0) {
        reports_due_.push_back(Clock::now() + opt_.status_delay);
      } else {
        advance();  // the report tells the state of this moment
        write_raw(status_report());
      }
      return;
    case '!':
      realtime_.push_back(ch);
      if (!held_) {
        advance();
        held_ = true;
        decelerating_ = !planner_.empty();
        hold_since_ = Clock::now();
      }
      return;
    case '~':
      realtime_.push_back(ch);
      if (held_) {
        // The stopped block starts again; a dwell goes on for what it had left.
        if (!planner_.empty()) block_start_ = Clock::now();
        if (dwell_end_) *dwell_end_ += Clock::now() - hold_since_;
      }
      held_ = false;
      return;
    case 0x18:
      realtime_.push_back(ch);
      soft_reset();
      return;
    default:
      break;
  }
  if (c >= 0x80) {  // the extended realtime commands (jog cancel 0x85, overrides)
    realtime_.push_back(ch);
    return;
  }
  ++unacked_;
  if (unacked_ > peak_) peak_ = unacked_;
  if (unacked_ > opt_.rx_buffer_size) overflow_ = true;
  if (ch == '\n' && lost_.erase(++wire_lines_)) {
    unacked_ -= partial_.size() + 1;
    partial_.clear();
    return;
  }
  if (ch == '\n') {
    fill_sum_ += static_cast<double>(unacked_);
    ++fill_n_;
    std::string line = partial_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(line);
    rx_.push_back({std::move(partial_) + "\n", ++lines_since_reset_});
    partial_.clear();
    advance();
  } else {
    partial_.push_back(ch);
  }
}

std::chrono::microseconds FakeGrbl::busy_time() const {
  std::lock_guard<std::mutex> g(mu_);
  auto total = busy_total_ + (busy_ ? Clock::now() - busy_since_ : Clock::duration::zero());
  return std::chrono::duration_cast<std::chrono::microseconds>(total);
}

void FakeGrbl::run() {
  for (;;) {
    int timeout_ms = 50;
    int fd;
    short events = POLLIN;
    {
      std::unique_lock<std::mutex> lk(mu_);
      fd = master_;
      if (frozen_) events = 0;
      else if (opt_.flood) events |= POLLOUT;
      auto wait_until = [&](Clock::time_point at) {
        auto due = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        timeout_ms = std::min(timeout_ms, static_cast<int>(std::max<long>(0, due)));
      };
      if (!planner_.empty() && !held_) wait_until(block_start_ + opt_.reply_delay);
      if (dwell_end_ && !held_) wait_until(*dwell_end_);
      if (resetting_) wait_until(reset_done_at_);
      if (!reports_due_.empty()) wait_until(reports_due_.front());
    }
    pollfd fds[4] = {{fd, events, 0}, {stop_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    int r = ::poll(fds, inotify_fd_ >= 0 ? 4 : 3, timeout_ms);
    if (stop_.is_set()) return;
    if (r > 0 && (fds[2].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (hangup_requested_ && master_ >= 0) {
      ::close(master_);
      master_ = -1;
      ::close(slave_keep_);
      slave_keep_ = -1;
      cv_.notify_all();
      continue;
    }
    // An open comes before any byte written through it: the board restarts first.
    if (r > 0 && inotify_fd_ >= 0 && (fds[3].revents & POLLIN)) {
      alignas(inotify_event) char ev[4096];
      if (::read(inotify_fd_, ev, sizeof ev) > 0) boot();
    }
    if (frozen_) continue;  // nothing read, run or written: the port stays open
    if (r > 0 && master_ >= 0 && opt_.flood && (fds[0].revents & POLLOUT)) {
      static const std::string block = [] {
        std::string b;
        for (int i = 0; i < 1024; ++i) b += "ok\r\n";
        return b;
      }();
      // Written on from where the last write stopped, so every line arrives whole.
      const ssize_t n = ::write(master_, block.data() + flood_off_, block.size() - flood_off_);
      if (n > 0) {
        flood_lines_ += (flood_off_ % 4 + static_cast<std::size_t>(n)) / 4;
        flood_off_ = (flood_off_ + static_cast<std::size_t>(n)) % block.size();
      }
    }
    if (r > 0 && master_ >= 0 && (fds[0].revents & POLLIN)) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) handle_byte(buf[i]);
    } else if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
      // The host closed its end; wait for the next open without spinning.
      lk.unlock();
      ::usleep(5000);
      lk.lock();
    }
    finish_reset_if_due();
    advance();
    while (!frozen_ && !reports_due_.empty() && Clock::now() >= reports_due_.front()) {
      reports_due_.pop_front();
      last_report_ = Clock::now();
      write_raw(status_report());
    }
    cv_.notify_all();
  }
}

}  // namespace fake_grbl
