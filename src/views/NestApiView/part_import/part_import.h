#pragma once
// Part files of the open project: turning one stored file into a part record, the names
// uploads claim in the parts folder, and the one lock that every route which adds or
// changes part files holds. No HTTP types.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "platform/async/async.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "views/NestApiView/model_import/model_import.h"
#include "views/NestApiView/part_import/mesh_memory_wait.h"

namespace part_import {

namespace fs = std::filesystem;

// Held by every route that adds, converts or rewrites part files (uploads, generated
// parts, the part-list edits and the library import), and by every writer of parts.json
// from its read to its write: a list saved on the pool would otherwise lose an update that
// another writer made meanwhile.
async::AsyncMutex& part_files_mutex();
// Held shared by an upload from before its memory wait to its part-list update, as it
// writes its files without part_files_mutex(); held alone, before part_files_mutex(), by
// whatever empties, replaces or packs the open project (a save, an export), so an upload's
// files never land in, or overwrite those of, the project that comes next, and no archive
// holds a part file without the record that names it.
async::AsyncSharedMutex& parts_folder_writers();
// The server's one budget of outline work for the uploads in flight: the points of one
// upload (dxf_processor::kMaxUploadPoints) with the previews and the reply made of them.
// An upload holding a drawing holds it, waiting in arrival order, from before its files
// are worked on (after parts_folder_writers(), before the mesh memory, so no waiter holds
// any) until its reply is built: uploads at once never hold more of that memory than one
// alone may. The built reply is counted in the reply budget instead, so a client that reads
// slowly holds no other upload. A holder of part_files_mutex() or of mesh memory never
// waits for it.
async::AsyncMutex& outline_work();

// The part list's read-modify-write: under part_files_mutex(), parts.json is loaded, handed
// to `edit` and saved when `edit` returns true, all on the worker pool, so neither a large
// list nor the sync of its save holds the loop. `edit` runs on a pool thread; what it
// throws reaches the caller and nothing is saved.
async::Awaitable<void> update_parts(std::function<bool(Json& parts)> edit);
// The same for a caller that holds part_files_mutex() already.
async::Awaitable<void> update_parts_locked(std::function<bool(Json& parts)> edit);
// Tests: runs on the pool thread between the edit and the save of update_parts.
void set_update_parts_hook_for_tests(std::function<void()> hook);

// Millimetres per drawing unit for the DXF $INSUNITS codes; 1.0 for codes not listed.
double insunits_to_mm(long long code);
// 25.4 / 96: bitmaps are taken at 96 pixels per inch.
inline constexpr double PX_TO_MM = 0.26458333333333334;

// The lower-cased extension from the last dot, dot included; empty when the name has no
// dot or only dots before its last one.
std::string extension_of(std::string_view name);
// The name without its extension (as extension_of cuts it).
std::string stem_of(std::string_view name);
// The last path component of a client's file name (either kind of slash).
std::string last_component(std::string_view client_name);
// False for "", "." and "..": names that cannot be a file in a folder.
bool usable_file_name(std::string_view name);

enum class Kind { Step, Mesh, Svg, Bitmap, Dxf };
// STEP, mesh, SVG, then (when allowed) bitmap; everything else is read as DXF.
Kind kind_of(std::string_view extension, bool bitmaps);
// Whether an uploaded file of this client name is read as a DXF drawing.
bool is_drawing(std::string_view client_name);

// Where the numbered names of one batch of claims go on: after "x_7.svg" was claimed for
// "x.svg", the next claim of "x.svg" starts at "x_8.svg", so a batch of files that all
// want one name costs linear time instead of retrying every taken number.
class NameHints {
 public:
  long start(const std::string& wanted) const {
    auto it = next_.find(wanted);
    return it == next_.end() ? 1 : it->second;
  }
  void claimed(const std::string& wanted, long n) { next_[wanted] = n + 1; }

 private:
  std::unordered_map<std::string, long> next_;
};

// Claims a name in `dir` by creating the file exclusively (empty), so no other writer can
// take it: `wanted` itself when free, else "<stem>_2<ext>", "<stem>_3<ext>", ... (from
// where `hints` left off, when given). A name is also passed over while `dir/<name><suffix>`
// exists for one of `companions` (each of which is claimed too), or when `taken(name)`
// says a record still names it. Gives up after 100,000 taken names. With a `journal`, the
// files claimed are noted in it before the name is given (and given back when they cannot be).
class PartFilesJournal;
std::string claim_name(const fs::path& dir, const std::string& wanted, const std::vector<std::string>& companions = {},
                       const std::function<bool(const std::string&)>& taken = {}, NameHints* hints = nullptr,
                       PartFilesJournal* journal = nullptr);

// The failure of a drawing whose size is not a finite number, or larger than any drawing
// reader takes (the DXF coordinate limit, 1e8).
inline constexpr const char* kNotFinite =
    "The drawing cannot be measured: its size is not a finite number or beyond 100,000,000 mm.";

// One measured drawing: sizes in millimetres, the validator's verdict and the preview.
struct Measurement {
  double width = 0, height = 0;
  double fit_width = 0, fit_height = 0;
  long long subpart_count = 1;
  dxf_processor::ValidationResult validation;
  std::string svg_preview;
};
// `settings`: the whole settings.json (layer mapping). A size that is not finite fails with
// kNotFinite; for a DXF drawing, from its extents, before any outline is made.
// A converter's word on the outline it made joins the measurement's issues (a warning).
void add_conversion_note(Measurement& m, const std::string& note);
Measurement measure_svg(const fs::path& file);
// The drawing's outline points are taken from `points` (one budget for all drawings of an
// upload; a drawing that needs more than is left fails with dxf::TooManyPoints before any
// is built). A stop asked for through `stop` ends it with cancel::Stopped, also amid its
// outline work. `preview_room` hears the most bytes the preview takes before it is built
// (what it throws reaches the caller).
Measurement measure_dxf(const fs::path& file, const Json& settings, const cancel::Token& stop = {},
                        dxf_processor::PointBudget* points = nullptr,
                        std::function<void(std::size_t bytes)> preview_room = {});
// A bitmap traced into `trace_svg`, measured over its content box; `px_w` and `px_h` get
// the box size in pixels. A stop asked for through `stop` ends it between its steps with
// cancel::Stopped.
Measurement measure_bitmap(const fs::path& image, const fs::path& trace_svg, long long& px_w, long long& px_h,
                           const cancel::Token& stop = {});

// A bitmap traced into `dir/trace` (a name already claimed) and measured as measure_bitmap
// does; "<trace>.meta.json" beside it keeps the pixel size for the raster preview. On
// failure the trace and the meta file are removed while still empty, each so removed added
// to `freed` when given, then it rethrows (cancel::Stopped on a stop request).
Measurement trace_bitmap(const fs::path& image, const fs::path& dir, const std::string& trace,
                         std::vector<fs::path>* freed = nullptr, const cancel::Token& stop = {});

// The validator's issues as JSON entries.
Json issues_json(const dxf_processor::ValidationResult& v);
// The "Invalid geometry: [...]" text of a failed validation.
std::string invalid_geometry_message(const Json& issues);

// The eleven stored fields of a new part record, with a fresh id.
Json part_record(const std::string& name, const std::string& filename, const Measurement& m, long long quantity);

// Writes `bytes` to `p`, replacing it, and syncs it unless `sync` is false (the caller
// then syncs its files together, part_persistence::sync_part_files). On failure (a full
// disk) the file is removed and a filesystem_error with the system's reason is thrown.
// Blocking: the pool.
void write_bytes(const fs::path& p, std::string_view bytes, bool sync = true);

// Removes `p` when it is an empty file: a name claimed for a file never written holds nothing.
// True when it was removed: the name is free again, for any writer.
bool remove_if_empty(const fs::path& p);

// Turns the stored part file `file_path` into a new part record: STEP and mesh files are
// converted to a DXF beside it (under a name of its own), the drawing is measured,
// validated and previewed, and a drawing with invalid geometry is refused. The record has
// the eleven stored fields, then "svg_preview" and "issues". Blocking: run it on the pool.
// The part list is not touched.
// A stop request ends it with cancel::Stopped.
Json _process_part_file(const std::string& file_path, const std::string& original_name,
                        const std::string& stored_filename, const Json& quantity = 1,
                        const cancel::Token& stop = {}, PartFilesJournal* journal = nullptr);

// A fresh version-4 UUID, lower-case with hyphens.
std::string uuid4();

// ---- what a kill leaves ----

// The names the part list's records (`filename`, `original_filename`) and the attachment
// maps' keys give to files of the parts folder.
std::set<std::string> names_in_use(const Json& parts, const std::vector<Json>& maps);
// Removes `dir/name` when it is a regular file (a link stays: it is never followed).
bool remove_regular(const fs::path& dir, const std::string& name);

// The journal of one request that adds part files (an upload, a generated part, a library
// import): "part_files.<tag>.list" beside the parts folder, one line for each file the
// request made, added as soon as the file is claimed and before its bytes are written. The
// request drops it once each of its files is named by the part list or removed; what a kill
// leaves, start-up settles (recover_interrupted_part_files), so no file such a request made
// stays without a record naming it.
class PartFilesJournal {
 public:
  explicit PartFilesJournal(const fs::path& parts_dir);  // nothing is written before a note
  ~PartFilesJournal();                                     // the journal goes
  PartFilesJournal(const PartFilesJournal&) = delete;
  PartFilesJournal& operator=(const PartFilesJournal&) = delete;
  void note(const std::vector<fs::path>& made);  // throws when it cannot be written

 private:
  fs::path path_;
  int fd_ = -1;
};
inline constexpr const char* kPartFilesJournalPrefix = "part_files.";
inline constexpr const char* kPartFilesJournalSuffix = ".list";

// Settles the part-file journals of the open project, as start-up does: each file a journal
// lists that no record and no map key names is removed (a trace's "<name>.meta.json" is
// named with its trace), regular files directly in the parts folder only. A journal then goes; a
// part list or map that cannot be read leaves everything as it is. Gives "" (no journal),
// or what was done ("2 request(s) settled, 3 file(s) removed", "left: <why>"). Runs before
// the server does.
std::string recover_interrupted_part_files();

// Tests only: called with each step of an upload as it is reached ("file-claimed" after
// each name is noted, "file-written" after the upload's bytes, "list-saved" from the route).
void set_upload_step_hook_for_tests(std::function<void(std::string_view)> hook);
void upload_step(std::string_view name);

}  // namespace part_import
