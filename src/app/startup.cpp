/*
 * Brings the backend up and runs it until the server ends. main_entry loads the configuration,
 * assembles the application and parses the arguments, then binds a port and announces it, settles
 * the storage folder, and runs the server. The order matters: the port is bound before it is
 * printed, and the configuration is copied into the application only after the storage folder is
 * chosen. Failures before argument parsing go to standard error, later ones to standard output
 * beside the start-up lines.
 */
#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/config/config.h"
#include "platform/logging/logging.h"
#include "app/shell.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Flushes each line, because a reader at the other end of a pipe would otherwise not see it until
// the buffer fills.
void out_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string prog_name(const char* argv0) {
  std::string p = argv0 ? argv0 : "tavolin-backend";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string usage(const std::string& prog) { return "usage: " + prog + " [-h] [--debug]\n"; }

std::string help_text(const std::string& prog) {
  return usage(prog) +
         "\nTavolin Backend\n\n"
         "options:\n"
         "  -h, --help  show this help message and exit\n"
         "  --debug     Run in debug mode\n";
}

// Ends the process with status 2, the usual code for a command-line error.
[[noreturn]] void arg_error(const std::string& prog, const std::string& msg) {
  std::fputs((usage(prog) + prog + ": error: " + msg + "\n").c_str(), stderr);
  std::exit(2);
}

// The one option, a flag; long options may be shortened to any unique prefix.
bool parse_args(int argc, char** argv) {
  std::string prog = prog_name(argc > 0 ? argv[0] : nullptr);
  bool debug = false;
  // Collected and refused after the loop, so "foo --help" still prints the help and exits 0.
  std::vector<std::string> unknown;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An empty argument, a lone "-" and everything after "--" count as positional, and no
    // positional is accepted.
    if (options_end || a.size() < 2 || a[0] != '-') {
      unknown.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    if (a == "-h") {
      std::fputs(help_text(prog).c_str(), stdout);
      std::fflush(stdout);
      std::exit(0);
    }
    if (a.rfind("--", 0) == 0) {
      std::string name = a, value;
      bool has_value = false;
      // "--debug=1" splits into the name "--debug" and the value "1"; "--debug=" still counts as
      // having a value.
      if (auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        has_value = true;
      }
      // "--d" matches only --debug. Both match for the bare name "--", which gets this far only in
      // a form such as "--=x".
      std::vector<std::string> matches;
      for (const char* opt : {"--help", "--debug"})
        if (std::string(opt).rfind(name, 0) == 0) matches.push_back(opt);
      if (matches.size() > 1)
        arg_error(prog, "ambiguous option: " + name + " could match " + matches[0] + ", " + matches[1]);
      if (matches.empty()) {
        unknown.push_back(a);
        continue;
      }
      // Neither option takes a value, so an explicit one is refused even when the name matches.
      if (has_value) arg_error(prog, "argument " + matches[0] + ": ignored explicit argument '" + value + "'");
      if (matches[0] == "--help") {
        std::fputs(help_text(prog).c_str(), stdout);
        std::fflush(stdout);
        std::exit(0);
      }
      debug = true;
      continue;
    }
    // Short options other than exactly "-h" end here, "-hd" included.
    unknown.push_back(a);
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    arg_error(prog, "unrecognized arguments: " + list);
  }
  return debug;
}

// Works only inside a catch block; elsewhere there is no current exception and the result is
// "Error".
std::string current_type_name() {
  std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "Error";
  int status = 0;
  char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string n = status == 0 && d ? d : t->name();
  // The demangler allocates its result with malloc; on failure d is null, which free accepts.
  std::free(d);
  return n;
}

// Gives, for example, "[Errno 13] Permission denied: '/data'".
std::string errno_text(const std::error_code& ec, const fs::path& p) {
  return "[Errno " + std::to_string(ec.value()) + "] " + std::strerror(ec.value()) + ": '" + p.string() + "'";
}

// Chooses, creates and publishes the storage folder; returns the folder announced.
std::string choose_storage_folder() {
  const char* raw = std::getenv("STORAGE_PATH");
  std::string env_storage_path = pyvalue::strip(raw ? raw : "");
#ifdef __linux__
  // A folder set from outside wins and is not created or checked here.
  if (!env_storage_path.empty()) {
    out_line("DEBUG: Using preconfigured STORAGE_PATH=" + env_storage_path);
    // What is announced is what everything else uses.
    if (env_storage_path != raw) {
      ::setenv("STORAGE_PATH", env_storage_path.c_str(), 1);
      // Loaded again because the variable has just changed: surrounding blanks were stripped from
      // it.
      config::load();
    }
    return env_storage_path;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path data;
  // An empty XDG_DATA_HOME counts as unset. With HOME=/home/a the folder is then
  // /home/a/.local/share/Tavolin/storage.
  if (xdg && *xdg) {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    data = fs::path(home ? home : "") / ".local" / "share";
  }
  std::string forced = (data / "Tavolin" / "storage").string();
  // With an error code these calls report failure without throwing. A failure is only announced:
  // the path is published and returned all the same.
  std::error_code ec;
  fs::create_directories(forced, ec);
  if (!ec && fs::is_directory(forced, ec))
    out_line("DEBUG: Storage path created/verified at " + forced);
  else
    out_line("DEBUG: Failed to create storage path: " + errno_text(ec ? ec : std::make_error_code(std::errc::not_a_directory), forced));
  ::setenv("STORAGE_PATH", forced.c_str(), 1);
  // Must follow the setenv, so that the configuration is read with the new path in place.
  config::load();
  return forced;
#else
  return env_storage_path.empty() ? config::current().STORAGE_PATH : env_storage_path;
#endif
}

}  // namespace

// Binds as the server's listener will (with address reuse): a port whose last run's
// connections still wait out their close is ours again, one another program listens on is not.
bool probe_port(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  const int reuse = 1;
  // A failing option makes the port count as unavailable, just as a failing bind does.
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes numeric IPv4 addresses only, so a name such as "localhost" yields false.
  ok = ok && ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
       ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  // The socket is closed again, so the answer holds only for that moment; main_entry copes with a
  // port lost in between.
  return ok;
}

int find_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. Nothing reserves
  // it after the close.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "find_free_port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns 0 once the server has ended and 1 on a start-up or run failure; parse_args may exit the
// process itself.
int main_entry(int argc, char** argv) {
  // A closed standard output must fail the write of a start-up line, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  Application* app_ptr = nullptr;
  try {
    config::load();
    app_ptr = &assemble();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", current_type_name().c_str(), e.what());
    return 1;
  }
  Application& app = *app_ptr;
  // Comes after assembly, so a configuration failure is reported before a bad argument.
  bool debug = parse_args(argc, argv);

  try {
    const std::string host = "127.0.0.1";
    int port = 12121;
    // The fixed port is preferred; another is looked up only when the probe fails.
    if (!probe_port(host, port)) port = find_free_port();
    http::ServerOptions& opt = app.server.options();
    opt.host = host;
    opt.port = static_cast<uint16_t>(port);
    try {
      app.server.bind();
    } catch (const std::exception&) {
      // Another program took the port since the probe (two starts at once): the line we
      // print must name a port we really hold.
      opt.port = 0;
      // Port 0 cannot collide: the system assigns one, and the real number is read from the server
      // below.
      app.server.bind();
    }
    port = app.server.port();
    out_line("PORT:" + std::to_string(port));

    std::string actual_storage_path = choose_storage_folder();
    // The shell's own readers of the storage folder follow the folder chosen above.
    app.config = config::current().to_json();
    // Set after the assignment above, which replaces the whole object and would drop both flags.
    app.config["DEBUG"] = debug;
    app.config["ACCESS_LOG"] = debug;
    register_storage_static_routes(app);
    out_line("DEBUG: STORAGE_PATH=" + actual_storage_path);

    opt.handle_signals = true;
    opt.debug = debug;
    if (debug) {
      // The environment was made before the command line was parsed, so the flag is applied to it
      // here.
      app.ctx.env->set_auto_reload(true);
      auto access = applog::get("server.access");
      // The logger is captured by value because the callback outlives this block.
      app.server.set_access_log([access](const http::AccessLogEntry& e) {
        access->info("{} - {} {} {} {} {:.1f}ms", e.remote_addr, e.method, e.target, e.status, e.bytes, e.millis);
      });
    }
#ifdef __linux__
    std::string linux_url = "http://" + host + ":" + std::to_string(port);
    // The URL lives in the lambda object, not in the coroutine's frame, so the lambda must outlive
    // the coroutine it starts.
    app.server.after_start([linux_url]() -> http::Awaitable<void> {
      _open_browser(linux_url);
      co_return;
    });
#endif
    if (debug) applog::get()->info("Tavolin {} starting on http://{}:{} (debug mode)", app.config.value("APP_VERSION", ""), host, port);
    // Blocks until the server's run ends.
    async::run_main(app.server.run());
    return 0;
  } catch (const std::exception& e) {
    // Read while the exception is still being handled; after the catch block its type is gone.
    std::string type = current_type_name();
    std::string msg = e.what();
    std::fputs(("ERROR: Backend startup failed: " + msg + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::fputs(("ERROR: Traceback:\n" + type + ": " + msg + "\n\n").c_str(), stdout);
    std::fflush(stdout);
    return 1;
  }
}

}  // namespace app
