/*
 * Keeps a JSON object in memory and rewrites its file after each change. Construction loads the
 * file; a missing one gives an empty store silently, while an unreadable or damaged one is logged
 * and also gives an empty store. The session methods work on the same record as the plain ones, so
 * clearing the session empties everything.
 */
#include "utils/LocalStorage/LocalStorage.h"

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/logging/logging.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"

namespace LocalStorage {

namespace fs = std::filesystem;

namespace {
std::unique_ptr<LocalStorage> _storage_instance;
}

LocalStorage::LocalStorage(std::string file_path) : file_path_(std::move(file_path)) { load(); }

void LocalStorage::load() {
  std::error_code ec;
  // exists() also returns false when the lookup itself fails, and `ec` tells the two apart. A
  // failed lookup goes on to the checks below, where the error is logged.
  if (!fs::exists(file_path_, ec) && !ec) {
    _data = Json::object();
    return;
  }
  try {
    if (fs::is_directory(file_path_)) throw std::runtime_error("[Errno 21] Is a directory: '" + file_path_ + "'");
    if (::access(file_path_.c_str(), R_OK) != 0) throw std::runtime_error("[Errno 13] Permission denied: '" + file_path_ + "'");
    // Past its cap the record counts as damaged.
    const std::string text = project_store::read_text_file(file_path_, project_store::kSessionStoreCap);
    if (!pyvalue::is_valid_utf8(text)) throw std::runtime_error("the file is not valid UTF-8 text");
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw std::runtime_error("Unexpected UTF-8 BOM (decode using utf-8-sig)");
    Json parsed = json_text::loads(text);
    // Only a record can be a store: anything else counts as a damaged file.
    if (!parsed.is_object()) throw std::runtime_error("the top-level JSON value is not an object");
    _data = std::move(parsed);
  } catch (const std::exception& e) {
    applog::get()->error("Failed to load local storage from {}: {}", file_path_, e.what());
    // The damaged file stays on disk until the next save replaces it with the new record.
    _data = Json::object();
  }
}

void LocalStorage::save() {
  try {
    json_text::Options form;
    form.indent = 2;
    project_store::write_file_atomic(file_path_, project_store::json_text_to_store(file_path_, _data, form));
  } catch (const std::exception& e) {
    applog::get()->error("Failed to save local storage to {}: {}", file_path_, e.what());
  }
}

Json LocalStorage::get(const std::string& key, const Json& def) const {
  auto it = _data.find(key);
  return it == _data.end() ? def : *it;
}

void LocalStorage::set(const std::string& key, Json value) {
  // Memory changes before the save, so a failed write still leaves the new value readable in this
  // process.
  _data[key] = std::move(value);
  save();
}

void LocalStorage::delete_(const std::string& key) {
  if (!_data.contains(key)) return;
  _data.erase(key);
  save();
}

Json LocalStorage::get_session(const std::string& key, const Json& def) const {
  // This key is answered before the record is looked at, so a value stored under it is visible
  // through get() but not here.
  if (key == "nest_session_id") return "desktop_default_session";
  return get(key, def);
}

void LocalStorage::set_session(const std::string& key, Json value) { set(key, std::move(value)); }

void LocalStorage::clear_session() {
  _data = Json::object();
  save();
}

LocalStorage& get_storage() {
  if (!_storage_instance) {
    fs::path file = project_store::get_storage_path() / "local_state.json";
    _storage_instance = std::make_unique<LocalStorage>(file.string());
  }
  return *_storage_instance;
}

// References returned earlier by get_storage() dangle after this call.
void reset_storage_for_tests() { _storage_instance.reset(); }

}  // namespace LocalStorage
