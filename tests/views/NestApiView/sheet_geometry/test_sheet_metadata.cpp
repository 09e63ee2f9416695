// Origin policy, header lines, source lookup and the combined laser-bed sheet.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/logging/logging.h"
#include "platform/xml/xml.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/sheet_geometry/sheet_geometry.h"

using namespace views::NestApiView;
namespace fs = std::filesystem;

namespace {

// Gives each test its own storage directory and points STORAGE_PATH at it, so parts saved by one
// test cannot be found by the lookups of another. Tests that read or write stored parts need it.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side apart.
    dir_ = fs::temp_directory_path() /
           ("tv-nest-meta-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, before the directory is
    // made again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. Opening a stream creates no directories; the parts directory must already
  // exist.
  void write_part(const std::string& name, const std::string& text) {
    std::ofstream(project_store::parts_dir() / name) << text;
  }
  fs::path dir_;
};

// The marked rect fills the viewBox exactly, so boundary, anchor and shape lines all describe the
// same 600 by 400 sheet.
const std::string kRectOutline =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 600 400\">"
    "<rect class=\"sheet-outline\" x=\"0\" y=\"0\" width=\"600\" height=\"400\"/></svg>";

// Rounds to the given places, then prints the shortest form that keeps a decimal point or an
// exponent. Exact binary ties go to the even digit: 0.03125 gives 0.0312 and 0.09375 gives 0.0938.
// The sign survives rounding to zero, as in -0.0, and very small or large values switch to
// exponents, as in 1e-06 and 1e+16.
TEST(HeaderNumber, RoundingAndForms) {
  struct Case {
    double v;
    int places;
    const char* want;
  } cases[] = {
      {0, 4, "0.0"},          {600, 4, "600.0"},        {400.00004, 4, "400.0"}, {0.12345, 4, "0.1235"},
      {2.675, 4, "2.675"},    {0.03125, 4, "0.0312"},   {0.09375, 4, "0.0938"},  {12.345678, 4, "12.3457"},
      {0.1 + 0.2, 4, "0.3"},  {-0.00001, 4, "-0.0"},    {0.0000004, 6, "0.0"},   {0.000001, 6, "1e-06"},
      {-0.0000001, 6, "-0.0"}, {-0.0000025, 6, "-3e-06"}, {1e16, 4, "1e+16"},
  };
  for (const auto& c : cases) EXPECT_EQ(_header_number(c.v, c.places), c.want) << c.v;
}

TEST(OriginPolicy, ModesAndLaserBed) {
  Json base = {{"feed", 1}};
  Json out = _apply_origin_policy(base, false);
  // A missing mode is filled in as viewbox and the other settings are kept.
  EXPECT_EQ(out, (Json{{"feed", 1}, {"origin_mode", "viewbox"}}));
  // The policy works on a copy; the caller's settings must stay untouched.
  EXPECT_FALSE(base.contains("origin_mode"));
  // Modes are trimmed and lowercased, and empty or null means viewbox. An unknown word is passed
  // through, not replaced by the default.
  for (auto [in, want] : std::vector<std::pair<Json, std::string>>{
           {" Part ", "part"}, {"VIEWBOX", "viewbox"}, {"", "viewbox"}, {nullptr, "viewbox"}, {" Misspelt", "misspelt"}})
    EXPECT_EQ(_apply_origin_policy(Json{{"origin_mode", in}}, false)["origin_mode"], want);
  // The laser bed flag overrides the requested part mode but keeps an anchor the settings already
  // hold. An empty list of entries supplies no axes, so no axis_basis is added.
  Json laser = _apply_origin_policy(Json{{"origin_mode", "part"}, {"origin_anchor", {{"x", 1}}}}, true, Json::array());
  EXPECT_EQ(laser["origin_mode"], "viewbox");
  EXPECT_EQ(laser["origin_anchor"], (Json{{"x", 1}}));
  EXPECT_FALSE(laser.contains("axis_basis"));
  // A non-finite anchor is no anchor for the program either.
  EXPECT_FALSE(_apply_origin_policy(Json{{"origin_anchor", {{"x", "inf"}, {"y", 1}}}}, false).contains("origin_anchor"));
  // The anchor may also be an [x, y] list, and the same finite-number rule applies to it.
  EXPECT_FALSE(_apply_origin_policy(Json{{"origin_anchor", {1, "nan"}}}, false).contains("origin_anchor"));
  EXPECT_TRUE(_apply_origin_policy(Json{{"origin_anchor", {1, 2}}}, false).contains("origin_anchor"));
}

TEST(OriginPolicy, BedOriginMedianAndAxes) {
  // Both helpers wrap a reference the way a sheet's meta entry carries it, under bed_reference.
  auto bed = [](Json ref) { return Json{{"bed_reference", ref}}; };
  auto mm = [&](double x, double y) { return bed({{"origin_mm", {x, y}}}); };
  // The origin is a median taken per axis: x from 10, 12, 100 is 12 and y from 0, 18, 20 is 18.
  // One stray sheet therefore does not drag the origin away, as a mean would.
  EXPECT_EQ(_resolve_laser_bed_origin_anchor(Json::array({mm(10, 20), mm(12, 18), mm(100, 0)})),
            (Json{{"x", 12.0}, {"y", 18.0}}));
  // With an even count the two middle values are averaged: (10 + 12) / 2 = 11 and (20 + 18) / 2 =
  // 19.
  EXPECT_EQ(_resolve_laser_bed_origin_anchor(Json::array({mm(10, 20), mm(12, 18)})), (Json{{"x", 11.0}, {"y", 19.0}}));
  // Since the axes are handled apart, the result (10, 10) need not be one of the given origins.
  EXPECT_EQ(_resolve_laser_bed_origin_anchor(Json::array({mm(0, 0), mm(10, 20), mm(20, 10)})),
            (Json{{"x", 10.0}, {"y", 10.0}}));
  // An unusable origin_mm falls back to pixels times scale: 100 * 0.5 = 50 and 200 * 0.5 = 100.
  Json px = bed({{"origin_mm", {"inf", 1}}, {"origin_px", {100, 200}}, {"mm_per_px", 0.5}});
  EXPECT_EQ(_resolve_laser_bed_origin_anchor(Json::array({px})), (Json{{"x", 50.0}, {"y", 100.0}}));
  // A scale of zero is refused; otherwise it would collapse the origin to 0,0.
  EXPECT_TRUE(_resolve_laser_bed_origin_anchor(Json::array({bed({{"origin_px", {1, 2}}, {"mm_per_px", 0}})})).is_null());
  EXPECT_EQ(_resolve_laser_bed_origin_anchor(Json::array({bed({{"origin_mm", {"12.5", "3"}}})})),
            (Json{{"x", 12.5}, {"y", 3.0}}));
  EXPECT_TRUE(_resolve_laser_bed_origin_anchor(Json::object()).is_null());
  // Entries that are not objects are skipped without an error, and with nothing usable left the
  // result is null.
  EXPECT_TRUE(_resolve_laser_bed_axis_basis(Json::array({1, "x"})).is_null());
  // The first entry has a zero-length x axis and is passed over as a whole, although its y axis is
  // usable. The second is returned as given, so lengths 2 and 3 are not normalised to 1.
  Json axes = Json::array({bed({{"x_axis_unit", {0, 0}}, {"y_axis_unit", {0, 1}}}),
                           bed({{"x_axis_unit", {2, 0}}, {"y_axis_unit", {0, -3}}})});
  EXPECT_EQ(_resolve_laser_bed_axis_basis(axes), (Json{{"x_unit", {2.0, 0.0}}, {"y_unit", {0.0, -3.0}}}));
  // A length of 5e-10 counts as zero, so the entry gives no basis.
  EXPECT_TRUE(_resolve_laser_bed_axis_basis(
                  Json::array({bed({{"x_axis_unit", {0.0000000005, 0}}, {"y_axis_unit", {0, 1}}})}))
                  .is_null());
}

TEST(OriginPolicy, HeaderAnchor) {
  const std::string vb = "<svg viewBox=\"10 20 600 400\"/>";
  // A usable anchor in the settings is taken as it stands, with no shift by the viewBox origin
  // 10,20.
  EXPECT_EQ(_resolve_metadata_origin_anchor(vb, Json{{"origin_anchor", {{"x", 12.5}, {"y", 398.75}}}}),
            (Point{12.5, 398.75}));
  // A missing y becomes 0; the x that was given is still used.
  EXPECT_EQ(_resolve_metadata_origin_anchor(vb, Json{{"origin_mode", "part"}, {"origin_anchor", {{"x", 12.5}}}}),
            (Point{12.5, 0.0}));
  // An x that does not convert discards the anchor. The fallback is the viewBox corner with the
  // largest y: x = 10 and y = 20 + 400 = 420.
  EXPECT_EQ(_resolve_metadata_origin_anchor(vb, Json{{"origin_mode", "viewbox"}, {"origin_anchor", {{"x", "a"}}}}),
            (Point{10.0, 420.0}));
  // A non-finite anchor is no anchor.
  EXPECT_EQ(_resolve_metadata_origin_anchor(vb, Json{{"origin_mode", "viewbox"}, {"origin_anchor", {"nan", 1}}}),
            (Point{10.0, 420.0}));
  EXPECT_EQ(_resolve_metadata_origin_anchor(vb, Json{{"origin_anchor", {3, 4}}}), (Point{3.0, 4.0}));
  // Without a viewBox or size the default of 1000 is used, which puts the corner at y = 1000.
  EXPECT_EQ(_resolve_metadata_origin_anchor("<svg/>", Json{{"origin_mode", "viewbox"}}), (Point{0.0, 1000.0}));
  // Part mode without an anchor ends at the same viewBox corner.
  EXPECT_EQ(_resolve_metadata_origin_anchor("<svg viewBox=\"0 0 100 100\"/>", Json{{"origin_mode", "part"}}),
            (Point{0.0, 100.0}));
}

TEST_F(Storage, HeaderFromGeneratedOutline) {
  // The line order is fixed as boundary, anchor, then shape, since the whole list is compared. No
  // axis line appears because the settings hold no basis.
  auto lines = _metadata_header_lines(kRectOutline, Json{{"origin_mode", "viewbox"}}, nullptr);
  std::vector<std::string> want = {"; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=600.0 H=400.0",
                                   "; TAVOLIN_ORIGIN_ANCHOR X=0.0 Y=400.0",
                                   "; TAVOLIN_SHEET_SHAPE POINTS=0.0,0.0|600.0,0.0|600.0,400.0|0.0,400.0"};
  EXPECT_EQ(lines, want);
}

TEST_F(Storage, HeaderBoundaryFallbacks) {
  // The 5 by 5 rect carries no outline mark, so it must not become the boundary or produce a shape
  // line.
  std::string plain = "<svg viewBox=\"0 0 300 200\"><rect width=\"5\" height=\"5\"/></svg>";
  // With no meta entry, the sheet size in the settings beats the 300 by 200 viewBox.
  auto sized = _metadata_header_lines(plain, Json{{"sheet_width", 600}, {"sheet_height", 400}}, nullptr);
  EXPECT_EQ(sized[0], "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=600.0 H=400.0");
  EXPECT_EQ(sized.size(), 2u);
  auto from_vb = _metadata_header_lines(plain, Json::object(), nullptr);
  EXPECT_EQ(from_vb[0], "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=300.0 H=200.0");
  // A meta entry never takes the sheet size.
  auto meta = _metadata_header_lines(plain, Json{{"sheet_width", 600}, {"sheet_height", 400}}, Json::object());
  EXPECT_EQ(meta[0], "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=300.0 H=200.0");
}

TEST_F(Storage, HeaderFromMetaShapesAndAxes) {
  // Points that do not convert are dropped first, and a shape needs three left. The first shape
  // keeps two and disappears; the second loses its infinite point and keeps three. The boundary is
  // then taken from those: x from 0 to 12.5 and y from 0 to 20.123456, printed as 20.1235.
  Json meta = {{"source_outline_shapes",
                Json::array({Json{{"points", Json::array({Json{{"x", 0}, {"y", 0}}, Json{{"x", "a"}, {"y", 0}},
                                                          Json{{"x", 5}, {"y", 5}}})}},
                             Json{{"points", Json::array({Json{{"x", 10}, {"y", 20.123456}}, Json{{"x", "12.5"}, {"y", 0}},
                                                          Json{{"x", 0}, {"y", 9}}, Json{{"x", "inf"}, {"y", 1}}})}}})}};
  // The empty x_unit is not usable, so x_axis_unit is read in its place; the y axis is known by
  // its longer key alone. The tiny negative y rounds to zero but keeps its sign in the header.
  Json settings = {{"origin_anchor", {{"x", 0}, {"y", -0.00001}}},
                   {"axis_basis", {{"x_unit", Json::array()}, {"x_axis_unit", {1, 0}}, {"y_axis_unit", {0, 1}}}}};
  auto lines = _metadata_header_lines("<svg/>", settings, meta);
  std::vector<std::string> want = {"; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=12.5 H=20.1235",
                                   "; TAVOLIN_ORIGIN_ANCHOR X=0.0 Y=-0.0",
                                   "; TAVOLIN_AXIS_BASIS XUX=1.0 XUY=0.0 YUX=0.0 YUY=1.0",
                                   "; TAVOLIN_SHEET_SHAPE POINTS=10.0,20.1235|12.5,0.0|0.0,9.0"};
  EXPECT_EQ(lines, want);
  // A word, a one-number axis or a nan drops the axis line as a whole, leaving boundary and
  // anchor.
  for (Json bad : {Json{{"x_unit", {"word", 0}}, {"y_unit", {0, 1}}}, Json{{"x_unit", {1, 0}}, {"y_unit", {0}}},
                   Json{{"x_unit", {"nan", 0}}, {"y_unit", {0, 1}}}})
    EXPECT_EQ(_metadata_header_lines("<svg/>", Json{{"axis_basis", bad}}, nullptr).size(), 2u) << bad.dump();
}

TEST_F(Storage, HeaderFromSourceViewboxAndSourceSvg) {
  // A source viewBox serves as boundary and also as a four-corner shape, with the right edge at 5
  // + 10 = 15.
  auto vb = _metadata_header_lines("<svg/>", Json::object(),
                                   Json{{"source_viewbox", {{"x", 5}, {"y", 0}, {"w", 10}, {"h", 20}}}});
  EXPECT_EQ(vb[0], "; TAVOLIN_SHEET_BOUNDARY X=5.0 Y=0.0 W=10.0 H=20.0");
  EXPECT_EQ(vb[2], "; TAVOLIN_SHEET_SHAPE POINTS=5.0,0.0|15.0,0.0|15.0,20.0|5.0,20.0");
  // A source viewBox of zero width is refused whatever its height, so the boundary comes from the
  // sheet's own 1 by 2 viewBox.
  auto none = _metadata_header_lines("<svg viewBox=\"0 0 1 2\"/>", Json::object(),
                                     Json{{"source_viewbox", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 300}}}});
  EXPECT_EQ(none[0], "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=1.0 H=2.0");
  // Unmarked source geometry is the last of the source readers.
  auto src = _metadata_header_lines("<svg/>", Json::object(),
                                    Json{{"source_svg", "  <svg><rect x=\"1\" y=\"2\" width=\"3\" height=\"4\"/></svg> "}});
  EXPECT_EQ(src[0], "; TAVOLIN_SHEET_BOUNDARY X=1.0 Y=2.0 W=3.0 H=4.0");
}

// Walks the ways to find a sheet's source text: text in the entry, then the file name, then the
// part id, then a scan of sheet_auto files. The returned label tells which one answered.
TEST_F(Storage, SourceLookupOrder) {
  write_part("sheet.SVG", kRectOutline);
  write_part("by_id.svg", "<svg><rect width=\"1\" height=\"1\"/></svg>");
  write_part("sheet_auto_a.svg", "<svg>a</svg>");
  write_part("sheet_auto_b.svg", "<svg>b</svg>");
  write_part("blank.svg", "   ");
  write_part("sheet_manual.svg", "<svg>m</svg>");
  Json vb = {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 50}};
  // Two records share the id p1, and the first points at a file holding just spaces. The
  // sheet_manual record is marked is_sheet and stands before the sheet_auto ones, to show that the
  // scan passes it over.
  part_persistence::save_parts(std::nullopt,
                               Json::array({Json{{"id", "p1"}, {"filename", "x/blank.svg"}},
                                            Json{{"id", "p1"}, {"filename", "by_id.svg"}},
                                            Json{{"id", "m"}, {"filename", "sheet_manual.svg"}, {"is_sheet", true}},
                                            Json{{"id", "a"}, {"filename", "sheet_auto_a.svg"}, {"is_sheet", true},
                                                 {"name", "Other"}},
                                            Json{{"id", "b"}, {"filename", "sheet_auto_b.svg"}, {"is_sheet", true},
                                                 {"name", "Plate"}, {"source_viewbox", {{"x", 0.05}, {"y", 0}, {"w", 100}, {"h", 50}}}}}));
  // Folders in source_filename are ignored; the bare name is looked up among the parts.
  EXPECT_EQ(_resolve_source_svg_from_meta(Json{{"source_filename", "sub/dir/sheet.SVG"}}).second, "parts/sheet.SVG");
  // No a.dxf is stored, so the id is tried after trimming. The blank file does not count as a hit,
  // and the search goes on to the second p1 record.
  EXPECT_EQ(_resolve_source_svg_from_meta(Json{{"source_filename", "a.dxf"}, {"source_part_id", " p1 "}}).second,
            "parts/by_id.svg (via part id)");
  // Name and viewBox hints lead past sheet_auto_a to sheet_auto_b. The name matches after trimming
  // and ignoring case, and x 0.05 is close enough to 0.
  EXPECT_EQ(_resolve_source_svg_from_meta(Json{{"name", " plate "}, {"source_viewbox", vb}}).second,
            "parts/sheet_auto_b.svg (sheet_auto scan)");
  // With no hints, the scan settles for sheet_auto_a.
  EXPECT_EQ(_resolve_source_svg_from_meta(Json::object()).second, "parts/sheet_auto_a.svg (sheet_auto scan)");
  // Source text of blanks alone is treated as absent and the lookup carries on.
  EXPECT_EQ(_resolve_source_svg_from_meta(Json{{"source_svg", "  "}}).second, "parts/sheet_auto_a.svg (sheet_auto scan)");
  // The text is returned trimmed.
  EXPECT_EQ(_resolve_source_svg_from_meta(Json{{"source_svg", " <svg/> "}}), (std::pair<std::string, std::string>{"<svg/>", "meta.source_svg"}));
  // An entry that is no object gives the label none, without reaching the scan that would find a
  // file.
  EXPECT_EQ(_resolve_source_svg_from_meta(5).second, "none");
}

TEST_F(Storage, CombinedEntryIgnoresUnrelatedSheetFiles) {
  write_part("sheet_auto_a.svg", kRectOutline);
  part_persistence::save_parts(std::nullopt,
                               Json::array({Json{{"id", "a"}, {"filename", "sheet_auto_a.svg"}, {"is_sheet", true}}}));
  std::string combined = "<svg viewBox=\"0 0 900 700\"/>";
  // If the stored outline were picked up, the boundary would be 600 by 400 and a third line with
  // the shape would follow. Two lines with 900 by 700 show that the combined sheet's own viewBox
  // was used.
  auto lines = _metadata_header_lines(combined, Json::object(), Json{{"combined", true}, {"source_outline_shapes", Json::array()}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=900.0 H=700.0");
}

// A plain sheet's entry (a saved result gives one with every source unset) names no source:
// no other sheet's file is taken for it and nothing is missing, so nothing is warned. A
// custom sheet whose source is gone is still warned about.
TEST_F(Storage, PlainSheetEntryLooksUpNothingAndWarnsNothing) {
  write_part("sheet_auto_a.svg", kRectOutline);
  part_persistence::save_parts(std::nullopt,
                               Json::array({Json{{"id", "a"}, {"filename", "sheet_auto_a.svg"}, {"is_sheet", true}}}));
  // The sink writes into this stream by reference, so the stream has to outlive the sink's place
  // in the logger.
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The level name comes first in each line, which lets the search for "warning" below catch
  // warnings whatever their message.
  sink->set_pattern("%l %v");
  auto logger = applog::get("views.NestApiView");
  logger->sinks().push_back(sink);
  const std::string sheet = "<svg viewBox=\"0 0 300 200\"/>";
  Json plain = Json::object();
  // The keys are present with null values, which must count the same as naming no source.
  for (const char* k : {"name", "offcut_mode", "bed_reference", "source_viewbox", "source_svg", "source_outline_shapes",
                        "source_part_id", "source_filename"})
    plain[k] = nullptr;
  plain["name"] = "Sheet 1";
  auto lines = _metadata_header_lines(sheet, Json::object(), plain);
  EXPECT_EQ(lines, (std::vector<std::string>{"; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=300.0 H=200.0",
                                             "; TAVOLIN_ORIGIN_ANCHOR X=0.0 Y=200.0"}));
  // This has to be checked before the second call, which logs a warning to the same stream.
  EXPECT_EQ(out.str().find("warning"), std::string::npos) << out.str();
  // Empties the stored parts, so neither the id nor the sheet scan can supply a source for the
  // next call.
  part_persistence::save_parts(std::nullopt, Json::array());
  (void)_metadata_header_lines(sheet, Json::object(), Json{{"source_part_id", "gone"}, {"source_filename", "gone.svg"}});
  // Detaches the sink before the local stream goes out of scope. The checks above are EXPECT, not
  // ASSERT, so a failure still reaches this line.
  logger->sinks().pop_back();
  EXPECT_NE(out.str().find("source SVG text unavailable for custom sheet"), std::string::npos) << out.str();
}

// Values may differ by 0.1 but not by 0.2, and numeric strings are converted. A missing field or a
// value that is no object means no match.
TEST(SameVb, Cases) {
  Json a = {{"x", 0.0}, {"y", 10.0}, {"w", 5}, {"h", 5}};
  EXPECT_TRUE(_same_vb(a, Json{{"x", 0.1}, {"y", "10"}, {"w", 5}, {"h", 5}}));
  EXPECT_FALSE(_same_vb(a, Json{{"x", 0}, {"y", 10.2}, {"w", 5}, {"h", 5}}));
  EXPECT_FALSE(_same_vb(a, Json{{"x", 0}, {"y", 10}, {"w", 5}}));
  EXPECT_FALSE(_same_vb(a, Json::array()));
}

TEST_F(Storage, InjectReplacesOldHeader) {
  // Old header lines are matched regardless of case, leading blanks and line ending. A header name
  // after a G0 move, inside brackets or as part of a longer name such as TAVOLIN_SHEET_SHAPES must
  // stay.
  std::string program =
      "G21\r\n\n; TAVOLIN_SHEET_BOUNDARY X=1\r\n  ;\ttavolin_origin_anchor X=2\n\nG0 X1 ; TAVOLIN_AXIS_BASIS\n"
      "; TAVOLIN_SHEET_SHAPES keep\n; TAVOLIN_SHEET_BOUNDARY_OLD keep\n(; TAVOLIN_SHEET_SHAPE)\nM2\r\n";
  std::string out = _inject_sheet_metadata(program, kRectOutline, Json{{"origin_mode", "viewbox"}}, nullptr);
  // The new header goes in front of G21. Of the two blank lines around the old header one remains,
  // and the CRLF endings of the kept lines are unchanged.
  std::string want =
      "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=600.0 H=400.0\n; TAVOLIN_ORIGIN_ANCHOR X=0.0 Y=400.0\n"
      "; TAVOLIN_SHEET_SHAPE POINTS=0.0,0.0|600.0,0.0|600.0,400.0|0.0,400.0\n"
      "G21\r\n\nG0 X1 ; TAVOLIN_AXIS_BASIS\n; TAVOLIN_SHEET_SHAPES keep\n; TAVOLIN_SHEET_BOUNDARY_OLD keep\n"
      "(; TAVOLIN_SHEET_SHAPE)\nM2\r\n";
  EXPECT_EQ(out, want);
  // Injecting into its own output gives the same text, so repeated runs do not pile up headers.
  EXPECT_EQ(_inject_sheet_metadata(out, kRectOutline, Json{{"origin_mode", "viewbox"}}, nullptr), want);
  // An empty program still gets its header, here with the default size of 1000.
  std::string empty = _inject_sheet_metadata("", "<svg/>", Json{{"origin_mode", "viewbox"}}, nullptr);
  EXPECT_EQ(empty, "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=1000.0 H=1000.0\n; TAVOLIN_ORIGIN_ANCHOR X=0.0 Y=1000.0\n");
}

TEST(Combine, PlacementAndViewbox) {
  std::string s0 = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 600 400\"><rect width=\"1\" height=\"1\"/>tail</svg>";
  std::string local;
  // Of the 20 numbers 14 are 600, a share of 0.70, which is just enough for the second sheet to be
  // taken as drawn in local coordinates.
  for (int i = 0; i < 20; ++i) local += std::to_string(i < 14 ? 600 : 5000) + " ";
  std::string s1 = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"700 0 500 300\"><polygon points=\"" + local + "\"/></svg>";
  Json meta = Json::array({Json{{"source_viewbox", {{"x", 100}, {"y", 50}, {"w", 600}, {"h", 400}}}}, nullptr});
  // Meta entries pair with sheets by their place in the input, so the empty first sheet needs its
  // own null entry.
  auto out = _combine_svg_sheets(Json::array({"", s0, s1}), Json::array({nullptr, meta[0], nullptr}));
  ASSERT_TRUE(out);
  auto root = xml::parse(*out);
  EXPECT_EQ(root->tag, "{http://www.w3.org/2000/svg}svg");
  // The namespace declaration is not kept among the attributes, which leaves viewBox as the single
  // one.
  ASSERT_EQ(root->attrs.size(), 1u);
  // The box joins both placed sheets: x runs from 100 to 700 + 500 = 1200 and y from 0 to 50 + 400
  // = 450, hence 1100 by 450.
  EXPECT_EQ(root->get("viewBox"), "100.0 0.0 1100.0 450.0");
  ASSERT_EQ(root->children.size(), 2u);
  const auto& g0 = *root->children[0];
  EXPECT_EQ(g0.tag, "{http://www.w3.org/2000/svg}g");
  // The index counts the sheets that were kept: this one is second in the input but gets 0, as the
  // empty sheet was skipped.
  EXPECT_EQ(g0.attrs, (std::vector<std::pair<std::string, std::string>>{{"data-sheet-index", "0"},
                                                                          {"transform", "translate(100.0 50.0)"}}));
  EXPECT_EQ(g0.children[0]->tag, "{http://www.w3.org/2000/svg}rect");
  // Text following an element must travel with it when the children move into the group.
  EXPECT_EQ(g0.children[0]->tail, "tail");
  // The second sheet has no meta entry; its shift comes from its own viewBox origin 700,0 because
  // its numbers looked local.
  EXPECT_EQ(root->children[1]->get("transform"), "translate(700.0 0.0)");
  // The output uses the default namespace, with no prefix on the svg tag.
  EXPECT_EQ(out->rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=", 0), 0u);
}

TEST(Combine, DefaultsAndFailures) {
  // When no sheet can be parsed the result is empty, without an exception.
  EXPECT_FALSE(_combine_svg_sheets(Json::array({"", "not xml"}), nullptr));
  auto one = _combine_svg_sheets(Json::array({"<svg viewBox=\"0 0 600 400\"><path d=\"M0 0\"/></svg>"}), nullptr);
  ASSERT_TRUE(one);
  auto root = xml::parse(*one);
  EXPECT_EQ(root->get("viewBox"), "0.0 0.0 600.0 400.0");
  // A sheet already at the origin gets no transform attribute, not a translation by zero.
  EXPECT_FALSE(root->children[0]->has("transform"));
  // Un-namespaced content stays outside the SVG namespace.
  EXPECT_EQ(root->children[0]->children[0]->tag, "path");
  // Offset within 1e-6: no translation.
  auto near = _combine_svg_sheets(Json::array({"<svg viewBox=\"0 0 600 400\"/>"}),
                                  Json::array({Json{{"source_viewbox", {{"x", 0}, {"y", 0.0000005}, {"w", 600}, {"h", 400}}}}}));
  EXPECT_FALSE(xml::parse(*near)->children[0]->has("transform"));
  // x passes the offset test, y does not convert: untranslated.
  auto bad_y = _combine_svg_sheets(Json::array({"<svg viewBox=\"0 0 600 400\"/>"}),
                                   Json::array({Json{{"source_viewbox", {{"x", "12"}, {"y", "abc"}, {"w", 1}, {"h", 1}}}}}));
  EXPECT_FALSE(xml::parse(*bad_y)->children[0]->has("transform"));
  // Here x itself does not convert, and the call throws instead of leaving the sheet untranslated.
  EXPECT_THROW(_combine_svg_sheets(Json::array({"<svg viewBox=\"0 0 600 400\"/>"}),
                                   Json::array({Json{{"source_viewbox", {{"x", "abc"}, {"y", 1}}}}})),
               std::exception);
  // A non-finite translation cannot be converted either.
  EXPECT_THROW(_combine_svg_sheets(Json::array({"<svg viewBox=\"0 0 600 400\"/>"}),
                                   Json::array({Json{{"source_viewbox", {{"x", "nan"}, {"y", 5}}}}})),
               std::exception);
  auto xlink = _combine_svg_sheets(
      Json::array({"<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"><use xlink:href=\"#a\"/></svg>"}),
      nullptr);
  auto xroot = xml::parse(*xlink);
  // A plain pointer into the tree, valid as long as xroot lives.
  auto use = xroot->children[0]->children[0].get();
  // The attribute is looked up by its full namespace, so the check holds whichever prefix the
  // writer chose.
  EXPECT_EQ(use->get("{http://www.w3.org/1999/xlink}href"), "#a");
}

}  // namespace
