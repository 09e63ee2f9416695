#pragma once
// Module-wide pieces every stage of the G-code generator relies on.
#include <string>

#include "common/cancel.h"
#include "common/geometry.h"
#include "common/json.h"

namespace gcode_generator {

// Whether the polygon library is used. Fixed at start-up in the product; tests switch it
// off to run the fallbacks (ray casting, offsets that leave contours unchanged).
bool SHAPELY();
void set_shapely_for_tests(bool enabled);

// Reports progress: percentage clamped to 0..100 (NaN reads as 100), message as text.
// Never fails: conversion errors and errors thrown by the callback are dropped.
void _emit_progress(const ProgressCB& progress_cb, const Json& pct, const Json& message);

// Throws ValueError "<key> must be a feed greater than 0 mm/min, got <v>" unless v > 0 and finite.
void _require_feed(const char* key, double v);
inline void _emit_progress(const ProgressCB& progress_cb, double pct, const std::string& message) {
  _emit_progress(progress_cb, Json(pct), Json(message));
}

// ---- stop requests ----
// A generation asked to stop (its client left, its job was cancelled, SIGTERM) ends with
// cancel::Stopped instead of running to its end. generate_sheet installs its caller's token
// for the calling thread while it runs; the long loops of every stage check it. With no
// token installed only the process stop counts.
class StopScope {
 public:
  explicit StopScope(const cancel::Token& stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const cancel::Token* previous_;
};
// The calling thread's installed token, else one that stops only with the process.
const cancel::Token& _current_stop();
inline void _raise_if_stopped() { _current_stop().throw_if_stopped(); }

}  // namespace gcode_generator
