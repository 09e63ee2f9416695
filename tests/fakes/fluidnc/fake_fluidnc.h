#pragma once
// A stand-in FluidNC controller on loopback: HTTP and WebSocket on one port ("/ws" and
// "/websocket" each upgrade or answer 404), the telnet console on another. It answers the
// console commands the drivers use, runs "[ESP220]" jobs (Run, then Idle or Alarm), serves
// HTTP replies from a table and records everything it receives. Threads of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/net.h"

namespace fakes {

struct HttpPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string content;
};

struct HttpRecord {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::map<std::string, std::string> headers;              // lower-case names
  std::string body;
  std::vector<HttpPart> parts;  // multipart bodies
  std::string query_value(const std::string& name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
};

class FakeFluidNC {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int http_port = 0;    // 0: any free port
    int telnet_port = 0;  // 0: any free port
    bool http = true;     // listen for HTTP and WebSocket
    bool telnet = true;   // listen for telnet
  };
  explicit FakeFluidNC(Options o);
  FakeFluidNC() : FakeFluidNC(Options{}) {}
  ~FakeFluidNC();
  FakeFluidNC(const FakeFluidNC&) = delete;
  FakeFluidNC& operator=(const FakeFluidNC&) = delete;

  const std::string& host() const { return opt_.host; }
  int http_port() const { return http_listener_.port(); }
  int telnet_port() const { return telnet_listener_.port(); }
  // "host:http_port", the driver's "ip".
  std::string ip() const;

  // ---- behaviour ----
  void set_ws_path(const std::string& path, bool upgrade);  // "/ws", "/websocket"
  // Reply for GET path (decoded, no query); with a query key "path?name=value" it wins.
  void set_answer(const std::string& key, HttpAnswer a);
  // Statuses of successive /upload requests; when used up, 200.
  void set_upload_statuses(std::vector<int> statuses);
  void set_command_answer(HttpAnswer a);  // GET /command
  // Lines answering "$SD/List"; the "[/sd/" end line after them when `end_line`.
  void set_sd_listing(std::vector<std::string> lines, bool end_line = true);
  enum class DeleteReply { Ok, Error, Never };
  void set_delete_reply(DeleteReply r);
  // A "[ESP220]" run shows Run for run_ms, then end_state ("Idle" or "Alarm").
  void set_run(int run_ms, std::string end_state = "Idle");
  // Whether console commands get any reply at all (false: a silent link).
  void set_responding(bool on);
  // A frozen controller (a hung process, a board whose Wi-Fi died) reads nothing, answers
  // nothing and greets no one, its connections left open.
  void set_frozen(bool on);
  void set_state(const std::string& state);
  // Every console answer reaches its client this much later, in order (a link over bad
  // Wi-Fi: round trips of seconds). 0: at once.
  void set_latency(std::chrono::milliseconds ms);
  // A soft reset (0x18) re-initialises for reset_ms, dropping every command that arrives
  // meanwhile (real-time ones too), then pushes the banner to every console client (none
  // when `banner` is false) and reads again, in one step, so no answer goes before the
  // banner. Default: 20 ms, with a banner. With `repeats` a 0x18 arriving
  // during a reset is kept: another reset, with its own banner, follows this one.
  void set_reset(int reset_ms, bool banner = true, bool repeats = false);

  // ---- pushes to every connected console client ----
  void push_text(const std::string& text);      // a text frame, or raw bytes on telnet
  void push_binary(const std::string& bytes);   // a binary frame (WebSocket only)
  void close_clients();

  // ---- what was received ----
  std::vector<std::string> ws_messages() const;     // text frames, whole
  std::string tcp_bytes() const;                    // telnet bytes, concatenated
  std::vector<std::string> console_lines() const;   // commands as the controller read them
  std::vector<std::string> dropped() const;         // commands a reset dropped
  int banners() const;                              // banners pushed after resets
  bool resetting() const;                           // a reset has not ended (or banner not out)
  std::vector<HttpRecord> http_requests() const;
  std::vector<std::string> ws_paths_tried() const;  // upgrade requests by path
  int console_clients() const;
  int telnet_clients() const;
  void clear_records();
  std::string state() const;

  void stop();

  struct Client;

 private:
  void accepted(int fd, bool telnet);
  void serve_http(std::shared_ptr<Client> c);
  void serve_ws(std::shared_ptr<Client> c, std::string pending);
  void serve_telnet(std::shared_ptr<Client> c);
  void console(const std::shared_ptr<Client>& c, const std::string& cmd);
  void reply(const std::shared_ptr<Client>& c, const std::string& line);
  std::string status_report();
  void start_reset();  // mu_ held
  void wait_while_frozen();
  void send_late();  // the thread that sends the delayed answers
  HttpAnswer http_answer(const HttpRecord& r);

  Options opt_;
  testkit::Listener http_listener_, telnet_listener_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;
  // behaviour
  std::map<std::string, bool> ws_paths_{{"/ws", true}, {"/websocket", true}};
  std::map<std::string, HttpAnswer> answers_;
  std::vector<int> upload_statuses_;
  size_t upload_count_ = 0;
  HttpAnswer command_answer_{200, "application/json", "{\"EEPROM\": []}"};
  std::vector<std::string> sd_lines_;
  bool sd_end_line_ = true;
  DeleteReply delete_reply_ = DeleteReply::Ok;
  int run_ms_ = 300;
  std::string run_end_ = "Idle";
  bool responding_ = true;
  std::chrono::milliseconds latency_{0};
  struct Late {
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<Client> client;
    std::string line;
  };
  std::deque<Late> late_;
  std::condition_variable late_cv_;
  bool late_thread_ = false;
  std::atomic<bool> frozen_{false};
  std::string state_ = "Idle";
  std::optional<std::chrono::steady_clock::time_point> run_started_;
  std::string run_file_;
  int reset_ms_ = 20;
  bool reset_banner_ = true;
  bool reset_repeats_ = false;
  int resets_queued_ = 0;
  std::optional<std::chrono::steady_clock::time_point> reset_until_;
  uint64_t reset_gen_ = 0;
  int resets_pending_ = 0;
  int banners_ = 0;
  // records
  std::vector<std::string> dropped_;
  std::vector<std::string> ws_messages_;
  std::string tcp_bytes_;
  std::vector<std::string> console_lines_;
  std::vector<HttpRecord> http_;
  std::vector<std::string> ws_paths_tried_;
  testkit::AcceptLoop loop_;  // both listeners; one thread per connection
};

}  // namespace fakes
