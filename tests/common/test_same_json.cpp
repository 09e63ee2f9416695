// same_json: the comparison by which a page's copy of stored values is told from a change.
#include <gtest/gtest.h>

#include "common/json.h"

namespace {

TEST(SameJson, ObjectsByKeysNumbersByValue) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"a":1,"b":[1,{"c":2,"d":3}]})", R"({"b":[1,{"d":3,"c":2}],"a":1})", true},  // key order
      {R"({"w":5})", R"({"w":5.0})", true},
      {R"([1,2])", R"([2,1])", false},  // a list's order counts
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {R"([true])", R"([1])", false},
      {R"(["1"])", R"([1])", false},
      {R"([[]])", R"([{}])", false},
      {R"([])", R"({})", false},
      {R"(null)", R"(null)", true},
  };
  for (const auto& c : cases) {
    const Json a = Json::parse(c.a), b = Json::parse(c.b);
    // Both directions are needed: looking up only the keys of the first object would find {"a":1}
    // equal to one that also has "b".
    EXPECT_EQ(same_json(a, b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_json(b, a), c.same) << c.b << " / " << c.a;
  }
}

TEST(SameJson, DeepValuesAreComparedWithoutRecursion) {
  auto deep = [](int leaf) {
    Json v = Json::array();
    Json* at = &v;
    // emplace_back returns the new inner array, so the pointer goes one level down per step while
    // v owns the whole chain. With 200000 levels, one stack frame per level could exhaust the
    // stack.
    for (int i = 0; i < 200000; ++i) at = &at->emplace_back(Json::array());
    at->push_back(leaf);
    return v;
  };
  EXPECT_TRUE(same_json(deep(1), deep(1)));
  // The only difference is in the innermost array, so the comparison has to reach the bottom to
  // see it.
  EXPECT_FALSE(same_json(deep(1), deep(2)));
}

}  // namespace
