#pragma once
// A network camera on 127.0.0.1 that speaks MJPEG over HTTP: GET of any path answers
// multipart/x-mixed-replace with numbered JPEG frames drawn by OpenCV. Variants: a required
// query token, Basic authentication (401 with a challenge first), closing after N frames,
// the frame size. One thread per connection.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/net.h"

namespace fakes {

struct MjpegCameraOptions {
  int port = 0;
  int width = 320;
  int height = 240;
  int fps = 25;
  int close_after = 0;          // frames per connection; 0: never
  std::string token;            // non-empty: "?<token_param>=<token>" required (else 403)
  std::string token_param = "token";
  std::string user, password;   // non-empty user: Basic required (else 401 + challenge)
};

class MjpegCamera {
 public:
  explicit MjpegCamera(MjpegCameraOptions o = {});
  ~MjpegCamera();
  MjpegCamera(const MjpegCamera&) = delete;
  MjpegCamera& operator=(const MjpegCamera&) = delete;

  int port() const { return listener_.port(); }
  std::string url(const std::string& path = "/video") const;
  // "METHOD target status" per request.
  std::vector<std::string> requests() const;
  int open_streams() const { return open_streams_; }
  void stop();

 private:
  void handle(int fd);
  MjpegCameraOptions o_;
  testkit::Listener listener_;
  std::atomic<int> open_streams_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  testkit::AcceptLoop loop_;  // one thread per connection, joined by stop()
};

}  // namespace fakes
