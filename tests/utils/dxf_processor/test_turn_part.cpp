// Part files turned and mirrored in place: SVG texts, DXF entities checked by our reader and
// by python3-ezdxf, unchanged cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/pyvalue.h"
#include "platform/dxf/dxf_fixtures.h"
#include "platform/dxf/transform.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/part_files.h"

using namespace dxf_fixture;
using dxf::Matrix44;
using dxf_processor::DXFProcessor;
using part_files::TempDir;

namespace {

// Text ahead of the root. It must come through byte for byte, and the edit has to find the root
// tag behind it.
const char* const kSvgHead = "<?xml version=\"1.0\"?>\n<!-- part -->\n";

}  // namespace

// ------------------------------------------------------------------ SVG

TEST(TurnSvg, RotationAndMirrorTexts) {
  TempDir t;
  struct Case {
    bool rotate;
    // A turn swaps width and height and keeps the origin: 10 20 100 50 becomes 10 20 50 100.
    // Rotating about (10, 20) sends y 20 to 70 onto x 10 down to -40, and the shift by the old
    // height, 50, brings that back to 10 to 60. A mirror keeps the viewBox and maps x to 2 * 10 +
    // 100 - x, hence the 120.
    std::string root, want_root, group;
  } cases[] = {
      {true, "<svg width=\"100mm\" viewBox=\"0 0 100 50\">", "<svg width=\"100mm\" viewBox=\"0.0 0.0 50.0 100.0\">",
       "<g transform=\"translate(50.0 0.0) rotate(90 0.0 0.0)\">"},
      {true, "<svg viewBox=\"10 20 100 50\">", "<svg viewBox=\"10.0 20.0 50.0 100.0\">",
       "<g transform=\"translate(50.0 0.0) rotate(90 10.0 20.0)\">"},
      {true, "<svg VIEWBOX='0,0,100,50' data-viewBox='1 2 3 4'>",
       "<svg viewBox=\"0.0 0.0 50.0 100.0\" data-viewBox='1 2 3 4'>",
       "<g transform=\"translate(50.0 0.0) rotate(90 0.0 0.0)\">"},
      {true, "<svg viewBox=\"0 0 1e-05 2.5\">", "<svg viewBox=\"0.0 0.0 2.5 1e-05\">",
       "<g transform=\"translate(2.5 0.0) rotate(90 0.0 0.0)\">"},
      {false, "<svg viewBox=\"10 0 100 50\">", "<svg viewBox=\"10 0 100 50\">",
       "<g transform=\"translate(120.0 0) scale(-1 1)\">"},
  };
  for (const auto& c : cases) {
    // The nested svg brings a second viewBox and a second end tag. Neither may be touched, so the
    // group has to close before the last end tag and not the first.
    const std::string content = "<path d=\"M0 0 L10 0\"/>\n<svg viewBox=\"0 0 1 1\"><rect/></svg>\n";
    auto p = t.write("p.svg", kSvgHead + c.root + content + "</svg>\n");
    EXPECT_TRUE(c.rotate ? DXFProcessor::rotate_svg_90_cw(p) : DXFProcessor::mirror_svg_horizontal(p)) << c.root;
    // The expected text ends at the root's end tag: the newline written after it is dropped. An
    // upper-case VIEWBOX with single quotes comes back as viewBox with double quotes, while
    // data-viewBox stays as it was.
    EXPECT_EQ(part_files::read(p), kSvgHead + c.want_root + c.group + content + "</g></svg>") << c.root;
  }
  // One name is reused for all cases, so a second entry would be a temporary file left behind.
  EXPECT_EQ(t.count(), 1u);
}

TEST(TurnSvg, FourTurnsBringTheViewBoxBackInFourGroups) {
  TempDir t;
  auto p = t.write("four.svg", "<svg viewBox=\"0 0 100 50\">\r\n<rect width=\"100\" height=\"50\"/>\r\n</svg>\r\n");
  // Each turn reads the file that the last one wrote. ASSERT ends the test at the first refusal,
  // since later turns would start from the wrong state.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(DXFProcessor::rotate_svg_90_cw(p));
  // Each new group wraps the earlier ones, so the first turn is the innermost. The shifts
  // alternate because each uses the height at that moment: 50, then 100, 50 and 100. The groups
  // are not merged, even though four quarter turns cancel out. Line ends come back as LF.
  EXPECT_EQ(part_files::read(p),
            "<svg viewBox=\"0.0 0.0 100.0 50.0\">"
            "<g transform=\"translate(100.0 0.0) rotate(90 0.0 0.0)\">"
            "<g transform=\"translate(50.0 0.0) rotate(90 0.0 0.0)\">"
            "<g transform=\"translate(100.0 0.0) rotate(90 0.0 0.0)\">"
            "<g transform=\"translate(50.0 0.0) rotate(90 0.0 0.0)\">"
            "\n<rect width=\"100\" height=\"50\"/>\n</g></g></g></g></svg>");
}

TEST(TurnSvg, UnchangedFilesAreReportedAndUntouched) {
  TempDir t;
  // Cases that give false and not an exception: no viewBox on the root, three values, no end tag,
  // or nothing inside to wrap. Spaces around the equals sign also hide the viewBox here, although
  // the preview accepts them.
  for (const std::string text : {"<svg width=\"10\" height=\"10\"><rect/></svg>",
                                  "<svg viewBox=\"0 0 100\"><rect/></svg>",
                                  "<svg><svg viewBox=\"0 0 5 5\"><rect/></svg></svg>",  // nested only
                                  "<svg viewBox=\"0 0 5 5\"><rect/>",                   // no end tag
                                  "<svg viewBox=\"0 0 5 5\"/>",
                                  "<svg viewBox = \"0 0 5 5\"><rect/></svg>"}) {
    for (bool rotate : {true, false}) {
      // Written afresh for each operation, so the mirror check does not depend on what the
      // rotation did.
      auto p = t.write("u.svg", text);
      EXPECT_FALSE(rotate ? DXFProcessor::rotate_svg_90_cw(p) : DXFProcessor::mirror_svg_horizontal(p)) << text;
      EXPECT_EQ(part_files::read(p), text);
    }
  }
  // Too many values, or four with a word among them, raise ValueError, while three values in the
  // list above give a plain false. A change to the viewBox pattern must keep these two outcomes
  // apart.
  for (const std::string text : {"<svg viewBox=\"0 0 5 5 9\"><rect/></svg>", "<svg viewBox=\"0 0 5 wide\"><rect/></svg>"}) {
    auto p = t.write("bad.svg", text);
    EXPECT_THROW(DXFProcessor::rotate_svg_90_cw(p), ValueError) << text;
    EXPECT_THROW(DXFProcessor::mirror_svg_horizontal(p), ValueError) << text;
    // Read after both throws: an operation that fails must not have written anything first.
    EXPECT_EQ(part_files::read(p), text);
  }
  EXPECT_THROW(DXFProcessor::rotate_svg_90_cw(t.path("missing.svg")), std::exception);
  // the extension picks the branch: a bitmap name is SVG text without a viewBox
  auto png = t.write("part.png", "\x89PNG viewBox");
  EXPECT_FALSE(DXFProcessor::mirror_svg_horizontal(png));
  // The extension is compared without regard to case: the content is a DXF drawing, and read as
  // SVG text it would have no viewBox and give false.
  auto upper = t.write("PART.DXF", drawing({line(0, 0, 10, 0)}));
  EXPECT_TRUE(DXFProcessor::mirror_svg_horizontal(upper));
  // u.svg, bad.svg, part.png and PART.DXF. The missing file must not have been created.
  EXPECT_EQ(t.count(), 4u);
}

// ------------------------------------------------------------------ DXF

TEST(TurnDxf, LineRotatesAboutTheOriginAndMirrorsInPlace) {
  TempDir t;
  auto p = t.write("l.dxf", drawing({line(0, 0, 10, 0)}));
  ASSERT_TRUE(DXFProcessor::rotate_svg_90_cw(p));
  auto doc = dxf::Document::readfile(p);
  // The entity belongs to doc, so doc has to stay alive while e is in use.
  auto e = doc.modelspace()[0];
  EXPECT_EQ(e->get_vec(10), (dxf::Vec3{0, 0, 0}));
  // DXF has y pointing up, so a clockwise quarter turn is an angle of -pi/2 and (10, 0) lands at
  // (0, -10). In floating point that cosine is about 6e-17, not 0, and the exact comparison
  // expects the residue to be stored unrounded.
  EXPECT_EQ(e->get_vec(11).x, 10 * std::cos(-M_PI / 2));
  EXPECT_EQ(e->get_vec(11).y, -10.0);

  auto q = t.write("m.dxf", drawing({line(0, 0, 10, 0)}));
  ASSERT_TRUE(DXFProcessor::mirror_svg_horizontal(q));
  auto m = dxf::Document::readfile(q);
  // The mirror line runs through the middle of the drawing, here x = 5, so the two ends trade
  // places and the part stays where it was. A mirror about x = 0 would give -10.
  EXPECT_EQ(m.modelspace()[0]->get_vec(10), (dxf::Vec3{10, 0, 0}));
  EXPECT_EQ(m.modelspace()[0]->get_vec(11), (dxf::Vec3{0, 0, 0}));
}

TEST(TurnDxf, ArcAnglesSwapAndBulgesFlipUnderAMirror) {
  // The polyline is open and has three vertices, the first with bulge 0.5. That first bulge is the
  // one checked as text below.
  dxf::Document doc = dxf::Document::read_text(
      drawing({arc(0, 0, 5, 30, 120), lwpolyline({{0, 0, 0.5}, {10, 0, 0}, {10, 5, -1}}, false)}));
  // This matrix goes straight to transform_entity, so it flips about x = 0 and not about the
  // middle of the drawing.
  Matrix44 mirror = Matrix44::scale(-1, 1, 1);
  auto ents = doc.modelspace();
  // Taken before the loop because transform_entity changes the entities in place; afterwards the
  // original outlines could not be had from them.
  dxf::Path arc_before = dxf::make_path(*ents[0]), poly_before = dxf::make_path(*ents[1]);
  for (auto* e : ents) dxf::transform_entity(*e, mirror);
  // A flip in x sends an angle a to 180 - a, so 30 and 120 become 150 and 60. DXF arcs run
  // counter-clockwise from start to end, so the two must also swap. Left at 150 to 60, the arc
  // would cover the other 270 degrees of the circle.
  EXPECT_NEAR(ents[0]->get_double(50, 0), 60, 1e-12);
  EXPECT_NEAR(ents[0]->get_double(51, 0), 150, 1e-12);
  // A bulge's sign tells which way the segment curves, and a mirror reverses that. The comparison
  // is on the stored text, so the number format counts as well.
  EXPECT_EQ(*ents[1]->find(42), "-0.5");
  // Pairs each old outline with the new one. Moving the old path by the matrix gives the expected
  // shape without using the entity code under test.
  for (auto [before, after] : {std::pair{arc_before, dxf::make_path(*ents[0])}, {poly_before, dxf::make_path(*ents[1])}}) {
    auto a = before.transform(mirror).flattening(0.001), b = after.flattening(0.001);
    auto ba = before.transform(mirror).bbox(), bb = after.bbox();
    EXPECT_NEAR(ba.min_x, bb.min_x, 1e-9);
    EXPECT_NEAR(ba.max_x, bb.max_x, 1e-9);
    EXPECT_NEAR(ba.min_y, bb.min_y, 1e-9);
    EXPECT_NEAR(ba.max_y, bb.max_y, 1e-9);
    // the same outline, walked the other way round for the arc
    EXPECT_TRUE(a.front().isclose(b.front(), 1e-9, 1e-9) || a.front().isclose(b.back(), 1e-9, 1e-9));
  }
}

TEST(TurnDxf, RefusedKindsAndEmptyDrawingsAreReportedUnchanged) {
  TempDir t;
  const std::string empty = drawing({});
  auto p = t.write("e.dxf", empty);
  // With no entities there is nothing to change: the answer is false and the file keeps its bytes.
  EXPECT_FALSE(DXFProcessor::mirror_svg_horizontal(p));
  EXPECT_FALSE(DXFProcessor::rotate_svg_90_cw(p));
  EXPECT_EQ(part_files::read(p), empty);
  // The one entity is of a kind that the transform refuses. As nothing was turned, the result is
  // false, not an exception, and the file is not written again.
  const std::string hatch_only = drawing({{{0, "HATCH"}, {8, "0"}, {10, "0"}, {20, "0"}, {30, "0"}}});
  auto h = t.write("h.dxf", hatch_only);
  EXPECT_FALSE(DXFProcessor::rotate_svg_90_cw(h));
  EXPECT_EQ(part_files::read(h), hatch_only);
  EXPECT_THROW(DXFProcessor::rotate_svg_90_cw(t.write("n.dxf", "not a drawing")), std::exception);
  dxf::Document doc = dxf::Document::read_text(drawing({circle(0, 0, 1)}));
  // Stretching x alone would turn the circle into an ellipse, which a CIRCLE entity cannot hold.
  // The check has to come before any tag is changed, as the radius test below requires.
  EXPECT_THROW(dxf::transform_entity(*doc.modelspace()[0], Matrix44::scale(2, 1, 1)), dxf::DXFTypeError);
  EXPECT_EQ(doc.modelspace()[0]->get_double(40, 0), 1.0);  // a refused entity is left as it was
}

namespace {

// ezdxf writes a drawing with every kind, our operation turns a copy, and ezdxf compares the
// copy with its own transform of the original: outlines by their flattened vertices, texts
// and inserts by their placement, block references by their exploded contents. The HATCH
// is refused and must keep every tag.
const char* const kEzdxfScript = R"PY(
import sys, json, math, shutil, subprocess, ezdxf
from ezdxf import bbox
from ezdxf.math import Matrix44, Vec3
from ezdxf.path import make_path
mode, a, b = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == 'make':
    doc = ezdxf.new('R2010')
    blk = doc.blocks.new('PEG')
    blk.add_line((0, 0), (4, 1))
    blk.add_circle((2, 2), 1)
    msp = doc.modelspace()
    msp.add_line((1, 2), (10, 5))
    msp.add_point((3, 4))
    msp.add_circle((5, 5), 2)
    msp.add_arc((20, 0), 10, 30, 200)
    msp.add_arc((5, 0), 10, 20, 110, dxfattribs={'extrusion': (0, 0, -1)})
    msp.add_ellipse((10, 10), major_axis=(6, 8), ratio=0.4, start_param=0.3, end_param=4.0)
    msp.add_lwpolyline([(0, 0, 0, 0, 0.5), (10, 0, 0, 0, -1), (10, 10, 0, 0, 0), (0, 10)], format='xyseb', close=True)
    p = msp.add_polyline2d([(0, 0), (5, 0), (5, 5)])
    p.vertices[0].dxf.bulge = 0.7
    msp.add_polyline3d([(0, 0, 0), (3, 4, 5), (6, 0, 1)])
    msp.add_open_spline([(0, 0), (2, 8), (6, -4), (9, 6), (12, 0)], degree=3)
    msp.add_text('Tag', dxfattribs={'insert': (7, 3), 'height': 2.5, 'rotation': 15})
    msp.add_mtext('Note', dxfattribs={'insert': (2, 9), 'char_height': 1.5})
    msp.add_blockref('PEG', (30, 10), dxfattribs={'rotation': 30, 'xscale': 2, 'yscale': 1.5})
    h = msp.add_hatch()
    h.paths.add_polyline_path([(0, 0), (3, 0), (3, 3)])
    doc.saveas(a)
    sys.exit(0)
m = Matrix44(json.loads(mode))
old, new = ezdxf.readfile(a), ezdxf.readfile(b)
problems = []
def close(p, q, tol=1e-6):
    return Vec3(p).isclose(Vec3(q), abs_tol=tol)
for e0, e1 in zip(old.modelspace(), new.modelspace()):
    t = e0.dxftype()
    if t in ('LINE', 'CIRCLE', 'ARC', 'ELLIPSE', 'LWPOLYLINE', 'POLYLINE', 'SPLINE'):
        want = list(make_path(e0).transform(m).flattening(0.001))
        got = list(make_path(e1).flattening(0.001))
        bw, bg = bbox.BoundingBox(want), bbox.BoundingBox(got)
        if not (close(bw.extmin, bg.extmin, 1e-3) and close(bw.extmax, bg.extmax, 1e-3)):
            problems.append(t + ' box %s %s' % (bw, bg))
        ends = [want[0], want[-1]]
        if t != 'CIRCLE' and not any(close(got[0], w, 1e-6) for w in ends):
            problems.append(t + ' start %s not in %s' % (got[0], ends))
    elif t == 'POINT':
        if not close(m.transform(e0.dxf.location), e1.dxf.location): problems.append('POINT')
    elif t == 'TEXT':
        # placed where the matrix puts its insert, its baseline along the turned baseline
        base = m.transform_direction(Vec3.from_deg_angle(e0.dxf.rotation)).normalize()
        if not close(m.transform(e0.dxf.insert), e1.dxf.insert) or not close(base, Vec3.from_deg_angle(e1.dxf.rotation)):
            problems.append('TEXT %s %s' % (e1.dxf.insert, e1.dxf.rotation))
    elif t == 'MTEXT':
        c = e0.copy(); c.transform(m)
        d0 = c.dxf.text_direction if c.dxf.hasattr('text_direction') else Vec3.from_deg_angle(c.dxf.rotation)
        d1 = e1.dxf.text_direction if e1.dxf.hasattr('text_direction') else Vec3.from_deg_angle(e1.dxf.get('rotation', 0))
        if not close(c.dxf.insert, e1.dxf.insert) or not close(d0.normalize(), d1.normalize()):
            problems.append('MTEXT')
    elif t == 'INSERT':
        want = bbox.extents(list(e0.virtual_entities()), fast=False)
        c = e0.copy(); c.transform(m)
        got = bbox.extents(list(e1.virtual_entities()), fast=False)
        wb = bbox.extents([v.transform(m) for v in e0.virtual_entities()], fast=False)
        if not (close(wb.extmin, got.extmin, 1e-3) and close(wb.extmax, got.extmax, 1e-3)):
            problems.append('INSERT %s %s' % (wb, got))
    elif t == 'HATCH':
        pass
    else:
        problems.append('unexpected ' + t)
auditor = new.audit()
if auditor.has_errors: problems.append('audit: %s' % [x.message for x in auditor.errors])
print(json.dumps(problems))
)PY";

// Runs the script through the shell and returns what it prints. Error output is merged in, so a
// Python traceback ends up in the compared text and fails the test with its message. The script
// path is quoted here, but args is pasted in as it stands, so callers quote their own paths.
std::string python(const std::string& script, const std::string& args) {
  std::string cmd = "/usr/bin/python3 '" + script + "' " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  // fgets stops at a newline or a full buffer, so a line longer than 4095 characters arrives in
  // several pieces that are joined again in out.
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// Writes the matrix as a JSON list within single quotes, so that the shell passes it as one
// argument and the script can load it from its mode parameter.
std::string rows(const Matrix44& m) {
  std::string s = "'[";
  // Row by row: i = 6 reads row 1, column 2. This is the order in which ezdxf takes its sixteen
  // values.
  for (int i = 0; i < 16; ++i) s += (i ? "," : "") + pyvalue::repr_float(m.get(i / 4, i % 4));
  return s + "]'";
}

}  // namespace

TEST(TurnDxf, EveryKindLandsWhereTheMatrixPutsItRestUnchanged) {
  TempDir t;
  TempDxf script(kEzdxfScript, ".py");
  std::string original = t.path("all.dxf");
  // The trailing x is a filler: the script reads three arguments in every mode, but make uses just
  // the first path. Making the drawing prints nothing, so any output is an error text.
  ASSERT_EQ(python(script.str(), "make '" + original + "' x"), "");
  // Read once and never transformed, so both passes compare against the same state.
  dxf::Document before = dxf::Document::readfile(original);
  const std::string before_text = before.to_text();
  for (bool rotate : {true, false}) {
    SCOPED_TRACE(rotate ? "rotate" : "mirror");
    std::string copy = t.path(rotate ? "r.dxf" : "m.dxf");
    // The operations write in place, so each works on its own copy and the original remains for
    // ezdxf to compare with.
    std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(rotate ? DXFProcessor::rotate_svg_90_cw(copy) : DXFProcessor::mirror_svg_horizontal(copy));
    Matrix44 m = Matrix44::z_rotate(-M_PI / 2);
    if (!rotate) {
      // The matrix is rebuilt here on its own, from the box around all entities, rather than asked
      // of the function under test.
      dxf::Box2 box;
      for (const auto* e : before.modelspace()) box.extend(dxf::entity_bbox(*e));
      double cx = (box.min_x + box.max_x) * 0.5;
      // The leftmost factor acts first: shift the middle to 0, flip, shift back, so x becomes 2 *
      // cx - x. With cx = 5, 0 goes to 10 and 10 to 0. Reversing the factors would move the
      // drawing away.
      m = Matrix44::translate(-cx, 0, 0) * Matrix44::scale(-1, 1, 1) * Matrix44::translate(cx, 0, 0);
    }
    // ezdxf's view of the turned drawing
    EXPECT_EQ(python(script.str(), rows(m) + " '" + original + "' '" + copy + "'"), "[]\n");
    // ours: outlines by their boxes, and every other tag of the drawing as it was
    dxf::Document after = dxf::Document::readfile(copy);
    auto b = before.modelspace();
    auto a = after.modelspace();
    // Entities are paired by position from here on, so a different count ends the test. The
    // operation must also keep their order.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string& type = b[i]->dxftype();
      SCOPED_TRACE(type);
      if (type == "HATCH") {
        EXPECT_EQ(a[i]->tags().size(), b[i]->tags().size());
        // The refused HATCH must still be in the drawing with each tag value as it was, although
        // the entities around it were turned.
        for (size_t k = 0; k < a[i]->tags().size(); ++k) EXPECT_EQ(a[i]->tags()[k].value, b[i]->tags()[k].value);
        continue;
      }
      // These kinds have no outline to compare here; the script has already checked their
      // placement.
      if (type == "POINT" || type == "TEXT" || type == "MTEXT" || type == "INSERT") continue;
      // Both sides are boxes but are computed differently, hence the loose tolerance. The largest
      // radius drawn is 10, so an error of 2.7e-4 of a radius comes to 2.7e-3, just under the 3e-3
      // allowed. A larger arc in the script would need a larger tolerance.
      auto want = dxf::make_path(*b[i]).transform(m).bbox(), got = dxf::entity_bbox(*a[i]);
      // the box of the Bezier form against the exact box of the arc: 2.7e-4 of a radius
      EXPECT_NEAR(want.min_x, got.min_x, 3e-3);
      EXPECT_NEAR(want.min_y, got.min_y, 3e-3);
      EXPECT_NEAR(want.max_x, got.max_x, 3e-3);
      EXPECT_NEAR(want.max_y, got.max_y, 3e-3);
    }
    // sections other than the entities are written back as they were read
    std::string after_text = after.to_text();
    // Both texts come from to_text, so differences between ezdxf's formatting and ours cancel out.
    // This compares what stands before the entities section; the next check starts at that
    // section's ENDSEC and runs to the end of the file.
    EXPECT_EQ(after_text.substr(0, after_text.find("ENTITIES")), before_text.substr(0, before_text.find("ENTITIES")));
    EXPECT_EQ(after_text.substr(after_text.find("ENDSEC", after_text.find("ENTITIES"))),
              before_text.substr(before_text.find("ENDSEC", before_text.find("ENTITIES"))));
  }
}
