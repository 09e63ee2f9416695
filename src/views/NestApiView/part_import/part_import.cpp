/*
 * Turns files stored in the open project's parts folder into measured part records. A name is
 * first claimed as an empty file and noted in the request's journal; the bytes are written, STEP
 * and mesh input is converted to DXF, and the drawing is measured and validated into a Measurement
 * that becomes a JSON record. The part list is changed separately, by update_parts, under the
 * part-files lock. A journal must outlive that update or the removal of its files, because its
 * destructor deletes it. A journal that survives a kill is read at start-up, and the listed files
 * that no record names are removed.
 */
#include "views/NestApiView/part_import/part_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/dxf/document.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/model_import/model_import.h"
#include "views/NestApiView/part_import/part_svg_ops.h"

namespace part_import {

using dxf_processor::DXFProcessor;
using dxf_processor::DxfPartMeasure;
using dxf_processor::SubpartSize;
using dxf_processor::ValidationResult;

// The mutex is a function-local static, so it is built on first use and the whole process shares
// the one instance.
async::AsyncMutex& part_files_mutex() {
  static async::AsyncMutex m;
  return m;
}

async::AsyncSharedMutex& parts_folder_writers() {
  static async::AsyncSharedMutex m;
  return m;
}

async::AsyncMutex& outline_work() {
  static async::AsyncMutex m;
  return m;
}

// The client's folders are cut off first, so a dot in a folder name cannot pass for an extension.
// Bitmaps are told apart here: "a/scan.PNG" gives false, while "plan" with no extension gives
// true, as unknown kinds are read as DXF.
bool is_drawing(std::string_view client_name) {
  return kind_of(extension_of(last_component(client_name)), true) == Kind::Dxf;
}

namespace {
std::function<void()>& update_parts_hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void set_update_parts_hook_for_tests(std::function<void()> hook) { update_parts_hook() = std::move(hook); }

// Takes no lock itself: the caller must hold part_files_mutex() until this completes, or another
// writer could save between the load and the save. The pool lambda captures `edit` and `hook` by
// reference, so the coroutine frame has to outlive its run.
async::Awaitable<void> update_parts_locked(std::function<bool(Json& parts)> edit) {
  std::function<void()> hook = update_parts_hook();
  co_await async::run_blocking([&] {
    Json parts = part_persistence::load_parts();
    if (!edit(parts)) return;
    if (hook) hook();
    part_persistence::save_parts(std::nullopt, parts);
  });
}

async::Awaitable<void> update_parts(std::function<bool(Json& parts)> edit) {
  // The guard lives to the end of the coroutine, so load, edit and save all fall under one hold of
  // the lock.
  auto guard = co_await part_files_mutex().scoped();
  co_await update_parts_locked(std::move(edit));
}

// The factor multiplies lengths: 2 units under code 1 are 50.8 mm. Code 4 is millimetres already
// and shares the default of 1.0 with unitless drawings.
double insunits_to_mm(long long code) {
  switch (code) {
    case 1: return 25.4;
    case 2: return 304.8;
    case 3: return 1609344.0;
    case 5: return 10.0;
    case 6: return 1000.0;
    default: return 1.0;
  }
}

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // For ".profile" the first non-dot is at 1 and the last dot at 0, so there is no extension. For
  // "a.b.STL" they are at 0 and 3, which gives ".stl".
  if (name.find_first_not_of('.') >= dot) return {};  // only dots before the last one
  return pyvalue::lower(name.substr(dot));
}

// Only the last extension goes: "box.v2.step" gives "box.v2", and ".profile" comes back whole.
std::string stem_of(std::string_view name) {
  std::string ext = extension_of(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

// A name that ends in a slash gives an empty string, which usable_file_name then refuses.
std::string last_component(std::string_view client_name) {
  size_t cut = client_name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? client_name : client_name.substr(cut + 1));
}

// A slash would lead out of the folder the name is joined to, and a NUL would cut the name short
// once it is passed to open() as a C string. A backslash is let through, being an ordinary
// character in a POSIX name.
bool usable_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

// Compares exactly, so `ext` must be lower-case with its dot, as extension_of gives it. With
// `bitmaps` false, ".png" falls through to Dxf.
Kind kind_of(std::string_view ext, bool bitmaps) {
  if (ext == ".step" || ext == ".stp") return Kind::Step;
  if (ext == ".stl" || ext == ".3mf") return Kind::Mesh;
  if (ext == ".svg") return Kind::Svg;
  if (bitmaps) {
    for (const char* b : {".bmp", ".gif", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp"})
      if (ext == b) return Kind::Bitmap;
  }
  return Kind::Dxf;
}

namespace {

// true: created; false: the name exists already.
bool create_exclusive(const fs::path& p) {
  // O_EXCL makes the test and the creation one step, so of two writers after the same name just
  // one gets true. An existing symbolic link counts as taken too, even when its target is missing.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "cannot create " + p.string());
  }
  ::close(fd);
  return true;
}

// Looks at the link itself, so a dangling link counts as existing. A status error gives false;
// that is acceptable because create_exclusive has the last word on a name.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A size that is not a finite number would reach parts.json and every reply; one near the
// largest number turns infinite in the first area or scale computed from it.
void check_finite(const Measurement& m) {
  // Written as a negated <= so that NaN, which fails every ordering comparison, is refused along
  // with infinities and values beyond the limit.
  for (double v : {m.width, m.height, m.fit_width, m.fit_height})
    if (!(std::fabs(v) <= 1e8)) throw std::runtime_error(kNotFinite);
}

}  // namespace

std::string claim_name(const fs::path& dir, const std::string& wanted, const std::vector<std::string>& companions,
                       const std::function<bool(const std::string&)>& taken, NameHints* hints,
                       PartFilesJournal* journal) {
  if (!usable_file_name(wanted)) throw std::invalid_argument("Invalid file name");
  // The extension comes back lower-cased, so a numbered name differs in case from the first:
  // "A.DXF" is tried as it stands, then as "A_2.dxf".
  const std::string ext = extension_of(wanted);
  const std::string stem = wanted.substr(0, wanted.size() - ext.size());
  // The 100,000 tries count from the hint's number, not from 1.
  const long first = hints ? hints->start(wanted) : 1;
  for (long n = first; n < first + 100000; ++n) {
    std::string name = n == 1 ? wanted : stem + "_" + std::to_string(n) + ext;
    if (taken && taken(name)) continue;
    bool busy = false;
    // A look ahead that saves creating the main file only to give it back. It reserves nothing:
    // another writer may still take a companion before it is created below.
    for (const auto& c : companions) busy = busy || exists_nofollow(dir / (name + c)) || (taken && taken(name + c));
    if (busy) continue;
    // The main name is claimed before its companions, so writers contending for the same name are
    // mostly settled here, with nothing to undo for the loser.
    if (!create_exclusive(dir / name)) continue;
    std::vector<fs::path> made;
    bool ok = true;
    for (const auto& c : companions) {
      if (create_exclusive(dir / (name + c))) {
        made.push_back(dir / (name + c));
      } else {
        // A companion was taken since the look ahead. The partial claim is undone after the loop
        // and the next number is tried, so a returned name has its full set of files.
        ok = false;
        break;
      }
    }
    if (ok && journal) {
      // Until here `made` holds just the companions; the main file joins them so that the journal
      // lists it and the rollback below covers it.
      made.insert(made.begin(), dir / name);
      try {
        journal->note(made);
      } catch (...) {
        std::error_code ec;
        for (const auto& m : made) fs::remove(m, ec);
        throw;
      }
    }
    if (ok) {
      if (hints) hints->claimed(wanted, n);
      return name;
    }
    // Without a full set, `made` lacks the main file, which is why that one is removed separately.
    std::error_code ec;
    for (const auto& m : made) fs::remove(m, ec);
    fs::remove(dir / name, ec);
  }
  throw std::runtime_error("No free file name for " + wanted);
}

std::string uuid4() {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Sets the version digit to 4, then the top two bits of the second half to binary 10, so the
  // third group starts with 4 and the fourth with 8, 9, a or b. The text is 36 characters, and the
  // buffer has one more for the terminator.
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
                unsigned(a & 0xFFFF), unsigned(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

// Sizes are taken as the extents give them, with no unit factor, and are checked before the
// validation and preview are made.
Measurement measure_svg(const fs::path& file) {
  Measurement m;
  auto e = svg_ops::get_svg_extents(file);
  m.width = std::abs(e.max_x - e.min_x);
  m.height = std::abs(e.max_y - e.min_y);
  auto sub = DXFProcessor::get_largest_subpart_size_from_svg(file.string());
  m.fit_width = sub.largest_width;
  m.fit_height = sub.largest_height;
  m.subpart_count = sub.subpart_count;
  check_finite(m);
  m.validation = svg_ops::validate_svg(file);
  m.svg_preview = svg_ops::generate_preview_svg_from_svg(file);
  return m;
}

Measurement measure_dxf(const fs::path& file, const Json& settings, const cancel::Token& stop,
                        dxf_processor::PointBudget* points, std::function<void(std::size_t bytes)> preview_room) {
  Measurement m;
  double unit = 1.0;
  // The empty third member is the check callback, filled in next. It captures `m` and `unit` by
  // reference; both outlive measure_dxf_part, which is the call that uses it.
  dxf_processor::MeasureLimits limits{stop, points, {}, std::move(preview_room)};
  // A drawing too large to be measured is refused from its extents, before its outlines.
  limits.check = [&m, &unit](const dxf::Document& doc, const dxf_processor::Extents& e) {
    // Stays 0 when the header has no unit variable, which makes the factor 1.0. With code 5,
    // extents from 0 to 12 give a width of 120 mm. `unit` is kept outside the callback because the
    // subpart sizes need the same factor afterwards.
    long long code = 0;
    if (auto v = doc.header_var("$INSUNITS"); v && !v->empty()) code = pyvalue::parse_int((*v)[0].value);
    unit = insunits_to_mm(code);
    m.width = std::abs(e.max_x - e.min_x) * unit;
    m.height = std::abs(e.max_y - e.min_y) * unit;
    check_finite(m);
  };
  // One read and one outline merge for the sizes and the preview.
  DxfPartMeasure part = DXFProcessor::measure_dxf_part(file.string(), settings, limits);
  const SubpartSize& sub = part.subparts;
  m.fit_width = sub.largest_width * unit;
  m.fit_height = sub.largest_height * unit;
  m.subpart_count = sub.subpart_count;
  // The check inside the callback saw the fit sizes still at 0, so they need a check of their own
  // once scaled.
  check_finite(m);
  m.validation = std::move(part.validation);
  m.svg_preview = std::move(part.preview);
  return m;
}

Measurement measure_bitmap(const fs::path& image, const fs::path& trace_svg, long long& px_w, long long& px_h,
                           const cancel::Token& stop) {
  Measurement m;
  svg_ops::convert_bitmap_to_svg(image, trace_svg, stop);
  auto box = svg_ops::get_bitmap_content_bbox_px(image, stop);
  px_w = box[2] - box[0];
  px_h = box[3] - box[1];
  // Sizes come from the content box, not from the trace: 96 by 48 pixels give 25.4 by 12.7 mm. The
  // picture counts as one part, so the fit size equals the full size.
  m.width = pyvalue::round_to(double(px_w) * PX_TO_MM, 2);
  m.height = pyvalue::round_to(double(px_h) * PX_TO_MM, 2);
  m.fit_width = m.width;
  m.fit_height = m.height;
  m.subpart_count = 1;
  check_finite(m);
  // The validator and the preview maker take no stop token, so a stop is looked for before each of
  // them.
  stop.throw_if_stopped();
  m.validation = svg_ops::validate_svg(trace_svg);
  stop.throw_if_stopped();
  m.svg_preview = svg_ops::generate_preview_svg_from_svg(trace_svg);
  return m;
}

// An unreadable size sets the error code, so a missing file gives false, as does one that holds
// bytes.
bool remove_if_empty(const fs::path& p) {
  std::error_code ec;
  return fs::file_size(p, ec) == 0 && !ec && fs::remove(p, ec);
}

Measurement trace_bitmap(const fs::path& image, const fs::path& dir, const std::string& trace,
                         std::vector<fs::path>* freed, const cancel::Token& stop) {
  const fs::path svg = dir / trace, meta_file = dir / (trace + ".meta.json");
  try {
    long long px_w = 0, px_h = 0;
    Measurement m = measure_bitmap(image, svg, px_w, px_h, stop);
    Json meta = Json::object();
    meta["px_w"] = px_w;
    meta["px_h"] = px_h;
    // The width in millimetres, rounded to two decimals, that belongs to px_w.
    meta["scale_mm_w"] = m.width;
    write_bytes(meta_file, json_text::dumps(meta));
    return m;
  } catch (...) {
    for (const fs::path& p : {svg, meta_file})
      if (remove_if_empty(p) && freed) freed->push_back(p);
    throw;
  }
}

// Adding a warning leaves validation.success as it was, so a note by itself does not get a part
// refused.
void add_conversion_note(Measurement& m, const std::string& note) {
  if (!note.empty()) m.validation.issues.push_back({"mesh_section", "warning", note});
}

Json issues_json(const ValidationResult& v) {
  Json out = Json::array();
  for (const auto& i : v.issues) out.push_back(i.to_json());
  return out;
}

// `quantity` is stored as given, so the caller has to bring it into range. The preview and the
// issues are left out, and a caller that wants them adds them.
Json part_record(const std::string& name, const std::string& filename, const Measurement& m, long long quantity) {
  Json rec = Json::object();
  rec["id"] = uuid4();
  rec["name"] = name;
  rec["filename"] = filename;
  rec["width"] = m.width;
  rec["height"] = m.height;
  rec["fit_width"] = m.fit_width;
  rec["fit_height"] = m.fit_height;
  rec["subpart_count"] = m.subpart_count;
  rec["quantity"] = quantity;
  rec["is_sheet"] = false;
  rec["status"] = "success";
  return rec;
}

void write_bytes(const fs::path& p, std::string_view bytes, bool sync) {
  // The error number is passed in as an argument because the close and the remove here can
  // overwrite errno.
  auto fail = [&p](int fd, int err) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(p, ec);  // a file cut short by a full disk is no part file
    throw fs::filesystem_error("cannot write", p, std::error_code(err, std::generic_category()));
  };
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // A failed open throws directly instead of through `fail`, so a file that was there already is
  // not deleted.
  if (fd < 0) throw fs::filesystem_error("cannot write", p, std::error_code(errno, std::generic_category()));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(fd, errno);
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Flushed here, on the worker that wrote it: a large upload left dirty would be flushed
  // by the next sync of a small file on the loop (the part list). Some file systems report
  // a full disk only now.
  if (sync && ::fsync(fd) != 0) fail(fd, errno);
  // Passes -1 because a descriptor must not be closed again after a failed close; its number may
  // already belong to another file.
  if (::close(fd) != 0) fail(-1, errno);
}

std::string invalid_geometry_message(const Json& issues) {
  Json list = Json::array();
  for (const auto& i : issues) {
    Json e = Json::object();
    // Just these three keys are copied; a missing key, or an entry that is not an object, gives
    // empty text.
    for (const char* k : {"type", "severity", "message"}) e[k] = i.is_object() && i.contains(k) ? pyvalue::str(i[k]) : "";
    list.push_back(std::move(e));
  }
  return "Invalid geometry: " + pyvalue::repr(list);
}

Json _process_part_file(const std::string& file_path, const std::string& original_name,
                        const std::string& stored_filename, const Json& quantity, const cancel::Token& stop,
                        PartFilesJournal* journal) {
  fs::path path = file_path;
  std::string name = stored_filename;
  // Bitmaps are not recognised here, so one would be read as DXF; they go through trace_bitmap
  // instead.
  Kind kind = kind_of(extension_of(name), false);
  std::string note;
  if (kind == Kind::Step || kind == Kind::Mesh) {
    const bool step = kind == Kind::Step;
    // The DXF name is claimed before the conversion runs: "bracket.step" becomes "bracket.dxf", or
    // "bracket_2.dxf" when that exists. With a journal it is noted there as well, so a kill amid
    // the conversion leaves a file that start-up can find.
    std::string dxf_name = claim_name(path.parent_path(), stem_of(name) + ".dxf", {}, {}, nullptr, journal);
    fs::path dxf_path = path.parent_path() / dxf_name;
    try {
      if (step) model_import::convert_step_to_dxf(path, dxf_path, stop);
      else note = model_import::convert_mesh_to_dxf(path, dxf_path, stop);
    } catch (...) {
      // The name claimed for a DXF the conversion never wrote holds nothing; the part file
      // itself stays.
      remove_if_empty(dxf_path);
      // Rethrows the current exception to sort it by type. Plug-in errors, stops and mesh errors
      // keep their type so that a caller can tell them apart; other standard exceptions are
      // wrapped with the name of the step that failed.
      try {
        throw;
      } catch (const model_import::StepPluginError&) {
        throw;
      } catch (const cancel::Stopped&) {
        throw;
      } catch (const model_import::MeshConversionError&) {
        throw;
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string(step ? "STEP conversion failed: " : "Mesh conversion failed: ") + e.what());
      }
    }
    // From here on the DXF stands in for the upload: the record's filename names it, while the
    // record's name stays the original one.
    path = dxf_path;
    name = dxf_name;
    kind = Kind::Dxf;
  }
  dxf_processor::PointBudget points;
  Measurement m = kind == Kind::Svg
                      ? measure_svg(path)
                      : measure_dxf(path, project_store::load_json(project_store::settings_path()), stop, &points);
  add_conversion_note(m, note);
  Json issues = issues_json(m.validation);
  if (!m.validation.success) throw std::runtime_error(invalid_geometry_message(issues));
  // Missing, null or zero quantities become 1 and negative ones are raised to 1, so -3 gives 1 and
  // 5 gives 5.
  long long qty = pyvalue::truthy(quantity) ? std::max<long long>(1, pyvalue::to_int(quantity)) : 1;
  Json rec = part_record(original_name, name, m, qty);
  rec["svg_preview"] = m.svg_preview;
  rec["issues"] = issues;
  return rec;
}

// ---- what a kill leaves ----

std::set<std::string> names_in_use(const Json& parts, const std::vector<Json>& maps) {
  // Records that are not objects and fields that are not strings are skipped rather than refused.
  // From the maps only the keys count.
  std::set<std::string> out;
  if (parts.is_array())
    for (const Json& r : parts) {
      if (!r.is_object()) continue;
      for (const char* k : {"filename", "original_filename"})
        if (auto it = r.find(k); it != r.end() && it->is_string()) out.insert(it->get<std::string>());
    }
  for (const Json& m : maps)
    if (m.is_object())
      for (auto it = m.begin(); it != m.end(); ++it) out.insert(it.key());
  return out;
}

bool remove_regular(const fs::path& dir, const std::string& name) {
  struct stat st {};
  const fs::path p = dir / name;
  // lstat reports on a link itself, so a link fails the regular-file test. A missing file gives
  // false and is not counted as removed.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(p.c_str()) == 0;
}

namespace {

std::function<void(std::string_view)>& upload_step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// What one journal holds at most: the files of the largest upload, a few hundred bytes each.
constexpr std::uint64_t kPartFilesJournalCap = 4u << 20;
// Must match the suffix trace_bitmap gives its meta file, or recovery would take the sidecars of
// living traces for leftovers.
constexpr std::string_view kSidecar = ".meta.json";

// Removes each of `names` in `parts_dir` that `named` does not name; a trace's sidecar is
// named with its trace.
std::size_t remove_unnamed(const fs::path& parts_dir, const std::vector<std::string>& names,
                           const std::set<std::string>& named) {
  // "logo.svg.meta.json" is in use when "logo.svg" is named, even though no record names the
  // sidecar itself.
  auto in_use = [&named](const std::string& n) {
    if (named.count(n)) return true;
    return n.size() > kSidecar.size() && n.compare(n.size() - kSidecar.size(), kSidecar.size(), kSidecar) == 0 &&
           named.count(n.substr(0, n.size() - kSidecar.size()));
  };
  std::size_t removed = 0;
  for (const auto& n : names)
    if (usable_file_name(n) && !in_use(n) && remove_regular(parts_dir, n)) ++removed;
  return removed;
}

// The strict size test demands a tag between prefix and suffix and keeps the two from overlapping.
bool is_part_files_journal(const std::string& n) {
  const std::string_view pre = kPartFilesJournalPrefix, suf = kPartFilesJournalSuffix;
  return n.size() > pre.size() + suf.size() && n.compare(0, pre.size(), pre) == 0 &&
         n.compare(n.size() - suf.size(), suf.size(), suf) == 0;
}

}  // namespace

void set_upload_step_hook_for_tests(std::function<void(std::string_view)> hook) { upload_step_hook() = std::move(hook); }

void upload_step(std::string_view name) {
  if (upload_step_hook()) upload_step_hook()(name);
}

PartFilesJournal::PartFilesJournal(const fs::path& parts_dir) {
  std::string tag = uuid4();
  std::erase(tag, '-');
  // The journal sits beside the parts folder, where recovery lists the folder, and its random tag
  // keeps requests that run at once apart.
  path_ = parts_dir.parent_path() / (kPartFilesJournalPrefix + tag + kPartFilesJournalSuffix);
}

PartFilesJournal::~PartFilesJournal() {
  // No descriptor means nothing was ever noted, so there is no file to delete.
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Not synced: the journal is for a process that is killed, whose writes the kernel keeps.
void PartFilesJournal::note(const std::vector<fs::path>& made) {
  if (fd_ < 0) {
    // Created at the first note and kept open for later ones, which append to it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw fs::filesystem_error("cannot write", path_, std::error_code(errno, std::generic_category()));
  }
  std::string lines;
  // Only the last path component is kept, so the files noted must lie directly in the parts
  // folder; recovery joins the names to that folder.
  for (const auto& p : made) lines += p.filename().string() + "\n";
  for (std::size_t done = 0; done < lines.size();) {
    ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor stays open on a failure, so the destructor still closes and deletes the
    // journal.
    if (n < 0) throw fs::filesystem_error("cannot write", path_, std::error_code(errno, std::generic_category()));
    done += static_cast<std::size_t>(n);
  }
}

std::string recover_interrupted_part_files() {
  // Nothing is created here: start-up may find no storage folder at all.
  const fs::path active = project_store::get_storage_path() / "active";
  const fs::path parts_dir = active / "parts";
  std::vector<fs::path> journals;
  std::error_code ec;
  // Journals are gathered before any is removed, so the listing does not change underfoot. A
  // missing folder sets `ec`, which ends the loop and gives the empty result.
  for (fs::directory_iterator it(active, ec), end; !ec && it != end; it.increment(ec))
    if (is_part_files_journal(it->path().filename().string()) && it->symlink_status(ec).type() == fs::file_type::regular)
      journals.push_back(it->path());
  if (journals.empty()) return "";
  std::set<std::string> named;
  try {
    // Read once for all journals. That holds only while nothing else changes the list, hence the
    // run before the server starts.
    named = names_in_use(part_persistence::load_parts(), {part_persistence::load_raster_map(),
                                                          part_persistence::load_vector_map(),
                                                          part_persistence::load_text_map()});
  } catch (const std::exception& e) {
    // Which files are named cannot be told: none is removed.
    return std::string("left: ") + e.what();
  }
  std::size_t settled = 0, removed = 0;
  std::string left;
  for (const auto& j : journals) {
    std::string text;
    try {
      text = project_store::read_text_file(j, kPartFilesJournalCap);
    } catch (const std::exception& e) {
      // A journal that cannot be read, or is over the cap, stays on disk and is reported, while
      // the others are still settled.
      left += (left.empty() ? "" : "; ") + j.filename().string() + ": " + e.what();
      continue;
    }
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string n; std::getline(lines, n);) names.push_back(std::move(n));
    removed += remove_unnamed(parts_dir, names, named);
    // The journal goes after its files. If the process dies in between, the next start repeats the
    // work, and files already gone are passed over.
    fs::remove(j, ec);
    ++settled;
  }
  std::string out = std::to_string(settled) + " request(s) settled, " + std::to_string(removed) + " file(s) removed";
  return left.empty() ? out : out + "; left: " + left;
}

}  // namespace part_import
