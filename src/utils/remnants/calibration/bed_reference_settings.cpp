/*
 * Loads and saves two bed offsets as one small JSON object. Both public calls take the same mutex
 * and read through load_unlocked, which lays the usable stored values over zero defaults, so a
 * caller gets both keys as finite numbers even from a missing or partly unusable file. Saving
 * overwrites only the offsets it can convert and returns the record it wrote.
 */
#include "utils/remnants/calibration/bed_reference_settings.h"

#include <cmath>
#include <mutex>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/remnants/calibration/store_file.h"

namespace remnants {

namespace {

constexpr const char* kFile = "bed_reference_settings.json";
constexpr const char* kX = "origin_from_plate_center_offset_x_mm";
constexpr const char* kY = "origin_from_plate_center_offset_y_mm";

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Numbers, booleans and numeric texts; nan and inf are refused so they are never stored.
std::optional<double> to_real(const Json& v) {
  if (!(v.is_number() || v.is_boolean() || v.is_string())) return std::nullopt;
  auto d = pyvalue::try_to_float(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// The caller holds lock(); the mutex is not recursive, so save uses this instead of the public
// load.
Json load_unlocked() {
  Json out = default_bed_reference_settings();
  auto doc = store_file::read(store_file::path_in_storage(kFile));
  if (!doc || !doc->is_object()) return out;
  Json d = *doc;
  // Only the copy in memory gains the new name; the next save writes it and drops the legacy key.
  if (d.contains("origin_from_tl_offset_x_mm") && !d.contains(kX)) d[kX] = d["origin_from_tl_offset_x_mm"];
  if (d.contains("origin_from_tl_offset_y_mm") && !d.contains(kY)) d[kY] = d["origin_from_tl_offset_y_mm"];
  for (const char* key : {kX, kY})
    if (d.contains(key))
      if (auto v = to_real(d[key])) out[key] = *v;
  return out;
}

}  // namespace

const Json& default_bed_reference_settings() {
  static const Json d = {{kX, 0.0}, {kY, 0.0}};
  return d;
}

Json load_bed_reference_settings() {
  std::lock_guard<std::mutex> g(lock());
  return load_unlocked();
}

Json save_bed_reference_settings(const Json& settings) {
  if (settings.is_number() || settings.is_boolean() || settings.is_null())
    throw TypeError("bed reference settings must be an object");
  std::lock_guard<std::mutex> g(lock());
  // Starting from the stored record keeps an offset the caller left out: stored x 1.5 and y 2 with
  // {x: "3"} give x 3 and y 2.
  Json current = load_unlocked();
  if (settings.is_object())
    for (const char* key : {kX, kY})
      if (settings.contains(key))
        if (auto v = to_real(settings[key])) current[key] = *v;
  store_file::write(store_file::path_in_storage(kFile), current);
  return current;
}

}  // namespace remnants
