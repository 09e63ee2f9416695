// Project file import: any bytes as an uploaded .tvl, unpacked into the open project of a
// scratch storage folder, its part list read back, the project packed and what was packed
// opened again. Everything is written below that one scratch folder, which each input starts
// from empty.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fuzz::scratch();
    ::setenv("STORAGE_PATH", (d / "storage").c_str(), 1);
    project_store::ArchiveLimits l;
    l.max_total_bytes = 16u << 20;
    l.max_entries = 2000;
    project_store::set_archive_limits_for_tests(l);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
  std::error_code ec;
  fs::remove_all(dir / "storage", ec);
  fs::create_directories(dir / "storage" / "active");
  std::ofstream(dir / "storage" / "active" / "parts.json") << "[{\"id\": \"kept\"}]";
  const fs::path in = dir / "in.tvl";
  std::ofstream(in, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  bool loaded = false;
  try {
    project_store::load_zip_to_active(in);
    loaded = true;
  } catch (const std::exception&) {
  }
  if (!loaded && project_store::load_json(dir / "storage" / "active" / "parts.json", Json(nullptr)) !=
                     Json::array({Json{{"id", "kept"}}}))
    __builtin_trap();  // a refused project file must leave the open project as it was
  try {
    part_persistence::load_parts();
  } catch (const std::exception&) {
  }
  bool saved = false;
  try {
    project_store::save_active_to_zip(dir / "out.tvl");
    saved = true;
  } catch (const project_store::ArchiveError& e) {
    // What opened must save again: the caps count alike on both sides.
    const std::string what = e.what();
    if (loaded && what.find("more than a project file can open with") != std::string::npos) __builtin_trap();
  } catch (const std::exception&) {
  }
  if (saved) {
    // What the program saves, it opens.
    try {
      project_store::load_zip_to_active(dir / "out.tvl");
    } catch (const std::exception&) {
      __builtin_trap();
    }
  }
  return 0;
}
