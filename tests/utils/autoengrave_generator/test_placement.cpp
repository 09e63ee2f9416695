// Placement geometry, vector and text layers, view boxes and the extra engrave group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "utils/autoengrave_generator/autoengrave_generator.h"

using namespace autoengrave_generator;
using ::testing::HasSubstr;

namespace {

const char* kSquare10 =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M0 0 L10 0 L10 10 L0 10 Z"/></svg>)";

Json one_object(double x, double y, double angle = 0.0) {
  return Json::array({Json{{"centroid_mm", {x, y}}, {"angle_deg", angle}}});
}

// The tolerance absorbs the rounding of sines, cosines and scale factors; exact comparison would
// fail for turned points.
void expect_point(const Point& p, double x, double y) {
  EXPECT_NEAR(p.x, x, 1e-9);
  EXPECT_NEAR(p.y, y, 1e-9);
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(DesignTransform, SharedAndLayerValues) {
  // A transform that is null, empty or not an object at all gives zeros rather than an error.
  for (const Json& tf : {Json(), Json::object(), Json::array({1, 2})}) {
    Json s = {{"design_transform", tf}};
    EXPECT_EQ(_design_transform(s), (DesignTransform{0, 0, 0})) << tf.dump();
  }
  EXPECT_EQ(_design_transform(Json::object()), (DesignTransform{0, 0, 0}));
  // Numeric text is read as a number and null counts as 0.
  Json s = {{"design_transform", {{"offset_x_mm", "5"}, {"rotation_deg", nullptr}}}};
  EXPECT_EQ(_design_transform(s), (DesignTransform{5, 0, 0}));

  Json shared = {{"design_transform", {{"offset_x_mm", 5}, {"offset_y_mm", 3}, {"rotation_deg", 30}}}};
  EXPECT_EQ(_layer_transform(Json(), shared), (DesignTransform{5, 3, 30}));
  EXPECT_EQ(_layer_transform("x", shared), (DesignTransform{5, 3, 30}));
  // The layer overrides the shared transform key by key. A present 0 is a real value and replaces
  // the 30 degrees, while the absent offset_y_mm takes the shared 3.
  EXPECT_EQ(_layer_transform(Json{{"rotation_deg", 0}, {"offset_x_mm", -2}}, shared),
            (DesignTransform{-2, 3, 30}));
  EXPECT_THROW(_design_transform(Json{{"design_transform", {{"rotation_deg", "abc"}}}}), ValueError);
}

TEST(PointFunctions, RotateAndScale) {
  const double cx = 3, cy = 4;
  // The centre (cx, cy) is moved to the target after the turn. The point lies (1, 0) from the
  // centre, 90 degrees makes that (0, 1), and adding (10, 20) gives (10, 21).
  auto r = _rotate_translate_points({{cx + 1, cy}}, 90, 10, 20, cx, cy);
  expect_point(r[0], 10, 21);
  Contour pts{{1, 2}, {-3, 5}};
  // A turn by 0 onto the same centre must return the points bit for bit, hence the exact
  // comparison.
  EXPECT_EQ(_rotate_translate_points(pts, 0, cx, cy, cx, cy), pts);
  // Scaling keeps the centre fixed and treats the axes separately: the offset (1, 1) becomes (2,
  // 1).
  auto s = _scale_points({{cx + 1, cy + 1}, {cx, cy}}, 2, 1, cx, cy);
  expect_point(s[0], cx + 2, cy + 1);
  expect_point(s[1], cx, cy);
  EXPECT_TRUE(_scale_points({}, 2, 2, 0, 0).empty());
  EXPECT_TRUE(_rotate_translate_points({}, 2, 2, 0, 0, 0).empty());
}

TEST(InstancesSorted, OrderAcceptanceAndShapes) {
  // Objects are ordered by y and then x, so (50, 1) comes before (2, 5) and (10, 5). The bare 7 is
  // skipped. An "accepted" of false, 0 or null rejects the object, but leaving the key out accepts
  // it.
  Json s = {{"instances",
             {Json{{"centroid_mm", {10, 5}}}, Json{{"centroid_mm", {2, 5}}}, 7,
              Json{{"centroid_mm", {50, 1}}}, Json{{"centroid_mm", {1, 1}}, {"accepted", false}},
              Json{{"centroid_mm", {1, 1}}, {"accepted", 0}},
              Json{{"centroid_mm", {1, 1}}, {"accepted", nullptr}}, Json{{"accepted", true}}}}};
  auto out = _instances_sorted(s);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(out[0]->contains("centroid_mm"));  // (0, 0) first
  EXPECT_EQ((*out[1])["centroid_mm"], Json({50, 1}));
  EXPECT_EQ((*out[2])["centroid_mm"], Json({2, 5}));
  EXPECT_EQ((*out[3])["centroid_mm"], Json({10, 5}));
  // The result holds pointers into the session's own array, so the session must outlive it and its
  // instances must not be reallocated meanwhile.
  EXPECT_EQ(out[1], &s["instances"][3]);  // the records themselves
  for (const Json& v : {Json(), Json::array(), Json("abc"), Json::object()})
    EXPECT_TRUE(_instances_sorted(Json{{"instances", v}}).empty());
  // A centroid list with a single number is an error, unlike an absent centroid, which sorts as
  // (0, 0). The exception type is left open.
  EXPECT_ANY_THROW(_instances_sorted(Json{{"instances", {Json{{"centroid_mm", {1}}}}}}));
}

TEST(VectorContours, SquareOnOneObject) {
  Json s = {{"vector", {{"svg_content", kSquare10}, {"width_mm", 10}, {"height_mm", 10}}},
            {"instances", one_object(100, 50)}};
  auto r = _build_vector_contours(s);
  ASSERT_EQ(r.contours.size(), 1u);
  // The view box centre (5, 5) lands on the object, so corner (0, 0) becomes (100 - 5, 50 - 5) =
  // (95, 45).
  expect_point(r.contours[0][0], 95, 45);
  expect_point(r.contours[0][2], 105, 55);
  EXPECT_EQ(r.vb, (ViewBox{95, 45, 10, 10}));
}

TEST(VectorContours, ScaleFactorsFromSizesAndTemplate) {
  const std::string svg =
      R"(<svg viewBox="0 0 100 50"><path d="M0 0 L100 0 L100 50 L0 50 Z"/></svg>)";
  struct Row {
    Json vector_extra, tpl;
    double w, h;  // placed extent
  } rows[] = {
      {{{"width_mm", 20}, {"height_mm", 10}}, Json(), 20, 10},
      {{{"width_mm", 20}}, Json(), 20, 50},
      {{{"width_mm", 0}, {"height_mm", 10}}, {{"width_mm", 40}}, 40, 10},
      {Json::object(), Json(), 100, 50},
  };
  // Each axis is scaled by its own size over the view box: 20 / 100 and 10 / 50. A size that is
  // absent or 0 comes from the template, and failing that the axis keeps factor 1. So width 20
  // alone leaves the height at 50; the aspect ratio is not preserved.
  for (const auto& row : rows) {
    Json v = {{"svg_content", svg}};
    v.update(row.vector_extra);
    Json s = {{"vector", v}, {"template", row.tpl}, {"instances", one_object(0, 0)}};
    auto r = _build_vector_contours(s);
    EXPECT_NEAR(r.vb[2], row.w, 1e-9) << row.vector_extra.dump();
    EXPECT_NEAR(r.vb[3], row.h, 1e-9) << row.vector_extra.dump();
  }
}

TEST(VectorContours, OffsetsAndRotationsTurnWithTheObject) {
  // A design point on the viewBox centre shows where the centre lands.
  const std::string svg =
      R"(<svg viewBox="0 0 10 10"><path class="engrave" d="M5 5 L6 5"/><path d="M0 0 L1 0 L1 1 Z"/></svg>)";
  // On an object turned by 90 degrees the x offset of 5 points along +y, so the centre lands on
  // (100, 50 + 5).
  Json s = {{"vector", {{"svg_content", svg}, {"offset_x_mm", 5}}}, {"instances", one_object(100, 50, 90)}};
  auto r = _build_vector_contours(s);
  // As soon as one outline is marked as engrave, the unmarked ones are dropped.
  ASSERT_EQ(r.contours.size(), 1u);  // engrave-marked outline only
  expect_point(r.contours[0][0], 100, 55);
  expect_point(r.contours[0][1], 100, 56);  // +x turned to +y

  // The offset is turned by the object's 30 degrees alone, while the design is turned by 30 + 15 =
  // 45. Using the sum for both would move the centre to the wrong place.
  s = {{"vector", {{"svg_content", svg}, {"offset_x_mm", 10}, {"rotation_deg", 15}}},
       {"instances", one_object(0, 0, 30)}};
  r = _build_vector_contours(s);
  const double a30 = 30 * M_PI / 180, a45 = 45 * M_PI / 180;
  expect_point(r.contours[0][0], 10 * std::cos(a30), 10 * std::sin(a30));
  expect_point(r.contours[0][1], 10 * std::cos(a30) + std::cos(a45), 10 * std::sin(a30) + std::sin(a45));
}

TEST(VectorContours, OrderLegacySvgAndRefusals) {
  const std::string three =
      R"(<svg viewBox="0 0 10 10"><path d="M0 0 L1 0 L1 1 Z"/><path d="M2 0 L3 0 L3 1 Z"/><path d="M4 0 L5 0 L5 1 Z"/></svg>)";
  // vector_svg at the top level is the older place for the design, used here with no vector layer.
  // Three outlines on two objects give six contours, grouped by object.
  Json s = {{"vector_svg", three},
            {"instances", {Json{{"centroid_mm", {0, 20}}}, Json{{"centroid_mm", {0, 10}}}}}};
  auto r = _build_vector_contours(s);
  ASSERT_EQ(r.contours.size(), 6u);
  // The outline starts at design y 0, five units above the view box centre, so the object at y 10
  // gives 10 - 5 = 5.
  EXPECT_NEAR(r.contours[0][0].y, 5, 1e-9);  // the object at y 10 first
  EXPECT_NEAR(r.contours[3][0].y, 15, 1e-9);

  const std::string line = R"(<svg viewBox="0 0 10 10"><path class="engrave" d="M0 5 L10 5"/></svg>)";
  r = _build_vector_contours(Json{{"vector_svg", line}, {"instances", one_object(0, 0)}});
  EXPECT_EQ(r.contours[0].size(), 2u);
  // The line has no height of its own, yet the returned box is given 1 so that it does not
  // collapse.
  EXPECT_EQ(r.vb[3], 1.0);

  // Blank text counts as no design at all, and a session without instances is refused with the
  // same message as one whose objects are all rejected.
  struct Row {
    Json session;
    const char* message;
  } rows[] = {
      {{{"instances", one_object(0, 0)}}, "Missing vector SVG design for auto-engrave."},
      {{{"vector_svg", " \n\t"}, {"instances", one_object(0, 0)}}, "Missing vector SVG design for auto-engrave."},
      {{{"vector_svg", "<svg><text>Hi</text></svg>"}, {"instances", one_object(0, 0)}},
       "Vector SVG has no usable contours."},
      {{{"vector_svg", kSquare10}}, "No accepted instances to engrave."},
      {{{"vector_svg", kSquare10}, {"instances", {Json{{"accepted", false}}}}}, "No accepted instances to engrave."},
  };
  for (const auto& row : rows)
    EXPECT_EQ(message_of([&] { _build_vector_contours(row.session); }), row.message) << row.session.dump();
}

// A design that marks nothing as engrave is engraved whole, as drawn: its open strokes, lines
// and rects as well as its closed outlines, on every object.
TEST(VectorContours, UnmarkedDesignKeepsEveryStroke) {
  // The same picture drawn three ways: two subpaths in one path, two separate paths, and a rect
  // with a line. All must give the same contours in the same order.
  const char* designs[] = {
      R"(<svg viewBox="0 0 40 20"><path d="M0 0 L40 0 L40 20 L0 20 Z M5 5 L15 15"/></svg>)",
      R"(<svg viewBox="0 0 40 20"><path d="M0 0 L40 0 L40 20 L0 20 Z"/><path d="M5 5 L15 15"/></svg>)",
      R"(<svg viewBox="0 0 40 20"><rect width="40" height="20"/><line x1="5" y1="5" x2="15" y2="15"/></svg>)",
  };
  for (const char* svg : designs) {
    Json s = {{"vector", {{"svg_content", svg}}},
              {"instances", {Json{{"centroid_mm", {100, 50}}}, Json{{"centroid_mm", {100, 150}}}}}};
    auto r = _build_vector_contours(s);
    // Two contours on each of two objects. Even indexes hold the rectangle, whose first point is
    // repeated at the end to close it, and odd indexes the stroke.
    ASSERT_EQ(r.contours.size(), 4u) << svg;
    for (size_t k : {0u, 2u}) EXPECT_EQ(r.contours[k].size(), 5u) << svg;  // the closed rectangle
    // Indexed by contour, so entry 3 moves the expected stroke down to the second object, 100 mm
    // further along y. The view box centre is (20, 10), so (5, 5) lands on (100 - 15, 50 - 5) =
    // (85, 45).
    const double dy[] = {0, 0, 0, 100};
    for (size_t k : {1u, 3u}) {
      ASSERT_EQ(r.contours[k].size(), 2u) << svg;  // the stroke stays open
      expect_point(r.contours[k][0], 85, 45 + dy[k]);
      expect_point(r.contours[k][1], 95, 55 + dy[k]);
    }
  }
  const char* stroke = R"(<svg viewBox="0 0 10 10"><path d="M0 5 L10 5"/></svg>)";
  auto r = _build_vector_contours(Json{{"vector_svg", stroke}, {"instances", one_object(0, 0)}});
  ASSERT_EQ(r.contours.size(), 1u);
  EXPECT_EQ(r.contours[0].size(), 2u);

  // the program engraves the stroke, not only the rectangle
  Json s = {{"vector", {{"svg_content", designs[0]}}}, {"instances", one_object(100, 50)}};
  const std::string gcode = generate_autoengrave_gcode(s, Json::object()).gcode;
  EXPECT_THAT(gcode, HasSubstr("; --- Engrave Contour 2/2 ---"));
  // The stroke ends at (95, 55), and y changes sign in the program. The rectangle has its corners
  // at x 80 and 120, so these coordinates can come from the stroke alone.
  EXPECT_THAT(gcode, HasSubstr("X95 Y-55")) << gcode;
}

namespace {

Json text_session(Json text, Json instances) {
  return Json{{"text", std::move(text)}, {"instances", std::move(instances)}};
}

// The objects are listed out of order, so results that expect y 10 first also depend on the
// sorting.
Json three_objects() {
  return Json::array({Json{{"centroid_mm", {0, 30}}}, Json{{"centroid_mm", {0, 10}}},
                      Json{{"centroid_mm", {0, 20}}}});
}

// A variant whose one outline is a box of the given width, so each object shows its text.
std::string box_svg(int w) {
  // The path has three corners: points 0 and 1 span the given width, points 1 and 2 the height of
  // 10. The tests below measure the placed text from these pairs.
  return "<svg viewBox=\"0 0 100 100\"><path d=\"M0 0 L" + std::to_string(w) + " 0 L" +
         std::to_string(w) + " 10 Z\"/></svg>";
}

}  // namespace

TEST(TextContours, StaticPlacementAndViewBoxFrame) {
  const std::string svg =
      R"(<svg viewBox="0 0 100 50"><path d="M50 25 L100 50 L0 50 Z"/></svg>)";
  // The factor is 50 / 100 = 25 / 50 = 0.5. The apex sits on the view box centre and lands on the
  // object; the corner (100, 50) is (50, 25) away and lands at (200 + 25, 100 + 12.5). The frame
  // is the view box, not the outline's own extent.
  Json t = {{"svg_content", svg}, {"width_mm", 50}, {"height_mm", 25}};
  auto r = _build_text_contours(text_session(t, one_object(200, 100)));
  expect_point(r.contours[0][0], 200, 100);
  expect_point(r.contours[0][1], 225, 112.5);

  r = _build_text_contours(text_session(t, three_objects()));
  ASSERT_EQ(r.contours.size(), 3u);
  EXPECT_NEAR(r.contours[0][0].y, 10, 1e-9);
  EXPECT_NEAR(r.contours[2][0].y, 30, 1e-9);

  // Offset 10 along the object's x at 90°, lettering turned by 135.
  t["offset_x_mm"] = 10;
  t["rotation_deg"] = 45;
  r = _build_text_contours(text_session(t, one_object(0, 0, 90)));
  expect_point(r.contours[0][0], 0, 10);
  // The object's 90 degrees and the layer's 45 add up for the lettering. The corner's scaled
  // offset (25, 12.5) is turned by this angle and added to the centre (0, 10).
  const double a = 135 * M_PI / 180;
  expect_point(r.contours[0][1], 25 * std::cos(a) - 12.5 * std::sin(a), 10 + 25 * std::sin(a) + 12.5 * std::cos(a));
}

TEST(TextContours, VariableExpansionAndVariants) {
  Json variants = {{"A", {{"svg_content", box_svg(20)}}}, {"B", {{"svg_content", "no svg here"}}}};
  // Items are expanded by quantity into one text per object: A twice and B once match the three
  // objects. The blank item is ignored together with its quantity of 9. The mode is trimmed and
  // read without regard to case.
  Json t = {{"svg_content", box_svg(80)},
            {"width_mm", 100},
            {"height_mm", 100},
            {"params", {{"mode", " Variable "}, {"variable_items", {{{"text", "A"}, {"qty", 2}}, {{"text", "B"}}, {{"text", "  "}, {"qty", 9}}}}}},
            {"variable_variants", variants}};
  auto r = _build_text_contours(text_session(t, three_objects()));
  ASSERT_EQ(r.contours.size(), 3u);
  // A size of 100 on a view box of 100 gives factor 1, so the placed width equals the number
  // passed to box_svg and identifies the variant.
  auto width = [](const Contour& c) { return c[1].x - c[0].x; };
  EXPECT_NEAR(width(r.contours[0]), 20, 1e-9);  // A
  EXPECT_NEAR(width(r.contours[1]), 20, 1e-9);  // A
  EXPECT_NEAR(width(r.contours[2]), 80, 1e-9);  // B has no usable variant: the static design

  // A quantity is truncated to a whole number and raised to at least 1; null counts as 1 and
  // numeric text is read.
  struct QtyRow {
    Json qty;
    size_t objects;
  } qty_rows[] = {{0, 1}, {nullptr, 1}, {2.9, 2}, {-3, 1}, {"3", 3}};
  for (const auto& row : qty_rows) {
    Json tv = t;
    tv["params"]["variable_items"] = {{{"text", "A"}, {"qty", row.qty}}};
    Json objs = Json::array();
    // One object is created for each expected copy, because a differing total is refused before
    // any text is placed.
    for (size_t i = 0; i < row.objects; ++i) objs.push_back(Json{{"centroid_mm", {0, i}}});
    EXPECT_EQ(_build_text_contours(text_session(tv, objs)).contours.size(), row.objects) << row.qty.dump();
  }
  // "dynamic" is static text: no items needed.
  Json ts = t;
  ts["params"] = {{"mode", "dynamic"}};
  EXPECT_EQ(_build_text_contours(text_session(ts, three_objects())).contours.size(), 3u);
}

TEST(TextContours, SizesVariantsAndTemplate) {
  // The height of 0 makes the design's size unusable, and then the template supplies the width as
  // well: the result is 40 wide, not 30. Vector layers fall back for each side separately.
  Json t = {{"svg_content", box_svg(100)}, {"width_mm", 30}, {"height_mm", 0}};
  Json s = text_session(t, one_object(0, 0));
  s["template"] = {{"width_mm", 40}, {"height_mm", 20}};
  auto r = _build_text_contours(s);
  EXPECT_NEAR(r.contours[0][1].x - r.contours[0][0].x, 40, 1e-9);
  // A variant without width takes the design's.
  Json tv = {{"svg_content", box_svg(100)}, {"width_mm", 50}, {"height_mm", 50},
             {"params", {{"mode", "variable"}, {"variable_items", {{{"text", "A"}}}}}},
             {"variable_variants", {{"A", {{"svg_content", box_svg(50)}, {"height_mm", 10}}}}}};
  // The variant lacks a width and takes 50 from the design, giving 50 * 50 / 100 = 25. Its own
  // height of 10 wins, so the 10 unit side becomes 10 * 10 / 100 = 1.
  r = _build_text_contours(text_session(tv, one_object(0, 0)));
  EXPECT_NEAR(r.contours[0][1].x - r.contours[0][0].x, 25, 1e-9);
  EXPECT_NEAR(r.contours[0][2].y - r.contours[0][1].y, 1, 1e-9);
}

TEST(TextContours, RefusalsInCheckOrder) {
  const Json good = {{"svg_content", box_svg(10)}, {"width_mm", 10}, {"height_mm", 10}};
  Json variable_missing = good;
  variable_missing["params"] = {{"mode", "variable"}};
  Json variable_map = good;
  // These braces build a JSON object and not a list holding one item, so the value is refused like
  // absent variable_items.
  variable_map["params"] = {{"mode", "variable"}, {"variable_items", {{"text", "A"}}}};
  Json variable_short = good;
  // Two copies of A face three objects; the totals must be equal, so leaving the last object
  // without text is not allowed.
  variable_short["params"] = {{"mode", "variable"}, {"variable_items", {{{"text", "A"}, {"qty", 2}}}}};
  Json no_size = {{"svg_content", box_svg(10)}};
  Json text_only = {{"svg_content", "<svg><text>Hi</text></svg>"}, {"width_mm", 10}, {"height_mm", 10}};
  struct Row {
    Json session;
    const char* message;
  } rows[] = {
      {Json{{"instances", one_object(0, 0)}}, "Invalid text SVG payload."},
      {text_session(Json::array(), one_object(0, 0)), "Invalid text SVG payload."},
      {text_session(Json::array({1}), one_object(0, 0)), "Missing text design payload."},
      {text_session("words", one_object(0, 0)), "Missing text design payload."},
      {text_session(good, Json()), "No accepted instances to engrave."},
      // Variable checks come after the SVG and object checks.
      {text_session(variable_missing, Json()), "No accepted instances to engrave."},
      {text_session(variable_missing, one_object(0, 0)), "Variable text mode requires variable_items."},
      {text_session(variable_map, one_object(0, 0)), "Variable text mode requires variable_items."},
      {text_session(variable_short, three_objects()), "Variable text quantity must match detected object count."},
      {text_session(no_size, one_object(0, 0)), "Invalid text size. Set text size before generating."},
      {text_session(text_only, one_object(0, 0)), "Text SVG has no usable contours."},
      {text_session(good, Json::array({Json{{"centroid_mm", "12"}}})), "No accepted instances to engrave."},
  };
  for (const auto& row : rows)
    EXPECT_EQ(message_of([&] { _build_text_contours(row.session); }), row.message) << row.session.dump();
}

TEST(TextContours, SkippedObjectUsesUpItsText) {
  // Both objects count towards the quantity check, so two items are needed although one object is
  // later skipped. If skipping did not use up a text, the remaining object would show A with width
  // 10 instead of B with 60.
  Json t = {{"svg_content", box_svg(10)}, {"width_mm", 100}, {"height_mm", 100},
            {"params", {{"mode", "variable"}, {"variable_items", {{{"text", "A"}}, {{"text", "B"}}}}}},
            {"variable_variants", {{"A", {{"svg_content", box_svg(10)}}}, {"B", {{"svg_content", box_svg(60)}}}}}};
  // "05" sorts as (0, 5) first, is skipped, and takes text A.
  auto r = _build_text_contours(
      text_session(t, Json::array({Json{{"centroid_mm", {0, 9}}}, Json{{"centroid_mm", "05"}}})));
  ASSERT_EQ(r.contours.size(), 1u);
  EXPECT_NEAR(r.contours[0][1].x - r.contours[0][0].x, 60, 1e-9);
}

TEST(ViewBoxes, FromContoursAndMerge) {
  EXPECT_FALSE(_viewbox_from_contours({}));
  // A single point in total gives no box, and empty contours add nothing.
  EXPECT_FALSE(_viewbox_from_contours({{}, {{1, 1}}}));
  // A line with no height gives no box either, whereas a small but real extent is widened: in the
  // next case 0.2 becomes 1.
  EXPECT_FALSE(_viewbox_from_contours({{{0, 5}, {10, 5}}}));
  EXPECT_EQ(_viewbox_from_contours({{{0, 0}, {0.2, 5}}}), (ViewBox{0, 0, 1.0, 5.0}));
  // Points are collected over all contours, so the lone (3, 4) still sets the right edge: x runs
  // from 0 to 3 and y from 2 to 9.
  EXPECT_EQ(_viewbox_from_contours({{{3, 4}}, {{1, 2}, {0, 9}}}), (ViewBox{0, 2, 3, 7}));
  EXPECT_FALSE(_merge_viewboxes(std::nullopt, std::nullopt));
  // A box without a partner is returned unchanged, even below 1. The minimum size applies when two
  // boxes are really merged, as in the last case.
  EXPECT_EQ(_merge_viewboxes(ViewBox{0, 0, 0.5, 0.5}, std::nullopt), (ViewBox{0, 0, 0.5, 0.5}));
  EXPECT_EQ(_merge_viewboxes(std::nullopt, ViewBox{0, 0, 0.5, 0.5}), (ViewBox{0, 0, 0.5, 0.5}));
  // The union runs from -10 to 100 in x and from 0 to 120 in y; width and height are those spans,
  // 110 and 120.
  EXPECT_EQ(_merge_viewboxes(ViewBox{0, 0, 100, 100}, ViewBox{-10, 20, 60, 100}), (ViewBox{-10, 0, 110, 120}));
  EXPECT_EQ(_merge_viewboxes(ViewBox{0, 0, 0.2, 0.2}, ViewBox{0, 0, 0.3, 0.1}), (ViewBox{0, 0, 1, 1}));
}

TEST(ExtraEngraveGroup, GroupTextAndViewBoxRewrite) {
  const std::string group_open = R"(<g class="ae-extra-engrave-layer engrave-layer" data-layer="ENGRAVE">)";
  // The first contour reaches beyond the 100 by 100 frame, so the view box must grow to keep it
  // visible. The second has a single point and gets no polyline.
  std::vector<Contour> cs = {{{-10, 20}, {50, 120}}, {{1.5, 2.25}}};
  EXPECT_EQ(_append_engrave_contours_to_svg(R"(<svg viewBox="0 0 100 100"></svg>)", cs),
            R"(<svg viewBox="-10.000000 0.000000 110.000000 120.000000">)" + group_open +
                R"(<polyline class="engrave-layer" data-layer="ENGRAVE" fill="none" points="-10.000000,20.000000 50.000000,120.000000"/></g></svg>)");

  // Text without a closing svg tag, or an empty contour list, comes back unchanged. One lone point
  // still adds the group and rewrites the frame with six decimals, but draws no line. With nested
  // svg elements the outer frame is rewritten and the group goes before the last closing tag. A
  // root without a view box gets none when the contours yield no box.
  struct Row {
    std::string in;
    std::vector<Contour> contours;
    std::string out;
  } rows[] = {
      {"<anything", cs, "<anything"},
      {"<svg></svg>", {}, "<svg></svg>"},
      {R"(<svg viewBox="0 0 100 50"></svg>)", {{{1, 1}}},
       R"(<svg viewBox="0.000000 0.000000 100.000000 50.000000">)" + group_open + "</g></svg>"},
      // VIEWBOX is not the root's viewBox: the frame falls back to 200 by 200
      {R"(<SVG VIEWBOX='0 0 100 50'></SVG>)", {{{0, 5}, {10, 5}}},
       R"(<SVG viewBox="0.000000 0.000000 200.000000 200.000000">)" + group_open +
           R"(<polyline class="engrave-layer" data-layer="ENGRAVE" fill="none" points="0.000000,5.000000 10.000000,5.000000"/></g></SVG>)"},
      {R"(<svg viewBox="0 0 10 10"><svg viewBox="0 0 1 1"></svg></svg>)", {{{1, 1}}},
       R"(<svg viewBox="0.000000 0.000000 10.000000 10.000000"><svg viewBox="0 0 1 1"></svg>)" + group_open + "</g></svg>"},
      {R"(<svg width="100" height="50"></svg>)", {{{1, 1}}}, R"(<svg width="100" height="50">)" + group_open + "</g></svg>"},
  };
  for (const auto& row : rows) EXPECT_EQ(_append_engrave_contours_to_svg(row.in, row.contours), row.out) << row.in;
}
