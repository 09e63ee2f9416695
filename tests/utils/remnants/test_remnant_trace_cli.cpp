// The remnant-trace program: options, exit codes, printed summary.
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/remnants/markers/marker_profiles.h"
#include "utils/remnants/trace_fixtures.h"

using trace_fixtures::read_file;
using trace_fixtures::TempDir;

namespace {

// Result of one run of the program; code is -1 when the shell did not exit normally.
struct CliRun {
  int code;
  std::string out, err;
};

// Wraps a word in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the program through the shell and waits for it. Both streams go to files in the test's
// folder, which the next run overwrites, so their text is read into the result at once.
CliRun run(const TempDir& d, const std::vector<std::string>& args) {
  std::string cmd = quote(std::string(TV_BINARY_DIR) + "/bin/remnant-trace");
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " >" + quote(d / "stdout") + " 2>" + quote(d / "stderr");
  // std::system returns a wait status, not the exit code; WEXITSTATUS has a meaning only if
  // WIFEXITED holds.
  const int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(d / "stdout"), read_file(d / "stderr")};
}

// The mode comes first and the mask option with its value at positions 1 and 2; UsageErrorsExitTwo
// erases by these positions. The scale is text so that a test can pass something that is no
// number.
std::vector<std::string> mask_args(const TempDir& d, const std::string& scale) {
  return {"mask-to-svg", "--mask-image-path", d / "mask.png", "--out-svg", d / "o/all.svg",
          "--out-parts-dir", d / "o/parts", "--out-summary-json", d / "o/summary.json",
          "--out-debug-dir", d / "o/debug", "--min-area-px", "10", "--simplify-px", "2",
          "--keep-border-touching", "--border-margin-px", "2.7", "--mask-mm-per-px", scale,
          "--marker-profile", "auto", "--preserve-holes"};
}

}  // namespace

TEST(RemnantTraceCli, MaskToSvgPrintsTheSummaryItWrote) {
  TempDir d;
  cv::Mat m(80, 100, CV_8UC1, cv::Scalar(0));
  cv::rectangle(m, cv::Rect(10, 10, 40, 30), cv::Scalar(255), -1);
  cv::imwrite(d / "mask.png", m);
  const CliRun r = run(d, mask_args(d, "0.5"));
  ASSERT_EQ(r.code, 0) << r.err;
  // The program prints the same text as the file, with one newline added.
  EXPECT_EQ(r.out, read_file(d / "o/summary.json") + "\n");
  EXPECT_NE(r.out.find("\"detected_count\": 1"), std::string::npos);
  EXPECT_NE(r.out.find("\"border_margin_px\": 2,"), std::string::npos);  // truncated
  EXPECT_NE(r.out.find("\"min_area_px\": 10.0,"), std::string::npos);   // a double
  EXPECT_TRUE(r.err.empty());
}

TEST(RemnantTraceCli, FailuresPrintTheMessageAloneAndExitOne) {
  TempDir d;
  cv::imwrite(d / "mask.png", cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)));
  // These parse as numbers, so they pass the option parser and fail the later range check with
  // code 1; a text such as half ends with code 2 instead.
  for (const char* scale : {"0", "nan", "-inf"}) {
    const CliRun r = run(d, mask_args(d, scale));
    EXPECT_EQ(r.code, 1) << scale;
    EXPECT_EQ(r.err, "mask-mm-per-px must be > 0\n") << scale;
    EXPECT_TRUE(r.out.empty());
  }
  auto args = mask_args(d, "1");
  // The scale of 1 is valid here, which leaves the absent scale image as the cause.
  args.push_back("--mask-auto-scale");
  const CliRun r = run(d, args);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "--scale-image is required with --mask-auto-scale\n");
  EXPECT_FALSE(std::filesystem::exists(d / "o"));
}

TEST(RemnantTraceCli, UsageErrorsExitTwo) {
  TempDir d;
  auto missing = mask_args(d, "0.5");
  // Removes the option together with its value, so no stray word remains to cause a different
  // error.
  missing.erase(missing.begin() + 1, missing.begin() + 3);  // no --mask-image-path
  auto bad_number = mask_args(d, "half");
  auto unknown = mask_args(d, "0.5");
  unknown.push_back("--colour");
  // In order: no mode, an unknown mode, a required option left out, a text for a number, an
  // unknown option, and an option without its value.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"trace"}, missing,
                           bad_number, unknown, std::vector<std::string>{"photo", "--px-per-mm"}}) {
    const CliRun r = run(d, args);
    // back() on an empty vector is undefined, hence the test for the run without arguments.
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args.back());
    EXPECT_NE(r.err.find("usage: remnant-trace"), std::string::npos);
  }
}

TEST(RemnantTraceCli, PhotoModeKeepsTheWrittenNumberKinds) {
  TempDir d;
  fixtures::PhotoOptions o;
  o.width_px = 1200;
  o.height_px = 1200;
  o.background = cv::Scalar(226, 228, 230);
  const cv::Mat h = fixtures::top_view(600, 600, o);
  fixtures::BedPhoto p = fixtures::render(600, 600, fixtures::board(275, 275, {51, 52, 53, 54}, 50, 17, 3), h, o);
  // In the card frame this is the box (80, -100) to (230, 20), since the card starts at bed (275,
  // 275).
  trace_fixtures::paint_mm(p, trace_fixtures::rect_mm(355, 175, 505, 295), cv::Scalar(50, 70, 110));
  cv::imwrite(d / "bed.png", p.image);
  std::ofstream(d / "meta.json") << remnants::build_metadata_from_profile("size50").dump();
  std::vector<std::string> args{
      "photo", "--image-path", d / "bed.png", "--marker-metadata-path", d / "meta.json",
      "--out-svg", d / "o/all.svg", "--out-parts-dir", d / "o/parts", "--out-summary-json",
      d / "o/summary.json", "--out-debug-dir", d / "o/debug", "--px-per-mm", "6",
      "--scan-margin-mm", "250.0", "--min-area-mm2", "400", "--simplify-mm", "0.5",
      "--blur-ksize", "3", "--morph-size", "3", "--adaptive-block-size", "11", "--adaptive-c", "8",
      "--invert-threshold", "--reject-border-touching", "--border-margin-px", "2",
      "--min-minor-axis-mm", "5", "--min-solidity", "0.5", "--min-compactness", "0",
      "--max-area-ratio", "0.9", "--reference-zone-pad-mm", "10", "--fill-closed-regions",
      "--edge-dilate-px", "2"};
  const CliRun r = run(d, args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, read_file(d / "o/summary.json") + "\n");
  // The density was typed as 6 and the margin as 250.0; each must come back in the kind it was
  // typed.
  EXPECT_NE(r.out.find("\"px_per_mm\": 6,"), std::string::npos);
  EXPECT_NE(r.out.find("\"scan_margin_mm\": 250.0,"), std::string::npos);
  EXPECT_NE(r.out.find("\"detected_count\": 1,"), std::string::npos);
  // The rest of the command line has just succeeded, so only the calibration file can make this
  // run fail.
  args.insert(args.end(), {"--camera-calibration", d / "missing.json"});
  const CliRun missing = run(d, args);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "Could not read camera calibration: " + (d / "missing.json") + "\n");
}
