#pragma once
// Value helpers shared by the files of this module.
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "common/pyvalue.h"

namespace autoengrave_generator::detail {

// The member `key` of an object, or null when `obj` is not an object or lacks it.
inline const Json& member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// "value, else default": an empty value (null, false, 0, "", [], {}) takes the default.
inline double num_else(const Json& v, double def) {
  return pyvalue::truthy(v) ? pyvalue::to_float(v) : def;
}

// The value, or an empty object when it is empty or not an object.
inline Json object_or_empty(const Json& v) {
  return v.is_object() ? v : Json::object();
}

// Text form of a value: the empty text for an empty value.
inline std::string text_else_empty(const Json& v) {
  return pyvalue::truthy(v) ? pyvalue::str(v) : std::string();
}

// Element i of a list, or the i-th character of a text, as indexing reads them.
Json element_at(const Json& seq, size_t i);

}  // namespace autoengrave_generator::detail
