#pragma once
// File access shared by the part file operations: whole-file text reads with the platform's
// error texts, and replacements that never leave a half-written part file behind.
#include <string>
#include <string_view>

namespace dxf_processor {

// Part files come from uploads; anything far larger than a drawing is refused.
constexpr size_t kMaxPartFileBytes = 256u << 20;

// The file's bytes. Throws std::runtime_error with the system's description of the
// failure, naming the path ("[Errno 2] No such file or directory: '/x.svg'").
std::string read_part_bytes(const std::string& path);
// The file as text: UTF-8 with undecodable bytes replaced by U+FFFD; with
// `universal_newlines`, CR LF and lone CR read as LF.
std::string read_part_text(const std::string& path, bool universal_newlines);
// CR LF and lone CR as LF.
std::string to_lf(std::string_view s);
// Extension of the last path component from its last ".", lower-cased; dots at the start of
// the name do not count ("..svg" and ".svg" have none).
std::string lower_extension(std::string_view path);
// Replaces the file's content through a temporary file beside it, renamed over it; the
// file's permission bits are kept.
void replace_part_file(const std::string& path, std::string_view content);

}  // namespace dxf_processor
