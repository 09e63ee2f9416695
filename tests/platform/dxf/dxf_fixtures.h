/*
 * Builds DXF text for tests and puts it on disk. The entity helpers return code and value pairs,
 * drawing() joins them into sections through tags(), and TempDxf keeps the text in a temporary
 * file for as long as the object lives. ezdxf_audit() then lets an independent reader judge a file
 * by its path.
 */
#pragma once
// Small DXF drawings written by tests: entities as (code, value) lists.
#include <array>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dxf_fixture {

using Pairs = std::vector<std::pair<int, std::string>>;

// 17 significant digits bring back the same double when read: 0.1 is written as
// 0.10000000000000001.
inline std::string v(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

inline std::string tags(const Pairs& p) {
  std::string out;
  for (const auto& [c, val] : p) out += std::to_string(c) + "\n" + val + "\n";
  return out;
}

inline Pairs line(double x0, double y0, double x1, double y1, const std::string& layer = "0") {
  return {{0, "LINE"}, {8, layer}, {10, v(x0)}, {20, v(y0)}, {30, "0"}, {11, v(x1)}, {21, v(y1)}, {31, "0"}};
}

inline Pairs circle(double cx, double cy, double r, const std::string& layer = "0") {
  return {{0, "CIRCLE"}, {8, layer}, {10, v(cx)}, {20, v(cy)}, {30, "0"}, {40, v(r)}};
}

// Angles are in degrees and run counter-clockwise from a0 to a1, so 270 to 90 is the right half,
// through 0.
inline Pairs arc(double cx, double cy, double r, double a0, double a1, const std::string& layer = "0") {
  return {{0, "ARC"}, {8, layer}, {10, v(cx)}, {20, v(cy)}, {40, v(r)}, {50, v(a0)}, {51, v(a1)}};
}

// Closed when `closed`; each vertex (x, y, bulge).
inline Pairs lwpolyline(const std::vector<std::array<double, 3>>& vs, bool closed, const std::string& layer = "0") {
  Pairs p{{0, "LWPOLYLINE"}, {8, layer}, {90, std::to_string(vs.size())}, {70, closed ? "1" : "0"}};
  for (const auto& x : vs) {
    p.push_back({10, v(x[0])});
    p.push_back({20, v(x[1])});
    // A bulge belongs to the vertex just written and bends the segment that starts there; 1 is a
    // half circle. Left out, it means a straight segment.
    if (x[2] != 0) p.push_back({42, v(x[2])});
  }
  return p;
}

// The closed flag supplies the fourth side, so the first corner is not repeated.
inline Pairs rect(double x, double y, double w, double h, const std::string& layer = "0") {
  return lwpolyline({{x, y, 0}, {x + w, y, 0}, {x + w, y + h, 0}, {x, y + h, 0}}, true, layer);
}

// A drawing of the given entities; `insunits` adds the header variable when >= 0.
inline std::string drawing(const std::vector<Pairs>& entities, int insunits = -1) {
  std::string out;
  if (insunits >= 0) out += tags({{0, "SECTION"}, {2, "HEADER"}, {9, "$INSUNITS"}, {70, std::to_string(insunits)}, {0, "ENDSEC"}});
  out += tags({{0, "SECTION"}, {2, "ENTITIES"}});
  for (const auto& e : entities) out += tags(e);
  out += tags({{0, "ENDSEC"}, {0, "EOF"}});
  return out;
}

struct TempDxf {
  std::filesystem::path path;
  explicit TempDxf(const std::string& text, const std::string& ext = ".dxf") {
    static int counter = 0;
    // The process id separates test programs running at once, the counter separates files within
    // one.
    path = std::filesystem::temp_directory_path() /
           ("dxf_fixture_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ext);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a test opens it.
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TempDxf() { std::filesystem::remove(path); }
  std::string str() const { return path.string(); }
};

// Runs ezdxf's audit on a DXF file; returns "" when it reports no error, else its report.
inline std::string ezdxf_audit(const std::string& file) {
  std::string cmd =
      "/usr/bin/python3 -c \"import sys, ezdxf; d = ezdxf.readfile(sys.argv[1]); a = d.audit(); "
      "print('ERRORS' if a.has_errors else 'OK', len(a.errors)); [print(e.message) for e in a.errors]\" '" +
      file + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot run python3";
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  // Success needs both a zero exit code and an error count of 0 at the start of the output.
  if (rc == 0 && out.rfind("OK 0", 0) == 0) return "";
  // A failure without output still gets a text, since "" is kept for success.
  return out.empty() ? "audit failed" : out;
}

}  // namespace dxf_fixture
