// Raster sheet, layer choice and the contour job's settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "utils/autoengrave_generator/autoengrave_generator.h"

using namespace autoengrave_generator;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The outline fills its view box exactly, so the design's centre (5, 5) is also the centre of the
// square and the placed corners are easy to predict.
const char* kSquare10 =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M0 0 L10 0 L10 10 L0 10 Z"/></svg>)";
// A 2 × 2 px PNG, black.
const char* kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAAC0lEQVR4nGNgAAEAAAYAAf6MZ8gAAAAASUVORK5CYII=";

// The record has no "accepted" key, and such an object counts as accepted.
Json one_object(double x, double y, double angle = 0.0) {
  return Json::array({Json{{"centroid_mm", {x, y}}, {"angle_deg", angle}}});
}

// An empty result means nothing was thrown, which fails a comparison with an expected message. It
// catches std::exception, so the text is checked but not the exception type.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(RasterSheet, Goldens) {
  // The image is centred on the object: 100 - 40 / 2 = 80 and 50 - 20 / 2 = 40 give the view box
  // origin.
  Json s = {{"raster", {{"data_url", kPng}, {"width_mm", 40}, {"height_mm", 20}, {"dithering", "floyd"}}},
            {"instances", one_object(100, 50)}};
  auto r = _build_raster_sheet_svg_and_map(s);
  EXPECT_EQ(r.svg,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"80.000000 40.000000 40.000000 20.000000\">\n"
            "<g data-part-id=\"auto-engrave-0\" data-rotation=\"0.000000\" transform=\"translate(100.000000 "
            "50.000000) rotate(0.000000) translate(0 0)\"></g>\n</svg>");
  // The map is keyed by the same id that the group carries in data-part-id. Its offsets are minus
  // half the size, measured from the object's centre, which the group's translate supplies.
  const Json& e = r.raster_map["auto-engrave-0"];
  EXPECT_EQ(e["width_mm"], 40.0);
  EXPECT_EQ(e["height_mm"], 20.0);
  EXPECT_EQ(e["offset_x"], -20.0);
  EXPECT_EQ(e["offset_y"], -10.0);
  EXPECT_EQ(e["dithering"], "floyd");
  EXPECT_FALSE(s["raster"].contains("offset_x"));  // the layer is not changed

  // The offset turns with the object, not with the layer: 10 mm at 30 degrees is (8.660254, 5), so
  // the centre moves to (108.660254, 55). The image itself turns by 30 + 15 = 45. The view box is
  // still the unturned 40 by 20 rectangle about that centre.
  s["raster"]["offset_x_mm"] = 10;
  s["raster"]["rotation_deg"] = 15;
  s["instances"] = one_object(100, 50, 30);
  r = _build_raster_sheet_svg_and_map(s);
  EXPECT_THAT(r.svg, HasSubstr("viewBox=\"88.660254 45.000000 40.000000 20.000000\""));
  EXPECT_THAT(r.svg, HasSubstr("data-rotation=\"45.000000\" transform=\"translate(108.660254 55.000000) rotate(45.000000)"));
}

TEST(RasterSheet, SizesOrderGapsAndRefusals) {
  struct SizeRow {
    Json layer, tpl;
    double w, h;
  } sizes[] = {
      {Json::object(), {{"width_mm", 50}, {"height_mm", 30}}, 50, 30},
      {{{"width_mm", 30}}, {{"width_mm", 50}, {"height_mm", 40}}, 50, 40},
      {{{"width_mm", 60}}, {{"width_mm", 50}, {"height_mm", 40}}, 60, 40},
      {{{"width_mm", 0.5}, {"height_mm", 0.5}}, Json(), 0.5, 0.5},
  };
  // Width and height fall back to the template separately. In the second row the layer keeps no
  // height, so 40 comes from the template, and in the third its own width of 60 wins over 50.
  for (const auto& row : sizes) {
    Json s = {{"raster", row.layer}, {"template", row.tpl}, {"instances", one_object(0, 0)}};
    auto r = _build_raster_sheet_svg_and_map(s);
    EXPECT_EQ(r.raster_map["auto-engrave-0"]["width_mm"], row.w) << row.layer.dump();
    EXPECT_EQ(r.raster_map["auto-engrave-0"]["height_mm"], row.h) << row.layer.dump();
  }
  // The view box is at least 1 mm on each side, while the raster map keeps the true 0.5. The
  // origin still follows the true size: 0 - 0.5 / 2 = -0.25.
  Json tiny = {{"raster", {{"width_mm", 0.5}, {"height_mm", 0.5}}}, {"instances", one_object(0, 0)}};
  EXPECT_THAT(_build_raster_sheet_svg_and_map(tiny).svg, HasSubstr("viewBox=\"-0.250000 -0.250000 1.000000 1.000000\">"));

  // Accepted objects are numbered in order of y, then x: y 5 gets 0, y 10 gets 1 and y 20 gets 2.
  // The rejected object at (5, 20) is left out before numbering, otherwise it would take 2 and
  // push (10, 20) to 3.
  Json s = {{"raster", {{"width_mm", 10}, {"height_mm", 10}}},
            {"instances",
             {Json{{"centroid_mm", {10, 20}}}, Json{{"centroid_mm", "15"}}, Json{{"centroid_mm", {0, 10}}},
              Json{{"centroid_mm", {5, 20}}, {"accepted", false}}}}};
  auto r = _build_raster_sheet_svg_and_map(s);
  // The text centroid "15" sorts as (1, 5) and takes id 0, then is skipped: ids keep gaps.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.raster_map.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"auto-engrave-1", "auto-engrave-2"}));
  EXPECT_THAT(r.svg, HasSubstr("auto-engrave-1\" data-rotation=\"0.000000\" transform=\"translate(0.000000 10.000000)"));

  // An empty raster object passes the payload check and fails on its size, while a raster that is
  // not an object is refused at once.
  struct Row {
    Json session;
    const char* message;
  } rows[] = {
      {{{"raster", "x"}, {"instances", one_object(0, 0)}}, "Missing raster design payload."},
      {{{"raster", Json::object()}, {"instances", one_object(0, 0)}}, "Invalid raster size. Set template or raster dimensions."},
      {{{"raster", {{"width_mm", 5}, {"height_mm", 5}}}}, "No accepted instances to engrave."},
  };
  for (const auto& row : rows)
    EXPECT_EQ(message_of([&] { _build_raster_sheet_svg_and_map(row.session); }), row.message);
}

TEST(ContourJobParams, DefaultsConversionsAndMendedRows) {
  auto p = _contour_job_params(Json::object());
  // Power settings are percentages of the machine's full scale: the defaults of 80 and 30 percent
  // give S800 and S300 on a scale of 1000.
  EXPECT_EQ(p.cut_speed, 1000.0);
  EXPECT_EQ(p.s_val, 800);
  EXPECT_EQ(p.passes, 1);
  EXPECT_EQ(p.laser_mode, "M4");
  EXPECT_FALSE(p.air_assist);
  EXPECT_EQ(p.engrave_speed, 3000.0);
  EXPECT_EQ(p.engrave_s, 300);
  EXPECT_EQ(p.engrave_passes, 1);
  EXPECT_EQ(p.engrave_laser_mode, "M4");
  EXPECT_EQ(p.max_s, 1000.0);

  // Halves round to the even neighbour: 0.15 percent of 1000 is 1.5 and gives 2, while 0.25
  // percent is 2.5 and also gives 2. On a scale of 255, 50 percent is 127.5 and gives 128. Pass
  // counts are truncated and then raised to at least 1.
  struct Row {
    Json settings;
    std::function<bool(const ContourJobParams&)> check;
    const char* what;
  } rows[] = {
      {{{"laser_power", 0}}, [](auto& q) { return q.s_val == 0; }, "a present 0 is S0"},
      {{{"laser_power", nullptr}}, [](auto& q) { return q.s_val == 800; }, "null takes 80"},
      {{{"engrave_power", 0}}, [](auto& q) { return q.engrave_s == 0; }, "engrave 0 is S0"},
      {{{"laser_power", 150}}, [](auto& q) { return q.s_val == 1000; }, "clamped to 100"},
      {{{"laser_power", -5}}, [](auto& q) { return q.s_val == 0; }, "clamped to 0"},
      {{{"engrave_power", 0.15}}, [](auto& q) { return q.engrave_s == 2; }, "1.5 to even"},
      {{{"engrave_power", 0.25}}, [](auto& q) { return q.engrave_s == 2; }, "2.5 to even"},
      {{{"engrave_power", 12.345}}, [](auto& q) { return q.engrave_s == 123; }, "12.345"},
      {{{"laser_power", 50}, {"machine_max_laser_power_s", 255}},
       [](auto& q) { return q.s_val == 128 && q.max_s == 255.0; }, "machine full scale"},
      {{{"passes", 0}}, [](auto& q) { return q.passes == 1; }, "passes 0"},
      {{{"passes", -3}}, [](auto& q) { return q.passes == 1; }, "passes -3"},
      {{{"passes", 2.9}}, [](auto& q) { return q.passes == 2; }, "passes 2.9"},
      {{{"passes", "3"}}, [](auto& q) { return q.passes == 3; }, "passes text"},
      {{{"engrave_speed", 1500}}, [](auto& q) { return q.engrave_speed == 1500.0; }, "legacy feed"},
      {{{"engrave_speed", 1500}, {"engrave_vector_speed", 800}}, [](auto& q) { return q.engrave_speed == 800.0; }, "vector feed wins"},
      {{{"laser_mode", "m3"}}, [](auto& q) { return q.laser_mode == "M3"; }, "mode upper"},
  };
  for (const auto& row : rows) EXPECT_TRUE(row.check(_contour_job_params(row.settings))) << row.what;
  // A non-empty string is not simply true: these words mean off, whatever their case or
  // surrounding spaces.
  for (const char* off : {"false", "0", "off", "no", " OFF "})
    EXPECT_FALSE(_contour_job_params(Json{{"air_assist", off}}).air_assist) << off;
  for (const Json& on : {Json(true), Json("yes"), Json(1)})
    EXPECT_TRUE(_contour_job_params(Json{{"air_assist", on}}).air_assist) << on.dump();
  // Numbers written as text are accepted, as with passes "3", but text that is no number raises an
  // error instead of taking the default.
  EXPECT_THROW(_contour_job_params(Json{{"cut_speed", "fast"}}), ValueError);
}

namespace {

// The layers share a centre but differ in size, so the left edge tells which one was engraved: the
// 10 mm square starts at 100 - 5 = 95 and the 4 mm text at 100 - 2 = 98.
Json design_session() {
  return Json{{"raster", {{"data_url", kPng}, {"width_mm", 10}, {"height_mm", 10}}},
              {"vector", {{"svg_content", kSquare10}, {"width_mm", 10}, {"height_mm", 10}}},
              {"text", {{"svg_content", kSquare10}, {"width_mm", 4}, {"height_mm", 4}}},
              {"instances", one_object(100, 50)}};
}


}  // namespace

TEST(GenerateAutoengrave, LayerChoice) {
  Json s = design_session();
  // Naming layers restricts the job to them: the raster is present and usable here, yet stays out.
  // S300 is the default engraving power, not the cutting power of S800.
  s["design_layers"] = {"vector"};
  auto out = generate_autoengrave_gcode(s, Json::object());
  EXPECT_THAT(out.gcode, HasSubstr("S300"));
  EXPECT_THAT(out.gcode, HasSubstr("X95"));
  EXPECT_THAT(out.gcode, Not(HasSubstr("RASTER")));

  // Only text exists: "raster" is dropped, the contour job runs on the text.
  Json t = design_session();
  t.erase("raster");
  t.erase("vector");
  // Layer names are trimmed and compared without regard to case, so "TEXT " selects the text.
  t["design_layers"] = {"raster", "TEXT "};
  // An explicit selection outranks the layer's own flag, so the disabled text is still engraved.
  t["text"]["enabled"] = false;
  out = generate_autoengrave_gcode(t, Json());
  EXPECT_THAT(out.gcode, HasSubstr("X98"));

  // Legacy selection: a disabled raster stays out.
  Json l = design_session();
  l["raster"]["enabled"] = false;
  l["text"]["enabled"] = false;
  // A list without any known layer name does not select nothing; the choice goes back to the
  // enabled flags, which leave the vector.
  l["design_layers"] = {"nothing"};
  out = generate_autoengrave_gcode(l, Json());
  EXPECT_THAT(out.gcode, HasSubstr("X95"));
  EXPECT_THAT(out.gcode, Not(HasSubstr("X98")));

  // This raster does not count as an attached design, so the job stops with the general message
  // before any size check.
  Json none = {{"raster", {{"data_url", "DATA:IMAGE/png;base64,xx"}}}, {"instances", one_object(0, 0)}};
  EXPECT_EQ(message_of([&] { generate_autoengrave_gcode(none, Json()); }),
            "No design attached. Add raster, vector, or text engrave design.");
  // The tag is recognised in upper case, and with no size given the drawing keeps its view box
  // units.
  Json caps = {{"vector", {{"svg_content", "<SVG viewBox=\"0 0 10 10\"><path d=\"M0 0 L1 0 L1 1 Z\"/></SVG>"}}},
               {"instances", one_object(0, 0)}};
  EXPECT_NO_THROW(generate_autoengrave_gcode(caps, Json()));
}

TEST(GenerateAutoengrave, RasterJobCarriesContoursAndKeepsParams) {
  Json s = design_session();
  s["design_layers"] = {"raster", "vector", "text"};
  const Json params = {{"origin_mode", "auto"}};
  // The copy shows that the job leaves the caller's params as they were, even though it adds
  // contours for the raster run.
  const Json before = params;
  auto out = generate_autoengrave_gcode(s, params);
  EXPECT_EQ(params, before);
  EXPECT_THAT(out.gcode, HasSubstr("; Raster: auto-engrave-0"));
  EXPECT_THAT(out.gcode, Not(HasSubstr("RASTER SKIPPED")));
  // The square and the text land in the sheet's engrave pass: two contours.
  EXPECT_THAT(out.gcode, HasSubstr("; --- Engrave Contour 2/2 ---"));
  EXPECT_THAT(out.toolpath_svg, HasSubstr("<svg"));
  EXPECT_EQ(message_of([&] {
              // The size check of the sheet builder reaches the caller with its message unchanged.
              // The copy keeps s usable.
              Json bad = s;
              bad["raster"]["width_mm"] = 0;
              generate_autoengrave_gcode(bad, Json());
            }),
            "Invalid raster size. Set template or raster dimensions.");
}
