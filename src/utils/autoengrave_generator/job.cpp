// Entry point: chooses the layers, then runs the sheet job (raster layer present) or writes
// an engrave-only laser program from the vector and text contours.
#include <algorithm>

#include "utils/autoengrave_generator/autoengrave_generator.h"
#include "utils/autoengrave_generator/internal.h"
#include "utils/gcode_generator/laser/laser_gcode.h"
#include "utils/gcode_generator/sheet/sheet_bounds.h"
#include "utils/gcode_generator/sheet/sheet_job.h"
#include "utils/gcode_generator/sheet/sheet_preview.h"
#include "utils/gcode_generator/sheet/sheet_settings.h"

namespace autoengrave_generator {

using detail::member;
using detail::num_else;

namespace {

// The params copy; a list of [member, value] pairs reads as an object.
Json copy_params(const Json& params) {
  // Any empty value, not just null, means no settings.
  if (!pyvalue::truthy(params)) return Json::object();
  if (params.is_object()) return params;
  if (params.is_array()) {
    Json out = Json::object();
    for (size_t i = 0; i < params.size(); ++i) {
      const Json& pair = params[i];
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
        throw ValueError("dictionary update sequence element #" + std::to_string(i) +
                         " is not a member and value pair");
      // When a member is repeated, the last pair wins.
      out[pair[0].get<std::string>()] = pair[1];
    }
    return out;
  }
  throw TypeError("engrave settings must be an object");
}

// A power percentage: only a missing or null value takes the default, so 0 means S0.
double percent_of(const Json& v, double def) {
  const double pct = v.is_null() ? def : pyvalue::to_float(v);
  // Values outside the range are clamped, not refused: 150 becomes 100 and -5 becomes 0.
  return std::max(0.0, std::min(100.0, pct));
}

int64_t passes_of(const Json& v) {
  // Missing, zero and negative counts all become one pass.
  return std::max<int64_t>(1, pyvalue::truthy(v) ? pyvalue::to_int(v) : 1);
}

std::string mode_of(const Json& v) {
  // The text is only upper-cased, not checked against a list of modes: "m3" gives "M3".
  return pyvalue::upper(pyvalue::truthy(v) ? pyvalue::str(v) : std::string("M4"));
}

}  // namespace

ContourJobParams _contour_job_params(const Json& s) {
  ContourJobParams p;
  p.max_s = num_else(member(s, "machine_max_laser_power_s"), 1000.0);
  p.cut_speed = num_else(member(s, "cut_speed"), 1000.0);
  const double cut_pct = percent_of(member(s, "laser_power"), 80.0);
  p.passes = passes_of(member(s, "passes"));
  p.laser_mode = mode_of(member(s, "laser_mode"));
  p.air_assist = gcode_generator::_flag(member(s, "air_assist"));
  const double legacy_engrave_speed = num_else(member(s, "engrave_speed"), 3000.0);
  // The speed comes from engrave_vector_speed, then engrave_speed, then 3000, so settings with
  // only engrave_speed 2000 engrave these contours at 2000.
  p.engrave_speed = num_else(member(s, "engrave_vector_speed"), legacy_engrave_speed);
  const double engrave_pct = percent_of(member(s, "engrave_power"), 30.0);
  p.engrave_passes = passes_of(member(s, "engrave_passes"));
  p.engrave_laser_mode = mode_of(member(s, "engrave_laser_mode"));
  // Both powers are percentages of the same machine maximum, so max_s has to be read first. The
  // struct's defaults of 800 and 300 are 80 and 30 percent of 1000.
  p.s_val = gcode_generator::_s_value_of(cut_pct, p.max_s);
  p.engrave_s = gcode_generator::_s_value_of(engrave_pct, p.max_s);
  return p;
}

AutoengraveProgram generate_autoengrave_gcode(const Json& session, const Json& engrave_params) {
  const Json raster = detail::object_or_empty(member(session, "raster"));
  const Json vector = detail::object_or_empty(member(session, "vector"));
  const Json text = detail::object_or_empty(member(session, "text"));
  const std::string data_url = detail::text_else_empty(member(raster, "data_url"));
  // rfind with position 0 is a prefix test: the text must begin with exactly these characters, in
  // this case.
  const bool has_raster = data_url.rfind("data:image/", 0) == 0;
  const Json& vsvg = member(vector, "svg_content");
  const Json& legacy = member(session, "vector_svg");
  // This is the same order of choice as in _build_vector_contours, so the layer is judged by the
  // text that will be engraved. If one changes, the other must follow.
  const std::string vector_text = pyvalue::truthy(vsvg)     ? pyvalue::str(vsvg)
                                  : pyvalue::truthy(legacy) ? pyvalue::str(legacy)
                                                            : std::string();
  const bool has_vector = pyvalue::lower(vector_text).find("<svg") != std::string::npos;
  const bool has_text =
      pyvalue::lower(detail::text_else_empty(member(text, "svg_content"))).find("<svg") !=
      std::string::npos;

  bool want_raster = false, want_vector = false, want_text = false;
  const Json& layers = member(session, "design_layers");
  // Layers named here are used even if their "enabled" is off. Unknown names are ignored, and a
  // list without a known name counts as no list.
  if (layers.is_array()) {
    for (const Json& l : layers) {
      const std::string kind = pyvalue::lower(pyvalue::strip(detail::text_else_empty(l)));
      want_raster |= kind == "raster";
      want_vector |= kind == "vector";
      want_text |= kind == "text";
    }
  }
  if (!want_raster && !want_vector && !want_text) {
    auto enabled = [](const Json& layer) {
      auto it = layer.find("enabled");
      // A layer without the member counts as enabled.
      return it == layer.end() || pyvalue::truthy(*it);
    };
    want_raster = has_raster && enabled(raster);
    want_vector = has_vector && enabled(vector);
    want_text = has_text && enabled(text);
  }
  // A named layer still needs a usable design. With ["vector"] and only a text design attached,
  // nothing is left and the call throws; it does not switch to the text.
  want_raster &= has_raster;
  want_vector &= has_vector;
  want_text &= has_text;
  if (!want_raster && !want_vector && !want_text)
    throw ValueError("No design attached. Add raster, vector, or text engrave design.");

  Json settings = copy_params(engrave_params);
  // Only absent members are filled in, so a value from the caller stays even when it is null. The
  // contour branch below does not read these three and fixes its origin at (0, 0) itself.
  if (!settings.contains("machine_type")) settings["machine_type"] = "laser";
  if (!settings.contains("origin_mode")) settings["origin_mode"] = "viewbox";
  if (!settings.contains("origin_anchor")) settings["origin_anchor"] = Json{{"x", 0.0}, {"y", 0.0}};

  if (want_raster) {
    RasterSheet sheet = _build_raster_sheet_svg_and_map(session);
    std::vector<Contour> extra;
    // Vector and text contours join the raster sheet as one extra group, so a single sheet job
    // covers all the layers and no second program has to be joined on.
    if (want_vector) {
      auto v = _build_vector_contours(session);
      std::move(v.contours.begin(), v.contours.end(), std::back_inserter(extra));
    }
    if (want_text) {
      auto t = _build_text_contours(session);
      std::move(t.contours.begin(), t.contours.end(), std::back_inserter(extra));
    }
    if (!extra.empty()) sheet.svg = _append_engrave_contours_to_svg(sheet.svg, extra);
    auto program = gcode_generator::GCodeGenerator::generate_sheet(sheet.svg, settings, 0,
                                                                   sheet.raster_map);
    return {std::move(program.gcode), std::move(program.toolpath_svg), program.off_sheet.burning};
  }

  std::vector<Contour> engrave;
  // Starts unset rather than as a zero box, which would stand for a real area at the sheet origin.
  std::optional<ViewBox> vb;
  if (want_vector) {
    auto v = _build_vector_contours(session);
    std::move(v.contours.begin(), v.contours.end(), std::back_inserter(engrave));
    vb = _merge_viewboxes(vb, v.vb);
  }
  // Vector contours come before text contours in the list, and that same order goes to both the
  // program and the preview.
  if (want_text) {
    auto t = _build_text_contours(session);
    std::move(t.contours.begin(), t.contours.end(), std::back_inserter(engrave));
    vb = _merge_viewboxes(vb, t.vb);
  }
  if (engrave.empty() || !vb) throw ValueError("No vector/text engrave geometry available.");
  const ContourJobParams p = _contour_job_params(settings);

  gcode_generator::LaserGcodeParams lp;
  lp.cut_speed = p.cut_speed;
  lp.s_value = p.s_val;
  lp.max_s = p.max_s;
  lp.passes = p.passes;
  lp.air_assist = p.air_assist;
  lp.laser_mode = p.laser_mode;
  lp.sheet_index = 0;
  // Copied, not moved, because the preview below draws the same contours.
  lp.engrave_contours = engrave;
  lp.engrave_speed = p.engrave_speed;
  lp.engrave_s = p.engrave_s;
  lp.engrave_passes = p.engrave_passes;
  lp.engrave_laser_mode = p.engrave_laser_mode;
  // The program, the preview and the burn check all use the origin (0, 0). Changing it in one
  // place would make the preview or the count disagree with the program.
  lp.origin_anchor = {0.0, 0.0};
  AutoengraveProgram out;
  out.gcode = gcode_generator::_build_gcode(lp);
  out.toolpath_svg = gcode_generator::_build_toolpath_svg("", {}, *vb, {0.0, 0.0}, engrave);
  // no sheet outline: the check only counts the burning moves
  gcode_generator::BurnCheck check({}, gcode_generator::MachineProjector({0.0, 0.0}), {});
  // The count comes from reading the finished program text, so this must run before result() is
  // asked for it.
  check.program(out.gcode);
  out.burning = check.result().burning;
  return out;
}

}  // namespace autoengrave_generator
