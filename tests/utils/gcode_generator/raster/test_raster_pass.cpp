// Raster pass driver: whole raster sections for small designs, skips, progress and bounds.
#include <gtest/gtest.h>

#include <tuple>

#include "common/errors.h"
#include "support/gcode_checker.h"
#include "support/raster_checker.h"
#include "utils/gcode_generator/raster/raster_pass.h"
#include "utils/gcode_generator/raster/raster_placement.h"
#include "platform/image/image.h"

using namespace gcode_generator;
using Lines = std::vector<std::string>;

namespace {

// 4 x 2 pixels: row 0 black, black, white, black; row 1 white, black, black, white.
std::string design_url() {
  image::Gray g(4, 2, 255);
  // Indexes run row by row, so with a width of 4, index 5 is column 1 of row 1.
  for (int i : {0, 1, 3, 5, 6}) g.px[size_t(i)] = 0;
  return "data:image/png;base64," + image::base64_encode(image::encode_png(g));
}

// Entries in `extra` replace the defaults of the same name or add new ones. At 4 x 2 mm and a
// spacing of 1 mm the bitmap keeps one pixel per mm, so the golden programs can be checked by hand
// against the pixel pattern.
Json design(Json extra = Json::object()) {
  Json d = {{"data_url", design_url()}, {"width_mm", 4},     {"height_mm", 2},
            {"offset_x", 1},            {"offset_y", 1},     {"line_spacing", 1},
            {"dithering", "threshold"}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// One placed part: a 10 x 10 mm square at translate(20 30), rotated by `rot` degrees.
std::string sheet(const std::string& rot = "0", const std::string& extra = "") {
  // The angle goes into both the transform and data-rotation, so the two agree in every test.
  // `extra` lands after the part's group, as a sibling.
  return "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 300 200\">"
         "<g data-part-id=\"p1\" transform=\"translate(20 30) rotate(" + rot + ")\" data-rotation=\"" + rot + "\">"
         "<path d=\"M0 0 H10 V10 H0 Z\"/></g>" + extra + "</svg>";
}

// Arguments of one driver call with defaults that suit most tests. A test changes the fields it
// cares about and calls run() as often as it likes; each run starts with an empty program. The
// pointers are borrowed, so what they point to must outlive the run.
struct Pass {
  Json raster_map;
  std::string svg = sheet();
  double overscan = 0.0;
  double angle = 0.0;
  bool cross_hatch = false;
  std::string mode = "M4";
  std::vector<std::string>* overlays = nullptr;
  ProgressCB progress;
  const std::vector<Contour>* sheet_area = nullptr;  // machine coordinates
  // Holds the count of the latest run only; mutable because run() is const.
  mutable int64_t rows_shortened = 0;

  Lines run() const {
    Lines out;
    // The bounds object is built even without a sheet so that its counter can be read below, but
    // the driver gets a null pointer in that case and applies no sheet limit.
    RasterSheetBounds bounds{sheet_area ? *sheet_area : std::vector<Contour>{}};
    // The bare numbers are feed 3000, skip distance 15 mm and power S300. The origin (0, 200)
    // makes machine y = 200 - sheet y. 24 and 42 are the start and length of the progress window,
    // so reports run from 24 to 66.
    _raster_pass_gcode(raster_map, svg, 3000, overscan, 15.0, angle, cross_hatch, 300, mode,
                       Point{0, 200}, out, overlays, Json(), progress, 24.0, 42.0, nullptr,
                       sheet_area ? &bounds : nullptr);
    rows_shortened = bounds.rows_shortened;
    return out;
  }
};

std::string joined(const Lines& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Every program goes through both checkers: GRBL words and the burn footprint.
void expect_sound(const Lines& out, const std::vector<raster_check::Footprint>& fp,
                  double tol = 1e-3) {
  // The messages call front() on lists that may be empty. That holds up because gtest evaluates
  // the streamed part only when the expectation has failed, and then the list has an entry.
  auto grbl = gcode_check::check_program(joined(out));
  EXPECT_TRUE(grbl.empty()) << grbl.front();
  auto sum = raster_check::check_lines(out, fp, tol);
  EXPECT_TRUE(sum.problems.empty()) << sum.problems.front();
  // A program without burns has nothing for the footprint check to object to, so at least one burn
  // is required.
  EXPECT_GT(sum.burns, 0);
}

// Footprint of the test design placed at translate(20 30), origin (0, 200).
raster_check::Footprint footprint(double rot = 0) {
  RasterPlacement pl(20, 30, rot, AffineMat{}, Point{0, 200}, Json());
  auto g = _machine_geometry(pl, DesignRect{4, 2, 1, 1});
  // Uses all_mc, the design's own corners in order, because they follow a rotation. The
  // axis-aligned machine corners would enclose a larger area and let stray burns through.
  return {{g.all_mc.begin(), g.all_mc.end()}};
}

}  // namespace

const Lines kHeader{"", "; --- RASTER PASS ---", "G4 P0.2"};
// Part at (20, 30) plus offset (1, 1) gives x 21 to 25. Sheet y 31 to 33 flips to machine y 169
// down to 167.
const std::string kBounds = "; Raster: p1  4.0x2.0 mm  machine_bounds=(21.0,167.0) to (25.0,169.0)";

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// rows=2 counts intervals, so there are three scan lines, at Y167, Y168 and Y169. Y167 lies past
// the last bitmap row and emits nothing but still counts for the direction, so Y168 runs right to
// left. Bitmap row 1 is at Y168 and burns x 24 to 22; row 0 is at Y169 and burns 21 to 23 and 24
// to 25. F is written once because it is modal, and S0 goes with each G0 that follows a burn since
// S300 would otherwise stay set.
TEST(RasterPass, GoldenAngleZero) {
  Pass p;
  p.raster_map = {{"p1", design()}};
  Lines out = p.run();
  EXPECT_EQ(out, concat(kHeader, {kBounds, "; Raster feed=3000 mm/min  angle=0.0deg  cross_hatch=OFF",
                                  "; Raster pass 1/1: angle=0.0deg rows=2", "M4 S0", "G0X24Y168",
                                  "G1F3000X22S300", "G0S0X21Y169", "G1X23S300", "G0S0X24Y169",
                                  "G1X25S300", "M5"}));
  expect_sound(out, {footprint()});
}

// Same path as GoldenAngleZero, but in M3 the beam is switched per run: M3 S0 only after the G0
// has arrived and M5 before the next travel. There is no M4 S0 at the start.
TEST(RasterPass, GoldenConstantPowerMode) {
  Pass p;
  p.raster_map = {{"p1", design()}};
  p.mode = "M3";
  Lines out = p.run();
  EXPECT_EQ(out, concat(kHeader, {kBounds, "; Raster feed=3000 mm/min  angle=0.0deg  cross_hatch=OFF",
                                  "; Raster pass 1/1: angle=0.0deg rows=2", "G0X24Y168", "M3 S0",
                                  "G1F3000X22S300", "M5", "G0X21Y169", "M3 S0", "G1X23S300", "M5",
                                  "G0X24Y169", "M3 S0", "G1X25S300", "M5"}));
  expect_sound(out, {footprint()});
}

// Rows now step along x, giving 4 intervals over the 4 mm width. The first line, X25, is past the
// last column and empty, so X24 is scanned downwards. X22 is column 1, black in both bitmap rows,
// and burns the full 2 mm in one move.
TEST(RasterPass, GoldenAngleNinety) {
  Pass p;
  p.raster_map = {{"p1", design()}};
  p.angle = 90;
  Lines out = p.run();
  EXPECT_EQ(out, concat(kHeader, {kBounds, "; Raster feed=3000 mm/min  angle=90.0deg  cross_hatch=OFF",
                                  "; Raster pass 1/1: angle=90.0deg rows=4", "M4 S0", "G0X24Y169",
                                  "G1F3000X24Y168S300", "G0S0X23Y167", "G1X23Y168S300", "G0S0X22Y169",
                                  "G1X22Y167S300", "G0S0X21Y168", "G1X21Y169S300", "M5"}));
  expect_sound(out, {footprint()});
}

// Each run gets up to 0.5 mm at S0 before and after it: 24.5 to 24, burn to 22, out to 21.5. Runs
// that touch the band's edge at X21 or X25 have no lead there. The 1 mm gap from 23 to 24 is
// crossed with G1 at S0, split at 23.5 where the lead-out ends and the next lead-in begins. A G0
// needs no S0 after a lead-out because the power is already 0. Both passes share one M4 S0 and one
// M5.
TEST(RasterPass, GoldenCrossHatchWithOverscan) {
  Pass p;
  p.raster_map = {{"p1", design()}};
  p.overscan = 0.5;
  p.cross_hatch = true;
  Lines out = p.run();
  EXPECT_EQ(out, concat(kHeader, {kBounds, "; Raster feed=3000 mm/min  angle=0.0deg  cross_hatch=ON",
                                  "; Raster pass 1/2: angle=0.0deg rows=2", "M4 S0", "G0X24.5Y168",
                                  "G1F3000X24S0", "X22S300", "X21.5S0", "G0X21Y169", "G1X23S300",
                                  "X23.5S0", "X24S0", "X25S300",
                                  "; Raster pass 2/2: angle=90.0deg rows=4", "G0S0X24Y169",
                                  "G1X24Y168S300", "X24Y167.5S0", "G0X23Y167", "G1X23Y168S300",
                                  "X23Y168.5S0", "G0X22Y169", "G1X22Y167S300", "G0S0X21Y167.5",
                                  "G1X21Y168S0", "X21Y169S300", "M5"}));
  expect_sound(out, {footprint()});
}

TEST(RasterPass, TurnedInstanceBurnsInsideItsTurnedFootprint) {
  for (const char* rot : {"90", "30", "-45"}) {
    Pass p;
    p.raster_map = {{"p1", design({{"line_spacing", 0.1}, {"dithering", "floyd-steinberg"}})}};
    p.svg = sheet(rot);
    p.overscan = 2;
    p.cross_hatch = true;
    // With cross hatch this gives passes at 30 and 120 degrees, so the rows are oblique to the
    // footprint for the 90 degree part as well.
    p.angle = 30;
    // Oblique rows read a pixel up to one pixel before the bitmap's first column or row and
    // end runs on sample-cell edges, so a burn may reach 1.5 line spacings past the edge.
    expect_sound(p.run(), {footprint(std::stod(rot))}, 0.15);
  }
}

TEST(RasterPass, BurnsAreClippedToThePartOutline) {
  // The design sticks out of the 10 mm part by 2 mm on the right: nothing burns there.
  Pass p;
  // Offset 8 plus width 4 ends at 12 mm, while the part ends at 10.
  p.raster_map = {{"p1", design({{"offset_x", 8}, {"line_spacing", 0.1}})}};
  Lines out = p.run();
  RasterPlacement pl(20, 30, 0, AffineMat{}, Point{0, 200}, Json());
  // The part square, not the design's rectangle, is the allowed area here. Corners are given in
  // the part's frame and moved to machine coordinates by the same placement that the sheet
  // describes.
  std::vector<Point> part{pl._get_machine_coords(0, 0), pl._get_machine_coords(10, 0),
                          pl._get_machine_coords(10, 10), pl._get_machine_coords(0, 10)};
  expect_sound(out, {{part}});
}

TEST(RasterPass, SkipCommentsAndSilentSkips) {
  Pass p;
  // Five designs but four comments: the empty data_url is passed over silently, while a number in
  // its place counts as a decode error. A bad design does not stop the ones after it.
  p.raster_map = {{"p1", Json::array({design({{"data_url", "data:,AAAA"}}),
                                      design({{"data_url", "no comma"}}),
                                      design({{"data_url", ""}}), design({{"width_mm", 0}}),
                                      design({{"data_url", 7}})})}};
  EXPECT_EQ(p.run(), concat(kHeader, {"; RASTER SKIPPED (p1): image decode error",
                                      "; RASTER SKIPPED (p1): image decode error",
                                      "; RASTER SKIPPED (p1): degenerate placement",
                                      "; RASTER SKIPPED (p1): image decode error"}));
  // A transform the placement cannot read.
  p.raster_map = {{"p1", design()}};
  // The translation reader wants a blank between the two numbers, so the comma form yields no
  // placement.
  p.svg = "<svg><g data-part-id=\"p1\" transform=\"translate(20,30)\"/></svg>";
  EXPECT_EQ(p.run(), concat(kHeader, {"; RASTER SKIPPED (p1): placement error"}));
  // An ancestor matrix that overflows leaves no "inf" in the program.
  p.svg = "<svg><g transform=\"scale(1e300)\"><g transform=\"scale(1e300)\">"
          "<g data-part-id=\"p1\" transform=\"translate(20 30)\"/></g></g></svg>";
  // 1e300 * 1e300 is beyond the range of a double and becomes infinite.
  EXPECT_EQ(p.run(), concat(kHeader, {"; RASTER SKIPPED (p1): degenerate placement"}));
  // Designs without image data leave only the header.
  p.raster_map = {{"p1", Json::array({Json::object(), design({{"data_url", nullptr}})})}};
  // Unlike WholePassSkipsAndEmptyResults, the entries are objects and the part is placed, so the
  // header has already been written.
  EXPECT_EQ(p.run(), kHeader);
}

// Draws the line between no output and a lone comment. With no map, no placed instance or no
// design object there is not even a header; a sheet that cannot be parsed yields one comment in
// place of the header.
TEST(RasterPass, WholePassSkipsAndEmptyResults) {
  Pass p;
  EXPECT_TRUE(p.run().empty());  // no map
  p.raster_map = Json::object();
  EXPECT_TRUE(p.run().empty());
  p.raster_map = {{"other", design()}};
  EXPECT_TRUE(p.run().empty());  // no placed instance
  p.raster_map = {{"p1", Json::array({"text", nullptr, 3})}};
  EXPECT_TRUE(p.run().empty());  // no design object
  p.raster_map = {{"p1", design()}};
  p.svg = "<svg><g></svg>";
  EXPECT_EQ(p.run(), (Lines{"; RASTER PASS SKIPPED - SVG parse error"}));
  p.svg = "<?XML version=\"1.0\"?>" + sheet();
  // The upper-case declaration stands in front of the one that sheet() writes itself. The sheet is
  // still read and gives the 14 lines of GoldenAngleZero: 3 of header and 11 for the design.
  EXPECT_EQ(p.run().size(), 14u);
}

// Instances come in document order, and for each one its designs in list order; entries that are
// not objects are dropped. The nested p1 adds its parent's translation, 50 + 10 + 1 = 61, and
// comes after p2 because its group lies inside p2.
TEST(RasterPass, InstancesExpandInDocumentAndListOrder) {
  Pass p;
  p.raster_map = {{"p1", Json::array({design(), "text", nullptr, design({{"offset_x", 2}})})},
                  {"p2", design()}};
  p.svg = sheet("0", "<g data-part-id=\"p2\" transform=\"translate(50 30)\">"
                     "<g data-part-id=\"p1\" transform=\"translate(10 0)\"/></g>");
  Lines out = p.run();
  Lines bounds;
  int m5 = 0;
  for (const auto& l : out) {
    if (l.rfind("; Raster: ", 0) == 0) bounds.push_back(l);
    m5 += l == "M5";
  }
  EXPECT_EQ(bounds, (Lines{kBounds, "; Raster: p1  4.0x2.0 mm  machine_bounds=(22.0,167.0) to (26.0,169.0)",
                           "; Raster: p2  4.0x2.0 mm  machine_bounds=(51.0,167.0) to (55.0,169.0)",
                           "; Raster: p1  4.0x2.0 mm  machine_bounds=(61.0,167.0) to (65.0,169.0)",
                           "; Raster: p1  4.0x2.0 mm  machine_bounds=(62.0,167.0) to (66.0,169.0)"}));
  // Each of the five burned designs ends with its own M5.
  EXPECT_EQ(m5, 5);
}

// Angles are clamped to 0 to 90: 120 becomes 90 and -15 becomes 0. The cross pass is a quarter
// turn further, with 180 written as 0, so 90 pairs with 0 and 30 with 120. A null second text
// means that one pass is expected.
TEST(RasterPass, ScanAngles) {
  const std::tuple<double, bool, const char*, const char*> cases[] = {
      {120, true, "angle=90.0deg", "angle=0.0deg"}, {0, true, "angle=0.0deg", "angle=90.0deg"},
      {30, true, "angle=30.0deg", "angle=120.0deg"}, {-15, false, "angle=0.0deg", nullptr}};
  for (auto [angle, hatch, first, second] : cases) {
    Pass p;
    p.raster_map = {{"p1", design()}};
    p.angle = angle;
    p.cross_hatch = hatch;
    Lines passes;
    for (const auto& l : p.run()) {
      if (l.rfind("; Raster pass ", 0) == 0) passes.push_back(l.substr(l.find("angle=")));
    }
    ASSERT_EQ(passes.size(), second ? 2u : 1u) << angle;
    EXPECT_EQ(passes[0].rfind(first, 0), 0u) << angle;
    if (second) {
      EXPECT_EQ(passes[1].rfind(second, 0), 0u) << angle;
    }
  }
}

TEST(RasterPass, DesignValueConversions) {
  Pass p;
  for (Json bad : {Json(nullptr), Json("abc"), Json("inf"), Json(NAN)}) {
    p.raster_map = {{"p1", design({{"width_mm", bad}})}};
    Lines out;
    // Calls the driver directly because run() returns its lines by value and would lose them when
    // the call throws.
    EXPECT_ANY_THROW(_raster_pass_gcode(p.raster_map, p.svg, 3000, 0, 15, 0, false, 300, "M4",
                                        Point{0, 200}, out)) << bad.dump();
    EXPECT_EQ(out, kHeader);  // what was written stays
  }
  p.svg = sheet("nan");
  p.raster_map = {{"p1", design()}};
  // A rotation that is not a finite number aborts the pass with an exception, unlike an unreadable
  // translation, which only skips the instance with a comment.
  EXPECT_THROW(p.run(), ValueError);
  p.svg = sheet("x");
  EXPECT_THROW(p.run(), ValueError);
  // Text numbers read; a line spacing of 0 becomes 0.01 mm (200 row intervals over 2 mm).
  p.svg = sheet();
  p.raster_map = {{"p1", design({{"width_mm", " 4 "}, {"line_spacing", 0}, {"threshold", "300"}})}};
  Lines out = p.run();
  EXPECT_NE(std::find(out.begin(), out.end(), "; Raster pass 1/1: angle=0.0deg rows=200"), out.end());
  // Integer values past 64 bits still clamp and wrap as plain integers do.
  for (auto [big, same] : std::vector<std::pair<Json, Json>>{
           {{"threshold", 1e30}, {"threshold", 255}},
           {{"threshold", -1e30}, {"threshold", 0}},
           {{"rotation", 1e30}, {"rotation", 16}},
           {{"rotation", -1e30}, {"rotation", 344}},
           {{"rotation", 1e19}, {"rotation", 280}}}) {
    // Each pair is a name and a value; the huge value must give the same program as the small one.
    // Rotation is taken modulo 360: 1e19 leaves 280. The double nearest to 1e30 is slightly more
    // than 10^30 and leaves 16, and its negative leaves 360 - 16 = 344. Threshold is held to 0 to
    // 255.
    p.raster_map = {{"p1", design({{big[0].get<std::string>(), big[1]}})}};
    Lines got = p.run();
    p.raster_map = {{"p1", design({{same[0].get<std::string>(), same[1]}})}};
    EXPECT_EQ(got, p.run()) << big.dump();
  }
  // An oversized design is refused with a clear error instead of allocating gigabytes.
  p.raster_map = {{"p1", design({{"width_mm", 5000}, {"height_mm", 5000}, {"line_spacing", 0.01}})}};
  // 5000 / 0.01 is 500000 pixels a side, or 2.5 * 10^11 in all.
  EXPECT_THROW(p.run(), ValueError);
}

// The window of 42 is split evenly, 14 for each of three designs. The empty design in the middle
// keeps its share and its number although it reports only its setup, so the texts still count to 3
// and the last report lands on 24 + 42 = 66.
TEST(RasterPass, ProgressSharesAndTexts) {
  std::vector<std::pair<double, std::string>> reports;
  Pass p;
  p.progress = [&](double pct, const std::string& msg) { reports.emplace_back(pct, msg); };
  p.raster_map = {{"p1", Json::array({design(), design({{"data_url", ""}}), design()})}};
  p.run();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().second, "Raster object 1/3: setup");
  // Setup is reported at 2 percent of the object's share: 24 + 14 * 0.02 = 24.28.
  EXPECT_DOUBLE_EQ(reports.front().first, 24.0 + 42.0 * 0.02 / 3);
  int second = 0;
  for (const auto& [pct, msg] : reports) {
    if (msg.rfind("Raster object 2/3", 0) == 0) {
      ++second;
      EXPECT_EQ(msg, "Raster object 2/3: setup");
    }
    EXPECT_GE(pct, 24.0);
    EXPECT_LE(pct, 66.0);
  }
  EXPECT_EQ(second, 1);
  EXPECT_EQ(reports.back().second, "Raster object 3/3: done");
  EXPECT_DOUBLE_EQ(reports.back().first, 66.0);
  // A failing callback changes nothing.
  Pass q;
  q.raster_map = p.raster_map;
  Lines quiet = q.run();
  // Exceptions from the callback must stay inside the driver; the program is compared with one
  // made without a callback.
  q.progress = [](double, const std::string&) { throw std::runtime_error("x"); };
  EXPECT_EQ(q.run(), quiet);
}

// Each design owns 21 of the 42, so the first setup is 24 + 21 * 0.02 = 24.42 and the first object
// ends at 45. Reports up to that one stay at or below 45, and later ones do not fall back under
// it.
TEST(RasterPass, TwoInstanceProgressWindow) {
  std::vector<std::pair<double, std::string>> reports;
  Pass p;
  p.progress = [&](double pct, const std::string& msg) { reports.emplace_back(pct, msg); };
  p.raster_map = {{"p1", Json::array({design(), design()})}};
  p.run();
  EXPECT_DOUBLE_EQ(reports.front().first, 24.42);
  auto done1 = std::find_if(reports.begin(), reports.end(),
                            [](const auto& r) { return r.second == "Raster object 1/2: done"; });
  ASSERT_NE(done1, reports.end());
  EXPECT_DOUBLE_EQ(done1->first, 45.0);
  for (auto it = reports.begin(); it != reports.end(); ++it)
    EXPECT_TRUE(it <= done1 ? it->first <= 45.0 : it->first >= 45.0) << it->second;
  EXPECT_DOUBLE_EQ(reports.back().first, 66.0);
}

TEST(RasterPass, OverlaysAreOptionalAndLeaveGcodeAlone) {
  Pass p;
  p.raster_map = {{"p1", design()}};
  Lines plain = p.run();
  std::vector<std::string> overlays;
  p.overlays = &overlays;
  EXPECT_EQ(p.run(), plain);
  // One design adds two fragments, the image and then its outline.
  ASSERT_EQ(overlays.size(), 2u);
  EXPECT_EQ(overlays[0].rfind("<image href=\"data:image/png;base64,", 0), 0u);
  EXPECT_NE(overlays[0].find("transform=\"matrix(1.000000 0.000000 0.000000 1.000000 0.000000 0.000000) "
                             "translate(20.000 30.000) rotate(0.0) translate(1.000 1.000)\""),
            std::string::npos);
  // The outline is in sheet coordinates, so y is not flipped: 30 + 1 = 31 down to 33, where the
  // program has 169 to 167.
  EXPECT_EQ(overlays[1], "<polygon points=\"21.000,31.000 25.000,31.000 25.000,33.000 21.000,33.000\" "
                         "fill=\"none\" stroke=\"#c084fc\" stroke-width=\"0.8\" stroke-dasharray=\"3,2\" "
                         "opacity=\"0.9\"/>");
}

// The id holds a line break followed by what reads as a laser command. Copied as it is into the
// comment, the second half would become a program line of its own.
TEST(RasterPass, PartIdCannotStartAProgramLine) {
  Pass p;
  p.raster_map = {{"a\nM3 S1000", design()}};
  // The character reference keeps the line break in the attribute value, whereas a raw one would
  // be normalized to a space. The design is found under the key with the real break, so only the
  // printed text is changed.
  p.svg = "<svg><g data-part-id=\"a&#10;M3 S1000\" transform=\"translate(20 30)\"/></svg>";
  Lines out = p.run();
  ASSERT_GT(out.size(), 3u);
  EXPECT_EQ(out[3], "; Raster: a M3 S1000  4.0x2.0 mm  machine_bounds=(21.0,167.0) to (25.0,169.0)");
  for (const auto& l : out) EXPECT_EQ(l.find('\n'), std::string::npos);
}

// A walk that recursed once per level could exhaust the stack at 200000 levels. The header alone
// proves that the innermost part was found, since a map without a placed instance gives no output;
// the empty image keeps the run cheap.
TEST(RasterPass, DeeplyNestedSheetIsWalkedWithoutRecursion) {
  Pass p;
  p.raster_map = {{"p1", design({{"data_url", ""}})}};
  std::string svg = "<svg>";
  for (int i = 0; i < 200000; ++i) svg += "<g>";
  svg += "<g data-part-id=\"p1\" transform=\"translate(20 30)\"/>";
  for (int i = 0; i < 200000; ++i) svg += "</g>";
  p.svg = svg + "</svg>";
  EXPECT_EQ(p.run(), kHeader);
}

namespace {

Contour box(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Keeps only the target and power of each burn. The G1 and F words in front depend on the moves
// before it, and those may differ once the overscan is shortened.
Lines burns_of(const Lines& lines) {
  Lines out;
  for (const std::string& l : lines)
    if (l.find("S300") != std::string::npos) out.push_back(l.substr(l.find('X')));
  return out;
}

}  // namespace

// The rows' overscan ends where the sheet does (its edge, a hole's edge) and the burns stay
// as they were; where the sheet leaves room, and over sheets that overlap (a laser bed), the
// program is the one without a sheet.
TEST(RasterPass, OverscanStaysOnTheSheet) {
  // The design spans x 21 to 25, so 15 mm of overscan reaches at most from 6 to 40, inside the
  // first sheet. The second pair overlaps from 22 to 25, right across the design, and that strip
  // must still count as sheet. The hole in the third is far away.
  const std::vector<std::vector<Contour>> roomy = {
      {box(0, 0, 300, 200)}, {box(0, 0, 25, 200), box(22, 0, 300, 200)}, {box(0, 0, 300, 200), box(100, 10, 150, 60)}};
  for (double angle : {0.0, 30.0, 90.0}) {
    for (double overscan : {0.0, 5.0, 15.0}) {
      Pass p;
      p.raster_map = {{"p1", design()}};
      p.angle = angle;
      p.overscan = overscan;
      // Adds a pass at 120 degrees to the oblique case.
      p.cross_hatch = angle == 30.0;
      const Lines free = p.run();
      for (const auto& sheet : roomy) {
        p.sheet_area = &sheet;
        EXPECT_EQ(p.run(), free) << angle << " " << overscan;
        EXPECT_EQ(p.rows_shortened, 0);
      }
    }
  }

  // the design overhangs its part (machine x 20 to 30) to x 15 and 35
  struct Row {
    std::vector<Contour> sheet;
    double left;  // nothing of the program left of it
  } rows[] = {{{box(17, 0, 300, 200)}, 17}, {{box(0, 0, 300, 200), box(14, 100, 18, 190)}, 18}};
  for (const Row& row : rows) {
    for (double angle : {0.0, 20.0}) {
      Pass p;
      // Burns are clipped to the part and so start at x 20; 5 mm of overscan would reach 15. That
      // is past the sheet's edge at 17 in the first case and past the hole's edge at 18 in the
      // second.
      p.raster_map = {{"p1", design({{"width_mm", 20}, {"offset_x", -5}})}};
      p.overscan = 5;
      p.angle = angle;
      // This run must come before sheet_area is set, as it is the reference without a sheet.
      const Lines free = p.run();
      p.sheet_area = &row.sheet;
      const Lines bounded = p.run();
      EXPECT_EQ(burns_of(bounded), burns_of(free));
      // Refers to the bounded run, the latest one.
      EXPECT_GT(p.rows_shortened, 0);
      double leftmost = 1e9;
      for (const Point& m : raster_check::move_targets(bounded)) leftmost = std::min(leftmost, m.x);
      EXPECT_NEAR(leftmost, row.left, 1e-3) << angle;
      leftmost = 1e9;
      for (const Point& m : raster_check::move_targets(free)) leftmost = std::min(leftmost, m.x);
      EXPECT_LT(leftmost, row.left - 1) << angle;  // without the sheet the overscan went past it
    }
  }
}
