#pragma once
// The update routes "views-UpdateView" under /api/updates: the pending update found at
// start-up, and the download of its Linux installer.
#include <string>
#include <utility>

#include "common/json.h"
#include "platform/http/http.h"

namespace views::UpdateView {

inline constexpr size_t _CHUNK_SIZE = 65536;

http::Group make_update_bp();

// Final path of the downloaded installer and the running AppImage's absolute path ("" when
// not run from an AppImage). May create ~/Downloads; raises on a name that is no single name.
std::pair<std::string, std::string> _linux_appimage_destination(const Json& release, const std::string& download_url);
// `path`, or the first free "stem-N.ext".
std::string _unique_path(const std::string& path);

}  // namespace views::UpdateView
