/*
 * Queues messages in the session store and hands them out once. Each new message rewrites the
 * whole list as JSON text, and popping reads that text and then drops the key. The helper made for
 * a request finds its store again at each call and throws if there is none.
 */
#include "utils/FlashMessages/FlashMessages.h"

#include <stdexcept>

#include "common/json_text.h"
#include "common/pyvalue.h"

namespace FlashMessages {

namespace {

// The stored list; a value that is not the text of a JSON list counts as none.
Json parse_list(const Json& stored) {
  if (!stored.is_string()) return Json::array();
  try {
    Json v = json_text::loads(stored.get_ref<const std::string&>());
    return v.is_array() ? v : Json::array();
  } catch (const std::exception&) {
    return Json::array();
  }
}

}  // namespace

void flash(LocalStorage::LocalStorage& cs, const Json& message, const Json& category) {
  Json stored = cs.get(COOKIE_KEY);
  // A damaged list is replaced here by a new one that holds just this message.
  Json list = pyvalue::truthy(stored) ? parse_list(stored) : Json::array();
  list.push_back(Json{{"message", message}, {"category", category}});
  cs.set(COOKIE_KEY, json_text::dumps(list));
}

FlashFn make_flash_helper(StoreLookup store) {
  return [store = std::move(store)](const Json& message, const Json& category) {
    LocalStorage::LocalStorage* cs = store();
    if (!cs) throw std::runtime_error("no session store on this request");
    flash(*cs, message, category);
  };
}

Json pop_flash_messages(LocalStorage::LocalStorage& cs) {
  Json stored = cs.get(COOKIE_KEY);
  if (!pyvalue::truthy(stored)) return Json::array();
  Json list = parse_list(stored);
  // The list is already parsed into its own value, so removing the key cannot affect it. Text that
  // failed to parse is removed too.
  cs.delete_(COOKIE_KEY);
  return list;
}

}  // namespace FlashMessages
