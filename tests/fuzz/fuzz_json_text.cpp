// JSON text through the reader's limits and the writer: the limits give the same outcome for
// the text whole, cut in two at a point the first byte picks, and byte by byte; what loads
// is within them, and writes back to the same value and stops exactly at a cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"

namespace {

// "" when the text is within the limits, else which one it passes.
template <typename Read>
std::string refusal(Read read) {
  try {
    read();
  } catch (const json_text::LimitError& e) {
    return e.too_many_values ? "values" : "depth";
  }
  return "";
}

int depth_of(const Json& v) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> stack{{&v, v.is_structured() ? 1 : 0}};
  while (!stack.empty()) {
    auto [j, d] = stack.back();
    stack.pop_back();
    if (d > deepest) deepest = d;
    if (j->is_structured())
      for (const auto& item : *j)
        if (item.is_structured()) stack.emplace_back(&item, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string whole = refusal([&] { json_text::ShapeCheck().feed(text); });
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  json_text::ShapeCheck two;
  if (refusal([&] {
        two.feed(text.substr(0, cut));
        two.feed(text.substr(cut));
      }) != whole)
    std::abort();
  json_text::ShapeCheck bytes;
  if (refusal([&] {
        for (std::size_t i = 0; i < size; ++i) bytes.feed(text.substr(i, 1));
      }) != whole)
    std::abort();

  Json v;
  try {
    v = json_text::loads(text);
  } catch (const json_text::LimitError& e) {
    if ((e.too_many_values ? "values" : "depth") != whole) std::abort();
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
  if (!whole.empty() || depth_of(v) > json_text::kMaxDepth) std::abort();
  const std::string indented = json_text::dumps_indent(v);
  // NaN and the infinities come back as null, so the written forms are compared.
  if (json_text::dumps_indent(json_text::loads(indented)) != indented) std::abort();
  json_text::Options capped;
  capped.indent = 2;
  capped.max_bytes = indented.size();
  if (json_text::dumps(v, capped) != indented) std::abort();
  capped.max_bytes = indented.size() - 1;
  try {
    (void)json_text::dumps(v, capped);
    std::abort();
  } catch (const json_text::TooLarge&) {
  }
  return 0;
}
