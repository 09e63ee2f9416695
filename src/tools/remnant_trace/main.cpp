// remnant-trace: runs one of the two tracing pipelines from the command line and prints its
// summary.
//   remnant-trace photo --image-path P --marker-metadata-path M --out-svg ... (all settings)
//   remnant-trace mask-to-svg --mask-image-path P --out-svg ... --mask-mm-per-px 0.5 ...
// Exit status: 0 with the summary on standard output, 1 with the failure's message on
// standard error, 2 for a usage error.
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/remnants/tracing/svg_tracing.h"

namespace {

// Turns the command line into a map of JSON values keyed by option name, copies that map into the
// parameter struct of the chosen pipeline and prints the summary it returns. The option tables
// drive parsing and decide which keys exist, so the run functions read required options and flags
// with `at` and the optional texts through text_or_absent. Parsing ends before a pipeline starts.
// UsageError is caught only around parsing and gives status 2; a std::exception out of a run gives
// 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decides what parse stores: Text becomes a JSON string, Number an integer or a float, and Flag a
// boolean that takes no value.
enum class Kind { Text, Number, Flag };
struct Option {
  std::string name;  // without the leading "--"
  Kind kind;
  bool required;
};

// Each name must match a key that run_photo reads. A new option needs an entry here, a line in
// kUsage and an assignment in run_photo; an optional Text must be read through text_or_absent,
// because `at` throws for a key that was not given.
const std::vector<Option> kPhoto = {
    {"image-path", Kind::Text, true},        {"marker-metadata-path", Kind::Text, true},
    {"out-svg", Kind::Text, true},           {"out-parts-dir", Kind::Text, true},
    {"out-summary-json", Kind::Text, true},  {"out-debug-dir", Kind::Text, true},
    {"px-per-mm", Kind::Number, true},       {"scan-margin-mm", Kind::Number, true},
    {"min-area-mm2", Kind::Number, true},    {"simplify-mm", Kind::Number, true},
    {"blur-ksize", Kind::Number, true},      {"morph-size", Kind::Number, true},
    {"adaptive-block-size", Kind::Number, true}, {"adaptive-c", Kind::Number, true},
    {"invert-threshold", Kind::Flag, false}, {"reject-border-touching", Kind::Flag, false},
    {"border-margin-px", Kind::Number, true}, {"min-minor-axis-mm", Kind::Number, true},
    {"min-solidity", Kind::Number, true},    {"min-compactness", Kind::Number, true},
    {"max-area-ratio", Kind::Number, true},  {"reference-zone-pad-mm", Kind::Number, true},
    {"fill-closed-regions", Kind::Flag, false}, {"edge-dilate-px", Kind::Number, true},
    {"camera-calibration", Kind::Text, false},
};

// The marker profile is required even without --mask-auto-scale, since run_mask_to_svg reads it
// with `at` in both cases.
const std::vector<Option> kMaskToSvg = {
    {"mask-image-path", Kind::Text, true},   {"out-svg", Kind::Text, true},
    {"out-parts-dir", Kind::Text, true},     {"out-summary-json", Kind::Text, true},
    {"out-debug-dir", Kind::Text, true},     {"min-area-px", Kind::Number, true},
    {"simplify-px", Kind::Number, true},     {"keep-border-touching", Kind::Flag, false},
    {"border-margin-px", Kind::Number, true}, {"mask-mm-per-px", Kind::Number, true},
    {"mask-auto-scale", Kind::Flag, false},  {"scale-image", Kind::Text, false},
    {"scale-marker-meta", Kind::Text, false}, {"marker-profile", Kind::Text, true},
    {"preserve-holes", Kind::Flag, false},
};

const char* kUsage =
    "usage: remnant-trace {photo|mask-to-svg} --option value ...\n"
    "  photo: --image-path --marker-metadata-path --out-svg --out-parts-dir\n"
    "    --out-summary-json --out-debug-dir --px-per-mm --scan-margin-mm --min-area-mm2\n"
    "    --simplify-mm --blur-ksize --morph-size --adaptive-block-size --adaptive-c\n"
    "    [--invert-threshold] [--reject-border-touching] --border-margin-px\n"
    "    --min-minor-axis-mm --min-solidity --min-compactness --max-area-ratio\n"
    "    --reference-zone-pad-mm [--fill-closed-regions] --edge-dilate-px\n"
    "    [--camera-calibration FILE]\n"
    "  mask-to-svg: --mask-image-path --out-svg --out-parts-dir --out-summary-json\n"
    "    --out-debug-dir --min-area-px --simplify-px [--keep-border-touching]\n"
    "    --border-margin-px --mask-mm-per-px [--mask-auto-scale] [--scale-image FILE]\n"
    "    [--scale-marker-meta FILE] --marker-profile NAME [--preserve-holes]\n";

// A number in the kind it is written in: "8" stays an integer, "8.0", "nan" and "inf" floats.
Json parse_number(const std::string& name, const std::string& text) {
  // Integer is tried first: "8" would also read as a float, so the other order would lose the
  // integer kind.
  if (auto i = pyvalue::try_parse_int(text)) return *i;
  if (auto f = pyvalue::try_parse_float(text)) return *f;
  throw UsageError("argument --" + name + ": invalid number: '" + text + "'");
}

using Values = std::map<std::string, Json>;

// Builds the value map in two passes: the tokens first, then the flag defaults and the required
// check over the spec. For example, "--px-per-mm=8 --invert-threshold" stores the integer 8 and
// true before the second pass.
Values parse(const std::vector<Option>& spec, const std::vector<std::string>& args) {
  Values v;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Values are consumed together with their option further down, so a token seen here has to be
    // an option. A bare word or a single-dash form such as "-h" is refused.
    if (a.rfind("--", 0) != 0) throw UsageError("unrecognized argument: " + a);
    std::string name = a.substr(2), value;
    bool inline_value = false;
    // Only the first "=" splits, so a value may hold more of them: "--out-svg=a=b.svg" gives the
    // value "a=b.svg".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    const Option* opt = nullptr;
    for (const auto& o : spec)
      if (o.name == name) opt = &o;
    if (!opt) throw UsageError("unrecognized argument: --" + name);
    // Defaults are filled in after this loop, so the map holds only names really given and a hit
    // here is a true repeat.
    if (v.count(name)) throw UsageError("argument --" + name + " given twice");
    if (opt->kind == Kind::Flag) {
      // Refusing a value keeps "--invert-threshold=false" from being stored as true.
      if (inline_value) throw UsageError("argument --" + name + ": takes no value");
      v[name] = true;
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) throw UsageError("argument --" + name + ": expected a value");
      // The next token is taken without looking at its first character, so "--adaptive-c -2" works
      // without the "=" form. Advancing `i` keeps the value from being read as an option.
      value = args[++i];
    }
    // The explicit Json(value) gives both branches of the conditional the same type.
    v[name] = opt->kind == Kind::Number ? parse_number(name, value) : Json(value);
  }
  for (const auto& o : spec) {
    // An absent flag becomes an explicit false, which lets the run functions read each flag with
    // `at`.
    if (o.kind == Kind::Flag && !v.count(o.name)) v[o.name] = false;
    // Stops at the first missing option in table order, so one run reports one name.
    if (o.required && !v.count(o.name))
      throw UsageError("the following argument is required: --" + o.name);
  }
  return v;
}

// nullopt means the option was not given; an empty value, as in "--scale-image=", still counts as
// given. Use it for Text options only, since it reads the value as a string.
std::optional<std::string> text_or_absent(const Values& v, const std::string& k) {
  auto it = v.find(k);
  if (it == v.end()) return std::nullopt;
  return it->second.get<std::string>();
}

// Binary mode hands the file's bytes to the JSON reader unchanged. The error text names the camera
// calibration, so another use of this helper would need its own message.
Json read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError("Could not read camera calibration: " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return json_text::loads(s.str());
}

Json run_photo(const Values& v) {
  remnants::RemnantPhotoParams p;
  p.image_path = v.at("image-path");
  p.marker_metadata_path = v.at("marker-metadata-path");
  p.out_svg = v.at("out-svg");
  p.out_parts_dir = v.at("out-parts-dir");
  p.out_summary_json = v.at("out-summary-json");
  p.out_debug_dir = v.at("out-debug-dir");
  p.px_per_mm = v.at("px-per-mm");
  p.scan_margin_mm = v.at("scan-margin-mm");
  p.min_area_mm2 = v.at("min-area-mm2");
  p.simplify_mm = v.at("simplify-mm");
  p.blur_ksize = v.at("blur-ksize");
  p.morph_size = v.at("morph-size");
  p.adaptive_block_size = v.at("adaptive-block-size");
  p.adaptive_c = v.at("adaptive-c");
  p.invert_threshold = v.at("invert-threshold");
  p.reject_border_touching = v.at("reject-border-touching");
  p.border_margin_px = v.at("border-margin-px");
  p.min_minor_axis_mm = v.at("min-minor-axis-mm");
  p.min_solidity = v.at("min-solidity");
  p.min_compactness = v.at("min-compactness");
  p.max_area_ratio = v.at("max-area-ratio");
  p.reference_zone_pad_mm = v.at("reference-zone-pad-mm");
  p.fill_closed_regions = v.at("fill-closed-regions");
  p.edge_dilate_px = v.at("edge-dilate-px");
  // The file is loaded before the pipeline is called, so one that cannot be opened stops the run
  // first. Without the option the field keeps its default.
  if (auto cal = text_or_absent(v, "camera-calibration")) p.camera_calibration = read_json_file(*cal);
  return remnants::process_remnants_photo(p);
}

Json run_mask_to_svg(const Values& v) {
  remnants::MaskToSvgParams p;
  p.mask_image_path = v.at("mask-image-path");
  p.out_svg = v.at("out-svg");
  p.out_parts_dir = v.at("out-parts-dir");
  p.out_summary_json = v.at("out-summary-json");
  p.out_debug_dir = v.at("out-debug-dir");
  // Numbers go through pyvalue conversions here, whereas run_photo assigns the parsed values
  // directly.
  p.min_area_px = pyvalue::to_float(v.at("min-area-px"));
  p.simplify_px = pyvalue::to_float(v.at("simplify-px"));
  p.keep_border_touching = v.at("keep-border-touching");
  p.border_margin_px = pyvalue::to_int(v.at("border-margin-px"));
  p.mm_per_px = pyvalue::to_float(v.at("mask-mm-per-px"));
  p.auto_scale_from_markers = v.at("mask-auto-scale");
  p.scale_image_path = text_or_absent(v, "scale-image");
  p.scale_marker_meta_path = text_or_absent(v, "scale-marker-meta");
  p.marker_profile = v.at("marker-profile");
  p.preserve_holes = v.at("preserve-holes");
  return remnants::process_mask_to_svg(p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised only as the sole argument: "photo --help" goes on to parse, which rejects
  // it with status 2.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  // Declared outside the first try because the second one uses both the values and the mode.
  Values values;
  bool photo = false;
  try {
    if (args.empty()) throw UsageError("a mode is required: photo or mask-to-svg");
    photo = args[0] == "photo";
    if (!photo && args[0] != "mask-to-svg") throw UsageError("invalid mode: '" + args[0] + "'");
    // The mode word is dropped, so parse sees only options.
    values = parse(photo ? kPhoto : kMaskToSvg, {args.begin() + 1, args.end()});
  } catch (const UsageError& e) {
    std::cerr << kUsage << "remnant-trace: error: " << e.what() << "\n";
    return 2;
  }
  // A separate try keeps the usage text out of pipeline failures, which print just their message.
  try {
    // The summary is complete before anything is written, so a failed pipeline leaves no partial
    // JSON from here on standard output.
    const Json summary = photo ? run_photo(values) : run_mask_to_svg(values);
    std::cout << json_text::dumps_indent(summary, 2) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
