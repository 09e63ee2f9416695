// Panel outlines: the nominal rectangle walked clockwise with finger profiles on its edges.
#include <algorithm>

#include "common/errors.h"
#include "utils/BoxGenerator/BoxGenerator.h"

namespace box_generator {

// Traces a panel from (0, 0) around its four edges, each starting at the last point of the shared
// list. build sets the directions, _append_edge adds the profile, and _line_to drops a point equal
// to its predecessor. The list needs one point before the first move.
Point FingerJointPathBuilder::_advance(Point p, Point direction, double distance) {
  return {p.x + direction.x * distance, p.y + direction.y * distance};
}

void FingerJointPathBuilder::_line_to(std::vector<Point>& points, Point p) {
  if (points.back() == p) return;  // exact comparison, no tolerance
  points.push_back(p);
}

void FingerJointPathBuilder::_append_edge(std::vector<Point>& points, double length,
                                          Point tangent, Point outward,
                                          const EdgeJoint& joint) const {
  auto move = [&points](Point dir, double d) { _line_to(points, _advance(points.back(), dir, d)); };
  if (joint.kind == EdgeKind::FLAT) {
    move(tangent, length);
    return;
  }
  const double start_margin = std::max(0.0, joint.start_margin);
  const double end_margin = std::max(0.0, joint.end_margin);
  const double core_length = length - start_margin - end_margin;
  if (core_length <= 0) throw ValueError("Edge margins exceed available edge length");
  const int64_t count = joint.finger_count;
  if (count < 1) throw ValueError("Finger edge requires finger_count >= 1");
  if (start_margin > 0.0) move(tangent, start_margin);
  // A 70 mm core with 7 segments gives steps of 10; starting with a gap, fingers span 10-20, 30-40
  // and 50-60.
  const double step = core_length / static_cast<double>(count);
  // The sign alone turns a tab into a slot: a negative depth moves inward.
  const double depth = joint.kind == EdgeKind::TABS ? thickness : -thickness;
  double current_offset = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    bool use_finger = joint.start_with_finger ? i % 2 == 0 : i % 2 == 1;
    if (use_finger && joint.relieve_start_corner && i == 0) use_finger = false;
    if (use_finger && joint.relieve_end_corner && i == count - 1) use_finger = false;
    if (use_finger) {
      move(outward, depth);
      current_offset = depth;
    }
    move(tangent, step);
    // Returning to the nominal line after each finger lets the next segment, margin or edge start
    // there.
    if (use_finger && current_offset != 0.0) {
      move(outward, -current_offset);
      current_offset = 0.0;
    }
  }
  if (end_margin > 0.0) move(tangent, end_margin);
}

PanelOutline FingerJointPathBuilder::build(const PanelSpec& panel) const {
  // y grows downwards, so the top edge's outward direction is (0, -1).
  std::vector<Point> points = {{0.0, 0.0}};
  _append_edge(points, panel.width, {1, 0}, {0, -1}, panel.top);
  _append_edge(points, panel.height, {0, 1}, {1, 0}, panel.right);
  _append_edge(points, panel.width, {-1, 0}, {0, 1}, panel.bottom);
  _append_edge(points, panel.height, {0, -1}, {-1, 0}, panel.left);
  // Summed steps can miss the start by a rounding error; adding the first point closes the outline
  // exactly.
  if (!(points.back() == points.front())) points.push_back(points.front());
  return {panel.name, std::move(points)};
}

}  // namespace box_generator
