/*
 * Calls _emit_progress with loosely typed percentages and messages and checks the clamped numbers
 * and plain strings that a recording callback receives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "utils/gcode_generator/core/core_module.h"

using gcode_generator::_emit_progress;

TEST(EmitProgress, ClampsConvertsAndNeverFails) {
  std::vector<std::pair<double, std::string>> got;
  ProgressCB cb = [&](double p, const std::string& m) { got.emplace_back(p, m); };
  _emit_progress(cb, Json(150), Json("a"));
  _emit_progress(cb, Json(-5), Json(nullptr));
  _emit_progress(cb, Json("42"), Json(false));
  // NaN arrives as 100, while negative infinity clamps to 0.
  _emit_progress(cb, Json(std::nan("")), Json(7));
  _emit_progress(cb, Json(-INFINITY), Json(""));
  // Text that is no number drops the whole report, so six calls leave five records.
  _emit_progress(cb, Json("x"), Json("never"));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], std::make_pair(100.0, std::string("a")));
  EXPECT_EQ(got[1], std::make_pair(0.0, std::string()));
  EXPECT_EQ(got[2], std::make_pair(42.0, std::string()));
  EXPECT_EQ(got[3], std::make_pair(100.0, std::string("7")));
  EXPECT_EQ(got[4], std::make_pair(0.0, std::string()));
  _emit_progress(ProgressCB{}, Json("x"), Json(1));
  // The exception of a callback must stay inside; a report may not stop the job.
  _emit_progress([](double, const std::string&) { throw std::runtime_error("boom"); }, 1.0, "m");
}
