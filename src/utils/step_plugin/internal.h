#pragma once
// Shared between the files of this module only.
#include <filesystem>
#include <mutex>
#include <string>

#include "common/json.h"

namespace step_plugin::detail {

namespace fs = std::filesystem;

// Absolute, "." and ".." removed, links followed as far as the path exists.
fs::path resolve(const fs::path& p);
// `inner` equals `outer` or lies below it, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer);
// A member's text as the manifest and the release record read it: missing or false-ish
// gives "", strings as they are, anything else its text form.
std::string text_of(const Json* v);
const Json* member(const Json& obj, const char* key);
// Install, uninstall and conversions hold it for their whole run. Timed, so a conversion
// waiting for it can still notice a stop request.
std::timed_mutex& operation_lock();

}  // namespace step_plugin::detail
