#pragma once
// Capture workers, the machine and test worker tables, the overview sessions with the stream
// switch, and the watchdog: the camera module's state, one object per process. No HTTP types.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/json.h"
#include "platform/capture/capture.h"
#include "views/CameraView/camera_sources.h"

namespace views::CameraView {

using namespace std::chrono_literals;

struct Timings {
  std::chrono::milliseconds open_retry{1200};
  std::chrono::milliseconds no_frame{600};
  std::chrono::milliseconds encode_retry{80};
  std::chrono::milliseconds after_frame{30};
  std::chrono::milliseconds error_pause{800};
  std::chrono::milliseconds watchdog_period{2000};
  std::chrono::milliseconds stream_period{120};
  std::chrono::milliseconds capture_wait{100};
  int capture_waits = 30;
  double session_ttl_s = 15.0;
  double test_max_age_s = 120.0;
  size_t max_tests = 8;
  std::chrono::milliseconds usb_scan_timeout{2000};
};

// One camera read continuously on a thread of its own, keeping only the newest JPEG. The
// thread and the owners share the state, so a dropped worker stays valid until its thread
// ended; stop() only asks the thread to end (its pauses wake at once).
class CameraWorker {
 public:
  CameraWorker(CaptureSource source, std::shared_ptr<capture::Backend> backend, const Timings& t);
  ~CameraWorker();
  CameraWorker(const CameraWorker&) = delete;
  CameraWorker& operator=(const CameraWorker&) = delete;

  void stop();
  bool stopped() const;
  // The newest picture, or null before the first one. A picture handed out never changes.
  std::shared_ptr<const std::string> get_frame() const;
  Json get_status() const;  // {"last_error": text}, credentials scrubbed
  // Waits until the capture thread has ended; false when it is still running at the end.
  bool wait_ended(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

using WorkerPtr = std::shared_ptr<CameraWorker>;

class CameraModule {
 public:
  // Wall clock (test ids, test ages) and monotonic clock (session ages), seconds.
  using Clock = std::function<double()>;
  CameraModule();
  ~CameraModule();

  // --- configuration (tests) ---
  void set_backend(std::shared_ptr<capture::Backend> b);
  std::shared_ptr<capture::Backend> backend();
  void set_timings(const Timings& t);
  const Timings& timings() const { return t_; }
  void set_clocks(Clock wall, Clock mono);

  // --- machine workers ---
  WorkerPtr _get_or_create_worker(const std::string& machine_id, const Json& camera);
  void _stop_all_camera_workers();
  WorkerPtr make_worker(const CaptureSource& source);  // a temporary one

  // --- test workers ---
  std::pair<std::string, WorkerPtr> _make_test_worker(const Json& camera);
  WorkerPtr _get_test_worker(const std::string& test_id);
  bool _stop_test_worker(const std::string& test_id);
  // Stops tests older than the maximum age; returns how many.
  size_t expire_tests();
  size_t test_count();

  // --- sessions and the stream switch ---
  size_t _prune_camera_overview_sessions(std::optional<double> now = std::nullopt);
  size_t _sync_stream_state_with_sessions(std::optional<double> now = std::nullopt);
  size_t _touch_camera_overview_session(const std::string& session_id, bool active = true);
  bool _is_camera_streams_enabled();
  void _set_camera_streams_enabled(bool enabled);

  // --- watchdog and shutdown ---
  void start_watchdog();
  // Stops the watchdog, every machine and test worker, and waits for their threads at most
  // `wait` in all.
  void shutdown(std::chrono::milliseconds wait = 2000ms);

 private:
  struct Slot {
    std::string machine_id;
    std::string fingerprint;
    WorkerPtr worker;
  };
  struct TestSlot {
    WorkerPtr worker;
    double created_at;
    uint64_t order;
  };
  void watchdog_loop();

  Timings t_;
  std::shared_ptr<capture::Backend> backend_;
  std::mutex backend_mu_;
  Clock wall_, mono_;

  std::mutex slots_mu_;
  std::map<std::string, Slot> slots_;
  std::mutex tests_mu_;
  std::map<std::string, TestSlot> tests_;
  uint64_t test_counter_ = 0;
  std::mutex switch_mu_;
  bool streams_enabled_ = true;
  std::mutex sessions_mu_;
  std::map<std::string, double> sessions_;

  std::mutex watchdog_mu_;
  std::condition_variable watchdog_cv_;
  bool watchdog_stop_ = false;
  std::thread watchdog_;
};

// Waits until every capture thread of the process has ended (stopped workers end at once,
// unless a camera open or read is still blocking); false when some still run.
bool wait_for_capture_threads(std::chrono::milliseconds timeout);

// The process's one camera module.
CameraModule& module();

}  // namespace views::CameraView
