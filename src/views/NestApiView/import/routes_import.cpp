// POST /api/upload, /api/generate-part, /api/upload-vector and /api/raster-preview.
// File work runs on the worker pool; the part list's load, append and save run there under
// the part-files lock, which every other writer of the list waits for. An upload stores
// and converts its files before it takes the lock, an upload of drawings after its turn of
// the server's outline work, a mesh upload after waiting for the converter's memory, both
// on the loop.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/image/image.h"
#include "utils/BoxGenerator/BoxGenerator.h"
#include "utils/gcode_generator/raster/raster_image.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "utils/shape_generator/shape_generator.h"
#include "views/NestApiView/import/import_routes.h"
#include "views/NestApiView/model_import/model_import.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_import/part_svg_ops.h"
#include "platform/files/regular_file.h"

namespace views::NestApiView {

namespace fs = std::filesystem;
using http::Awaitable;
using http::Response;
using part_import::issues_json;
using part_import::Kind;
using part_import::write_bytes;
using pyvalue::truthy;

namespace {

// Files one upload may carry: a folder of parts goes through, a million one-byte files do
// not keep the part-files lock for minutes.
constexpr size_t kMaxUploadFiles = 1000;

Response error_reply(const std::string& message, int status = 400) {
  return Response::json(Json{{"error", message}}, status);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void remove_files(const std::vector<fs::path>& files) {
  for (const auto& p : files) remove_quietly(p);
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : pyvalue::str(v); }

// Appends records to the part list, on the pool; the caller holds the part-files lock.
Awaitable<void> append_parts(Json records) {
  co_await part_import::update_parts_locked([&records](Json& parts) {
    if (!parts.is_array()) parts = Json::array();
    for (const auto& r : records) parts.push_back(r);
    return true;
  });
}

std::set<std::string> named_files(const Json& parts) {
  std::set<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts)
    if (p.is_object() && p.contains("filename") && p["filename"].is_string()) out.insert(p["filename"].get<std::string>());
  return out;
}

// ---- upload ----

struct UploadOutcome {
  Json entry;                   // the reply entry
  std::optional<Json> record;   // the stored fields, on success
  std::vector<fs::path> files;  // what the entry wrote, on success
};

// The system's reason for an operating-system failure ("File name too long"), without the
// path; the failure's own text otherwise.
std::string failure_text(const std::exception& e) { return system_reason(e).value_or(e.what()); }

Json failure_entry(const std::string& filename, const std::string& message) {
  return Json{{"filename", filename}, {"status", "error"}, {"message", message}};
}

bool is_mesh(const std::string& client_name) {
  return part_import::kind_of(part_import::extension_of(part_import::last_component(client_name)), true) ==
         Kind::Mesh;
}

// The memory the largest mesh among `files` converts in: the files are converted one
// after the other, each within what the request holds. On the pool: a 3MF is opened.
uint64_t mesh_memory_needed(const std::vector<const http::UploadedFile*>& files) {
  uint64_t need = 0;
  for (const auto* f : files)
    if (is_mesh(f->name))
      need = std::max(need, model_import::mesh_memory_estimate(
                                f->body, part_import::extension_of(part_import::last_component(f->name))));
  return need;
}

// Waits for the outline work of the server when `files` hold a drawing (before their mesh
// memory), none when they do not.
async::Awaitable<std::shared_ptr<async::AsyncMutex::Guard>> outline_work_for(
    const std::vector<const http::UploadedFile*>& files, const cancel::Token& stop) {
  if (std::none_of(files.begin(), files.end(), [](const auto* f) { return part_import::is_drawing(f->name); }))
    co_return nullptr;
  co_return std::make_shared<async::AsyncMutex::Guard>(co_await part_import::outline_work().scoped(stop));
}

// Waits for the mesh memory of `files` on the loop (before any lock), none when they
// hold no mesh.
async::Awaitable<std::unique_ptr<model_import::MeshMemory>> mesh_memory_for(
    const std::vector<const http::UploadedFile*>& files, const cancel::Token& stop) {
  if (std::none_of(files.begin(), files.end(), [](const auto* f) { return is_mesh(f->name); })) co_return nullptr;
  auto estimate = [&files] { return mesh_memory_needed(files); };
  const uint64_t need = co_await async::run_blocking(estimate);
  co_return co_await part_import::wait_for_mesh_memory(need, stop);
}

std::string megabytes(std::size_t bytes) { return std::to_string((bytes + 999999) / 1000000) + " MB"; }

// The reply budget's 503 for an upload, saying what of it does not fit.
http::HttpError reply_refused(const std::string& what) {
  http::HttpError busy(503, "Server busy: too many reply bytes in flight: " + what + "; no part was added", true);
  busy.headers.set("Retry-After", "1");
  return busy;
}

constexpr const char* kProjectReplaced =
    "The open project was replaced while the files were uploaded: no part was added";

// One file of an upload. A file that fails in processing leaves nothing: what was written
// for it (the upload, a converted DXF, a trace and its sidecar) is removed, as no record
// will name it; a failure to store its bytes (a full disk) removes that partial file and
// fails the request. Files are not synced here: the request syncs the files of its records
// together before the part list names them. Every name it claims is added to `claimed` at
// once, so a request that ends without records knows all it wrote, and to the `journal`
// (when given), so a start-up after a kill knows it too; a name it gives back leaves
// `claimed` as it is freed, since another upload may take it at once.
UploadOutcome upload_one(const fs::path& dir, const http::UploadedFile& file, const std::set<std::string>& named,
                         const Json& settings, part_import::NameHints& hints, const cancel::Token& stop,
                         model_import::MeshMemory* memory, std::vector<fs::path>& claimed,
                         part_import::PartFilesJournal* journal, dxf_processor::PointBudget& points,
                         const std::function<void(std::size_t)>& preview_room) {
  auto taken = [&named](const std::string& n) { return named.count(n) > 0; };
  const std::string wanted = part_import::last_component(file.name);
  if (!part_import::usable_file_name(wanted)) return {failure_entry(wanted, "Invalid file name"), std::nullopt, {}};
  std::vector<fs::path> files;
  auto claim = [&](const std::string& name, const std::vector<std::string>& companions = {}) {
    std::string got = part_import::claim_name(dir, name, companions, taken, &hints, journal);
    std::vector<fs::path> made{dir / got};
    for (const auto& c : companions) made.push_back(dir / (got + c));
    files.insert(files.end(), made.begin(), made.end());
    claimed.insert(claimed.end(), made.begin(), made.end());
    part_import::upload_step("file-claimed");
    return got;
  };
  std::string stored;
  try {
    stored = claim(wanted);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::filename_too_long) throw;
    return {failure_entry(wanted, failure_text(e)), std::nullopt, {}};
  }
  std::string current = stored;
  write_bytes(dir / stored, file.body, false);
  part_import::upload_step("file-written");
  std::optional<fs::path> converted;
  std::vector<fs::path> freed;
  try {
    fs::path path = dir / stored;
    Kind kind = part_import::kind_of(part_import::extension_of(stored), true);
    std::string note;
    if (kind == Kind::Step || kind == Kind::Mesh) {
      std::string dxf_name = claim(part_import::stem_of(stored) + ".dxf");
      converted = dir / dxf_name;
      if (kind == Kind::Step) model_import::convert_step_to_dxf(path, *converted, stop);
      else note = model_import::convert_mesh_to_dxf(path, *converted, stop, memory);
      current = dxf_name;
      path = *converted;
      kind = Kind::Dxf;
    }
    part_import::Measurement m;
    if (kind == Kind::Svg) {
      m = part_import::measure_svg(path);
    } else if (kind == Kind::Bitmap) {
      std::string trace = claim(part_import::stem_of(stored) + ".svg", {".meta.json"});
      m = part_import::trace_bitmap(path, dir, trace, &freed, stop);
      current = trace;
    } else {
      m = part_import::measure_dxf(path, settings, stop, &points, preview_room);
    }
    part_import::add_conversion_note(m, note);
    Json rec = part_import::part_record(stored, current, m, 1);
    Json entry = rec;
    entry["svg_preview"] = std::move(m.svg_preview);
    entry["issues"] = issues_json(m.validation);
    return {std::move(entry), std::move(rec), std::move(files)};
  } catch (...) {
    if (converted && part_import::remove_if_empty(*converted)) freed.push_back(*converted);
    for (const auto& p : freed) std::erase(claimed, p);
    try {
      throw;
    } catch (const cancel::Stopped&) {
      throw;
    } catch (const http::HttpError&) {
      throw;  // the reply has no room: the request's refusal, not the file's
    } catch (const std::exception& e) {
      // A refused file leaves nothing behind: the names still its own go (a name it gave
      // back may be another upload's by now).
      for (const auto& p : files) {
        if (std::find(freed.begin(), freed.end(), p) != freed.end()) continue;
        remove_quietly(p);
        std::erase(claimed, p);
      }
      return {failure_entry(current, failure_text(e)), std::nullopt, {}};
    }
  }
}

// ---- generated parts ----

std::string tag10() {
  std::string u = part_import::uuid4();
  std::string hex;
  for (char c : u)
    if (c != '-') hex += c;
  return hex.substr(0, 10);
}

std::string claim_generated(const fs::path& dir, const std::string& prefix, part_import::PartFilesJournal& journal) {
  for (;;) {
    std::string name = prefix + tag10() + ".svg";
    const std::string got = part_import::claim_name(dir, name, {}, {}, nullptr, &journal);
    if (got == name) return name;
    remove_quietly(dir / got);  // a numbered name instead: give it back and draw again
  }
}

struct BoxValues {
  double x, y, h, t;
  long long xn, yn, hn;
};

std::optional<BoxValues> box_values(const Json& params) {
  auto f = [&](const char* k) { return params.contains(k) ? pyvalue::to_float(params[k]) : 0.0; };
  auto i = [&](const char* k) -> long long { return params.contains(k) ? pyvalue::to_int(params[k]) : 0; };
  try {
    BoxValues v{};
    v.x = f("x");
    v.y = f("y");
    v.h = f("h");
    v.xn = i("xn");
    v.yn = i("yn");
    v.hn = i("hn");
    v.t = f("t");
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void make_box(const fs::path& out, const BoxValues& v) {
  box_generator::generate_open_box_svg(out, v.x, v.y, v.h, v.xn, v.yn, v.hn, v.t, 10.0, 10.0);
}

// (width, height, fit_width, fit_height, subparts) of a box document.
struct BoxSize {
  double width, height, fit_width, fit_height;
  long long subparts;
};
BoxSize measure_box(const fs::path& file, bool fit_first) {
  BoxSize s{};
  std::optional<std::pair<double, double>> doc;
  if (!fit_first) doc = _svg_doc_size_mm(file.string());
  auto sub = dxf_processor::DXFProcessor::get_largest_subpart_size_from_svg(file.string());
  if (fit_first) doc = _svg_doc_size_mm(file.string());
  s.fit_width = sub.largest_width;
  s.fit_height = sub.largest_height;
  s.subparts = sub.subpart_count;
  if (doc) {
    s.width = doc->first;
    s.height = doc->second;
  } else {
    s.width = s.fit_width;
    s.height = s.fit_height;
  }
  return s;
}

Json stored_record(const std::string& name, const std::string& filename, double width, double height,
                   const dxf_processor::SubpartSize& sub) {
  Json rec = Json::object();
  rec["id"] = part_import::uuid4();
  rec["name"] = name;
  rec["filename"] = filename;
  rec["width"] = width;
  rec["height"] = height;
  rec["fit_width"] = sub.largest_width;
  rec["fit_height"] = sub.largest_height;
  rec["subpart_count"] = sub.subpart_count;
  rec["quantity"] = 1;
  rec["is_sheet"] = false;
  rec["status"] = "success";
  return rec;
}

// The outcome of the file work of generate-part: a reply, and a record to append.
struct Generated {
  Response reply;
  std::optional<Json> record;
};

Generated generate_box(const Json& params, const std::string& name_in, bool preview_only,
                       part_import::PartFilesJournal& journal) {
  const fs::path dir = project_store::parts_dir();
  auto v = box_values(params);
  if (!v) return {error_reply("Invalid box parameters."), std::nullopt};
  std::string preview;
  BoxSize size{};
  {
    const std::string tmp = claim_generated(dir, "box_preview_", journal);
    try {
      make_box(dir / tmp, *v);
      preview = part_import::svg_ops::generate_preview_svg_from_svg(dir / tmp);
      size = measure_box(dir / tmp, false);
    } catch (const std::exception& e) {
      remove_quietly(dir / tmp);
      return {error_reply(e.what()), std::nullopt};
    }
    remove_quietly(dir / tmp);
  }
  const std::string name = name_in.empty() ? "Box" : name_in;
  if (preview_only) {
    Json r = Json::object();
    r["success"] = true;
    r["shape_type"] = "box";
    r["name"] = name;
    r["width"] = size.width;
    r["height"] = size.height;
    r["svg_preview"] = preview;
    return {Response::json(r), std::nullopt};
  }
  const std::string stored = claim_generated(dir, "box_", journal);
  Json rec;
  try {
    make_box(dir / stored, *v);
    BoxSize s = measure_box(dir / stored, true);
    rec = stored_record(name, stored, s.width, s.height, {s.fit_width, s.fit_height, int(s.subparts)});
  } catch (const std::exception& e) {
    remove_quietly(dir / stored);
    return {error_reply(std::string("Failed to persist generated part: ") + e.what()), std::nullopt};
  }
  Json part = rec;
  part["svg_preview"] = preview;
  part["issues"] = Json::array();
  return {Response::json(Json{{"success", true}, {"part", part}}), rec};
}

Generated generate_shape(const std::string& shape_type, const Json& params, const std::string& name_in,
                         bool preview_only, part_import::PartFilesJournal& journal) {
  shape_generator::ShapeResult shape;
  std::string doc;
  try {
    shape = shape_generator::generate_shape_svg(shape_type, params);
    doc = shape_generator::wrap_svg_document(shape.body, shape.width, shape.height);
  } catch (const std::exception& e) {
    return {error_reply(e.what()), std::nullopt};
  }
  const fs::path dir = project_store::parts_dir();
  std::string preview;
  {
    std::string tmp;
    try {
      tmp = claim_generated(dir, "shape_preview_", journal);
      write_bytes(dir / tmp, doc);
      preview = part_import::svg_ops::generate_preview_svg_from_svg(dir / tmp);
    } catch (const std::exception& e) {
      if (!tmp.empty()) remove_quietly(dir / tmp);
      return {error_reply(std::string("Failed to generate preview: ") + e.what()), std::nullopt};
    }
    remove_quietly(dir / tmp);
  }
  const std::string name = name_in.empty() ? shape.label : name_in;
  if (preview_only) {
    Json r = Json::object();
    r["success"] = true;
    r["shape_type"] = shape_type;
    r["name"] = name;
    r["width"] = shape.width;
    r["height"] = shape.height;
    r["svg_preview"] = preview;
    return {Response::json(r), std::nullopt};
  }
  std::string stored;
  Json rec;
  try {
    stored = claim_generated(dir, "shape_" + shape_type + "_", journal);
    write_bytes(dir / stored, doc);
    auto sub = dxf_processor::DXFProcessor::get_largest_subpart_size_from_svg((dir / stored).string());
    rec = stored_record(name, stored, shape.width, shape.height, sub);
  } catch (const std::exception& e) {
    if (!stored.empty()) remove_quietly(dir / stored);
    return {error_reply(std::string("Failed to persist generated part: ") + e.what()), std::nullopt};
  }
  Json part = rec;
  part["svg_preview"] = preview;
  part["issues"] = Json::array();
  return {Response::json(Json{{"success", true}, {"part", part}}), rec};
}

// ---- vector engrave sources ----

constexpr const char* kSvgNoPaths =
    "SVG contains no path geometry. Convert text/strokes to paths in Inkscape (Path -> Object to Path), then "
    "upload again.";
constexpr const char* kNoUsableGeometry = "Uploaded vector file contains no usable geometry for vector engraving.";

Response vector_work(const fs::path& work, const http::UploadedFile& file, const cancel::Token& stop,
                     model_import::MeshMemory* memory) {
  const std::string client = file.name;
  const std::string base = part_import::last_component(client);
  const std::string stem = part_import::stem_of(base);
  std::string ext = part_import::extension_of(base);
  fs::path input = work / (part_import::uuid4() + "_" + base);
  write_bytes(input, file.body);
  Kind kind = part_import::kind_of(ext, true);
  std::string note;
  if (kind == Kind::Step || kind == Kind::Mesh) {
    fs::path dxf = work / (part_import::uuid4() + "_" + stem + ".dxf");
    if (kind == Kind::Step) model_import::convert_step_to_dxf(input, dxf, stop);
    else note = model_import::convert_mesh_to_dxf(input, dxf, stop, memory);
    input = dxf;
    kind = Kind::Dxf;
    ext = ".dxf";
  }
  part_import::Measurement m;
  if (kind == Kind::Svg) {
    m = part_import::measure_svg(input);  // sub-part sizes unused
  } else if (kind == Kind::Bitmap) {
    long long pw = 0, ph = 0;
    m = part_import::measure_bitmap(input, work / (part_import::uuid4() + "_" + stem + ".svg"), pw, ph, stop);
  } else {
    dxf_processor::PointBudget points;
    m = part_import::measure_dxf(input, project_store::load_json(project_store::settings_path()), stop, &points);
  }
  part_import::add_conversion_note(m, note);
  Json issues = issues_json(m.validation);
  if (!m.validation.success) {
    bool no_geom = false;
    for (const auto& i : issues) no_geom = no_geom || i.value("type", "") == "no_geometry";
    return Response::json(Json{{"error", no_geom && ext == ".svg" ? kSvgNoPaths : kNoUsableGeometry}, {"issues", issues}},
                          400);
  }
  Json r = Json::object();
  r["status"] = "success";
  r["name"] = client;
  r["width"] = m.width;
  r["height"] = m.height;
  r["svg_preview"] = m.svg_preview;
  r["issues"] = issues;
  return Response::json(r);
}

// ---- raster preview ----

constexpr int kMaxPx = 800;
constexpr int kMaxDisplay = 800;
// The most rows libpng writes.
constexpr int64_t kMaxPngRows = 1'000'000;

std::string encode_rgb_png(const image::Gray& g) {
  cv::Mat rgb(g.height, g.width, CV_8UC3);
  for (int y = 0; y < g.height; ++y) {
    auto* row = rgb.ptr<cv::Vec3b>(y);
    for (int x = 0; x < g.width; ++x) {
      uint8_t v = g.at(x, y);
      row[x] = cv::Vec3b(v, v, v);
    }
  }
  std::vector<uchar> buf;
  if (!cv::imencode(".png", rgb, buf, {cv::IMWRITE_PNG_COMPRESSION, 9})) throw std::runtime_error("PNG encoding failed");
  return std::string(buf.begin(), buf.end());
}

// The form's files of one field, split off the loop: a body of a million tiny parts takes
// a while to split, and a 200 MB one to free (the form keeps its own copy of every file).
// A form the multipart reader refuses is answered with its reason, not as one without files.
struct FormFiles {
  std::vector<const http::UploadedFile*> files;
  std::optional<Response> refusal;
};
Awaitable<FormFiles> form_files(http::Request& request, std::string_view field) {
  std::optional<http::HttpError> refused;
  auto read = [&request, &refused, field] {
    std::vector<const http::UploadedFile*> files;
    try {
      files = request.files_named(field);
    } catch (const http::HttpError& e) {
      refused = e;
    }
    std::string().swap(request.body);
    return files;
  };
  FormFiles out;
  out.files = co_await async::run_blocking(read);
  if (refused) out.refusal = error_reply(refused->what(), refused->status);
  co_return out;
}

}  // namespace

std::optional<std::pair<double, double>> _svg_doc_size_mm(const std::string& svg_path) {
  try {
    regular_file::Stream in(svg_path);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!pyvalue::is_valid_utf8(text)) return std::nullopt;
    static const re::Regex w(R"(\bwidth=["']\s*(\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)\s*mm\s*["'])", re::IGNORECASE);
    static const re::Regex h(R"(\bheight=["']\s*(\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)\s*mm\s*["'])", re::IGNORECASE);
    auto mw = w.search(text);
    auto mh = h.search(text);
    if (!mw || !mh) return std::nullopt;
    return std::make_pair(pyvalue::parse_float(mw->group(1)), pyvalue::parse_float(mh->group(1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Awaitable<Response> upload(http::Request& request) {
  FormFiles form = co_await form_files(request, "files");
  if (form.refusal) co_return std::move(*form.refusal);
  const std::vector<const http::UploadedFile*>& files = form.files;
  if (files.empty()) co_return error_reply("No files uploaded");
  if (files.size() > kMaxUploadFiles)
    co_return error_reply("Too many files in one upload: " + std::to_string(files.size()) + " (at most " +
                              std::to_string(kMaxUploadFiles) + ")",
                          413);
  const std::string t = pyvalue::lower(pyvalue::strip(request.form_value("transient").value_or("")));
  const bool transient = t == "1" || t == "yes" || t == "true" || t == "on";

  // The wait for mesh memory holds neither the lock nor a worker thread, and the files are
  // stored, converted and measured without the lock too, so that a conversion of seconds
  // holds back no other user of the project; a new project, a load or an import waits for
  // them instead. The lock guards the part list's update. The writers' hold is taken before
  // the memory: what holds memory must never wait for a load, which waits for uploads and
  // then for a lock whose holder may wait for memory (the library import). The outline turn
  // comes between them, so no upload waiting for it holds memory its holder may wait for.
  auto writing = co_await part_import::parts_folder_writers().shared(request.stop);
  std::shared_ptr<async::AsyncMutex::Guard> outlines = co_await outline_work_for(files, request.stop);
  std::unique_ptr<model_import::MeshMemory> memory = co_await mesh_memory_for(files, request.stop);
  const std::uint64_t generation = project_store::project_generation();
  const fs::path dir = project_store::parts_dir();
  std::set<std::string> named = co_await async::run_blocking([transient] {
    if (!transient) return named_files(part_persistence::load_parts());  // an unreadable list fails the request
    try {
      return named_files(part_persistence::load_parts());
    } catch (const std::exception&) {
      return std::set<std::string>();
    }
  });
  const Json settings = project_store::load_json(project_store::settings_path());
  Json entries = Json::array();
  Json records = Json::array();
  part_import::NameHints hints;
  const cancel::Token stop = request.stop;
  std::vector<std::string> written;  // the files of the records
  std::vector<fs::path> claimed;     // every file this request made, failed entries' too
  // Dropped before the writers' hold: by then each file it lists is named or removed. A
  // transient upload's files are kept without records, as asked.
  std::optional<part_import::PartFilesJournal> journal;
  if (!transient) journal.emplace(dir);
  dxf_processor::PointBudget points;  // for all drawings of the request: their previews are in one reply
  // The reply's share of the reply budget, taken for each drawing's preview before it is
  // built: a reply that cannot fit is refused before its previews are made.
  http::ReplyHold hold;
  auto preview_room = [&request, &hold](std::size_t bytes) {
    if (!request.reply_budget) return;
    // Previews larger than the whole budget never fit: waiting cannot help, so it is the
    // drawing's fault, not the server's load.
    if (hold.bytes() + bytes > request.reply_budget->cap()) {
      const std::string beyond = megabytes(hold.bytes() + bytes) + ", more than the " +
                                 megabytes(request.reply_budget->cap()) + " any reply may hold";
      throw http::HttpError(413,
                            (hold.bytes() == 0 ? "The drawing's preview is too large: up to " + beyond
                                               : "The previews of this upload are too large together: up to " +
                                                     beyond + "; upload fewer drawings at once") +
                                "; no part was added",
                            true);
    }
    if (!hold.add(request.reply_budget, bytes))
      throw reply_refused("the previews of this upload (up to " + megabytes(hold.bytes() + bytes) + ") do not fit");
  };
  try {
    for (const auto* f : files) {
      stop.throw_if_stopped();
      auto one = [&] {
        return upload_one(dir, *f, named, settings, hints, stop, memory.get(), claimed, journal ? &*journal : nullptr,
                          points, preview_room);
      };
      UploadOutcome out = co_await async::run_blocking(one);
      entries.push_back(std::move(out.entry));
      if (out.record) {
        named.insert((*out.record)["filename"].get<std::string>());
        records.push_back(std::move(*out.record));
        for (const auto& p : out.files) written.push_back(p.string());
      }
    }
    stop.throw_if_stopped();  // a client that left while the last file was worked on
  } catch (...) {
    // A request that fails (a client that left, a server that stops, a reply with no room, a
    // file whose bytes could not be stored) gets no part: nothing of the request stays to be
    // named by no record. On the loop, as a cancelled coroutine waits no more; the writers'
    // hold is still held, so the folder is still the one written into.
    if (!transient && generation == project_store::project_generation()) remove_files(claimed);
    throw;
  }
  memory.reset();
  // The reply is written, and its share of the reply budget held, before any record is
  // stored: a part is listed only when the reply that reports it can be sent. A reply that
  // does not fit is the budget's 503, and the files of the request go as for a client that left.
  std::string body = co_await async::run_blocking([&entries] {
    Json reply = Json::object();
    reply["parts"] = std::move(entries);
    return json_text::dumps(reply);
  });
  // What the previews held covers the reply but for its other fields.
  if (request.reply_budget && body.size() > hold.bytes() && body.size() > http::kUncountedReplyBytes &&
      !hold.add(request.reply_budget, body.size() - hold.bytes())) {
    if (!transient && generation == project_store::project_generation()) remove_files(claimed);
    throw reply_refused("the reply to this upload (" + megabytes(body.size()) + ", most of it previews) does not fit");
  }
  // Built and counted in the reply budget, the reply holds no outline work: the next upload
  // of a drawing need not wait for how fast this client reads.
  outlines.reset();
  if (!transient) {
    auto guard = co_await part_import::part_files_mutex().scoped();
    // The files went with the project they were written into (emptied, or moved aside and
    // removed by a load): the same names here are the new project's, never removed.
    if (generation != project_store::project_generation()) co_return error_reply(kProjectReplaced, 409);
    try {
      auto sync = [&written] { part_persistence::sync_part_files(written); };
      co_await async::run_blocking(sync);
      co_await append_parts(std::move(records));
    } catch (...) {
      remove_files(claimed);  // the list stays as it was (its save is atomic): no record names them
      throw;
    }
    part_import::upload_step("list-saved");
  }
  Response reply = Response::bytes(std::move(body), "application/json");
  reply.hold(std::move(hold));
  co_return reply;
}

Awaitable<Response> generate_part(http::Request& request) {
  const Json& body = request.json();
  const Json& data = pyvalue::or_empty_object(body);
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
  auto field = [&](const char* k) { return data.contains(k) ? data[k] : Json(nullptr); };
  Json st = field("shape_type");
  const std::string shape_type = truthy(st) ? pyvalue::lower(pyvalue::strip(text_of(st))) : "";
  Json params = truthy(field("params")) ? field("params") : Json::object();
  Json nm = field("name");
  const std::string name = truthy(nm) ? pyvalue::strip(text_of(nm)) : "";
  const bool preview_only = truthy(field("preview_only"));
  if (shape_type.empty()) co_return error_reply("Missing shape_type.");
  if (!params.is_object()) co_return error_reply("Invalid params.");

  auto guard = co_await part_import::part_files_mutex().scoped();
  part_import::PartFilesJournal journal(project_store::parts_dir());  // dropped before the lock
  Generated g = co_await async::run_blocking([&] {
    return shape_type == "box" ? generate_box(params, name, preview_only, journal)
                               : generate_shape(shape_type, params, name, preview_only, journal);
  });
  if (g.record) {
    Json added = Json::array();
    added.push_back(*g.record);
    std::exception_ptr failure;
    try {
      co_await append_parts(std::move(added));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      remove_quietly(project_store::parts_dir() / (*g.record)["filename"].get<std::string>());
      std::rethrow_exception(failure);
    }
  }
  co_return std::move(g.reply);
}

Awaitable<Response> upload_vector(http::Request& request) {
  FormFiles form = co_await form_files(request, "files");
  if (form.refusal) co_return std::move(*form.refusal);
  const http::UploadedFile* file = !form.files.empty() ? form.files.front() : request.file("file");
  if (!file) co_return error_reply("No file uploaded");
  const std::vector<const http::UploadedFile*> chosen{file};
  std::shared_ptr<async::AsyncMutex::Guard> outlines = co_await outline_work_for(chosen, request.stop);
  std::unique_ptr<model_import::MeshMemory> memory = co_await mesh_memory_for(chosen, request.stop);
  // In the storage folder's work area, not in the open project: a project save packs what
  // `active` holds, and these files come and go while it does.
  const fs::path tmp_root = project_store::get_storage_path() / "tmp" / "vector_tmp";
  fs::create_directories(tmp_root);
  // A folder of this request's own, so clean-up never touches another request's files.
  const fs::path work = tmp_root / part_import::uuid4();
  fs::create_directory(work);
  std::optional<Response> reply;
  try {
    auto job = [&] { return vector_work(work, *file, request.stop, memory.get()); };
    reply = co_await async::run_blocking(job);
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) {
      std::error_code ec;
      fs::remove_all(work, ec);
      throw;
    }
    reply = error_reply(e.what());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  if (fs::is_empty(tmp_root, ec) && !ec) fs::remove(tmp_root, ec);
  co_return std::move(*reply);
}

Awaitable<Response> raster_preview(http::Request& request) {
  const Json& body = request.json();
  const Json& data = pyvalue::or_empty_object(body);
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
  auto fnum = [&](const char* k, double d) { return data.contains(k) ? pyvalue::to_float(data[k]) : d; };
  auto inum = [&](const char* k, long long d) { return data.contains(k) ? (long long)pyvalue::to_int(data[k]) : d; };
  Json url = data.contains("data_url") ? data["data_url"] : Json("");
  Json dithering = data.contains("dithering") ? data["dithering"] : Json("floyd-steinberg");
  const double line_spacing = fnum("line_spacing", 0.1);
  const double width_mm = fnum("width_mm", 0);
  const double height_mm = fnum("height_mm", 0);
  const double brightness = std::clamp(fnum("brightness", 1.0), 0.0, 4.0);
  const double contrast = std::clamp(fnum("contrast", 1.0), 0.0, 4.0);
  const long long threshold = std::clamp<long long>(inum("threshold", 128), 0, 255);
  const bool invert = data.contains("invert") && truthy(data["invert"]);
  const long long rotation = pyvalue::floor_mod(int64_t(inum("rotation", 0)), int64_t(360));
  if (!truthy(url)) co_return error_reply("Invalid data_url");
  if (!url.is_string()) throw TypeError("data_url must be text");
  const std::string data_url = url.get<std::string>();
  if (data_url.rfind("data:image/", 0) != 0) co_return error_reply("Invalid data_url");
  const std::string mode = dithering.is_string() ? dithering.get<std::string>() : "";

  struct Out {
    std::optional<std::string> png;
    std::string error;
  };
  Out out = co_await async::run_blocking([&]() -> Out {
    gcode_generator::RasterImage img;
    try {
      img = gcode_generator::_decode_raster_image(data_url);
    } catch (const std::exception& e) {
      return {std::nullopt, std::string("Could not decode image: ") + e.what()};
    }
    gcode_generator::RasterTone tone;
    tone.img_rot = rotation;
    tone.brightness = brightness;
    tone.contrast = contrast;
    tone.invert = invert;
    // Toned as the raster pass tones it (turn, enhancement, inversion, paper kept white);
    // the working size is that of the turned picture.
    gcode_generator::_tone_raster_image(img, tone);
    int pw = 0, ph = 0;
    if (width_mm > 0 && height_mm > 0 && line_spacing > 0) {
      try {
        std::tie(pw, ph) = gcode_generator::_raster_target_size(width_mm, height_mm, line_spacing);
      } catch (const ValueError& e) {
        return {std::nullopt, e.what()};
      }
    } else {
      const int w = img.gray.width, h = img.gray.height;
      const double scale = std::min(1.0, double(kMaxPx) / double(std::max(w, 1)));
      pw = int(std::max<int64_t>(1, pyvalue::round_half_even(w * scale)));
      ph = int(std::max<int64_t>(1, pyvalue::round_half_even(h * scale)));
    }
    gcode_generator::_resample_raster_image(img, pw, ph);
    image::Gray bits = gcode_generator::_dither_raster_image(img, mode, threshold);
    int64_t disp = std::min(8, std::max(1, kMaxDisplay / std::max(pw, 1)));
    // Keep the enlarged picture within the pixel cap, and within the rows a PNG writer takes
    // (a tall, narrow picture would get 8 times its height).
    while (disp > 1 && (int64_t(pw) * disp * int64_t(ph) * disp > gcode_generator::kMaxRasterPixels ||
                        int64_t(ph) * disp > kMaxPngRows))
      --disp;
    if (disp > 1) {
      image::Gray big(int(pw * disp), int(ph * disp));
      for (int y = 0; y < big.height; ++y)
        for (int x = 0; x < big.width; ++x) big.at(x, y) = bits.at(int(x / disp), int(y / disp));
      bits = std::move(big);
    }
    return {encode_rgb_png(bits), {}};
  });
  if (!out.png) co_return error_reply(out.error);
  co_return Response::json(Json{{"data_url", "data:image/png;base64," + image::base64_encode(*out.png)}});
}

}  // namespace views::NestApiView
