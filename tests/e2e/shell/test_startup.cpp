// The start-up protocol on standard output, storage folder choice, port choice, command
// line, browser launch and orderly stop, against the built program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/e2e.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// A missing file reads as empty, which the polls on the browser logs below take to mean "not
// called yet".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads standard output to the end after a stop by SIGTERM.
Lines stop_and_collect(e2e::Server& s, int* status = nullptr) {
  // The exit is awaited before the lines are read, so output written during the stop is included
  // and a stray line after READY would be noticed.
  s.signal(SIGTERM);
  int st = s.wait_exit();
  if (status) *status = st;
  return s.stdout_lines();
}

TEST(Startup, PresetStoragePathIsAnnouncedTrimmedAndUsed) {
  testkit::TempDir tmp("tv-preset-");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "previews");
  // The file exists only in the preset folder, so a 200 for it proves that the routes read from
  // there.
  std::ofstream(dir / "previews" / "p.svg") << "<svg/>";
  e2e::Options o;
  o.env["STORAGE_PATH"] = "  " + dir.string() + "\t";
  e2e::Server s(o);
  EXPECT_EQ(s.get("/previews/p.svg").status, 200);  // the storage routes follow the trimmed folder
  int status = -1;
  Lines lines = stop_and_collect(s, &status);
  // The whole list is compared, which fixes the order as well: the port comes first and READY
  // last, with nothing in between but the two storage lines.
  EXPECT_EQ(lines, (Lines{"PORT:" + std::to_string(s.port()), "DEBUG: Using preconfigured STORAGE_PATH=" + dir.string(),
                          "DEBUG: STORAGE_PATH=" + dir.string(), "READY"}));
  EXPECT_EQ(status, 0);
}

TEST(Startup, WithoutPresetThePerUserFolderIsCreatedAndPublished) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string folder;  // relative to the harness root
  } cases[] = {
      {{}, "xdg/Tavolin/storage"},
      {{{"STORAGE_PATH", "   "}}, "xdg/Tavolin/storage"},
      {{{"XDG_DATA_HOME", ""}}, "home/.local/share/Tavolin/storage"},
  };
  // Each case gets its own server and root, so a folder made by one case cannot satisfy the next.
  for (const auto& c : cases) {
    e2e::Options o;
    // With this off, STORAGE_PATH comes only from the case itself. The second case sets it to
    // blanks, which must count as no preset.
    o.set_storage_path = false;
    o.env = c.env;
    e2e::Server s(o);
    std::string folder = (s.root() / c.folder).string();
    EXPECT_TRUE(fs::is_directory(folder));
    auto r = s.get("/health");
    EXPECT_EQ(r.status, 200);
    Lines lines = stop_and_collect(s);
    EXPECT_EQ(lines, (Lines{"PORT:" + std::to_string(s.port()), "DEBUG: Storage path created/verified at " + folder,
                            "DEBUG: STORAGE_PATH=" + folder, "READY"}));
  }
}

TEST(Startup, StorageFolderThatCannotBeCreatedIsReportedAndTheServerStillRuns) {
  e2e::Options o;
  o.set_storage_path = false;
  // /dev/null is a device and not a folder, so creating anything beneath it fails with ENOTDIR,
  // which is errno 20 on Linux. This holds for root too, unlike a folder without write permission.
  o.env["XDG_DATA_HOME"] = "/dev/null/xdg";
  e2e::Server s(o);
  EXPECT_EQ(s.get("/health").body, "OK");
  Lines lines = stop_and_collect(s);
  // The count is asserted first because the lines are then read by index.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("DEBUG: Failed to create storage path: [Errno 20]", 0), 0u) << lines[1];
  // The path is published even though it could not be created.
  EXPECT_EQ(lines[2], "DEBUG: STORAGE_PATH=/dev/null/xdg/Tavolin/storage");
  EXPECT_EQ(lines[3], "READY");
}

// Runs the program in a private network namespace so port 12121 is ours to hold or leave.
e2e::Options in_namespace(bool hold_12121) {
  std::string holder = (e2e::server_binary().parent_path() / "fake-release-server").string();
  std::string script = "/usr/sbin/ip link set lo up || exit 97; ";
  // The holder runs in the background for at most 30 seconds. The script waits for its PORT line,
  // which shows that 12121 is taken, trying 200 times at 0.05 second intervals, about 10 seconds,
  // before giving up with status 98.
  if (hold_12121)
    script += "out=$(mktemp); timeout 30 " + holder + " --port 12121 > \"$out\" & "
              "i=0; until grep -q PORT \"$out\"; do i=$((i+1)); [ $i -gt 200 ] && exit 98; sleep 0.05; done; rm -f \"$out\"; ";
  // The shell receives the program as $0 and its arguments as $@. Because exec keeps the process
  // id, a SIGTERM sent to the wrapper reaches the server and not a shell in front of it.
  script += "exec \"$0\" \"$@\"";
  e2e::Options o;
  // The r flag maps the user to root inside a new user namespace, which is what allows an ordinary
  // user to bring the loopback interface up.
  o.wrapper = {"/usr/bin/unshare", "-rn", "/bin/sh", "-c", script};
  return o;
}

// Some systems forbid unprivileged user namespaces, so the same unshare flags are tried on a
// harmless command first.
bool namespaces_available() { return ::system("/usr/bin/unshare -rn /bin/true 2>/dev/null") == 0; }

TEST(Startup, PreferredPortWhenFreeAnotherOneWhenTaken) {
  if (!namespaces_available()) GTEST_SKIP() << "no user network namespaces here";
  {
    e2e::Server s(in_namespace(false));
    EXPECT_EQ(s.stdout_lines().front(), "PORT:12121");
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(), 0);
  }
  {
    e2e::Server s(in_namespace(true));
    const std::string& first = s.stdout_lines().front();
    ASSERT_EQ(first.rfind("PORT:", 0), 0u);
    EXPECT_NE(first, "PORT:12121");
    EXPECT_GT(s.port(), 0);
    // the browser is pointed at the port actually chosen
    std::string log = testkit::eventually([&] { return slurp(s.fake_bin() / "browser-calls.log"); },
                                           [](const std::string& l) { return !l.empty(); }, std::chrono::seconds(30));
    EXPECT_NE(log.find("--app=http://127.0.0.1:" + std::to_string(s.port()) + " "), std::string::npos) << log;
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(), 0);
  }
}

// A restart after a page's connection was closed by the server: the closed connection waits
// out its TIME-WAIT on 12121, which is no listener, so the new server takes 12121 again. Both
// runs share one private network namespace, where the first run's TIME-WAIT lives.
TEST(Startup, RestartKeepsThePortWhileAnOldConnectionWaitsOutItsClose) {
  if (!namespaces_available()) GTEST_SKIP() << "no user network namespaces here";
  // a step that fails says why in the protocol's own shape, so the harness hands it over
  std::string script =
      "fail() { echo PORT:0; echo \"SETUP: $1\"; echo READY; exit 1; }; "
      "/usr/sbin/ip link set lo up || fail 'no loopback'; "
      "first=$(mktemp); \"$0\" \"$@\" > \"$first\" 2>/dev/null & pid=$!; "
      "i=0; until grep -qx READY \"$first\"; do i=$((i+1)); [ $i -gt 600 ] && fail 'first run not ready'; sleep 0.05; done; "
      "grep -qx PORT:12121 \"$first\" || fail \"first run: $(head -1 \"$first\")\"; rm -f \"$first\"; "
      // the server answers and closes first, so the TIME-WAIT is on its side: port 12121
      "exec 3<>/dev/tcp/127.0.0.1/12121 || fail 'no connection'; "
      "printf 'GET /health HTTP/1.1\\r\\nHost: 127.0.0.1:12121\\r\\nConnection: close\\r\\n\\r\\n' >&3; "
      "/usr/bin/timeout 20 cat <&3 > /dev/null; exec 3<&-; "
      "kill -TERM $pid; wait $pid; "
      "/usr/bin/ss -Htan state time-wait '( sport = :12121 )' | grep -q . || fail 'no TIME-WAIT on 12121'; "
      "exec \"$0\" \"$@\"";
  e2e::Options o;
  // This script needs bash rather than sh, because /dev/tcp is a bash feature.
  o.wrapper = {"/usr/bin/unshare", "-rn", "/bin/bash", "-c", script};
  // The harness sees no READY until the second run. Before that the script may spend 600 steps of
  // 0.05 seconds, about 30 seconds, on the first run and up to 20 seconds on reading its reply.
  o.ready_timeout_s = 60.0;
  e2e::Server s(o);
  // A failed setup step prints PORT:0 and a SETUP line, so the joined lines put its reason into
  // the failure message.
  std::string all;
  for (const auto& l : s.stdout_lines()) all += l + "\n";
  EXPECT_EQ(s.stdout_lines().front(), "PORT:12121") << all;
  s.signal(SIGTERM);
  s.wait_exit();
}

TEST(Startup, HelpAndBadArguments) {
  e2e::Options help;
  // These runs end without ever printing READY, so the harness must not wait for it.
  help.wait_ready = false;
  // A shortened option is accepted as long as it is unambiguous, so this stands for --help.
  help.args = {"--he"};
  e2e::Server h(help);
  EXPECT_EQ(h.wait_exit(), 0);
  ASSERT_GE(h.stdout_lines().size(), 3u);
  EXPECT_EQ(h.stdout_lines()[0], "usage: tavolin-backend [-h] [--debug]");
  EXPECT_EQ(h.stdout_lines()[2], "Tavolin Backend");
  // The three cases are an unknown option, a stray positional argument and a value given to a flag
  // that takes none.
  for (Lines args : {Lines{"--verbose"}, Lines{"extra"}, Lines{"--debug=1"}}) {
    e2e::Options bad;
    bad.wait_ready = false;
    bad.args = args;
    e2e::Server b(bad);
    EXPECT_EQ(b.wait_exit(), 2) << args[0];
    // Usage errors go to standard error alone, so a parent reading the protocol sees no partial
    // output.
    EXPECT_TRUE(b.stdout_lines().empty()) << args[0];
    EXPECT_NE(slurp(b.root() / "stderr.log").find("error:"), std::string::npos);
  }
}

TEST(Startup, BadLogLevelStopsBeforeAnyOutputAnUnopenableLogFileDoesNot) {
  e2e::Options o;
  o.wait_ready = false;
  // Level names are case-sensitive: this one is refused, while DEBUG in capitals is accepted in
  // the browser test below.
  o.env["LOG_LEVEL"] = "info";
  e2e::Server s(o);
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_TRUE(s.stdout_lines().empty());

  e2e::Options f;
  f.env["LOG_FILE"] = "/";  // a folder
  e2e::Server ok(f);
  EXPECT_EQ(ok.get("/health").status, 200);
  ok.signal(SIGTERM);
  EXPECT_EQ(ok.wait_exit(), 0);
  std::string err = slurp(ok.root() / "stderr.log");
  EXPECT_NE(err.find("logging to standard error only"), std::string::npos) << err;
}

TEST(Startup, BrowserOpensAfterReadyAndSigtermStopsCleanly) {
  e2e::Options o;
  o.env["LOG_LEVEL"] = "DEBUG";
  e2e::Server s(o);
  std::string log = testkit::eventually([&] { return slurp(s.fake_bin() / "browser-calls.log"); },
                                         [](const std::string& l) { return !l.empty(); }, std::chrono::seconds(30));
  // The fake browser logs its own path before the arguments, so only the end of the line is
  // compared, and the size check demands a folder in front. Chromium does not run as root with its
  // sandbox on, hence the extra flag for that user.
  std::string expected = "/google-chrome --app=http://127.0.0.1:" + std::to_string(s.port()) +
                         " --window-size=1400,900 --class=Tavolin --no-first-run --disable-extensions" +
                         (::geteuid() == 0 ? " --no-sandbox" : "") + "\n";
  EXPECT_TRUE(log.size() > expected.size() && log.ends_with(expected)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);  // the first candidate only
  int status = -1;
  Lines lines = stop_and_collect(s, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines.back(), "READY");  // the browser wrote nothing into the protocol
  std::string app_log = slurp(s.root() / "app.log");
  EXPECT_NE(app_log.find(" - server.root - INFO - Server is ready for connections\n"), std::string::npos);
  EXPECT_NE(app_log.find("Background services stopped"), std::string::npos) << app_log;
}

TEST(Startup, AccessLogOnlyWithTheDebugFlag) {
  for (bool flag : {false, true}) {
    e2e::Options o;
    o.env["DEBUG"] = "true";  // the environment never switches debug mode on
    // The shortened form must switch debug mode on just as --debug does.
    if (flag) o.args = {"--debu"};
    e2e::Server s(o);
    EXPECT_EQ(s.get("/health?probe=1").status, 200);
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(), 0);
    // The log is read after the exit, so a missing access line cannot merely be late.
    std::string log = slurp(s.root() / "app.log");
    EXPECT_EQ(log.find("server.access - INFO - 127.0.0.1 - GET /health?probe=1 200") != std::string::npos, flag) << log;
  }
}

TEST(Startup, ABrowserThatCannotStartFailsTheStartWithTheErrorReport) {
  testkit::TempDir tmp("tv-badbrowser-");
  const fs::path& dir = tmp.path();
  // The file exists and is executable, so the search for a browser finds it, but its interpreter
  // does not exist and the start itself fails.
  std::ofstream(dir / "google-chrome") << "#!/nonexistent/interpreter\n";
  fs::permissions(dir / "google-chrome", fs::perms::owner_all);
  e2e::Options o;
  o.wait_ready = false;
  o.env["PATH"] = dir.string() + ":/usr/bin:/bin";
  e2e::Server s(o);
  EXPECT_EQ(s.wait_exit(), 1);
  const Lines& lines = s.stdout_lines();
  // The port and two storage lines fill indexes 0 to 2 and READY is index 3. The error, the
  // traceback heading, the exception and the empty line follow as 4 to 7, eight lines in all.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[3], "READY");
  EXPECT_EQ(lines[4].rfind("ERROR: Backend startup failed: cannot start google-chrome: ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "ERROR: Traceback:");
  EXPECT_EQ(lines[6].rfind("std::runtime_error: cannot start google-chrome", 0), 0u) << lines[6];
  EXPECT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.back(), "");  // the report ends with one empty line
}

TEST(Startup, DefaultBrowserWhenNoChromiumIsInstalled) {
  // PATH below keeps the system folders, so a real browser there would be chosen before xdg-open
  // is tried.
  for (const char* b : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"})
    for (const char* d : {"/usr/bin/", "/bin/"})
      if (fs::exists(std::string(d) + b)) GTEST_SKIP() << "a real browser is installed";
  testkit::TempDir tmp("tv-opener-");
  const fs::path& dir = tmp.path();
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\necho \"$*\" >> \"" << (dir / "calls.log").string() << "\"\n";
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  e2e::Options o;
  // This PATH leaves out the harness's folder of fakes, so its google-chrome is not found and the
  // opener is the only choice left.
  o.env["PATH"] = dir.string() + ":/usr/bin:/bin";
  e2e::Server s(o);
  std::string log = testkit::eventually([&] { return slurp(dir / "calls.log"); },
                                         [](const std::string& l) { return !l.empty(); }, std::chrono::seconds(30));
  EXPECT_EQ(log, "http://127.0.0.1:" + std::to_string(s.port()) + "\n");
  EXPECT_FALSE(fs::exists(s.fake_bin() / "browser-calls.log"));
}

}  // namespace
