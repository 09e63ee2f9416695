// POST /api/rotate-part and /api/mirror-part-horizontal, under the part-files lock: the
// designs are turned in memory, a journal of the turn written, the part's file turned into
// a new file, the part list saved naming it (the record's one switch), then the designs
// saved and the old file removed. Every read and write of the list, the maps, the settings
// and the files runs on the worker pool. Start-up settles a journal a kill left, so record,
// file and designs always agree.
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

// Whether a record of `parts` names `name` (either field).
bool named_by(const Json& parts, const std::string& name) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].is_object()) continue;
    for (const char* k : {"filename", "original_filename"}) {
      Json v = field(parts[i], k);
      if (v.is_string() && v.get<std::string>() == name) return true;
    }
  }
  return false;
}

// The turned drawing's file: a new name beside the old one ("<stem>_<n><ext>", the old
// name's own "_<n>" left out, so names do not grow turn after turn), claimed with its
// bitmap sidecar when the old file has one.
struct NewFile {
  std::string field_value;  // what the record's file field will hold
  fs::path file;
  std::optional<fs::path> sidecar;
  void remove() const {
    std::error_code ec;
    fs::remove(file, ec);
    if (sidecar) fs::remove(*sidecar, ec);
  }
};

NewFile claim_turned_file(const Json& parts, const std::string& old_field, const fs::path& old_file) {
  const std::string name = old_file.filename().string();
  const std::string ext = part_import::extension_of(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  const size_t us = stem.rfind('_');
  if (us != std::string::npos && us > 0 && us + 1 < stem.size() &&
      stem.find_first_not_of("0123456789", us + 1) == std::string::npos)
    stem.resize(us);
  const fs::path folder = fs::path(old_field).parent_path();
  const bool has_sidecar = fs::exists(fs::path(old_file.string() + ".meta.json"));
  auto taken = [&](const std::string& n) { return named_by(parts, (folder / n).string()); };
  const std::string fresh = part_import::claim_name(
      old_file.parent_path(), stem + ext,
      has_sidecar ? std::vector<std::string>{".meta.json"} : std::vector<std::string>{}, taken);
  NewFile out{(folder / fresh).string(), old_file.parent_path() / fresh, std::nullopt};
  if (has_sidecar) out.sidecar = fs::path(out.file.string() + ".meta.json");
  return out;
}

// Tests: each step of a turn, as it is reached.
std::function<void(std::string_view)>& turn_step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
void step(std::string_view name) {
  if (turn_step_hook()) turn_step_hook()(name);
}

// The file a name of the record's kind stands for inside the parts folder (links never
// followed), or nullopt when it would lie outside it.
std::optional<fs::path> inside_parts(const fs::path& dir, const std::string& name) {
  const fs::path p = (dir / name).lexically_normal();
  const auto rel = p.lexically_relative(dir.lexically_normal());
  if (name.empty() || fs::path(name).is_absolute() || rel.empty() || *rel.begin() == ".." || rel == ".")
    return std::nullopt;
  return p;
}

void remove_with_sidecar(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(file.string() + ".meta.json", ec);
}

// A journal holds a part's designs once turned: the three maps at most.
constexpr std::uint64_t kJournalCap = project_store::kRasterMapCap + project_store::kVectorMapCap + project_store::kTextMapCap;

// What a turn is about to commit, kept in the open project while it runs: the part, its new
// and old file and its designs once turned. Written before the turned file, removed once
// all is done; a kill leaves it for start-up, which finishes the turn when the record
// names the new file and undoes it otherwise.
struct TurnJournal {
  Json id;
  std::string file, old;
  Json designs;  // by map name, the entries as they are after the turn

  static fs::path path() { return project_store::get_storage_path() / "active" / "part_turn.json"; }
  static void remove() {
    std::error_code ec;
    fs::remove(path(), ec);
  }
  void save() const {
    project_store::save_json(path(), Json{{"id", id}, {"file", file}, {"old", old}, {"designs", designs}}, kJournalCap);
  }
  // The designs saved, the old file removed unless a record still names it, the journal gone.
  // `maps`: the whole maps with the designs in place, when the caller has them (by name).
  void finish(const Json& parts, const Json& maps = Json::object()) const {
    try {
      for (const auto& k : attachment_maps::kKinds) {
        if (!designs.contains(k.name) || !id.is_string()) continue;
        if (maps.contains(k.name)) {
          k.save(std::nullopt, maps[k.name]);
          continue;
        }
        Json m = k.load(std::nullopt);
        if (!m.is_object()) continue;
        m[id.get<std::string>()] = designs[k.name];
        k.save(std::nullopt, m);
      }
    } catch (const std::exception&) {
      // as any failure of the attachment step: the turn itself stands
    }
    step("maps-saved");
    const fs::path dir = project_store::parts_dir();
    if (auto p = inside_parts(dir, old); p && !named_by(parts, old)) remove_with_sidecar(*p);
    remove();
  }
};

std::string recover_interrupted_turn_at(const NewFile* turned);

// What a turn that failed or was refused left is settled as start-up would settle it: a
// record that names the new file (a save that failed once it had replaced the list) keeps
// it, and the turn is finished; otherwise the new file and the journal go.
void settle(const NewFile& turned) {
  try {
    recover_interrupted_turn_at(&turned);
  } catch (const std::exception&) {
    // left for start-up
  }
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

// What the first look at the part list found: a refusal, or the part, its file and the
// new file claimed for the turn.
struct Found {
  std::optional<Response> refusal;
  Json rec;
  bool engraved = false;  // the record itself carries designs
  std::optional<fs::path> file;
  std::string old_field;
  std::optional<NewFile> turned;
  Json settings;
};

// What the part list's save gave: a refusal, or the record as stored.
struct Saved {
  std::optional<Response> refusal;
  Json rec;
};

Awaitable<Response> turn_part(http::Request& request, bool rotate) {
  const Json& body = request.json();
  const Json& data = pyvalue::or_empty_object(body);
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
  const Json id = field(data, "id");
  if (!truthy(id)) co_return refuse("Missing id", 400);

  // The part list and the settings can be tens of megabytes: every read and write of them,
  // and every look at the folder, runs on the pool, the part-files lock held throughout.
  auto guard = co_await part_import::part_files_mutex().scoped();
  Found found = co_await async::run_blocking([&id, rotate] {
    Found f;
    const Json parts = part_persistence::load_parts();
    const long index = find_part(parts, id);
    if (index < 0) {
      f.refusal = refuse("Part not found", 404);
      return f;
    }
    f.rec = parts[size_t(index)];
    for (const char* k : {"rasters", "vectors", "texts", "raster", "vector", "text"})
      f.engraved = f.engraved || _has_attachments(field(f.rec, k));
    if (f.engraved && !rotate) return f;  // a mirror refuses it
    f.file = part_file(project_store::parts_dir(), f.rec);
    if (!f.file) return f;
    f.settings = project_store::load_json(project_store::settings_path());
    f.old_field = field(f.rec, file_field(f.rec)).get<std::string>();
    f.turned = claim_turned_file(parts, f.old_field, *f.file);
    return f;
  });
  if (found.refusal) co_return std::move(*found.refusal);
  const Json& rec = found.rec;
  if (!rotate) {
    bool engraved = found.engraved;
    std::exception_ptr failed;
    try {
      if (!engraved)
        engraved = co_await attachment_maps::run([&id] {
          std::vector<Json> maps;
          for (const auto& k : attachment_maps::kKinds) maps.push_back(k.load(std::nullopt));
          for (const Json& m : maps) {
            if (!m.is_object()) throw TypeError("an attachment map is not an object");
            // map keys are texts: an id of another type names no entry
            if (id.is_string() && _has_attachments(field(m, id.get<std::string>().c_str()))) return true;
          }
          return false;
        });
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed || engraved) {
      if (found.turned) co_await async::run_blocking([&found] { found.turned->remove(); });
      if (failed) std::rethrow_exception(failed);
      co_return refuse("Mirror is allowed only for parts without attached engraves.", 400);
    }
  }
  if (!found.file) co_return refuse("Source file not found", 404);
  const NewFile turned = *found.turned;
  const std::string& old_field = found.old_field;

  // The designs as they will be after the turn, found before anything changes (a failure
  // here ends the attachment step, and the turn goes on without it).
  Json designs = Json::object(), maps = Json::object();
  Json w = field(rec, "width"), h0 = field(rec, "height");
  if (w.is_null()) w = 0;
  if (h0.is_null()) h0 = 0;
  if (rotate) {
    try {
      const double H = number_or_zero(h0);
      if (H > 0 && id.is_string()) {
        const std::string key = id.get<std::string>();
        co_await attachment_maps::run([&] {
          for (const auto& k : attachment_maps::kKinds) {
            Json m = k.load(std::nullopt);
            if (!m.is_object()) continue;
            Json entry = field(m, key.c_str());
            if (!entry.is_object() && !entry.is_array()) continue;
            designs[k.name] = turn_entry(entry, H);
            m[key] = designs[k.name];
            maps[k.name] = std::move(m);
          }
        });
      }
    } catch (const std::exception&) {
      // the kinds turned before the failure still count
    }
  }
  const TurnJournal journal{id, turned.field_value, old_field, designs};
  // Whatever fails from here is settled (on the pool, as start-up would) before it is told.
  auto settled = [&turned](auto work) {
    return [&turned, work = std::move(work)] {
      try {
        return work();
      } catch (...) {
        settle(turned);
        throw;
      }
    };
  };
  // named: g++ 12 destroys a temporary with captures in a co_await expression twice
  const auto job = settled([&journal, source = *found.file, &turned, rotate, &found] {
    journal.save();
    step("journal-written");
    Turned r;
    r.changed = rotate ? DXFProcessor::rotate_svg_90_cw(source.string(), turned.file.string())
                       : DXFProcessor::mirror_svg_horizontal(source.string(), turned.file.string());
    if (r.changed) {
      if (turned.sidecar)
        fs::copy_file(source.string() + ".meta.json", *turned.sidecar, fs::copy_options::overwrite_existing);
      r.preview = preview_of(turned.file, found.settings);
    } else {
      settle(turned);  // the record would no longer match its file
    }
    return r;
  });
  const Turned t = co_await async::run_blocking(job);
  if (!t.changed) co_return refuse(rotate ? "Part file cannot be rotated." : "Part file cannot be mirrored.", 400);

  Saved saved = co_await async::run_blocking([&] {
    Saved out;
    step("file-written");
    Json parts = part_persistence::load_parts();
    const long index = find_part(parts, id);
    if (index < 0) {
      settle(turned);
      out.refusal = refuse("Part not found", 404);
      return out;
    }
    Json& r = parts[size_t(index)];
    r[file_field(r)] = turned.field_value;
    if (rotate) {
      r["width"] = h0;
      r["height"] = w;
      if (truthy(field(r, "target_width"))) {
        double old_w = number_or_zero(w);
        // a width of 0 or less leaves the target as it is: nothing to keep the ratio to
        if (old_w > 0) r["target_width"] = number_or_zero(h0) * (pyvalue::to_float(r["target_width"]) / old_w);
      }
    }
    r["preview"] = t.preview;
    out.rec = r;
    settled([&parts] { part_persistence::save_parts(std::nullopt, parts); })();
    step("record-saved");
    // The record names the turned file: from here a kill is finished at start-up.
    journal.finish(parts, maps);
    return out;
  });
  if (saved.refusal) co_return std::move(*saved.refusal);
  const Json& rec_after = saved.rec;
  Json out = Json::object();
  out["success"] = true;
  if (rotate) {
    out["width"] = field(rec_after, "width");
    out["height"] = field(rec_after, "height");
    out["target_width"] = field(rec_after, "target_width");
    out["preview"] = field(rec_after, "preview");
    out["id"] = id;
    const char* reply_keys[] = {"raster", "vector", "text"};  // in the order of the maps
    for (size_t i = 0; i < std::size(attachment_maps::kKinds); ++i) {
      const char* map = attachment_maps::kKinds[i].name;
      out[reply_keys[i]] = designs.contains(map) ? designs[map] : Json(nullptr);
    }
  } else {
    out["id"] = id;
    out["width"] = field(rec_after, "width");
    out["height"] = field(rec_after, "height");
    out["target_width"] = field(rec_after, "target_width");
    out["preview"] = field(rec_after, "preview");
  }
  // the page names the part's file in its later requests
  out[file_field(rec_after)] = turned.field_value;
  co_return co_await Response::json_off_loop(std::move(out));
}

}  // namespace

void set_turn_step_hook_for_tests(std::function<void(std::string_view)> hook) { turn_step_hook() = std::move(hook); }

namespace {

// Start-up's settling of a journal; with `turned`, the new file of a turn under way, which
// goes when no journal was written yet.
std::string recover_interrupted_turn_at(const NewFile* turned) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(TurnJournal::path(), ec))) {
    if (turned) turned->remove();
    return "";
  }
  const Json j = project_store::load_json(TurnJournal::path(), Json(nullptr), kJournalCap);
  const Json file = field(j, "file"), old = field(j, "old"), designs = field(j, "designs");
  if (!file.is_string() || !old.is_string()) {
    TurnJournal::remove();
    return "undone";
  }
  const TurnJournal journal{field(j, "id"), file.get<std::string>(), old.get<std::string>(),
                            designs.is_object() ? designs : Json::object()};
  const Json parts = part_persistence::load_parts();
  if (parts.is_array() && named_by(parts, journal.file)) {
    journal.finish(parts);
    return "finished";
  }
  // no record names the turned file: it goes
  if (auto p = inside_parts(project_store::parts_dir(), journal.file)) remove_with_sidecar(*p);
  TurnJournal::remove();
  return "undone";
}

}  // namespace

std::string recover_interrupted_turn() { return recover_interrupted_turn_at(nullptr); }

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
