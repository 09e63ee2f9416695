#pragma once
// Reads a parts library folder (never writes it): part files as a list and a folder tree,
// bill-of-materials files, default quantities from file names and variables sidecars.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace library_scanner {

namespace fs = std::filesystem;

struct InvalidInput : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json scan_library(const std::string& source_root, bool recursive = true, int max_files = 2000);
// The resolved path of an existing part file inside the library. Throws InvalidInput
// ("Missing part path.", "Invalid part path.", "Unsupported part extension.") or
// NotFound ("Library part not found.").
fs::path resolve_library_part_path(const std::string& source_root, const std::string& relative_path);
int64_t parse_default_quantity(const std::string& filename);
Json load_vars_schema(const fs::path& part_path);
fs::path _vars_sidecar_path(const fs::path& part_path);
std::string _to_rel_posix(const fs::path& path, const fs::path& root);

bool is_supported_part_extension(const std::string& filename);
// A leading "~" or "~user" replaced by that home folder; anything else unchanged.
fs::path expand_user_path(const std::string& path);

}  // namespace library_scanner
