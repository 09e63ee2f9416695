#pragma once
// Records of the vision modules that cross module boundaries: one traced outline written as
// SVG, and one object instance found on the bed.
#include <array>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "common/json.h"

namespace remnants {

// One outline written by the SVG writer; values unrounded.
struct DetectionResult {
  int contour_index = 0;             // 1-based group number, also in the part file's name
  double area_mm2 = 0.0;             // outer area minus hole areas
  std::array<double, 4> bbox_mm{};   // min x, min y, max x, max y of the outer outline
  int point_count = 0;               // vertices of the outer outline and its holes
  std::string svg_path;              // the part file
  friend bool operator==(const DetectionResult&, const DetectionResult&) = default;
};

// One detected object in bed millimetres.
struct ObjectInstance {
  int index = 0;
  cv::Point2d centroid_mm;
  double angle_deg = 0.0;
  std::array<double, 4> bbox_mm{};   // x, y, width, height
  std::vector<cv::Point2d> contour_px;
  double area_mm2 = 0.0;
  bool accepted = true;
};

// The record as JSON, fields in their order (floats stay floats).
Json to_json(const ObjectInstance& inst);
// A summary "parts" entry: area and box rounded to 3 decimals.
Json to_summary_json(const DetectionResult& r);

}  // namespace remnants
