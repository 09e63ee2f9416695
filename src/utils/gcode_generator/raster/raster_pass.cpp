/*
 * Produces the engraving part of a program from the sheet SVG and a map of part ids to raster
 * designs. It first walks the SVG to pair each placed part with its designs, then takes the pairs
 * one at a time through reading, placement, image preparation, preview and scanning. One emitter
 * serves the whole pass, so its modal state runs on from design to design. Problems with a single
 * picture or placement leave a comment line and move on, while bad numbers and stop requests end
 * the pass by exception.
 */
#include "utils/gcode_generator/raster/raster_pass.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/xml/xml.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/raster/raster_emitter.h"
#include "utils/gcode_generator/raster/raster_image.h"
#include "utils/gcode_generator/raster/raster_placement.h"
#include "utils/gcode_generator/raster/raster_scan.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace gcode_generator {

namespace {

// Borrows from the parsed SVG tree and from the caller's raster map, so both must outlive the list
// of instances. parent_mat covers the ancestors only; the element's own transform is read
// separately when it is placed.
struct RasterInstance {
  const xml::Element* element;
  AffineMat parent_mat;
  const Json* design;
};

// Bounds: the bound is kept unless the value is strictly past it (so NaN keeps the bound).
double bound_min(double bound, double v) { return v < bound ? v : bound; }
double bound_max(double bound, double v) { return v > bound ? v : bound; }

// Stops infinities and NaN from design values before they reach any geometry; the key tells the
// user which value to correct.
double finite(double v, const char* key) {
  if (!std::isfinite(v)) throw ValueError(std::string("Raster design value is not a finite number: ") + key);
  return v;
}

double design_float(const Json& d, const char* key, double def) {
  auto it = d.find(key);
  if (it == d.end()) return def;
  return finite(pyvalue::to_float(*it), key);
}

int64_t design_int(const Json& d, const char* key, int64_t def) {
  auto it = d.find(key);
  if (it == d.end()) return def;
  // Threshold and rotation only need the sign and the value modulo 360 of an integer too
  // large for 64 bits; keep both instead of refusing a value plain integers would take.
  constexpr int64_t kBig = int64_t(360) << 53;
  // kBig is a multiple of 360, so adding the remainder keeps both angle and sign. 1e19 becomes
  // kBig + 280: as a rotation that is 280 degrees, as a threshold it is clamped to 255. -1e19 ends
  // as 80 degrees.
  if (it->is_number_float()) {
    const double t = std::trunc(it->get<double>());
    if (std::isfinite(t) && std::fabs(t) >= 4.0e18)
      return (t < 0 ? -kBig : kBig) + static_cast<int64_t>(std::fmod(t, 360.0));
  } else if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return kBig + static_cast<int64_t>(it->get<uint64_t>() % 360);
  }
  return pyvalue::to_int(*it);
}

// data_url stays JSON so that a value of the wrong type can be reported as an undecodable image
// instead of failing while the design is read.
struct DesignValues {
  Json data_url;
  DesignRect rect;
  std::string dithering = "floyd-steinberg";
  double line_sp = 25.4 / 254;
  RasterTone tone;
  int64_t threshold = 128;
};

DesignValues read_design(const Json& d) {
  DesignValues v;
  v.data_url = d.contains("data_url") ? d["data_url"] : Json("");
  v.rect.width_mm = design_float(d, "width_mm", 50.0);
  v.rect.height_mm = design_float(d, "height_mm", 50.0);
  v.rect.offset_x = design_float(d, "offset_x", 0.0);
  v.rect.offset_y = design_float(d, "offset_y", 0.0);
  if (d.contains("dithering")) {
    const Json& m = d["dithering"];
    v.dithering = m.is_string() ? m.get<std::string>() : pyvalue::str(m);
  }
  // The floor keeps the later division by the spacing within 100 pixels per millimetre, also for a
  // zero or negative spacing.
  v.line_sp = bound_max(0.01, design_float(d, "line_spacing", 25.4 / 254));
  v.tone.brightness = bound_max(0.0, bound_min(4.0, design_float(d, "brightness", 1.0)));
  v.tone.contrast = bound_max(0.0, bound_min(4.0, design_float(d, "contrast", 1.0)));
  v.threshold = std::max<int64_t>(0, std::min<int64_t>(255, design_int(d, "threshold", 128)));
  v.tone.invert = d.contains("invert") && pyvalue::truthy(d["invert"]);
  // The floored modulo brings negative angles into 0..359: -90 becomes 270.
  v.tone.img_rot = pyvalue::floor_mod(design_int(d, "rotation", 0), int64_t(360));
  return v;
}

// Part ids go into comment lines; a control character (an XML character reference can
// carry a line break) would start a program line of its own.
std::string comment_safe(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return s;
}

std::string fixed1(double v) { return pyvalue::format_fixed(v, 1); }

// Truncates toward zero and hides the sign of a negative zero, so -0.4 prints as 0.
std::string trunc_int(double v) {
  std::string s = pyvalue::format_fixed(std::trunc(v), 0);
  return s == "-0" ? "0" : s;
}

}  // namespace

// Appends to out in place, and lines already written stay there if an exception leaves the pass.
// The optional outputs (overlays, skips, sheet bounds) may be null, and their work is then left
// out.
void _raster_pass_gcode(const Json& raster_map, std::string_view svg_content, double engrave_speed,
                        double overscan_mm, double skip_distance_mm, double engrave_angle_deg,
                        bool engrave_cross_hatch, int64_t engrave_s,
                        const std::string& engrave_laser_mode, const Point& origin_anchor,
                        std::vector<std::string>& out, std::vector<std::string>* out_svg_overlays,
                        const Json& axis_basis, const ProgressCB& progress_cb,
                        double progress_base, double progress_span, std::vector<RasterSkip>* out_skips,
                        RasterSheetBounds* sheet_bounds) {
  if (!pyvalue::truthy(raster_map) || !raster_map.is_object()) return;

  static const re::Regex xml_decl(R"(<\?xml[^>]*\?>)", re::IGNORECASE);
  std::unique_ptr<xml::Element> root;
  try {
    // An unreadable SVG is not an error for the caller: it leaves one comment line, a skip entry
    // without part or name, and no motion.
    root = xml::parse(xml_decl.sub(svg_content, ""));
  } catch (const xml::ParseError&) {
    out.emplace_back("; RASTER PASS SKIPPED - SVG parse error");
    if (out_skips) out_skips->push_back({"", "", "the sheet SVG cannot be read"});
    return;
  }

  // Collect placed instances with their ancestors' matrix, in document order (an element
  // before its descendants). An explicit stack, so deep nesting cannot exhaust the call stack.
  std::vector<std::pair<const xml::Element*, AffineMat>> with_parent;
  std::vector<std::pair<const xml::Element*, AffineMat>> stack{{root.get(), AffineMat{}}};
  while (!stack.empty()) {
    // The entry is copied out, not referenced, because pop_back destroys it and the pushes below
    // may move the storage.
    auto [elem, par_mat] = stack.back();
    stack.pop_back();
    if (const std::string* pid = elem->find("data-part-id"); pid && raster_map.contains(*pid))
      with_parent.emplace_back(elem, par_mat);
    // Children are visited below matched elements too, so a placed part nested in another is found
    // with the outer one's transform included.
    const AffineMat child_mat = _matmul(par_mat, _parse_transform_mat(elem->get("transform")));
    // Pushing in reverse makes the first child the next one popped, which gives document order.
    for (auto it = elem->children.rbegin(); it != elem->children.rend(); ++it)
      stack.emplace_back(it->get(), child_mat);
  }
  if (with_parent.empty()) return;

  std::vector<RasterInstance> instances;
  for (const auto& [elem, mat] : with_parent) {
    const Json& entry = raster_map[elem->get("data-part-id")];
    // Stores the address of the design inside raster_map, not a copy. A list of two designs on one
    // part gives two instances with the same matrix; entries that are not objects are dropped.
    auto add = [&](const Json& d) {
      if (d.is_object()) instances.push_back({elem, mat, &d});
    };
    if (entry.is_array()) {
      for (const Json& d : entry) add(d);
    } else if (pyvalue::truthy(entry)) {
      add(entry);
    }
  }
  // Returning before the header is written means a sheet without usable designs adds nothing to
  // the program.
  if (instances.empty()) return;

  out.emplace_back("");
  out.emplace_back("; --- RASTER PASS ---");
  out.emplace_back("G4 P0.2");
  RasterEmitter emitter(out, engrave_laser_mode, engrave_speed);
  // Built once from the sheet rings and shared by every design, as the rings do not change between
  // them.
  std::optional<SheetRows> sheet_rows;
  if (sheet_bounds) sheet_rows.emplace(sheet_bounds->rings);
  // These clamps also settle NaN, since the bound wins any comparison with it: overscan and skip
  // distance become 0, and the angle becomes 90.
  overscan_mm = bound_max(0.0, overscan_mm);
  skip_distance_mm = bound_max(0.0, skip_distance_mm);
  engrave_angle_deg = bound_max(0.0, bound_min(90.0, engrave_angle_deg));
  const int total_instances = std::max<int>(1, static_cast<int>(instances.size()));

  // Gives each instance an equal slice of the span. With base 40, span 50 and four instances, the
  // second at 0.35 reports 40 + 50 * 1.35 / 4 = 56.875. Clamping the local ratio keeps an instance
  // inside its slice.
  auto instance_progress = [&](int inst_index, double local_ratio, const std::string& message) {
    double bounded = bound_max(0.0, bound_min(1.0, local_ratio));
    double global_ratio = (inst_index + bounded) / total_instances;
    double percent = progress_base + progress_span * global_ratio;
    _emit_progress(progress_cb, percent,
                   "Raster object " + std::to_string(inst_index + 1) + "/" +
                       std::to_string(total_instances) + ": " + message);
  };

  for (size_t i = 0; i < instances.size(); ++i) {
    _raise_if_stopped();
    const int inst_idx = static_cast<int>(i);
    const RasterInstance& inst = instances[i];
    instance_progress(inst_idx, 0.02, "setup");

    const std::string part_id = inst.element->get("data-part-id");
    // A missing attribute means no rotation. A non-finite one throws out of the whole pass, as do
    // bad design numbers below, unlike the skips that affect one instance.
    const double rotation_deg =
        finite(pyvalue::parse_float(inst.element->get("data-rotation", "0")), "data-rotation");
    const std::string transform_str = inst.element->get("transform");
    const DesignValues dv = read_design(*inst.design);
    const DesignRect& rect = dv.rect;
    const std::string shown_id = comment_safe(part_id);
    // Only records the skip; each caller must follow it with continue. The program line gets the
    // cleaned id, while the skip entry keeps the original id so that it can be matched to the
    // part.
    auto skip = [&](const std::string& why, const std::string& reason) {
      out.push_back("; RASTER SKIPPED (" + shown_id + "): " + why);
      if (!out_skips) return;
      const Json* name = inst.design->is_object() && inst.design->contains("name") ? &(*inst.design)["name"] : nullptr;
      out_skips->push_back({part_id, name && name->is_string() ? name->get<std::string>() : "", reason});
    };

    // A design without image data is passed over silently, with neither a comment line nor a skip
    // entry.
    if (!pyvalue::truthy(dv.data_url)) continue;
    instance_progress(inst_idx, 0.08, "loading image");

    // The scan context later points at part_cut_contours, so it has to live until the scans of
    // this instance are done; scratch is not read again.
    std::vector<Contour> part_cut_contours, scratch;
    _traverse_tagged(*inst.element, AffineMat{}, part_cut_contours, scratch, false, 0.5);

    auto translation = _read_instance_translation(transform_str);
    if (!translation) {
      // The quoted transform is cut to 80 characters to keep the message short.
      skip("placement error", "its placement (transform \"" + transform_str.substr(0, 80) + "\") cannot be read");
      continue;
    }
    const RasterPlacement placement(translation->first, translation->second, rotation_deg,
                                    inst.parent_mat, origin_anchor, axis_basis);

    RasterImage img;
    try {
      // Throwing here sends a non-text value through the same skip as a broken picture. The
      // handler takes decode errors only; other exceptions leave the pass.
      if (!dv.data_url.is_string()) throw image::DecodeError("data URL is not text");
      img = _decode_raster_image(dv.data_url.get<std::string>());
    } catch (const image::DecodeError&) {
      skip("image decode error", "its image cannot be decoded");
      continue;
    }
    _raise_if_stopped();  // each image step below may take a while on a large picture
    instance_progress(inst_idx, 0.18, "preprocessing");
    // Toning comes before resampling because an oblique turn enlarges the picture. The design's
    // width and height therefore describe the turned picture, corners included.
    _tone_raster_image(img, dv.tone);
    _raise_if_stopped();
    const auto [target_w, target_h] = _raster_target_size(rect.width_mm, rect.height_mm, dv.line_sp);
    _resample_raster_image(img, target_w, target_h);
    _raise_if_stopped();
    instance_progress(inst_idx, 0.35, "dithering");

    std::optional<std::array<Point, 4>> overlay_corners;
    std::string overlay_img_tf;
    if (out_svg_overlays) {
      overlay_corners = _overlay_corners(placement, rect);
      overlay_img_tf = _overlay_img_tf(placement, rect);
    }
    const MachineGeometry mg = _machine_geometry(placement, rect);
    // The map is built from the resampled size, so it must come after the resampling; with the
    // source size it would address the wrong pixels of the bitmap being scanned.
    const auto pmap = _machine_to_pixel_map(placement, rect, img.gray.width, img.gray.height);
    // A matrix that overflows (scale(1e308) and the like) would write "inf" coordinates.
    const bool finite_map =
        pmap && std::all_of(pmap->begin(), pmap->end(), [](double v) { return std::isfinite(v); }) &&
        std::all_of(mg.all_mc.begin(), mg.all_mc.end(),
                    [](const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
    // Checked before dithering and previews, so a design skipped here leaves no overlay without a
    // matching scan.
    if (!finite_map) {
      skip("degenerate placement", "its placement is degenerate");
      continue;
    }

    // The raster feed matters only once a design is really scanned.
    _require_feed("engrave_raster_speed", engrave_speed);
    const image::Gray dith = _dither_raster_image(img, dv.dithering, dv.threshold);
    _raise_if_stopped();
    if (out_svg_overlays && overlay_corners) {
      // The image goes in before its outline, since SVG paints later elements on top.
      out_svg_overlays->push_back(_raster_overlay_image(dith, rect.width_mm, rect.height_mm, overlay_img_tf));
      out_svg_overlays->push_back(_raster_overlay_outline(_pts_str(*overlay_corners)));
    }

    out.push_back("; Raster: " + shown_id + "  " + fixed1(rect.width_mm) + "x" + fixed1(rect.height_mm) +
                  " mm  machine_bounds=(" + fixed1(mg.m_min_x) + "," + fixed1(mg.m_min_y) + ") to (" +
                  fixed1(mg.m_max_x) + "," + fixed1(mg.m_max_y) + ")");
    out.push_back("; Raster feed=" + trunc_int(engrave_speed) + " mm/min  angle=" +
                  fixed1(engrave_angle_deg) + "deg  cross_hatch=" + (engrave_cross_hatch ? "ON" : "OFF"));

    std::vector<double> scan_angles{engrave_angle_deg};
    // The second direction is perpendicular to the first and kept below 180: 30 gives 120, and 90
    // gives 0.
    if (engrave_cross_hatch) scan_angles.push_back(pyvalue::floor_mod(engrave_angle_deg + 90.0, 180.0));

    // The context holds pointers to locals of this iteration (bitmap, contours, placement), so it
    // must not be kept beyond the scans below.
    RasterScanContext ctx;
    ctx.machine_corners = mg.machine_corners;
    ctx.line_sp = dv.line_sp;
    ctx.pmap = *pmap;
    ctx.pix = &dith;
    ctx.part_cut_contours = &part_cut_contours;
    ctx.rect = rect;
    ctx.placement = &placement;
    ctx.overscan_mm = overscan_mm;
    ctx.sheet_rows = sheet_rows ? &*sheet_rows : nullptr;
    // Points into the caller's structure, which lets the scan report back about shortened rows.
    ctx.rows_shortened = sheet_bounds ? &sheet_bounds->rows_shortened : nullptr;
    ctx.skip_distance_mm = skip_distance_mm;
    ctx.engrave_speed = engrave_speed;
    ctx.engrave_s = engrave_s;
    ctx.out = &out;
    ctx.emitter = &emitter;
    ctx.inst_idx = inst_idx;
    ctx.instance_progress = instance_progress;
    const int pass_count = static_cast<int>(scan_angles.size());
    for (int j = 0; j < pass_count; ++j) _raster_scan_one_angle(ctx, scan_angles[j], j, pass_count);

    // Each design ends with the laser off in either mode. Clearing the flag along with the M5
    // makes the next design's first travel or mode check switch it on again where needed.
    if (emitter.laser_on) {
      out.emplace_back("M5");
      emitter.laser_on = false;
    }
    instance_progress(inst_idx, 1.0, "done");
  }
}

}  // namespace gcode_generator
