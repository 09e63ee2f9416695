#pragma once
// A session folder "<root>/tmp/autoengrave/s1" under a fresh root, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "views/NestApiView/autoengrave/autoengrave_session.h"

namespace ae_session_fixture {

namespace fs = std::filesystem;
namespace ae = views::NestApiView::autoengrave;

struct SessionFolder {
  fs::path root, dir;
  // `storage`: the root is also set as STORAGE_PATH.
  explicit SessionFolder(const std::string& prefix, bool storage) {
    root = fs::temp_directory_path() / (prefix + ae::new_session_id());
    dir = root / "tmp" / "autoengrave" / "s1";
    fs::create_directories(dir);
    if (storage) ::setenv("STORAGE_PATH", root.c_str(), 1);
  }
  ~SessionFolder() { fs::remove_all(root); }
  SessionFolder(const SessionFolder&) = delete;
  SessionFolder& operator=(const SessionFolder&) = delete;
  Json record() const { return ae::_load_autoengrave_session(dir); }
  void seed(const Json& r) const { ae::_save_autoengrave_session(dir, r); }
};

}  // namespace ae_session_fixture
