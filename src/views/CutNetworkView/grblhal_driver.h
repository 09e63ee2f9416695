#pragma once
// The network driver of grblHAL and Ortur controllers: one raw TCP connection to the
// controller's telnet port, a reader task that keeps the driver's state and queues
// current, acknowledgement-matched streaming (to the SD card or straight to the planner),
// the Ortur run start, SD listing and deletion, and file transfer over HTTP and FTP.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/async/async.h"
#include "views/CutNetworkView/network_driver.h"

namespace net {
class HttpSession;
class TcpStream;
}  // namespace net

namespace views::CutNetworkView {

// A job start refused because an SD upload or a direct stream runs on the driver; the
// running job goes on untouched. The routes answer it as a refused input (400).
struct JobAlreadyRunning : InvalidInput {
  JobAlreadyRunning() : InvalidInput("Job already running") {}
};

// The waits of the grblHAL driver beyond the shared driver Timings; tests shrink them.
struct GrblHALTimings {
  async::Duration identify_window = std::chrono::seconds(1);
  async::Duration sd_probe_window = std::chrono::milliseconds(2500);
  async::Duration sd_probe_poll = std::chrono::milliseconds(50);
  async::Duration ortur_prep_pause = std::chrono::milliseconds(50);
  async::Duration ortur_start_window = std::chrono::seconds(4);
  async::Duration ortur_stable_window = std::chrono::milliseconds(1200);
  async::Duration ortur_poll = std::chrono::milliseconds(100);
  async::Duration ortur_retry_pause = std::chrono::milliseconds(150);
  async::Duration upload_ack_timeout = std::chrono::seconds(5);  // opening and closing a file
  double line_ack_scale = 1.0;  // multiplies the per-line limits of _ack_timeout_for_line
  // A streamed line unanswered this long while two reports in a row, asked after it went,
  // say Idle (and it is no line a healthy controller answers late in Idle) is told as
  // maybe lost on the wire; the job waits on.
  async::Duration lost_suspect = std::chrono::seconds(2);
  async::Duration listing_min_wait = std::chrono::milliseconds(50);
  async::Duration ortur_listing_ok_grace = std::chrono::milliseconds(250);
  async::Duration ftp_timeout = std::chrono::seconds(8);
};
GrblHALTimings& grblhal_timings();

class GrblHALDriver : public NetworkDriver {
 public:
  explicit GrblHALDriver(Json machine_info);
  ~GrblHALDriver() override;
  std::string class_name() const override { return "GrblHALDriver"; }

  async::Awaitable<void> connect() override;
  async::Awaitable<void> disconnect() override;
  async::Awaitable<void> send_command(std::string cmd) override;
  // "$F" takes the Ortur road (cleaned program over FTP, Ortur run start); anything else
  // streams the lines to the SD card. Throws JobAlreadyRunning while a streaming job runs.
  async::Awaitable<bool> upload_and_run(std::string gcode, std::string command = "$SD/L",
                                        std::string filename = "upload.nc", bool run = true) override;
  async::Awaitable<bool> run_file(std::string filename) override;
  async::Awaitable<std::optional<std::string>> download_file(std::string filename) override;
  // The card's listing; the command is "$SD/L" ("$F" on Ortur). Takes no path.
  bool has_list_files() const override { return true; }
  async::Awaitable<std::vector<SdFileEntry>> list_files(std::optional<std::string> path) override;
  async::Awaitable<std::vector<SdFileEntry>> _list_files(std::string command = "$SD/L");
  // Sends the delete command and waits for the controller's "ok" (false on error or silence).
  bool has_delete_file() const override { return true; }
  async::Awaitable<bool> delete_file(std::string filename) override;
  // Starts the stop-and-wait stream of the program as the job task; true once started.
  bool has_stream_direct() const override { return true; }
  async::Awaitable<bool> stream_direct(std::string gcode) override;

  // Seconds the acknowledgement of one streamed line may take (60 to 900) while status
  // reports do not show the controller busy.
  static double _ack_timeout_for_line(std::string_view line);
  // The seconds of a dwell (a G4 word anywhere in the line, P in seconds); 0 for no dwell.
  static double _dwell_seconds(std::string_view line);
  // A line whose answer a healthy controller may hold while it reports Idle: a dwell, a
  // spindle, coolant or tool change, a program pause, a wait on an input.
  static bool _may_answer_late_in_idle(std::string_view line);
  // The program cleaned for Ortur SD playback: comments, control and non-ASCII characters out.
  static std::string _sanitize_ortur_sd_gcode(std::string_view gcode);
  // The program lines both streamers send: cut at CR, LF and CR LF (as the controller cuts
  // them), trimmed, no empty or comment-only lines.
  static std::vector<std::string> _program_lines(std::string_view gcode);
  // The characters of a line a grblHAL controller keeps in its line buffer (257 bytes, one
  // the terminator); a longer line it cannot take.
  static constexpr std::size_t kLineMax = 256;
  // What of a line the controller keeps at the least: its words without white space and
  // comments (GRBL drops both as it reads).
  static std::size_t _kept_chars(std::string_view line);
  // The refusal of a program holding a line longer than kLineMax ("Line 3 is too long for
  // the controller: ..."), counted by the program's own lines; nullopt when every line
  // fits. `ortur`: the lines as the Ortur cleaning leaves them for the card.
  static std::optional<std::string> _long_line_error(std::string_view gcode, bool ortur);
  // One "[FILE:" or "[DIR:" listing line of the given dialect; nullopt when it yields nothing.
  static std::optional<SdFileEntry> _parse_listing_line(std::string_view line, bool ortur);

  bool is_ortur() const;
  bool streaming() const { return _streaming; }

  // Fields of the connection and identification.
  async::AsyncQueue<std::string> _ack_queue;
  async::AsyncMutex _write_lock;
  async::Task _reader_task;
  bool _identify_probe_active = false;
  bool _identify_saw_ortur = false;
  bool _sd_probe_active = false;
  std::optional<bool> _sd_probe_result;

 private:
  struct OrturStart {
    bool started = false;
    bool rapid_complete = false;
  };
  friend async::Awaitable<void> grblhal_reader_body(std::shared_ptr<GrblHALDriver>, std::shared_ptr<net::TcpStream>);
  friend async::Awaitable<void> grblhal_job_body(std::shared_ptr<GrblHALDriver>, int kind,
                                                 std::vector<std::string>, std::string, uint64_t);
  void _on_controller_reset() override;
  async::Awaitable<void> _reader_loop(std::shared_ptr<net::TcpStream> link);
  void _handle_line(const std::string& line, bool at_end);
  async::Awaitable<void> _detect_identity_and_capabilities();
  // A line of the running job (program line, SD file open or close): its answer goes to
  // _ack_queue. Waits, like every line, until a reset's wait has ended.
  async::Awaitable<void> _write_program_line(const std::string& line);
  // Writes one line (the write lock held) and books its answer, for the job or not.
  async::Awaitable<void> _write_booked(net::TcpStream& link, const std::string& out, bool for_job);
  async::Awaitable<bool> _stream_gcode(std::vector<std::string> lines, std::string upload_cmd,
                                       std::string filename, bool run, uint64_t job_token);
  async::Awaitable<bool> _stream_gcode_steps(const std::vector<std::string>& lines,
                                             const std::string& upload_cmd, const std::string& filename,
                                             bool run);
  async::Awaitable<void> _stream_direct_task(std::vector<std::string> lines, uint64_t job_token);
  enum class LineAnswer { Ok, Rejected, TimedOut, Lost, LinkLost };
  // Waits for the answer to job line n just written, asking "?" while it is late.
  async::Awaitable<std::pair<LineAnswer, std::string>> _await_line_answer(const std::string& line, int64_t n);
  enum class JobEnd { Done, Alarm, LinkLost };
  // After the last line's answer: until status reports asked after it show the controller
  // no longer working off what it holds.
  async::Awaitable<JobEnd> _await_controller_done();
  void _start_job(int kind, std::vector<std::string> lines, std::string filename, const char* name);
  async::Awaitable<OrturStart> _ortur_run_start(std::string safe_name, bool after_upload);
  async::Awaitable<bool> _upload_via_ftp(std::string filename, std::string gcode);
  void _reset_sd_run_fields(double request_ts);
  void _refuse_if_streaming() const;
  // Throws InvalidInput with _long_line_error's text, before anything is sent.
  static void _refuse_long_lines(std::string_view gcode, bool ortur);
  std::optional<HostPort> _host_port() const;

  std::shared_ptr<net::TcpStream> _link;  // the receiving and sending side of the connection
  std::shared_ptr<net::HttpSession> _session;  // made by the first download, closed by disconnect
  bool _streaming = false;      // an SD upload or a direct stream runs
  // For every line written and not yet answered, in wire order: whether the job wrote it.
  static constexpr std::size_t kAnswersOwedCap = 4096;
  std::deque<bool> _answers_owed;
  // Receive buffer bytes free in a report read while no answer was owed: its empty value.
  std::optional<int64_t> _rx_free_idle;
};

}  // namespace views::CutNetworkView
