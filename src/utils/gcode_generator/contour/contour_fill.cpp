// Scan-line fill of engrave regions and the expansion of wide and fill engrave groups.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"

namespace gcode_generator {
namespace {

int64_t clamp_dpi(int64_t d) { return std::clamp<int64_t>(d, 25, 1000); }

// At least `floor`; a NaN also reads as the floor.
double at_least(double v, double floor) { return v > floor ? v : floor; }

// One markup value (a band width, a region height) must not make the work unbounded. Both
// are far above what a real bed needs: a 200 mm band at the finest spacing, 25 m at 1000 dpi.
constexpr int64_t kMaxWidePasses = 10'000;
constexpr int64_t kMaxFillLines = 1'000'000;

// Written as a negated `<=` so that a NaN count is refused too. It works on the raw double, so
// callers must run it before they round to an integer.
void check_cap(double count, int64_t cap, const char* what) {
  if (!(count <= static_cast<double>(cap)))
    throw ValueError(std::string(what) + " exceeds the limit of " + std::to_string(cap));
}

}  // namespace

// Fills by the even-odd rule over all contours taken together, so a contour inside another leaves
// a gap. With a square from 0 to 10 around one from 3 to 7, the row at y = 5 crosses at 0, 3, 7,
// 10 and gives strokes 0 to 3 and 7 to 10.
std::vector<Contour> _build_fill_scanline_contours(const std::vector<Contour>& contours,
                                                   std::optional<double> dpi) {
  if (contours.empty()) return {};
  int64_t d = 254;
  if (dpi && *dpi != 0.0) {
    if (!std::isfinite(*dpi)) throw ValueError("cannot convert float to integer");
    const double t = std::trunc(*dpi);
    // The range is settled while the value is still a double, since casting one too large for
    // int64_t is undefined.
    d = t > 1000.0 ? 1000 : (t < 25.0 ? 25 : static_cast<int64_t>(t));
  }
  d = clamp_dpi(d);
  const double line_spacing = 25.4 / static_cast<double>(d);

  bool any = false;
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  for (const Contour& c : contours) {
    for (const Point& p : c) {
      if (!any) {
        min_x = max_x = p.x;
        min_y = max_y = p.y;
        any = true;
        continue;
      }
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
  }
  if (!any) return {};
  // A region without height or width has nothing to fill; leaving here also keeps `step` above
  // zero.
  if (max_y - min_y <= 1e-9 || max_x - min_x <= 1e-9) return {};

  const double raw_rows = (max_y - min_y) / line_spacing;
  check_cap(raw_rows + 1.0, kMaxFillLines, "Scan lines of one fill");
  // The row count is made whole and the spacing stretched to match, so the rows divide the height
  // evenly: 1.04 mm at 254 dpi is 10.4 rows, which becomes 10 rows 0.104 mm apart.
  const int64_t rows = std::max<int64_t>(1, pyvalue::round_half_even(raw_rows));
  const double step = (max_y - min_y) / static_cast<double>(rows);

  std::vector<Contour> strokes;
  std::vector<double> xs;
  for (int64_t k = 0; k <= rows; ++k) {
    _raise_if_stopped();
    const double y = min_y + static_cast<double>(k) * step;
    xs.clear();
    for (const Contour& c : contours) {
      const std::size_t n = c.size();
      if (n < 2) continue;
      for (std::size_t i = 0; i < n; ++i) {
        const Point& p1 = c[i];
        // The wrap to the first point closes an open contour for the fill. On one already closed
        // by a repeated point, that extra edge has no height and is skipped.
        const Point& p2 = c[(i + 1) % n];
        if (std::fabs(p2.y - p1.y) <= 1e-12) continue;
        // A vertex exactly on the row counts as below it, so an outline passing through the vertex
        // is crossed once, not twice, and the pairing below stays in step.
        if ((p1.y > y) == (p2.y > y)) continue;
        xs.push_back(p1.x + ((y - p1.y) * (p2.x - p1.x)) / (p2.y - p1.y));
      }
    }
    if (xs.size() < 2) continue;
    std::sort(xs.begin(), xs.end());
    // Sorted crossings pair up as enter and leave; an odd one left at the end is ignored.
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
      const double x_start = std::max(min_x, xs[i]);
      const double x_end = std::min(max_x, xs[i + 1]);
      if (x_end - x_start <= 1e-6) continue;
      // Even rows run left to right and odd rows right to left, which shortens the travel between
      // rows.
      if (k % 2 == 0) {
        strokes.push_back({{x_start, y}, {x_end, y}});
      } else {
        strokes.push_back({{x_end, y}, {x_start, y}});
      }
    }
  }
  return strokes;
}

// Wide groups become repeated passes or nested rings, and fill groups become their outlines plus
// scan strokes. Lines, rings and outlines are then ordered together from `start_point`, while the
// strokes are returned apart in scan order.
EngraveExpansion _expand_engrave_vector_modes(const std::vector<Contour>& engrave_line_contours,
                                              const std::vector<VectorModeGroup>& wide_groups,
                                              const std::vector<VectorModeGroup>& fill_groups,
                                              const Point& start_point) {
  std::vector<Contour> vector_contours = engrave_line_contours;
  std::vector<Contour> fill_contours;

  for (const VectorModeGroup& g : wide_groups) {
    std::vector<const Contour*> contours;
    for (const Contour& c : g.contours) {
      if (c.size() >= 2) contours.push_back(&c);
    }
    if (contours.empty()) continue;
    // Zero stands for the default here and in the spacing; other values, negatives and NaN
    // included, are raised to the floor, so the division below never meets zero.
    const double width = at_least(g.width_mm != 0.0 ? g.width_mm : 0.6, 0.05);
    const double spacing = at_least(g.spacing_mm != 0.0 ? g.spacing_mm : 0.2, 0.02);
    const double raw_repeats = width / spacing;
    check_cap(raw_repeats, kMaxWidePasses, "Passes of one wide line");
    const int64_t repeats = std::max<int64_t>(1, pyvalue::round_half_even(raw_repeats));

    std::vector<Contour> closed;
    for (const Contour* c : contours) {
      if (_is_closed_contour(*c)) closed.push_back(*c);
    }
    // Hole flags are computed among the closed contours of this group alone, so they are indexed
    // by `closed_index` and not by position in `contours`. Both loops must use the same closed
    // test to stay aligned.
    const std::vector<bool> flags = _classify_hole_flags(closed);
    std::size_t closed_index = 0;
    for (const Contour* c : contours) {
      _raise_if_stopped();
      if (!_is_closed_contour(*c)) {
        // An open line has no inside to offset into, so its passes all retrace the same path.
        for (int64_t r = 0; r < repeats; ++r) vector_contours.push_back(*c);
        continue;
      }
      const bool is_hole = closed_index < flags.size() && flags[closed_index];
      ++closed_index;
      for (int64_t pass = 0; pass < repeats; ++pass) {
        _raise_if_stopped();  // also after an offset that the stop cut short
        // Width 0.6 at spacing 0.2 gives three passes, at 0, 0.2 and 0.4 mm. Pass 0 returns the
        // contour itself, and a pass that uses up the shape adds no rings.
        const double distance = static_cast<double>(pass) * spacing;
        for (Contour& ring : _offset_contour_inward(*c, distance, is_hole)) {
          if (ring.size() >= 2) vector_contours.push_back(std::move(ring));
        }
      }
    }
  }

  for (const VectorModeGroup& g : fill_groups) {
    std::vector<Contour> contours;
    for (const Contour& c : g.contours) {
      if (c.size() >= 2) contours.push_back(c);
    }
    if (contours.empty()) continue;
    const int64_t dpi = clamp_dpi(g.dpi != 0 ? g.dpi : 254);
    vector_contours.insert(vector_contours.end(), contours.begin(), contours.end());
    auto strokes = _build_fill_scanline_contours(contours, static_cast<double>(dpi));
    fill_contours.insert(fill_contours.end(), std::make_move_iterator(strokes.begin()),
                         std::make_move_iterator(strokes.end()));
  }

  return {_order_engrave_contours(vector_contours, start_point), std::move(fill_contours)};
}

}  // namespace gcode_generator
