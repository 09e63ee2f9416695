#pragma once
// The one auto-engrave session: its id in the process-wide session store, its folder
// "tmp/autoengrave/<id>" below the storage folder and its record "session.json".
// No HTTP types: the routes pass the session store and the storage folder in.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "utils/LocalStorage/LocalStorage.h"

namespace views::NestApiView::autoengrave {

namespace fs = std::filesystem;

inline constexpr const char* kSessionIdKey = "autoengrave_session_id";

// 1 to 128 characters from A-Z, a-z, 0-9, "_" and "-".
bool valid_session_id(const Json& id);
// A random version-4 UUID, 36 lower-case characters grouped 8-4-4-4-12.
std::string new_session_id();

// The session root: storage folder / "tmp" / "autoengrave".
fs::path session_root(const fs::path& storage_path);
// The folder of the stored id, or of a new id stored at once when the stored one is missing
// or unusable; created with its parents. Folder errors reach the caller.
fs::path _autoengrave_session_dir(LocalStorage::LocalStorage& cs, const fs::path& storage_path);
fs::path _autoengrave_session_path(const fs::path& session_dir);
// The record of the folder; an empty object when there is none or it cannot be read.
Json _load_autoengrave_session(const fs::path& session_dir);
// Writes the record (indent 2, ASCII escapes) through a temporary file renamed over the old
// one, so a failed write never leaves half a record. File errors reach the caller.
void _save_autoengrave_session(const fs::path& session_dir, const Json& data);

// ---- JSON form of computed values ------------------------------------------------------

// JSON values pass through, with texts that are not valid UTF-8 repaired (U+FFFD).
Json _autoengrave_to_json_safe(const Json& value);
Json _autoengrave_to_json_safe(const fs::path& value);
// Nested arrays, outermost dimension first; channels form the innermost level.
Json _autoengrave_to_json_safe(const cv::Mat& value);
Json _autoengrave_to_json_safe(const cv::Point2f& value);
Json _autoengrave_to_json_safe(const cv::Point2d& value);
Json _autoengrave_to_json_safe(double value);
Json _autoengrave_to_json_safe(int value);
Json _autoengrave_to_json_safe(int64_t value);
Json _autoengrave_to_json_safe(bool value);
Json _autoengrave_to_json_safe(std::string_view bytes);

template <class T>
Json _autoengrave_to_json_safe(const std::vector<T>& value) {
  Json out = Json::array();
  for (const auto& v : value) out.push_back(_autoengrave_to_json_safe(v));
  return out;
}
template <class T>
Json _autoengrave_to_json_safe(const std::set<T>& value) {
  Json out = Json::array();
  for (const auto& v : value) out.push_back(_autoengrave_to_json_safe(v));
  return out;
}
template <class A, class B>
Json _autoengrave_to_json_safe(const std::pair<A, B>& value) {
  return Json::array({_autoengrave_to_json_safe(value.first), _autoengrave_to_json_safe(value.second)});
}
// Integer keys become their decimal text.
template <class K, class V>
Json _autoengrave_to_json_safe(const std::map<K, V>& value) {
  Json out = Json::object();
  for (const auto& [k, v] : value) {
    if constexpr (std::is_arithmetic_v<K>)
      out[std::to_string(k)] = _autoengrave_to_json_safe(v);
    else
      out[std::string(k)] = _autoengrave_to_json_safe(v);
  }
  return out;
}

}  // namespace views::NestApiView::autoengrave
