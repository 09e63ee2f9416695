// build/bin/settings-photos DIR: the photos the settings browser test uploads, drawn with
// OpenCV: DIR/bed.png, a top view of a 600 x 400 mm bed with the four corner boards and the
// zero plate, and DIR/charuco_1.png ... DIR/charuco_6.png, the calibration board from six
// poses. Prints the bed photo's size.
#include <cstdio>
#include <fstream>
#include <string>

#include "utils/remnants/marker_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings-photos DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  fixtures::PhotoOptions o;
  o.width_px = 1400;
  o.height_px = 1000;
  o.px_per_mm_flat = 6;
  const cv::Mat h = fixtures::top_view(600, 400, o);
  fixtures::BedPhoto bed = fixtures::render(600, 400, fixtures::bed_layout(600, 400, cv::Point2d(275, 175)), h, o);
  if (!cv::imwrite(dir + "/bed.png", bed.image)) return 1;
  int n = 0;
  for (const std::string& png : fixtures::charuco_views(6)) {
    std::ofstream out(dir + "/charuco_" + std::to_string(++n) + ".png", std::ios::binary);
    out << png;
    if (!out) return 1;
  }
  std::printf("{\"width\": %d, \"height\": %d}\n", bed.image.cols, bed.image.rows);
  return 0;
}
