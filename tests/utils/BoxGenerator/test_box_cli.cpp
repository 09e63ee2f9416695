// The box-generator command line: options, help, usage errors and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/BoxGenerator/BoxGenerator.h"

namespace fs = std::filesystem;

namespace {

struct CliRun {
  int status;
  std::string out, err;
};

// Runs the command line inside the test process with string streams for its two outputs. `args`
// holds the options only, without a program name in front.
CliRun run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = box_generator::main(args, out, err);
  return {status, out.str(), err.str()};
}

// A complete valid call, so a test that adds one bad option sees that option's error and not the
// one for missing arguments.
const std::vector<std::string> kRequired = {"--x", "100", "--y", "50", "--h", "40", "--xn",
                                            "2", "--yn", "1", "--hn", "1", "--t", "3"};

// Appends to the valid call, and the last value of a repeated option counts: with({"--x", "-5"})
// carries both --x 100 and --x -5 and is refused for the -5.
std::vector<std::string> with(std::vector<std::string> more) {
  std::vector<std::string> a = kRequired;
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Compared byte for byte: it opens the help on standard output and each usage error on standard
// error.
const char* kUsage =
    "usage: box-generator [-h] --x X --y Y --h H --xn XN --yn YN --hn HN --t T\n"
    "                     [--spacing SPACING] [--margin MARGIN] [--output OUTPUT]\n";

// Gives each test its own empty working folder, because the default output path is relative. The
// working folder belongs to the whole process, so these tests cannot share a process with others
// running at the same time.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("box_cli_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, which would upset the checks
    // that nothing was written.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Go back before deleting, so that the process is not left standing in a removed folder.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_;
};

}  // namespace

TEST_F(Cli, RequiredOptionsWriteTheDefaultPath) {
  const CliRun r = run(kRequired);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "SVG generated: storage/tmp/open_box.svg\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(dir_ / "storage" / "tmp" / "open_box.svg"));
}

TEST_F(Cli, OutputSpacingAndNormalisedPath) {
  // Covers the joined --output=VALUE form beside the separate one, and a margin in exponent form:
  // 1e1 is read as 10.
  const CliRun r = run(with({"--output=out//a/./box.svg", "--spacing", "10", "--margin", "1e1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "SVG generated: out/a/box.svg\n");
  std::ifstream f(dir_ / "out" / "a" / "box.svg");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_THAT(ss.str(), testing::HasSubstr("width=\"242.000mm\""));
  EXPECT_EQ(box_generator::display_path("storage//tmp/./open_box.svg"), "storage/tmp/open_box.svg");
  // Empty and "." parts and the trailing slash go, but ".." stays: dropping "a/.." could name
  // another place if a were a symbolic link.
  EXPECT_EQ(box_generator::display_path("./a/../b/"), "a/../b");
  EXPECT_EQ(box_generator::display_path("/x//y"), "/x/y");
  EXPECT_EQ(box_generator::display_path("."), ".");
}

TEST_F(Cli, Help) {
  for (const char* flag : {"-h", "--help"}) {
    // Help is given alone, so it must win over the check for required arguments.
    const CliRun r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kUsage) +
                         "\nGenerate open finger-joint box outlines (single SVG).\n\n"
                         "options:\n"
                         "  -h, --help         show this help message and exit\n"
                         "  --x X              Box width in mm\n"
                         "  --y Y              Box length in mm\n"
                         "  --h H              Box height in mm\n"
                         "  --xn XN            Finger count on x edges\n"
                         "  --yn YN            Finger count on y edges\n"
                         "  --hn HN            Finger count on h edges\n"
                         "  --t T              Material thickness in mm\n"
                         "  --spacing SPACING  Part spacing in SVG (mm)\n"
                         "  --margin MARGIN    Document margin in SVG (mm)\n"
                         "  --output OUTPUT    Output SVG path\n");
  }
}

TEST_F(Cli, UsageErrorsExitWithTwo) {
  // Missing arguments are listed in the order of the usage text, whatever was given. In {"--x",
  // "--y", "1"} the word after --x is itself an option, so --x is left without a value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "the following arguments are required: --x, --y, --h, --xn, --yn, --hn, --t"},
      {{"--x", "1", "--t", "2"}, "the following arguments are required: --y, --h, --xn, --yn, --hn"},
      {with({"--xn", "3.0"}), "argument --xn: invalid int value: '3.0'"},
      {with({"--x", "abc"}), "argument --x: invalid float value: 'abc'"},
      {with({"--x"}), "argument --x: expected one argument"},
      {with({"--x", "--y", "1"}), "argument --x: expected one argument"},
      {with({"--depth", "3"}), "unrecognized arguments: --depth 3"},
      {with({"extra"}), "unrecognized arguments: extra"},
  };
  for (const auto& [args, msg] : cases) {
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 2) << msg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kUsage) + "box-generator: error: " + msg + "\n");
  }
  // One check after the loop covers all cases, since they share the working folder.
  EXPECT_FALSE(fs::exists(dir_ / "storage"));
}

// These values parse but the generator refuses them: the status is 1 instead of 2, and the message
// comes without the usage text.
TEST_F(Cli, GenerationErrorsWriteNothing) {
  CliRun r = run(with({"--x", "-5"}));  // a negative number is a value, not an option
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "box-generator: error: x, y, h must be > 0\n");
  // "nan" is accepted as a float by the parser, so the refusal has to come from the range check on
  // t.
  r = run(with({"--t", "nan"}));
  EXPECT_EQ(r.err, "box-generator: error: t (material thickness) must be > 0\n");
  r = run(with({"--hn", "0"}));
  EXPECT_EQ(r.err, "box-generator: error: xn, yn, hn must be >= 1\n");
  EXPECT_FALSE(fs::exists(dir_ / "storage"));
}

// Runs the real executable through a shell, to check that the status and output of the in-process
// calls also come out of the program.
TEST_F(Cli, BuiltProgram) {
  const std::string exe = std::string(TV_BINARY_DIR) + "/bin/box-generator";
  auto shell = [&](const std::string& args, std::string& out) {
    std::array<char, 512> buf{};
    // Standard error is discarded, so `out` holds standard output only. The child inherits the
    // fixture's working folder, which is why b.svg is looked for in dir_.
    FILE* p = popen((exe + " " + args + " 2>/dev/null").c_str(), "r");
    out.clear();
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    // pclose returns a wait status, not the exit code; WEXITSTATUS takes the code out of it.
    return WEXITSTATUS(pclose(p));
  };
  std::string out;
  EXPECT_EQ(shell("", out), 2);
  EXPECT_EQ(shell("--help", out), 0);
  EXPECT_EQ(out.rfind(kUsage, 0), 0u);
  EXPECT_EQ(shell("--x 100 --y 50 --h 40 --xn 2 --yn 1 --hn 1 --t 3 --output b.svg", out), 0);
  EXPECT_EQ(out, "SVG generated: b.svg\n");
  EXPECT_TRUE(fs::exists(dir_ / "b.svg"));
  EXPECT_EQ(shell("--x 0 --y 50 --h 40 --xn 2 --yn 1 --hn 1 --t 3", out), 1);
}
