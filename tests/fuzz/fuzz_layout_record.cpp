// A sheet's markup through the scan of the parts it places (each key with its copies), and JSON
// text as a record of what a layout or a program was made of (as a page may post it back),
// compared with itself and with nothing and told as the operator reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "utils/part_persistence/part_persistence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto copies = part_persistence::placed_part_copies(in);
  const auto keys = part_persistence::placed_part_keys(in);
  if (keys.size() != copies.size()) std::abort();
  long long total = 0;
  for (const auto& [key, n] : copies) {
    if (n < 1 || !keys.count(key)) std::abort();
    total += n;
  }
  if (total > static_cast<long long>(size / 15)) std::abort();  // each copy takes its attribute

  Json record;
  try {
    record = json_text::loads(in);
  } catch (const std::exception&) {
    return 0;
  }
  // A record compared with itself names no copies or grain changed, and as deleted only
  // entries of no shape (a digest that is no text may differ from itself: NaN).
  for (const auto& c : part_persistence::parts_changes(record, record)) {
    if (c["change"] == "quantity" || c["change"] == "grain") std::abort();
    if (c["change"] == "deleted" && record[c["id"].get<std::string>()].is_object()) std::abort();
  }
  const Json gone = part_persistence::parts_changes(record, Json::object());
  if (record.is_object() && gone.size() != record.size()) std::abort();
  (void)part_persistence::program_changes_message(gone);
  (void)part_persistence::layout_changes_message(part_persistence::parts_changes(record, record));
  return 0;
}
