#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include "utils/gcode_generator/sheet/sheet_job.h"

std::string ring(double cx, double cy, double r, int n) {
  std::string d;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    d += (i ? " L" : "M") + std::to_string(cx + r * std::cos(a)) + " " + std::to_string(cy + r * std::sin(a));
  }
  return d + " Z";
}
std::string nested_sheet(int parts) {
  const int side = static_cast<int>(std::ceil(std::sqrt(parts)));
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(side * 30) + " " + std::to_string(side * 30) + "\">\n";
  for (int i = 0; i < parts; ++i) {
    svg += "<g data-part-id=\"part" + std::to_string(i % 7) + "\" transform=\"translate(" +
           std::to_string(30 * (i % side)) + " " + std::to_string(30 * (i / side)) + ") rotate(" +
           std::to_string((i * 37) % 360) + " 12 12)\">\n";
    svg += "<path d=\"" + ring(12, 12, 11, 24) + "\"/>\n";
    svg += "<path d=\"" + ring(12, 12, 3, 16) + "\"/>\n";
    svg += "<path class=\"engrave\" d=\"M6 8 L18 8\"/><path class=\"engrave\" d=\"M6 16 Q12 20 18 16\"/>\n</g>\n";
  }
  return svg + "</svg>";
}
int main(int argc, char** argv) {
  int parts = argc > 1 ? atoi(argv[1]) : 4500;
  std::string svg = nested_sheet(parts);
  const Json settings = {{"cut_speed", 800}, {"laser_power", 80}, {"passes", 2}, {"kerf", 0.15},
                         {"engrave_power", 25}, {"engrave_vector_speed", 3000}, {"air_assist", true}};
  auto t0 = std::chrono::steady_clock::now();
  auto last = t0;
  std::string lastm = "start";
  auto out = gcode_generator::GCodeGenerator::generate_sheet(svg, settings, 0, Json(), [&](double p, const std::string& m) {
    auto now = std::chrono::steady_clock::now();
    double dt = std::chrono::duration<double>(now - last).count();
    if (dt > 0.05) printf("%8.3f s  %-30s (before %s %.1f)\n", dt, lastm.c_str(), m.c_str(), p);
    last = now; lastm = m;
  });
  printf("total %.3f s, gcode %zu bytes\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), out.gcode.size());
}
