#pragma once
// A GRBL 1.1 controller on a pseudo-terminal, for tests and manual runs. The back end opens
// `device()` like a real port. As GRBL, the fake takes one line at a time out of its 128-byte
// receive buffer: a move is answered "ok" (or a chosen "error:N") as soon as it enters the
// 15-block planner, which then runs each block for a set time, so a move waits unanswered
// only while the planner is full; a dwell ("G4 P<s>") waits for the planner to empty, reports
// Idle while it dwells and is answered when it ends; any other line is answered at once. It
// handles the realtime bytes "?", "!", "~", 0x18 and 0x85 at once and records what it
// received. Held ("!"), the planner stops but still takes moves while it has room.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace fake_grbl {

struct Options {
  std::chrono::microseconds reply_delay{0};  // time one planned move runs
  std::size_t planner_blocks = 15;           // moves the planner holds; 0 takes none (a stuck machine)
  bool silent = false;                       // answers nothing at all (a dead link)
  bool status_reports = true;                // false: "?" goes unanswered, the rest as usual
  std::size_t rx_buffer_size = 128;          // the firmware's serial receive buffer
  // A feed hold that stops a motion reports "Hold:1" for this long, then "Hold:0".
  std::chrono::microseconds hold_decel{std::chrono::milliseconds(20)};
  // After a reset the controller re-initialises for this long, dropping every byte that
  // reaches it meanwhile, then greets with its banner (none at all when `reset_banner` is
  // false: some boards and builds stay mute).
  std::chrono::microseconds reset_delay{0};
  bool reset_banner = true;
  // A 0x18 that reaches the controller while it re-initialises: false drops it with the other
  // bytes (one banner answers both resets), true resets once more after the banner (two).
  bool reset_repeats = false;
  // Status reports carry GRBL's buffer field "Bf:<free planner blocks>,<free receive bytes>";
  // the receive buffer holds every unanswered line but the one in execution.
  bool buffer_field = false;
  // GRBL writes the report a "?" asks for from its main loop, so it can come this late; it
  // tells the state when it is written, and a reset drops the ones not yet written.
  std::chrono::microseconds status_delay{0};
  // Writes a status report at most this often: the "?" that come meanwhile get one report
  // together, as from a controller that reports slowly.
  std::chrono::microseconds report_interval{0};
  // A homing cycle ("$H") takes this long, answered "ok" at its end; as GRBL, the controller
  // answers nothing meanwhile, and a "?" that came is answered after it. 0: answered at once.
  std::chrono::microseconds homing_time{0};
  // A probing cycle ("G38.2" and the like) takes this long, reporting Run, and is answered
  // with its contact and "ok" at its end. 0: answered as soon as it is planned.
  std::chrono::microseconds probe_time{0};
  // Writes "ok" lines without end, as fast as the host reads them (a controller gone wrong).
  bool flood = false;
  // An Arduino resets when its port is opened: with a boot delay, every open of the device
  // restarts the controller, which drops what reaches it (a 0x18 too) for that long, answers
  // no "?" meanwhile and then greets.
  std::chrono::microseconds boot_delay{0};
};

class FakeGrbl {
 public:
  explicit FakeGrbl(Options opt = {});
  ~FakeGrbl();
  FakeGrbl(const FakeGrbl&) = delete;
  FakeGrbl& operator=(const FakeGrbl&) = delete;

  // The pseudo-terminal's device path (/dev/pts/N).
  const std::string& device() const { return device_; }

  // Line number (1-based, counting lines received since start or the last reset) that is
  // answered "error:code" instead of "ok".
  void set_error_for_line(std::size_t line_no, int code);
  // The line of that number (1-based, counting the lines on the wire since start or the last
  // reset) vanishes on the wire, once: the controller never gets it.
  void lose_line(std::size_t wire_no);
  void set_silent(bool silent);
  void set_status_reports(bool on);
  void set_reply_delay(std::chrono::microseconds d);
  void set_planner_blocks(std::size_t n);
  void set_reset_delay(std::chrono::microseconds d);
  void set_reset_banner(bool on);
  void set_reset_repeats(bool on);
  void set_buffer_field(bool on);
  // Freezes the controller (a hung board behind a live USB bridge): it reads nothing, runs
  // nothing and writes nothing, its port left open.
  void set_frozen(bool on);
  void set_flood(bool on);
  std::size_t flooded() const;  // "ok" lines written by the flood
  // Sends a line of its own to the host ("<Idle|...>", "ALARM:1"...), CR LF added; also
  // while silent.
  void send_line(const std::string& line);
  // Sends bytes as they stand, no line end added; also while silent.
  void send_raw(const std::string& bytes);

  // Everything received, byte for byte, realtime bytes included.
  std::string received() const;
  // The lines received (without line feeds), in order.
  std::vector<std::string> lines() const;
  std::size_t line_count() const;
  // Realtime bytes received, in order.
  std::string realtime() const;
  std::size_t resets() const;
  // For each reset, in order, how many lines had been received before it began.
  std::vector<std::size_t> reset_marks() const;
  // Bytes that arrived while a reset re-initialised the controller and were dropped.
  std::size_t dropped() const;
  // True while a reset re-initialises the controller, or it boots.
  bool resetting() const;
  // Times the controller booted because its port was opened (with `boot_delay`).
  std::size_t boots() const;
  // Largest number of received line bytes that were not yet answered at any moment.
  std::size_t peak_unacked() const;
  // Sum over received lines of the unanswered bytes at each line's arrival (for the average
  // fill a benchmark reports) and the number of samples.
  double average_fill() const;
  bool overflowed() const;  // more unanswered bytes than the receive buffer holds
  // Time the controller had moves or a dwell to execute: the controller's own limit for a
  // job, which a sender that never lets it run dry matches.
  std::chrono::microseconds busy_time() const;
  bool held() const;
  // Waits until `pred` holds for the fake's state or `timeout` passes; true when it held.
  bool wait_for(const std::function<bool(const FakeGrbl&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  // Closes the controller's end: the host sees the device vanish.
  void hang_up();
  // Resets by itself (reset button, brown-out): as after 0x18, the received lines are dropped
  // unanswered and the start-up banner follows.
  void reset();
  // The controller's "$N" parameters: "$$" lists them, "$N=value" with a number changes an
  // existing one (anything else is "error:3"); a "G38.2" line reports a probe contact.
  std::map<int, std::string> parameters() const;

 private:
  void run();
  void handle_byte(char c);
  void advance();
  void answer(const std::string& line, std::size_t no);
  void write_raw(const std::string& s);
  std::string status_report() const;
  void soft_reset();
  void clear_work();
  void boot();
  void finish_reset_if_due();
  void mark_busy(bool busy);
  std::string reply_for(const std::string& line);

  Options opt_;
  int master_ = -1;
  int slave_keep_ = -1;  // kept open so the terminal survives the host's close and reopen
  int wake_fd_ = -1;
  bool hangup_requested_ = false;
  std::string device_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string received_;
  std::string realtime_;
  std::vector<std::string> lines_;
  std::string partial_;
  // A received line, with its number since the last reset.
  struct Line {
    std::string text;  // with its line feed
    std::size_t no = 0;
  };
  std::deque<Line> rx_;                      // complete lines still in the receive buffer
  std::optional<Line> parsing_;              // taken out of it and not yet answered
  // While `parsing_` runs for a set time (a dwell, a homing or probing cycle): its end.
  std::optional<std::chrono::steady_clock::time_point> dwell_end_;
  enum class Timed { Dwell, Homing, Probe };
  Timed timed_ = Timed::Dwell;
  std::optional<std::pair<Timed, double>> timed_line(const std::string& line) const;
  bool report_after_homing_ = false;
  std::chrono::steady_clock::time_point last_report_{};
  bool frozen_ = false;
  std::size_t flood_lines_ = 0;
  std::size_t flood_off_ = 0;
  std::deque<std::string> planner_;          // answered moves; the first one runs
  std::chrono::steady_clock::time_point block_start_{};  // when the first one began (or resumed)
  bool busy_ = false;
  std::chrono::steady_clock::time_point busy_since_{};
  std::chrono::steady_clock::duration busy_total_{};
  std::size_t unacked_ = 0;
  std::size_t peak_ = 0;
  double fill_sum_ = 0;
  std::size_t fill_n_ = 0;
  bool overflow_ = false;
  bool held_ = false;
  bool decelerating_ = false;  // the hold came while a line executed
  std::chrono::steady_clock::time_point hold_since_{};
  std::size_t resets_ = 0;
  std::vector<std::size_t> reset_marks_;
  bool resetting_ = false;
  std::chrono::steady_clock::time_point reset_done_at_{};
  std::deque<std::chrono::steady_clock::time_point> reports_due_;  // "?" not yet answered (status_delay)
  std::size_t dropped_ = 0;
  std::size_t lines_since_reset_ = 0;
  std::size_t pending_resets_ = 0;  // 0x18 received while resetting, with `reset_repeats`
  bool booting_ = false;
  std::size_t boots_ = 0;
  int inotify_fd_ = -1;  // opens of the device, with `boot_delay`
  std::map<std::size_t, int> errors_;
  std::set<std::size_t> lost_;
  std::size_t wire_lines_ = 0;  // lines on the wire since the last reset, lost ones too
  std::map<int, std::string> params_;
  testkit::StopEvent stop_;
};

}  // namespace fake_grbl
