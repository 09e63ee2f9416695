#pragma once
// The process-wide key/value session store, mirrored to local_state.json in the storage
// folder. Used from the loop only; no operation reports a file error to its caller (errors
// are logged and the in-memory record stays the truth).
#include <string>

#include "common/json.h"

namespace LocalStorage {

class LocalStorage {
 public:
  explicit LocalStorage(std::string file_path);

  void load();
  void save();
  Json get(const std::string& key, const Json& def = nullptr) const;
  void set(const std::string& key, Json value);
  // Removes the key and saves; an absent key changes nothing and writes nothing.
  void delete_(const std::string& key);
  Json get_session(const std::string& key, const Json& def = nullptr) const;
  void set_session(const std::string& key, Json value);
  void clear_session();

  const std::string& file_path() const { return file_path_; }
  const Json& data() const { return _data; }

 private:
  std::string file_path_;
  Json _data = Json::object();
};

// The one store of the process, created on first use in the storage folder of that moment.
LocalStorage& get_storage();
// Forgets the process-wide store (tests only).
void reset_storage_for_tests();

}  // namespace LocalStorage
