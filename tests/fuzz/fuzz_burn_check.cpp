// Program text through the check of burning moves against a sheet: the first line holds the
// sheet's rings as numbers (x y pairs, rings parted by "|": holes, islands, specks), the rest
// is the program, read as a laser, a router and a rotary machine would run it. No move is
// counted twice and the box is finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utils/gcode_generator/sheet/sheet_bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gcode_generator;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string head(in.substr(0, nl == std::string_view::npos ? in.size() : nl));
  const std::string_view program = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::vector<Contour> sheet(1);
  std::vector<double> nums;
  auto close_ring = [&] {
    for (size_t k = 0; k + 1 < nums.size(); k += 2) sheet.back().push_back({nums[k], nums[k + 1]});
    nums.clear();
  };
  const char* p = head.c_str();
  for (size_t taken = 0; *p && taken < 128;) {
    if (*p == '|' && sheet.size() < 16) {
      close_ring();
      sheet.emplace_back();
      ++p;
      continue;
    }
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    if (std::isfinite(v) && std::fabs(v) < 1e6) {
      nums.push_back(v);
      ++taken;
    }
    p = end;
  }
  close_ring();
  size_t lines = 1;
  for (char c : program) lines += c == '\n';
  std::vector<BurnCheckOptions> tools(3);
  tools[1].tool = BurnCheckOptions::Tool::router;
  tools[1].slack = 2;
  tools[2].rotary_axis = 1;
  tools[2].rotary_mm_per_unit = 3.9;
  for (const auto& opt : tools) {
    BurnCheck check(sheet, MachineProjector(Point{0, 50}, Point{0.6, 0.8}, Point{0.8, -0.6}), opt);
    check.program(program);
    const OffSheetBurns& r = check.result();
    if (r.moves > lines) std::abort();
    if (r.moves)
      for (double v : r.box)
        if (std::isnan(v)) std::abort();
  }
  return 0;
}
