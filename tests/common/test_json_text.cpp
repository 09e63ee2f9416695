// The limits every JSON text is read with (depth, values), checked before anything is
// built, what the reader builds (a repeated key, key order, numbers), and the writer's cap.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "common/json_text.h"

namespace {

using json_text::kMaxDepth;
using json_text::kMaxLoadValues;
using json_text::LimitError;
using json_text::ShapeCheck;

std::string arrays(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// "none", "depth" or "values": which limit the text passes.
std::string refusal(const std::function<void()>& read) {
  try {
    read();
  } catch (const LimitError& e) {
    return e.too_many_values ? "values" : "depth";
  }
  return "none";
}

std::string refusal_of(const std::string& text) {
  return refusal([&] { (void)json_text::loads(text); });
}

TEST(JsonLimits, DepthIsBoundedBeforeParsing) {
  std::string objects;  // {"a": [{"a": [... 32 containers
  for (int i = 0; i < kMaxDepth / 2; ++i) objects += "{\"a\": [";
  for (int i = 0; i < kMaxDepth / 2; ++i) objects += "]}";
  const struct {
    std::string text;
    const char* refused;
  } cases[] = {
      {arrays(kMaxDepth), "none"},
      {arrays(kMaxDepth + 1), "depth"},
      {arrays(500), "depth"},
      {std::string(1000000, '['), "depth"},  // never closed
      {objects, "none"},
      {"[" + objects + "]", "depth"},
      {"[" + arrays(kMaxDepth - 1) + "," + arrays(kMaxDepth - 1) + "]", "none"},
      // Brackets and escaped quotes inside texts and keys are no nesting.
      {"[\"" + std::string(2000, '[') + "\\\"\"]", "none"},
      {"{\"" + std::string(100, '{') + "\\\\\": " + arrays(kMaxDepth - 1) + "}", "none"},
  };
  // Past the limits a text is refused; within them it parses (refusal_of lets other faults through).
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.text), c.refused) << c.text.substr(0, 80);
  EXPECT_EQ(json_text::loads("[\"" + std::string(2000, '[') + "\\\"\"]")[0].get<std::string>().size(), 2001u);
}

// Every value counts, containers as scalars do: items without commas between their values
// are no cheaper to parse.
TEST(JsonLimits, EveryValueCountsTowardTheLimit) {
  auto zeros = [](std::size_t n) {  // an array of n zeros
    std::string t = "[0";
    for (std::size_t i = 1; i < n; ++i) t += ",0";
    return t + "]";
  };
  EXPECT_EQ(json_text::loads(zeros(1000000)).size(), 1000000u);
  EXPECT_EQ(refusal_of(zeros(kMaxLoadValues)), "values");  // with the array itself
  EXPECT_EQ(json_text::loads("[\"" + std::string(100, ',') + "\"]")[0].get<std::string>().size(), 100u);  // commas in text
  // Items of 31 nested arrays, one comma each: kMaxLoadValues + 1 values with the list.
  const std::string item = arrays(kMaxDepth - 1);
  std::string list = "[";
  for (std::size_t n = kMaxLoadValues / (kMaxDepth - 1); n > 0; --n) list += item + ",";
  list += arrays(static_cast<int>(kMaxLoadValues % (kMaxDepth - 1))) + "]";
  EXPECT_EQ(refusal_of(list), "values");
}

// `open`, then `items` times `item` (one value each), then `close`, fed in pieces.
std::string feed_values(std::size_t items, const std::string& open, const std::string& item, const std::string& close) {
  return refusal([&] {
    ShapeCheck check;
    check.feed(open);
    std::string block;
    for (int i = 0; i < 1000; ++i) block += item;
    for (std::size_t n = items / 1000; n > 0; --n) check.feed(block);
    for (std::size_t n = items % 1000; n > 0; --n) check.feed(item);
    check.feed(close);
  });
}

TEST(JsonLimits, ValuesAreCountedExactlyAndKeysAreNot) {
  const struct {
    const char* open;
    const char* item;  // one value
    const char* close;
    std::size_t fixed;  // the values of `open` and `close`
  } lists[] = {
      {"[", "0,", "]", 1},
      {"[", "\"a,\\\"b\",", "]", 1},
      {"[", "{},", "]", 1},
      {"[", "[],", "]", 1},
      {"{", "\"k\": null,", "\"end\": 0}", 2},
      {"{", "\"[{\": \"v\", ", "\"end\": {}}", 2},
      {"{\"k\": [", "-1.5e3 ,", "]}", 2},
  };
  for (const auto& l : lists) {
    EXPECT_EQ(feed_values(kMaxLoadValues - l.fixed, l.open, l.item, l.close), "none") << l.item;
    EXPECT_EQ(feed_values(kMaxLoadValues - l.fixed + 1, l.open, l.item, l.close), "values") << l.item;
  }
}

// The text may come in pieces of any size, split anywhere (inside a text, an escape, a
// number): the outcome is that of the whole.
TEST(JsonLimits, PiecesSplitAnywhereReadAsTheWhole) {
  const struct {
    std::string text;
    const char* refused;
  } cases[] = {
      {arrays(kMaxDepth, "\"]]\\\\\\\"[[\""), "none"},
      {arrays(kMaxDepth - 2, "{\"a\\\"[\": -12.5e-3, \"b\": [true, null]}"), "none"},
      {"{\"x\": " + arrays(kMaxDepth - 1, "\"\\\\\"") + ", \"y\": " + arrays(kMaxDepth, "1") + "}", "depth"},
      {"[\"\\\"[\", " + arrays(kMaxDepth, "NaN") + "]", "depth"},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    EXPECT_EQ(refusal([&] { ShapeCheck().feed(text); }), c.refused) << text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ShapeCheck two;
      EXPECT_EQ(refusal([&] {
                  two.feed(std::string_view(text).substr(0, cut));
                  two.feed(std::string_view(text).substr(cut));
                }),
                c.refused)
          << text << " cut at " << cut;
    }
    ShapeCheck bytes;
    EXPECT_EQ(refusal([&] {
                for (char ch : text) bytes.feed(std::string_view(&ch, 1));
              }),
              c.refused)
        << text;
    EXPECT_EQ(refusal_of(text), c.refused) << text;
  }
}

// What a read gives: the value in the library's own text form (which tells integers,
// unsigned and floating numbers apart and keeps key order), or the kind of failure.
std::string outcome(const std::function<Json()>& read) {
  try {
    return read().dump();
  } catch (const Json::parse_error& e) {
    return std::string("bad: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("bad: ") + e.what();
  } catch (const Json::out_of_range& e) {
    return std::string("range: ") + e.what();
  }
}

// `n` keys "k0", "k1"... with the values 0, 1...
std::string numbered_members(int n) {
  std::string t;
  for (int i = 0; i < n; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return t;
}

// A repeated key keeps the place it first had and takes the last value, in small objects
// and in large ones alike; numbers keep their kind. The library's own reader is the reference.
TEST(JsonReader, BuildsWhatTheLibraryReaderBuilds) {
  const std::string forty = numbered_members(40);
  std::string forty_dup_expected = "{";
  for (int i = 0; i < 40; ++i)
    forty_dup_expected += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" +
                          (i == 5 ? "\"x\"" : i == 39 ? "[1]" : std::to_string(i));
  forty_dup_expected += ",\"new\":true}";
  const struct {
    std::string text;
    std::string built;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":[2],"b":0})"},
      {R"({"a":[1],"a":{"y":{"a":1,"a":2}}})", R"({"a":{"y":{"a":2}}})"},
      {R"({"a":1,"\u0061":2,"\u00e9":3,"é":4,"":5,"":6})", R"({"a":2,"é":4,"":6})"},
      {"{" + forty + ",\"k5\":\"x\",\"k39\":[1],\"new\":true}", forty_dup_expected},
      {"[{" + forty + "},{\"k1\":{" + forty + ",\"k1\":-1},\"k1\":2}]",
       "[{" + forty + "},{\"k1\":2}]"},
      {"[0,-0,-0.0,1.5e3,1E2,18446744073709551615,-9223372036854775808,9223372036854775807,"
       "9223372036854775808,18446744073709551616,1e-400,0.1,12345678901234567890123]",
       "[0,0,-0.0,1500.0,100.0,18446744073709551615,-9223372036854775808,9223372036854775807,"
       "9223372036854775808,1.8446744073709552e+19,0.0,0.1,1.2345678901234568e+22]"},
      {" \t\n\"s\\u0000\\ud83d\\ude00\" ", "\"s\\u0000😀\""},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return json_text::loads(c.text); }), c.built) << c.text;
    EXPECT_EQ(outcome([&] { return json_text::loads(c.text); }), outcome([&] { return Json::parse(c.text); })) << c.text;
  }
  // Faults fail as the library's reader fails them, with its messages.
  for (const char* bad : {"", "{\"a\":1,}", "[1] x", "{\"a\" 1}", "{\"a\":-}", "\"\\ud800\""}) {
    const std::string ours = outcome([&] { return json_text::loads(bad); });
    EXPECT_EQ(ours.substr(0, 3), "bad") << bad << ": " << ours;
    EXPECT_EQ(ours, outcome([&] { return Json::parse(bad); })) << bad;
  }
  // A number past the double range is bad input too, with the library's message.
  for (const char* big : {"[1e400]", "-1e999", "{\"a\": 1E+999}"}) {
    EXPECT_EQ(outcome([&] { return json_text::loads(big); }),
              "bad: " + outcome([&] { return Json::parse(big); }).substr(7))
        << big;
  }
  // The constants files may hold follow the same rule for a repeated key.
  const Json v = json_text::loads(R"({"a":NaN,"b":-Infinity,"a":Infinity})");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.begin().key(), "a");
  EXPECT_TRUE(std::isinf(v["a"].get<double>()) && v["a"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(v["b"].get<double>()) && v["b"].get<double>() < 0);
}

// The constants are read where a value may stand, never inside texts or as keys, and
// faults are placed where they are in the text as written.
TEST(JsonReader, ReadsTheConstantsOnlyAsValues) {
  const Json v = json_text::loads(R"([NaN, "NaN", "\u0001NaN", "x", {"Infinity": -Infinity}, "\"NaN\\", Infinity])");
  ASSERT_EQ(v.size(), 7u);
  EXPECT_TRUE(std::isnan(v[0].get<double>()));
  EXPECT_EQ(v[1], "NaN");
  EXPECT_EQ(v[2], "\x01NaN");
  EXPECT_EQ(v[3], "x");
  EXPECT_EQ(v[4].begin().key(), "Infinity");
  EXPECT_LT(v[4]["Infinity"].get<double>(), 0);
  EXPECT_EQ(v[5], "\"NaN\\");
  EXPECT_GT(v[6].get<double>(), 0);
  EXPECT_TRUE(std::isinf(v[6].get<double>()));
  for (const char* key : {"{NaN: 1}", "{\"a\": 1, Infinity: 2}", "{-Infinity:3}"})
    EXPECT_EQ(outcome([&] { return json_text::loads(key); }).substr(0, 3), "bad") << key;
  // The same fault, at the same place, as in the text with a text of the same length there.
  const struct {
    const char* text;
    const char* same;
  } faults[] = {{"[NaN,]", R"(["x",])"}, {"[-Infinity, 1 2]", R"(["xxxxxxx", 1 2])"}, {"NaNx", R"("x"x)"}};
  for (const auto& f : faults)
    EXPECT_EQ(outcome([&] { return json_text::loads(f.text); }), outcome([&] { return Json::parse(f.same); })) << f.text;
}

// With a budget, what is built is counted as it is built: past the budget the read stops
// with OverBudget (a text too large), within it the value is the same as without one.
TEST(JsonReader, StopsPastItsBudget) {
  std::string empties = "[";
  for (int i = 0; i < 200'000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  std::string texts = "[";
  for (int i = 0; i < 20'000; ++i) texts += (i ? ",\"" : "\"") + std::string(40, 'a' + i % 26) + "\"";
  texts += "]";
  for (const std::string& text : {empties, texts, "{" + numbered_members(50'000) + "}", arrays(kMaxDepth)}) {
    SCOPED_TRACE(text.substr(0, 40));
    json_text::ByteCap roomy(SIZE_MAX);
    const Json v = json_text::loads(text, &roomy);
    EXPECT_EQ(v, json_text::loads(text));
    // The text is counted for the reader's buffer, and every value holds memory of its own
    // or in its container's buffer, more than its bytes of text.
    EXPECT_GE(roomy.taken(), text.size() > 100 ? 2 * text.size() : 0);
    json_text::ByteCap tight(roomy.taken() / 2);
    try {
      (void)json_text::loads(text, &tight);
      if (text.size() > 100) ADD_FAILURE() << "read past its budget";
    } catch (const json_text::OverBudget& e) {
      EXPECT_TRUE(e.too_many_values);
      EXPECT_LE(tight.taken(), roomy.taken() / 2);
    }
  }
  // A budget that refuses with an exception of its own: that exception comes out.
  struct Refusing : json_text::BuildBudget {
    bool take(std::size_t) override { throw std::runtime_error("busy"); }
  } refusing;
  EXPECT_THROW((void)json_text::loads(empties, &refusing), std::runtime_error);
}

// An object of a few hundred thousand keys (4 MiB of text), one as large inside it, and
// repeated keys at the end of both: read whole, each repeat in its first place.
TEST(JsonReader, ReadsAnObjectOfManyKeys) {
  constexpr int kKeys = 400'000;
  const std::string members = numbered_members(kKeys);
  const std::string text =
      "{" + members + ",\"inner\":{" + members + ",\"k0\":\"first\"},\"k" + std::to_string(kKeys - 1) + "\":\"last\",\"k7\":null}";
  const Json v = json_text::loads(text);
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kKeys) + 1);
  auto it = v.begin();
  for (int i = 0; i < kKeys; ++i, ++it) ASSERT_EQ(it.key(), "k" + std::to_string(i));
  EXPECT_EQ(it.key(), "inner");
  EXPECT_EQ(v["k7"], nullptr);
  EXPECT_EQ(v["k" + std::to_string(kKeys - 1)], "last");
  EXPECT_EQ(v["k123456"], 123456);
  const Json& inner = v["inner"];
  ASSERT_EQ(inner.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(inner.begin().key(), "k0");
  EXPECT_EQ(inner["k0"], "first");
  EXPECT_EQ(inner["k7"], 7);
}

// Each level of indent adds to every line below it: the writer stops at its cap.
TEST(JsonText, WriterStopsAtItsCap) {
  const Json v = json_text::loads(R"({"a": [1, {"b": "c"}], "d": []})");
  const std::string text = json_text::dumps_indent(v);
  json_text::Options o;
  o.indent = 2;
  o.max_bytes = text.size();
  EXPECT_EQ(json_text::dumps(v, o), text);
  o.max_bytes = text.size() - 1;
  EXPECT_THROW(json_text::dumps(v, o), json_text::TooLarge);
  // 20,000 items of 31 nested arrays: 1.3 MB on one line, about 40 MB indented.
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) list += (i ? "," : "") + arrays(kMaxDepth - 1);
  const Json deep = json_text::loads(list + "]");
  o.max_bytes = 4u << 20;
  EXPECT_THROW(json_text::dumps(deep, o), json_text::TooLarge);
  o.indent = -1;
  EXPECT_LT(json_text::dumps(deep, o).size(), o.max_bytes);
}

}  // namespace

namespace {

// The library's reader writes every byte of the token it failed on into its message, and
// that token may be the whole text: a fault's message stays short whatever the text holds,
// and names the byte where the text goes wrong.
TEST(JsonReader, AFaultsMessageIsShortWhateverTheText) {
  const std::size_t big = 2 * json_text::kLibraryFaultBytes;
  const std::string lines(big, '\n'), tabs(big, '\t');
  std::string empties = "[";
  while (empties.size() < big) empties += "{},";
  const struct {
    std::string text;
    std::size_t at;
  } faults[] = {
      {lines + "x", big},
      {lines, big},
      {"[" + tabs + "x", big + 1},
      {"\"" + std::string(big, 'a') + "\n\"", big + 1},
      {"{\"a\": " + std::string(big, '1') + "e999}", 6},
      {empties + "]", empties.size()},
      {empties.substr(0, empties.size() - 1) + "]]", empties.size()},
      {"[0." + std::string(big, '1') + "x]", big + 3},
      {"[" + std::string(big, '1') + "]", 1},  // past the double range
      {lines.substr(0, json_text::kLibraryFaultBytes - 1) + "x", json_text::kLibraryFaultBytes - 1},  // the library's
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.text.size());
    ASSERT_TRUE(json_text::syntax_fault(f.text));
    EXPECT_EQ(json_text::syntax_fault(f.text)->at, f.at);
    try {
      (void)json_text::loads(f.text);
      ADD_FAILURE() << "read";
    } catch (const json_text::LimitError& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_LE(std::string_view(e.what()).size(), json_text::kMaxFaultMessage);
      if (f.text.size() > json_text::kLibraryFaultBytes)
        EXPECT_EQ(std::string_view(e.what()).substr(0, 23 + std::to_string(f.at).size()),
                  "syntax error at byte " + std::to_string(f.at) + ": ");
    }
  }
  // What reads, large, reads as before: white space, constants, a NUL that ends the input.
  const struct {
    std::string text;
    std::string built;
  } reads[] = {
      {lines + "{}" + tabs, "{}"},
      {"\xEF\xBB\xBF" + lines + "[NaN, -Infinity, 1e-400, \"\\ud83d\\ude00\\u00e9\"]", "[null,null,0.0,\"😀é\"]"},
      {empties.substr(0, empties.size() - 1) + "]", ""},
      {std::string("[1]") + '\0' + lines + "x", "[1]"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.text.substr(0, 20));
    EXPECT_FALSE(json_text::syntax_fault(r.text));
    const Json v = json_text::loads(r.text);
    if (!r.built.empty()) EXPECT_EQ(v.dump(), r.built);
  }
}

}  // namespace
