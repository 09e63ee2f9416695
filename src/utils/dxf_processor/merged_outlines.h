#pragma once
// The merged outlines of a drawing as compact point lists: what _extract_merged_paths makes
// paths of, held at 16 bytes a point for an import's sizes and preview.
#include <cstdint>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"
#include "platform/dxf/document.h"
#include "utils/dxf_processor/dxf_processor.h"

namespace dxf_processor {

struct Outline {
  std::vector<Point> pts;   // as line merging gave them (rounded to 4 decimals)
  std::uint32_t layer = 0;  // in MergedOutlines::layers
  bool ring = false;        // GEOS's ring test
};

struct MergedOutlines {
  std::vector<std::string> layers;
  std::vector<Outline> lines;
};

// The main procedure of _extract_merged_paths; throws where it fails (callers fall back).
MergedOutlines merged_outlines(const dxf::Document& doc, const Json& settings, bool include_all);
// The path _extract_merged_paths makes of an outline.
PartPath outline_path(const Outline& o, const std::string& layer);
// The closed test of that path.
bool outline_closed(const Outline& o);
// The fallback of _extract_merged_paths: every convertible entity's own path.
std::vector<PartPath> fallback_paths(const dxf::Document& doc, bool include_all);
// _largest_size_from_paths of the outlines' paths, without making them.
SubpartSize largest_size_from_outlines(const MergedOutlines& m, const Extents& fallback_extents);

}  // namespace dxf_processor
