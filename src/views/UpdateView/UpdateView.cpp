/*
 * Reports the pending update and downloads its AppImage on request. Both handlers read the same
 * pending update from the application context. The download picks a release entry, insists on
 * https and a checksum, fetches into a temporary file on a worker and compares the digest before
 * the file becomes executable and moves to its final folder. Exceptions after the temporary file
 * exists meet in one tail that deletes it and answers 500. The new AppImage is not started here;
 * the reply asks the user to do that.
 */
#include "views/UpdateView/UpdateView.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "app/application.h"
#include "platform/logging/logging.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/update_client/update_client.h"

namespace views::UpdateView {

namespace fs = std::filesystem;

namespace {

// Returns a pointer into obj, valid only while obj is unchanged, or null when obj is no object or
// lacks the key. Together with text_of this reads optional fields without a throw.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Falsy values such as JSON null become an empty string, so a null in the release data reads as
// missing and not as text.
std::string text_of(const Json* v) { return !v || !pyvalue::truthy(*v) ? std::string() : pyvalue::str(*v); }

// The application set on the request goes first, then the process-wide one. The result refers to
// the context's own value, not a copy; the static empty optional is there so that a reference can
// be returned without an application.
const std::optional<Json>& pending_update(http::Request& req) {
  static const std::optional<Json> none;
  app::Application* a = nullptr;
  if (auto* p = req.ctx.get<app::Application*>("app")) a = *p;
  if (!a) a = app::get_app();
  return a ? a->ctx.pending_update : none;
}

// An empty object or one with neither key counts as no update. The choice of the entry in
// updates_download relies on at least one of the two being present.
bool holds_update(const std::optional<Json>& p) {
  return p && p->is_object() && !p->empty() && (p->contains("latest_release") || p->contains("latest_patch"));
}

http::Awaitable<http::Response> updates_check(http::Request& req) {
  const auto& p = pending_update(req);
  if (holds_update(p)) co_return http::Response::json(*p);
  co_return http::Response::json(Json{{"update_available", false}});
}

// The first variable that is set, not empty and names a directory wins; /tmp is the fallback.
std::string temp_folder() {
  for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(var);
    if (v && *v && fs::is_directory(v)) return v;
  }
  return "/tmp";
}

std::string make_temp_file() {
  std::string tmpl = (fs::path(temp_folder()) / "tavolin_setup_XXXXXX.AppImage").string();
  // The 9 is the length of ".AppImage", the part after the X's that mkstemps must leave alone. It
  // writes the chosen letters into tmpl, so tmpl holds the real name afterwards.
  int fd = mkstemps(tmpl.data(), 9);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file in " + temp_folder());
  if (::close(fd) != 0) throw std::runtime_error("cannot close the temporary file " + tmpl);
  return tmpl;
}

void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // A rename cannot cross file systems, which is common when the temporary folder has its own.
  // Only that error leads to the copy below, which refuses an existing target and removes the
  // source last, so a failed copy still leaves the source.
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move the installer", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::none);
  fs::permissions(to, fs::status(from).permissions());
  fs::last_write_time(to, fs::last_write_time(from));
  fs::remove(from);
}

http::Response error(int status, const std::string& text) { return http::Response::json(Json{{"error", text}}, status); }

http::Awaitable<http::Response> updates_download(http::Request& req) {
  auto log = applog::get();
  const auto& pending = pending_update(req);
  if (!holds_update(pending)) co_return error(404, "No pending update");
  const Json& desc = *pending;

  static const Json kEmpty = Json::object();
  // A pointer, because it has to be redirected once the body is read. A body that cannot be parsed
  // leaves it at kEmpty, so target is empty and the default choice below applies.
  const Json* posted = &kEmpty;  // in place: a copy would be made on the loop
  try {
    posted = &pyvalue::or_empty_object(req.json());
  } catch (const std::exception&) {
  }
  const Json& body = *posted;
  if (!body.is_object()) throw std::runtime_error("request body is not a JSON object");
  std::string target = pyvalue::strip(text_of(member(body, "target")));

  // An empty or unknown target, or a wanted patch that is absent, falls back to latest_release
  // when there is one. The last branch can index latest_patch without a check: holds_update
  // required one of the two keys, and latest_release has just been ruled out.
  const Json* entry = nullptr;
  if (target == "latest_patch" && desc.contains("latest_patch"))
    entry = &desc["latest_patch"];
  else if (target == "latest_release" && desc.contains("latest_release"))
    entry = &desc["latest_release"];
  else if (desc.contains("latest_release"))
    entry = &desc["latest_release"];
  else
    entry = &desc["latest_patch"];
  if (!entry->is_object()) throw std::runtime_error("release entry is not an object");

  const Json* url_v = member(*entry, "download_url_linux");
  std::string url = url_v && pyvalue::truthy(*url_v) ? pyvalue::str(*url_v) : "";
  // The digests are compared as plain text further down, so outer blanks and upper case are
  // removed here.
  std::string expected = pyvalue::lower(pyvalue::strip(text_of(member(*entry, "sha256_linux"))));
  if (url.empty()) co_return error(500, "No download URL in release data");
  // Downloaded code runs only when it came over https and its digest matched.
  if (!update_client::is_secure_download_url(url))
    co_return error(500, "Update download refused: the installer address must use https");
  if (expected.empty()) {
    log->error("No sha256 in release feed for {}; refusing to install an unverified update", url);
    co_return error(500, "Update download refused: the release has no sha256_linux checksum to verify the installer");
  }

  std::string tmp = make_temp_file();
  std::string failure;
  try {
    // The job copies url and tmp because it runs on another thread while this coroutine is
    // suspended.
    auto job = [url, tmp] { return update_client::download_to_file(url, tmp, {120, 120}, _CHUNK_SIZE); };
    update_client::DownloadResult got = co_await async::run_blocking(job);
    if (got.sha256_hex != expected) {
      log->error("SHA-256 mismatch for update installer: expected {} got {}", expected, got.sha256_hex);
      fs::remove(tmp);
      co_return error(500, "Installer checksum verification failed");
    }
    // Execute permission comes only after the digest has matched.
    fs::permissions(tmp, static_cast<fs::perms>(0755));
    auto [final_path, running] = _linux_appimage_destination(*entry, url);
    move_file(tmp, final_path);
    fs::permissions(final_path, static_cast<fs::perms>(0755));
    log->info("Update AppImage saved to: {}", final_path);
    std::string message = "Update downloaded to " + final_path +
                          (running.empty() ? ". Please restart the application." : ". Close Tavolin and start the new AppImage.");
    co_return http::Response::json(Json{{"success", true},
                                        {"restart_required", true},
                                        {"message", message},
                                        {"downloaded_path", final_path}});
  } catch (const std::exception& e) {
    // Copied out because e is gone once the handler ends.
    failure = e.what();
  }
  log->error("Update download/launch failed: {}", failure);
  // With an error code the removal cannot throw and hide the first failure. If the file had
  // already been moved, there is nothing at tmp and the call does nothing.
  std::error_code ec;
  fs::remove(tmp, ec);
  co_return error(500, failure);
}

}  // namespace

std::string _unique_path(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return path;
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // Leading dots belong to the name and start no extension: a taken /d/.profile becomes
  // /d/.profile-1, while /d/a.AppImage becomes /d/a-1.AppImage. A dot in a folder name does not
  // count either, so /a.b/file gives /a.b/file-1.
  size_t first = name_start;
  while (first < path.size() && path[first] == '.') ++first;
  size_t dot = path.rfind('.');
  std::string stem = path, ext;
  if (dot != std::string::npos && dot >= first && dot > name_start) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  for (long n = 1;; ++n) {
    std::string cand = stem + "-" + std::to_string(n) + ext;
    if (!fs::exists(cand, ec)) return cand;
  }
}

std::pair<std::string, std::string> _linux_appimage_destination(const Json& release, const std::string& download_url) {
  std::string version = pyvalue::strip(text_of(member(release, "version")));
  if (version.empty()) version = "new";
  // Decoding comes before the split, so an encoded slash separates too: /v/My%2FApp.AppImage gives
  // App.AppImage.
  std::string path = pyvalue::decode_utf8_replace(http::percent_decode(update_client::url_path(download_url)));
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The name from the address is used only if it ends in .appimage in any case; setup.bin with
  // version 3.5 becomes Tavolin_3.5.AppImage.
  std::string file_name = pyvalue::lower(name).size() >= 9 && pyvalue::lower(name).ends_with(".appimage")
                              ? name
                              : "Tavolin_" + version + ".AppImage";
  // The name can still hold a slash that came from the version, such as "3/4", or a NUL from %00.
  // Either one would change which path is written.
  if (file_name.find('/') != std::string::npos || file_name.find('\0') != std::string::npos || file_name == "." ||
      file_name == "..")
    throw std::runtime_error("Invalid installer file name: " + file_name);

  std::string appimage;
  fs::path preferred;
  // The AppImage runtime sets APPIMAGE to the path of the running file. Its folder is preferred,
  // so the new version lands beside the old one.
  if (const char* a = std::getenv("APPIMAGE"); a && *a) {
    fs::path abs = fs::absolute(a).lexically_normal();
    appimage = abs.string();
    preferred = abs.parent_path();
  }
  fs::path folder;
  std::error_code ec;
  // A folder that is gone or not writable leads to Downloads instead, but the running AppImage's
  // path is still returned and selects the wording of the reply.
  if (!preferred.empty() && fs::is_directory(preferred, ec) && ::access(preferred.c_str(), W_OK) == 0) {
    folder = preferred;
  } else {
    const char* home = std::getenv("HOME");
    folder = fs::path(home ? home : "") / "Downloads";
    fs::create_directories(folder);
  }
  return {_unique_path((folder / file_name).string()), appimage};
}

http::Group make_update_bp() {
  http::Group bp("views-UpdateView", "/api/updates");
  bp.get("/check", "updates_check", updates_check);
  bp.post("/download", "updates_download", updates_download);
  return bp;
}

}  // namespace views::UpdateView
