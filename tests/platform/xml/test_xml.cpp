/*
 * Feeds literal documents to xml::parse and checks the tree, the error texts, the limits and the
 * round trip through xml::serialize.
 */
#include <gtest/gtest.h>

#include "platform/xml/xml.h"

TEST(Xml, NamespacedTagsAttributesInOrder) {
  auto root = xml::parse(
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns:x='urn:x' z='1' a='2' x:k='3'>"
      "<g><path d='M0 0'/>tail</g></svg>");
  EXPECT_EQ(root->tag, "{http://www.w3.org/2000/svg}svg");
  // Attributes keep document order, z before a. Unprefixed names take no namespace even under a
  // default xmlns, and the xmlns declarations themselves are not counted.
  ASSERT_EQ(root->attrs.size(), 3u);
  EXPECT_EQ(root->attrs[0].first, "z");
  EXPECT_EQ(root->attrs[1].first, "a");
  EXPECT_EQ(root->attrs[2].first, "{urn:x}k");
  const auto& g = *root->children.at(0);
  EXPECT_EQ(g.local_name(), "g");
  EXPECT_EQ(g.children.at(0)->get("d"), "M0 0");
  EXPECT_EQ(g.children.at(0)->tail, "tail");
  EXPECT_EQ(g.get("missing", "dflt"), "dflt");
}

TEST(Xml, ErrorsCarryThePosition) {
  try {
    xml::parse("<svg><g></svg>");
    FAIL();
  } catch (const xml::ParseError& e) {
    // Counted from 0, column 10 is where the name in the closing svg tag starts.
    EXPECT_EQ(std::string(e.what()), "mismatched tag: line 1, column 10");
  }
  EXPECT_THROW(xml::parse(""), xml::ParseError);
}

TEST(Xml, DocumentsBeyondTheLimitsAreRefused) {
  // The limits count over the whole document, root included: the first case has exactly 3 elements
  // and 4 attributes, while the last fails with 1 + 4 attributes though neither element alone
  // exceeds 4.
  const xml::Limits small{3, 4};
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"<svg><g/><g a='1' b='2' c='3' d='4'/></svg>", nullptr},
      {"<svg><g/><g/><g/></svg>", "too many elements: line 1, column 17"},
      {"<svg a='1'><g b='2' c='3' d='4' e='5'/></svg>", "too many attributes: line 1, column 39"},
  };
  for (const auto& c : cases) {
    try {
      xml::parse(c.text, nullptr, small);
      EXPECT_EQ(c.error, nullptr) << c.text;
    } catch (const xml::ParseError& e) {
      EXPECT_STREQ(e.what(), c.error ? c.error : "(parses)") << c.text;
    }
  }
  // the defaults hold any drawing: a thousand paths of five attributes each
  std::string many = "<svg>";
  for (int i = 0; i < 1000; ++i) many += "<path id='p' d='M0 0' fill='none' stroke='red' class='c'/>";
  EXPECT_EQ(xml::parse(many + "</svg>")->children.size(), 1000u);
}

TEST(Xml, DeepTreesParseAndSerializeWithoutRecursion) {
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<g>";
  // The quotes and the space before the slash match what serialize writes, since the result is
  // compared as text.
  text += "<p a=\"1\" />";
  for (int i = 0; i < depth; ++i) text += "</g>";
  auto root = xml::parse(text);
  EXPECT_EQ(xml::serialize(*root), text);
}
