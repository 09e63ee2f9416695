#pragma once
// The JSON files of the camera stores in the storage folder: read afresh at every call (a
// missing, unreadable or unparsable file reads as absent; a UTF-8 byte-order mark is accepted),
// written atomically, and a file that could not be read is copied aside before it is replaced.
#include <filesystem>
#include <optional>

#include "common/json.h"

namespace remnants::store_file {

// STORAGE_PATH / name; the storage folder is created when missing.
std::filesystem::path path_in_storage(const char* name);
// The parsed document, or nothing when the file is missing or cannot be read as JSON.
std::optional<Json> read(const std::filesystem::path& path);
// Writes `data` (indent 2, ASCII escapes, no final newline). An existing file that does not
// read as a JSON object is first copied to "<name>.broken-<UTC time>" with its bytes intact.
void write(const std::filesystem::path& path, const Json& data);

}  // namespace remnants::store_file
