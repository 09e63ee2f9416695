#pragma once
// Records crossing modules are JSON values; key order is part of the contract.
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// An object's keys for many lookups: the object's own find walks its keys, so a loop of
// lookups into a large object would cost the product of the two. Holds pointers into `obj`,
// which must outlive it unchanged.
class JsonKeyIndex {
 public:
  JsonKeyIndex() = default;
  explicit JsonKeyIndex(const Json& obj) {
    if (!obj.is_object()) return;
    for (auto it = obj.begin(); it != obj.end(); ++it) by_key_.emplace(it.key(), &it.value());
  }
  // The value under `key`, or nullptr.
  const Json* find(std::string_view key) const {
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string_view, const Json*, std::less<>> by_key_;
};

// Whether two values are the same JSON: objects by their keys and values, whatever the
// order of their keys (a browser may hand them back in another), numbers by value.
bool same_json(const Json& a, const Json& b);
