/*
 * Traces the outer contours of a mask in pixels, maps them to millimetres and reduces the ones
 * that pass the filters to a centre, box, area and angle. A seed rectangle that hits an outline
 * makes that outline the template, and candidates are then judged by likeness to it; otherwise
 * area limits decide. A minimum-area rectangle fixes its angle only up to a half turn, so the
 * width of the two ends, or else the skew of the vertices, is compared with the template's to pick
 * the direction. Sorting comes last, before indices are given.
 */
#include "utils/remnants/masks/object_detection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace remnants {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Points as an N x 2 matrix of `depth` (CV_64F or CV_32F).
cv::Mat as_n_by_2(const cv::Mat& pts, int depth) {
  // reshape can change the row count only when the data is continuous, so a view into a larger
  // matrix is copied first.
  cv::Mat m = pts.isContinuous() ? pts : pts.clone();
  if (m.total() * size_t(m.channels()) % 2 != 0)
    throw std::invalid_argument("point array does not hold (x, y) pairs");
  // Counting single values makes N x 2, N x 1 with two channels and 1 x N with two channels come
  // out alike: 5 points hold 10 values and give 5 rows.
  m = m.reshape(1, int(m.total() * size_t(m.channels()) / 2));
  cv::Mat out;
  m.convertTo(out, depth);
  return out;
}

}  // namespace

// Makes the angle follow the longer side: 40 x 10 at 30 stays 30, 10 x 40 at 30 becomes 120. Equal
// sides keep the angle they came with.
double _normalize_angle_from_rect(double width, double height, double angle_deg) {
  const double a = width < height ? angle_deg + 90.0 : angle_deg;
  return _wrap_signed_angle(a);
}

// The range is half open, so 180 itself turns into -180; 540 goes to 180 and then to -180.
double _wrap_signed_angle(double angle_deg) {
  if (!std::isfinite(angle_deg)) return std::numeric_limits<double>::quiet_NaN();
  double a = angle_deg;
  // Steps of 360 for the magnitudes a photo gives, so the result matches repeated subtraction
  // to the bit; a remainder first beyond that, where the steps would take too long or stop
  // changing the value.
  if (std::abs(a) > 360.0 * 4096) a = std::fmod(a, 360.0);
  while (a >= 180.0) a -= 360.0;
  while (a < -180.0) a += 360.0;
  return a;
}

// Skewness of the vertices projected on the axis at angle_deg: positive when the longer tail
// points along the axis, negative when it points back, so a half turn flips the sign. It weighs
// vertices and not area, so the spacing of the points affects the value.
std::optional<double> _contour_direction_signature(const cv::Mat& contour_mm, double angle_deg) {
  if (contour_mm.empty()) return std::nullopt;
  const cv::Mat pts = as_n_by_2(contour_mm, CV_64F);
  const int n = pts.rows;
  if (n < 3) return std::nullopt;
  double cx = 0, cy = 0;
  for (int i = 0; i < n; ++i) cx += pts.at<double>(i, 0), cy += pts.at<double>(i, 1);
  cx /= n, cy /= n;
  const double a = angle_deg * kPi / 180.0;
  const double ux = std::cos(a), uy = std::sin(a);
  std::vector<double> p(static_cast<size_t>(n));
  double mean = 0;
  for (int i = 0; i < n; ++i) {
    p[size_t(i)] = (pts.at<double>(i, 0) - cx) * ux + (pts.at<double>(i, 1) - cy) * uy;
    mean += p[size_t(i)];
  }
  mean /= n;
  double var = 0;
  for (double v : p) var += (v - mean) * (v - mean);
  const double sigma = std::sqrt(var / n);
  // Written as a negation so that a NaN sigma is turned away as well as a spread too small to
  // divide by.
  if (!(sigma > 1e-09)) return std::nullopt;
  double skew = 0;
  for (double v : p) {
    // The projections were taken relative to the centroid, so their mean is zero up to rounding
    // and needs no second subtraction.
    const double z = v / sigma;
    skew += z * z * z;
  }
  skew /= n;
  // A nearly symmetric outline has no usable direction; without a value the caller leaves the
  // angle alone.
  if (!std::isfinite(skew) || std::abs(skew) < 0.001) return std::nullopt;
  return skew;
}

// Compares how wide the outline is at its two ends along the axis: 1 when the end in the axis
// direction is narrower, -1 when the opposite end is, nothing when they are too alike.
std::optional<int> _contour_tip_sign(const cv::Mat& contour_mm, double angle_deg) {
  if (contour_mm.empty()) return std::nullopt;
  const cv::Mat pts = as_n_by_2(contour_mm, CV_64F);
  const int n = pts.rows;
  if (n < 5) return std::nullopt;
  double cx = 0, cy = 0;
  for (int i = 0; i < n; ++i) cx += pts.at<double>(i, 0), cy += pts.at<double>(i, 1);
  cx /= n, cy /= n;
  const double a = angle_deg * kPi / 180.0;
  const double ux = std::cos(a), uy = std::sin(a);
  const double vx = -uy, vy = ux;
  std::vector<double> u(static_cast<size_t>(n)), v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double dx = pts.at<double>(i, 0) - cx, dy = pts.at<double>(i, 1) - cy;
    u[size_t(i)] = dx * ux + dy * uy;
    v[size_t(i)] = dx * vx + dy * vy;
  }
  const auto [mn, mx] = std::minmax_element(u.begin(), u.end());
  const double u_min = *mn, u_max = *mx, u_rng = u_max - u_min;
  if (!std::isfinite(u_rng) || u_rng <= 1e-09) return std::nullopt;
  // Each end zone takes 12 % of the length but at least 0.5 units: a length of 50 gives 6, a
  // length of 2 gives 0.5 instead of 0.24.
  const double band = std::max(0.5, 0.12 * u_rng);
  double plus_lo = 0, plus_hi = 0, minus_lo = 0, minus_hi = 0;
  int plus_n = 0, minus_n = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    // The two zones are tested separately because on a short outline they overlap and a vertex can
    // count for both. The first vertex sets both limits; starting from zero would stretch the
    // width towards the axis.
    if (u[i] >= u_max - band) {
      plus_lo = plus_n ? std::min(plus_lo, v[i]) : v[i];
      plus_hi = plus_n ? std::max(plus_hi, v[i]) : v[i];
      ++plus_n;
    }
    if (u[i] <= u_min + band) {
      minus_lo = minus_n ? std::min(minus_lo, v[i]) : v[i];
      minus_hi = minus_n ? std::max(minus_hi, v[i]) : v[i];
      ++minus_n;
    }
  }
  // A single vertex has no width, so an end holding fewer than two leaves the sign undecided.
  if (plus_n < 2 || minus_n < 2) return std::nullopt;
  const double plus_w = plus_hi - plus_lo, minus_w = minus_hi - minus_lo;
  if (!std::isfinite(plus_w) || !std::isfinite(minus_w)) return std::nullopt;
  // Widths 10 and 8 differ by 0.2 of the larger and give a sign; 10 and 9 differ by 0.1 and do
  // not. The tiny third term keeps the division defined when both widths are zero.
  const double rel = std::abs(plus_w - minus_w) / std::max({plus_w, minus_w, 1e-09});
  if (rel < 0.12) return std::nullopt;
  return plus_w < minus_w ? 1 : -1;
}

cv::Mat _perspective_points(const cv::Mat& points, const cv::Matx33d& h) {
  const cv::Mat pts = as_n_by_2(points, CV_32F);
  if (pts.rows == 0) return cv::Mat(0, 2, CV_32F);
  cv::Mat out;
  // perspectiveTransform wants one two-channel element per point, so the matrix is regrouped for
  // the call and split into two columns again afterwards.
  cv::perspectiveTransform(pts.reshape(2, pts.rows), out, cv::Mat(h));
  return out.reshape(1, pts.rows);
}

std::optional<size_t> _find_template_contour_from_seed(
    const std::vector<std::vector<cv::Point>>& contours, int sx, int sy, int sw, int sh) {
  std::optional<size_t> best;
  double best_overlap = -1.0;
  // Overlap is a share of the seed and not of the contour's box, so a large box around the whole
  // seed scores 1.0. The floor of 1 keeps an empty seed from dividing by zero.
  const double seed_area = double(std::max<int64_t>(1, int64_t(sw) * int64_t(sh)));
  for (size_t i = 0; i < contours.size(); ++i) {
    const auto& c = contours[i];
    if (c.size() < 3) continue;
    if (std::abs(cv::contourArea(c)) < 4.0) continue;
    const cv::Rect b = cv::boundingRect(c);
    // The edges are 64-bit because position plus size may exceed the int range.
    const int64_t ix0 = std::max<int64_t>(sx, b.x), iy0 = std::max<int64_t>(sy, b.y);
    const int64_t ix1 = std::min<int64_t>(int64_t(sx) + sw, int64_t(b.x) + b.width);
    const int64_t iy1 = std::min<int64_t>(int64_t(sy) + sh, int64_t(b.y) + b.height);
    if (ix1 <= ix0 || iy1 <= iy0) continue;
    const double overlap = double((ix1 - ix0) * (iy1 - iy0)) / seed_area;
    // The strict comparison keeps the earliest contour when several cover the seed equally.
    if (overlap > best_overlap) {
      best = i;
      best_overlap = overlap;
    }
  }
  // Also catches the case of no candidate, where the value is still -1. A 20 x 20 overlap with a
  // 100 x 100 seed is 0.04 and is refused.
  if (best_overlap < 0.05) return std::nullopt;
  return best;
}

// The extremes of x and y are enough to decide. With width 640 and margin 2, x up to 2 or from 637
// counts as touching; a negative margin acts as 0.
bool _contour_touches_border(const cv::Mat& contour_px, int width, int height, int margin_px) {
  if (contour_px.empty()) return false;
  const cv::Mat pts = as_n_by_2(contour_px, CV_32F);
  if (pts.rows == 0) return false;
  const double m = std::max(0, margin_px);
  double min_x, max_x, min_y, max_y;
  cv::minMaxLoc(pts.col(0), &min_x, &max_x);
  cv::minMaxLoc(pts.col(1), &min_y, &max_y);
  return min_x <= m || min_y <= m || max_x >= std::max(0.0, width - 1 - m) ||
         max_y >= std::max(0.0, height - 1 - m);
}

namespace {

struct Template {
  // Points into the contour list given to find_template, so that list must stay alive and
  // unchanged while the template is in use. Null means no template.
  const std::vector<cv::Point>* contour = nullptr;
  double area_px = 0.0;
  std::optional<double> direction_signature;
  std::optional<int> tip_sign;
};

Template find_template(const std::vector<std::vector<cv::Point>>& contours,
                       const cv::Matx33d& h, const std::array<double, 4>& seed) {
  // int() of each value: truncation toward zero; values beyond int range are refused.
  int s[4];
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(seed[size_t(i)]) || std::abs(seed[size_t(i)]) > 2147483647.0)
      throw std::invalid_argument("seed_rect_px must hold four integers (x, y, w, h)");
    s[i] = int(std::trunc(seed[size_t(i)]));
  }
  Template t;
  const auto idx = _find_template_contour_from_seed(contours, s[0], s[1], s[2], s[3]);
  if (!idx) return t;
  const auto& c = contours[*idx];
  const double area = std::abs(cv::contourArea(c));
  if (area < 4.0) return t;
  const cv::Mat mm = _perspective_points(cv::Mat(c), h);
  const cv::RotatedRect r = cv::minAreaRect(mm.reshape(2, mm.rows));
  // Both direction cues are measured against this normalised angle, the same way as for each
  // candidate later, which is what makes their signs comparable.
  const double ang = _normalize_angle_from_rect(r.size.width, r.size.height, r.angle);
  t.contour = &c;
  t.area_px = area;
  t.direction_signature = _contour_direction_signature(mm, ang);
  t.tip_sign = _contour_tip_sign(mm, ang);
  return t;
}

}  // namespace

std::vector<ObjectInstance> detect_object_instances(const cv::Mat& mask,
                                                    const cv::Matx33d& h_img_to_mm,
                                                    const ObjectDetectionOptions& opt) {
  std::vector<ObjectInstance> out;
  if (mask.empty()) return out;
  cv::Mat gray = mask;
  if (mask.channels() == 3) cv::cvtColor(mask, gray, cv::COLOR_BGR2GRAY);
  cv::Mat binary;
  cv::threshold(gray, binary, 127, 255, cv::THRESH_BINARY);
  // threshold keeps the depth of its input, while this contour search needs an 8-bit image.
  binary.convertTo(binary, CV_8U);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const int h = binary.rows, w = binary.cols;

  Template tpl;
  // A seed that hits no usable outline leaves the contour null, and detection goes on with the
  // area limits.
  if (opt.seed_rect_px) tpl = find_template(contours, h_img_to_mm, *opt.seed_rect_px);
  const bool template_mode = tpl.contour != nullptr;
  const double min_area = std::max(0.0, opt.min_area_mm2);
  const double max_area = opt.max_area_mm2 > 0 ? opt.max_area_mm2
                                               : std::numeric_limits<double>::infinity();

  for (const auto& c : contours) {
    if (c.size() < 3) continue;
    const cv::Mat contour_px = as_n_by_2(cv::Mat(c), CV_32F);
    // An outline at the picture's edge may be cut off, so the shape, size and aspect limits below
    // are loosened for it.
    const bool touches = _contour_touches_border(contour_px, w, h, 2);
    const cv::Mat contour_mm = _perspective_points(contour_px, h_img_to_mm);
    const double area_mm2 = std::abs(cv::contourArea(contour_mm.reshape(2, contour_mm.rows)));
    if (template_mode) {
      double score;
      try {
        // An outline that matchShapes rejects with an error is skipped alone and does not end the
        // detection.
        score = cv::matchShapes(*tpl.contour, c, cv::CONTOURS_MATCH_I2, 0);
      } catch (const cv::Exception&) {
        continue;
      }
      double shape_thr = opt.shape_match_threshold;
      if (touches) shape_thr = std::max(shape_thr, 3.0);
      if (score > shape_thr) continue;
      // Both areas are in pixels. A tolerance of 3 accepts ratios from 1/3 to 3; an outline at the
      // edge may go down to 0.08, but its upper limit stays.
      const double ratio = std::abs(cv::contourArea(c)) / std::max(tpl.area_px, 1e-9);
      const double tol = std::max(1.0, opt.area_ratio_tolerance);
      double min_ratio = 1.0 / tol;
      if (touches) min_ratio = std::min(min_ratio, 0.08);
      if (ratio < min_ratio || ratio > tol) continue;
    } else if (area_mm2 < min_area || area_mm2 > max_area) {
      continue;
    }
    const cv::RotatedRect rect = cv::minAreaRect(contour_mm.reshape(2, contour_mm.rows));
    const double rw = rect.size.width, rh = rect.size.height;
    if (rw <= 1e-9 || rh <= 1e-9) continue;
    const double aspect = std::max(rw, rh) / std::max(std::min(rw, rh), 1e-9);
    if (opt.expected_aspect_ratio) {
      const double exp_ratio = std::max(1.0, *opt.expected_aspect_ratio);
      // With 2.0 expected and a tolerance of 0.35, a measured 2.6 is off by 0.3 and stays, while
      // 2.8 is off by 0.4 and is dropped.
      const double rel_err = std::abs(aspect - exp_ratio) / exp_ratio;
      if (!touches && rel_err > std::max(0.0, opt.aspect_ratio_tolerance)) continue;
    }
    cv::Point2f box[4];
    rect.points(box);
    // The box encloses the corners of the rotated rectangle, so for a tilted object it can be
    // larger than the box of the outline itself.
    double bx0 = box[0].x, by0 = box[0].y, bx1 = box[0].x, by1 = box[0].y;
    for (const auto& p : box) {
      bx0 = std::min(bx0, double(p.x)), by0 = std::min(by0, double(p.y));
      bx1 = std::max(bx1, double(p.x)), by1 = std::max(by1, double(p.y));
    }
    ObjectInstance inst;
    inst.centroid_mm = {rect.center.x, rect.center.y};
    inst.bbox_mm = {bx0, by0, double(float(bx1 - bx0)), double(float(by1 - by0))};
    for (int i = 0; i < contour_px.rows; ++i)
      inst.contour_px.emplace_back(contour_px.at<float>(i, 0), contour_px.at<float>(i, 1));
    inst.area_mm2 = area_mm2;
    double angle = _normalize_angle_from_rect(rw, rh, rect.angle);
    // The tip sign takes precedence: when the template has one, the skew is not consulted, even if
    // this candidate's own sign is undecided. Opposite signs turn the angle by half a turn, so 30
    // becomes -150.
    if (tpl.tip_sign) {
      const auto tip = _contour_tip_sign(contour_mm, angle);
      if (tip && *tip != *tpl.tip_sign) angle = _wrap_signed_angle(angle + 180.0);
    } else if (tpl.direction_signature) {
      const auto sig = _contour_direction_signature(contour_mm, angle);
      if (sig && *sig * *tpl.direction_signature < 0.0) angle = _wrap_signed_angle(angle + 180.0);
    }
    inst.angle_deg = angle;
    out.push_back(std::move(inst));
  }
  // Ordered by y and then x. Only an exactly equal y falls through to x, so objects in a slightly
  // uneven row are ordered by their small y differences.
  std::stable_sort(out.begin(), out.end(), [](const ObjectInstance& a, const ObjectInstance& b) {
    if (a.centroid_mm.y != b.centroid_mm.y) return a.centroid_mm.y < b.centroid_mm.y;
    return a.centroid_mm.x < b.centroid_mm.x;
  });
  // Indices follow the sorted order from 0, so they can only be given after the sort.
  for (size_t i = 0; i < out.size(); ++i) out[i].index = int(i);
  return out;
}

}  // namespace remnants
