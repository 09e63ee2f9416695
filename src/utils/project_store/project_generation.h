#pragma once
// Which open project, and which G-code result of it, the process holds. Work that writes
// into the open project after a wait notes the generation it needs when it begins and
// writes only while it is unchanged; the check and the write happen under the project lock,
// which every replacement holds too, so nothing slips between them.
//
// Two counters, as a queued job loaded or started replaces the G-code result but not the
// project or its parts: uploads check the project's, G-code work checks the result's.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace project_store {

// Bumped by a new project, a load and an import.
std::uint64_t project_generation();
// Bumped by all of those and by a queued job's sheets stored as the G-code result.
std::uint64_t gcode_result_generation();
// Called, with the project lock held, by whatever empties or replaces the open project (a
// new project, a load, an import): bumps both counters and calls each listener on this thread.
void open_project_replaced();
// Called, with the project lock held, by whatever replaces only the G-code result (a queued
// job loaded or started): bumps its counter alone and calls each listener on this thread.
void gcode_result_replaced();
// Listeners learn that G-code work of an older result generation is disowned (to stop it
// early); they run on the thread of the replacement and must not throw.
void on_gcode_result_replaced(std::function<void()> listener);

// What a page was loaded from, so that a tab showing an older state cannot overwrite newer
// work: the open project's identity (new for every project opened: a new project, a load,
// an import) and its revision (bumped by every save of the part list and by every change of
// the project's metadata). Both are kept in the storage folder (kProjectIdentityFile), so a
// page loaded before a restart works on after it while its project is unchanged; a write
// the record missed (a kill between the file and the record) counts as a new revision at
// the next start. A page carries it as "<identity>.<revision>".
inline constexpr const char* kProjectIdentityFile = "project_identity.json";
std::string project_identity();
std::uint64_t project_revision();
// Called by the one writer of the part list and the one writer of the metadata, after the file
// is replaced; `meta` for a change of the metadata (its name or path).
void project_revised(bool meta);
// "<identity>.<revision>" of the open project now.
std::string page_token();
// The token as the process last worked it out, with the project folder it belongs to, read
// without touching the disk or waiting on a write of the record (worked out first when there
// is none yet): what a request notes when it begins, so a request that changes nothing reads
// nothing for it.
struct HeldPageToken {
  std::string token;
  std::uint64_t dev = 0, ino = 0;
};
HeldPageToken held_page_token();
// The token a page rendered now carries: the noted one while `active` is still its folder,
// else (a folder swapped in behind the process, a note without a token) the open project's
// now, "" where its record cannot be read.
std::string page_token_for(const HeldPageToken& noted);

// The refusal of a page's request, which names no field: the page is to be reloaded.
inline constexpr const char* kStalePageError = "the project was changed in another tab: reload";
// The request header in which a page sends its token, and in which a reply gives a new one.
inline constexpr const char* kPageTokenHeader = "X-Tavolin-Project";

struct PageToken {
  std::string identity;
  std::uint64_t revision = 0;
};
// None for a text that is not a token (a page's request without one is served as any other).
std::optional<PageToken> parse_page_token(std::string_view text);
// Whether a page of that token shows the open project (a text that is no token shows none).
bool shows_open_project(std::string_view token);
// Whether a page of that token saw the project's metadata as it is now: no change of the
// name or path came after its revision.
bool saw_current_meta(std::string_view token);

// Tests only: forgets what the process holds of the record, as a restart does.
void forget_project_record_for_tests();

}  // namespace project_store
