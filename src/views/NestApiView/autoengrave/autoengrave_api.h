#pragma once
// The auto-engrave workflow behind its routes: photo upload, session state and generation.
// No HTTP types: each operation takes the session folder (or what locates it) and the
// request's values and returns the reply body with its status.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace views::NestApiView::autoengrave {

namespace fs = std::filesystem;

struct Reply {
  Json body;
  int status = 200;
};

// The extension of a file name's last component ("" when none), lower-cased.
std::string photo_extension(std::string_view name);
// "data:<mime>;base64,<bytes>" of an image file by its extension (".png", ".webp", ".bmp",
// else JPEG). Throws when the file cannot be read.
std::string _image_data_url_from_path(const fs::path& path);

struct UploadedPhoto {
  std::string name;
  std::string bytes;
};
// `session_dir` is from _autoengrave_session_dir; the route locates it on the loop (the
// session store is the loop's), the upload only once it has a photo.
Reply no_photo_reply();
// Stores the photo as "photo" + its extension and starts the workflow over.
Reply autoengrave_upload_photo(const UploadedPhoto& photo, const fs::path& session_dir);
Reply autoengrave_session_state(const fs::path& session_dir);
// Stores the request's design into the session, saves it, builds the program and writes
// "result.gcode".
Reply autoengrave_generate(const Json& body, const fs::path& session_dir);

// The outline group of the accepted objects' pixel contours mapped through h_img_to_mm;
// empty when there is none. Throws on a malformed mapping or contour.
std::string _outline_group(const Json& session);

}  // namespace views::NestApiView::autoengrave
