// The conversion run: messages of every failure, the SIGILL fallback, the child's
// environment and folder, the interpreter's mode and stale output.
#include <sys/stat.h>

#include <future>
#include <thread>

#include "support/wait.h"
#include "utils/step_plugin/fixture.h"
#include "utils/step_plugin/internal.h"

using namespace step_plugin;

namespace {

// Adds an input file and an output path to the plug-in folders. The output's parent folder is
// deliberately not created: the conversion has to make it, and its absence shows that nothing was
// started.
class Convert : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    step_ = root_ / "in" / "part.step";
    write(step_, "ISO-10303-21;");
    out_ = root_ / "out" / "part.dxf";
    ::setenv("PATH", "/usr/bin:/bin", 1);
  }
  // An empty string means success. Other exception types, such as a stop, are not caught and would
  // fail the test.
  std::string convert_error() {
    try {
      convert_step_to_dxf(step_.string(), out_.string());
    } catch (const StepPluginError& e) {
      return e.what();
    }
    return "";
  }
  // A "python3" for the fallback, first on PATH: a shell script that runs the converter
  // with `body` before it.
  void fallback_python(const std::string& body) {
    write(root_ / "sysbin" / "python3", "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    ::setenv("PATH", ((root_ / "sysbin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // Parses the dump that the fake converter leaves beside the output. Splitting at the first '='
  // keeps values that contain one whole; without a dump the map is empty.
  std::map<std::string, std::string> child_env() {
    std::map<std::string, std::string> env;
    std::istringstream in(read(out_.string() + ".env"));
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
  }
  fs::path step_, out_;
};

}  // namespace

TEST_F(Convert, NotInstalledStartsNothing) {
  EXPECT_EQ(convert_error(), "STEP plugin is not installed. Install it in Settings > Plugins.");
  EXPECT_FALSE(fs::exists(out_.parent_path()));
}

TEST_F(Convert, SuccessLeavesTheDxf) {
  place_plugin({});
  EXPECT_EQ(convert_error(), "");
  EXPECT_NE(read(out_).find("LWPOLYLINE"), std::string::npos);
}

TEST_F(Convert, FailureMessages) {
  // The cases fix which detail wins: trimmed error output first, then trimmed standard output,
  // then the signal or exit code. Exit code 0 without a drawing is a failure as well.
  struct Case {
    fakes::ConverterScript c;
    std::string message;
  } cases[] = {
      {{.write_dxf = false, .exit_code = 2}, "STEP conversion failed: exit code 2"},
      {{.write_dxf = false, .exit_code = 3, .out_text = "other", .err_text = "  bad face  \n"},
       "STEP conversion failed: bad face"},
      {{.write_dxf = false, .exit_code = 4, .out_text = " only out "}, "STEP conversion failed: only out"},
      {{.write_dxf = false, .signal = "SEGV"}, "STEP conversion failed: converter terminated by signal 11 (SIGSEGV)"},
      {{.write_dxf = false, .exit_code = 0}, "STEP conversion failed: no DXF output produced."},
  };
  for (const auto& c : cases) {
    place_plugin(c.c);
    EXPECT_EQ(convert_error(), c.message);
  }
}

TEST_F(Convert, EmptyAndStaleOutputAreNoOutput) {
  place_plugin({.write_dxf = false});
  write(out_, "");
  EXPECT_EQ(convert_error(), "STEP conversion failed: no DXF output produced.");
  // The converter writes nothing here, so a check for a non-empty file alone would report the old
  // drawing as this run's result.
  write(out_, "stale drawing from an earlier run");
  EXPECT_EQ(convert_error(), "STEP conversion failed: no DXF output produced.");
}

TEST_F(Convert, SigillWithoutSystemPython) {
  ::setenv("PATH", (root_ / "empty").c_str(), 1);
  place_plugin({.write_dxf = false, .signal = "ILL"});
  EXPECT_EQ(convert_error(),
            "STEP conversion failed: converter terminated by signal 4 (SIGILL). Linux runtime/library incompatibility "
            "detected (possible AppImage/lib mismatch or unsupported CPU instructions).");
  // The converter's own error text takes precedence over the general SIGILL explanation.
  place_plugin({.write_dxf = false, .err_text = "Illegal instruction at 0x1", .signal = "ILL"});
  EXPECT_EQ(convert_error(), "STEP conversion failed: Illegal instruction at 0x1");
}

TEST_F(Convert, SigillFallbackToSystemPython) {
  // The fallback runs the same script under another interpreter; the script tells them apart
  // by PYTHONPATH, which only the fallback gets.
  fs::path rt = place_plugin({.write_dxf = false, .out_text = "first run", .signal = "ILL"});
  // The fallback interpreter needs the packages bundled with the runtime, so this folder is
  // expected in its PYTHONPATH.
  fs::create_directories(rt / "lib" / "python3.11" / "site-packages");
  fallback_python("echo \"$PYTHONPATH\" > \"$3.pythonpath\"; printf 'x' > \"$3\"; exit 0");
  EXPECT_EQ(convert_error(), "");
  EXPECT_EQ(read(out_.string() + ".pythonpath"), (rt / "lib/python3.11/site-packages").string() + "\n");

  // This fallback exits with 0 but writes no drawing, so it counts as failed, and the message
  // names both runs.
  fallback_python("echo \"[$PYTHONPATH]\" > \"$3.pythonpath\"; exit 0");
  fs::remove_all(rt / "lib" / "python3.11");
  EXPECT_EQ(convert_error(),
            "STEP conversion failed: embedded runtime terminated by signal 4 (SIGILL); system python fallback also "
            "failed: exit code 0");
  EXPECT_EQ(read(out_.string() + ".pythonpath"), "[]\n");  // no package folders: no PYTHONPATH

  fallback_python("echo '  no module named OCC ' >&2; exit 1");
  EXPECT_EQ(convert_error(),
            "STEP conversion failed: embedded runtime terminated by signal 4 (SIGILL); system python fallback also "
            "failed: no module named OCC");
}

// The converter would sleep for 30 s, so returning within 5 s shows that the 400 ms limit ended
// it. Its grandchild must go too, which killing the direct child alone would not achieve.
TEST_F(Convert, TimeoutEndsTheGrandchildToo) {
  Timings t;
  t.converter_timeout = std::chrono::milliseconds(400);
  set_timings_for_tests(t);
  place_plugin({.sleep_s = 30, .grandchild = true});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(convert_error(), "STEP conversion failed: converter timed out.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  pid_t pid = std::atoi(read(out_.string() + ".grandchild").c_str());
  // A missing pid file gives 0, and without this stop the unreadable /proc entry would pass for a
  // finished process.
  ASSERT_GT(pid, 0);
  bool alive = true;
  for (int i = 0; i < 100 && alive; ++i) {
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    // In "123 (sh) Z 1" the state is two characters after the closing parenthesis. rfind is needed
    // because the command name may itself contain one. A zombie counts as ended, since it only
    // waits to be reaped.
    alive = !stat.empty() && stat[stat.rfind(')') + 2] != 'Z';
    if (alive) ::usleep(10000);
  }
  EXPECT_FALSE(alive);
}

// A stop request (the client left) kills the converter with its group and leaves no output;
// a conversion still waiting for another operation gives up its wait.
TEST_F(Convert, StopEndsTheRunAndItsWait) {
  // The partial drawing gives the stop something to clean up, so the later check that no output
  // exists has a meaning.
  place_plugin({.sleep_s = 30, .grandchild = true, .partial_dxf = true});
  const fs::path marker = out_.string() + ".grandchild";
  cancel::Source client;
  std::thread leave([&] {
    // Waits until the grandchild's pid has been written, not just until the file exists, so that
    // the stop hits a running process group and the pid can be read afterwards.
    testkit::wait_for([&] { return fs::exists(marker) && fs::file_size(marker) > 0; });
    client.request_stop();
  });
  EXPECT_THROW(convert_step_to_dxf(step_.string(), out_.string(), client.token()), cancel::Stopped);
  leave.join();
  EXPECT_FALSE(fs::exists(out_));
  pid_t pid = std::atoi(read(marker).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testkit::wait_for([&] {
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat[stat.rfind(')') + 2] == 'Z';
  }));

  // This thread keeps the lock until the test ends, so the conversion runs on another one and can
  // only leave by noticing its stop request. get() passes its exception on to this thread.
  std::unique_lock busy(detail::operation_lock());  // an install in progress
  cancel::Source gone;
  gone.request_stop();
  auto waiting = std::async(std::launch::async, [&] {
    convert_step_to_dxf(step_.string(), out_.string(), gone.token());
  });
  EXPECT_THROW(waiting.get(), cancel::Stopped);
}

TEST_F(Convert, ChildEnvironmentAndFolder) {
  ::setenv("PYTHONPATH", "/srv/py", 1);
  ::setenv("VIRTUAL_ENV", "/srv/venv", 1);
  ::setenv("LD_LIBRARY_PATH", "/srv/lib", 1);
  ::setenv("TAVOLIN_CAMERA_API_KEY", "secret-key", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  fs::path rt = place_plugin({.dump_env = true});
  // With no library folder in the runtime, LD_LIBRARY_PATH must be absent altogether, and the
  // inherited value must not show through.
  fs::remove_all(rt / "lib");
  EXPECT_EQ(convert_error(), "");
  auto env = child_env();
  EXPECT_EQ(env.count("PYTHONPATH") + env.count("VIRTUAL_ENV") + env.count("LD_LIBRARY_PATH"), 0u);
  // The API key set above must not reach the converter, while the locale and PATH do.
  EXPECT_EQ(env.count("TAVOLIN_CAMERA_API_KEY"), 0u);
  EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
  EXPECT_EQ(env["LC_ALL"], "C.UTF-8");
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  // The child runs inside the runtime folder, whatever the caller's own folder is.
  EXPECT_EQ(read(out_.string() + ".cwd"), rt.string() + "\n");
}

TEST_F(Convert, LibraryPathOrder) {
  ::setenv("LD_LIBRARY_PATH", "/srv/lib", 1);
  fs::path rt = place_plugin({.dump_env = true});
  fs::remove_all(rt / "lib");
  fs::create_directories(rt / "usr" / "lib");
  fs::create_directories(rt / "lib64");
  EXPECT_EQ(convert_error(), "");
  // Only folders that exist are listed, lib64 before usr/lib, and the caller's /srv/lib is
  // replaced, not appended.
  EXPECT_EQ(child_env()["LD_LIBRARY_PATH"], (rt / "lib64").string() + ":" + (rt / "usr/lib").string());
}

TEST_F(Convert, InterpreterWithoutExecuteBitIsFixed) {
  fs::path rt = place_plugin({}, "1.0", fs::perms(0644));
  EXPECT_EQ(convert_error(), "");
  struct stat st {};
  ::stat((rt / "bin/python3").c_str(), &st);
  // The mask drops the file type bits, leaving only the permissions. 0644 is raised to 0755,
  // whereas 0744 below already lets the owner execute and stays as it is.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  fs::permissions(rt / "bin/python3", fs::perms(0744));
  EXPECT_EQ(convert_error(), "");
  ::stat((rt / "bin/python3").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
}

TEST_F(Convert, RelativePathsAreResolvedBeforeTheRun) {
  place_plugin({.dump_env = true});
  fs::path cwd = fs::current_path();
  // The child works in the runtime folder, where "in/part.step" would not be found, so both paths
  // must be made absolute against the caller's folder first.
  fs::current_path(root_);
  convert_step_to_dxf("in/part.step", "out/part.dxf");
  // The working folder belongs to the whole process, and the fixture is about to delete root_.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::file_size(out_) > 0);
}
