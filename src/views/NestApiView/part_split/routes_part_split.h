#pragma once
// Splitting one part file into one SVG file per separate outline (with the holes and
// islands inside it). No HTTP types: the route in routes_part_split.cpp runs
// `split_source` on the worker pool and changes the part list itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/dxf/geom.h"

namespace views::NestApiView::part_split {

namespace fs = std::filesystem;

// Groups closed paths by their bounding boxes: the largest path not yet grouped opens a
// group and takes every remaining path whose box centre lies inside its box (edges
// included); those are arranged the same way among themselves and flattened, each taken
// path followed by the paths nested under it, larger before smaller. Of two equal areas the
// later path counts as the larger. Returns indexes into `closed`. Iterative; throws
// ValueError for a path without a finite box.
std::vector<std::vector<std::size_t>> group_by_bbox(const std::vector<dxf::Path>& closed);

// For each point, the index of the first box (in `boxes` order) at the least distance from
// it, a box that holds it (edges included) being at distance 0; SIZE_MAX when there is no
// box. A k-d tree, so many points and boxes do not cost their product. Iterative.
std::vector<std::size_t> nearest_box(const std::vector<dxf::Box2>& boxes,
                                     const std::vector<std::pair<double, double>>& points);

// One written part file.
struct SplitFile {
  int number = 0;  // group number, from 1 in grouping order; skipped groups keep theirs
  std::string filename;
  double width = 0, height = 0;
  double fit_width = 0, fit_height = 0;
  std::string svg_preview;
};

// A refusal (status and message) or the files written, in group order, with the engrave
// marks that lie in no group's box (named with the part they went to, at most 20, then
// counted).
struct SplitOutcome {
  int status = 200;
  std::string error;
  std::vector<SplitFile> files;
  std::vector<std::string> outside;
};

// The parts one split makes at most.
inline constexpr std::size_t kMaxSplitParts = 5000;

// The journal of a split under way: "part_split.json" beside the parts folder (in the open
// project), holding the source part's id and the names of the files the split writes,
// saved before the first of them is made. The route removes it once the part list and the
// maps are saved (finish_split); what a kill leaves, start-up settles, so no file a split
// made stays without a record naming it.
fs::path split_journal_path(const fs::path& parts_dir);

// Settles the open project's split journal, as start-up does: when the part list names a file
// of the split, the split was saved, its files stay and the source's id leaves the maps
// (unless a record still has it); files it lists that no record (`filename`,
// `original_filename`) and no attachment map key names are removed (regular files inside
// the parts folder only, links never followed). The journal then goes; a part list that
// cannot be read leaves everything as it is. Gives "" (no journal), "finished", "undone" or
// "left: <why>". The caller holds the part-files lock, or runs before the server does.
std::string recover_interrupted_split();
// The route's last step: the list and the maps are saved, the journal goes.
void finish_split(const fs::path& parts_dir);
// Tests only: called with each step of a split as it is reached ("journal-written",
// "file-written" after each file, "list-saved" and "maps-saved" from the route).
void set_split_step_hook_for_tests(std::function<void(std::string_view)> hook);
void split_step(std::string_view name);

// Reads `source` (DXF when `filename` ends in ".dxf", any case; SVG otherwise), groups its
// closed cut outlines and writes one SVG per group into `parts_dir` as
// "<base>_part_<n>_<6 hex>.svg" (never over an existing file). Each engraved shape (of an SVG
// source: its engrave layer; of a DXF source: every line that is no closed cut outline, as
// the nest engraves them) goes into the file of the first group whose box holds its box
// centre, else of the nearest group (named in `outside`), still engraved.
// `settings`: the whole settings.json (DXF layer roles). A drawing that would give more than
// kMaxSplitParts files, or more than a project file holds beside the `project_files` the
// project holds already, is refused with 413 before a file is written. The journal (with
// `source_id`) is saved before the first file; a failure while writing (reported 500) or any
// other thrown on the way removes the files written so far and the journal. Blocking.
SplitOutcome split_source(const fs::path& source, const std::string& filename, const fs::path& parts_dir,
                          const Json& settings, std::uint64_t project_files = 0, const Json& source_id = nullptr);

// The text of one new part file: declaration, root sized in millimetres, one path per line
// ("op-outer" first, "op-hole" after, then the engraved paths), no line feed at the end.
std::string split_svg_text(double width, double height, const std::vector<std::string>& path_data,
                           const std::vector<std::string>& engrave_data = {});

}  // namespace views::NestApiView::part_split
