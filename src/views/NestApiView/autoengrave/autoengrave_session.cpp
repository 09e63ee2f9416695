// Auto-engrave session identity, folder and record file.
#include "views/NestApiView/autoengrave/autoengrave_session.h"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/files/regular_file.h"

namespace views::NestApiView::autoengrave {

// The id becomes a folder name in _autoengrave_session_dir, so the allowed characters leave out
// dots and slashes: "../x" fails at its first character and cannot point outside the session root.
// A stored value that is not a text is refused as well, which makes the caller create a new id.
bool valid_session_id(const Json& id) {
  if (!id.is_string()) return false;
  const auto& s = id.get_ref<const std::string&>();
  if (s.empty() || s.size() > 128) return false;
  // Compared by range, not with isalnum, so the locale has no say and bytes above 0x7F are
  // refused.
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string new_session_id() {
  // One generator per thread, seeded once on its first call, so concurrent callers share no state
  // and need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t r = rng();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Stamps the version 4 and variant bits over random ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10; at two digits a byte that gives the 8-4-4-4-12
    // grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

fs::path session_root(const fs::path& storage_path) { return storage_path / "tmp" / "autoengrave"; }

fs::path _autoengrave_session_dir(LocalStorage::LocalStorage& cs, const fs::path& storage_path) {
  Json id = cs.get_session(kSessionIdKey);
  if (!valid_session_id(id)) {
    // The new id is stored before the folder is made, so a call repeated after a folder error
    // looks for the same id again.
    id = new_session_id();
    cs.set_session(kSessionIdKey, id);
  }
  const fs::path dir = session_root(storage_path) / id.get<std::string>();
  fs::create_directories(dir);
  return dir;
}

fs::path _autoengrave_session_path(const fs::path& session_dir) { return session_dir / "session.json"; }

// Read errors, broken JSON and a record that is not an object all look like "no session yet" to
// the caller; the next save then replaces the file.
Json _load_autoengrave_session(const fs::path& session_dir) {
  try {
    regular_file::Stream in(_autoengrave_session_path(session_dir));
    if (!in) return Json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // A byte-order mark or bad UTF-8 is no readable record.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0 || !pyvalue::is_valid_utf8(text)) return Json::object();
    Json v = json_text::loads(text);
    return v.is_object() ? v : Json::object();
  } catch (...) {
    return Json::object();
  }
}

void _save_autoengrave_session(const fs::path& session_dir, const Json& data) {
  const fs::path path = _autoengrave_session_path(session_dir);
  const fs::path tmp = session_dir / "session.json.tmp";
  // The text is complete before the temporary file is opened, so a value that cannot be serialised
  // leaves the disk untouched.
  const std::string text = json_text::dumps_indent(_autoengrave_to_json_safe(data), 2);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Could not write " + tmp.string());
    out << text;
    // Closing flushes the buffered bytes, so a full disk may show only now; the stream is tested
    // again before the rename.
    out.close();
    if (!out) throw std::runtime_error("Could not write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// Walks the value recursively and repairs object keys as well as texts. Two keys that become equal
// after the repair leave one entry, holding the later value.
Json _autoengrave_to_json_safe(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return pyvalue::is_valid_utf8(s) ? value : Json(pyvalue::decode_utf8_replace(s));
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items())
      out[pyvalue::decode_utf8_replace(k)] = _autoengrave_to_json_safe(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(_autoengrave_to_json_safe(v));
    return out;
  }
  return value;
}

Json _autoengrave_to_json_safe(const fs::path& value) { return value.string(); }
Json _autoengrave_to_json_safe(const cv::Point2f& value) {
  return Json::array({static_cast<double>(value.x), static_cast<double>(value.y)});
}
Json _autoengrave_to_json_safe(const cv::Point2d& value) { return Json::array({value.x, value.y}); }
Json _autoengrave_to_json_safe(double value) { return value; }
Json _autoengrave_to_json_safe(int value) { return value; }
Json _autoengrave_to_json_safe(int64_t value) { return value; }
Json _autoengrave_to_json_safe(bool value) { return value; }
Json _autoengrave_to_json_safe(std::string_view bytes) { return pyvalue::decode_utf8_replace(bytes); }

namespace {

// Channels lie side by side within a row: with 3 channels, column 2 and channel 1 give index 2 * 3
// + 1 = 7.
Json element_json(const cv::Mat& m, int r, int c, int ch) {
  switch (m.depth()) {
    case CV_8U: return static_cast<int64_t>(m.ptr<uint8_t>(r)[c * m.channels() + ch]);
    case CV_8S: return static_cast<int64_t>(m.ptr<int8_t>(r)[c * m.channels() + ch]);
    case CV_16U: return static_cast<int64_t>(m.ptr<uint16_t>(r)[c * m.channels() + ch]);
    case CV_16S: return static_cast<int64_t>(m.ptr<int16_t>(r)[c * m.channels() + ch]);
    case CV_32S: return static_cast<int64_t>(m.ptr<int32_t>(r)[c * m.channels() + ch]);
    case CV_32F: return static_cast<double>(m.ptr<float>(r)[c * m.channels() + ch]);
    default: return m.ptr<double>(r)[c * m.channels() + ch];
  }
}

}  // namespace

// Rows are reached through ptr(r), so a cut-out of a larger matrix works too. A 1 x 2 matrix of
// one channel gives [[a, b]]; with three channels each element becomes an array of three. An empty
// matrix or one of more than two dimensions gives [].
Json _autoengrave_to_json_safe(const cv::Mat& value) {
  Json out = Json::array();
  if (value.empty() || value.dims > 2) return out;
  for (int r = 0; r < value.rows; ++r) {
    Json row = Json::array();
    for (int c = 0; c < value.cols; ++c) {
      if (value.channels() == 1) {
        row.push_back(element_json(value, r, c, 0));
      } else {
        Json px = Json::array();
        for (int ch = 0; ch < value.channels(); ++ch) px.push_back(element_json(value, r, c, ch));
        row.push_back(std::move(px));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace views::NestApiView::autoengrave
