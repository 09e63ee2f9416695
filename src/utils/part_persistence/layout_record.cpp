// What the parts of the stored layout were when it was made, so that a layout older than its
// parts is known before it is cut.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"

namespace part_persistence {
namespace fs = std::filesystem;
namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || !EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr)) throw std::runtime_error("SHA-256 failed");
  }
  // Each piece is ended by a zero byte, so that no two sequences of pieces read alike.
  Sha256& add(std::string_view piece) {
    static const char end = '\0';
    if (!EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) || !EVP_DigestUpdate(ctx_.get(), &end, 1))
      throw std::runtime_error("SHA-256 failed");
    return *this;
  }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(ctx_.get(), d, &n)) throw std::runtime_error("SHA-256 failed");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[d[i] >> 4];
      out += digits[d[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : pyvalue::str(v); }

// Keys are compared whole: a part id may hold a NUL.
Json member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// An attribute value as written by an XML writer: the five named entities.
std::string unescape(std::string_view v) {
  static constexpr std::pair<std::string_view, char> named[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < v.size();) {
    bool hit = false;
    for (const auto& [text, c] : named)
      if (v.substr(i, text.size()) == text) {
        out += c;
        i += text.size();
        hit = true;
        break;
      }
    if (!hit) out += v[i++];
  }
  return out;
}

fs::path record_path() { return project_store::nesting_dir() / "result_parts.json"; }

// The digests of the sheets' markup, in order: what ties the record to one stored layout.
Json sheet_digests(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(Sha256().add(t).hex());
  return out;
}

std::vector<std::string> stored_texts(const Json& stored) {
  std::vector<std::string> texts;
  for (const auto& s : stored) texts.push_back(text_of(member(s, "toolpath_svg")));
  return texts;
}

// Adds a member the caller knows is not there yet: the object's own insert walks its keys.
void append_member(Json& obj, std::string key, Json value) {
  obj.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// What tells one file from the next at its path: a rewrite in place moves the change time,
// a replacement is another inode.
struct FileState {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileState&) const = default;
};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::optional<FileState> file_state(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileState{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// Digests of part files while each file is the one it was made of. A file changed within the
// last moments could change again within the clock's step, unseen: it is not kept until its
// change time lies that far back.
std::int64_t g_settle_ns = 2'000'000'000;
constexpr std::size_t kDigestCacheEntries = 1u << 17;
struct DigestCache {
  std::mutex m;
  std::unordered_map<std::string, std::pair<FileState, std::string>> by_key;
};
DigestCache& digest_cache() {
  static DigestCache c;
  return c;
}

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

std::string digest_in(const fs::path& parts_dir, const Json& record) {
  Json f = member(record, "filename");
  if (!pyvalue::truthy(f)) return "";
  const std::string name = text_of(f);
  const fs::path rel = fs::path(name).lexically_normal();
  // only a file of the parts folder is read, whatever a stored record names
  if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") return "";
  const fs::path path = parts_dir / rel;
  const std::string width = member(record, "target_width").dump();
  const std::optional<FileState> before = file_state(path);
  if (!before) return "";  // missing, or no file: no outline to compare
  std::string key = path.string();
  key += '\0';
  key += name;
  key += '\0';
  key += width;
  DigestCache& cache = digest_cache();
  {
    std::lock_guard lock(cache.m);
    if (auto it = cache.by_key.find(key); it != cache.by_key.end() && it->second.first == *before) return it->second.second;
  }
  std::string bytes;
  try {
    bytes = project_store::read_text_file(path, project_store::kPartsListCap);
  } catch (const std::exception&) {
    return "";  // an unreadable file: no outline to compare
  }
  std::string digest = Sha256().add(name).add(width).add(bytes).hex();
  if (file_state(path) == before && before->ctime_ns < now_ns() - g_settle_ns) {
    std::lock_guard lock(cache.m);
    if (cache.by_key.size() >= kDigestCacheEntries) cache.by_key.clear();
    cache.by_key.insert_or_assign(std::move(key), std::make_pair(*before, digest));
  }
  return digest;
}

std::string name_of(const Json& part, const std::string& key) {
  for (const char* k : {"name", "filename"})
    if (Json v = member(part, k); pyvalue::truthy(v)) return text_of(v);
  return key;
}

// The copies a record asks for, read as the nest reads them.
long long part_copies(const Json& record) {
  const Json q = member(record, "quantity");
  if (!pyvalue::truthy(q)) return 1;
  try {
    return pyvalue::to_int(q);
  } catch (const std::exception&) {
    return 0;  // no number: no copy the nest could place
  }
}

}  // namespace

std::string part_key(const Json& record) {
  Json id = member(record, "id");
  if (pyvalue::truthy(id)) return text_of(id);
  Json f = member(record, "filename");
  return pyvalue::truthy(f) ? fs::path(text_of(f)).filename().string() : std::string();
}

// The file, its name and the target width make the outline a layout places: a turn, a
// mirror or a replaced file changes the bytes, a split or a turn into a new file the name.
std::string part_digest(const Json& record) { return digest_in(project_store::parts_dir(), record); }

Json part_digests(const Json& parts, const std::set<std::string>& keys) {
  Json out = Json::object();
  if (!parts.is_array() || keys.empty()) return out;
  const fs::path dir = project_store::parts_dir();
  std::set<std::string> done;
  for (const auto& p : parts) {
    if (!p.is_object()) continue;
    std::string key = part_key(p);
    if (key.empty() || !keys.count(key) || !done.insert(key).second) continue;
    Json entry = Json{{"name", name_of(p, key)},
                      {"digest", digest_in(dir, p)},
                      {"quantity", part_copies(p)},
                      {"grain_locked", pyvalue::truthy(member(p, "grain_locked"))}};
    append_member(out, std::move(key), std::move(entry));
  }
  return out;
}

void set_digest_settle_for_tests(double seconds) { g_settle_ns = static_cast<std::int64_t>(seconds * 1e9); }

std::map<std::string, long long> placed_part_copies(std::string_view svg) {
  std::map<std::string, long long> copies;
  static constexpr std::string_view attr = "data-part-id=";
  for (size_t at = svg.find(attr); at != std::string_view::npos; at = svg.find(attr, at + 1)) {
    size_t q = at + attr.size();
    if (q >= svg.size() || (svg[q] != '"' && svg[q] != '\'')) continue;
    const size_t end = svg.find(svg[q], q + 1);
    if (end == std::string_view::npos) break;
    ++copies[unescape(svg.substr(q + 1, end - q - 1))];
  }
  return copies;
}

std::set<std::string> placed_part_keys(std::string_view svg) {
  std::set<std::string> keys;
  for (auto& [key, n] : placed_part_copies(svg)) keys.insert(key);
  return keys;
}

// The record of the layout of those sheets: the newest entry made for them, if any (a nest
// can give the same sheets again).
Json entry_of(const Json& record, const Json& digests) {
  const Json layouts = member(record, "layouts");
  if (!layouts.is_array()) return nullptr;
  for (auto e = layouts.rbegin(); e != layouts.rend(); ++e)
    if (member(*e, "sheets") == digests && member(*e, "parts").is_object()) return *e;
  return nullptr;
}

// The stored layout's entry stays beside the new one until the new sheets are stored: a save
// that fails or is killed before leaves the stored layout with its own record.
void save_layout_record(const Json& sheets, const Json& parts) {
  const Json record = project_store::load_json(record_path(), Json(nullptr), project_store::kPartsListCap);
  Json layouts = Json::array();
  if (Json kept = entry_of(record, sheet_digests(stored_texts(load_nesting_result()))); !kept.is_null())
    layouts.push_back(std::move(kept));
  layouts.push_back(Json{{"sheets", sheet_digests(sheet_markups(sheets))}, {"parts", parts}});
  project_store::save_json(record_path(), Json{{"layouts", layouts}}, project_store::kPartsListCap);
}

namespace {

// {key: copies} that the sheets place together.
std::map<std::string, long long> placed_copies(const std::vector<std::string>& sheet_texts) {
  std::map<std::string, long long> out;
  for (const auto& text : sheet_texts)
    for (const auto& [key, n] : placed_part_copies(text)) out[key] += n;
  return out;
}

}  // namespace

Json parts_changes(const Json& was_parts, const Json& now_parts) {
  Json changes = Json::array();
  if (!was_parts.is_object()) return changes;
  const JsonKeyIndex now_by_key(now_parts);
  for (auto item = was_parts.begin(); item != was_parts.end(); ++item) {
    const std::string& key = item.key();
    const Json& was = item.value();
    const Json* found = now_by_key.find(key);
    const Json now = found ? *found : Json(nullptr);
    const std::string name = text_of(member(now.is_object() ? now : was, "name"));
    auto add = [&](const char* change, Json extra = Json::object()) {
      Json c = Json{{"id", key}, {"name", name}, {"change", change}};
      for (auto& [k, v] : extra.items()) c[k] = std::move(v);
      changes.push_back(std::move(c));
    };
    if (!now.is_object()) {
      add("deleted");
      continue;
    }
    if (member(now, "digest") != member(was, "digest")) add("changed");
    // Copies asked for since: a layout that places as many as now asked (some did not fit
    // before) is cut as it is. A record made before copies and grain were kept knows neither.
    const Json copies = member(was, "quantity"), asked = member(now, "quantity"), placed = member(was, "placed");
    if (copies.is_number_integer() && copies != asked && !(placed.is_number_integer() && placed == asked))
      add("quantity", Json{{"was", copies}, {"now", asked}});
    if (const Json grain = member(was, "grain_locked"); grain.is_boolean() && grain != member(now, "grain_locked"))
      add("grain", Json{{"now", member(now, "grain_locked")}});
  }
  return changes;
}

Json layout_changes(const Json& stored) {
  const std::vector<std::string> texts = stored_texts(stored);
  Json changes = Json::array();
  if (texts.empty()) return changes;
  Json parts;
  try {
    parts = load_parts();
  } catch (const std::exception&) {
    return changes;  // a damaged part list tells nothing of its parts (the import page says why)
  }
  const Json entry =
      entry_of(project_store::load_json(record_path(), Json(nullptr), project_store::kPartsListCap), sheet_digests(texts));
  const std::map<std::string, long long> copies = placed_copies(texts);
  if (!entry.is_null()) {
    Json was = entry["parts"];
    std::set<std::string> keys;
    for (auto& [key, part] : was.items()) {
      keys.insert(key);
      auto n = copies.find(key);
      if (part.is_object()) part["placed"] = n == copies.end() ? 0 : n->second;
    }
    return parts_changes(was, part_digests(parts, keys));
  }
  // A layout stored without its record (an older one): only what was deleted is known.
  std::set<std::string> listed;
  if (parts.is_array())
    for (const auto& p : parts)
      if (p.is_object()) listed.insert(part_key(p));
  for (const auto& [key, n] : copies)
    if (!listed.count(key)) changes.push_back(Json{{"id", key}, {"name", key}, {"change", "deleted"}});
  return changes;
}

namespace {

std::string changes_list(const Json& changes) {
  std::string list;
  for (const auto& c : changes) {
    if (!list.empty()) list += ", ";
    const std::string change = text_of(member(c, "change"));
    std::string what = change;
    if (change == "quantity")
      what = "quantity " + text_of(member(c, "was")) + ", now " + text_of(member(c, "now"));
    else if (change == "grain")
      what = std::string("grain lock ") + (pyvalue::truthy(member(c, "now")) ? "set" : "removed");
    list += text_of(member(c, "name")) + " (" + what + ")";
  }
  return list;
}

}  // namespace

std::string layout_changes_message(const Json& changes) {
  return "The nested layout is older than its parts: " + changes_list(changes) +
         " since it was nested. Nest the parts again.";
}

std::string program_changes_message(const Json& changes) {
  return "Made from a layout older than its parts: " + changes_list(changes) +
         " since it was nested. Nest the parts again and generate its G-code anew.";
}

}  // namespace part_persistence
