#pragma once
// Synthetic bed photos for the vision tests: ArUco markers drawn at known millimetre places on
// a white bed, seen through a known perspective, optionally blurred, noisy or JPEG-compressed.
// The truth (every marker corner in photo pixels, the image-to-mm homography) comes along.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/aruco/aruco.h"

namespace fixtures {

struct PlacedMarker {
  int id = 0;
  double x_mm = 0, y_mm = 0;  // top-left corner of the printed square
  double size_mm = 18;
};

struct PhotoOptions {
  int width_px = 1500, height_px = 1000;
  double px_per_mm_flat = 4.0;  // resolution the bed is drawn at before the warp
  double blur_sigma = 0.0;
  double noise_sigma = 0.0;
  int jpeg_quality = 0;  // 0: no compression
  std::string dictionary = "DICT_4X4_250";
  cv::Scalar background = cv::Scalar(255, 255, 255);
};

struct BedPhoto {
  cv::Mat image;               // 8-bit BGR
  cv::Mat mm_to_px;            // 3x3 CV_64F, bed mm -> photo px
  cv::Mat px_to_mm;            // its inverse
  std::vector<int> ids;        // per placed marker
  std::vector<std::array<cv::Point2d, 4>> corners_px;  // tl, tr, br, bl of each marker
};

inline cv::Point2d apply_h(const cv::Mat& h, cv::Point2d p) {
  const double x = h.at<double>(0, 0) * p.x + h.at<double>(0, 1) * p.y + h.at<double>(0, 2);
  const double y = h.at<double>(1, 0) * p.x + h.at<double>(1, 1) * p.y + h.at<double>(1, 2);
  const double w = h.at<double>(2, 0) * p.x + h.at<double>(2, 1) * p.y + h.at<double>(2, 2);
  return {x / w, y / w};
}

// The homography that carries the bed rectangle (0,0)-(bed_w,bed_h) mm to four photo points
// (tl, tr, br, bl).
inline cv::Mat bed_to_photo(double bed_w_mm, double bed_h_mm, std::array<cv::Point2d, 4> quad) {
  std::vector<cv::Point2f> src = {{0.f, 0.f}, {float(bed_w_mm), 0.f},
                                  {float(bed_w_mm), float(bed_h_mm)}, {0.f, float(bed_h_mm)}};
  std::vector<cv::Point2f> dst;
  for (auto& p : quad) dst.emplace_back(float(p.x), float(p.y));
  cv::Mat h = cv::getPerspectiveTransform(src, dst);
  h.convertTo(h, CV_64F);
  return h;
}

// A straight top view: the bed fills the photo less a margin.
inline cv::Mat top_view(double bed_w_mm, double bed_h_mm, const PhotoOptions& o, double margin = 40) {
  const double s = std::min((o.width_px - 2 * margin) / bed_w_mm, (o.height_px - 2 * margin) / bed_h_mm);
  const double ox = (o.width_px - s * bed_w_mm) / 2, oy = (o.height_px - s * bed_h_mm) / 2;
  return bed_to_photo(bed_w_mm, bed_h_mm,
                      {cv::Point2d(ox, oy), cv::Point2d(ox + s * bed_w_mm, oy),
                       cv::Point2d(ox + s * bed_w_mm, oy + s * bed_h_mm), cv::Point2d(ox, oy + s * bed_h_mm)});
}

inline BedPhoto render(double bed_w_mm, double bed_h_mm, const std::vector<PlacedMarker>& markers,
                       const cv::Mat& mm_to_px, const PhotoOptions& o = {}) {
  const double s = o.px_per_mm_flat;
  cv::Mat flat(int(std::ceil(bed_h_mm * s)), int(std::ceil(bed_w_mm * s)), CV_8UC3, o.background);
  const int dict = *aruco::dictionary_id(o.dictionary);
  BedPhoto out;
  for (const auto& m : markers) {
    const int side = int(std::lround(m.size_mm * s));
    cv::Mat gray = aruco::draw_marker(dict, m.id, side), bgr;
    cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
    const int x0 = int(std::lround(m.x_mm * s)), y0 = int(std::lround(m.y_mm * s));
    bgr.copyTo(flat(cv::Rect(x0, y0, side, side)));
    // Corners in mm of the square actually drawn (rounded to the flat grid).
    const double a = x0 / s, b = y0 / s, e = side / s;
    std::array<cv::Point2d, 4> c = {cv::Point2d(a, b), cv::Point2d(a + e, b),
                                    cv::Point2d(a + e, b + e), cv::Point2d(a, b + e)};
    for (auto& p : c) p = apply_h(mm_to_px, p);
    out.ids.push_back(m.id);
    out.corners_px.push_back(c);
  }
  // flat pixel index -> mm (pixel k covers k/s to (k+1)/s) -> photo pixel index.
  cv::Mat scale = (cv::Mat_<double>(3, 3) << 1 / s, 0, 0.5 / s, 0, 1 / s, 0.5 / s, 0, 0, 1);
  cv::Mat g = mm_to_px * scale;
  cv::warpPerspective(flat, out.image, g, cv::Size(o.width_px, o.height_px), cv::INTER_AREA,
                      cv::BORDER_CONSTANT, cv::Scalar(200, 200, 200));
  if (o.blur_sigma > 0) cv::GaussianBlur(out.image, out.image, cv::Size(0, 0), o.blur_sigma);
  if (o.noise_sigma > 0) {
    cv::Mat noise(out.image.size(), CV_16SC3);
    cv::RNG rng(12345);
    rng.fill(noise, cv::RNG::NORMAL, 0, o.noise_sigma);
    cv::Mat tmp;
    out.image.convertTo(tmp, CV_16SC3);
    tmp += noise;
    tmp.convertTo(out.image, CV_8UC3);
  }
  if (o.jpeg_quality > 0) {
    std::vector<uchar> buf;
    cv::imencode(".jpg", out.image, buf, {cv::IMWRITE_JPEG_QUALITY, o.jpeg_quality});
    out.image = cv::imdecode(buf, cv::IMREAD_COLOR);
  }
  out.mm_to_px = mm_to_px.clone();
  out.px_to_mm = mm_to_px.inv();
  return out;
}

// The four markers of a square board (profile card or corner board): IDs at (i,i), (f,i),
// (f,f), (i,f) from the board's top-left corner (bx, by), f = S - i - m.
inline std::vector<PlacedMarker> board(double bx, double by, std::array<int, 4> ids, double S = 50,
                                       double m = 18, double i = 4) {
  const double f = S - i - m;
  return {{ids[0], bx + i, by + i, m}, {ids[1], bx + f, by + i, m},
          {ids[2], bx + f, by + f, m}, {ids[3], bx + i, by + f, m}};
}

// The shipped bed layout on a bed_w x bed_h bed: one corner board (50 mm, 18 mm markers, inset
// 4) in each corner and, when asked, the zero plate (IDs 201-204) with its top-left at `zero`.
inline std::vector<PlacedMarker> bed_layout(double bed_w, double bed_h,
                                            std::optional<cv::Point2d> zero = std::nullopt) {
  std::vector<PlacedMarker> out;
  auto add = [&](std::vector<PlacedMarker> b) { out.insert(out.end(), b.begin(), b.end()); };
  add(board(0, 0, {221, 225, 229, 233}));
  add(board(bed_w - 50, 0, {222, 226, 230, 234}));
  add(board(bed_w - 50, bed_h - 50, {223, 227, 231, 235}));
  add(board(0, bed_h - 50, {224, 228, 232, 236}));
  if (zero) add(board(zero->x, zero->y, {201, 202, 203, 204}));
  return out;
}

// A photo of the system's ChArUco board (8 x 6 squares of 30 mm, 22 mm markers) through a
// pinhole camera (fx = fy = focal, centre in the middle) with the board turned by rx and ry
// degrees about its centre at distance z_mm, shifted by (tx_mm, ty_mm). 8-bit BGR.
inline cv::Mat charuco_view(double rx_deg, double ry_deg, double tx_mm, double ty_mm, double z_mm,
                            cv::Size size = {1280, 720}, double focal = 1000) {
  const double bw = 240, bh = 180, s = 6;  // board mm, flat px per mm
  aruco::CharucoBoard board(8, 6, 30.f, 22.f, *aruco::dictionary_id("DICT_4X4_250"));
  cv::Mat flat = board.draw(cv::Size(int(bw * s), int(bh * s))), flat_bgr;
  cv::cvtColor(flat, flat_bgr, cv::COLOR_GRAY2BGR);
  const double ax = rx_deg * CV_PI / 180, ay = ry_deg * CV_PI / 180;
  const cv::Matx33d Rx(1, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, std::sin(ax), std::cos(ax));
  const cv::Matx33d Ry(std::cos(ay), 0, std::sin(ay), 0, 1, 0, -std::sin(ay), 0, std::cos(ay));
  const cv::Matx33d R = Ry * Rx;
  const cv::Matx33d K(focal, 0, size.width / 2.0, 0, focal, size.height / 2.0, 0, 0, 1);
  // Board point (X, Y) mm, centred: camera = R (X - bw/2, Y - bh/2, 0) + (tx, ty, z).
  const cv::Vec3d t(tx_mm, ty_mm, z_mm);
  const cv::Vec3d c0 = R * cv::Vec3d(-bw / 2, -bh / 2, 0) + t;
  const cv::Matx33d M(R(0, 0), R(0, 1), c0[0], R(1, 0), R(1, 1), c0[1], R(2, 0), R(2, 1), c0[2]);
  const cv::Matx33d flat_to_mm(1 / s, 0, 0.5 / s, 0, 1 / s, 0.5 / s, 0, 0, 1);
  const cv::Matx33d g = K * M * flat_to_mm;
  cv::Mat out;
  cv::warpPerspective(flat_bgr, out, cv::Mat(g), size, cv::INTER_AREA, cv::BORDER_CONSTANT,
                      cv::Scalar(255, 255, 255));
  return out;
}

inline std::string encode(const cv::Mat& img, const char* ext = ".png", int jpeg_quality = 95) {
  std::vector<uchar> buf;
  std::vector<int> params;
  if (std::string(ext) == ".jpg") params = {cv::IMWRITE_JPEG_QUALITY, jpeg_quality};
  cv::imencode(ext, img, buf, params);
  return std::string(buf.begin(), buf.end());
}

// Six to eight distinct views of the board, encoded as PNG.
inline std::vector<std::string> charuco_views(int n = 6, cv::Size size = {1280, 720}) {
  const double poses[8][4] = {{0, 0, 0, 0},     {25, 0, 0, 0},   {-25, 0, 10, 0},  {0, 25, 0, 10},
                              {0, -25, -10, 0}, {20, 20, 0, 0},  {-20, 15, 0, -10}, {15, -20, 5, 5}};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(encode(charuco_view(poses[i][0], poses[i][1], poses[i][2], poses[i][3], 420, size)));
  return out;
}

}  // namespace fixtures
