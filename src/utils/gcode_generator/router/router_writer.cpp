/*
 * Writes moves as program text into one growing string. Each move projects its target, compares it
 * with the remembered machine position, appends its words and only then stores the new position
 * and feed. That order matters, since the feed word and the arc offsets are worked out from the
 * old values. Comparisons use the exact doubles, not the printed decimals, so a move too small to
 * show in three decimals still gets a line.
 */
#include "utils/gcode_generator/router/router_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace gcode_generator::router {

void append_fmt_v(std::string& out, double v) {
  // Holds any finite double: at most 309 digits before the point, plus sign, point and three
  // decimals.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  char* end = res.ptr;
  char* dot = nullptr;
  for (char* p = buf; p < end; ++p)
    if (*p == '.') dot = p;
  // Trimming stops at the point, so 12.500 becomes 12.5 and 100.000 becomes 100 with its own zeros
  // kept.
  if (dot) {
    while (end > dot + 1 && end[-1] == '0') --end;
    if (end == dot + 1) --end;
  }
  std::string_view text(buf, static_cast<size_t>(end - buf));
  // Runs after the trimming, when a plain zero has already lost its point and no longer matches:
  // 0.250 becomes .25, while 0.000 stays 0.
  if (text.size() >= 2 && text.substr(0, 2) == "0.") {
    text.remove_prefix(1);
  } else if (text.size() >= 3 && text.substr(0, 3) == "-0.") {
    out += '-';
    text.remove_prefix(2);
  }
  out += text;
}

std::string _fmt_v(double v) {
  std::string s;
  append_fmt_v(s, v);
  return s;
}

RouterWriter::RouterWriter(const MachineProjector& to_machine) : to_machine_(to_machine) {
  const Point m0 = to_machine_(0.0, 0.0);
  const Point m1 = to_machine_(1.0, 0.0);
  const Point m2 = to_machine_(0.0, 1.0);
  // Determinant of the projected unit axes, with the origin's shift subtracted. A projection of
  // (x, y) to (-x, y) gives -1, so it mirrors.
  const double d = (m1.x - m0.x) * (m2.y - m0.y) - (m1.y - m0.y) * (m2.x - m0.x);
  mirrored_ = d < 0.0;
}

std::string& RouterWriter::begin_line() {
  // The break goes before each line but the first, so the text does not end in one.
  if (lines_ > 0) text_ += '\n';
  ++lines_;
  return text_;
}

void RouterWriter::line(std::string_view text) { begin_line() += text; }

void RouterWriter::append_feed(std::string& s, double feed) {
  // Compares the full value although only its whole part is written: going from 1200.2 to 1200.7
  // writes F1200 again. cur_f_ is left for the caller to update.
  if (cur_f_ && *cur_f_ == feed) return;
  char buf[400];
  const double whole = std::trunc(feed);
  // beyond 64 bits the integer is written from the double's own digits
  auto res = std::fabs(whole) < 9.2e18
                 ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(whole))
                 : std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
  s += " F";
  s.append(buf, res.ptr);
}

void RouterWriter::append_xy(std::string& s, const Point& m) {
  s += " X";
  append_fmt_v(s, m.x);
  s += " Y";
  append_fmt_v(s, m.y);
}

void RouterWriter::g0_xy(double x, double y) {
  const Point m = to_machine_(x, y);
  if (same_xy(m)) return;
  std::string& s = begin_line();
  s += "G0";
  append_xy(s, m);
  cur_x_ = m.x;
  cur_y_ = m.y;
}

void RouterWriter::g0_z(double z) {
  if (cur_z_ && *cur_z_ == z) return;
  std::string& s = begin_line();
  s += "G0 Z";
  append_fmt_v(s, z);
  cur_z_ = z;
}

void RouterWriter::g1_xy(double x, double y, double feed) {
  const Point m = to_machine_(x, y);
  if (same_xy(m)) return;
  std::string& s = begin_line();
  s += "G1";
  append_feed(s, feed);
  append_xy(s, m);
  cur_x_ = m.x;
  cur_y_ = m.y;
  cur_f_ = feed;
}

void RouterWriter::g1_z(double z, double feed) {
  if (cur_z_ && *cur_z_ == z) return;
  std::string& s = begin_line();
  s += "G1";
  append_feed(s, feed);
  s += " Z";
  append_fmt_v(s, z);
  cur_z_ = z;
  cur_f_ = feed;
}

void RouterWriter::g1_xyz(double x, double y, double z, double feed) {
  const Point m = to_machine_(x, y);
  if (same_xy(m) && cur_z_ && *cur_z_ == z) return;
  std::string& s = begin_line();
  s += "G1";
  append_feed(s, feed);
  append_xy(s, m);
  s += " Z";
  append_fmt_v(s, z);
  cur_x_ = m.x;
  cur_y_ = m.y;
  cur_z_ = z;
  cur_f_ = feed;
}

// There is no early return for an unchanged end point, because an arc that ends where it starts is
// a full circle.
void RouterWriter::g2g3_xy(double x, double y, double cx, double cy, double feed, bool cw) {
  const Point m = to_machine_(x, y);
  const Point mc = to_machine_(cx, cy);
  if (!cur_x_ || !cur_y_) {
    g1_xy(x, y, feed);
    return;
  }
  const bool arc_cw = mirrored_ ? !cw : cw;
  const double i = mc.x - *cur_x_;
  const double j = mc.y - *cur_y_;
  std::string& s = begin_line();
  s += arc_cw ? "G2" : "G3";
  append_feed(s, feed);
  append_xy(s, m);
  s += " I";
  append_fmt_v(s, i);
  s += " J";
  append_fmt_v(s, j);
  cur_x_ = m.x;
  cur_y_ = m.y;
  cur_f_ = feed;
}

}  // namespace gcode_generator::router
