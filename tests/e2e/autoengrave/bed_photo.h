#pragma once
// A synthetic auto-engrave bed photo at 4 px/mm, straight from above: the zero plate (IDs
// 201-204, top-left at (100, 60) mm), a size50 card (IDs 51-54, top-left at (200, 120) mm)
// and 40 x 20 mm blocks of one colour, each turned about its centre.
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "utils/remnants/marker_fixtures.h"

namespace ae_photo {

constexpr double kPxPerMm = 4.0;
// The zero plate's centre, the bed origin of its frame.
constexpr double kPlateCentreX = 125.0, kPlateCentreY = 85.0;

struct Block {
  double cx, cy, angle_deg;  // bed mm; degrees, clockwise on the photo
};

inline const std::vector<Block>& four_blocks() {
  static const std::vector<Block> b = {{50, 40, 0}, {230, 50, 30}, {50, 150, -20}, {140, 160, 60}};
  return b;
}

inline cv::Mat render(double bed_w_mm, double bed_h_mm, const std::vector<Block>& blocks) {
  fixtures::PhotoOptions o;
  o.width_px = int(bed_w_mm * kPxPerMm), o.height_px = int(bed_h_mm * kPxPerMm);
  const cv::Mat mm_to_px = (cv::Mat_<double>(3, 3) << kPxPerMm, 0, 0, 0, kPxPerMm, 0, 0, 0, 1);
  auto markers = fixtures::board(100, 60, {201, 202, 203, 204});
  const auto card = fixtures::board(200, 120, {51, 52, 53, 54}, 50, 17, 3);
  markers.insert(markers.end(), card.begin(), card.end());
  cv::Mat img = fixtures::render(bed_w_mm, bed_h_mm, markers, mm_to_px, o).image;
  for (const Block& b : blocks) {
    cv::Point2f p[4];
    cv::RotatedRect({float(b.cx * kPxPerMm), float(b.cy * kPxPerMm)},
                    {float(40 * kPxPerMm), float(20 * kPxPerMm)}, float(b.angle_deg))
        .points(p);
    std::vector<cv::Point> poly;
    for (const auto& q : p) poly.emplace_back(int(std::lround(q.x)), int(std::lround(q.y)));
    cv::fillConvexPoly(img, poly, cv::Scalar(40, 90, 200), cv::LINE_AA);
  }
  return img;
}

// The rectangle (photo fractions) around a block, for detect-objects.
inline std::vector<double> rect_around(const Block& b, double bed_w_mm, double bed_h_mm) {
  return {(b.cx - 26) / bed_w_mm, (b.cy - 26) / bed_h_mm, 52 / bed_w_mm, 52 / bed_h_mm};
}

}  // namespace ae_photo
