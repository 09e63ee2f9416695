// Previews kept by file content: the same bytes as drawing afresh, a new drawing whenever
// the file or the cut layer setting changes (also when size and time stay the same), one
// outline merge for an import's sizes and preview, and a bounded store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "part_files.h"
#include "platform/dxf/dxf_fixtures.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/preview_cache.h"

using namespace dxf_fixture;
using dxf_processor::DXFProcessor;
namespace cache = dxf_processor::preview_cache;

namespace {

const Json kDefaults = Json::object();

// A plate of w x 20 with a hole on CUT and a line on ENGRAVE.
std::string plate(double w) {
  return drawing({rect(0, 0, w, 20, "CUT"), circle(w / 2, 10, 4, "CUT"), line(2, 2, w - 2, 2, "ENGRAVE")});
}

// The file's modification time put back after a rewrite, as a copy that keeps times would.
void set_mtime(const std::string& path, const struct timespec& t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

class PreviewCache : public ::testing::Test {
 protected:
  void SetUp() override {
    cache::clear();
    cache::set_capacity(64u << 20);
  }
  void TearDown() override {
    cache::clear();
    cache::set_capacity(64u << 20);
  }
  part_files::TempDir dir;
};

}  // namespace

TEST_F(PreviewCache, SameBytesAsDrawnAfreshAndRedrawnWhenTheFileChanges) {
  const std::string path = dir.write("a.dxf", plate(40));
  const std::string first = DXFProcessor::generate_preview_svg(path, kDefaults);
  EXPECT_NE(first.find("op-preview-outer"), std::string::npos);
  EXPECT_EQ(cache::stats().misses, 1u);
  EXPECT_EQ(DXFProcessor::generate_preview_svg(path, kDefaults), first);
  EXPECT_EQ(cache::stats().hits, 1u);

  // Same length, same modification time, other geometry: drawn again.
  const auto t = mtime_of(path);
  dir.write("a.dxf", plate(50));
  ASSERT_EQ(part_files::read(path).size(), plate(40).size());
  set_mtime(path, t);
  const std::string second = DXFProcessor::generate_preview_svg(path, kDefaults);
  EXPECT_NE(second, first);
  cache::clear();
  EXPECT_EQ(DXFProcessor::generate_preview_svg(path, kDefaults), second);  // what a fresh drawing gives

  // The same bytes under another name are another file (error texts name the path).
  const std::string copy = dir.write("b.dxf", plate(50));
  EXPECT_EQ(DXFProcessor::generate_preview_svg(copy, kDefaults), second);
  EXPECT_EQ(cache::stats().hits, 0u);
}

TEST_F(PreviewCache, TheCutLayerSettingIsPartOfTheKey) {
  const std::string path = dir.write("a.dxf", plate(40));
  const std::string by_default = DXFProcessor::generate_preview_svg(path, kDefaults);
  const Json engrave_cuts = {{"general_settings", {{"layer_mapping_cut", "ENGRAVE"}}}};
  const std::string other = DXFProcessor::generate_preview_svg(path, engrave_cuts);
  EXPECT_NE(other, by_default);
  EXPECT_NE(other.find("data-layer=\"CUT\" fill=\"none\""), std::string::npos);  // CUT no longer cuts
  // Settings that leave the cut role alone find the kept drawing; malformed ones fail as ever.
  EXPECT_EQ(DXFProcessor::generate_preview_svg(path, {{"general_settings", {{"units", "in"}}}}), by_default);
  const std::string bad = DXFProcessor::generate_preview_svg(path, Json::array());
  EXPECT_NE(bad.find("Preview error: settings are not an object"), std::string::npos);
  const std::string bad_general = DXFProcessor::generate_preview_svg(path, {{"general_settings", 1}});
  EXPECT_NE(bad_general.find("Preview error: general_settings is not an object"), std::string::npos);
  EXPECT_EQ(DXFProcessor::_cut_role_key({{"general_settings", {{"layer_mapping_cut", ""}}}}),
            DXFProcessor::_cut_role_key({{"general_settings", {{"layer_mapping_cut", nullptr}}}}));
  EXPECT_NE(DXFProcessor::_cut_role_key({{"general_settings", {{"layer_mapping_cut", 1}}}}),
            DXFProcessor::_cut_role_key({{"general_settings", {{"layer_mapping_cut", nullptr}}}}));
}

TEST_F(PreviewCache, ImportMeasuresOnceAndThePageFindsThePreview) {
  const std::string path = dir.write("a.dxf", plate(40));
  dxf_processor::DxfPartMeasure m = DXFProcessor::measure_dxf_part(path, kDefaults);
  dxf::Document doc = dxf::Document::readfile(path);
  EXPECT_EQ(m.subparts, DXFProcessor::get_largest_subpart_size_from_dxf(doc, kDefaults));
  EXPECT_EQ(m.subparts.subpart_count, 1);
  // the validation of the same read, as validate_dxf gives it for the file
  EXPECT_EQ(m.validation.to_json(), DXFProcessor::validate_dxf(path, kDefaults).to_json());
  EXPECT_TRUE(m.validation.success);
  const std::string engraved = dir.write("engraved.dxf", drawing({line(0, 0, 5, 5, "ENGRAVE"), circle(0, 0, 1, "ENGRAVE")}));
  const dxf_processor::ValidationResult none = DXFProcessor::measure_dxf_part(engraved, kDefaults).validation;
  EXPECT_EQ(none.to_json(), DXFProcessor::validate_dxf(engraved, kDefaults).to_json());
  EXPECT_FALSE(none.success);
  const auto before = cache::stats();
  EXPECT_EQ(DXFProcessor::generate_preview_svg(path, kDefaults), m.preview);
  EXPECT_EQ(cache::stats().hits, before.hits + 1);
  cache::clear();
  EXPECT_EQ(DXFProcessor::generate_preview_svg(path, kDefaults), m.preview);

  // Failures reach the caller as they did from Document::readfile.
  EXPECT_THROW(DXFProcessor::measure_dxf_part(dir.path("missing.dxf"), kDefaults), dxf::DXFError);
  dir.write("blank.dxf", " \n");
  try {
    DXFProcessor::measure_dxf_part(dir.path("blank.dxf"), kDefaults);
    FAIL();
  } catch (const dxf::DXFError& e) {
    EXPECT_EQ(std::string(e.what()), "file '" + dir.path("blank.dxf") + "' is empty");
  }
}

TEST_F(PreviewCache, FailuresKeepTheirDocuments) {
  const std::string missing = DXFProcessor::generate_preview_svg(dir.path("none.dxf"), kDefaults);
  EXPECT_EQ(missing, "<svg xmlns=\"http://www.w3.org/2000/svg\"><text y=\"20\">Preview error: cannot open file '" +
                         dir.path("none.dxf") + "'</text></svg>");
  const std::string blank = dir.write("blank.dxf", "");
  EXPECT_NE(DXFProcessor::generate_preview_svg(blank, kDefaults).find("is empty"), std::string::npos);
  std::filesystem::create_directories(dir.path("folder.svg"));
  EXPECT_NE(DXFProcessor::generate_preview_svg_from_svg(dir.path("folder.svg")).find("Preview error: "),
            std::string::npos);
  const std::string empty = dir.write("empty_drawing.dxf", drawing({}));
  const std::string drawn = DXFProcessor::generate_preview_svg(empty, kDefaults);
  EXPECT_NE(drawn.find("Empty DXF"), std::string::npos);
  EXPECT_EQ(DXFProcessor::generate_preview_svg(empty, kDefaults), drawn);
}

TEST_F(PreviewCache, SvgPreviewsFollowTheFile) {
  const std::string path = dir.write("p.svg", "<svg viewBox=\"0 0 10 10\"><rect width=\"3\" height=\"3\"/></svg>");
  const std::string first = DXFProcessor::generate_preview_svg_from_svg(path);
  EXPECT_NE(first.find("-1.0000 -1.0000 12.0000 12.0000"), std::string::npos);
  EXPECT_EQ(DXFProcessor::generate_preview_svg_from_svg(path), first);
  EXPECT_EQ(cache::stats().hits, 1u);
  dir.write("p.svg", "<svg viewBox=\"0 0 20 10\"><rect width=\"3\" height=\"3\"/></svg>");
  EXPECT_NE(DXFProcessor::generate_preview_svg_from_svg(path).find("-1.0000 -1.0000 22.0000 12.0000"),
            std::string::npos);
}

TEST_F(PreviewCache, BoundedInBytes) {
  const std::string one = DXFProcessor::generate_preview_svg(dir.write("0.dxf", plate(40)), kDefaults);
  cache::set_capacity(8 * (one.size() + 600));
  for (int i = 1; i < 40; ++i) DXFProcessor::generate_preview_svg(dir.write(std::to_string(i) + ".dxf", plate(40 + i)), kDefaults);
  const auto s = cache::stats();
  EXPECT_LE(s.bytes, 8 * (one.size() + 600));
  EXPECT_GT(s.entries, 0u);
  EXPECT_LT(s.entries, 40u);
  // A result above an eighth of the budget is not kept at all.
  cache::set_capacity(one.size());
  cache::clear();
  DXFProcessor::generate_preview_svg(dir.path("0.dxf"), kDefaults);
  EXPECT_EQ(cache::stats().entries, 0u);
}

TEST_F(PreviewCache, ManyThreadsAtOnce) {
  std::vector<std::string> paths, want;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(dir.write(std::to_string(i) + ".dxf", plate(30 + i)));
    want.push_back(DXFProcessor::generate_preview_svg(paths.back(), kDefaults));
  }
  cache::set_capacity(3 * (want[0].size() + 600));  // evictions while the threads run
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 60; ++k) {
        size_t i = static_cast<size_t>((k + t) % 6);
        if (DXFProcessor::generate_preview_svg(paths[i], kDefaults) != want[i]) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An import keeps its outlines as points: its preview and sizes are those the pages and the
// sub-part measure make from paths, on seeded drawings of lines, arcs, circles, polylines
// with bulges and ellipses over several layers (rings, open chains, holes, islands).
TEST_F(PreviewCache, AnImportMeasuresAsThePagesDraw) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> at(-50, 50), size(0.5, 20);
  const std::vector<std::string> layers = {"CUT", "ENGRAVE", "0", "Outline_2"};
  int several = 0;
  for (int round = 0; round < 25; ++round) {
    std::vector<Pairs> ents;
    const int n = 5 + round * 3;
    for (int i = 0; i < n; ++i) {
      const std::string& layer = layers[(i + round) % layers.size()];
      const double x = std::round(at(rng)), y = std::round(at(rng)), s = size(rng);
      switch ((i * 7 + round) % 6) {
        case 0: ents.push_back(rect(x, y, s, s / 2, layer)); break;
        case 1: ents.push_back(circle(x, y, s / 3, layer)); break;
        case 2: ents.push_back(arc(x, y, s, 15.0 * i, 200.0 + i, layer)); break;
        case 3: ents.push_back(lwpolyline({{x, y, 0.4}, {x + s, y, 0}, {x + s, y + s, -0.7}}, i % 2 == 0, layer)); break;
        case 4:
          for (const auto& l : {line(x, y, x + 3, y, layer), line(x + 3, y, x + 3, y + 3, layer), line(x + 3, y + 3, x, y, layer)})
            ents.push_back(l);
          break;
        default:
          ents.push_back({{0, "ELLIPSE"}, {8, layer}, {10, v(x)}, {20, v(y)}, {11, v(s)}, {21, v(s / 3)}, {40, "0.4"},
                          {41, "0"}, {42, v(1 + i % 5)}});
      }
    }
    const std::string path = dir.write("part" + std::to_string(round) + ".dxf", drawing(ents));
    cache::clear();
    const dxf_processor::DxfPartMeasure m = DXFProcessor::measure_dxf_part(path, kDefaults);
    cache::clear();
    EXPECT_EQ(m.preview.rfind("<svg baseProfile", 0), 0u) << m.preview.substr(0, 200);
    EXPECT_EQ(m.preview, DXFProcessor::generate_preview_svg(path, kDefaults)) << "round " << round;
    several += m.subparts.subpart_count > 1;
    const dxf::Document doc = dxf::Document::readfile(path);
    EXPECT_EQ(m.subparts, DXFProcessor::get_largest_subpart_size_from_dxf(doc, kDefaults)) << "round " << round;
  }
  EXPECT_GT(several, 10);
}
