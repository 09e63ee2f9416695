#pragma once
// A grblHAL (or Ortur) controller on a loopback TCP port, for tests, benchmarks and manual
// runs. It speaks the telnet line protocol: realtime characters ("?", "!", "~", 0x18, the
// jog cancel U+0085 as C2 85) are taken out of the stream at once, every other line is
// answered "ok" (or a chosen reply, or never) after a set delay. It knows "$I", the SD
// commands ("$SD/L", "$SD/W=", "$SD/R=", "$SD/D=") and the Ortur ones ("$F", "$FM", "$FR",
// "$F=", "$FD="), runs a scripted SD job that "?" reports show, and records every byte.
// One client at a time; a new connection replaces the old one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/net.h"

namespace fake_grblhal {

// What a started SD run shows.
struct RunScript {
  std::chrono::milliseconds duration{300};
  bool stream_messages = true;  // "[MSG:sdcard stream connected]" / "... disconnected"
  bool program_end = true;      // "[MSG:Program End]" when the run ends
  bool alarm = false;           // the run ends in Alarm (with "ALARM:3") instead of Idle
  bool never_starts = false;    // the run command is acknowledged and nothing happens
  bool show_run_state = true;   // "?" says Run while it runs (false: stays Idle)
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  bool ortur = false;  // "$I" names the producer ORTUR; "$F" lists the card
  bool silent = false;  // records everything, answers nothing
  std::chrono::microseconds ack_delay{0};
  std::size_t split_at = 0;  // every reply is written in two pieces after this many bytes
  std::string eol = "\r\n";
  RunScript run;
  // Ortur run commands that start a run ("$F=name", "$F=/name"); others get "error:60".
  bool ortur_plain_run_starts = true;
  bool ortur_slash_run_starts = true;
  // A soft reset (0x18) re-initialises for this long, dropping every byte that arrives
  // meanwhile (real-time ones too), then prints the banner (none when reset_banner is false).
  std::chrono::milliseconds reset_ms{20};
  bool reset_banner = true;
  // A 0x18 arriving during a reset is kept, not dropped: another reset (with its banner)
  // follows the one under way, so two resets close together give two banners.
  bool reset_repeats = false;
  // A planner of this many blocks (0: none, every line is answered at once). A motion line
  // (G0 to G3) becomes a block of move_ms, answered when it is planned: at once while the
  // planner has room, else once the block ahead of it is done. "?" says Run while blocks
  // execute. A dwell "G4 P<seconds>" waits for the planner to empty, then reports Idle
  // until its seconds have passed and it is answered. Lines behind a held line wait.
  int planner_blocks = 0;
  std::chrono::milliseconds move_ms{0};
  // Status reports carry "|Bf:<planner blocks free>,<receive bytes free>" (of rx_size).
  bool buffer_field = false;
  int rx_size = 1024;
};

class FakeGrblHal {
 public:
  explicit FakeGrblHal(Options opt = {});
  ~FakeGrblHal();
  FakeGrblHal(const FakeGrblHal&) = delete;
  FakeGrblHal& operator=(const FakeGrblHal&) = delete;

  int port() const { return listener_.port(); }
  const std::string& host() const { return opt_.host; }

  void set_silent(bool silent);
  void set_ack_delay(std::chrono::microseconds d);
  void set_split_at(std::size_t n);
  void set_run_script(const RunScript& r);
  // The reply to a received line with exactly this text (realtime characters removed):
  // one or more lines ("error:20"), or no line at all (never answered).
  void set_reply(const std::string& line, std::vector<std::string> reply);
  // Lines sent before "ok" for "$SD/L" (grblHAL) and "$F" (Ortur). Default: the files that
  // "$SD/W=" stored, as "[FILE:/name|SIZE:n]" or "[FILE:/name:n]".
  void set_listing(std::vector<std::string> lines);
  // A fixed "?" report instead of the generated one (empty: generated).
  void set_status(const std::string& report);
  void set_reset(std::chrono::milliseconds ms, bool banner = true, bool repeats = false);
  // false: nothing is read any more (a controller whose input buffer is full), so the
  // sender's socket buffers fill and its writes wait; true reads on.
  void set_reading(bool on);
  void set_planner(int blocks, std::chrono::milliseconds move_ms, bool buffer_field = true);
  // The n-th command line arriving from now on (1: the next) is lost on the wire: the
  // controller never sees it (no answer, no effect); it is kept in lost_lines().
  void set_lose_line(std::size_t n);
  std::vector<std::string> lost_lines() const;
  // true: "ok" lines go out as fast as the client reads them, asked for by nothing.
  void set_ok_flood(bool on);
  std::size_t flood_lines() const;  // "ok" lines of the flood written so far
  // Everything it sends reaches the client this much later, in order (a link over bad
  // Wi-Fi: round trips of seconds). 0: at once.
  void set_latency(std::chrono::milliseconds ms);
  // Motion blocks executed to their end so far.
  std::size_t blocks_done() const;

  // Sends to the connected client: a line (the eol added) or raw bytes.
  void send_line(const std::string& line);
  void send_raw(const std::string& bytes);
  // Closes the client's connection.
  void hang_up();

  std::string received() const;            // every byte, in order
  std::vector<std::string> lines() const;  // the command lines (realtime characters out)
  std::string realtime() const;            // realtime characters ("\xC2\x85" for jog cancel)
  std::string dropped() const;             // bytes a reset dropped
  std::size_t banners() const;             // banners printed after resets
  std::map<std::string, std::string> sd_files() const;
  std::string state() const;  // "Idle", "Run", "Hold", "Alarm"
  std::size_t connections() const;
  bool client_connected() const;
  bool wait_for(const std::function<bool(const FakeGrblHal&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  void stop();

 private:
  void serve(int fd);
  void session(int fd);
  void handle_line(const std::string& line);
  void handle_realtime(const std::string& rt);
  // Ends a reset whose time is up (banner out); the time left otherwise, or -1 with none.
  int settle_reset();
  void start_run(const std::string& name);
  void tick();
  void write_locked(const std::string& bytes);
  // write_mu_ held: writes what it can of the flood without waiting; false when nothing went.
  bool flood_step(int fd);
  void write_now(const std::string& bytes);
  void send_late();  // the thread that sends what the latency holds back
  void reply(const std::vector<std::string>& lines, bool delayed);
  std::string status_report() const;
  bool planner_on() const { return opt_.planner_blocks > 0; }
  // mu_ held. A motion or dwell line, or any line behind a held one: planned ("ok" in out)
  // or held; false for a line the planner leaves to the usual answers.
  bool planner_takes(const std::string& line, std::vector<std::string>& out);
  void plan_block();
  void start_held_dwell();
  void run_planner(std::vector<std::string>& out);

  Options opt_;
  testkit::Listener listener_;
  mutable std::mutex mu_;
  std::mutex write_mu_;
  int client_ = -1;
  std::string received_;
  std::string realtime_;
  std::vector<std::string> lines_;
  std::map<std::string, std::vector<std::string>> replies_;
  std::optional<std::vector<std::string>> listing_;
  std::map<std::string, std::string> files_;
  std::string status_override_;
  std::string state_ = "Idle";
  // SD write in progress
  bool writing_ = false;
  std::string write_name_;
  std::string write_data_;
  // SD run in progress
  bool running_ = false;
  std::string run_name_;
  std::chrono::steady_clock::time_point run_start_;
  std::chrono::steady_clock::duration held_for_{};
  std::chrono::steady_clock::time_point hold_start_;
  std::size_t connections_ = 0;
  // soft reset in progress
  bool resetting_ = false;
  int resets_queued_ = 0;  // resets that follow the one under way (reset_repeats)
  bool reading_ = true;
  std::chrono::steady_clock::time_point reset_end_;
  std::string dropped_;
  std::size_t banners_ = 0;
  // planner: blocks' remaining times, the lines waiting behind a held one, a dwell's end
  std::deque<std::chrono::steady_clock::duration> blocks_;
  std::deque<std::string> held_;
  std::optional<std::chrono::steady_clock::time_point> dwell_end_;
  std::chrono::steady_clock::time_point planner_tick_{};
  std::size_t blocks_done_ = 0;
  // lines lost on the wire
  std::size_t lose_in_ = 0;  // 0: none; else the lines to come until the lost one
  std::vector<std::string> lost_;
  // the "ok" flood: the unwritten rest of its current batch (written before any reply)
  std::atomic<bool> flood_{false};
  std::atomic<std::size_t> flood_lines_{0};
  std::string flood_rest_;
  std::chrono::milliseconds latency_{0};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> late_;
  std::condition_variable late_cv_;
  bool late_thread_ = false;
  testkit::AcceptLoop loop_;
};

// HTTP file addresses of a controller's web server on loopback: a reply per request
// target (path and query as received), 404 for the rest; records every target.
class FakeHttpFiles {
 public:
  explicit FakeHttpFiles(std::string host = "127.0.0.1", int port = 0);
  ~FakeHttpFiles();
  FakeHttpFiles(const FakeHttpFiles&) = delete;
  FakeHttpFiles& operator=(const FakeHttpFiles&) = delete;
  int port() const { return listener_.port(); }
  void set(const std::string& target, int status, std::string body);
  std::vector<std::string> targets() const;
  void stop();

 private:
  void serve(int fd);
  testkit::Listener listener_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> targets_;
  testkit::AcceptLoop loop_;
};

}  // namespace fake_grblhal
