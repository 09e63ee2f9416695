#include "views/NestApiView/part_svg_ops.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/image/image.h"
#include "platform/xml/xml.h"

namespace part_import::svg_ops {

namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string preview_error_svg(const std::string& message) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\"><text y=\"20\">Preview error: " + xml::escape_text(message) +
         "</text></svg>";
}

dxf_processor::Extents get_svg_extents(const fs::path& file) {
  auto root = xml::parse(read_text(file));
  if (!root) throw std::runtime_error("not an SVG document");
  std::string vb = root->get("viewBox");
  std::vector<double> nums;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) nums.push_back(pyvalue::parse_float(cur));
    cur.clear();
  };
  for (char c : vb) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) flush();
    else cur += c;
  }
  flush();
  if (nums.size() == 4) return {nums[0], nums[1], nums[0] + nums[2], nums[1] + nums[3]};
  auto number = [](std::string s) -> std::optional<double> {
    s = pyvalue::strip(s);
    for (const char* unit : {"px", "mm", "cm", "in", "pt", "pc", "%"}) {
      std::string u(unit);
      if (s.size() >= u.size() && s.compare(s.size() - u.size(), u.size(), u) == 0) {
        s.resize(s.size() - u.size());
        break;
      }
    }
    return pyvalue::try_parse_float(s);
  };
  auto w = number(root->get("width"));
  auto h = number(root->get("height"));
  if (w && h && *w > 0 && *h > 0) return {0, 0, *w, *h};
  return {0, 0, 100, 100};
}

dxf_processor::ValidationResult validate_svg(const fs::path& file) {
  dxf_processor::ValidationResult r;
  try {
    static const re::Regex geometry(R"(<(path|rect|circle|ellipse|line|polyline|polygon)\b)", re::IGNORECASE);
    std::string text = pyvalue::decode_utf8_replace(read_text(file));
    if (!geometry.search(text)) {
      r.issues.push_back({"no_geometry", "error", "The SVG file contains no valid geometry for nesting."});
      r.success = false;
    }
  } catch (const std::exception& e) {
    r.success = false;
    r.issues = {{"error", "error", std::string("Internal error during SVG validation: ") + e.what()}};
  }
  return r;
}

std::string sanitize_svg_text(const std::string& text) {
  (void)text;
  return preview_error_svg("preview not available");
}

std::string generate_preview_svg_from_svg(const fs::path& file) {
  try {
    return sanitize_svg_text(read_text(file));
  } catch (const std::exception& e) {
    return preview_error_svg(e.what());
  }
}

void convert_bitmap_to_svg(const fs::path&, const fs::path&) {
  throw std::runtime_error("Bitmap tracing is not available");
}

std::array<long long, 4> get_bitmap_content_bbox_px(const fs::path& image) {
  image::Decoded d = image::decode(read_text(image));
  const image::Gray& g = d.gray;
  long long l = g.width, t = g.height, r = 0, b = 0;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      bool drawn = d.alpha ? d.alpha->at(x, y) > 10 : g.at(x, y) < 245;
      if (!drawn) continue;
      l = std::min<long long>(l, x);
      t = std::min<long long>(t, y);
      r = std::max<long long>(r, x + 1);
      b = std::max<long long>(b, y + 1);
    }
  if (r == 0) return {0, 0, g.width, g.height};
  return {l, t, r, b};
}

void generate_combined_svg(const Json&, const fs::path&, double, double, double) {
  throw std::runtime_error("nesting input assembly is not available");
}

}  // namespace part_import::svg_ops
