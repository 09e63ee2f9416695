#pragma once
// The bytes of a zip archive of the given entries (deflated), made in memory; `link` marks
// every entry a symbolic link.
#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace testkit {

inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries, bool link = false) {
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, nullptr);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, nullptr);
  for (const auto& [name, body] : entries) {
    zip_int64_t i = zip_file_add(za, name.c_str(), zip_source_buffer(za, body.data(), body.size(), 0), ZIP_FL_ENC_UTF_8);
    if (link) zip_file_set_external_attributes(za, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
  }
  zip_close(za);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  std::string bytes(static_cast<size_t>(zip_source_tell(out)), '\0');
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

}  // namespace testkit
