#include "utils/part_persistence/part_persistence.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json_text.h"
#include "utils/project_store/project_store.h"

namespace part_persistence {
namespace fs = std::filesystem;
namespace {

bool has_dir(const Dir& d) { return d && !d->empty(); }

std::string in_dir(const Dir& d, const char* name, fs::path (*fallback)()) {
  if (has_dir(d)) return (fs::path(*d) / name).string();
  return fallback().string();
}

fs::path text_map_default() { return project_store::active_dir() / "text_map.json"; }
fs::path gcode_result_default() { return project_store::active_dir() / "gcode_result.json"; }

Json load_file(const std::string& path, Json empty) {
  if (!fs::exists(path)) return empty;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open", fs::path(path), std::make_error_code(std::errc::io_error));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The JSON reader would skip a byte-order mark; the original treats it as a damaged file.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw std::invalid_argument("Unexpected UTF-8 BOM");
  return json_text::loads(text);
}

void save_file(const std::string& path, const Json& value, bool indented) {
  json_text::Options o;
  o.ensure_ascii = false;
  if (indented) o.indent = 2;
  // Replaced by rename so a reader (or the G-code worker) never meets half a file.
  project_store::AtomicWriteOptions w;
  w.create_parent = false;
  w.mode = 0666;
  w.keep_mode = true;
  project_store::write_file_atomic(path, json_text::dumps(value, o), w);
}

}  // namespace

std::string get_parts_json_path(const Dir& d) { return in_dir(d, "parts.json", project_store::parts_json_path); }
std::string get_raster_map_path(const Dir& d) { return in_dir(d, "raster_map.json", project_store::raster_map_path); }
std::string get_vector_map_path(const Dir& d) { return in_dir(d, "vector_map.json", project_store::vector_map_path); }
std::string get_text_map_path(const Dir& d) { return in_dir(d, "text_map.json", text_map_default); }
std::string get_gcode_result_path(const Dir& d) { return in_dir(d, "gcode_result.json", gcode_result_default); }

Json load_parts(const Dir& d) { return load_file(get_parts_json_path(d), Json::array()); }
Json load_raster_map(const Dir& d) { return load_file(get_raster_map_path(d), Json::object()); }
Json load_vector_map(const Dir& d) { return load_file(get_vector_map_path(d), Json::object()); }
Json load_text_map(const Dir& d) { return load_file(get_text_map_path(d), Json::object()); }
Json load_gcode_result(const Dir& d) { return load_file(get_gcode_result_path(d), Json::array()); }

void save_parts(const Dir& d, const Json& v) { save_file(get_parts_json_path(d), v, true); }
void save_raster_map(const Dir& d, const Json& v) { save_file(get_raster_map_path(d), v, true); }
void save_vector_map(const Dir& d, const Json& v) { save_file(get_vector_map_path(d), v, true); }
void save_text_map(const Dir& d, const Json& v) { save_file(get_text_map_path(d), v, true); }
void save_gcode_result(const Dir& d, const Json& v) { save_file(get_gcode_result_path(d), v, false); }

}  // namespace part_persistence
