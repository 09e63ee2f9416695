#pragma once
// Geometry of the DXF layer: 3-D vectors, 4x4 matrices in the row-vector convention,
// paths of straight, quadratic and cubic segments, their flattening and bounding boxes,
// and the grouping of closed paths into outlines with holes.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/errors.h"
#include "common/geometry.h"

namespace dxf {

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
  Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
  double dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
  Vec3 cross(const Vec3& o) const {
    return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
  }
  double length() const;
  Vec3 normalized() const;
  bool isclose(const Vec3& o, double rel = 1e-9, double abs = 1e-12) const;
};

// Row-major 4x4 matrix; a point is a row vector (x, y, z, 1) multiplied from the left,
// so a point multiplied by A*B goes through A first and B after it.
class Matrix44 {
 public:
  Matrix44();  // identity
  static Matrix44 translate(double dx, double dy, double dz);
  static Matrix44 scale(double sx, double sy, double sz);
  static Matrix44 z_rotate(double angle_rad);
  static Matrix44 from_affine(const AffineMat& m);

  double get(int row, int col) const { return m_[row * 4 + col]; }
  void set(int row, int col, double v) { m_[row * 4 + col] = v; }
  Matrix44 operator*(const Matrix44& o) const;
  Vec3 transform(const Vec3& p) const;
  // The 2-D part (cells (0,0), (0,1), (1,0), (1,1), (3,0), (3,1)).
  AffineMat to_affine() const;
  friend bool operator==(const Matrix44&, const Matrix44&) = default;

 private:
  std::array<double, 16> m_;
};

// Flattening is bounded: one call produces at most kMaxFlattenPoints points, and while a
// FlattenBudget lives on this thread every call on it draws from that budget's total.
// Past either, TooManyPoints. A budget given a stop token also ends every flattening (and
// grouping) on its thread with cancel::Stopped once a stop is asked for.
constexpr std::size_t kMaxFlattenPoints = 2'000'000;
struct TooManyPoints : ValueError {
  using ValueError::ValueError;
};
class FlattenBudget {
 public:
  explicit FlattenBudget(std::size_t max_points = kMaxFlattenPoints);
  FlattenBudget(std::size_t max_points, cancel::Token stop);
  ~FlattenBudget();
  FlattenBudget(const FlattenBudget&) = delete;
  FlattenBudget& operator=(const FlattenBudget&) = delete;
  std::size_t used() const { return used_; }
  std::size_t left() const { return max_ - used_; }
  // Points a flattening call may still produce on this thread.
  static std::size_t available();
  // Takes n points from the current budget; TooManyPoints when it has fewer.
  static void charge(std::size_t n);
  // cancel::Stopped when the stop of a budget living on this thread was asked for.
  static void check_stop();

 private:
  FlattenBudget* outer_;
  std::size_t max_;
  std::size_t used_ = 0;
  std::optional<cancel::Token> stop_;
};

enum class SegKind { Line, Curve3, Curve4 };

struct Segment {
  SegKind kind = SegKind::Line;
  Vec3 end;
  Vec3 ctrl1;  // quadratic control point, or the cubic one next to the start
  Vec3 ctrl2;  // cubic control point next to the end
};

struct Box2 {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool has_data = false;
  void extend(double x, double y);
  void extend(const Box2& o);
};

class Path {
 public:
  Path() = default;
  explicit Path(const Vec3& start) : start_(start) {}

  const Vec3& start() const { return start_; }
  const Vec3& end() const { return segs_.empty() ? start_ : segs_.back().end; }
  const std::vector<Segment>& segments() const { return segs_; }
  size_t size() const { return segs_.size(); }
  bool has_curves() const;

  // Only on a path without segments: moves its start.
  void move_to(const Vec3& p) { start_ = p; }
  void line_to(const Vec3& p) { segs_.push_back({SegKind::Line, p, {}, {}}); }
  void curve3_to(const Vec3& p, const Vec3& ctrl) { segs_.push_back({SegKind::Curve3, p, ctrl, {}}); }
  void curve4_to(const Vec3& p, const Vec3& c1, const Vec3& c2) {
    segs_.push_back({SegKind::Curve4, p, c1, c2});
  }
  // Moves the end of the last segment (nothing without segments).
  void set_end(const Vec3& p) {
    if (!segs_.empty()) segs_.back().end = p;
  }
  // At least one segment and the end equals the start (rel 1e-9, abs 1e-12).
  bool is_closed() const;
  // Adds a line back to the start unless the path is closed.
  void close();

  Path transform(const Matrix44& m) const;
  Path transform(const AffineMat& m) const;

  // Vertices: the start, then the end of each line and points along each curve, each curve
  // cut into at least `segments` chords, subdivided until the chord midpoint lies within
  // `distance` of the curve point at the middle of the chord's parameter interval.
  std::vector<Vec3> flattening(double distance, int segments = 16) const;
  // At least the number of points flattening(distance, segments) gives, found from the
  // control points alone (nothing is evaluated or built): each curve's chords are bounded by
  // its largest second derivative, which fixes how deep any chord is split.
  std::size_t flattening_bound(double distance, int segments = 16) const;

  // Exact bounding box (curve extremes, not control points).
  Box2 bbox() const;

  // Free user data; the outline extraction keeps the layer here.
  std::optional<std::string> layer;

 private:
  Vec3 start_;
  std::vector<Segment> segs_;
};

// A unit circle around the origin of `count` cubic segments, starting at (1, 0),
// counter-clockwise in a y-up frame.
Path unit_circle(int count);

// Cubic Bezier approximation of an elliptical arc (centre, major axis vector, ratio of
// minor to major, parameters in radians, counter-clockwise from start to end), appended to
// `p` from its end; segments of at most 90 degrees. Points are in the ellipse's plane
// spanned by `major` and `minor_dir` (both 3-D). ValueError for a sweep that is not finite
// or of more than 16 turns.
void append_ellipse_arc(Path& p, const Vec3& center, const Vec3& major, const Vec3& minor,
                        double start_param, double end_param, bool connect_with_line);

// Groups closed paths into outlines with the closed paths directly inside them (holes);
// a path inside a hole starts a group of its own. Groups follow the order of their outer
// outline in the input; within a group the outer outline comes first.
std::vector<std::vector<Path>> group_paths(const std::vector<Path>& closed_paths);
// The same grouping as positions in `closed_paths`, copying no path.
std::vector<std::vector<std::size_t>> group_path_indices(const std::vector<const Path*>& closed_paths);
// The same for closed paths of lines given as their points (start, then each line's end).
std::vector<std::vector<std::size_t>> group_polyline_indices(const std::vector<const std::vector<Point>*>& closed);

}  // namespace dxf
