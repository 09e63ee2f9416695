#pragma once
// The operator's settings in settings.json: section defaults, normalisers, loaders and
// savers. Loads read the file again whenever it changed (its identity: inode, size,
// modification and change times), so every change by any writer, in this process or
// outside it, is seen by the next load; every save rewrites the file whole.
// No HTTP types here: other subsystems call these from handlers and worker threads.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/json.h"

namespace views::SettingsView {

extern const Json GENERAL_SETTINGS_DEFAULTS;
extern const Json GAMEPAD_SETTINGS_DEFAULTS;
extern const Json LIBRARY_SETTINGS_DEFAULTS;
extern const Json MACHINES_SETTINGS_DEFAULTS;
extern const Json CAMERA_SETTINGS_DEFAULTS;

// Lenient flag: "1"/"yes"/"true"/"on" true, ""/"off"/"0"/"false"/"no" false (trimmed,
// lower-cased), other texts true; numbers by zero; containers by emptiness; null -> fallback.
bool _normalize_bool(const Json& value, bool fallback = false);
// A finite float > 0 read from a number, boolean or decimal text; else `fallback` unchanged.
Json _normalize_positive_number(const Json& value, const Json& fallback);

// The machines and the cameras a section holds at most. A save of a longer list is refused
// with ListTooLong and nothing is written; a stored list past its cap (an outside edit) loads
// as its first entries.
inline constexpr std::size_t kMaxMachines = 200;
inline constexpr std::size_t kMaxCameras = 100;
struct ListTooLong : std::length_error {
  using std::length_error::length_error;
};
// The longest text a settings field holds, in bytes; no real value comes near. Addresses,
// passwords and tokens (a signed token is a few kilobytes) get kMaxLongText, folder paths
// and the DXF layer lists kMaxPathText, every other text (names, ids, ports, hosts, kinds)
// kMaxShortText. A save holding a longer text is refused with FieldTooLong naming the field,
// before anything is written.
inline constexpr std::size_t kMaxShortText = 1024;
inline constexpr std::size_t kMaxPathText = 4096;
inline constexpr std::size_t kMaxLongText = 8192;
struct FieldTooLong : std::length_error {
  using std::length_error::length_error;
};
// The cap of the text field `key` (its own name, not its path).
std::size_t field_text_cap(const std::string& key);
// Throws FieldTooLong for the first text of `section` (a normalised section) past its cap;
// the message names it by its path ("machines[0].name").
void _check_field_lengths(const Json& section);
// Throws ListTooLong when the posted camera section holds more than kMaxCameras cameras.
void _check_camera_count(const Json& raw);

Json _normalize_general_settings(const Json& raw);
Json _normalize_gamepad_settings(const Json& raw);
Json _normalize_machine_item(const Json& raw);
Json _normalize_machines_settings(const Json& raw);
Json _normalize_camera_item(const Json& raw);
Json _normalize_camera_settings(const Json& raw);
Json _normalize_library_settings(const Json& raw);

// The whole file as an object. Missing, unreadable or invalid files read as {}; so does a
// file whose top level is not an object (logged once as a warning), which the next save
// replaces.
Json _settings_object();
// The file's value itself, as project_store::load_json(settings_path(), {}) reads it (a
// top level that is not an object kept), shared from the same cache; never modified.
std::shared_ptr<const Json> settings_file_snapshot();

Json _load_general_settings();
// The same record, shared and never modified (no copy per request).
std::shared_ptr<const Json> general_settings_snapshot();
Json load_gamepad_settings();
Json _load_library_settings();
Json _load_machines_settings();
Json _load_camera_settings();
// "mm" or "in".
std::string _load_display_units();

// Each saver normalises `settings`, replaces its own key in a fresh read of the file,
// writes the file atomically (owner-only) and returns the stored section. A text past its
// field's cap is FieldTooLong and a file that would pass project_store::kSettingsCap is
// json_text::TooLarge; either way nothing is written.
Json _save_general_settings(const Json& settings);
Json _save_gamepad_settings(const Json& settings);
Json _save_library_settings(const Json& settings);
Json _save_machines_settings(const Json& settings);
Json _save_camera_settings(const Json& settings);

// The materials list as stored ([] when absent) and its replacement.
Json _load_materials();
void _save_materials(const Json& materials);

// Camera secrets (password, token) never leave the server: replies carry SECRET_MASK in
// place of a stored secret.
extern const char* const SECRET_MASK;
Json mask_camera_secrets(const Json& camera_settings);
// A posted camera whose password or token is absent or equals SECRET_MASK keeps the
// secret stored for the camera of the same id (null for a camera not stored yet).
Json merge_camera_secrets(const Json& posted, const Json& stored);

}  // namespace views::SettingsView
