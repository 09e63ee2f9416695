// Row layout, the SVG document text and the file written by generate_open_box_svg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "utils/BoxGenerator/BoxGenerator.h"

using namespace box_generator;
namespace fs = std::filesystem;

namespace {

// A closed outline: the first corner is repeated at the end, so a rectangle has five points.
PanelOutline rect(const std::string& name, double w, double h) {
  return {name, {{0, 0}, {w, 0}, {w, h}, {0, h}, {0, 0}}};
}

// Binary mode keeps the bytes as written, so the text can be compared exactly with what render
// returns.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Steps on by one character after a hit, so overlapping matches would count too.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("box_export_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST(Layout, RowsAndDrawingSize) {
  const SvgPanelExporter ex(8, 10);
  // Kept in a named vector because each placement points back into the caller's outlines, as the
  // loop checks. The calls further down pass temporaries, so only coordinates and sizes may be
  // read from their results.
  const std::vector<PanelOutline> five = {rect("a", 100, 50), rect("b", 100, 50),
                                          rect("c", 60, 50), rect("d", 60, 50),
                                          rect("e", 40, 50)};
  const auto [placements, size] = ex._layout(five);
  // Three rows: a, then b and c, then d and e. Row two starts at 10 + 50 + 8 = 68 and c at 10 +
  // 100 + 8 = 118; row three starts at 68 + 50 + 8 = 126.
  const double want[][2] = {{10, 10}, {10, 68}, {118, 68}, {10, 126}, {78, 126}};
  ASSERT_EQ(placements.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(placements[i].outline, &five[i]);
    EXPECT_EQ(placements[i].tx, want[i][0]);
    EXPECT_EQ(placements[i].ty, want[i][1]);
  }
  // The widest row sets the width, 118 + 60 + 10 = 188, and the last one the height, 126 + 50 + 10
  // = 186.
  EXPECT_EQ(size, (Point{188, 186}));

  // Two wide panels are stacked, giving a height of 10 + 10 + 8 + 10 + 10 = 48; with four, the
  // first two share a row and the third starts at 10 + 10 + 8 = 28.
  EXPECT_EQ(ex._layout({rect("a", 100, 10), rect("b", 100, 10)}).second, (Point{120, 48}));
  const auto four = ex._layout({rect("a", 100, 10), rect("b", 100, 10), rect("c", 100, 10),
                                rect("d", 100, 10)});
  EXPECT_EQ(four.first[1].ty, 10);
  EXPECT_EQ(four.first[2].ty, 28);
  // Negative coordinates are moved by the real bounding box.
  const PanelOutline neg{"n", {{-3, -3}, {7, -3}, {7, 7}, {-3, -3}}};
  const auto one = ex._layout({neg});
  // The box starts at -3, so a shift of 13 brings its edge to the margin of 10. Its side is 10,
  // which makes the drawing 30 with both margins.
  EXPECT_EQ(one.first[0].tx, 13);
  EXPECT_EQ(one.first[0].ty, 13);
  EXPECT_EQ(one.second, (Point{30, 30}));
  // Spacing 0: touching, never overlapping.
  const auto touch = SvgPanelExporter(0, 0)._layout({rect("a", 10, 1), rect("b", 1, 1), rect("c", 10, 1)});
  EXPECT_EQ(touch.first[1].tx, 10);
}

TEST(Export, DocumentText) {
  const SvgPanelExporter ex;
  EXPECT_EQ(ex.spacing, 8.0);
  EXPECT_EQ(ex.margin, 10.0);
  // The panel's shift is already added to the points, so (0, 0) is written as 10.0,10.0. Sizes in
  // mm have three decimals, while viewBox and points use the shorter number form.
  EXPECT_EQ(ex.render({rect("bottom", 100, 50)}),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<svg baseProfile=\"full\" height=\"70.000mm\" version=\"1.1\" "
            "viewBox=\"0,0,120.0,70.0\" width=\"120.000mm\" xmlns=\"http://www.w3.org/2000/svg\" "
            "xmlns:ev=\"http://www.w3.org/2001/xml-events\" "
            "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs /><g data-part=\"bottom\" "
            "id=\"bottom\"><polyline fill=\"rgba(59,130,246,0.12)\" points=\"10.0,10.0 110.0,10.0 "
            "110.0,60.0 10.0,60.0 10.0,10.0\" stroke=\"#60a5fa\" stroke-linejoin=\"round\" "
            "stroke-width=\"1.0\" /></g></svg>");
  // Every significant digit in points; names escaped as attribute text.
  const std::string doc =
      SvgPanelExporter(0, 0).render({{"a&<\">\r\n\t", {{0, 0}, {0.1 + 0.2, 1e-05}, {1e16, 0}}}});
  // Zero margin and spacing leave the coordinates unshifted, so their digits reach the text
  // unchanged.
  EXPECT_THAT(doc, testing::HasSubstr("points=\"0.0,0.0 0.30000000000000004,1e-05 1e+16,0.0\""));
  // Line breaks and tabs are written as character references, because an XML parser would turn
  // them into spaces inside an attribute.
  EXPECT_THAT(doc, testing::HasSubstr("data-part=\"a&amp;&lt;&quot;&gt;&#13;&#10;&#09;\""));
}

TEST(Export, RefusesBadInputBeforeTouchingFiles) {
  try {
    SvgPanelExporter().render({});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No outlines to export");
  }
  EXPECT_THROW(PanelOutline{}.bbox(), ValueError);
  // Non-finite settings are refused by the constructor, before there is anything to lay out.
  EXPECT_THROW(SvgPanelExporter(std::nan(""), 10), ValueError);
  EXPECT_THROW(SvgPanelExporter(8, std::numeric_limits<double>::infinity()), ValueError);
}

TEST_F(TempDir, ExportCreatesFoldersAndReturnsThePath) {
  const fs::path out = dir_ / "a" / "b" / "box.svg";
  EXPECT_THROW(SvgPanelExporter().export_({}, out), ValueError);
  // The refusal must come before any folder is made, so not even the first missing level may
  // exist.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(SvgPanelExporter().export_({rect("r", 1, 1)}, out), out);
  EXPECT_EQ(slurp(out), SvgPanelExporter().render({rect("r", 1, 1)}));
  // A file where a folder should be: the system's error reaches the caller.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(SvgPanelExporter().export_({rect("r", 1, 1)}, dir_ / "file" / "box.svg"),
               fs::filesystem_error);
}

TEST_F(TempDir, GeneratedBox) {
  const fs::path out = dir_ / "nested" / "open_box.svg";
  EXPECT_EQ(generate_open_box_svg(out, 100, 50, 40, 2, 1, 1, 3), out);
  const std::string doc = slurp(out);
  EXPECT_THAT(doc, testing::HasSubstr("height=\"124.000mm\""));
  EXPECT_THAT(doc, testing::HasSubstr("width=\"254.000mm\""));
  EXPECT_EQ(count_of(doc, "<polyline "), 5u);
  // Panel point counts, in panel order.
  const size_t counts[] = {30, 22, 22, 20, 20};
  const char* names[] = {"bottom", "side_x_1", "side_x_2", "side_y_1", "side_y_2"};
  size_t pos = 0;
  for (size_t i = 0; i < 5; ++i) {
    const std::string name = names[i];
    // The search goes on from the previous panel's position, so this also checks that the panels
    // are written in the order of `names`.
    pos = doc.find("<g data-part=\"" + name + "\" id=\"" + name + "\">", pos);
    ASSERT_NE(pos, std::string::npos) << name;
    // The 8 is the length of points=" and leads to the first coordinate.
    const size_t p0 = doc.find("points=\"", pos) + 8;
    const std::string pts = doc.substr(p0, doc.find('"', p0) - p0);
    // Points are separated by single spaces, so there is one more point than there are spaces.
    EXPECT_EQ(count_of(pts, " ") + 1, counts[i]) << name;
  }
  // Spacing as the part import passes it.
  generate_open_box_svg(out, 100, 50, 40, 2, 1, 1, 3, 10.0, 10.0);
  const std::string wide = slurp(out);
  // A wider gap gives a narrower drawing, 242 instead of 254, and a taller one, 176 instead of
  // 124: the spacing also decides how panels are shared out among the rows.
  EXPECT_THAT(wide, testing::HasSubstr("width=\"242.000mm\""));
  EXPECT_THAT(wide, testing::HasSubstr("height=\"176.000mm\""));
}

TEST_F(TempDir, InvalidBoxLeavesNothingBehind) {
  const fs::path out = dir_ / "never" / "box.svg";
  // NaN compares false with everything, so it gets the "> 0" message only if the check asks for x
  // > 0 and does not look for x <= 0. 1e308 is itself finite, but two of them added pass the
  // largest double, about 1.8e308.
  const std::tuple<double, double, int64_t, const char*> cases[] = {
      {0, 3, 1, "x, y, h must be > 0"},
      {10, 0, 1, "t (material thickness) must be > 0"},
      {10, 3, 0, "xn, yn, hn must be >= 1"},
      {10, 3, 1001, "xn, yn, hn must be <= 1000"},
      {std::nan(""), 3, 1, "x, y, h must be > 0"},
      {1e308, 1e308, 1, "Drawing is too large"},
  };
  for (const auto& [x, t, xn, msg] : cases) {
    try {
      generate_open_box_svg(out, x, 10, 10, xn, 1, 1, t);
      // Reached only when the call did not throw; unlike FAIL, it lets the remaining cases run.
      ADD_FAILURE() << msg;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}
