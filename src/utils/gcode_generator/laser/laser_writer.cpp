/*
 * Builds a laser program line by line and remembers the state those lines leave behind. Each move
 * is compared with the stored position and dropped if it goes nowhere; otherwise the line is
 * written and the state updated with it, so the two must change together. Sheet points pass
 * through the projector first, while the _xy variants take output coordinates directly. The
 * argument checks at the end reject JSON values of the wrong kind with a TypeError.
 */
#include "utils/gcode_generator/laser/laser_writer.h"

#include <algorithm>
#include <ctime>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/laser/laser_number.h"

namespace gcode_generator {
namespace {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

}  // namespace

void LaserWriter::append_xy(std::string& s, double mx, double my) {
  s += " X";
  append_fmt_v(s, mx);
  s += " Y";
  append_fmt_v(s, my);
}

void LaserWriter::g0(const Point& p) {
  const Point m = to_machine_(p);
  if (at(m.x, m.y)) return;
  std::string s = cur_laser_mode == "M4" ? "G0 S0" : "G0";
  // Forgetting the cutting power here makes the next positive set_cut_power write its S line
  // again, even for the same value as before the rapid.
  cur_power_s = 0.0;
  append_xy(s, m.x, m.y);
  lines_.push_back(std::move(s));
  cur_x = m.x;
  cur_y = m.y;
}

void LaserWriter::g1(const Point& p, double feed) {
  const Point m = to_machine_(p);
  g1_xy(m.x, m.y, feed);
}

void LaserWriter::g0_xy(double x, double y) {
  if (at(x, y)) return;
  std::string s = "G0";
  append_xy(s, x, y);
  lines_.push_back(std::move(s));
  cur_x = x;
  cur_y = y;
}

void LaserWriter::g1_xy(double x, double y, double feed) {
  if (at(x, y)) return;
  std::string s = "G1";
  // The first feed move has no stored feed and so always carries F. Feeds 1000.2 and 1000.7
  // differ, so both write F1000.
  if (!cur_f || *cur_f != feed) {
    s += " F";
    append_int(s, trunc_to_int(feed));
  }
  append_xy(s, x, y);
  lines_.push_back(std::move(s));
  cur_f = feed;
  cur_x = x;
  cur_y = y;
}

void LaserWriter::set_cut_power(double power_s) {
  const int64_t p = std::max<int64_t>(0, trunc_to_int(power_s));
  // The truncated value is what gets compared and stored: after 300.2, a request for 300.9 writes
  // nothing, and a negative power counts as 0.
  if (cur_power_s && *cur_power_s == static_cast<double>(p)) return;
  std::string s = "S";
  append_int(s, p);
  lines_.push_back(std::move(s));
  cur_power_s = static_cast<double>(p);
}

std::string LaserWriter::join() const {
  size_t size = 0;
  for (const auto& l : lines_) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

std::string banner_date(const std::string& injected) {
  if (!injected.empty()) return injected;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

double number_arg(const Json& v) {
  if (v.is_number() || v.is_boolean()) return pyvalue::to_float(v);
  throw TypeError("a number is required, not '" + type_name(v) + "'");
}

// Unlike number_arg this refuses 3.0, because a float is not accepted as a count even when it is
// whole.
int64_t count_arg(const Json& v) {
  if (v.is_number_integer() || v.is_boolean()) return pyvalue::to_int(v);
  throw TypeError("'" + type_name(v) + "' object cannot be interpreted as an integer");
}

}  // namespace gcode_generator
