#pragma once
// Lidless finger-joint box: five panel outlines (bottom and four sides) laid out in rows in
// one SVG file. Bad input is a ValueError with the user text, raised before any file exists.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/geometry.h"

namespace box_generator {

enum class EdgeKind { FLAT, TABS, SLOTS };

// "flat", "tabs", "slots"; a kind compares equal to its text.
std::string_view edge_kind_text(EdgeKind kind);
inline bool operator==(EdgeKind kind, std::string_view text) {
  return edge_kind_text(kind) == text;
}

struct EdgeJoint {
  EdgeKind kind = EdgeKind::FLAT;
  // Segments of the core length, alternating finger and gap (2n + 1 for n fingers).
  int64_t finger_count = 0;
  bool start_with_finger = true;
  bool relieve_start_corner = false;
  bool relieve_end_corner = false;
  double start_margin = 0.0;  // negative counts as 0
  double end_margin = 0.0;
  friend auto operator<=>(const EdgeJoint&, const EdgeJoint&) = default;
};

struct PanelSpec {
  std::string name;
  double width = 0.0;
  double height = 0.0;
  EdgeJoint top, right, bottom, left;
  friend auto operator<=>(const PanelSpec&, const PanelSpec&) = default;
};

// Upper limit on each finger count, so a box stays a bounded amount of work.
constexpr double kMaxFingers = 1000;

struct BoxSpec {
  double x = 0.0;  // width
  double y = 0.0;  // length
  double h = 0.0;  // height
  // Finger counts; the factory truncates them towards zero.
  double xn = 0.0;
  double yn = 0.0;
  double hn = 0.0;
  double t = 0.0;  // material thickness
  friend auto operator<=>(const BoxSpec&, const BoxSpec&) = default;

  void validate() const;
};

struct BBox {
  double min_x, min_y, max_x, max_y;
};

struct PanelOutline {
  std::string name;
  std::vector<Point> points;  // closed: the last point equals the first
  // Throws ValueError for an outline without points.
  BBox bbox() const;
};

class FingerJointPathBuilder {
 public:
  explicit FingerJointPathBuilder(double thickness) : thickness(thickness) {}
  PanelOutline build(const PanelSpec& panel) const;

  void _append_edge(std::vector<Point>& points, double length, Point tangent, Point outward,
                    const EdgeJoint& joint) const;
  static Point _advance(Point p, Point direction, double distance);
  static void _line_to(std::vector<Point>& points, Point p);

  double thickness;
};

class OpenBoxPanelFactory {
 public:
  // bottom, side_x_1, side_x_2, side_y_1, side_y_2; validates the BoxSpec first.
  static std::vector<PanelSpec> create(const BoxSpec& spec);
};

struct Placement {
  const PanelOutline* outline;
  double tx;
  double ty;
};

class SvgPanelExporter {
 public:
  // Non-finite distances are refused (ValueError).
  explicit SvgPanelExporter(double spacing = 8.0, double margin = 10.0);

  // (placements in outline order, (total width, total height))
  std::pair<std::vector<Placement>, Point> _layout(const std::vector<PanelOutline>& outlines) const;
  // Writes the file (creating missing parent folders) and returns the path.
  std::filesystem::path export_(const std::vector<PanelOutline>& outlines,
                                const std::filesystem::path& output_path) const;
  // The document text export_ writes.
  std::string render(const std::vector<PanelOutline>& outlines) const;

  double spacing;
  double margin;
};

// Generate a single SVG file with all open-box panel outlines.
std::filesystem::path generate_open_box_svg(const std::filesystem::path& output_path, double x,
                                            double y, double h, int64_t xn, int64_t yn,
                                            int64_t hn, double t, double spacing = 8.0,
                                            double margin = 10.0);

// ---- command line ----

struct CliOption {
  std::string flag;     // "--x"
  std::string metavar;  // "X"
  enum Type { Float, Integer, Text } type;
  bool required;
  std::string default_value;
  std::string help;
};

struct Parser {
  std::string prog;
  std::string description;
  std::vector<CliOption> options;
  std::string usage() const;
  std::string help() const;
};

Parser _build_parser();

// Runs the command line on the arguments after the program name; returns the exit status
// (0 written, 2 usage error, 1 generation failure).
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A path in pathlib's text form: repeated separators and "." segments dropped.
std::string display_path(const std::filesystem::path& p);

}  // namespace box_generator
