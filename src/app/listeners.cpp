/*
 * Carries out the steps around a server run: template globals, removal of leftovers and the
 * gamepad service at start-up, the ready line, the update check and the shutdown. These coroutines
 * share state through app.ctx, where request middleware finds the gamepad service. Browser
 * launches run through find_on_path and spawn_detached, which keep the child away from the
 * standard output that carries the start-up lines.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/logging/logging.h"
#include "app/shell.h"
#include "app/templating/template_helpers.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/update_client/update_client.h"
#include "views/SettingsView/settings_store.h"

extern char** environ;

namespace app {

namespace {

// Returns the first executable regular file, or an empty string. An empty PATH entry means the
// current directory: "/usr/bin::/bin" tries "./name" second, and an unset PATH tries only that.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  for (;;) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st{};
    // Directories can pass the X_OK test as well, hence the check for a regular file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
}

// Starts `argv` detached: its output can never reach the start-up protocol on our standard
// output, and it is reparented so it never lingers as our zombie.
void spawn_detached(const std::vector<std::string>& argv, bool raise_on_failure) {
  // These pointers borrow from the strings in `argv`, which must stay unchanged until the spawn;
  // the array has to end with a null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Runs after the three opens, so the browser inherits no socket or file of ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // We ignore SIGPIPE; the browser gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int err_pipe[2];
  // Carries a spawn error back from the middle process. Success writes nothing, so the reader then
  // sees end of file.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t mid = fork();
  if (mid == 0) {
    ::close(err_pipe[0]);
    pid_t child = 0;
    // posix_spawnp returns the error number instead of setting errno, so rc itself is what gets
    // sent.
    int rc = posix_spawnp(&child, args[0], &fa, &attr, args.data(), environ);
    if (rc != 0) (void)!::write(err_pipe[1], &rc, sizeof rc);
    // _exit skips exit handlers and stdio flushing; with exit, output buffered before the fork
    // could be written twice.
    _exit(0);
  }
  ::close(err_pipe[1]);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  int rc = 0;
  // Ends only once no write end is open, which is why the parent closed its own copy first.
  ssize_t n = mid > 0 ? ::read(err_pipe[0], &rc, sizeof rc) : 0;
  ::close(err_pipe[0]);
  if (mid > 0) waitpid(mid, nullptr, 0);
  if (raise_on_failure && (mid < 0 || n == static_cast<ssize_t>(sizeof rc)))
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::string(std::strerror(mid < 0 ? errno : rc)));
}

}  // namespace

http::Awaitable<void> setup_jinja_url_globals(Application& app) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The time becomes the asset version in debug mode.
  app::templating::set_start_globals(*app.ctx.env, app.config, now.count());
  _cleanup_stale_sheet_autodetect_tmp(app);
  // It reads the part list and the queue, tens of megabytes at times: on the pool.
  co_await async::run_blocking([] { _recover_interrupted_work(); });
  _cleanup_stale_atomic_tmp(app);
  // Stored before start(): the request middleware starts a service it finds not started, and skips
  // the gamepad while the pointer is null.
  app.ctx.gamepad_service = std::make_shared<gamepad_service::GamepadService>();
  app.ctx.gamepad_service->start();
  co_return;
}

http::Awaitable<void> server_ready(Application& app) {
  applog::get()->info("Server is ready for connections");
  // Flushed at once, since output to a pipe would otherwise wait in the buffer. With SIGPIPE
  // ignored, a closed reader shows up here as a failed write.
  if (std::fputs("READY\n", stdout) < 0 || std::fflush(stdout) != 0)
    throw std::runtime_error("cannot write to standard output");
  // Spawned, not awaited, so a slow release server does not hold up this step.
  async::spawn(_background_update_check(app), "update-check");
  co_return;
}

http::Awaitable<void> _background_update_check(Application& app) {
  auto log = applog::get();
  std::string failure;
  try {
    const char* skip = std::getenv("TAVOLIN_SKIP_UPDATE_CHECK_ON_STARTUP");
    std::string s = pyvalue::lower(pyvalue::strip(skip ? skip : ""));
    if (s == "1" || s == "yes" || s == "true" || s == "on") {
      log->info("Skipping startup update check (TAVOLIN_SKIP_UPDATE_CHECK_ON_STARTUP is enabled).");
      co_return;
    }
    Json general = views::SettingsView::_load_general_settings();
    // Settings that are not an object, or lack the key, count as enabled.
    Json enabled = general.is_object() ? general.value("check_updates_on_startup", Json(true)) : Json(true);
    if (!pyvalue::truthy(enabled)) co_return;
    std::string version = pyvalue::str(app.config.value("APP_VERSION", Json("")));
    std::string base = pyvalue::str(app.config.value("RELEASE_SERVER_URL", Json("")));
    auto found = co_await update_client::check_for_update(version, base);
    if (found && !found->empty()) app.ctx.pending_update = std::move(*found);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log->info("Background update check error (non-critical): {}", failure);
}

http::Awaitable<void> shutdown_background_services(Application& app) {
  // Our own shared pointer keeps the service alive across the await.
  auto svc = app.ctx.gamepad_service;
  if (!svc) co_return;
  co_await svc->stop();
  applog::get()->debug("Background services stopped");
}

void _open_browser(const std::string& url) {
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
    if (find_on_path(name).empty()) continue;
    std::vector<std::string> argv = {name, "--app=" + url, "--window-size=1400,900", "--class=Tavolin",
                                     "--no-first-run", "--disable-extensions"};
    // Chromium refuses to run as root without it; an ordinary user keeps the sandbox.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    // Only the first browser found is tried; if it cannot start, the exception goes to the caller.
    spawn_detached(argv, true);
    return;
  }
  if (!find_on_path("xdg-open").empty()) {
    try {
      // Best effort: false silences a failed start, and the catch takes what is thrown regardless,
      // such as a failed pipe.
      spawn_detached({"xdg-open", url}, false);
    } catch (...) {
    }
  }
}

}  // namespace app
