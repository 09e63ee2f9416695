// JSON text through the reader's limits and the writer: the limits give the same outcome for
// the text whole, cut in two at a point the first byte picks, and byte by byte; what loads
// is within them, is what the library's own reader builds from a text without the constants
// (the same value, key order and kinds of number, or the same failure), fails exactly where
// the syntax check finds a fault, and writes back to the same value and stops exactly at a cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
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

// A failure as the library names it: its errors (a number out of range too) reach our callers
// as invalid_argument with the same message.
std::string failure(const std::exception& e) {
  const bool parse = dynamic_cast<const Json::exception*>(&e) || dynamic_cast<const std::invalid_argument*>(&e);
  return (parse ? "bad: " : "other: ") + std::string(e.what());
}

// The value in the library's text form (which keeps key order and tells the kinds of
// number apart), or the failure.
template <typename Read>
std::string outcome(Read read) {
  try {
    return read().dump();
  } catch (const std::exception& e) {
    return failure(e);
  }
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

  const bool plain = text.find("NaN") == std::string_view::npos && text.find("Infinity") == std::string_view::npos;
  std::string library;  // what the library's reader makes of a text within the limits
  if (plain && whole.empty()) library = outcome([&] { return Json::parse(text); });
  const bool faulty = json_text::syntax_fault(text).has_value();
  Json v;
  try {
    v = json_text::loads(text);
  } catch (const json_text::LimitError& e) {
    if ((e.too_many_values ? "values" : "depth") != whole) std::abort();
    return 0;
  } catch (const std::exception& e) {
    // A large text's fault is named by the syntax check, a small one's by the library.
    if (!library.empty() && size <= json_text::kLibraryFaultBytes &&
        library.substr(0, library.find(": ") + 2 + json_text::kMaxFaultMessage) != failure(e))
      std::abort();
    if (std::string_view(e.what()).size() > json_text::kMaxFaultMessage) std::abort();
    if (!faulty) std::abort();
    return 0;
  }
  if (faulty || !whole.empty() || depth_of(v) > json_text::kMaxDepth) std::abort();
  if (!library.empty() && library != v.dump()) std::abort();
  // Within a budget the same value is built; past it the read stops, within what it gave.
  json_text::ByteCap roomy(SIZE_MAX);
  if (json_text::loads(text, &roomy).dump() != v.dump()) std::abort();
  const std::size_t share = size ? roomy.taken() * data[size - 1] / 256 : 0;
  json_text::ByteCap tight(share);
  try {
    if (json_text::loads(text, &tight).dump() != v.dump()) std::abort();
  } catch (const json_text::OverBudget&) {
    if (tight.taken() > share) std::abort();
  }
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
