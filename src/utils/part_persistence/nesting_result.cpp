#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"

namespace part_persistence {
namespace fs = std::filesystem;
namespace {

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : pyvalue::str(v); }

bool blank(const std::string& s) { return pyvalue::strip(s).empty(); }

bool is_svg_name(const fs::path& p) {
  std::string n = p.filename().string();
  return n.size() >= 4 && n.compare(n.size() - 4, 4, ".svg") == 0;
}

// The sheet's text with LF line ends, or nothing when unreadable, not UTF-8 or blank.
std::optional<std::string> read_sheet(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  if (!pyvalue::is_valid_utf8(raw)) return std::nullopt;
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  if (blank(text)) return std::nullopt;
  return text;
}

bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

std::string get_nesting_result_meta_path() {
  return (project_store::nesting_dir() / "result_meta.json").string();
}

void _write_text_atomic(const std::string& path, const std::string& content) {
  project_store::write_file_atomic(path, content, {});
}

void clear_nesting_result() {
  fs::path dir = project_store::nesting_sheets_dir();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_svg_name(it->path())) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  fs::path meta = get_nesting_result_meta_path();
  if (fs::exists(meta, ec)) fs::remove(meta, ec);
}

void save_nesting_result(const Json& sheets, const Json& sheet_meta) {
  clear_nesting_result();
  fs::path dir = project_store::nesting_sheets_dir();
  Json meta_list = sheet_meta.is_array() ? sheet_meta : Json::array();
  Json entries = Json::array();
  size_t n = 0;
  if (sheets.is_array()) {
    for (size_t i = 0; i < sheets.size(); ++i) {
      const Json& s = sheets[i];
      std::string svg, name = "Sheet " + std::to_string(i + 1);
      if (s.is_string()) {
        svg = s.get<std::string>();
      } else if (s.is_object()) {
        if (s.contains("toolpath_svg") && pyvalue::truthy(s["toolpath_svg"])) svg = as_text(s["toolpath_svg"]);
        else if (s.contains("svg") && pyvalue::truthy(s["svg"])) svg = as_text(s["svg"]);
        if (s.contains("name") && pyvalue::truthy(s["name"])) name = as_text(s["name"]);
      } else {
        continue;
      }
      if (blank(svg)) continue;
      std::string file = "sheet_" + std::to_string(n) + ".svg";
      _write_text_atomic((dir / file).string(), svg);
      Json entry = Json::object({{"name", name}, {"file", file}});
      if (i < meta_list.size() && meta_list[i].is_object()) {
        for (const auto& [k, v] : meta_list[i].items())
          if (k != "file") entry[k] = v;
      }
      entries.push_back(std::move(entry));
      ++n;
    }
  }
  project_store::save_json(get_nesting_result_meta_path(), entries);
}

Json load_nesting_result() {
  fs::path dir = project_store::nesting_sheets_dir();
  Json meta = project_store::load_json(get_nesting_result_meta_path(), Json::array());
  if (!meta.is_array()) meta = Json::array();
  Json out = Json::array();
  if (!meta.empty()) {
    for (size_t k = 0; k < meta.size(); ++k) {
      const Json& el = meta[k];
      if (!el.is_object()) continue;
      std::string file = el.contains("file") && pyvalue::truthy(el["file"])
                             ? as_text(el["file"])
                             : "sheet_" + std::to_string(k) + ".svg";
      if (!plain_file_name(file)) continue;
      auto text = read_sheet(dir / file);
      if (!text) continue;
      Json copy = el;
      copy["toolpath_svg"] = std::move(*text);
      out.push_back(std::move(copy));
    }
    return out;
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_svg_name(e.path())) files.push_back(e.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (size_t k = 0; k < files.size(); ++k) {
    auto text = read_sheet(files[k]);
    if (!text) continue;
    out.push_back(Json::object({{"name", "Sheet " + std::to_string(k + 1)},
                                {"file", files[k].filename().string()},
                                {"toolpath_svg", std::move(*text)}}));
  }
  return out;
}

}  // namespace part_persistence
