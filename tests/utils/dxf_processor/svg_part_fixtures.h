#pragma once
// SVG part files with shapes that are engraved or never drawn, read by the nesting input,
// the sub-part count, the fit size and the split.
#include <string>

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

// A 40 x 40 plate with a 10 x 10 hole and, beside it, a group of open strokes (three points
// and two) marked by `marker`, one attribute such as id="engrave-mark".
inline std::string marked_plate(const std::string& marker) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\" "
         "width=\"70mm\" height=\"50mm\" viewBox=\"0 0 70 50\">"
         "<path d=\"M 25 5 L 65 5 L 65 45 L 25 45 Z M 40 20 L 50 20 L 50 30 L 40 30 Z\" fill=\"none\" stroke=\"#000\"/>"
         "<g " + marker + ">"
         "<path d=\"M 2 40 L 8 10 L 14 40\" fill=\"none\" stroke=\"#f00\"/>"
         "<path d=\"M 4 28 L 12 28\" fill=\"none\" stroke=\"#f00\"/></g></svg>";
}

// One marker of an engraving under each of its four names, as the engrave element test
// reads them: an id or class holding "engrave", the data-layer ENGRAVE, a label holding it.
inline const char* const kEngraveMarkers[] = {"id=\"engrave-mark\"", "class=\"engraved\"",
                                              "data-layer=\"engrave\"", "inkscape:label=\"Engrave marks\""};

}  // namespace svg_part_fixture
