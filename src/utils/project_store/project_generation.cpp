#include "utils/project_store/project_generation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <random>
#include <vector>

#include "utils/project_store/project_store.h"

namespace project_store {
namespace {

std::atomic<std::uint64_t> g_project{0};
std::atomic<std::uint64_t> g_gcode_result{0};

// A revision past this came from a damaged record: counting on from it could wrap.
constexpr std::uint64_t kMaxRevision = std::uint64_t{1} << 53;
constexpr std::uint64_t kRecordCap = 64u << 10;
// The stored "revision" is a bound the process never hands out more than, raised (with the
// record synced) this far ahead at a time; each change itself is recorded unsynced in
// "current". A record an outage took back to an earlier form still bounds every revision
// given out, so revisions never go back.
constexpr std::uint64_t kRevisionReserve = 1024;

std::string new_identity() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// What tells one file from the next written at its path: every write replaces the file by
// a new one (a new inode while the old still stands), so a write the record missed shows.
Json file_mark(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return nullptr;
  return Json::array({static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec)});
}

struct Folder {
  fs::path path;
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const Folder&) const = default;
};

std::optional<Folder> folder_at(const fs::path& active) {
  struct stat st {};
  if (::stat(active.c_str(), &st) != 0) return std::nullopt;
  return Folder{active, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The open project's identity and revision, kept in the storage folder beside `active` so a
// page loaded before a restart still shows the project after it. The record names the
// folder it belongs to: a project swapped in is another folder, so a record that a kill kept
// from following the swap is never taken for the new project's.
struct Record {
  std::string identity;
  std::uint64_t revision = 0;
  std::uint64_t meta_revision = 0;  // the last change of project.json
  std::uint64_t bound = 0;          // the stored "revision", synced: no revision given out passes it
  Json parts = nullptr, meta = nullptr;  // marks of parts.json and project.json when recorded
};

fs::path record_path() { return get_storage_path() / kProjectIdentityFile; }

bool plain_identity(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::optional<std::uint64_t> count_at(const Json& doc, const char* key, std::uint64_t max = UINT64_MAX) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The stored record when it is whole and belongs to `folder`; `last_revision` is raised to
// the revision of a whole record of another folder, so revisions only grow.
std::optional<Record> read_record(const Folder& folder, std::uint64_t& last_revision) {
  const Json doc = load_json(record_path(), Json(nullptr), kRecordCap);
  if (!doc.is_object()) return std::nullopt;
  auto revision = count_at(doc, "revision", kMaxRevision), meta_revision = count_at(doc, "meta_revision", kMaxRevision);
  auto identity = doc.find("identity");
  if (!revision || !meta_revision || *meta_revision > *revision || identity == doc.end() || !identity->is_string() ||
      !plain_identity(identity->get<std::string>()))
    return std::nullopt;
  last_revision = std::max(last_revision, *revision);
  if (count_at(doc, "dev") != folder.dev || count_at(doc, "ino") != folder.ino) return std::nullopt;
  Record r;
  r.identity = identity->get<std::string>();
  // A record of an earlier build holds no "current": its revision is the exact one.
  auto current = count_at(doc, "current", *revision);
  r.revision = current && *current >= *meta_revision ? *current : *revision;
  r.bound = *revision;
  r.meta_revision = *meta_revision;
  r.parts = doc.value("parts", Json(nullptr));
  r.meta = doc.value("meta", Json(nullptr));
  return r;
}

struct State {
  std::mutex m;
  std::optional<Folder> folder;  // the folder `record` belongs to
  Record record;
};
State& state() {
  static State s;
  return s;
}

// The token last worked out, for requests that only note it: read without the state's lock,
// which a write of the record holds.
struct Held {
  std::mutex m;
  std::optional<HeldPageToken> token;
};
Held& held() {
  static Held h;
  return h;
}

void publish(const State& s) {
  std::optional<HeldPageToken> token;
  if (s.folder)
    token = HeldPageToken{s.record.identity + "." + std::to_string(s.record.revision), s.folder->dev, s.folder->ino};
  std::lock_guard lock(held().m);
  held().token = std::move(token);
}

// The record's file keeps room for its text to grow (trailing blanks, which JSON allows), so a
// change can be written over it in place.
constexpr std::size_t kRecordRoom = 1024;

// Writes `text` over the record in place, padded to the file's size, in one unsynced write:
// no new file and no new block, so the next synced write of a project file does not flush
// it along. A kill leaves the old or the new text whole. False where the file is not a
// regular file with room for it (it is then replaced).
bool overwrite_in_place(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= text.size() &&
            static_cast<std::uint64_t>(st.st_size) <= kRecordCap;
  if (ok) {
    std::string padded = text;
    padded.resize(static_cast<size_t>(st.st_size), ' ');
    if (text.size() < padded.size()) padded[text.size()] = '\n';
    ok = ::pwrite(fd, padded.data(), padded.size(), 0) == static_cast<ssize_t>(padded.size());
  }
  ::close(fd);
  return ok;
}

// Records the state. A change of the identity or the metadata, and a revision past the stored
// bound, are synced (the bound raised ahead); other revisions are written over the record in
// place, unsynced. A failed write keeps the record in memory for this run; the marks catch
// up at the next start, as for a kill, and the next change tries the synced write again.
void persist(State& s, bool synced) {
  if (!s.folder) return;
  Record& r = s.record;
  synced = synced || r.revision > r.bound;
  const std::uint64_t bound = synced ? std::min(r.revision + kRevisionReserve, kMaxRevision) : r.bound;
  Json doc = {{"identity", r.identity}, {"dev", s.folder->dev},        {"ino", s.folder->ino},
              {"revision", bound},      {"meta_revision", r.meta_revision}, {"parts", r.parts},
              {"meta", r.meta},         {"current", r.revision}};
  try {
    json_text::Options form;
    form.indent = 2;
    form.max_bytes = kRecordCap - kRecordRoom;
    std::string text = json_text_to_store(record_path(), doc, form);
    if (!synced && overwrite_in_place(record_path(), text)) return;
    const size_t size = text.size();
    text.resize(size + kRecordRoom, ' ');
    text[size] = '\n';
    write_file_atomic(record_path(), text, {});
    r.bound = bound;
  } catch (const std::exception&) {
  }
}

void mark_files(Record& r, const fs::path& active) {
  r.parts = file_mark(active / "parts.json");
  r.meta = file_mark(active / "project.json");
}

// A new identity for the project in `folder`; the revision counts on.
void start_fresh(State& s, const Folder& folder, std::uint64_t last_revision) {
  s.folder = folder;
  s.record.identity = new_identity();
  s.record.revision = std::min(last_revision, kMaxRevision - 1) + 1;
  s.record.meta_revision = s.record.revision;
  s.record.bound = 0;
  mark_files(s.record, folder.path);
  persist(s, true);
  publish(s);
}

// The record of the open project, read again whenever `active` is another folder than the
// one it was read for. Writes the record missed (a kill between a file and its record) are
// new revisions. Call with the lock held.
Record& current(State& s) {
  // One stat while the folder is there; the getter makes it anew only when it is not.
  fs::path active = get_storage_path() / "active";
  std::optional<Folder> folder = folder_at(active);
  if (!folder) {
    active = active_dir();
    folder = folder_at(active);
  }
  if (!folder)
    throw fs::filesystem_error("cannot read the open project folder", active,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  if (s.folder == folder) return s.record;
  std::uint64_t last_revision = s.folder ? std::max(s.record.revision, s.record.bound) : 0;
  std::optional<Record> stored = read_record(*folder, last_revision);
  if (!stored) {
    start_fresh(s, *folder, last_revision);
    return s.record;
  }
  s.folder = folder;
  s.record = std::move(*stored);
  Record& r = s.record;
  const Json parts = file_mark(active / "parts.json"), meta = file_mark(active / "project.json");
  if (parts != r.parts || meta != r.meta) {
    // Past every revision given out: the stored current one may predate the last of them.
    r.revision = std::min(std::max(r.revision, r.bound), kMaxRevision - 1) + 1;
    if (meta != r.meta) r.meta_revision = r.revision;
    r.parts = parts;
    r.meta = meta;
    persist(s, true);
  }
  publish(s);
  return r;
}

struct Listeners {
  std::mutex m;
  std::vector<std::function<void()>> fns;
};
Listeners& listeners() {
  static Listeners l;
  return l;
}

void notify() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(listeners().m);
    fns = listeners().fns;
  }
  for (const auto& fn : fns) fn();
}

}  // namespace

std::string project_identity() {
  std::lock_guard lock(state().m);
  return current(state()).identity;
}

std::uint64_t project_revision() {
  std::lock_guard lock(state().m);
  return current(state()).revision;
}

void project_revised(bool meta) {
  State& s = state();
  std::lock_guard lock(s.m);
  Record& r = current(s);
  if (r.revision < kMaxRevision) ++r.revision;
  if (meta) {
    r.meta_revision = r.revision;
    r.meta = file_mark(s.folder->path / "project.json");
  } else {
    r.parts = file_mark(s.folder->path / "parts.json");
  }
  // Only the metadata's change is synced: a page's check of it must survive an outage.
  persist(s, meta);
  publish(s);
}

std::string page_token() {
  std::lock_guard lock(state().m);
  const Record& r = current(state());
  return r.identity + "." + std::to_string(r.revision);
}

HeldPageToken held_page_token() {
  {
    std::lock_guard lock(held().m);
    if (held().token) return *held().token;
  }
  page_token();
  std::lock_guard lock(held().m);
  return held().token.value_or(HeldPageToken{});
}

std::string page_token_for(const HeldPageToken& noted) {
  struct stat st {};
  std::string active = get_storage_path().native();  // per page: no path split
  active += "/active";
  if (!noted.token.empty() && ::stat(active.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_dev) == noted.dev && static_cast<std::uint64_t>(st.st_ino) == noted.ino)
    return noted.token;
  try {
    return page_token();
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<PageToken> parse_page_token(std::string_view text) {
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= text.size()) return std::nullopt;
  PageToken t;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data() + dot + 1, end, t.revision);
  if (ec != std::errc() || p != end) return std::nullopt;
  t.identity = std::string(text.substr(0, dot));
  return t;
}

bool shows_open_project(std::string_view token) {
  auto t = parse_page_token(token);
  return t && t->identity == project_identity();
}

bool saw_current_meta(std::string_view token) {
  auto t = parse_page_token(token);
  if (!t) return false;
  std::lock_guard lock(state().m);
  const Record& r = current(state());
  return t->identity == r.identity && t->revision >= r.meta_revision;
}

std::uint64_t project_generation() { return g_project.load(std::memory_order_acquire); }
std::uint64_t gcode_result_generation() { return g_gcode_result.load(std::memory_order_acquire); }

void open_project_replaced() {
  g_project.fetch_add(1, std::memory_order_acq_rel);
  g_gcode_result.fetch_add(1, std::memory_order_acq_rel);  // the new project's result is its own
  {
    // Recorded at once: a folder of a project replaced later could take this one's inode.
    State& s = state();
    std::lock_guard lock(s.m);
    const std::uint64_t last = s.folder ? std::max(s.record.revision, s.record.bound) : 0;
    if (auto folder = folder_at(get_storage_path() / "active")) start_fresh(s, *folder, last);
    else {
      s.folder.reset();
      publish(s);
    }
  }
  notify();
}

void gcode_result_replaced() {
  g_gcode_result.fetch_add(1, std::memory_order_acq_rel);
  notify();
}

void on_gcode_result_replaced(std::function<void()> listener) {
  std::lock_guard lock(listeners().m);
  listeners().fns.push_back(std::move(listener));
}

void forget_project_record_for_tests() {
  std::lock_guard lock(state().m);
  state().folder.reset();
  state().record = Record{};
  publish(state());
}

}  // namespace project_store
