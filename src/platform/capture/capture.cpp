/*
 * Opens cameras through OpenCV, or plays back scripted frames behind the same Capture and Backend
 * interfaces. A back end's open() returns a capture even on failure, so callers ask is_opened()
 * before reading. The OpenCV side passes its time-outs to each capture it makes; the scripted side
 * has its captures write their calls into the back end's log, under the back end's mutex.
 */
#include "platform/capture/capture.h"

#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>

namespace capture {

namespace {

class OpenCvCapture : public Capture {
 public:
  OpenCvCapture(const Source& s, const OpenCvTimeouts& t) {
    // OpenCV takes these as a flat list of property and value pairs, in milliseconds.
    std::vector<int> params{cv::CAP_PROP_OPEN_TIMEOUT_MSEC, static_cast<int>(t.open.count()),
                            cv::CAP_PROP_READ_TIMEOUT_MSEC, static_cast<int>(t.read.count())};
    if (std::holds_alternative<int>(s))
      cap_.open(std::get<int>(s), cv::CAP_V4L2, params);
    else
      cap_.open(std::get<std::string>(s), cv::CAP_FFMPEG, params);
  }
  bool is_opened() override { return cap_.isOpened(); }
  void set_size(int w, int h) override {
    cap_.set(cv::CAP_PROP_FRAME_WIDTH, w);
    cap_.set(cv::CAP_PROP_FRAME_HEIGHT, h);
  }
  bool read(cv::Mat& frame) override { return cap_.read(frame); }
  void release() override { cap_.release(); }

 private:
  cv::VideoCapture cap_;
};

class OpenCvBackend : public Backend {
 public:
  // The environment is process-wide and the last argument 1 overwrites values already set. It is
  // written here, before this back end opens its first capture.
  explicit OpenCvBackend(const OpenCvTimeouts& t) : t_(t) {
    // FFmpeg may follow nothing but the camera protocols and what they run on.
    ::setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", "protocol_whitelist;http,https,rtsp,rtp,tcp,udp,tls,crypto", 1);
    ::setenv("OPENCV_VIDEOIO_DEBUG", "0", 1);
    // FFmpeg's own messages can name the address; nothing of it reaches the log.
    ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);
  }
  std::unique_ptr<Capture> open(const Source& s) override { return std::make_unique<OpenCvCapture>(s, t_); }

 private:
  OpenCvTimeouts t_;
};

}  // namespace

std::shared_ptr<Backend> opencv_backend(const OpenCvTimeouts& t) { return std::make_shared<OpenCvBackend>(t); }

class ScriptedCapture : public Capture {
 public:
  // Keeps a plain pointer to the back end, which must outlive its captures. open_ is declared
  // after s_, so s_ is already filled when its opens flag is read.
  ScriptedCapture(ScriptedBackend* b, ScriptedOpen s) : b_(b), s_(std::move(s)), open_(s_.opens) {}
  bool is_opened() override { return open_; }
  void set_size(int w, int h) override {
    std::lock_guard l(b_->mu_);
    b_->log_.sizes.emplace_back(w, h);
  }
  // The call is counted before it can throw or fail, and throw_on_read applies even to a closed
  // capture. Frames A and B give A, B, B and so on with repeat_last, or A, B and then false
  // without it.
  bool read(cv::Mat& frame) override {
    {
      std::lock_guard l(b_->mu_);
      ++b_->log_.reads;
    }
    if (!s_.throw_on_read.empty()) throw std::runtime_error(s_.throw_on_read);
    if (!open_) return false;
    if (i_ < s_.frames.size()) {
      // Assigning a cv::Mat shares the pixels instead of copying them.
      frame = s_.frames[i_++];
      return true;
    }
    if (s_.repeat_last && !s_.frames.empty()) {
      frame = s_.frames.back();
      return true;
    }
    return false;
  }
  void release() override {
    open_ = false;
    std::lock_guard l(b_->mu_);
    ++b_->log_.releases;
  }

 private:
  ScriptedBackend* b_;
  ScriptedOpen s_;
  bool open_;
  size_t i_ = 0;
};

std::unique_ptr<Capture> ScriptedBackend::open(const Source& source) {
  std::lock_guard l(mu_);
  log_.opens.push_back(source);
  // An empty script yields captures that do not open, which also keeps size() - 1 from wrapping
  // round. With two entries, successive opens take 0, 1, 1, 1.
  ScriptedOpen s = script_.empty() ? ScriptedOpen{false, {}, true, {}} : script_[std::min(next_, script_.size() - 1)];
  ++next_;
  return std::make_unique<ScriptedCapture>(this, std::move(s));
}

ScriptedBackend::Log ScriptedBackend::log() const {
  std::lock_guard l(mu_);
  return log_;
}

cv::Mat test_frame(int width, int height, int number) {
  // The first channel varies with number within 40 to 239 for numbers from 0 up: 3 gives 40 + 111
  // = 151, and 6 gives 40 + 222 % 200 = 62.
  cv::Mat m(height, width, CV_8UC3, cv::Scalar(40 + (number * 37) % 200, 90, 160));
  // Text scales with the height: 640 by 480 puts its lower left corner at (80, 320) with font
  // scale 8.
  cv::putText(m, std::to_string(number), {width / 8, height * 2 / 3}, cv::FONT_HERSHEY_SIMPLEX, height / 60.0,
              cv::Scalar(255, 255, 255), 2);
  return m;
}

}  // namespace capture
