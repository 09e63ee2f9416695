/*
 * Holds the calling thread's stop token and the process-wide polygon-library switch, and supplies
 * the feed check and the progress report. A StopScope points the thread at a token that
 * _current_stop then reads, so the token must outlive the scope.
 */
#include "utils/gcode_generator/core/core_module.h"

#include <atomic>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/pyvalue.h"

namespace gcode_generator {
namespace {
std::atomic<bool> g_shapely{true};
thread_local const cancel::Token* g_stop = nullptr;
}

StopScope::StopScope(const cancel::Token& stop) : previous_(g_stop) { g_stop = &stop; }
// Putting the earlier token back lets scopes nest, as long as they end in reverse order on the
// thread that opened them.
StopScope::~StopScope() { g_stop = previous_; }

const cancel::Token& _current_stop() {
  static const cancel::Token process_only;
  return g_stop ? *g_stop : process_only;
}

bool SHAPELY() { return g_shapely.load(std::memory_order_relaxed); }
void set_shapely_for_tests(bool enabled) { g_shapely.store(enabled, std::memory_order_relaxed); }

void _require_feed(const char* key, double v) {
  // Negating the comparison makes NaN fail too; the second test catches infinity.
  if (!(v > 0.0) || !std::isfinite(v)) {
    throw ValueError(std::string(key) + " must be a feed greater than 0 mm/min, got " + pyvalue::repr_float(v));
  }
}

void _emit_progress(const ProgressCB& progress_cb, const Json& pct, const Json& message) {
  if (!progress_cb) return;
  try {
    double v = pyvalue::to_float(pct);
    // min then max, each keeping the bound unless the value is strictly beyond it (NaN -> 100)
    double hi = v < 100.0 ? v : 100.0;
    double clamped = hi > 0.0 ? hi : 0.0;
    std::string text = pyvalue::truthy(message) ? pyvalue::str(message) : std::string();
    progress_cb(clamped, text);
  } catch (...) {
    // a failing report never stops the job
  }
}

}  // namespace gcode_generator
