#pragma once
// A stand-in for the camera back end on 127.0.0.1, over HTTP or HTTPS (a self-signed
// certificate made at start). It keeps phone photo and calibration sessions, checks the bearer
// key it was given, records every request and plays scripted replies. One connection per
// request; each connection on a thread of its own, joined by stop().
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/net.h"

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  bool has_body = false;
  std::string body;
};

struct ScriptedReply {
  enum class Mode { Normal, CutShort, Silent };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  Mode mode = Mode::Normal;
};

class CameraBackend {
 public:
  struct Options {
    int port = 0;          // 0: any free port
    std::string key;       // required bearer key; empty: none required
    bool tls = false;
  };
  explicit CameraBackend(Options opt);
  CameraBackend() : CameraBackend(Options{}) {}
  ~CameraBackend();
  CameraBackend(const CameraBackend&) = delete;
  CameraBackend& operator=(const CameraBackend&) = delete;

  int port() const { return listener_.port(); }
  std::string base_url() const;  // "http://127.0.0.1:<port>" (https with tls)

  // Replaces the built-in answer for "METHOD /path" (query ignored) until cleared.
  void script(const std::string& method, const std::string& path, ScriptedReply reply);
  void clear_scripts();
  // Photos a phone "uploaded" to a calibration session (as data URLs in the images reply).
  void add_calibration_images(const std::string& session_id, const std::vector<std::string>& bytes,
                              const std::string& mime = "image/png");
  // Sets a field of a session's status record (e.g. "status", "connected").
  void set_session_field(const std::string& session_id, const std::string& key, const std::string& json_value);

  std::vector<RecordedRequest> requests() const;
  void stop();

 private:
  struct Conn;
  void handle(int fd);
  std::string answer(const RecordedRequest& req, ScriptedReply& out);
  Options opt_;
  testkit::Listener listener_;
  void* ssl_ctx_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, ScriptedReply> scripts_;
  std::map<std::string, std::string> sessions_;  // id -> kind ("photo" / "calibration")
  std::map<std::string, std::map<std::string, std::string>> fields_;
  std::map<std::string, std::vector<std::string>> images_;
  std::vector<RecordedRequest> requests_;
  int next_id_ = 0;
  testkit::AcceptLoop loop_;  // one thread per connection, joined by stop()
};

}  // namespace fakes
