#pragma once
// Part list editing routes of the "/api" group: field edits, deletion, quarter turns and
// mirrors of a part, engrave attachments, text-engrave fonts, duplication, splitting, and
// the parts library.
#include <functional>
#include <string_view>

#include "common/json.h"
#include "platform/http/http.h"

namespace views::NestApiView {

http::Awaitable<http::Response> update_part_qty(http::Request& request);
http::Awaitable<http::Response> update_part_grain_lock(http::Request& request);
http::Awaitable<http::Response> update_part_sheet(http::Request& request);
http::Awaitable<http::Response> update_part_scale(http::Request& request);
http::Awaitable<http::Response> delete_part(http::Request& request);
http::Awaitable<http::Response> update_part_raster(http::Request& request);
http::Awaitable<http::Response> update_part_vector(http::Request& request);
http::Awaitable<http::Response> update_part_text(http::Request& request);
http::Awaitable<http::Response> get_part_attachments(http::Request& request);
http::Awaitable<http::Response> list_text_engrave_fonts(http::Request& request);
http::Awaitable<http::Response> duplicate_part(http::Request& request);
http::Awaitable<http::Response> split_part(http::Request& request);
http::Awaitable<http::Response> rotate_part(http::Request& request);
http::Awaitable<http::Response> mirror_part_horizontal(http::Request& request);
http::Awaitable<http::Response> get_library_sources(http::Request& request);
http::Awaitable<http::Response> browse_library(http::Request& request);
http::Awaitable<http::Response> add_library_parts(http::Request& request);

// One design turned with its part a quarter turn clockwise; `part_h_mm` is the part's
// height before the turn. The given design is not changed. Throws when a placement value
// cannot be converted.
Json _rotate_attachment_cfg_cw(const Json& cfg, double part_h_mm);
// A non-empty list or object.
bool _has_attachments(const Json& value);
// Start-up: a turn or mirror a kill interrupted is finished (its record names the turned
// file: the designs saved, the old file removed) or undone (the turned file removed).
// "finished", "undone", or "" when there was none. Blocking.
std::string recover_interrupted_turn();
// Tests: called with each step of a turn or mirror as it is reached ("journal-written",
// "file-written", "record-saved", "maps-saved").
void set_turn_step_hook_for_tests(std::function<void(std::string_view)> hook);

}  // namespace views::NestApiView
