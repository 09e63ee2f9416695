// What the parts of the stored layout were when it was made, so that a layout older than its
// parts is known before it is cut.
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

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

// The part of the list a layout's key names: by id, or by file name for a record without one.
const Json* part_of(const Json& parts, const std::string& key) {
  if (!parts.is_array()) return nullptr;
  for (const auto& p : parts)
    if (p.is_object() && part_key(p) == key) return &p;
  return nullptr;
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
std::string part_digest(const Json& record) {
  Json f = member(record, "filename");
  if (!pyvalue::truthy(f)) return "";
  const std::string name = text_of(f);
  const fs::path rel = fs::path(name).lexically_normal();
  // only a file of the parts folder is read, whatever a stored record names
  if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") return "";
  const fs::path path = project_store::parts_dir() / rel;
  std::string bytes;
  try {
    bytes = project_store::read_text_file(path, project_store::kPartsListCap);
  } catch (const std::exception&) {
    return "";  // a missing or unreadable file: no outline to compare
  }
  return Sha256().add(name).add(member(record, "target_width").dump()).add(bytes).hex();
}

Json part_digests(const Json& parts, const std::set<std::string>& keys) {
  Json out = Json::object();
  if (!parts.is_array()) return out;
  for (const auto& p : parts) {
    if (!p.is_object()) continue;
    const std::string key = part_key(p);
    if (key.empty() || !keys.count(key) || out.contains(key)) continue;
    out[key] = Json{{"name", name_of(p, key)},
                    {"digest", part_digest(p)},
                    {"quantity", part_copies(p)},
                    {"grain_locked", pyvalue::truthy(member(p, "grain_locked"))}};
  }
  return out;
}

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
Json placed_copies(const std::vector<std::string>& sheet_texts) {
  Json out = Json::object();
  for (const auto& text : sheet_texts)
    for (const auto& [key, n] : placed_part_copies(text)) out[key] = out.value(key, 0LL) + n;
  return out;
}

}  // namespace

Json parts_changes(const Json& was_parts, const Json& now_parts) {
  Json changes = Json::array();
  if (!was_parts.is_object()) return changes;
  for (auto item = was_parts.begin(); item != was_parts.end(); ++item) {
    const std::string& key = item.key();
    const Json& was = item.value();
    const Json now = member(now_parts, key);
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
  const Json copies = placed_copies(texts);
  if (!entry.is_null()) {
    Json was = entry["parts"];
    std::set<std::string> keys;
    for (auto& [key, part] : was.items()) {
      keys.insert(key);
      if (part.is_object()) part["placed"] = copies.value(key, 0);
    }
    return parts_changes(was, part_digests(parts, keys));
  }
  // A layout stored without its record (an older one): only what was deleted is known.
  std::set<std::string> placed;
  for (const auto& [key, n] : copies.items()) placed.insert(key);
  for (const auto& key : placed)
    if (!part_of(parts, key)) changes.push_back(Json{{"id", key}, {"name", key}, {"change", "deleted"}});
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
