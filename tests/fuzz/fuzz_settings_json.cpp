// Settings normalisers: any JSON text (as a saved settings.json or a posted body) through
// every section's normaliser, the field length check and the camera secret masking.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_text.h"
#include "views/SettingsView/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Json raw;
  try {
    raw = json_text::loads(in);
  } catch (const std::exception&) {
    return 0;
  }
  using namespace views::SettingsView;
  auto run = [&](auto fn) {
    try {
      Json out = fn(raw);
      json_text::dumps(out);
    } catch (const std::exception&) {
    }
  };
  run(_normalize_general_settings);
  run(_normalize_gamepad_settings);
  run(_normalize_machine_item);
  run(_normalize_machines_settings);
  run(_normalize_camera_item);
  run(_normalize_camera_settings);
  run(_normalize_library_settings);
  run(mask_camera_secrets);
  // The length check walks whatever it is given: the normalised sections and the raw value.
  run([](const Json& v) {
    _check_field_lengths(_normalize_camera_settings(v));
    _check_field_lengths(v);
    return Json();
  });
  try {
    merge_camera_secrets(raw, mask_camera_secrets(raw));
    _normalize_positive_number(raw, Json(1.0));
    _normalize_bool(raw, true);
  } catch (const std::exception&) {
  }
  return 0;
}
