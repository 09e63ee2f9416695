#pragma once
// One-time messages for the user, kept in the session store under "flash_messages" as the
// JSON text of a list of {"message", "category"} entries, oldest first.
#include <functional>
#include <string>

#include "common/json.h"
#include "utils/LocalStorage/LocalStorage.h"

namespace FlashMessages {

inline constexpr const char* COOKIE_KEY = "flash_messages";

// Records a message; category defaults to "info".
using FlashFn = std::function<void(const Json& message, const Json& category)>;
// The store is looked up through `store` at every call (the request's "cs").
using StoreLookup = std::function<LocalStorage::LocalStorage*()>;

FlashFn make_flash_helper(StoreLookup store);
void flash(LocalStorage::LocalStorage& cs, const Json& message, const Json& category = "info");
// The stored list (possibly empty), removed from the store.
Json pop_flash_messages(LocalStorage::LocalStorage& cs);

}  // namespace FlashMessages
