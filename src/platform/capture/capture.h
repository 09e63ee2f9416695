#pragma once
// Camera capture behind an interface tests can script. The OpenCV back end opens addresses
// with FFmpeg only (http, https, rtsp) and device indexes with V4L2 only, both with open and
// read time-outs, so no other back end ever sees (or prints) an address.
#include <opencv2/core.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace capture {

using Source = std::variant<int, std::string>;

class Capture {
 public:
  virtual ~Capture() = default;
  virtual bool is_opened() = 0;
  virtual void set_size(int width, int height) = 0;
  // False (or an empty frame) when no frame came.
  virtual bool read(cv::Mat& frame) = 0;
  virtual void release() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Never null: a capture that failed to open reports is_opened() false.
  virtual std::unique_ptr<Capture> open(const Source& source) = 0;
};

struct OpenCvTimeouts {
  std::chrono::milliseconds open{5000};
  std::chrono::milliseconds read{5000};
};
std::shared_ptr<Backend> opencv_backend(const OpenCvTimeouts& t = {});

// A scripted back end: each open takes the next entry of the script (the last entry repeats);
// an opened capture serves its frames in order, then reports no frame (or repeats its last
// frame when `repeat_last`). Thread-safe; records every call.
struct ScriptedOpen {
  bool opens = true;
  std::vector<cv::Mat> frames;
  bool repeat_last = true;
  std::string throw_on_read;  // non-empty: read() throws this text
};

class ScriptedBackend : public Backend {
 public:
  explicit ScriptedBackend(std::vector<ScriptedOpen> script) : script_(std::move(script)) {}
  std::unique_ptr<Capture> open(const Source& source) override;

  struct Log {
    std::vector<Source> opens;
    std::vector<std::pair<int, int>> sizes;
    int reads = 0;
    int releases = 0;
  };
  Log log() const;

 private:
  friend class ScriptedCapture;
  mutable std::mutex mu_;
  std::vector<ScriptedOpen> script_;
  size_t next_ = 0;
  Log log_;
};

// A test frame: a solid colour with a number drawn on it.
cv::Mat test_frame(int width, int height, int number);

}  // namespace capture
