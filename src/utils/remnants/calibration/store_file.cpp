/*
 * Loads and replaces JSON documents on disk. Reading and writing share one bounded read step and
 * one parse step that report failure as an empty optional, so a write judges the old file by the
 * same test as a read. No lock is taken here, so a caller's read-change-write sequence needs its
 * own.
 */
#include "utils/remnants/calibration/store_file.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"
#include "platform/files/regular_file.h"

namespace remnants::store_file {

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxFileBytes = 64u << 20;

std::optional<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  regular_file::Stream in(path);
  if (!in) return std::nullopt;
  // One byte beyond the cap is requested: a file of exactly 67108864 bytes passes, while a longer
  // one fills all 67108865 and parse() refuses it.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(size_t(in.gcount()));
  return text;
}

std::optional<Json> parse(std::string text) {
  if (text.size() > kMaxFileBytes) return std::nullopt;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (!pyvalue::is_valid_utf8(text)) return std::nullopt;
  try {
    return json_text::loads(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

fs::path path_in_storage(const char* name) {
  const fs::path dir = project_store::get_storage_path();
  fs::create_directories(dir);
  return dir / name;
}

std::optional<Json> read(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  return parse(std::move(*bytes));
}

void write(const fs::path& path, const Json& data) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto bytes = read_bytes(path);
    std::optional<Json> doc = bytes ? parse(*bytes) : std::nullopt;
    // Valid JSON that is no object, such as a list, is also copied aside, though read() would
    // return it.
    if (!doc || !doc->is_object()) {
      char stamp[32];
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
      fs::path aside = path;
      aside += std::string(".broken-") + stamp;
      // Copies within the same second share a stamp, so the second ends in "-1" and the third in
      // "-2".
      for (int n = 1; fs::exists(aside, ec); ++n) {
        aside = path;
        aside += std::string(".broken-") + stamp + "-" + std::to_string(n);
      }
      // Throws on failure, so the old file is never replaced without its copy.
      fs::copy_file(path, aside);
    }
  }
  project_store::AtomicWriteOptions opt;
  opt.mode = 0644;
  opt.keep_mode = true;
  project_store::write_file_atomic(path, json_text::dumps_indent(data, 2), opt);
}

}  // namespace remnants::store_file
