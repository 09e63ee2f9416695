/*
 * Turns the records into JSON, a detected object with its numbers as they are and a traced part as
 * a shortened summary entry.
 */
#include "utils/remnants/models.h"

#include "common/pyvalue.h"

namespace remnants {

Json to_json(const ObjectInstance& inst) {
  Json contour = Json::array();
  for (const auto& p : inst.contour_px) contour.push_back(Json::array({p.x, p.y}));
  Json j = Json::object();
  j["index"] = inst.index;
  j["centroid_mm"] = Json::array({inst.centroid_mm.x, inst.centroid_mm.y});
  j["angle_deg"] = inst.angle_deg;
  j["bbox_mm"] = Json::array({inst.bbox_mm[0], inst.bbox_mm[1], inst.bbox_mm[2], inst.bbox_mm[3]});
  j["contour_px"] = std::move(contour);
  j["area_mm2"] = inst.area_mm2;
  j["accepted"] = inst.accepted;
  return j;
}

// Rounding touches only the JSON; the record keeps its full values. The index written here is the
// 1-based number that also appears in the part's file name.
Json to_summary_json(const DetectionResult& r) {
  Json bbox = Json::array();
  for (double v : r.bbox_mm) bbox.push_back(pyvalue::round_to(v, 3));
  Json j = Json::object();
  j["index"] = r.contour_index;
  j["area_mm2"] = pyvalue::round_to(r.area_mm2, 3);
  j["bbox_mm"] = std::move(bbox);
  j["point_count"] = r.point_count;
  j["svg_path"] = r.svg_path;
  return j;
}

}  // namespace remnants
