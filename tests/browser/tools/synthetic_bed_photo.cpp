// build/bin/synthetic-bed-photo OUT.png: a top view of a 600 x 440 mm bed with a 50 mm
// marker card and two dark sheets (110 x 70 and 120 x 90 mm), drawn with OpenCV. Prints the
// photo's size and, per sheet, the selection rectangle around its centre as fractions of
// the photo, so a browser test can mark a sheet the way an operator would.
#include <cstdio>
#include <fstream>

#include "utils/remnants/marker_fixtures.h"

namespace {
const cv::Scalar kBed(226, 228, 230), kBoard(55, 75, 115);

void paint_mm(fixtures::BedPhoto& p, double x0, double y0, double x1, double y1) {
  std::vector<cv::Point> poly;
  for (auto q : {cv::Point2d(x0, y0), cv::Point2d(x1, y0), cv::Point2d(x1, y1), cv::Point2d(x0, y1)}) {
    const auto r = fixtures::apply_h(p.mm_to_px, q);
    poly.emplace_back(int(std::lround(r.x)), int(std::lround(r.y)));
  }
  cv::fillConvexPoly(p.image, poly, kBoard);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: synthetic-bed-photo OUT.png\n");
    return 2;
  }
  fixtures::PhotoOptions o;
  o.width_px = 1500;
  o.height_px = 1100;
  o.background = kBed;
  o.px_per_mm_flat = 10;
  const cv::Mat h = fixtures::top_view(600, 440, o);
  fixtures::BedPhoto p = fixtures::render(600, 440, fixtures::board(275, 200, {51, 52, 53, 54}, 50, 17, 3), h, o);
  const double sheets[2][4] = {{150, 120, 260, 190}, {340, 210, 460, 300}};
  for (const auto& s : sheets) paint_mm(p, s[0], s[1], s[2], s[3]);
  if (!cv::imwrite(argv[1], p.image)) return 1;
  std::printf("{\"width\": %d, \"height\": %d, \"sheets\": [", p.image.cols, p.image.rows);
  for (int i = 0; i < 2; ++i) {
    const auto c = fixtures::apply_h(p.mm_to_px, {(sheets[i][0] + sheets[i][2]) / 2, (sheets[i][1] + sheets[i][3]) / 2});
    std::printf("%s{\"width_mm\": %g, \"height_mm\": %g, \"rect\": {\"x\": %.6f, \"y\": %.6f, \"w\": %.6f, \"h\": %.6f}}",
                i ? ", " : "", sheets[i][2] - sheets[i][0], sheets[i][3] - sheets[i][1], (c.x - 30) / p.image.cols,
                (c.y - 30) / p.image.rows, 60.0 / p.image.cols, 60.0 / p.image.rows);
  }
  std::printf("]}\n");
  return 0;
}
