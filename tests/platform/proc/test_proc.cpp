// Child processes: status, capture, caps, time-out with the whole group killed, start errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "platform/proc/proc.h"

using namespace std::chrono_literals;

namespace {

// The script sees just these two environment entries, so $HOME expands to nothing and the first
// test reads "this:" on stderr. The 10 s limit turns a hung script into a failure.
proc::RunOptions sh(const std::string& script) {
  proc::RunOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  o.timeout = 10s;
  return o;
}

// A process that is gone or a zombie no longer runs.
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The line reads like "42 (sleep) S 1 ...". The name may itself hold spaces or brackets, so the
  // last ')' is taken: here index 9, with the state letter at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

}  // namespace

TEST(Proc, StatusStreamsEnvironmentFolderAndStdin) {
  auto o = sh("printf out; printf err >&2; echo \"$ONLY:$HOME\" >&2; pwd; cat; exit 7");
  o.cwd = "/tmp";
  auto r = proc::run(o);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "out/tmp\n");  // stdin is /dev/null: cat ends at once
  EXPECT_EQ(r.err, "errthis:\n");
}

TEST(Proc, SignalGivesMinusItsNumber) {
  EXPECT_EQ(proc::run(sh("kill -SEGV $$")).status, -SIGSEGV);
  EXPECT_EQ(proc::signal_name(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(proc::signal_name(SIGILL), "SIGILL");
}

TEST(Proc, OutputIsCappedButDrained) {
  auto o = sh("head -c 3000000 /dev/zero; head -c 5000 /dev/zero >&2");
  // The cap applies to each stream separately. Were reading to stop at 1000 bytes, head would
  // block on the full pipe until the time-out.
  o.max_output = 1000;
  auto r = proc::run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err.size(), 1000u);
}

TEST(Proc, TimeoutKillsTheWholeGroup) {
  char tmpl[] = "/tmp/tv-proc-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  // The pid goes to a file because a run that throws returns no output to read it from.
  auto o = sh(std::string("sleep 30 & echo $! > ") + tmpl + "; sleep 30");
  o.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(proc::run(o), proc::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  pid_t grandchild = 0;
  std::ifstream(tmpl) >> grandchild;
  ::unlink(tmpl);
  ASSERT_GT(grandchild, 0);
  // A killed process can linger in /proc for a moment, so it is polled up to 100 times, 10 ms
  // apart.
  for (int i = 0; i < 100 && running(grandchild); ++i) ::usleep(10000);
  EXPECT_FALSE(running(grandchild));
}

TEST(Proc, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  auto t0 = std::chrono::steady_clock::now();
  // The background sleep inherits both pipes, so waiting for their end of file would take 30 s.
  // The run has to end with the shell.
  auto r = proc::run(sh("sleep 30 & echo done"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Proc, StartFailuresNameTheCause) {
  proc::RunOptions o;
  o.argv = {"/nonexistent/prog"};
  try {
    proc::run(o);
    FAIL();
  } catch (const proc::SpawnError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/prog'");
  }
  // This program exists, so the failure below must come from the folder.
  o.argv = {"/bin/true"};
  o.cwd = "/nonexistent/dir";
  EXPECT_THROW(proc::run(o), proc::SpawnError);
}

TEST(Proc, WhichFindsExecutablesOnly) {
  EXPECT_EQ(proc::which("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(proc::which("passwd", "/etc"), std::nullopt);  // /etc/passwd is not executable
  EXPECT_EQ(proc::which("sh", ""), std::nullopt);
}
