// POST /api/gcode: machine profile merge, metadata hydration, the combined laser-bed
// program or one program per sheet, header lines, saving the result list.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/logging/logging.h"
#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/sheet/sheet_job.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/gcode/gcode_jobs.h"
#include "views/NestApiView/sheet_geometry/sheet_geometry.h"
#include "views/SettingsView/settings_store.h"

namespace views::NestApiView {

using pyvalue::truthy;

namespace {

std::shared_ptr<spdlog::logger> log() { return applog::get("views.NestApiView"); }

// Null pointer when obj is not an object or lacks the key. A key that holds JSON null still gives
// a pointer, so callers that treat null as absent test for it themselves.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The fallback stands in for a missing key only: a key set to null comes back as null, which is
// why generate_gcode tests settings for null after this call.
Json value_or(const Json& obj, const char* key, Json fallback) {
  const Json* v = member(obj, key);
  return v ? *v : std::move(fallback);
}

// The sheets, designs and metadata of a body can be megabytes: they are read in place.
const Json& ref_or(const Json& obj, const char* key, const Json& fallback) {
  // Returns a reference into obj or to the fallback itself, so both must outlive the result.
  // Passing a temporary fallback would leave it dangling; callers use empty_object() and
  // empty_array(), whose statics live to the end of the program.
  const Json* v = member(obj, key);
  return v ? *v : fallback;
}
const Json& empty_object() {
  static const Json v = Json::object();
  return v;
}
const Json& empty_array() {
  static const Json v = Json::array();
  return v;
}

// First value that is present and true.
Json first_non_empty(std::initializer_list<const Json*> sources, Json fallback) {
  // An empty string, 0 or false counts as not given: a profile whose machine_type is "" lets the
  // request's "router" through.
  for (const Json* v : sources)
    if (v && truthy(*v)) return *v;
  return fallback;
}
// First source that has the key at all.
Json first_present(std::initializer_list<const Json*> sources, Json fallback) {
  // Here a false or 0 counts as an answer: a profile with rotary_dir_invert false wins over a
  // request that says true.
  for (const Json* v : sources)
    if (v) return *v;
  return fallback;
}

// The part's name from the open project's part list, else its id.
std::string part_label(const std::string& part_id) {
  // The part list is loaded anew on each call. A part whose name is missing, not text or empty is
  // passed over, and the caller then gets the bare id without quotes.
  try {
    const Json parts = part_persistence::load_parts();
    if (parts.is_array())
      for (const Json& p : parts)
        if (p.is_object() && p.value("id", Json()) == part_id && p.value("name", Json()).is_string() &&
            !p["name"].get<std::string>().empty())
          return "\"" + p["name"].get<std::string>() + "\"";
  } catch (const std::exception&) {
    // an unreadable part list names the part by its id
  }
  return part_id;
}

// The raster designs a program leaves out, as lines the generate page shows with the sheet.
Json raster_warnings(const std::vector<gcode_generator::RasterSkip>& skips) {
  Json out = Json::array();
  for (const auto& k : skips) {
    // No part id means that the skip concerns the sheet's rasters as a whole, so there is no
    // design or part to name.
    if (k.part_id.empty()) {
      out.push_back("The raster designs of this sheet were not engraved: " + k.reason + ".");
      continue;
    }
    const std::string design = k.design_name.empty() ? "A raster design" : "Raster design \"" + k.design_name + "\"";
    out.push_back(design + " of part " + part_label(k.part_id) + " was not engraved: " + k.reason + ".");
  }
  return out;
}

// The cut contours a router program leaves out, named by their place on the sheet.
void add_router_warnings(const std::vector<gcode_generator::RouterSkip>& skips, Json& out) {
  // Millimetres are rounded to two decimals for display only.
  auto mm = [](double v) { return pyvalue::repr_float(pyvalue::round_to(v, 2)); };
  for (const auto& k : skips) {
    const auto& [x0, y0, x1, y1] = k.box;
    // The contour index counts from zero and is shown from one. The box holds two opposite
    // corners, and the text gives its size and centre: corners (10, 20) and (40, 60) read as 30 x
    // 40 mm at X 25, Y 40.
    out.push_back("Contour " + std::to_string(k.contour + 1) + " (" + mm(x1 - x0) + " x " + mm(y1 - y0) +
                  " mm at X " + mm((x0 + x1) / 2.0) + ", Y " + mm((y0 + y1) / 2.0) + ") was not cut: " + k.reason +
                  ".");
  }
}

// The burning (or router cutting) moves that reach past the sheet's outline, named by their
// place on the sheet like the contours left out.
void add_off_sheet_warning(const gcode_generator::OffSheetBurns& off, Json& out) {
  // With no such move the box describes nothing, so no warning is added.
  if (off.moves == 0) return;
  auto mm = [](double v) { return pyvalue::repr_float(pyvalue::round_to(v, 2)); };
  const auto& [x0, y0, x1, y1] = off.box;
  const bool one = off.moves == 1;
  const std::string verb = off.cutting ? "cut" : "burn";
  // One box covers the moves together, so the size and centre are those of the whole group. Number
  // and verb follow the count: one move "lies" outside and "burns" past the edge, three "lie" and
  // "burn".
  out.push_back(std::to_string(off.moves) + (off.cutting ? " cutting move" : " burning move") + (one ? "" : "s") +
                " (" + mm(x1 - x0) + " x " + mm(y1 - y0) + " mm at X " + mm((x0 + x1) / 2.0) + ", Y " +
                mm((y0 + y1) / 2.0) + ") " + (one ? "lies" : "lie") + " outside the sheet: " +
                (one ? "it " + verb + "s" : "they " + verb) + " past its edge.");
}

// A program without a single burning (or cutting) move does nothing on the machine: said
// first, with what a program of that machine type burns.
std::string nothing_to_run_text(const std::string& machine_type) {
  // The type is expected in the form merge_machine_keys writes, lower case and one of three.
  // Whatever is neither router nor rotary gets the laser text.
  if (machine_type == "router") return "Nothing to cut: no move of this program cuts into the material.";
  if (machine_type == "rotary")
    return "Nothing to engrave: no move of this program burns. A rotary program burns only the designs and "
           "engrave lines of the parts, not their outlines.";
  return "Nothing to cut or engrave: no move of this program burns.";
}

// A generated entry; "warnings" only when a raster design or a cut contour was left out, parts
// lie too close together for the router's tool, the program burns outside the sheet, its raster
// overscan was shortened at the sheet's edge, or it burns nothing (and then also "nothing_to_run").
Json program_entry(gcode_generator::SheetProgram& program, std::string gcode, const std::string& name,
                   const std::string& machine_type) {
  // Takes toolpath_svg out of the program by move, so the caller must not use that member
  // afterwards. The gcode comes as its own argument because the caller has already added the sheet
  // metadata to it.
  Json entry = Json{{"gcode", std::move(gcode)}, {"toolpath_svg", std::move(program.toolpath_svg)}, {"name", name}};
  Json warnings = Json::array();
  // Counts the burning moves of the whole program, not just those off the sheet, although both
  // figures sit in off_sheet.
  const bool idle = program.off_sheet.burning == 0;
  if (idle) warnings.push_back(nothing_to_run_text(machine_type));
  for (Json& w : raster_warnings(program.raster_skips)) warnings.push_back(std::move(w));
  add_router_warnings(program.router_skips, warnings);
  for (const auto& c : program.router_crowded) warnings.push_back(c.message);
  add_off_sheet_warning(program.off_sheet, warnings);
  if (const int64_t rows = program.raster_rows_shortened; rows > 0)
    warnings.push_back("The raster overscan stops at the sheet's edge on " + std::to_string(rows) +
                       (rows == 1 ? " row" : " rows") + ", shorter than set: the burns there may start and end "
                       "less evenly.");
  // The key is left out rather than stored as an empty list, so readers must allow for its
  // absence.
  if (!warnings.empty()) entry["warnings"] = std::move(warnings);
  if (idle) entry["nothing_to_run"] = true;
  return entry;
}

// What the parts a program places are as it is made (a layout older than its parts was refused
// before), with the copies all the sheets of the run place, so that the run page can tell a
// program its parts have outgrown. Each part is read once for all sheets; nothing for a part
// list that does not load.
class PlacedParts {
 public:
  // Runs in two passes: first it collects the part keys of each sheet and sums the copies over the
  // sheets, then it loads the part list once and keeps a digest for the keys found. If loading
  // fails, digests_ stays empty and record adds nothing.
  explicit PlacedParts(const Json& sheets) {
    std::set<std::string> all;
    std::map<std::string, long long> copies;
    if (sheets.is_array())
      for (const auto& sheet : sheets) {
        // Added before the type test, so that a sheet that is not text still takes up a slot and
        // by_sheet_[i] keeps matching sheets[i].
        by_sheet_.emplace_back();
        if (!sheet.is_string()) continue;
        for (const auto& [key, n] : part_persistence::placed_part_copies(sheet.get_ref<const std::string&>())) {
          by_sheet_.back().insert(key);
          all.insert(key);
          // Sums over the run: a part placed 3 times on the first sheet and 2 times on the second
          // gets placed = 5 in the entries of both.
          copies[key] += n;
        }
      }
    // Without placed parts the part list need not be read at all.
    if (all.empty()) return;
    Json digests;
    try {
      digests = part_persistence::part_digests(part_persistence::load_parts(), all);
    } catch (const std::exception&) {
      return;
    }
    for (auto& [key, part] : digests.items()) {
      part["placed"] = copies[key];
      digests_.emplace(key, std::move(part));
    }
  }
  // The program made of the sheets at `indexes`: each part once, as its first sheet has it.
  void record(Json& entry, const std::vector<size_t>& indexes) const {
    Json was = Json::object();
    auto& members = was.get_ref<Json::object_t&>();
    // The views point into the keys held by by_sheet_, which do not change during the call. A part
    // found on several of the sheets is added once.
    std::set<std::string_view> seen;
    for (size_t i : indexes)
      if (i < by_sheet_.size())
        for (const auto& key : by_sheet_[i])
          if (auto it = digests_.find(key); it != digests_.end() && seen.insert(key).second)
            members.emplace_back(key, it->second);
    // An entry without known parts gets no layout_parts key at all.
    if (!was.empty()) entry["layout_parts"] = std::move(was);
  }

 private:
  // by_sheet_ is indexed like the request's sheets; digests_ is shared by them and keyed by part.
  // Both are filled in the constructor and only read afterwards.
  std::vector<std::set<std::string>> by_sheet_;
  std::map<std::string, Json> digests_;
};

// Picks the active machine, or the first of the list when no id is set or none matches. Gives JSON
// null when there is no list or the chosen item is not an object; member() then finds nothing in
// it, and the lookups in merge_machine_keys pass on to their next source.
Json select_profile(const Json& machines_settings) {
  const Json* list = member(machines_settings, "machines");
  if (!list || !list->is_array() || list->empty()) return nullptr;
  const Json* raw_id = member(machines_settings, "active_machine_id");
  // Ids are compared as trimmed text, so a stored number 3 matches an active id of "3".
  std::string wanted = raw_id && !raw_id->is_null() ? pyvalue::strip(pyvalue::str(*raw_id)) : "";
  const Json* chosen = nullptr;
  if (!wanted.empty())
    for (const auto& m : *list) {
      const Json* id = member(m, "id");
      if (id && !id->is_null() && pyvalue::strip(pyvalue::str(*id)) == wanted) {
        chosen = &m;
        break;
      }
    }
  if (!chosen) chosen = &(*list)[0];
  return chosen->is_object() ? *chosen : Json(nullptr);
}

// Overwrites the machine keys of the request's settings. The machine type and rotary values come
// from the profile, then the request, then a default. Feed and power come from the profile, then
// the general settings, then a default, so the values a request sends for those two are never
// used.
void merge_machine_keys(Json& settings) {
  Json general = SettingsView::_load_general_settings();
  Json machines = SettingsView::_load_machines_settings();
  Json profile = select_profile(machines);
  auto p = [&](const char* k) { return member(profile, k); };
  auto r = [&](const char* k) { return member(settings, k); };
  auto g = [&](const char* k) { return member(general, k); };

  // Trimmed and lowered before the test: " Router " becomes "router", and an unknown type becomes
  // "laser".
  std::string type = pyvalue::lower(pyvalue::strip(pyvalue::str(first_non_empty({p("machine_type"), r("machine_type")}, "laser"))));
  if (type != "laser" && type != "router" && type != "rotary") type = "laser";
  double feed = pyvalue::to_float(first_present({p("max_feed_mm_min"), g("machine_max_feed_mm_min")}, 8000));
  double power = pyvalue::to_float(first_present({p("max_power_s"), g("machine_max_laser_power_s")}, 1000));
  std::string axis = pyvalue::str(first_non_empty({p("rotary_axis"), r("rotary_axis")}, "Y"));
  std::string mode = pyvalue::str(first_non_empty({p("rotary_mode"), r("rotary_mode")}, "chuck"));
  bool invert = truthy(first_present({p("rotary_dir_invert"), r("rotary_dir_invert")}, false));
  double steps = pyvalue::to_float(first_present({p("rotary_steps_per_rev"), r("rotary_steps_per_rev")}, 3200));
  double linear = pyvalue::to_float(first_present({p("rotary_linear_steps_mm"), r("rotary_linear_steps_mm")}, 80));
  double roller = pyvalue::to_float(first_present({p("rotary_roller_diameter_mm"), r("rotary_roller_diameter_mm")}, 20));

  // Stored as a string in every case; generate_gcode relies on this when it reads the type back
  // with get<std::string>().
  settings["machine_type"] = type;
  settings["machine_max_feed_mm_min"] = feed;
  settings["machine_max_laser_power_s"] = power;
  settings["rotary_axis"] = axis;
  settings["rotary_mode"] = mode;
  settings["rotary_dir_invert"] = invert;
  settings["rotary_steps_per_rev"] = steps;
  settings["rotary_linear_steps_mm"] = linear;
  settings["rotary_roller_diameter_mm"] = roller;
}

// Rebuilds the metadata from the last saved nesting result, matched to the sheets by position
// alone. Returns the given sheet_meta unchanged when nothing usable is saved or there are no
// sheets.
Json hydrate_sheet_meta(const Json& sheets, const Json& sheet_meta) {
  static const char* keys[] = {"name",       "offcut_mode",           "bed_reference",  "source_viewbox",
                               "source_svg", "source_outline_shapes", "source_part_id", "source_filename"};
  Json saved;
  try {
    saved = part_persistence::load_nesting_result();
  } catch (const std::exception&) {
    saved = nullptr;
  }
  if (!saved.is_array() || saved.empty()) {
    log()->warn("[/api/gcode] no sheet_meta in request and no persisted nesting result available");
    return sheet_meta;
  }
  Json built = Json::array();
  // The caller tests the type of sheets only after this call, so anything but an array counts as
  // no sheets here.
  size_t n = sheets.is_array() ? sheets.size() : 0;
  for (size_t i = 0; i < n; ++i) {
    // A sheet beyond the saved list still gets an entry: with 3 sheets and 2 saved ones, the third
    // has every key set to null. This keeps the entries aligned with the sheets.
    const Json src = i < saved.size() && saved[i].is_object() ? saved[i] : Json::object();
    Json entry = Json::object();
    for (const char* k : keys) entry[k] = value_or(src, k, nullptr);
    built.push_back(std::move(entry));
  }
  if (built.empty()) {
    log()->warn("[/api/gcode] persisted nesting result present but hydration produced no entries");
    return sheet_meta;
  }
  log()->info("[/api/gcode] hydrated sheet_meta from persisted nesting result: {} entries", built.size());
  return built;
}

// A single entry with this mode switches the whole run to the combined program. Case and
// surrounding spaces do not matter, and entries without a mode are passed over.
bool is_laser_bed(const Json& sheet_meta) {
  if (!sheet_meta.is_array()) return false;
  for (const auto& e : sheet_meta) {
    const Json* mode = member(e, "offcut_mode");
    if (!mode || mode->is_null()) continue;
    if (pyvalue::lower(pyvalue::strip(pyvalue::str(*mode))) == "laser_bed") return true;
  }
  return false;
}

// Joins the outline shapes of all entries into one list, in entry order, since the combined
// program has one metadata entry instead of one for each sheet.
Json combined_meta_entry(const Json& sheet_meta) {
  Json shapes = Json::array();
  if (sheet_meta.is_array())
    for (const auto& e : sheet_meta) {
      const Json* s = member(e, "source_outline_shapes");
      if (s && s->is_array())
        for (const auto& x : *s) shapes.push_back(x);
    }
  return Json{{"combined", true}, {"source_outline_shapes", std::move(shapes)}};
}

// NaN is handled first because std::clamp would hand it back unchanged and it would end up in the
// progress figure.
double clamp_pct(double p) { return std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 100.0); }

// A missing, null or blank name gives the place counted from one, so index 0 becomes "Sheet 1".
// Error entries use it too.
std::string sheet_name(const Json& sheet_meta, size_t i) {
  if (sheet_meta.is_array() && i < sheet_meta.size()) {
    const Json* name = member(sheet_meta[i], "name");
    if (name && !name->is_null()) {
      std::string t = pyvalue::strip(pyvalue::str(*name));
      if (!t.empty()) return t;
    }
  }
  return "Sheet " + std::to_string(i + 1);
}

std::string parts_folder() { return project_store::parts_dir().string(); }

}  // namespace

// Bad input comes back as a 400 reply. A failed sheet does not: it becomes an error entry within a
// 200 reply. Cancellation and stop requests leave as exceptions. The references taken below point
// into raw_body, which must stay unchanged during the call.
GcodeReply generate_gcode(const Json& raw_body, bool save_result, const cancel::Token& stop) {
  // Between steps: a cancelled job ends with "GCODE_JOB_CANCELLED", a stop request (the
  // client left, SIGTERM) with cancel::Stopped.
  auto check = [&stop] {
    _gcode_runtime_raise_if_cancelled();
    stop.throw_if_stopped();
  };
  const Json& body = raw_body.is_null() ? empty_object() : raw_body;
  if (!body.is_object()) return {400, Json{{"error", "request body must be a JSON object"}}};
  _gcode_runtime_progress(1, "Preparing generation");
  check();
  const Json& sheets = ref_or(body, "sheets", empty_array());
  // A copy, unlike the sheets and metadata, because merge_machine_keys writes into it.
  Json settings = value_or(body, "settings", Json::object());
  if (settings.is_null()) settings = Json::object();
  if (!settings.is_object()) return {400, Json{{"error", "settings must be a JSON object"}}};

  merge_machine_keys(settings);

  const Json& given_raster_map = ref_or(body, "raster_map", empty_object());
  // A null or otherwise empty raster map is replaced by an empty object.
  const Json& raster_map = truthy(given_raster_map) ? given_raster_map : empty_object();
  const Json& given_meta = ref_or(body, "sheet_meta", empty_array());
  // Declared out here because meta may point at it for the rest of the function.
  Json hydrated;
  const Json* meta = truthy(given_meta) ? &given_meta : &empty_array();
  // Metadata that is absent, empty or not an array is replaced from the saved nesting result. When
  // that has nothing to offer, the same value comes back.
  if (!(meta->is_array() && !meta->empty())) {
    hydrated = hydrate_sheet_meta(sheets, *meta);
    meta = &hydrated;
  }
  const Json& sheet_meta = *meta;

  if (!sheets.is_array() || sheets.empty()) return {400, Json{{"error", "No sheets provided"}}};

  _gcode_runtime_progress(5, "Loading generator");
  check();

  // Kept for the loop below as well: when combining fails, the single sheets still get the origin
  // policy of a laser bed.
  const bool laser_bed = is_laser_bed(sheet_meta);
  auto logger = log();

  if (laser_bed) {
    _gcode_runtime_progress(20, "Combining laser-bed sheets");
    check();
    try {
      std::optional<std::string> combined = _combine_svg_sheets(sheets, sheet_meta);
      // No combined drawing, or an empty one, is not an error: control drops out of the block to
      // the loop that makes one program per sheet.
      if (combined && !combined->empty()) {
        Json combined_settings = _apply_origin_policy(settings, true, sheet_meta);
        _gcode_runtime_progress(35, "Generating combined toolpath");
        check();
        ProgressCB cb = [](double p, const std::string& m) {
          // Maps the generator's 0 to 100 onto 30 to 90 of the whole job, so 50 shows as 60.
          _gcode_runtime_progress(30.0 + clamp_pct(p) * 0.6, "Combined sheet: " + m);
        };
        auto program =
            gcode_generator::GCodeGenerator::generate_sheet(*combined, combined_settings, 0, raster_map, cb, stop);
        std::string gcode = _inject_sheet_metadata(program.gcode, *combined, combined_settings,
                                                   combined_meta_entry(sheet_meta));
        Json results = Json::array();
        results.push_back(program_entry(program, std::move(gcode), "Laser-bed combined setup",
                                        settings["machine_type"].get<std::string>()));
        // Lists every sheet index, because the one combined entry stands for the parts of all
        // sheets.
        std::vector<size_t> all(sheets.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        PlacedParts(sheets).record(results.back(), all);
        // Last check before saving, so a run cancelled during generation does not store its
        // result.
        check();
        GcodeReply reply{200, Json{{"sheets", std::move(results)}}, true};
        if (save_result) save_gcode_reply(reply);
        _gcode_runtime_progress(100, "Done");
        return reply;
      }
    } catch (const cancel::Stopped&) {
      throw;  // a stopped run never falls back to more work
    } catch (const std::exception& e) {
      logger->warn("[/api/gcode] Laser-bed combine failed, falling back to per-sheet generation: {}", e.what());
    }
  }

  Json results = Json::array();
  const size_t n = sheets.size();
  // Built once before the loop, so the part list is not read again for each sheet and the copy
  // counts cover the whole run.
  const PlacedParts placed(sheets);
  for (size_t i = 0; i < n; ++i) {
    // Stands outside the try below, so a cancellation seen here ends the run instead of being
    // recorded as this sheet's error.
    check();
    // The sheets share the range from 10 to 90 equally. With 4 sheets, the second starts at 30 and
    // spans 20; its generator reporting 50 shows as 40, and it finishes at 50.
    const double base = 10.0 + (static_cast<double>(i) / static_cast<double>(n)) * 80.0;
    const double span = 80.0 / static_cast<double>(n);
    const std::string of = std::to_string(i + 1) + "/" + std::to_string(n);
    _gcode_runtime_progress(base, "Generating sheet " + of);
    const Json& svg = sheets[i];
    // An empty sheet gets a placeholder entry instead of being dropped, so that results[i] still
    // belongs to sheets[i].
    if (!truthy(svg)) {
      results.push_back(Json{{"error", "Empty sheet SVG"}, {"gcode", ""}, {"toolpath_svg", ""}});
      continue;
    }
    try {
      // Lands in the handler below and becomes this sheet's error entry, while the other sheets go
      // on.
      if (!svg.is_string()) throw TypeError("sheet SVG must be text");
      const std::string& text = svg.get_ref<const std::string&>();
      Json effective = _apply_origin_policy(settings, laser_bed, sheet_meta);
      ProgressCB cb = [base, span, of](double p, const std::string& m) {
        _gcode_runtime_progress(base + span * clamp_pct(p) / 100.0, "Sheet " + of + ": " + m);
      };
      auto program = gcode_generator::GCodeGenerator::generate_sheet(text, effective, static_cast<int64_t>(i),
                                                                      raster_map, cb, stop);
      // A lasting null value, so that meta_i can bind by reference in both cases without copying
      // the metadata.
      static const Json no_meta;
      const Json& meta_i =
          sheet_meta.is_array() && i < sheet_meta.size() && sheet_meta[i].is_object() ? sheet_meta[i] : no_meta;
      std::string gcode = _inject_sheet_metadata(program.gcode, text, effective, meta_i);
      results.push_back(program_entry(program, std::move(gcode), sheet_name(sheet_meta, i),
                                      settings["machine_type"].get<std::string>()));
      // Names the parts of this sheet only, though their placed counts are those of the whole run.
      placed.record(results.back(), {i});
    } catch (const cancel::Stopped&) {
      throw;  // the run ends: a stopped sheet is no failed sheet of a finished run
    } catch (const std::exception& e) {
      logger->error("[/api/gcode] Sheet {} error: {}", i + 1, e.what());
      // Has the same gcode and toolpath_svg keys as a finished sheet, left empty, plus the error
      // text. Readers tell the two apart by the error key.
      results.push_back(
          Json{{"error", e.what()}, {"gcode", ""}, {"toolpath_svg", ""}, {"name", sheet_name(sheet_meta, i)}});
    }
    _gcode_runtime_progress(10.0 + (static_cast<double>(i + 1) / static_cast<double>(n)) * 80.0,
                            "Processed sheet " + of);
  }

  // The loop checks only at the start of each sheet; this covers a cancellation that arrives
  // during the last one, before anything is saved.
  check();
  _gcode_runtime_progress(95, "Saving generated sheets");
  GcodeReply reply{200, Json{{"sheets", std::move(results)}}};
  if (save_result) save_gcode_reply(reply);
  _gcode_runtime_progress(100, "Done");
  return reply;
}

// A failed save is logged and otherwise ignored, so the caller still returns the generated
// programs. The combined flag affects only the log messages, not what is stored.
void save_gcode_reply(const GcodeReply& reply) {
  // Error replies are not stored. The test for the key also matters for the lookup below:
  // operator[] on a const object requires the key to exist.
  if (reply.status != 200 || !reply.body.is_object() || !reply.body.contains("sheets")) return;
  auto logger = log();
  std::string folder = parts_folder();
  try {
    part_persistence::save_gcode_result(folder, reply.body["sheets"]);
    if (reply.combined) logger->info("[/api/gcode] Saved combined laser-bed setup to {}", folder);
  } catch (const std::exception& e) {
    if (reply.combined)
      logger->warn("[/api/gcode] Could not save combined gcode result to disk: {}", e.what());
    else
      logger->warn("[/api/gcode] Could not save gcode result to disk: {}", e.what());
  }
}

}  // namespace views::NestApiView
