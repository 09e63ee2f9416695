// Bitmaps as parts: tracing into SVG part files and the pixel bounds of the content.
#include <gtest/gtest.h>
#include <zlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/regex.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/part_files.h"

using dxf_processor::DXFProcessor;
using dxf_processor::Extents;
using part_files::TempDir;

namespace {

// cv::Mat takes rows before columns, so the height goes first. Three channels mean no alpha, so
// the bounds tests that use this helper are judged on grey.
cv::Mat white(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(255, 255, 255)); }

// The extension given to imencode selects the PNG codec, and a four-channel matrix keeps its
// alpha. The image lands in the temporary folder, so it counts towards t.count().
std::string png(const TempDir& t, const std::string& name, const cv::Mat& m) {
  std::vector<uchar> buf;
  cv::imencode(".png", m, buf);
  return t.write(name, std::string(buf.begin(), buf.end()));
}

// Outline paths of a traced part file: (subpath count, whether any curve) per path element.
std::vector<size_t> subpaths_per_outline(const std::string& doc) {
  // The match needs the class attribute directly after d, so a path written in another attribute
  // order would show up here as a missing outline.
  static const re::Regex d_re(R"re(<path d="([^"]*)" class="op-outer op-preview-outer")re");
  std::vector<size_t> out;
  for (const auto& m : d_re.finditer(doc)) {
    std::string d = m.group(1);
    // A capital M opens each subpath, so a solid shape gives 1 and a shape with one hole gives 2.
    out.push_back(static_cast<size_t>(std::count(d.begin(), d.end(), 'M')));
  }
  return out;
}

// A palette PNG (bit depth 8), optionally with a transparency chunk.
std::string palette_png(int w, int h, const std::vector<std::array<uint8_t, 3>>& palette,
                        const std::vector<uint8_t>& indices, const std::vector<uint8_t>& trns) {
  // Builds one PNG chunk: length, four-letter type, data, checksum.
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    auto be32 = [&](uint32_t v) {
      // PNG integers are big-endian, so the bytes are shifted out by hand to be independent of the
      // host: 260 becomes 00 00 01 04.
      for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
    };
    // The length covers the data alone, while the checksum below also covers the type. Mixing the
    // two up makes the chunk unreadable.
    be32(static_cast<uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return out;
  };
  std::string ihdr;
  for (uint32_t v : {uint32_t(w), uint32_t(h)})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  // The explicit length is needed because the literal holds zero bytes and would otherwise end
  // after two. The five bytes are bit depth 8, colour type 3 (palette), then compression, filter
  // and interlace, each 0.
  ihdr += std::string("\x08\x03\x00\x00\x00", 5);
  std::string plte;
  for (const auto& c : palette) plte += std::string(reinterpret_cast<const char*>(c.data()), 3);
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // Each PNG row starts with its filter type, 0 for unfiltered, so the raw data is h * (w + 1)
    // bytes: 15 for a 4 x 3 image.
    raw += '\0';
    // The caller must pass at least w * h indices, row by row, or these iterators run past the
    // end.
    raw += std::string(indices.begin() + y * w, indices.begin() + (y + 1) * w);
  }
  // compressBound gives the worst-case size. compress then stores the real size in len, and the
  // resize cuts off the unused tail before it reaches the IDAT chunk.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  z.resize(len);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += chunk("IHDR", ihdr) + chunk("PLTE", plte);
  // PNG wants tRNS after PLTE and before IDAT. It may list fewer entries than the palette, and the
  // rest count as opaque: {0} hides index 0 and leaves index 1 solid.
  if (!trns.empty()) out += chunk("tRNS", std::string(trns.begin(), trns.end()));
  return out + chunk("IDAT", z) + chunk("IEND", "");
}

}  // namespace

// ------------------------------------------------------------------ enclosed holes

TEST(FillEnclosedHoles, RatioOfEnclosedWhiteToInk) {
  // The bitmap is taken by value, so the fill works on a copy and the caller's original stays
  // available for comparison.
  auto run = [](trace::Bitmap b) {
    bool applied = DXFProcessor::_fill_enclosed_holes(b);
    return std::pair{applied, b};
  };
  auto ink = [](const trace::Bitmap& b) { return std::count(b.ink.begin(), b.ink.end(), 1); };
  // a 1-pixel frame on the border: every corner is black, 100 enclosed against 44 ink
  trace::Bitmap frame(12, 12);
  // The ink is 4 * 12 - 4 = 44 pixels and the inside 10 * 10 = 100, a ratio of about 2.27, so the
  // fill turns all 144 pixels to ink.
  for (int i = 0; i < 12; ++i) frame.at(i, 0) = frame.at(i, 11) = frame.at(0, i) = frame.at(11, i) = 1;
  auto [f_applied, f] = run(frame);
  EXPECT_TRUE(f_applied);
  EXPECT_EQ(ink(f), 144);
  // a ring whose hole is small against its ink stays a ring: 16 against 20
  trace::Bitmap ring(8, 8);
  // The ring leaves a one-pixel white margin that is reachable from the corners. Its 4 x 4 inside
  // is 16 pixels against 20 of ink, a ratio of 0.8.
  for (int i = 1; i < 7; ++i) ring.at(i, 1) = ring.at(i, 6) = ring.at(1, i) = ring.at(6, i) = 1;
  auto [r_applied, r] = run(ring);
  EXPECT_FALSE(r_applied);
  EXPECT_EQ(r.ink, ring.ink);
  // exactly 2.0 fills: W B W W W W B W
  trace::Bitmap exact(8, 1);
  // Four enclosed pixels (x 2 to 5) against two of ink sit right on the limit, which pins the
  // comparison as inclusive. The outer pixels stay white, hence 6.
  exact.at(1, 0) = exact.at(6, 0) = 1;
  auto [e_applied, e] = run(exact);
  EXPECT_TRUE(e_applied);
  EXPECT_EQ(ink(e), 6);
  // white touching the top edge but walled off from every white corner is enclosed
  trace::Bitmap cup(20, 10);
  // The walls and floor make 34 ink pixels around 14 * 9 = 126 white ones, about 3.7 to 1. Being
  // open at the image edge does not make white count as outside. Being reachable from a white
  // corner does.
  for (int y = 0; y < 10; ++y) cup.at(2, y) = cup.at(17, y) = 1;
  for (int x = 2; x <= 17; ++x) cup.at(x, 9) = 1;
  auto [c_applied, c] = run(cup);
  EXPECT_TRUE(c_applied);
  EXPECT_EQ(c.at(8, 0), 1);
  EXPECT_EQ(c.at(0, 0), 0);
  EXPECT_FALSE(run(trace::Bitmap(5, 5)).first);  // all white: the first corner reaches everything
}

TEST(CountPts, NumbersAsThePatternFindsThem) {
  struct Case {
    const char* text;
    size_t n;
  } cases[] = {{"", 0}, {"abc", 0}, {"M 1 2 L -3.5 +.25", 4}, {"1.5e-3", 2}, {"1.2.3", 2},
               {"+-1", 1}, {"7.", 1}, {"<svg width=\"640\" height=\"480\">", 2}};
  for (const auto& c : cases) EXPECT_EQ(DXFProcessor::_count_pts(c.text), c.n) << c.text;
}

// ------------------------------------------------------------------ tracing

TEST(ConvertBitmap, ThinCircleOutlineBecomesOneSolidDisc) {
  TempDir t;
  cv::Mat m = white(200, 200);
  // The white inside the line is roughly 14,900 pixels against some 880 of ink, far above the fill
  // ratio, so the outline has a single subpath instead of an outer and an inner one.
  cv::circle(m, {100, 100}, 70, cv::Scalar(0, 0, 0), 2);
  std::string img = png(t, "outline.png", m), out = t.path("outline.svg");
  EXPECT_EQ(DXFProcessor::convert_bitmap_to_svg(img, out), out);
  std::string doc = part_files::read(out);
  EXPECT_EQ(subpaths_per_outline(doc), (std::vector<size_t>{1})) << doc;
  EXPECT_NE(doc.find(" C"), std::string::npos);  // a circle keeps its curves
  EXPECT_EQ(t.count(), 2u);                       // the image and the part file: nothing else
}

TEST(ConvertBitmap, ThickRingKeepsItsHole) {
  TempDir t;
  cv::Mat m = white(200, 200);
  // A thickness of 40 around radius 60 inks the band from 40 to 80. The hole is about a third of
  // that ink, well below the ratio of 2, so it must survive as a second subpath.
  cv::circle(m, {100, 100}, 60, cv::Scalar(0, 0, 0), 40);
  std::string out = t.path("ring.svg");
  DXFProcessor::convert_bitmap_to_svg(png(t, "ring.png", m), out);
  EXPECT_EQ(subpaths_per_outline(part_files::read(out)), (std::vector<size_t>{2}));
}

TEST(ConvertBitmap, AllWhiteTracesNothingAndAFramedDrawingIsFilled) {
  TempDir t;
  std::string out = t.path("w.svg");
  // An image without ink is not an error: the part file is still written, with the pixel size as
  // its viewBox and no path.
  DXFProcessor::convert_bitmap_to_svg(png(t, "w.png", white(50, 40)), out);
  std::string doc = part_files::read(out);
  EXPECT_TRUE(subpaths_per_outline(doc).empty());
  EXPECT_NE(doc.find("width=\"100%\" height=\"100%\" viewBox=\"0 0 50 40\""), std::string::npos) << doc;

  cv::Mat framed = white(120, 100);
  cv::rectangle(framed, {0, 0}, {119, 99}, cv::Scalar(0, 0, 0), 3);
  cv::circle(framed, {60, 50}, 20, cv::Scalar(0, 0, 0), 2);
  // The output path is reused, so the check below also relies on the earlier document being
  // replaced.
  DXFProcessor::convert_bitmap_to_svg(png(t, "f.png", framed), out);
  // corners black: every white pixel is enclosed and outweighs the ink, so all is one block
  auto outlines = subpaths_per_outline(part_files::read(out));
  EXPECT_EQ(outlines, (std::vector<size_t>{1}));
}

TEST(ConvertBitmap, TransparentLogoIsItsShapeNotItsCanvas) {
  TempDir t;
  cv::Mat m(100, 160, CV_8UC4, cv::Scalar(0, 0, 0, 0));  // black, but transparent
  cv::rectangle(m, {40, 30}, {79, 59}, cv::Scalar(0, 0, 0, 255), cv::FILLED);
  std::string out = t.path("logo.svg");
  DXFProcessor::convert_bitmap_to_svg(png(t, "logo.png", m), out);
  std::string doc = part_files::read(out);
  ASSERT_EQ(subpaths_per_outline(doc), (std::vector<size_t>{1})) << doc;
  // A path starting at x 0 would mean that the canvas edge was traced. The corners below read 80
  // and 60 because the rectangle's last pixels, 79 and 59, are included and the outline runs along
  // their far edges.
  EXPECT_EQ(doc.find("M0 "), std::string::npos);
  for (const char* corner : {"40 30", "80 30", "80 60", "40 60"}) EXPECT_NE(doc.find(corner), std::string::npos) << corner;
}

TEST(ConvertBitmap, GoldenTextOfASmallDrawing) {
  TempDir t;
  cv::Mat m = white(12, 10);
  // Pixels 2 to 9 by 2 to 7 give an outline from 2 to 10 by 2 to 8. The whole text is compared,
  // including the starting point halfway along the bottom edge, so a change in formatting fails
  // here too.
  cv::rectangle(m, {2, 2}, {9, 7}, cv::Scalar(0, 0, 0), cv::FILLED);
  std::string out = t.path("g.svg");
  DXFProcessor::convert_bitmap_to_svg(png(t, "g.png", m), out);
  EXPECT_EQ(part_files::read(out),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"100%\" "
            "viewBox=\"0 0 12 10\">\n"
            "<path d=\"M6 8 L2 8 L2 2 L10 2 L10 8 Z\" class=\"op-outer op-preview-outer\" fill=\"#60a5fa\" "
            "style=\"fill:#60a5fa !important; fill-opacity: 0.08 !important;\" fill-rule=\"evenodd\"/>\n"
            "</svg>\n");
}

// Covers a missing file, a file that does not decode, and a readable image with a rejected mode.
// The two files counted at the end are bad.png and c.png, the test's own inputs.
TEST(ConvertBitmap, FailuresRaiseAndWriteNothing) {
  TempDir t;
  std::string out = t.path("x.svg");
  EXPECT_THROW(DXFProcessor::convert_bitmap_to_svg(t.path("missing.png"), out), std::exception);
  EXPECT_THROW(DXFProcessor::convert_bitmap_to_svg(t.write("bad.png", "not an image"), out), std::exception);
  EXPECT_THROW(DXFProcessor::convert_bitmap_to_svg(png(t, "c.png", white(8, 8)), out, "color"), ValueError);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(t.count(), 2u);
}

// ------------------------------------------------------------------ content bounds

TEST(BitmapBounds, ContentByGreyOrByAlpha) {
  TempDir t;
  cv::Mat dot = white(30, 20);
  // at() takes row then column, so this is the pixel at x 4, y 7. The expected bounds end one past
  // it, at 5 and 8.
  dot.at<cv::Vec3b>(7, 4) = {0, 0, 0};
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(png(t, "dot.png", dot)), (Extents{4, 7, 5, 8}));

  // Grey 245 is background and 244 is content. An image with no content reports its full size
  // rather than an empty box.
  cv::Mat grey(20, 30, CV_8UC1, cv::Scalar(245));
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(png(t, "g245.png", grey)), (Extents{0, 0, 30, 20}));
  grey.at<uchar>(3, 10) = 244;
  grey.at<uchar>(12, 20) = 244;
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(png(t, "g244.png", grey)), (Extents{10, 3, 21, 13}));

  cv::Mat clear(20, 30, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(png(t, "clear.png", clear)), (Extents{0, 0, 30, 20}));
  // Alpha 10 is still background and 11 is content, whatever the colour, so the white pixel at x
  // 25, y 15 alone sets the bounds.
  clear.at<cv::Vec4b>(2, 3) = {0, 0, 0, 10};
  clear.at<cv::Vec4b>(15, 25) = {255, 255, 255, 11};
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(png(t, "a11.png", clear)), (Extents{25, 15, 26, 16}));
  // an opaque white background counts when the image has an alpha channel
  cv::Mat opaque(20, 30, CV_8UC4, cv::Scalar(255, 255, 255, 255));
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(png(t, "opaque.png", opaque)), (Extents{0, 0, 30, 20}));
  EXPECT_THROW(DXFProcessor::get_bitmap_content_bbox_px(t.write("bad.png", "nope")), std::exception);
}

TEST(BitmapBounds, PaletteImagesWithAndWithoutTransparency) {
  TempDir t;
  // 4 x 3, index 1 (black) at (1, 1) and (2, 1); index 0 is white
  std::vector<uint8_t> idx(12, 0);
  // Rows are stored one after another, so (1, 1) is index 1 * 4 + 1 = 5 and (2, 1) is 6. With
  // exclusive ends the bounds are 1, 1, 3, 2.
  idx[5] = idx[6] = 1;
  std::vector<std::array<uint8_t, 3>> pal = {{{255, 255, 255}}, {{0, 0, 0}}};
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(t.write("p.png", palette_png(4, 3, pal, idx, {}))),
            (Extents{1, 1, 3, 2}));
  // white declared transparent (alpha 0), black opaque: judged on alpha
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(t.write("pt.png", palette_png(4, 3, pal, idx, {0}))),
            (Extents{1, 1, 3, 2}));
  // both colours opaque by the chunk: the white background is content too
  EXPECT_EQ(DXFProcessor::get_bitmap_content_bbox_px(t.write("po.png", palette_png(4, 3, pal, idx, {255, 255}))),
            (Extents{0, 0, 4, 3}));
}
