// POST /api/rotate-part and /api/mirror-part-horizontal: the part's file is turned on the
// worker pool under the part-files lock; with the lock still held, the maps are loaded,
// changed and saved on the pool and the part list on the loop.
#include <filesystem>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_list/attachment_maps.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace views::NestApiView {

namespace fs = std::filesystem;
using dxf_processor::DXFProcessor;
using http::Awaitable;
using http::Response;
using pyvalue::truthy;

namespace {

Response refuse(const std::string& message, int status) { return Response::json(Json{{"error", message}}, status); }

Json field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

double number_or_zero(const Json& v) { return truthy(v) ? pyvalue::to_float(v) : 0.0; }

long find_part(const Json& parts, const Json& id) {
  if (!parts.is_array()) throw TypeError("the part list is not a list");
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].is_object() && field(parts[i], "id") == id) return static_cast<long>(i);
  return -1;
}

// The field that names the part's file: original_filename when set, else filename.
const char* file_field(const Json& rec) { return truthy(field(rec, "original_filename")) ? "original_filename" : "filename"; }

// The part's file inside the parts folder, or nullopt.
std::optional<fs::path> part_file(const fs::path& dir, const Json& rec) {
  Json name = field(rec, file_field(rec));
  if (!name.is_string() || name.get<std::string>().empty()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::path p = fs::weakly_canonical(dir / name.get<std::string>(), ec);
  if (ec) return std::nullopt;
  auto rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// A design object or a list of them, turned; other values stay as they are.
Json turn_entry(const Json& entry, double h) {
  if (entry.is_object()) return _rotate_attachment_cfg_cw(entry, h);
  Json out = entry;
  for (auto& d : out)
    if (d.is_object()) d = _rotate_attachment_cfg_cw(d, h);
  return out;
}

struct Copied {
  fs::path file;
  std::optional<fs::path> sidecar;
  void remove() const {
    std::error_code ec;
    fs::remove(file, ec);
    if (sidecar) fs::remove(*sidecar, ec);
  }
};

// A record that shares its file with another record gets a copy of its own (a bitmap's
// sidecar copied too), so the turn changes only this part.
std::optional<Copied> own_copy(const fs::path& dir, const Json& parts, long index, const fs::path& file) {
  const std::string name = file.filename().string();
  bool shared = false;
  for (size_t i = 0; i < parts.size() && !shared; ++i) {
    if (static_cast<long>(i) == index || !parts[i].is_object()) continue;
    Json other = field(parts[i], file_field(parts[i]));
    shared = other.is_string() && fs::path(other.get<std::string>()).filename() == name &&
             fs::weakly_canonical(dir / other.get<std::string>()) == file;
  }
  if (!shared) return std::nullopt;
  const fs::path sidecar = fs::path(file.string() + ".meta.json");
  bool has_sidecar = fs::exists(sidecar);
  std::string fresh = part_import::claim_name(dir, name, has_sidecar ? std::vector<std::string>{".meta.json"}
                                                                     : std::vector<std::string>{});
  Copied c{dir / fresh, std::nullopt};
  try {
    fs::copy_file(file, c.file, fs::copy_options::overwrite_existing);
    if (has_sidecar) {
      c.sidecar = fs::path(c.file.string() + ".meta.json");
      fs::copy_file(sidecar, *c.sidecar, fs::copy_options::overwrite_existing);
    }
  } catch (...) {
    c.remove();
    throw;
  }
  return c;
}

std::string preview_of(const fs::path& file, const Json& settings) {
  if (part_import::extension_of(file.filename().string()) == ".svg")
    return DXFProcessor::generate_preview_svg_from_svg(file.string());
  return DXFProcessor::generate_preview_svg(file.string(), settings);
}

struct Turned {
  bool changed = false;
  std::string preview;
};

Awaitable<Response> turn_part(http::Request& request, bool rotate) {
  const Json& body = request.json();
  const Json& data = pyvalue::or_empty_object(body);
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
  const Json id = field(data, "id");
  if (!truthy(id)) co_return refuse("Missing id", 400);

  auto guard = co_await part_import::part_files_mutex().scoped();
  const fs::path dir = project_store::parts_dir();
  Json parts = part_persistence::load_parts();
  long index = find_part(parts, id);
  if (index < 0) co_return refuse("Part not found", 404);
  Json rec = parts[size_t(index)];
  if (!rotate) {
    bool engraved = co_await attachment_maps::run([&id] {
      std::vector<Json> maps;
      for (const auto& k : attachment_maps::kKinds) maps.push_back(k.load(std::nullopt));
      for (const Json& m : maps) {
        if (!m.is_object()) throw TypeError("an attachment map is not an object");
        // map keys are texts: an id of another type names no entry
        if (id.is_string() && _has_attachments(field(m, id.get<std::string>().c_str()))) return true;
      }
      return false;
    });
    for (const char* k : {"rasters", "vectors", "texts", "raster", "vector", "text"})
      if (!engraved) engraved = _has_attachments(field(rec, k));
    if (engraved) co_return refuse("Mirror is allowed only for parts without attached engraves.", 400);
  }
  std::optional<fs::path> file = part_file(dir, rec);
  if (!file) co_return refuse("Source file not found", 404);

  const Json settings = project_store::load_json(project_store::settings_path());
  std::optional<Copied> copy = own_copy(dir, parts, index, *file);
  const fs::path target = copy ? copy->file : *file;
  Turned t;
  try {
    auto job = [target, rotate, &settings] {
      Turned r;
      r.changed = rotate ? DXFProcessor::rotate_svg_90_cw(target.string())
                         : DXFProcessor::mirror_svg_horizontal(target.string());
      if (r.changed) r.preview = preview_of(target, settings);
      return r;
    };
    t = co_await async::run_blocking(job);
  } catch (...) {
    if (copy) copy->remove();
    throw;
  }
  if (!t.changed) {
    // the record would no longer match its file
    if (copy) copy->remove();
    co_return refuse(rotate ? "Part file cannot be rotated." : "Part file cannot be mirrored.", 400);
  }

  // The list is read again, changed and saved; every writer of it holds the lock, so the
  // maps step on the pool in between loses no change.
  parts = part_persistence::load_parts();
  index = find_part(parts, id);
  if (index < 0) co_return refuse("Part not found", 404);
  Json& r = parts[size_t(index)];
  if (copy) r[file_field(r)] = copy->file.filename().string();
  Json reply_raster = nullptr, reply_vector = nullptr, reply_text = nullptr;
  if (rotate) {
    Json w = field(r, "width"), h0 = field(r, "height");
    if (w.is_null()) w = 0;
    if (h0.is_null()) h0 = 0;
    r["width"] = h0;
    r["height"] = w;
    if (truthy(field(r, "target_width"))) {
      double old_w = number_or_zero(w);
      // a width of 0 or less leaves the target as it is: nothing to keep the ratio to
      if (old_w > 0) r["target_width"] = number_or_zero(h0) * (pyvalue::to_float(r["target_width"]) / old_w);
    }
    try {
      double H = number_or_zero(h0);
      if (H > 0 && id.is_string()) {
        const std::string key = id.get<std::string>();
        Json* replies[] = {&reply_raster, &reply_vector, &reply_text};
        co_await attachment_maps::run([&] {
          for (size_t i = 0; i < std::size(attachment_maps::kKinds); ++i) {
            const auto& k = attachment_maps::kKinds[i];
            Json m = k.load(std::nullopt);
            if (!m.is_object()) continue;
            Json entry = field(m, key.c_str());
            if (!entry.is_object() && !entry.is_array()) continue;
            *replies[i] = turn_entry(entry, H);
            m[key] = *replies[i];
            k.save(std::nullopt, m);
          }
        });
      }
    } catch (const std::exception&) {
      // the step ends here; the turn itself stands
    }
  }
  r["preview"] = t.preview;
  const Json rec_after = r;
  part_persistence::save_parts(std::nullopt, parts);

  Json out = Json::object();
  out["success"] = true;
  if (rotate) {
    out["width"] = field(rec_after, "width");
    out["height"] = field(rec_after, "height");
    out["target_width"] = field(rec_after, "target_width");
    out["preview"] = field(rec_after, "preview");
    out["id"] = id;
    out["raster"] = reply_raster;
    out["vector"] = reply_vector;
    out["text"] = reply_text;
  } else {
    out["id"] = id;
    out["width"] = field(rec_after, "width");
    out["height"] = field(rec_after, "height");
    out["target_width"] = field(rec_after, "target_width");
    out["preview"] = field(rec_after, "preview");
  }
  co_return co_await Response::json_off_loop(std::move(out));
}

}  // namespace

bool _has_attachments(const Json& value) { return (value.is_array() || value.is_object()) && !value.empty(); }

Json _rotate_attachment_cfg_cw(const Json& cfg, double part_h_mm) {
  Json out = cfg;
  double w = number_or_zero(field(cfg, "width_mm")), h = number_or_zero(field(cfg, "height_mm"));
  double ox = number_or_zero(field(cfg, "offset_x")), oy = number_or_zero(field(cfg, "offset_y"));
  Json rv = field(cfg, "rotation");
  int64_t rot = truthy(rv) ? pyvalue::to_int(rv) : 0;
  double cx = ox + w * 0.5, cy = oy + h * 0.5;
  double nx = (part_h_mm - cy) - w * 0.5, ny = cx - h * 0.5;
  int64_t nr = pyvalue::floor_mod(rot + 90, int64_t(360));
  out["offset_x"] = nx;
  out["offset_y"] = ny;
  out["rotation"] = nr;
  if (out.contains("params") && out["params"].is_object()) {
    out["params"]["offset_x"] = nx;
    out["params"]["offset_y"] = ny;
    out["params"]["rotation"] = nr;
  }
  return out;
}

Awaitable<Response> rotate_part(http::Request& request) { return turn_part(request, true); }
Awaitable<Response> mirror_part_horizontal(http::Request& request) { return turn_part(request, false); }

}  // namespace views::NestApiView
