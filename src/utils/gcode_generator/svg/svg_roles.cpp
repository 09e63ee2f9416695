// Element roles (engrave, sheet outline) and vector-mode settings read from the markup.
#include <cmath>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/svg/svg_internal.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace gcode_generator {

using svg_detail::attr;

namespace {

bool contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

bool is_mode_word(const std::string& m) { return m == "line" || m == "wide" || m == "fill"; }

// A falsy entry counts as absent, so a width_mm of 0 yields the default 0.6 and not the lower
// limit 0.05 applied by the caller.
double float_or(const Json& cfg, const char* key, double def) {
  auto it = cfg.find(key);
  if (it == cfg.end() || !pyvalue::truthy(*it)) return def;
  return pyvalue::to_float(*it);
}

// Absent or falsy values give 254. A float is cut toward zero before clamping, so 1000.7 becomes
// 1000 and 24.9 becomes 24, then 25.
int64_t dpi_of(const Json& cfg) {
  auto it = cfg.find("dpi");
  if (it == cfg.end() || !pyvalue::truthy(*it)) return 254;
  if (it->is_number_float()) {
    // Clamp in floating point first, so a huge value cannot overflow the integer.
    double d = it->get<double>();
    // NaN has to be caught here: both comparisons of the clamp are false for it, and it would
    // reach the integer cast, which is undefined for NaN.
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    d = std::trunc(d);
    return d > 1000 ? 1000 : d < 25 ? 25 : static_cast<int64_t>(d);
  }
  int64_t v = pyvalue::to_int(*it);
  return v > 1000 ? 1000 : v < 25 ? 25 : v;
}

}  // namespace

// One matching marker out of four is enough. The data-layer value must equal the word as a whole,
// while class, id and label only need to contain it, so an id of "engrave-3" counts.
bool _is_engrave_elem(const SvgNode& elem) {
  std::string cls = pyvalue::lower(attr(elem, "class"));
  std::string data_layer = pyvalue::upper(attr(elem, "data-layer"));
  std::string elem_id = pyvalue::lower(attr(elem, "id"));
  std::string label;
  // The first matching attribute in stored order decides, even when its value is empty.
  for (const auto& [name, value] : elem.attrs) {
    if (svg_detail::local_lower(name) == "label") {
      label = value;
      break;
    }
  }
  return contains(cls, "engrave") || data_layer == "ENGRAVE" || contains(elem_id, "engrave") ||
         contains(pyvalue::lower(label), "engrave");
}

bool _is_sheet_outline_elem(const SvgNode& elem) {
  std::string data_outline = pyvalue::lower(pyvalue::strip(attr(elem, "data-sheet-outline")));
  if (data_outline == "1" || data_outline == "yes" || data_outline == "true") return true;
  return contains(pyvalue::lower(attr(elem, "class")), "sheet-outline");
}

// Input that is not an object is read as an empty one, so it yields the defaults instead of an
// error. An unknown mode word likewise becomes "line".
VectorModeConfig _normalize_vector_mode_cfg(const Json& mode_cfg) {
  static const Json empty = Json::object();
  const Json& cfg = mode_cfg.is_object() ? mode_cfg : empty;
  VectorModeConfig out;
  auto it = cfg.find("mode");
  std::string mode_raw = "line";
  if (it != cfg.end() && pyvalue::truthy(*it)) mode_raw = pyvalue::str(*it);
  mode_raw = pyvalue::lower(pyvalue::strip(mode_raw));
  out.mode = is_mode_word(mode_raw) ? mode_raw : "line";
  double w = float_or(cfg, "width_mm", 0.6);
  // A NaN fails the comparison and therefore also ends at the minimum.
  out.width_mm = w > 0.05 ? w : 0.05;
  double s = float_or(cfg, "spacing_mm", 0.2);
  out.spacing_mm = s > 0.02 ? s : 0.02;
  out.dpi = dpi_of(cfg);
  return out;
}

// Going through Json keeps one set of rules for both overloads, including that a zero width turns
// into 0.6.
VectorModeConfig _normalize_vector_mode_cfg(const VectorModeConfig& mode_cfg) {
  Json raw = {{"mode", mode_cfg.mode},
              {"width_mm", mode_cfg.width_mm},
              {"spacing_mm", mode_cfg.spacing_mm},
              {"dpi", mode_cfg.dpi}};
  return _normalize_vector_mode_cfg(raw);
}

// Without a recognised mode word the element has no settings at all, which differs from the "line"
// fallback of the normaliser.
std::optional<VectorModeConfig> _read_vector_mode_cfg(const SvgNode& elem) {
  std::string mode_raw = pyvalue::lower(pyvalue::strip(attr(elem, "data-vector-mode")));
  if (!is_mode_word(mode_raw)) return std::nullopt;
  Json cfg = {{"mode", mode_raw}};
  auto number = [&elem](const char* name, double def) {
    const std::string& text = attr(elem, name);
    if (text.empty()) return def;
    return svg_detail::attr_float(text).value_or(def);
  };
  // A band width of inf or nan would only reach the offsets as broken geometry.
  auto finite_number = [&number](const char* name, double def) {
    double v = number(name, def);
    if (!std::isfinite(v)) throw ValueError(std::string("Number out of range in ") + name);
    return v;
  };
  // Only the numbers belonging to the mode are read; the others are left out of cfg, so
  // normalising fills in their defaults.
  if (mode_raw == "wide") {
    cfg["width_mm"] = finite_number("data-vector-wide-width-mm", 0.6);
    cfg["spacing_mm"] = finite_number("data-vector-wide-spacing-mm", 0.2);
  } else if (mode_raw == "fill") {
    double d = number("data-vector-fill-dpi", 254.0);
    // An endless or NaN resolution falls back to the default here, whereas dpi_of would throw on
    // it. After the cut, 0.5 becomes 0 and so 254, while 10 becomes 25.
    if (!std::isfinite(d)) d = 254.0;
    cfg["dpi"] = std::trunc(d);
  }
  return _normalize_vector_mode_cfg(cfg);
}

}  // namespace gcode_generator
