#pragma once
// The part list, the engraving attachment maps, the G-code result and the nesting result
// of the open project.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace part_persistence {

// `upload_dir`: a folder path; none or the empty text selects the open project folder.
using Dir = std::optional<std::string>;

std::string get_parts_json_path(const Dir& upload_dir = std::nullopt);
std::string get_raster_map_path(const Dir& upload_dir = std::nullopt);
std::string get_vector_map_path(const Dir& upload_dir = std::nullopt);
std::string get_text_map_path(const Dir& upload_dir = std::nullopt);
std::string get_gcode_result_path(const Dir& upload_dir);

// A missing file gives the empty value; a damaged file throws (std::invalid_argument).
// The maps are bounded by project_store::kRasterMapCap, kVectorMapCap and kTextMapCap: a
// load of a larger file, or a save of a map that would be larger, throws
// project_store::TextTooLarge, and the save leaves the file as it was. A map holds megabytes
// of image data: callers on the loop load and save on the worker pool.
Json load_parts(const Dir& upload_dir = std::nullopt);
Json load_raster_map(const Dir& upload_dir = std::nullopt);
Json load_vector_map(const Dir& upload_dir = std::nullopt);
Json load_text_map(const Dir& upload_dir = std::nullopt);
Json load_gcode_result(const Dir& upload_dir);

// UTF-8 without escapes; the part list and maps indented by 2, the G-code result on one line.
// Each save replaces the file atomically and never creates a given folder.
void save_parts(const Dir& upload_dir = std::nullopt, const Json& parts = Json::array());
void save_raster_map(const Dir& upload_dir = std::nullopt, const Json& raster_map = Json::object());
void save_vector_map(const Dir& upload_dir = std::nullopt, const Json& vector_map = Json::object());
void save_text_map(const Dir& upload_dir = std::nullopt, const Json& text_map = Json::object());
void save_gcode_result(const Dir& upload_dir, const Json& sheets);

// Puts part files on disk before a part list that names them is saved: their flushes are
// issued together on the worker pool, so they overlap instead of waiting in turn, then
// each folder that holds them is flushed. A file that could not be flushed (a full disk)
// may be cut short and is removed; the first such failure is thrown once all were tried.
// Blocking; callable from a pool thread.
void sync_part_files(const std::vector<std::string>& paths);

// Nesting result: "nesting/result_sheets/sheet_<n>.svg" plus "nesting/result_meta.json".
std::string get_nesting_result_meta_path();
// Leaves an empty list until every sheet file is gone, then removes it; a sheet file that
// cannot be removed fails the clear (fs::filesystem_error) with the empty list kept.
void clear_nesting_result();
// Writes the new sheets beside the stored ones and then replaces the list in one step:
// after a failure or a kill either the previous or the new result is there, whole. A list
// past project_store::kNestingListCap is refused with project_store::TextTooLarge before
// anything is written. A non-empty `stamp` is kept in each stored entry ("layout_stamp"), so
// a page can tell whether the result it started from is still the stored one.
void save_nesting_result(const Json& sheets, const Json& sheet_meta = nullptr, const std::string& stamp = {});
// The stamp of the stored result: empty for none, an empty one or one saved without a stamp.
// Blocking.
std::string nesting_result_stamp();
// The same from memory, after one stat: known while the list is the file the stamp was last
// read from, or when there is no list; nullopt when it must be read (nesting_result_stamp()).
std::optional<std::string> known_nesting_result_stamp();
// Tests only: how long ago the list's last change must lie before its stamp is kept (2 s).
void set_stamp_settle_for_tests(double seconds);
// The sheets of the list, even an empty one; every sheet file of the folder only when there
// is no list (no file, or one that holds no JSON list).
Json load_nesting_result();
// What the parts of the stored layout were when it was made ("nesting/result_parts.json"),
// tied to its sheets by their digests: a layout saved without one knows only which of its
// parts were deleted.
// The key a placed part carries in a sheet (data-part-id): its id, else its file name.
std::string part_key(const Json& record);
// Of the file name, the target width and the bytes of the part's file: what shapes the
// outline a layout places (empty when the file is missing). Blocking. A file's digest is
// kept in memory while its device, inode, size and modification and change times stay as
// they were, so it is read again only once it changed.
std::string part_digest(const Json& record);
// Tests only: how long ago a file's last change must lie before its digest is kept (2 s).
void set_digest_settle_for_tests(double seconds);
// {key: {"name", "digest", "quantity", "grain_locked"}} of the parts of the list whose key is
// one of `keys`: what a layout or a program made of them places. Blocking.
Json part_digests(const Json& parts, const std::set<std::string>& keys);
// The parts of `was_parts` deleted or changed in `now_parts` (both as part_digests gives them;
// a key missing from `now_parts` is a deleted part): [{"id", "name", "change"}], "change" one
// of "deleted", "changed" (the outline), "quantity" (with "was" and "now") and "grain" (with
// "now"); copies and grain are compared only where they were recorded. Other copies asked
// for are no change when the layout's "placed" copies (recorded beside) are as many.
Json parts_changes(const Json& was_parts, const Json& now_parts);
// The keys of the parts a sheet's markup places, and how many copies of each.
std::set<std::string> placed_part_keys(std::string_view sheet_svg);
std::map<std::string, long long> placed_part_copies(std::string_view sheet_svg);
// The markup of each posted sheet that save_nesting_result stores, in order.
std::vector<std::string> sheet_markups(const Json& sheets);
// Written before the posted sheets it describes are saved, keeping the stored layout's own
// record beside it: after a failed or killed save either layout finds its record. `parts`
// as part_digests gives them. Blocking.
void save_layout_record(const Json& sheets, const Json& parts);
// The parts of the stored layout (`stored`, as load_nesting_result gives it) deleted or
// changed since, as parts_changes gives them; empty for a current layout, none, or a part
// list that does not load. Blocking.
Json layout_changes(const Json& stored);
// What the operator is told of them: which parts, and that the parts are to be nested again.
std::string layout_changes_message(const Json& changes);
// The same of a program made from such a layout: nest again and generate anew.
std::string program_changes_message(const Json& changes);
void _write_text_atomic(const std::string& path, const std::string& content);
// Tests only: called as each step of a nesting result save is reached ("fallback-listed",
// "sheet-written", "listed", "old-removed").
void set_nesting_save_step_hook_for_tests(std::function<void(std::string_view)> hook);

}  // namespace part_persistence
