// Part file operations: the nesting input of 500 parts (half SVG, half DXF with a hole and
// an engrave circle), and one trace of a 2000 x 2000 px drawing with the process's peak
// memory (run the trace alone, --benchmark_filter=Trace, to read its own peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/dxf_processor/dxf_processor.h"

namespace fs = std::filesystem;
using dxf_processor::DXFProcessor;

namespace {

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, so 524288 comes out as 512. It is a high-water mark of the whole
  // process and never falls, so set-up work and benchmarks run earlier count too.
  return double(ru.ru_maxrss) / 1024.0;
}

struct WorkDir {
  // The process id keeps two runs at the same time in separate folders; the destructor of one
  // would otherwise delete the files of the other.
  fs::path dir = fs::temp_directory_path() / ("bench_part_ops_" + std::to_string(::getpid()));
  WorkDir() { fs::create_directories(dir); }
  ~WorkDir() { fs::remove_all(dir); }
};

const fs::path& work_dir() {
  // Built on the first call and destroyed at normal exit, which removes the folder, so the files
  // last through all the benchmarks.
  static const WorkDir w;
  return w.dir;
}

std::string rect_dxf(double w, double h) {
  std::string out = "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n4\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
  auto poly = [&](double x, double y, double pw, double ph) {
    // Code 90 gives the vertex count and must match the four corners the loop writes; 70 with 1
    // closes the outline without repeating the first corner.
    out += "0\nLWPOLYLINE\n8\n0\n90\n4\n70\n1\n";
    for (auto [px, py] : {std::pair{x, y}, {x + pw, y}, {x + pw, y + ph}, {x, y + ph}})
      out += "10\n" + std::to_string(px) + "\n20\n" + std::to_string(py) + "\n";
  };
  poly(0, 0, w, h);
  // For w = 27 and h = 20 the hole starts at (5.4, 4) and measures 5.4 x 4; the circle sits at
  // (18.9, 10) with radius 2, clear of it.
  poly(w * 0.2, h * 0.2, w * 0.2, h * 0.2);
  out += "0\nCIRCLE\n8\nENGRAVE\n10\n" + std::to_string(w * 0.7) + "\n20\n" + std::to_string(h * 0.5) +
         "\n40\n" + std::to_string(h * 0.1) + "\n0\nENDSEC\n0\nEOF\n";
  return out;
}

const Json& parts_500() {
  static const Json parts = [] {
    Json list = Json::array();
    for (int i = 0; i < 500; ++i) {
      // Widths run from 20 to 132 and heights from 15 to 65. 17 and 11 share no factor, so a size
      // pair returns only after 187 parts, and then in the other format, since 187 is odd.
      double w = 20 + (i % 17) * 7, h = 15 + (i % 11) * 5;
      fs::path p = work_dir() / ("part_" + std::to_string(i) + (i % 2 ? ".dxf" : ".svg"));
      std::ofstream f(p, std::ios::binary);
      if (i % 2) {
        f << rect_dxf(w, h);
      } else {
        f << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << w << " " << h << "\">"
          << "<path d=\"M0 0 H" << w << " V" << h << " H0 Z M5 5 h4 v4 h-4 Z\" data-layer=\"Cut\"/>"
          << "<circle cx=\"" << w / 2 << "\" cy=\"" << h / 2 << "\" r=\"3\" data-layer=\"ENGRAVE\"/></svg>";
      }
      list.push_back(Json{{"path", p.string()}, {"qty", 2}, {"scale", 1.0}, {"grain_locked", false},
                          {"part_id", "id" + std::to_string(i)}, {"raster", nullptr}});
    }
    return list;
  }();
  return parts;
}

void BM_CombinedSvg500(benchmark::State& state) {
  // Fetched before the loop so that writing the 500 files is not timed.
  const Json& parts = parts_500();
  std::string out = (work_dir() / "input.svg").string();
  for (auto _ : state) DXFProcessor::generate_combined_svg(parts, out, 2000, 1000, 0, Json::object());
  state.counters["bytes"] = double(fs::file_size(out));
}
BENCHMARK(BM_CombinedSvg500)->Unit(benchmark::kMillisecond);

// A line drawing: circles, rectangles and text-like strokes over the whole sheet.
const std::string& drawing_2000() {
  static const std::string path = [] {
    cv::Mat m(2000, 2000, CV_8UC3, cv::Scalar(255, 255, 255));
    for (int i = 0; i < 60; ++i) {
      // Plain arithmetic instead of random numbers draws the same picture on each run: i = 1 gives
      // centre (417, 311), radius 33 and line width 3.
      cv::Point c(100 + (i * 317) % 1800, 100 + (i * 211) % 1800);
      cv::circle(m, c, 20 + (i * 13) % 120, cv::Scalar(0, 0, 0), 2 + i % 6);
      cv::rectangle(m, c - cv::Point(30, 20), c + cv::Point(60, 35), cv::Scalar(0, 0, 0), i % 3 ? 3 : cv::FILLED);
    }
    for (int i = 0; i < 40; ++i)
      cv::putText(m, "Tavolin " + std::to_string(i), {40 + (i % 4) * 480, 60 + (i / 4) * 190},
                  cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar(0, 0, 0), 4);
    fs::path p = work_dir() / "drawing.png";
    cv::imwrite(p.string(), m);
    return p.string();
  }();
  return path;
}

void BM_Trace2000(benchmark::State& state) {
  const std::string& img = drawing_2000();
  std::string out = (work_dir() / "drawing.svg").string();
  for (auto _ : state) DXFProcessor::convert_bitmap_to_svg(img, out);
  state.counters["svg_kb"] = double(fs::file_size(out)) / 1024.0;
  // This includes drawing the picture, whose pixel buffer alone takes 12 MB in this process.
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_Trace2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
