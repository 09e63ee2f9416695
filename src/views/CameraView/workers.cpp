#include "views/CameraView/workers.h"

#include <algorithm>
#include <atomic>
#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace views::CameraView {

// ---- worker ----

namespace {
// Capture threads still running, so shutdown can wait for threads whose workers are gone.
struct LiveThreads {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
LiveThreads& live_threads() {
  static LiveThreads* l = new LiveThreads;  // never destroyed: threads may end after exit starts
  return *l;
}
}  // namespace

bool wait_for_capture_threads(std::chrono::milliseconds timeout) {
  auto& l = live_threads();
  std::unique_lock lock(l.mu);
  return l.cv.wait_for(lock, timeout, [&] { return l.count == 0; });
}

struct CameraWorker::State {
  CaptureSource source;
  std::shared_ptr<capture::Backend> backend;
  Timings t;
  std::atomic<bool> running{true};
  mutable std::mutex mu;
  std::condition_variable cv;  // wakes pauses on stop, and waiters on the end
  std::shared_ptr<const std::string> jpeg;
  std::string last_error;
  bool ended = false;

  void set_error(const std::string& e) {
    std::lock_guard l(mu);
    last_error = scrub_secrets(e, source);
  }
  void pause(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    cv.wait_for(l, d, [this] { return !running.load(); });
  }
  void loop() {
    std::unique_ptr<capture::Capture> cap;
    while (running) {
      try {
        if (!cap || !cap->is_opened()) {
          cap = backend->open(source);
          if (!cap->is_opened()) {
            set_error("Unable to open camera source");
            pause(t.open_retry);
            continue;
          }
          if (std::holds_alternative<int>(source)) cap->set_size(640, 480);
        }
        cv::Mat frame;
        if (!cap->read(frame) || frame.empty()) {
          set_error("No frame from source");
          try {
            cap->release();
          } catch (...) {
          }
          cap.reset();
          pause(t.no_frame);
          continue;
        }
        std::vector<uchar> buf;
        if (!cv::imencode(".jpg", frame, buf, {cv::IMWRITE_JPEG_QUALITY, 80})) {
          set_error("Failed to encode frame");
          pause(t.encode_retry);
          continue;
        }
        auto pic = std::make_shared<const std::string>(buf.begin(), buf.end());
        {
          std::lock_guard l(mu);
          jpeg = std::move(pic);
          last_error.clear();
        }
        pause(t.after_frame);
      } catch (const std::exception& e) {
        set_error(e.what());
        pause(t.error_pause);
      } catch (...) {
        set_error("camera error");
        pause(t.error_pause);
      }
    }
    if (cap) {
      try {
        cap->release();
      } catch (...) {
      }
    }
    {
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    }
    auto& lt = live_threads();
    std::lock_guard l(lt.mu);
    --lt.count;
    lt.cv.notify_all();
  }
};

CameraWorker::CameraWorker(CaptureSource source, std::shared_ptr<capture::Backend> backend, const Timings& t)
    : s_(std::make_shared<State>()) {
  s_->source = std::move(source);
  s_->backend = std::move(backend);
  s_->t = t;
  {
    std::lock_guard l(live_threads().mu);
    ++live_threads().count;
  }
  std::thread([s = s_] { s->loop(); }).detach();
}

CameraWorker::~CameraWorker() { stop(); }

void CameraWorker::stop() {
  s_->running = false;
  std::lock_guard l(s_->mu);
  s_->cv.notify_all();
}

bool CameraWorker::stopped() const { return !s_->running; }

std::shared_ptr<const std::string> CameraWorker::get_frame() const {
  std::lock_guard l(s_->mu);
  return s_->jpeg;
}

Json CameraWorker::get_status() const {
  std::lock_guard l(s_->mu);
  return Json{{"last_error", s_->last_error}};
}

bool CameraWorker::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_for(l, timeout, [this] { return s_->ended; });
}

// ---- module ----

namespace {
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
double mono_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void stop_quietly(const WorkerPtr& w) {
  try {
    if (w) w->stop();
  } catch (...) {
  }
}
}  // namespace

CameraModule::CameraModule() : wall_(wall_seconds), mono_(mono_seconds) {}

CameraModule::~CameraModule() { shutdown(0ms); }

void CameraModule::set_backend(std::shared_ptr<capture::Backend> b) {
  std::lock_guard l(backend_mu_);
  backend_ = std::move(b);
}

std::shared_ptr<capture::Backend> CameraModule::backend() {
  std::lock_guard l(backend_mu_);
  if (!backend_) backend_ = capture::opencv_backend();
  return backend_;
}

void CameraModule::set_timings(const Timings& t) { t_ = t; }
void CameraModule::set_clocks(Clock wall, Clock mono) {
  wall_ = std::move(wall);
  mono_ = std::move(mono);
}

WorkerPtr CameraModule::make_worker(const CaptureSource& source) {
  return std::make_shared<CameraWorker>(source, backend(), t_);
}

WorkerPtr CameraModule::_get_or_create_worker(const std::string& machine_id, const Json& camera) {
  std::string fp = _camera_fingerprint(camera);
  auto source = _build_capture_source(camera);
  if (!source) throw std::invalid_argument("Camera source is not configured");
  std::lock_guard l(slots_mu_);
  auto it = slots_.find(machine_id);
  if (it != slots_.end()) {
    if (it->second.fingerprint == fp) return it->second.worker;
    stop_quietly(it->second.worker);
  }
  WorkerPtr w = make_worker(*source);
  slots_[machine_id] = Slot{machine_id, fp, w};
  return w;
}

void CameraModule::_stop_all_camera_workers() {
  std::vector<Slot> snapshot;
  {
    std::lock_guard l(slots_mu_);
    for (auto& [k, v] : slots_) snapshot.push_back(std::move(v));
    slots_.clear();
  }
  for (const auto& s : snapshot) stop_quietly(s.worker);
}

std::pair<std::string, WorkerPtr> CameraModule::_make_test_worker(const Json& camera) {
  auto source = _build_capture_source(camera);
  if (!source) throw std::invalid_argument("Camera source is not configured");
  WorkerPtr w = make_worker(*source);
  double now = wall_();
  std::vector<WorkerPtr> to_stop;
  std::string id;
  {
    std::lock_guard l(tests_mu_);
    // Unique: the time in milliseconds and a counter of this process.
    id = "test-" + std::to_string(static_cast<long long>(now * 1000)) + "-" + std::to_string(++test_counter_);
    for (auto it = tests_.begin(); it != tests_.end();) {
      if (now - it->second.created_at > t_.test_max_age_s) {
        to_stop.push_back(it->second.worker);
        it = tests_.erase(it);
      } else {
        ++it;
      }
    }
    if (tests_.size() >= t_.max_tests) {
      auto oldest = std::min_element(tests_.begin(), tests_.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.created_at, a.second.order) < std::tie(b.second.created_at, b.second.order);
      });
      to_stop.push_back(oldest->second.worker);
      tests_.erase(oldest);
    }
    auto old = tests_.find(id);
    if (old != tests_.end()) to_stop.push_back(old->second.worker);
    tests_[id] = TestSlot{w, now, test_counter_};
  }
  for (const auto& s : to_stop) stop_quietly(s);
  return {id, w};
}

WorkerPtr CameraModule::_get_test_worker(const std::string& test_id) {
  std::lock_guard l(tests_mu_);
  auto it = tests_.find(test_id);
  return it == tests_.end() ? nullptr : it->second.worker;
}

bool CameraModule::_stop_test_worker(const std::string& test_id) {
  WorkerPtr w;
  {
    std::lock_guard l(tests_mu_);
    auto it = tests_.find(test_id);
    if (it == tests_.end()) return false;
    w = it->second.worker;
    tests_.erase(it);
  }
  stop_quietly(w);
  return true;
}

size_t CameraModule::expire_tests() {
  double now = wall_();
  std::vector<WorkerPtr> to_stop;
  {
    std::lock_guard l(tests_mu_);
    for (auto it = tests_.begin(); it != tests_.end();) {
      if (now - it->second.created_at > t_.test_max_age_s) {
        to_stop.push_back(it->second.worker);
        it = tests_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& w : to_stop) stop_quietly(w);
  return to_stop.size();
}

size_t CameraModule::test_count() {
  std::lock_guard l(tests_mu_);
  return tests_.size();
}

size_t CameraModule::_prune_camera_overview_sessions(std::optional<double> now) {
  double n = now ? *now : mono_();
  std::lock_guard l(sessions_mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return n - kv.second > t_.session_ttl_s; });
  return sessions_.size();
}

size_t CameraModule::_sync_stream_state_with_sessions(std::optional<double> now) {
  size_t n = _prune_camera_overview_sessions(now);
  _set_camera_streams_enabled(n > 0);
  return n;
}

size_t CameraModule::_touch_camera_overview_session(const std::string& session_id, bool active) {
  std::string sid = session_id;
  auto b = sid.find_first_not_of(" \t\r\n\f\v");
  sid = b == std::string::npos ? "" : sid.substr(b, sid.find_last_not_of(" \t\r\n\f\v") - b + 1);
  double now = mono_();
  {
    std::lock_guard l(sessions_mu_);
    if (!sid.empty()) {
      if (active)
        sessions_[sid] = now;
      else
        sessions_.erase(sid);
    }
  }
  return _sync_stream_state_with_sessions(now);
}

bool CameraModule::_is_camera_streams_enabled() {
  std::lock_guard l(switch_mu_);
  return streams_enabled_;
}

void CameraModule::_set_camera_streams_enabled(bool enabled) {
  {
    std::lock_guard l(switch_mu_);
    streams_enabled_ = enabled;
  }
  if (!enabled) _stop_all_camera_workers();
}

void CameraModule::start_watchdog() {
  std::lock_guard l(watchdog_mu_);
  if (watchdog_.joinable()) return;
  watchdog_stop_ = false;
  watchdog_ = std::thread([this] { watchdog_loop(); });
}

void CameraModule::watchdog_loop() {
  for (;;) {
    try {
      _sync_stream_state_with_sessions();
      expire_tests();
    } catch (...) {
    }
    std::unique_lock l(watchdog_mu_);
    if (watchdog_cv_.wait_for(l, t_.watchdog_period, [this] { return watchdog_stop_; })) return;
  }
}

void CameraModule::shutdown(std::chrono::milliseconds wait) {
  {
    std::lock_guard l(watchdog_mu_);
    watchdog_stop_ = true;
  }
  watchdog_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  std::vector<WorkerPtr> all;
  {
    std::lock_guard l(slots_mu_);
    for (auto& [k, v] : slots_) all.push_back(v.worker);
    slots_.clear();
  }
  {
    std::lock_guard l(tests_mu_);
    for (auto& [k, v] : tests_) all.push_back(v.worker);
    tests_.clear();
  }
  for (const auto& w : all) stop_quietly(w);
  all.clear();  // dropped workers stop too
  if (wait.count() > 0) wait_for_capture_threads(wait);
}

CameraModule& module() {
  static CameraModule m;
  return m;
}

}  // namespace views::CameraView
