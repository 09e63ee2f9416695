// The grblHAL driver's pure text rules: acknowledgement limits, program lines, the Ortur
// cleaning and both listing dialects.
#include <gtest/gtest.h>

#include <tuple>

#include "views/CutNetworkView/grblhal_driver.h"

using views::CutNetworkView::GrblHALDriver;
using views::CutNetworkView::SdFileEntry;

TEST(GrblHALText, AckTimeoutTable) {
  const std::pair<const char*, double> cases[] = {
      {"", 60.0},          {"G1 X10 Y10", 60.0}, {"m5", 300.0},        {" M3 S1000 ", 300.0},
      {"M30", 300.0},      {"G4 P5", 60.0},      {"G4 P45", 75.0},     {"g4 p100", 130.0},
      {"G04 P1000", 900.0}, {"G4 P-100", 60.0},  {"G4 P.5", 60.0},     {"G4P10", 300.0},
      {"G4 S5", 300.0},    {"G40", 300.0},       {"N10 G4 P100", 130.0}, {"G4 P120", 150.0},
      {"G90 G4 P40", 70.0}, {"M5 G4 P40", 300.0}, {"N5 G40 P9", 60.0},
  };
  for (const auto& [line, limit] : cases) EXPECT_DOUBLE_EQ(GrblHALDriver::_ack_timeout_for_line(line), limit) << line;
}

// Dwells and lines a healthy controller may answer late while it reports Idle: words are
// found wherever they stand, comments are no words.
TEST(GrblHALText, DwellsAndLinesHeldInIdle) {
  const std::tuple<const char*, double, bool> cases[] = {
      {"G4 P40", 40.0, true},         {"N120 G4 P40", 40.0, true},   {"G90 G4 P2.5", 2.5, true},
      {"g4p10", 10.0, true},          {"G40 P5", 0.0, false},        {"G1 X4 (G4 P9)", 0.0, false},
      {"G1 X1 ; G4 P9", 0.0, false},  {"M5", 0.0, true},             {"N7 M3 S1000", 0.0, true},
      {"M30", 0.0, false},            {"M66 P1 L3", 0.0, true},      {"G1 X10 Y10 F500", 0.0, false},
      {"G1 M4", 0.0, true},           {"G0 X1.4", 0.0, false},
  };
  for (const auto& [line, dwell, held] : cases) {
    EXPECT_DOUBLE_EQ(GrblHALDriver::_dwell_seconds(line), dwell) << line;
    EXPECT_EQ(GrblHALDriver::_may_answer_late_in_idle(line), held) << line;
  }
}

TEST(GrblHALText, ProgramLinesDropCommentsAndBlanks) {
  EXPECT_EQ(GrblHALDriver::_program_lines("G21\r\n; header\n\n  (note)\nG1 X5 ; move"),
            (std::vector<std::string>{"G21", "G1 X5 ; move"}));
  // The controller ends a line at CR as at LF.
  EXPECT_EQ(GrblHALDriver::_program_lines("G0\rG1\r\r\nG2\n\rG3\r"), (std::vector<std::string>{"G0", "G1", "G2", "G3"}));
  EXPECT_TRUE(GrblHALDriver::_program_lines("").empty());
}

// A line longer than the controller's line buffer, counted as GRBL keeps it (no white space,
// no comments), is refused by its number in the program (CR LF one line end); comment lines
// are never sent. On the Ortur road the card gets the cleaned line.
TEST(GrblHALText, LongLineRefusal) {
  const std::string fits = "G1 X" + std::string(253, '1');  // 256 kept
  const std::string over = "G1 X" + std::string(254, '1');  // 257 kept
  const std::string spaced = "G1 " + std::string(253, '1') + std::string(300, ' ') + "X";  // 256 kept
  const std::string commented = "G1 X1 (" + std::string(400, 'c') + ") ; " + std::string(400, 'd');
  const std::string refused = "Line 3 is too long for the controller: 257 characters without spaces and comments, "
                              "at most 256 fit its line buffer";
  const std::tuple<std::string, bool, std::optional<std::string>> cases[] = {
      {"G0\n" + fits + "\n", false, std::nullopt},
      {"G0\r\n\r" + over, false, refused},
      {"G0\r\n\n" + over + "\r\n", true, refused},
      {spaced + "\n" + commented, false, std::nullopt},
      {spaced + "\n" + commented, true, std::nullopt},
      {"G0\n;" + over, false, std::nullopt},
      {"G0\n\n(" + over + ")", true, std::nullopt},
      {"G0\n\n" + over + "\xC3\xA9", false, "Line 3 is too long for the controller: 259 characters without spaces "
                                          "and comments, at most 256 fit its line buffer"},
      {"G0\n\n" + over.substr(0, 200) + "\xC3\xA9" + over.substr(200), true, refused},  // the card gets no non-ASCII byte
  };
  for (const auto& [program, ortur, want] : cases)
    EXPECT_EQ(GrblHALDriver::_long_line_error(program, ortur), want) << program.substr(0, 40) << (ortur ? " (ortur)" : "");
}

TEST(GrblHALText, OrturCleaning) {
  const std::pair<std::string, std::string> cases[] = {
      {"; only a comment\n(only a comment)\nG1 X1 ; move\n", "G1 X1\n"},
      {"G0 (a (b) c) X1", "G0  c) X1\n"},
      {"G1 X\xC3\xA9" "5", "G1 X5\n"},
      {"\xC3\xA9\xC3\xA9\nG0", "G0\n"},
      {"G0\rG1\r\nG2\x0bG3", "G0\nG1\nG2\nG3\n"},
      {"G1 (unclosed", "G1 (unclosed\n"},
      {"\tG1\tX1\t", "G1X1\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GrblHALDriver::_sanitize_ortur_sd_gcode(in), out) << in;
}

TEST(GrblHALText, ListingLinesInBothDialects) {
  struct Case {
    const char* line;
    bool ortur;
    std::optional<Json> want;
  };
  auto f = [](const char* n, int64_t s, const char* type = "file") {
    return std::optional<Json>(SdFileEntry{n, s, type, std::string("/") + n}.to_json());
  };
  const Case cases[] = {
      {"[FILE:/job.nc|SIZE:1234]", false, f("job.nc", 1234)},
      {"[FILE:/models|DIR]", false, f("models", 0, "dir")},
      {"[FILE:a.nc|size: 77]", false, f("a.nc", 77)},
      {"[FILE:a.nc|SIZE:abc]", false, f("a.nc", 0)},
      {"[FILE:a.nc:77]", false, f("a.nc:77", 0)},
      {"[FILE:b.nc|SIZE:5", false, f("b.nc", 5)},
      {"[FILE:/a.nc:77]", true, f("a.nc", 77)},
      {"[FILE:a.nc|size: 88]", true, f("a.nc", 88)},
      {"[FILE:a.nc]", true, f("a.nc", 0)},
      {"[FILE:x|DIR]", true, f("x|DIR", 0)},
      {"[DIR:/sub]", false, f("sub", 0, "dir")},
      {"[DIR:/sub]", true, f("sub", 0, "dir")},
      {"[DIR:]", false, std::nullopt},
      {"[FILE:]", true, std::nullopt},
      {"[FILE://]", false, std::nullopt},
      {"<Idle>", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = GrblHALDriver::_parse_listing_line(c.line, c.ortur);
    auto got = e ? std::optional<Json>(e->to_json()) : std::nullopt;
    EXPECT_EQ(got, c.want) << c.line << (c.ortur ? " (ortur)" : "");
  }
}
