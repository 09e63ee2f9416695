// Cross-check of the reader against drawings written by python3-ezdxf: per entity, the
// exact bounding box and the ends of the path.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/json.h"
#include "platform/dxf/document.h"
#include "platform/dxf/dxf_fixtures.h"

namespace {

// Saves the drawing at argv[1], then prints a single JSON array with one object per entity in
// modelspace order. The test pairs entities by index, so an entity added before the add_spline
// call shifts the index 10 that gets the looser tolerance there.
const char* const kScript = R"PY(
import sys, json, math, ezdxf
from ezdxf import bbox
from ezdxf.path import make_path
doc = ezdxf.new('R2010')
msp = doc.modelspace()
msp.add_line((0, 0), (10, 5))
msp.add_circle((5, 5), 2)
msp.add_arc((0, 0), 10, 30, 200)
msp.add_arc((5, 0), 10, 20, 110, dxfattribs={'extrusion': (0, 0, -1)})
msp.add_ellipse((10, 10), major_axis=(6, 8), ratio=0.4, start_param=0.3, end_param=4.0)
msp.add_ellipse((0, 0), major_axis=(5, 0), ratio=0.5, dxfattribs={'extrusion': (0, 0, -1)})
msp.add_lwpolyline([(0, 0, 0, 0, 0.5), (10, 0, 0, 0, -1), (10, 10, 0, 0, 0), (0, 10)], format='xyseb', close=True)
msp.add_polyline2d([(0, 0), (5, 5), (10, 0)], close=False)
p = msp.add_polyline2d([(0, 0), (5, 0), (5, 5)])
p.vertices[0].dxf.bulge = 0.7
msp.add_polyline3d([(0, 0, 0), (3, 4, 5), (6, 0, 1)])
msp.add_spline([(0, 0), (3, 6), (7, 2), (10, 8), (14, 0)])
msp.add_open_spline([(0, 0), (2, 8), (6, -4), (9, 6), (12, 0)], degree=3)
msp.add_open_spline([(0, 0), (5, 10), (10, 0)], degree=2)
msp.add_rational_spline([(0, 0), (5, 10), (10, 0)], weights=[1, 3, 1], degree=2)
doc.saveas(sys.argv[1])
out = []
for e in msp:
    b = bbox.extents([e], fast=False)
    pth = make_path(e)
    out.append({'type': e.dxftype(), 'box': [b.extmin.x, b.extmin.y, b.extmax.x, b.extmax.y],
                'start': [pth.start.x, pth.start.y], 'end': [pth.end.x, pth.end.y]})
print(json.dumps(out))
)PY";

// Captures standard output only and ignores the exit status, so a script that dies before printing
// gives an empty string, as does a failed popen.
std::string run(const std::string& file) {
  dxf_fixture::TempDxf script(kScript, ".py");
  std::string cmd = "/usr/bin/python3 '" + script.str() + "' '" + file + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  // The JSON arrives as one long line; fgets hands it over in pieces of at most 4095 characters,
  // which are joined again.
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // Waits for the interpreter to exit, while the script file is still in scope.
  pclose(p);
  return out;
}

}  // namespace

TEST(DxfEzdxfCross, BoxesAndPathEnds) {
  // Starts empty, only to give the script a path; run() must fill it before readfile.
  dxf_fixture::TempDxf file("");
  std::string out = run(file.str());
  ASSERT_FALSE(out.empty()) << "python3-ezdxf did not run";
  Json want = Json::parse(out);
  dxf::Document doc = dxf::Document::readfile(file.str());
  auto ents = doc.modelspace();
  ASSERT_EQ(ents.size(), want.size());
  for (size_t i = 0; i < ents.size(); ++i) {
    const Json& w = want[i];
    SCOPED_TRACE(w["type"].get<std::string>() + " #" + std::to_string(i));
    EXPECT_EQ(ents[i]->dxftype(), w["type"].get<std::string>());
    dxf::Box2 b = dxf::entity_bbox(*ents[i]);
    // ezdxf measures arcs on their Bezier form (up to 2.7e-4 of the radius outside);
    // ours are analytic. A spline of fit points alone has no unique curve: only close.
    double tol = i == 10 ? 0.2 : 3e-3;
    // The largest radius here is 10, so the Bezier excess reaches 10 * 2.7e-4 = 2.7e-3, just
    // inside 3e-3.
    EXPECT_NEAR(b.min_x, w["box"][0].get<double>(), tol);
    EXPECT_NEAR(b.min_y, w["box"][1].get<double>(), tol);
    EXPECT_NEAR(b.max_x, w["box"][2].get<double>(), tol);
    EXPECT_NEAR(b.max_y, w["box"][3].get<double>(), tol);
    dxf::Path p = dxf::make_path(*ents[i]);
    // Start is matched with start, so a reversed path fails. The arc with extrusion -1 shows it: x
    // is negated, and its start at 20 degrees lies at -(5 + 10 cos 20) = -14.397.
    EXPECT_NEAR(p.start().x, w["start"][0].get<double>(), 1e-9);
    EXPECT_NEAR(p.start().y, w["start"][1].get<double>(), 1e-9);
    EXPECT_NEAR(p.end().x, w["end"][0].get<double>(), 1e-9);
    EXPECT_NEAR(p.end().y, w["end"][1].get<double>(), 1e-9);
  }
}
