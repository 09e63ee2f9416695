/*
 * Walks a library folder and turns it into a flat part list, a folder tree and a list of
 * bill-of-materials files, and resolves a relative part path back to a file on disk. The root is
 * made canonical first, because the containment test compares path components only and relies on
 * links being resolved beforehand. The walk gathers parts with their default quantity and sidecar
 * fields; the tree is then built from the relative paths it recorded. Scanning skips what it
 * cannot use, while resolving a single path throws for the reason it was refused.
 */
#include "utils/library_scanner/library_scanner.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/files/regular_file.h"

namespace library_scanner {
namespace {

const char* const SUPPORTED_PART_EXTENSIONS[] = {".svg", ".dxf", ".png",  ".jpg", ".jpeg",
                                                 ".bmp", ".step", ".stp", ".stl", ".3mf"};
constexpr const char* BOM_EXTENSION = ".bom.csv";
// 1 MiB.
constexpr std::uintmax_t kMaxVarsSidecarBytes = 1u << 20;

// Both patterns need a separator and must end the stem: "_x3" or "-3x" match, "box2" does not. The
// order matters, as the first match with a readable number wins.
const std::vector<re::Regex>& qty_suffix_patterns() {
  static const std::vector<re::Regex> pats = [] {
    std::vector<re::Regex> v;
    v.emplace_back(R"((?:_|-)x(\d+)$)", re::IGNORECASE);
    v.emplace_back(R"((?:_|-)(\d+)x$)", re::IGNORECASE);
    return v;
  }();
  return pats;
}

// The extension from the last dot, when that dot is neither the first nor the last character.
std::string extension_of(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Only the last extension goes: "a.b.svg" gives "a.b", and ".svg" stays whole because a leading
// dot starts no extension.
std::string stem_of(const std::string& name) {
  std::string ext = extension_of(name);
  return name.substr(0, name.size() - ext.size());
}

// A plain "~" takes HOME and asks the user database only when that variable is unset; "~name"
// always asks the database. If no home is found, the text comes back unchanged.
fs::path expand_user(const std::string& root) {
  if (root.empty() || root[0] != '~') return root;
  size_t slash = root.find('/');
  // For "~user/parts" the slash is at 5, so four characters from position 1 give "user".
  std::string user = root.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home = h;
    else if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  } else if (const passwd* pw = getpwnam(user.c_str())) {
    home = pw->pw_dir;
  }
  if (home.empty()) return root;
  return slash == std::string::npos ? fs::path(home) : fs::path(home) / root.substr(slash + 1);
}

// An empty root means the current directory. Links are resolved here so that canonical candidates
// can later be compared with the root component by component.
fs::path resolve_root(const std::string& source_root) {
  fs::path p = expand_user(source_root);
  if (p.empty()) p = ".";
  return fs::weakly_canonical(fs::absolute(p));
}

// Compares whole components, so "/lib2" is not below "/lib" as a text prefix test would claim. The
// root counts as below itself. Neither links nor ".." are resolved here.
bool below(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // trailing separator of the root
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

template <class Key>
void stable_sort_by(std::vector<Json>& v, Key key) {
  std::stable_sort(v.begin(), v.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
}

struct Node {
  std::vector<std::pair<std::string, Node>> folders;  // insertion order, exact names
  std::vector<Json> files;
};

// The reference points into the parent's vector and becomes invalid once another folder is added
// to that same parent, so it must not be kept across such a call.
Node& ensure_folder(Node& node, const std::string& name) {
  for (auto& [n, child] : node.folders)
    if (n == name) return child;
  node.folders.emplace_back(name, Node{});
  return node.folders.back().second;
}

// The pointers refer into node.folders and hold only while that vector is unchanged.
std::vector<const std::pair<std::string, Node>*> sorted_folders(const Node& node) {
  std::vector<const std::pair<std::string, Node>*> v;
  for (const auto& f : node.folders) v.push_back(&f);
  std::stable_sort(v.begin(), v.end(),
                   [](auto* a, auto* b) { return pyvalue::lower(a->first) < pyvalue::lower(b->first); });
  return v;
}

std::vector<Json> sorted_files(const Node& node) {
  std::vector<Json> files = node.files;
  stable_sort_by(files, [](const Json& e) { return pyvalue::lower(e["name"].get<std::string>()); });
  return files;
}

// Puts subfolders before files, each sorted without regard to case. The path grows with the
// recursion: an empty base and "a" give "a", then its child "b" gets "a/b".
Json serialize_folder(const std::string& name, const Node& node, const std::string& base) {
  std::string path = base.empty() ? name : base + "/" + name;
  Json children = Json::array();
  for (auto* f : sorted_folders(node)) children.push_back(serialize_folder(f->first, f->second, path));
  // sorted_files returns a copy, so moving its entries out leaves the node intact.
  for (auto& e : sorted_files(node)) children.push_back(std::move(e));
  return Json::object({{"type", "folder"}, {"name", name}, {"path", path}, {"children", children}});
}

// A symbolic link whose target (followed as far as it exists) is not below the library.
bool leaves_library(const fs::path& abs, const fs::path& root) {
  std::error_code ec;
  // Only the entry itself is looked at; anything that is not a link stays listed.
  if (!fs::is_symlink(abs, ec)) return false;
  fs::path target = fs::read_symlink(abs, ec);
  // A link that cannot be read is treated as leaving the library, as is one whose target cannot be
  // resolved below.
  if (ec) return true;
  // A relative target counts from the folder holding the link, not from the current directory.
  if (target.is_relative()) target = abs.parent_path() / target;
  fs::path resolved = fs::weakly_canonical(target, ec);
  return ec || !below(resolved, root);
}

// Carries the results through the recursion. The limit applies to parts alone; bill-of-materials
// files are not counted.
struct Walk {
  fs::path root;
  bool recursive = true;
  int max_files = 2000;
  Json files = Json::array();
  std::vector<Json> boms;
  bool truncated = false;

  // Returns false once the file limit ended the walk.
  bool visit(const fs::path& dir) {
    std::vector<std::string> subdirs, names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened is passed over and the walk goes on, since false is reserved
    // for the limit.
    if (ec) return true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return true;
      std::error_code sec;
      bool is_dir = fs::is_directory(it->path(), sec);  // links followed, as a listing does
      (is_dir ? subdirs : names).push_back(it->path().filename().string());
    }
    if (!recursive) subdirs.clear();
    auto by_lower = [](const std::string& a, const std::string& b) { return pyvalue::lower(a) < pyvalue::lower(b); };
    std::stable_sort(subdirs.begin(), subdirs.end(), by_lower);
    std::stable_sort(names.begin(), names.end(), by_lower);
    // Files come before subfolders, so when the limit strikes, the parts of the upper folder have
    // been taken first.
    for (const auto& name : names) {
      fs::path abs = dir / name;
      std::string rel = _to_rel_posix(abs, root);
      std::string lname = pyvalue::lower(name);
      // The 8 is the length of ".bom.csv". This test is needed because ".csv" alone is not a
      // supported part extension.
      const bool bom = lname.size() >= 8 && lname.compare(lname.size() - 8, 8, BOM_EXTENSION) == 0;
      if (!bom && !is_supported_part_extension(name)) continue;
      if (leaves_library(abs, root)) continue;  // taking it out would be refused anyway
      if (bom) {
        boms.push_back(Json::object({{"name", name}, {"path", rel}}));
        continue;
      }
      // a sidecar that links outside the library is not read, as a part there is not listed
      Json vars = leaves_library(_vars_sidecar_path(abs), root) ? Json::array() : load_vars_schema(abs);
      files.push_back(Json::object({{"type", "file"},
                                    {"name", name},
                                    {"path", rel},
                                    {"default_qty", parse_default_quantity(name)},
                                    {"has_vars", !vars.empty()},
                                    {"vars", vars}}));
      // Tested after adding, so a limit of 0 still yields one part, and reaching the limit exactly
      // also sets truncated.
      if (static_cast<int64_t>(files.size()) >= max_files) {
        truncated = true;
        return false;
      }
    }
    for (const auto& sub : subdirs) {
      fs::path p = dir / sub;
      // The directory test above follows links, so a linked folder lands in subdirs; not entering
      // it keeps a link to a parent from causing endless recursion.
      if (fs::is_symlink(p)) continue;
      if (!visit(p)) return false;
    }
    return true;
  }
};

}  // namespace

bool is_supported_part_extension(const std::string& filename) {
  std::string ext = pyvalue::lower(extension_of(filename));
  if (ext.empty()) return false;
  return std::find(std::begin(SUPPORTED_PART_EXTENSIONS), std::end(SUPPORTED_PART_EXTENSIONS), ext) !=
         std::end(SUPPORTED_PART_EXTENSIONS);
}

// Works on the names alone, so a link inside the library keeps its own name in the result. A path
// outside the root throws.
std::string _to_rel_posix(const fs::path& path, const fs::path& root) {
  if (!below(path, root)) throw std::invalid_argument(path.string() + " is not below " + root.string());
  fs::path rel = path.lexically_relative(root);
  std::string out;
  for (const auto& part : rel) {
    if (!out.empty()) out += '/';
    out += part.string();
  }
  return out;
}

// "plate_x2.svg" leads to "plate_x2.vars.json" in the same folder. Parts that differ only in
// extension therefore share one sidecar.
fs::path _vars_sidecar_path(const fs::path& part_path) {
  return part_path.parent_path() / (stem_of(part_path.filename().string()) + ".vars.json");
}

// "bolt_x12.svg" gives 12. A quantity of zero, as in "bolt_x0.svg", gives 1, as does a name
// without a marker; a number that cannot be parsed passes to the next pattern.
int64_t parse_default_quantity(const std::string& filename) {
  std::string stem = stem_of(fs::path(filename).filename().string());
  for (const auto& pat : qty_suffix_patterns()) {
    auto m = pat.search(stem);
    if (!m) continue;
    auto v = pyvalue::try_parse_int(m->group(1));
    if (!v) continue;
    return *v > 0 ? *v : 1;
  }
  return 1;
}

// Every unusable sidecar, whether absent, oversized, malformed or without a "fields" array, yields
// an empty array, so one bad file does not end a scan.
Json load_vars_schema(const fs::path& part_path) {
  fs::path side = _vars_sidecar_path(part_path);
  std::error_code ec;
  // a field list is small: anything else (a device, a huge file) is no sidecar of ours
  if (!fs::is_regular_file(side, ec)) return Json::array();
  const auto size = fs::file_size(side, ec);
  if (ec || size > kMaxVarsSidecarBytes) return Json::array();
  Json doc;
  try {
    regular_file::Stream in(side);
    if (!in) return Json::array();
    std::string text(size + 1, '\0');  // one more: a file that grew meanwhile is seen
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to what was really read, since a file may also have shrunk after its size
    // was taken.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > size) return Json::array();
    if (!pyvalue::is_valid_utf8(text)) return Json::array();
    doc = json_text::loads(text);
  } catch (const std::exception&) {
    return Json::array();
  }
  if (!doc.is_object() || !doc.contains("fields") || !doc["fields"].is_array()) return Json::array();
  auto text_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : pyvalue::str(v); };
  Json out = Json::array();
  for (const auto& f : doc["fields"]) {
    if (!f.is_object()) continue;
    // Entries without a usable key are dropped, and the key is trimmed. Repeated keys are all
    // kept.
    std::string key = f.contains("key") && pyvalue::truthy(f["key"]) ? pyvalue::strip(text_of(f["key"])) : "";
    if (key.empty()) continue;
    auto member = [&](const char* k) { return f.contains(k) ? f[k] : Json(nullptr); };
    Json field = Json::object();
    field["key"] = key;
    field["label"] = pyvalue::truthy(member("label")) ? text_of(f["label"]) : key;
    field["type"] = pyvalue::truthy(member("type")) ? text_of(f["type"]) : "text";
    // Unlike label and type, only absence brings in the fallback: a default of 0, false or null is
    // kept as written.
    field["default"] = f.contains("default") ? f["default"] : Json("");
    field["min"] = member("min");
    field["max"] = member("max");
    field["max_length"] = member("max_length");
    field["options"] = member("options").is_array() ? f["options"] : Json(nullptr);
    out.push_back(std::move(field));
  }
  return out;
}

// A root that is not a directory returns the same members as a successful scan, with empty lists
// and a warning, so callers can read both alike.
Json scan_library(const std::string& source_root, bool recursive, int max_files) {
  fs::path root = resolve_root(source_root);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return Json::object({{"tree", Json::array()},
                         {"files", Json::array()},
                         {"boms", Json::array()},
                         {"warnings", Json::array({"Library path does not exist or is not a directory."})},
                         {"file_count", 0},
                         {"truncated", false}});
  }
  Walk w;
  w.root = root;
  w.recursive = recursive;
  w.max_files = max_files;
  w.visit(root);
  Json warnings = Json::array();
  if (w.truncated)
    warnings.push_back("Library scan limit reached (" + std::to_string(max_files) + " files).");

  // Folders arise only from the paths of listed parts, so one holding no parts at any depth does
  // not appear in the tree.
  Node top;
  for (const auto& e : w.files) {
    std::string path = e["path"].get<std::string>();
    // The pointer only moves downward from top for each entry, so no reference is held while a
    // sibling folder is added.
    Node* node = &top;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
      node = &ensure_folder(*node, path.substr(start, slash - start));
    node->files.push_back(e);
  }
  Json tree = Json::array();
  for (auto* f : sorted_folders(top)) tree.push_back(serialize_folder(f->first, f->second, ""));
  for (auto& e : sorted_files(top)) tree.push_back(std::move(e));
  // The walk sorted names within each folder; this orders the paths across the whole library.
  stable_sort_by(w.boms, [](const Json& b) { return pyvalue::lower(b["path"].get<std::string>()); });
  Json boms = Json::array();
  for (auto& b : w.boms) boms.push_back(std::move(b));
  // Taken before the list is moved into the result.
  size_t count = w.files.size();
  return Json::object({{"tree", tree},
                       {"files", std::move(w.files)},
                       {"boms", boms},
                       {"warnings", warnings},
                       {"file_count", count},
                       {"truncated", w.truncated}});
}

// Backslashes count as separators, and empty and "." pieces are dropped, so "/a//b.svg" means
// "a/b.svg" under the root. Pieces of ".." are kept and left to the canonical path to resolve.
fs::path resolve_library_part_path(const std::string& source_root, const std::string& relative_path) {
  fs::path root = resolve_root(source_root);
  std::string rel = relative_path;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  std::vector<std::string> parts;
  bool had_dot = false;
  size_t start = 0;
  // The bound includes the size itself so that empty input and a trailing slash still pass once
  // with an empty piece; the next start is then past the end.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(start, slash - start);
    if (part == ".") had_dot = true;
    else if (!part.empty()) parts.push_back(part);
    start = slash + 1;
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
  // A path of just "." stands for the root itself and so ends as not found, whereas an empty one
  // is reported as missing.
  if (joined.empty() && had_dot && (rel.empty() || rel[0] != '/')) joined = ".";
  if (joined.empty()) throw InvalidInput("Missing part path.");
  // Links and ".." must be resolved before the containment test: "../x.svg" joined to the root
  // would still begin with the root's components.
  fs::path candidate = fs::weakly_canonical(root / joined);
  if (!below(candidate, root)) throw InvalidInput("Invalid part path.");
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) throw NotFound("Library part not found.");
  // Checks the resolved name, so a link called "a.svg" that points to "a.txt" is refused.
  if (!is_supported_part_extension(candidate.filename().string()))
    throw InvalidInput("Unsupported part extension.");
  return candidate;
}

fs::path expand_user_path(const std::string& path) { return expand_user(path); }

}  // namespace library_scanner
