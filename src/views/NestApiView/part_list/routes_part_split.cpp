// POST /api/split-part: under the part-files lock, the part list read, the source file
// grouped and written out as new SVG part files and the list saved, all on the worker pool,
// then the maps on the pool.
#include "views/NestApiView/part_split/routes_part_split.h"

#include <algorithm>
#include <optional>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_list/attachment_maps.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace views::NestApiView {

namespace fs = std::filesystem;

namespace {

using http::Awaitable;
using http::Response;
using pyvalue::truthy;

Response refuse(const std::string& message, int status) { return Response::json(Json{{"error", message}}, status); }

Json field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

long find_part(const Json& parts, const Json& id) {
  if (!parts.is_array()) throw TypeError("the part list is not a list");
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].is_object() && field(parts[i], "id") == id) return static_cast<long>(i);
  return -1;
}

// A whole number where 0, null, "" and a missing value count as 1.
int64_t count_of(const Json& v) { return truthy(v) ? pyvalue::to_int(v) : 1; }

// The file inside the parts folder that `name` names (links resolved), or nullopt when it
// would lie outside it.
std::optional<fs::path> inside_parts(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::path p = fs::weakly_canonical(dir / name, ec);
  if (ec) return std::nullopt;
  auto rel = p.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return p;
}

// A split that did not go through is settled as start-up settles it: its files go unless
// the part list names them.
void settle() {
  try {
    part_split::recover_interrupted_split();
  } catch (const std::exception&) {
    // left for start-up
  }
}

// The files of the open project, counted up to one past what a project file holds.
std::uint64_t project_file_count() {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(project_store::active_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code te;
    if (it->symlink_status(te).type() == fs::file_type::regular && ++n > project_store::kMaxProjectFiles) break;
  }
  return n;
}

// What the split gave: a refusal, or the reply's entries of the new parts.
struct Split {
  std::optional<Response> refusal;
  Json reply;
  std::vector<std::string> outside;
};

// The whole split, blocking: the list read, the files written, the list saved with the new
// records in the source's place; a failure on the way removes the new files.
Split split_on_pool(const Json& id) {
  Split out;
  auto refused = [&out](const std::string& message, int status) {
    out.refusal = refuse(message, status);
    return std::move(out);
  };
  const fs::path dir = project_store::parts_dir();
  Json parts = part_persistence::load_parts();
  long index = find_part(parts, id);
  if (index < 0) return refused("Source part not found", 404);
  const Json rec = parts[size_t(index)];
  if (count_of(field(rec, "subpart_count")) <= 1) return refused("Part has no subparts to split", 400);
  Json fname = field(rec, "filename");
  const std::string filename = pyvalue::strip(fname.is_null() ? std::string() : pyvalue::str(fname));
  if (filename.empty()) return refused("Missing source filename", 400);
  // The stored name may not lead out of the parts folder.
  std::optional<fs::path> source = inside_parts(dir, filename);
  std::error_code ec;
  if (!source || !fs::exists(*source, ec)) return refused("Source file not found in session storage", 404);

  const Json settings = project_store::load_json(project_store::settings_path(), Json::object());
  part_split::SplitOutcome outcome =
      part_split::split_source(*source, filename, dir, settings, project_file_count(), id);
  if (outcome.status != 200) return refused(outcome.error, outcome.status);
  if (outcome.files.empty()) return refused("Splitting failed: no valid subparts were produced", 400);

  try {
    // The list is read again, changed and saved in one step.
    parts = part_persistence::load_parts();
    index = find_part(parts, id);
    if (index < 0) {
      settle();  // the part went away meanwhile
      return refused("Source part not found", 404);
    }
    const Json& now = parts[size_t(index)];
    const int64_t quantity = std::max<int64_t>(1, count_of(field(now, "quantity")));
    const Json name_v = field(now, "name");
    const std::string name =
        truthy(name_v) ? pyvalue::str(name_v) : part_import::stem_of(fs::path(filename).filename().string());

    Json next = Json::array();
    out.reply = Json::array();
    for (long i = 0; i < index; ++i) next.push_back(std::move(parts[size_t(i)]));
    for (auto& f : outcome.files) {
      Json r = Json::object();
      r["id"] = part_import::uuid4();
      r["name"] = name + " - part " + std::to_string(f.number);
      r["filename"] = f.filename;
      r["width"] = f.width;
      r["height"] = f.height;
      r["fit_width"] = f.fit_width;
      r["fit_height"] = f.fit_height;
      r["subpart_count"] = 1;
      r["quantity"] = quantity;
      r["is_sheet"] = false;
      r["status"] = "success";
      next.push_back(r);
      r["svg_preview"] = std::move(f.svg_preview);
      r["issues"] = Json::array();
      out.reply.push_back(std::move(r));
    }
    for (size_t i = size_t(index) + 1; i < parts.size(); ++i) next.push_back(std::move(parts[i]));
    part_persistence::save_parts(std::nullopt, next);
  } catch (...) {
    settle();  // the list stays as it was: no record names them
    throw;
  }
  part_split::split_step("list-saved");
  out.outside = std::move(outcome.outside);
  return out;
}

}  // namespace

Awaitable<Response> split_part(http::Request& request) {
  const Json& body = request.json();
  const Json& data = pyvalue::or_empty_object(body);
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
  const Json id = field(data, "id");
  if (!truthy(id)) co_return refuse("No source part ID provided", 400);

  auto guard = co_await part_import::part_files_mutex().scoped();
  Split split = co_await async::run_blocking([&id] { return split_on_pool(id); });
  if (split.refusal) co_return std::move(*split.refusal);

  co_await attachment_maps::run([&id] {
    try {
      for (const auto& k : attachment_maps::kKinds) {
        Json m = k.load(std::nullopt);
        // map keys are texts: an id of another type names no entry
        if (m.is_object() && id.is_string()) m.erase(id.get<std::string>());
        k.save(std::nullopt, m);
      }
    } catch (...) {
      settle();
      throw;
    }
    part_split::finish_split(project_store::parts_dir());
  });

  Json out = Json::object();
  out["success"] = true;
  out["parts"] = std::move(split.reply);
  out["removed_part_id"] = id;
  // engrave marks in no outline went with the nearest part: said so
  if (!split.outside.empty()) {
    Json outside = Json::array();
    for (const auto& m : split.outside) outside.push_back(m);
    out["engraves_outside"] = std::move(outside);
  }
  co_return co_await Response::json_off_loop(std::move(out));
}

}  // namespace views::NestApiView
