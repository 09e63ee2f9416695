#pragma once
// A network camera on 127.0.0.1 that speaks MJPEG over HTTP: GET of any path answers
// multipart/x-mixed-replace with numbered JPEG frames drawn by OpenCV. Variants: a required
// query token, Basic authentication (401 with a challenge first), closing after N frames,
// the frame size. One thread per connection.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  int port() const { return port_; }
  std::string url(const std::string& path = "/video") const;
  // "METHOD target status" per request.
  std::vector<std::string> requests() const;
  int open_streams() const { return open_streams_; }
  void stop();

 private:
  void serve();
  void handle(int fd);
  MjpegCameraOptions o_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_streams_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace fakes
