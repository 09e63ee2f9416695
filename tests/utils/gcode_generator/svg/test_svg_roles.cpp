/*
 * Checks how SVG elements are assigned a role, engraving or sheet outline, and how vector mode
 * settings are read from attributes and from raw JSON. Table rows pair an input with the expected
 * result, and an XML row is parsed into a new node before the function under test sees it. The two
 * settings readers share defaults and lower limits but treat bad input differently: the attribute
 * reader yields nothing for an unknown mode, while the JSON reader falls back to "line".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/errors.h"
#include "platform/xml/xml.h"
#include "utils/gcode_generator/svg/svg_reader.h"

using namespace gcode_generator;

namespace {

// Returns an owning pointer. In calls such as *node(c.xml) the temporary lives until the end of
// the full expression, so a reference into it must not be kept for a later statement.
std::unique_ptr<SvgNode> node(const std::string& xml) { return xml::parse(xml); }

TEST(SvgRoles, EngraveMarkers) {
  struct Case {
    const char* xml;
    bool engrave;
  };
  // Class, id and a namespaced label match on a substring in any letter case, so 'no-engrave'
  // counts as well. data-layer has to equal the word apart from case, with no trimming: ' ENGRAVE'
  // fails. With labels in two namespaces, 'cut' in the first hides 'engrave' in the second.
  const Case cases[] = {
      {"<path/>", false},
      {"<path class='Engrave-Layer'/>", true},
      {"<path class='no-engrave'/>", true},
      {"<path data-layer='engrave'/>", true},
      {"<path data-layer=' ENGRAVE'/>", false},
      {"<path data-layer='ENGRAVE2'/>", false},
      {"<path id='Engrave_12'/>", true},
      {"<path xmlns:i='urn:x' i:Label='Deep Engrave'/>", true},
      {"<path aria-label='engrave'/>", false},
      {"<path xmlns:a='urn:a' xmlns:b='urn:b' a:label='cut' b:label='engrave'/>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_engrave_elem(*node(c.xml)), c.engrave) << c.xml;
}

TEST(SvgRoles, SheetOutlineMarkers) {
  struct Case {
    const char* xml;
    bool outline;
  };
  // The attribute value is trimmed and lowercased, then compared with yes, true and 1. The class
  // needs only to contain the marker.
  const Case cases[] = {
      {"<path/>", false},
      {"<path data-sheet-outline=' Yes '/>", true},
      {"<path data-sheet-outline='TRUE'/>", true},
      {"<path data-sheet-outline='1'/>", true},
      {"<path data-sheet-outline='on'/>", false},
      {"<path data-sheet-outline='0'/>", false},
      {"<path data-sheet-outline='2'/>", false},
      {"<path class='sheet-outline-preview'/>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_sheet_outline_elem(*node(c.xml)), c.outline) << c.xml;
}

TEST(SvgRoles, ReadVectorMode) {
  struct Case {
    const char* xml;
    std::optional<VectorModeConfig> want;
  };
  using V = VectorModeConfig;
  // An unparsable or zero width gives the default 0.6, while other values are raised to at least
  // 0.05, so -3 becomes 0.05. The dpi is cut to an integer before the zero test: 0.7 becomes 0 and
  // gives 254, whereas -40 is clamped to 25.
  const Case cases[] = {
      {"<g/>", std::nullopt},
      {"<g data-vector-mode=''/>", std::nullopt},
      {"<g data-vector-mode='hatch'/>", std::nullopt},
      {"<g data-vector-mode=' WIDE '/>", V{"wide", 0.6, 0.2, 254}},
      {"<g data-vector-mode='line' data-vector-wide-width-mm='3'/>", V{"line", 0.6, 0.2, 254}},
      {"<g data-vector-mode='wide' data-vector-wide-width-mm='abc'/>", V{"wide", 0.6, 0.2, 254}},
      {"<g data-vector-mode='wide' data-vector-wide-width-mm='0'/>", V{"wide", 0.6, 0.2, 254}},
      {"<g data-vector-mode='wide' data-vector-wide-width-mm='0.01'/>", V{"wide", 0.05, 0.2, 254}},
      {"<g data-vector-mode='wide' data-vector-wide-width-mm='-3'/>", V{"wide", 0.05, 0.2, 254}},
      {"<g data-vector-mode='wide' data-vector-wide-width-mm='1e1'/>", V{"wide", 10.0, 0.2, 254}},
      {"<g data-vector-mode='wide' data-vector-wide-width-mm=''/>", V{"wide", 0.6, 0.2, 254}},
      {"<g data-vector-mode='wide' data-vector-wide-spacing-mm='0.005'/>",
       V{"wide", 0.6, 0.02, 254}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='300.9'/>", V{"fill", 0.6, 0.2, 300}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='10'/>", V{"fill", 0.6, 0.2, 25}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='5000'/>", V{"fill", 0.6, 0.2, 1000}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='1e30'/>", V{"fill", 0.6, 0.2, 1000}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='-40'/>", V{"fill", 0.6, 0.2, 25}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='0'/>", V{"fill", 0.6, 0.2, 254}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='0.7'/>", V{"fill", 0.6, 0.2, 254}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='inf'/>", V{"fill", 0.6, 0.2, 254}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='nan'/>", V{"fill", 0.6, 0.2, 254}},
      {"<g data-vector-mode='fill' data-vector-fill-dpi='x'/>", V{"fill", 0.6, 0.2, 254}},
  };
  for (const auto& c : cases) EXPECT_EQ(_read_vector_mode_cfg(*node(c.xml)), c.want) << c.xml;
}

// Unlike a non-finite dpi, which falls back to 254, a non-finite width or spacing throws.
TEST(SvgRoles, NonFiniteBandWidthIsAnError) {
  EXPECT_THROW(
      _read_vector_mode_cfg(*node("<g data-vector-mode='wide' data-vector-wide-width-mm='nan'/>")),
      ValueError);
  EXPECT_THROW(_read_vector_mode_cfg(
                   *node("<g data-vector-mode='wide' data-vector-wide-spacing-mm='inf'/>")),
               ValueError);
}

TEST(SvgRoles, NormalizeRawSettings) {
  using V = VectorModeConfig;
  struct Case {
    Json raw;
    V want;
  };
  // A numeric dpi is truncated, then clamped: 2.9 becomes 2, then 25. A NaN width ends at the
  // lower limit 0.05 here instead of throwing.
  const Case cases[] = {
      {Json(), V{"line", 0.6, 0.2, 254}},
      {Json::object(), V{"line", 0.6, 0.2, 254}},
      {Json{{"mode", " Fill "}}, V{"fill", 0.6, 0.2, 254}},
      {Json{{"mode", "zigzag"}}, V{"line", 0.6, 0.2, 254}},
      {Json{{"mode", "wide"}, {"dpi", 2.9}}, V{"wide", 0.6, 0.2, 25}},
      {Json{{"dpi", 999.9}}, V{"line", 0.6, 0.2, 999}},
      {Json{{"dpi", "300"}}, V{"line", 0.6, 0.2, 300}},
      {Json{{"width_mm", "1.5"}, {"spacing_mm", 0}, {"other", 1}}, V{"line", 1.5, 0.2, 254}},
      {Json{{"width_mm", NAN}}, V{"line", 0.05, 0.2, 254}},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_vector_mode_cfg(c.raw), c.want) << c.raw.dump();
  EXPECT_THROW(_normalize_vector_mode_cfg(Json{{"width_mm", "wide"}}), ValueError);
  // As a string the dpi must be a whole number: "300" is accepted above, "2.5" is not.
  EXPECT_THROW(_normalize_vector_mode_cfg(Json{{"dpi", "2.5"}}), ValueError);
  EXPECT_THROW(_normalize_vector_mode_cfg(Json{{"dpi", INFINITY}}), ValueError);
}

}  // namespace
