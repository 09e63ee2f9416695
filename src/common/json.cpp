/*
 * Walks two JSON values in step through a stack of pointer pairs, stopping at the first
 * difference.
 */
#include "common/json.h"

#include <utility>
#include <vector>

bool same_json(const Json& a, const Json& b) {
  // Iterative: designs may nest deeply.
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_object() && y->is_object()) {
      // With equal sizes, finding each key of x in y also rules out extra keys in y.
      if (x->size() != y->size()) return false;
      const JsonKeyIndex keys(*y);
      for (auto it = x->begin(); it != x->end(); ++it) {
        const Json* other = keys.find(it.key());
        if (!other) return false;
        todo.emplace_back(&it.value(), other);
      }
    } else if (x->is_array() && y->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_structured() || y->is_structured() || *x != *y) {
      // Reached by an array against an object, a container against a scalar, or unequal scalars.
      return false;
    }
  }
  return true;
}
