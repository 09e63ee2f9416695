// The sheet preview's vision steps on a 1500 x 1000 bed photo: the colour-similarity mask
// (with marker suppression) and the mask-to-SVG trace of the mask it wrote. Reports
// milliseconds per call and the process's peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/remnants/masks/mask_pipeline.h"
#include "utils/remnants/tracing/svg_tracing.h"

namespace fs = std::filesystem;

namespace {

// Linux gives ru_maxrss in kilobytes, so 204800 becomes 200 MB. It is the whole process's
// high-water mark and never falls, so a benchmark's figure includes the peaks of those run before
// it.
double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

// The folder and photo are made on the first call and shared by later ones. The process id in the
// name keeps runs at the same time apart, and main deletes the folder at the end.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tv_bench_remnants_" + std::to_string(::getpid()));
    fs::create_directories(d);
    // A light bed with sheets and offcuts of a dark board, some with cut-outs, and noise.
    cv::Mat photo(1000, 1500, CV_8UC3, cv::Scalar(205, 210, 215));
    // A fixed seed gives the same noise on each run, so timings compare like with like.
    cv::RNG rng(7);
    for (int i = 0; i < 12; ++i) {
      // Four columns and three rows that neither overlap nor leave the photo: i = 11 starts at
      // (1120, 680), measures 315 x 253 and ends at (1435, 933).
      const cv::Rect r(40 + (i % 4) * 360, 40 + (i / 4) * 320, 260 + i * 5, 220 + i * 3);
      cv::rectangle(photo, r, cv::Scalar(60, 90, 130), -1);
      // Boards 0, 3, 6 and 9 get a bed-coloured disc in the middle; thickness -1 fills it.
      if (i % 3 == 0) cv::circle(photo, (r.tl() + r.br()) / 2, 50, cv::Scalar(205, 210, 215), -1);
    }
    cv::Mat noise(photo.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 6);
    photo += noise;
    cv::imwrite((d / "photo.png").string(), photo);
    return d;
  }();
  return dir;
}

remnants::ColorMaskParams mask_params() {
  const fs::path d = work_dir();
  remnants::ColorMaskParams p;
  p.image_path = (d / "photo.png").string();
  p.out_mask_path = (d / "mask.png").string();
  p.out_debug_dir = (d / "debug").string();
  p.out_summary_json = (d / "mask.json").string();
  // (100, 100) lies on the first board, about 86 px from the centre of its 50 px cut-out, so the
  // seed patch holds board colour only.
  p.seed_x = 100;
  p.seed_y = 100;
  p.seed_radius_px = 6;
  p.color_distance_threshold = 18.0;
  p.min_component_area_px = 200;
  return p;
}

void BM_ColorSimilarityMask(benchmark::State& state) {
  // Built before the loop, so drawing and saving the photo on first use is not timed.
  const auto p = mask_params();
  for (auto _ : state) benchmark::DoNotOptimize(remnants::prepare_color_similarity_mask(p));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ColorSimilarityMask)->Unit(benchmark::kMillisecond);

// The same without the marker suppression, to show what the marker detection costs.
void BM_ColorSimilarityMaskNoMarkers(benchmark::State& state) {
  auto p = mask_params();
  p.exclude_aruco_marker_region = false;
  for (auto _ : state) benchmark::DoNotOptimize(remnants::prepare_color_similarity_mask(p));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ColorSimilarityMaskNoMarkers)->Unit(benchmark::kMillisecond);

void BM_MaskToSvg(benchmark::State& state) {
  auto mp = mask_params();
  mp.exclude_aruco_marker_region = false;
  // Writes the mask that the trace reads, untimed, so this benchmark also works when a filter
  // selects it alone.
  remnants::prepare_color_similarity_mask(mp);
  const fs::path d = work_dir();
  remnants::MaskToSvgParams p;
  p.mask_image_path = mp.out_mask_path;
  p.out_svg = (d / "trace/all.svg").string();
  p.out_parts_dir = (d / "trace/parts").string();
  p.out_summary_json = (d / "trace/summary.json").string();
  p.out_debug_dir = (d / "debug").string();
  p.min_area_px = 400;
  p.simplify_px = 2.0;
  p.keep_border_touching = true;
  p.border_margin_px = 2;
  p.mm_per_px = 0.5;
  p.preserve_holes = true;
  for (auto _ : state) benchmark::DoNotOptimize(remnants::process_mask_to_svg(p));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_MaskToSvg)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Must come after the last benchmark, since they all read from this folder.
  fs::remove_all(work_dir());
  return 0;
}
