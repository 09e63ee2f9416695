// The five panels of an open box; mating edges share their segment length, tabs against slots.
#include <cmath>

#include "utils/BoxGenerator/BoxGenerator.h"

namespace box_generator {

// Turns box dimensions into the five panel specs that FingerJointPathBuilder::build draws. The
// bottom's tabs meet slots along the sides' lower edges, and the upright tabs of the x sides meet
// slots in the y sides.
std::vector<PanelSpec> OpenBoxPanelFactory::create(const BoxSpec& spec) {
  spec.validate();
  auto _segments_from_fingers = [](double fingers) {
    // 3.9 fingers truncate to 3 and give 7 segments.
    return 2 * static_cast<int64_t>(std::trunc(fingers)) + 1;
  };
  const int64_t xs = _segments_from_fingers(spec.xn);
  const int64_t ys = _segments_from_fingers(spec.yn);
  const int64_t hs = _segments_from_fingers(spec.hn);
  // One thickness more at each end; equal margins on the lower edge take it off again. With y =
  // 100 and t = 3, 106 - 3 - 3 leaves 100, the bottom's length.
  const double side_y_width = spec.y + 2.0 * spec.t;

  auto joint = [](EdgeKind kind, int64_t segments, double margin = 0.0) {
    // Starting with a gap puts fingers on odd segments only, so both ends are gaps.
    return EdgeJoint{kind, segments, false, false, false, margin, margin};
  };
  const EdgeJoint flat{EdgeKind::FLAT};
  const EdgeJoint x_side = joint(EdgeKind::TABS, hs);
  const EdgeJoint y_side = joint(EdgeKind::SLOTS, hs);
  return {
      {"bottom", spec.x, spec.y, joint(EdgeKind::TABS, xs), joint(EdgeKind::TABS, ys),
       joint(EdgeKind::TABS, xs), joint(EdgeKind::TABS, ys)},
      {"side_x_1", spec.x, spec.h, flat, x_side, joint(EdgeKind::SLOTS, xs), x_side},
      {"side_x_2", spec.x, spec.h, flat, x_side, joint(EdgeKind::SLOTS, xs), x_side},
      {"side_y_1", side_y_width, spec.h, flat, y_side, joint(EdgeKind::SLOTS, ys, spec.t), y_side},
      {"side_y_2", side_y_width, spec.h, flat, y_side, joint(EdgeKind::SLOTS, ys, spec.t), y_side},
  };
}

}  // namespace box_generator
