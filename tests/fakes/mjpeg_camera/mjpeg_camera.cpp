/*
 * Streams numbered JPEG frames over HTTP to test clients of a network camera. The constructor
 * opens the listener and gives each accepted socket its own thread, where handle() reads one
 * request, checks the Basic credentials and then the token, and sends frames until the limit, a
 * failed write or stop(). The threads share the request log, guarded by mu_, and an atomic count
 * of open streams.
 */
#include "fakes/mjpeg_camera/mjpeg_camera.h"

#include <sys/socket.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace fakes {

namespace {

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" gives "TWFu". The test adds to i
  // because size() - 2 would wrap around for an input of one byte or none.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One byte left over gives two characters and two pads ("M" to "TQ=="), two bytes give three and
  // one pad ("Ma" to "TWE=").
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string frame_jpeg(int w, int h, int n) {
  // OpenCV orders the channels BGR, so n moves the blue value between 30 and 229: frame 1 has 43,
  // frame 16 has 30 + 208 % 200 = 38.
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(30 + (n * 13) % 200, 80, 150));
  cv::putText(m, std::to_string(n), {w / 8, h * 2 / 3}, cv::FONT_HERSHEY_SIMPLEX, h / 60.0, cv::Scalar(255, 255, 255), 2);
  std::vector<uchar> buf;
  cv::imencode(".jpg", m, buf, {cv::IMWRITE_JPEG_QUALITY, 80});
  return std::string(buf.begin(), buf.end());
}

}  // namespace

MjpegCamera::MjpegCamera(MjpegCameraOptions o) : o_(std::move(o)) {
  listener_ = testkit::Listener("127.0.0.1", o_.port, 64, "fake camera");
  loop_.start(listener_, [this](int fd) {
    loop_.spawn([this, fd] {
      handle(fd);
      ::close(fd);
    });
  });
}

MjpegCamera::~MjpegCamera() { stop(); }

void MjpegCamera::stop() {
  if (loop_.stop()) listener_.close();
}

std::string MjpegCamera::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + path; }

std::vector<std::string> MjpegCamera::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void MjpegCamera::handle(int fd) {
  std::string req;
  // An incomplete header under 65536 bytes ends the connection with no reply and no log entry.
  if (!testkit::read_until(fd, req, "\r\n\r\n", 65536, 2000) && req.size() < 65536) return;
  std::string line = req.substr(0, req.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Called before the reply is sent, so a client that has its answer finds the entry in
  // requests().
  auto log = [&](int status) {
    std::lock_guard l(mu_);
    requests_.push_back(line.substr(0, sp1) + " " + target + " " + std::to_string(status));
  };
  if (!o_.user.empty()) {
    std::string want = "authorization: basic " + base64(o_.user + ":" + o_.password);
    std::string lower;
    for (char c : req) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string want_lower;
    for (char c : want) want_lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(want_lower) == std::string::npos) {
      log(401);
      testkit::send_all(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"camera\"\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n");
      return;
    }
  }
  if (!o_.token.empty() && target.find(o_.token_param + "=" + o_.token) == std::string::npos) {
    log(403);
    testkit::send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  log(200);
  if (!testkit::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=camframe\r\n"
                    "Cache-Control: no-cache\r\nConnection: close\r\n\r\n"))
    return;
  ++open_streams_;
  // Frames count from 1, so close_after = 3 sends frames 1, 2 and 3. At 25 fps the pause is 40000
  // microseconds, with drawing and sending time on top; an fps of 0 counts as 1.
  for (int n = 1; !loop_.stopping() && (o_.close_after == 0 || n <= o_.close_after); ++n) {
    std::string jpg = frame_jpeg(o_.width, o_.height, n);
    std::string part = "--camframe\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpg.size()) +
                       "\r\n\r\n" + jpg + "\r\n";
    if (!testkit::send_all(fd, part)) break;
    ::usleep(static_cast<useconds_t>(1000000 / std::max(1, o_.fps)));
  }
  --open_streams_;
}

}  // namespace fakes
