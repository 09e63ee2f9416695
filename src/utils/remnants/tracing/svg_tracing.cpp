/*
 * Turns binary masks into outlines in pixels and writes them as SVG drawings in millimetres, one
 * combined file and one file per part. Contours pass through one shared filter chain, are
 * simplified, and travel as groups whose first element is the outer outline and whose others are
 * holes. The scale and the region's minimum corner turn pixels into millimetres at the moment of
 * writing. The image steps of the photo pipeline, rectifying, segmenting and blanking the
 * reference square, are here too, and share the same region bounds so that pixels and millimetres
 * agree.
 */
#include "utils/remnants/tracing/svg_tracing.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/remnants/image_read.h"
#include "utils/remnants/tracing/trace_internal.h"

namespace fs = std::filesystem;

namespace remnants {

// Spells the non-finite values itself, so the text does not depend on how the platform prints
// them.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  return pyvalue::repr_float(v);
}

namespace detail {

// max(bound, v) / min(bound, v): v replaces the bound only when strictly beyond it, so NaN
// keeps the bound.
double keep_max(double bound, double v) { return v > bound ? v : bound; }
// Nested as keep_max(0.0, keep_min(1.0, v)) the pair clamps v to 0..1; 1.4 becomes 1.0, and so
// does NaN, because the inner call keeps its bound.
double keep_min(double bound, double v) { return v < bound ? v : bound; }

// An empty name means there is nothing to create. A directory that already exists is no error.
void make_dirs(const std::string& dir) {
  if (!dir.empty()) fs::create_directories(fs::path(dir));
}

// A bare file name has an empty parent and is left to the current directory.
void make_parent_dirs(const std::string& file) {
  const fs::path parent = fs::path(file).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
}

void write_text_file(const std::string& path, const std::string& text) {
  // Binary mode keeps line ends as they are in the text; an existing file is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Could not write file: " + path);
  out.write(text.data(), std::streamsize(text.size()));
  // Closing flushes the buffer, so a failed write, such as on a full disk, may show in the stream
  // state only now. That is why the state is tested again after it.
  out.close();
  if (!out) throw std::runtime_error("Could not write file: " + path);
}

void write_summary(const std::string& path, const Json& summary) {
  make_parent_dirs(path);
  write_text_file(path, json_text::dumps_indent(summary, 2));
}

std::string join_path(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

}  // namespace detail

using detail::keep_max;
using detail::keep_min;

namespace {

// The limits for one mask, cleaned once by prepare_filters and then applied to each contour. Zero
// switches off the border, minor axis, solidity, compactness and area ratio tests.
struct Filters {
  double min_area_px;
  bool reject_border_touching;
  int64_t margin;
  double min_minor_axis_px;
  double min_solidity;
  double min_compactness;
  double max_area_ratio;
  double epsilon;
  int w;
  int h;
  double img_area;
};

Filters prepare_filters(const cv::Mat& mask, double min_area_px, double simplify_px,
                        bool reject_border_touching, int64_t border_margin_px,
                        double min_minor_axis_px, double min_solidity, double min_compactness,
                        double max_area_ratio) {
  Filters f;
  f.h = mask.rows;
  f.w = mask.cols;
  f.img_area = double(f.w) * double(f.h);
  f.min_area_px = min_area_px;
  f.reject_border_touching = reject_border_touching;
  // A negative margin becomes 0, which turns the border test off.
  f.margin = std::max<int64_t>(0, border_margin_px);
  f.min_minor_axis_px = keep_max(0.0, min_minor_axis_px);
  f.min_solidity = keep_max(0.0, keep_min(1.0, min_solidity));
  f.min_compactness = keep_max(0.0, min_compactness);
  f.max_area_ratio = keep_max(0.0, keep_min(1.0, max_area_ratio));
  // Simplification gets a tolerance of at least 0.1 px, also when the caller passes zero, a
  // negative number or NaN.
  f.epsilon = keep_max(0.1, simplify_px);
  return f;
}

bool touches_border(const PixelContour& cnt, const Filters& f) {
  const int64_t m = f.margin;
  // A margin of 0 means no border test at all, even for an outline lying on the edge. With width
  // 100 and margin 2, x up to 2 or from 97 counts as touching.
  if (m == 0) return false;
  for (const auto& p : cnt)
    if (p.x <= m || p.y <= m || p.x >= f.w - 1 - m || p.y >= f.h - 1 - m) return true;
  return false;
}

PixelContour simplify(const PixelContour& cnt, double epsilon) {
  PixelContour out;
  cv::approxPolyDP(cnt, out, epsilon, true);
  return out;
}

// The shared filter chain; the simplified outline when the contour passes.
std::optional<PixelContour> filter_contour(const PixelContour& cnt, const Filters& f) {
  // The tests measure the outline as traced; simplification comes last and does not influence
  // them.
  const double area = cv::contourArea(cnt);
  if (area < f.min_area_px) return std::nullopt;
  if (f.max_area_ratio > 0 && f.img_area > 1e-06 && area / f.img_area > f.max_area_ratio)
    return std::nullopt;
  if (f.reject_border_touching && touches_border(cnt, f)) return std::nullopt;
  // Outlines with fewer than three points skip the shape tests and are dropped by the size check
  // at the end.
  const bool measurable = cnt.size() >= 3;
  if (measurable && f.min_minor_axis_px > 0) {
    const cv::RotatedRect r = cv::minAreaRect(cnt);
    // The shorter side of the tightest rotated rectangle, so a 40 x 3 px sliver fails a limit of 5
    // whatever its direction.
    if (double(std::min(r.size.width, r.size.height)) < f.min_minor_axis_px) return std::nullopt;
  }
  if (measurable && f.min_solidity > 0) {
    PixelContour hull;
    cv::convexHull(cnt, hull);
    const double hull_area = cv::contourArea(hull);
    // Share of the convex hull that is filled. A 20 x 20 square missing a 10 x 10 corner has area
    // 300 and hull 350, so 0.857; deeper notches lower the value.
    if (hull_area > 1e-06 && area / hull_area < f.min_solidity) return std::nullopt;
  }
  if (measurable && f.min_compactness > 0) {
    const double perimeter = cv::arcLength(cnt, true);
    // Area over squared perimeter does not depend on size: a square gives 0.0625, a 10 x 1 strip
    // about 0.021, and a circle, the highest possible, about 0.08. A limit above that would reject
    // everything.
    if (perimeter > 1e-06 && area / (perimeter * perimeter) < f.min_compactness)
      return std::nullopt;
  }
  PixelContour simple = simplify(cnt, f.epsilon);
  // Simplification can collapse a thin outline to a line or a point, which is no polygon to cut or
  // draw.
  if (simple.size() < 3) return std::nullopt;
  return simple;
}

}  // namespace

// Sees outer boundaries only, so holes are neither returned nor subtracted from the area the
// filters test.
std::vector<PixelContour> extract_contours(const cv::Mat& mask, double min_area_px,
                                           double simplify_px, bool reject_border_touching,
                                           int64_t border_margin_px, double min_minor_axis_px,
                                           double min_solidity, double min_compactness,
                                           double max_area_ratio) {
  std::vector<PixelContour> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const Filters f = prepare_filters(mask, min_area_px, simplify_px, reject_border_touching,
                                    border_margin_px, min_minor_axis_px, min_solidity,
                                    min_compactness, max_area_ratio);
  std::vector<PixelContour> kept;
  for (const auto& c : contours)
    if (auto s = filter_contour(c, f)) kept.push_back(std::move(*s));
  return kept;
}

// Element 0 of each group is the outer outline and the rest are its holes; write_svg_paths relies
// on this order. Without preserve_holes each group has one element.
std::vector<ContourGroup> extract_contour_groups(const cv::Mat& mask, double min_area_px,
                                                 double simplify_px, bool reject_border_touching,
                                                 int64_t border_margin_px,
                                                 double min_minor_axis_px, double min_solidity,
                                                 double min_compactness, double max_area_ratio,
                                                 bool preserve_holes) {
  std::vector<ContourGroup> groups;
  if (!preserve_holes) {
    for (auto& c : extract_contours(mask, min_area_px, simplify_px, reject_border_touching,
                                    border_margin_px, min_minor_axis_px, min_solidity,
                                    min_compactness, max_area_ratio))
      groups.push_back(ContourGroup{std::move(c)});
    return groups;
  }
  std::vector<PixelContour> contours;
  std::vector<cv::Vec4i> hierarchy;
  // This mode gives two levels, outer boundaries and their holes. An island inside a hole is again
  // a top-level outline and so gets a group of its own.
  cv::findContours(mask, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
  if (hierarchy.empty() || contours.empty()) return groups;
  const Filters f = prepare_filters(mask, min_area_px, simplify_px, reject_border_touching,
                                    border_margin_px, min_minor_axis_px, min_solidity,
                                    min_compactness, max_area_ratio);
  // Holes count from 1 % of the minimum part area but not below 25 px: a minimum of 10000 gives
  // 100, a minimum of 1000 gives 25 instead of 10.
  const double hole_min = keep_max(25.0, min_area_px * 0.01);
  for (size_t idx = 0; idx < contours.size(); ++idx) {
    // The hierarchy entry holds next sibling, previous sibling, first child and parent. An entry
    // with a parent is a hole and is reached through its outline below.
    if (hierarchy[idx][3] != -1) continue;
    auto outer = filter_contour(contours[idx], f);
    // A rejected outline takes its holes with it, as they are only visited from here.
    if (!outer) continue;
    ContourGroup group{std::move(*outer)};
    // Sibling links are finite and acyclic; the bound guards against a malformed hierarchy.
    int child = hierarchy[idx][2];
    for (size_t steps = 0; child != -1 && steps < contours.size(); ++steps) {
      const auto& hole = contours[size_t(child)];
      // Holes are tested by size alone; the border, solidity and other limits apply to the outer
      // outline.
      if (std::abs(cv::contourArea(hole)) >= hole_min) {
        PixelContour simple = simplify(hole, f.epsilon);
        if (simple.size() >= 3) group.push_back(std::move(simple));
      }
      child = hierarchy[size_t(child)][0];
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Divides by the scale and then adds the region's minimum corner: pixel 250 at 5 px per mm in a
// region starting at -20 lies at 30 mm. px_per_mm must not be zero.
std::vector<cv::Point2d> contour_points_mm(const PixelContour& contour, double px_per_mm,
                                           const RoiBounds& roi_bounds_mm) {
  std::vector<cv::Point2d> out;
  out.reserve(contour.size());
  for (const auto& p : contour)
    out.emplace_back(double(p.x) / px_per_mm + roi_bounds_mm[0],
                     double(p.y) / px_per_mm + roi_bounds_mm[1]);
  return out;
}

namespace {

// Builds the drawing as one growing string. The root element stays open in text_, so polygons can
// be added until the document is saved.
class SvgDoc {
 public:
  SvgDoc(double width, double height, double vx, double vy, double vw, double vh) {
    // Callers pass the same size for the page and the view box, which makes one drawing unit one
    // millimetre. Other values would scale the polygons.
    text_ = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<svg baseProfile=\"full\" height=\"" +
            number_text(height) + "mm\" version=\"1.1\" viewBox=\"" + number_text(vx) + "," +
            number_text(vy) + "," + number_text(vw) + "," + number_text(vh) + "\" width=\"" +
            number_text(width) +
            "mm\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:ev=\"http://www.w3.org/2001/"
            "xml-events\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs />";
  }
  void polygon(const std::vector<cv::Point2d>& pts) {
    text_ += "<polygon fill=\"none\" points=\"";
    for (size_t i = 0; i < pts.size(); ++i) {
      if (i) text_ += ' ';
      text_ += number_text(pts[i].x);
      text_ += ',';
      text_ += number_text(pts[i].y);
    }
    text_ += "\" stroke=\"#111111\" stroke-width=\"0.2\" />";
  }
  // The closing tag goes on a temporary copy, so saving leaves the document open and unchanged.
  void save(const std::string& path) const { detail::write_text_file(path, text_ + "</svg>"); }

 private:
  std::string text_;
};

// Pads to three digits and grows beyond them: 7 gives part_007.svg, 1000 gives part_1000.svg.
std::string part_file_name(int number) { return fmt::format("part_{:03d}.svg", number); }

}  // namespace

// Draws each group twice, into the combined file and into a part file of its own, and returns one
// record per part file. Both use the same millimetre coordinates, so a part keeps its position.
std::vector<DetectionResult> write_svg_paths(const std::vector<ContourGroup>& contour_groups,
                                             const std::string& out_svg,
                                             const std::string& out_parts_dir, double px_per_mm,
                                             const RoiBounds& roi_bounds_mm) {
  detail::make_parent_dirs(out_svg);
  detail::make_dirs(out_parts_dir);
  const auto [x_min, y_min, x_max, y_max] = roi_bounds_mm;
  // The floor keeps the page size positive when the region has no extent or its bounds are NaN.
  const double width_mm = keep_max(1e-06, x_max - x_min);
  const double height_mm = keep_max(1e-06, y_max - y_min);
  SvgDoc combined(width_mm, height_mm, x_min, y_min, width_mm, height_mm);
  std::vector<DetectionResult> results;
  int number = 0;
  for (const auto& group : contour_groups) {
    // Counted before empty groups are skipped, so a number is the group's place in the input and
    // may leave gaps in the file names.
    ++number;
    if (group.empty()) continue;
    const auto outer = contour_points_mm(group[0], px_per_mm, roi_bounds_mm);
    combined.polygon(outer);
    double holes_px = 0.0;
    int count = int(outer.size());
    for (size_t i = 1; i < group.size(); ++i) {
      combined.polygon(contour_points_mm(group[i], px_per_mm, roi_bounds_mm));
      // Hole areas are summed in pixels and taken off the outer area in one step below; abs makes
      // the sum independent of the sign.
      holes_px += std::abs(cv::contourArea(group[i]));
      count += int(group[i].size());
    }
    double mnx = 0, mny = 0, mxx = 0, mxy = 0;
    for (size_t i = 0; i < outer.size(); ++i) {
      const auto& p = outer[i];
      // The first point sets all four limits; the zeros above would otherwise pull the box towards
      // the origin.
      if (i == 0 || p.x < mnx) mnx = p.x;
      if (i == 0 || p.y < mny) mny = p.y;
      if (i == 0 || p.x > mxx) mxx = p.x;
      if (i == 0 || p.y > mxy) mxy = p.y;
    }
    // With 10000 px outside, 1600 px of holes and 2 px per mm, this gives 8400 / 4 = 2100 mm2. The
    // areas are those of the simplified outlines, as drawn.
    const double area_mm2 =
        (std::abs(cv::contourArea(group[0])) - holes_px) / (px_per_mm * px_per_mm);
    const std::string path = detail::join_path(out_parts_dir, part_file_name(number));
    // The page is cropped to the outer outline's box while the points keep their region
    // coordinates, so the view box starts at the outline's corner instead of at 0.
    SvgDoc part(mxx - mnx, mxy - mny, mnx, mny, mxx - mnx, mxy - mny);
    part.polygon(outer);
    for (size_t i = 1; i < group.size(); ++i)
      part.polygon(contour_points_mm(group[i], px_per_mm, roi_bounds_mm));
    part.save(path);
    results.push_back({number, area_mm2, {mnx, mny, mxx, mxy}, count, path});
  }
  // Saved after the loop, since it collects the polygons of each group on the way.
  combined.save(out_svg);
  return results;
}

// Takes a ready mask instead of a photo: threshold, trace, write the SVG files, then the debug
// pictures and the summary. The scale comes from the caller or is measured on a separate marker
// image.
Json process_mask_to_svg(const MaskToSvgParams& p) {
  // The mask, its binary copy and the contour pass's copy.
  image::Lease lease;
  const cv::Mat mask_gray = read_image_budgeted(p.mask_image_path, cv::IMREAD_GRAYSCALE, 4, lease);
  if (mask_gray.empty())
    throw FileNotFoundError("Could not read mask image: " + p.mask_image_path);
  std::string scale_source = "manual";
  double mm_per_px = p.mm_per_px;
  if (p.auto_scale_from_markers) {
    if (!p.scale_image_path)
      throw ValueError("--scale-image is required with --mask-auto-scale");
    // The measured scale replaces p.mm_per_px, and the check below applies to it in the same way.
    mm_per_px = detail::measure_mm_per_px(*p.scale_image_path, p.scale_marker_meta_path,
                                          p.marker_profile);
    scale_source = "aruco";
  }
  // A scale that is not finite would write NaN coordinates.
  if (!(mm_per_px > 0) || !std::isfinite(mm_per_px))
    throw ValueError("mask-mm-per-px must be > 0");
  cv::Mat binary;
  // Grey 127 becomes background and 128 foreground, so soft edges from scaling or compression end
  // up on one side.
  cv::threshold(mask_gray, binary, 127, 255, cv::THRESH_BINARY);
  const int h = binary.rows, w = binary.cols;
  // The comparisons raise the minimum area to 1 px and the tolerance to 0.1 px, and NaN falls to
  // the same floors. The three zeros switch off the shape tests, and a ratio of 1.0 rejects
  // nothing, as an outline cannot exceed the image.
  const auto groups = extract_contour_groups(
      binary, p.min_area_px > 1.0 ? p.min_area_px : 1.0,
      p.simplify_px > 0.1 ? p.simplify_px : 0.1, !p.keep_border_touching, p.border_margin_px,
      0.0, 0.0, 0.0, 1.0, p.preserve_holes);
  const double px_per_mm = 1.0 / mm_per_px;
  // The region starts at the image corner, so a millimetre value is simply the pixel times the
  // scale: 600 px at 0.5 mm per px gives 300 mm.
  const RoiBounds roi{0.0, 0.0, w * mm_per_px, h * mm_per_px};
  const auto results = write_svg_paths(groups, p.out_svg, p.out_parts_dir, px_per_mm, roi);

  detail::make_dirs(p.out_debug_dir);
  cv::Mat vis;
  cv::cvtColor(binary, vis, cv::COLOR_GRAY2BGR);
  for (const auto& group : groups) {
    if (group.empty()) continue;
    // drawContours takes a list of contours, so the outline is wrapped in one. Splitting the group
    // lets outlines and holes have different colours.
    const std::vector<PixelContour> outer{group[0]};
    cv::drawContours(vis, outer, -1, cv::Scalar(0, 0, 255), 2);
    if (group.size() > 1) {
      const std::vector<PixelContour> holes(group.begin() + 1, group.end());
      cv::drawContours(vis, holes, -1, cv::Scalar(255, 128, 0), 2);
    }
  }
  cv::imwrite(detail::join_path(p.out_debug_dir, "01_mask_binary.png"), binary);
  cv::imwrite(detail::join_path(p.out_debug_dir, "02_mask_contours.png"), vis);

  // Records the settings as given, before the floors applied above; mm_per_px is the exception and
  // holds the scale really used.
  Json settings = Json::object();
  settings["min_area_px"] = p.min_area_px;
  settings["simplify_px"] = p.simplify_px;
  settings["keep_border_touching"] = p.keep_border_touching;
  settings["border_margin_px"] = p.border_margin_px;
  settings["mm_per_px"] = mm_per_px;
  settings["scale_source"] = scale_source;
  settings["auto_scale_from_markers"] = p.auto_scale_from_markers;
  settings["scale_image"] = p.scale_image_path ? Json(*p.scale_image_path) : Json(nullptr);
  settings["scale_marker_meta"] =
      p.scale_marker_meta_path ? Json(*p.scale_marker_meta_path) : Json(nullptr);
  settings["marker_profile"] = p.marker_profile;
  settings["preserve_holes"] = p.preserve_holes;
  Json parts = Json::array();
  for (const auto& r : results) parts.push_back(to_summary_json(r));
  Json summary = Json::object();
  summary["mode"] = "mask-to-svg";
  summary["mask_image"] = p.mask_image_path;
  summary["output_svg"] = p.out_svg;
  summary["output_parts_dir"] = p.out_parts_dir;
  summary["debug_dir"] = p.out_debug_dir;
  summary["detected_count"] = results.size();
  summary["mask_shape_px"] = Json{{"width", w}, {"height", h}};
  summary["settings"] = std::move(settings);
  summary["parts"] = std::move(parts);
  detail::write_summary(p.out_summary_json, summary);
  return summary;
}

// Maps the photo straight to a top-down view of the reference square plus a margin on each side,
// with the square's corner at 0, 0 mm. A 100 mm square with margin 20 spans -20 to 120, which at 5
// px per mm is 700 px.
ScanRoi warp_to_scan_roi(const cv::Mat& image_bgr, const cv::Matx33d& h_img_to_mm,
                         double reference_square_mm, double px_per_mm, double margin_mm) {
  if (!std::isfinite(px_per_mm)) throw ValueError("px_per_mm must be a finite number");
  if (!std::isfinite(margin_mm)) throw ValueError("scan margin must be a finite number");
  if (!std::isfinite(reference_square_mm))
    throw ValueError("reference square size must be a finite number");
  const double x_min = -margin_mm, y_min = -margin_mm;
  const double x_max = reference_square_mm + margin_mm, y_max = reference_square_mm + margin_mm;
  const double span_px = (x_max - x_min) * px_per_mm;
  // Checked before the conversion to int and before the image is allocated. The extra 0.5 lets a
  // span pass that only exceeds the cap by a rounding error.
  if (!std::isfinite(span_px) || span_px > kMaxScanRoiSidePx + 0.5)
    throw ValueError(fmt::format("Scan region of {} px per side is above the cap of {} px",
                                 number_text(span_px), kMaxScanRoiSidePx));
  const int out_w = int(std::max<int64_t>(10, pyvalue::round_half_even(span_px)));
  const int out_h = int(std::max<int64_t>(10, pyvalue::round_half_even((y_max - y_min) * px_per_mm)));
  // Scales and shifts in one matrix, so that x_min, y_min lands on pixel 0, 0.
  const cv::Matx33d mm_to_roi(px_per_mm, 0.0, -x_min * px_per_mm, 0.0, px_per_mm,
                              -y_min * px_per_mm, 0.0, 0.0, 1.0);
  ScanRoi out;
  // The right factor acts first: photo pixel to millimetres, then to region pixel. Joining them
  // means the photo is resampled only once.
  out.h_img_to_roi_px = mm_to_roi * h_img_to_mm;
  // Parts of the region the photo does not cover are filled with white.
  cv::warpPerspective(image_bgr, out.rectified, cv::Mat(out.h_img_to_roi_px),
                      cv::Size(out_w, out_h), cv::INTER_CUBIC, cv::BORDER_CONSTANT,
                      cv::Scalar(255, 255, 255));
  out.roi_bounds_mm = {x_min, y_min, x_max, y_max};
  return out;
}

// Thresholds each pixel against its surroundings and cleans the result. With fill_closed_regions
// the mask is treated as lines, and the areas they enclose become the foreground.
cv::Mat segment_remnants(const cv::Mat& rectified_bgr, int64_t blur_ksize, int64_t morph_size,
                         int64_t adaptive_block_size, int64_t adaptive_c, bool invert,
                         bool fill_closed_regions, double edge_dilate_px) {
  cv::Mat gray;
  cv::cvtColor(rectified_bgr, gray, cv::COLOR_BGR2GRAY);
  if (blur_ksize > 1) {
    // The blur kernel must be odd, so 4 becomes 5.
    const int k = int(blur_ksize % 2 == 1 ? blur_ksize : blur_ksize + 1);
    cv::GaussianBlur(gray, gray, cv::Size(k, k), 0);
  }
  // The block must be odd and at least 3: 50 becomes 51, and 1 or a negative value ends at 3. The
  // floored remainder is 1 for negative odd numbers too, where % would give -1.
  int64_t b = pyvalue::floor_mod(adaptive_block_size, int64_t(2)) == 1 ? adaptive_block_size
                                                                       : adaptive_block_size + 1;
  b = std::max<int64_t>(3, b);
  cv::Mat mask;
  cv::adaptiveThreshold(gray, mask, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C,
                        invert ? cv::THRESH_BINARY_INV : cv::THRESH_BINARY, int(b),
                        double(adaptive_c));
  const cv::Mat morph_kernel = detail::ellipse_kernel(std::max<double>(1, double(morph_size)));
  // Opening first removes specks smaller than the kernel; closing first could join them into
  // larger blobs that opening no longer removes.
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, morph_kernel);
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, morph_kernel);
  if (!fill_closed_regions) return mask;
  const double edge = std::trunc(edge_dilate_px);
  // Values below 2, and NaN, end at size 1. Larger sizes thicken the lines so that small gaps
  // close; an open gap would let the fill below run into the shape.
  const cv::Mat edge_kernel = detail::ellipse_kernel(edge > 1 ? edge : 1);
  cv::Mat edges;
  cv::dilate(mask, edges, edge_kernel);
  cv::Mat flood;
  // Inverted, the lines turn black and everything between them white. Removing the white that
  // reaches the border leaves only the enclosed areas.
  cv::bitwise_not(edges, flood);
  mask = detail::clear_border_connected(flood);
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, morph_kernel);
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, morph_kernel);
  return mask;
}

// Changes the mask in place. In a region from -20 mm at 5 px per mm, a 100 mm square covers pixels
// 100 to 600, both ends included; parts outside the image are clipped.
void mask_out_reference_square(cv::Mat& mask, const RoiBounds& roi_bounds_mm,
                               double square_size_mm, double px_per_mm) {
  const auto r = [](double v) { return int(pyvalue::round_half_even(v)); };
  const int x0 = r((0.0 - roi_bounds_mm[0]) * px_per_mm);
  const int y0 = r((0.0 - roi_bounds_mm[1]) * px_per_mm);
  const int x1 = r((square_size_mm - roi_bounds_mm[0]) * px_per_mm);
  const int y1 = r((square_size_mm - roi_bounds_mm[1]) * px_per_mm);
  cv::rectangle(mask, cv::Point(x0, y0), cv::Point(x1, y1), cv::Scalar(0), -1);
}

// Tests the average of the vertices, not the area's centroid or the whole outline, so a large
// outline around the square can count as inside. With a 100 mm square and pad 5, a centre at 103
// is inside. A negative or NaN pad acts as 0.
bool is_inside_reference_zone(const PixelContour& contour, double px_per_mm,
                              const RoiBounds& roi_bounds_mm, double reference_square_mm,
                              double reference_zone_pad_mm) {
  const auto pts = contour_points_mm(contour, px_per_mm, roi_bounds_mm);
  if (pts.empty()) return false;
  double sx = 0, sy = 0;
  for (const auto& p : pts) sx += p.x, sy += p.y;
  const double cx = sx / double(pts.size()), cy = sy / double(pts.size());
  const double pad = keep_max(0.0, reference_zone_pad_mm);
  return -pad <= cx && cx <= reference_square_mm + pad && -pad <= cy &&
         cy <= reference_square_mm + pad;
}

}  // namespace remnants

namespace remnants::detail {

// Expects foreground at 255. The added one-pixel frame has the same value and links the regions
// touching any edge, so a single fill from the corner clears them all.
cv::Mat clear_border_connected(const cv::Mat& img) {
  cv::Mat framed;
  cv::copyMakeBorder(img, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(255));
  // By default the fill spreads to the four direct neighbours and to equal values only, so a
  // region meeting the outside at a corner alone is kept.
  cv::floodFill(framed, cv::Point(0, 0), cv::Scalar(0));
  // Cuts the frame off again, so the result has the input's size; the clone gives it a buffer of
  // its own without the frame.
  return framed(cv::Rect(1, 1, img.cols, img.rows)).clone();
}

}  // namespace remnants::detail
