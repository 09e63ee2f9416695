// DXF reader and writer: a document read from any text, every model-space entity as a path,
// box and flattened outline (never more points than its count taken beforehand) and turned
// and mirrored in place, then written back and read again; the ring check of each outline
// against GEOS's own.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dxf/document.h"
#include "platform/dxf/geom.h"
#include "platform/dxf/transform.h"
#include "platform/geos/geos.h"
#include "platform/geos/linemerge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    dxf::Document doc = dxf::Document::read_text(text);
    dxf::FlattenBudget budget(500000);
    tvgeos::Context ctx;
    std::vector<dxf::Path> paths;
    for (const dxf::Entity* e : doc.modelspace()) {
      try {
        dxf::entity_bbox(*e);
        dxf::Path p = dxf::make_path(*e);
        const std::size_t bound = dxf::flattening_bound(*e, 0.01);
        try {
          if (p.flattening(0.01).size() > bound) __builtin_trap();
        } catch (const dxf::TooManyPoints&) {
        }
        p.bbox();
        if (p.is_closed() && paths.size() < 64) paths.push_back(p);
        // The ring check of merged outlines gives GEOS's answer on every flattened outline.
        try {
          std::vector<Point> line;
          for (const auto& v : p.flattening(0.01)) line.push_back({std::round(v.x * 1e4) / 1e4, std::round(v.y * 1e4) / 1e4});
          if (line.size() >= 2 && line.size() <= 4000) {
            line.push_back(line.front());
            if (tvgeos::ring_is_simple(ctx, line) != tvgeos::ring_is_simple_pairwise(ctx, line)) __builtin_trap();
          }
        } catch (const dxf::TooManyPoints&) {
        } catch (const tvgeos::Error&) {
        }
      } catch (const dxf::DXFError&) {
      }
    }
    for (dxf::Entity* e : doc.modelspace())
      for (const dxf::Matrix44& m : {dxf::Matrix44::z_rotate(-M_PI / 2), dxf::Matrix44::scale(-1, 1, 1)}) {
        try {
          dxf::transform_entity(*e, m);
        } catch (const dxf::DXFError&) {
        }
      }
    doc.header_int("$INSUNITS", 0);
    if (!paths.empty()) dxf::group_paths(paths);
    doc.add_layer("FUZZ");
    doc.render_lwpolylines(paths, 0.1, "FUZZ");
    dxf::Document::read_text(doc.to_text());
  } catch (const std::exception&) {
  }
  return 0;
}
