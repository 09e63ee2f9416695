#pragma once
// SVG part files with shapes that are engraved or never drawn, read by the nesting input,
// the sub-part count, the fit size and the split.

namespace svg_part_fixture {

// A 100 x 50 cut plate with an engraved disc inside it and an engraved 30 x 30 square beside
// it: one part to cut, two shapes to engrave.
inline constexpr const char* kEngravedPlate =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 150 50\">"
    "<rect width=\"100\" height=\"50\"/>"
    "<circle cx=\"50\" cy=\"25\" r=\"10\" data-layer=\"ENGRAVE\"/>"
    "<rect x=\"110\" y=\"10\" width=\"30\" height=\"30\" class=\"engrave\"/></svg>";

// As exported from a PDF: a 190 x 190 clip frame in defs and one drawn 40 x 40 square.
inline constexpr const char* kClippedSquare =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 250 190\">"
    "<defs><clipPath id=\"c\"><rect width=\"190\" height=\"190\"/></clipPath></defs>"
    "<g clip-path=\"url(#c)\" transform=\"translate(200,0)\"><rect width=\"40\" height=\"40\"/></g></svg>";

}  // namespace svg_part_fixture
