#pragma once
// Helpers shared by the service's source files; not part of its interface.
#include <SDL.h>

#include <string>

#include "common/json.h"

namespace gamepad_service::detail {

inline SDL_Joystick* js(void* p) { return static_cast<SDL_Joystick*>(p); }
// `what` followed by ": " and SDL's last error text.
std::string sdl_error(const char* what);

// A member of an object, or null; a value that is not an object has no members.
inline Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}
// A member that must be an object: anything else reads as an empty object.
inline Json section(const Json& obj, const char* key) {
  Json v = member(obj, key);
  return v.is_object() ? v : Json::object();
}

}  // namespace gamepad_service::detail
