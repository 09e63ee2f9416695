// Template engine: any source compiled and rendered with a few values of each kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/templates/environment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and never freed; later inputs share this one environment, so only the
  // source text differs between them.
  static templates::Environment* env = [] {
    templates::Options o;
    o.folder = "/nonexistent-fuzz-templates";
    return new templates::Environment(o);
  }();
  std::string src(reinterpret_cast<const char*>(data), size);
  try {
    auto t = env->from_string(src, "fuzz.j2");
    // A source reaches these values only by their one-letter names; the list nests another list
    // and holds a null.
    templates::Vars vars{{"s", templates::Value::from_string("<a&b>")},
                         {"n", templates::Value(Json(42))},
                         {"f", templates::Value(Json(-1.5))},
                         {"l", templates::Value(Json::array({1, "two", nullptr, Json::array({3})}))},
                         {"d", templates::Value(Json{{"k", "v"}, {"n", 1}})}};
    // Reached only when the source compiles, since a throw from from_string skips it.
    t->render(vars);
  } catch (const std::exception&) {
  }
  return 0;
}
