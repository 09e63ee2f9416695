#pragma once
// A stand-in for the maker's release server on 127.0.0.1: answers the latest-release
// request and serves installer files. Runs one thread; each connection carries one request.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/net.h"

namespace fakes {

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
  // A slow body: `chunk` bytes, then a pause of `chunk_delay_ms`, until all is sent.
  size_t chunk = 0;
  int chunk_delay_ms = 0;
};

class ReleaseServer {
 public:
  // port 0: any free port.
  explicit ReleaseServer(int port = 0);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  int port() const { return listener_.port(); }
  std::string base_url() const;  // "http://127.0.0.1:<port>/"
  // The reply for a path (query ignored); unknown paths get 404.
  void set(const std::string& path, FakeReply reply);
  void set_latest_linux(const std::string& json_body, int status = 200);
  // The STEP plug-in's latest-release record for Linux.
  void set_plugin_linux(const std::string& json_body, int status = 200);
  // A redirect (Location: `to`, absolute or relative) from `path`.
  void set_redirect(const std::string& path, const std::string& to, int status = 302);
  // Serves `bytes` at `path` and answers the plug-in record pointing at it:
  // {"latest_release": {"version", "download_url_linux", "sha256_linux", "size_linux_mb"}}.
  // The address is `url_override` when given (redirects, foreign hosts).
  void publish_plugin(const std::string& version, const std::string& path, const std::string& bytes,
                      const std::string& url_override = {});
  // Requests seen so far, as "METHOD target".
  std::vector<std::string> requests() const;
  void stop();

 private:
  void handle(int fd);
  testkit::Listener listener_;
  testkit::AcceptLoop loop_;  // one thread per connection, joined by stop()
  mutable std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
  std::vector<std::string> requests_;
};

std::string sha256_hex(const std::string& bytes);

}  // namespace fakes
