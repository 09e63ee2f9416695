/*
 * Turns travels and feed moves into short G-code words by leaving out what the controller already
 * has in force. The public modal fields mirror the lines written so far, and both kinds of move
 * read and update them. A travel ends the modal G1, so the next feed move has to name it again,
 * whereas the feed stays in force across travels.
 */
#include "utils/gcode_generator/raster/raster_emitter.h"

#include <charconv>
#include <cmath>

namespace gcode_generator {

namespace {

void append_fmt(std::string& buf, double v) {
  char tmp[400];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 3);
  std::string_view s(tmp, static_cast<size_t>(res.ptr - tmp));
  // Zeros go before the point, and only after a point has been found, so 100.000 becomes 100 and
  // not 1.
  if (s.find('.') != std::string_view::npos) {
    while (!s.empty() && s.back() == '0') s.remove_suffix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  }
  if (s.substr(0, 2) == "0.") {
    s.remove_prefix(1);
  } else if (s.substr(0, 3) == "-0.") {
    buf += '-';
    s.remove_prefix(2);
  }
  buf.append(s);
}

void append_trunc(std::string& buf, double v) {
  char tmp[400];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::trunc(v), std::chars_format::fixed, 0);
  std::string_view s(tmp, static_cast<size_t>(res.ptr - tmp));
  // A value such as -0.4 truncates to negative zero, which would otherwise print a sign.
  if (s == "-0") s = "0";
  buf.append(s);
}

}  // namespace

std::string _fmt(double v) {
  std::string s;
  append_fmt(s, v);
  return s;
}

RasterEmitter::RasterEmitter(std::vector<std::string>& out, std::string engrave_laser_mode,
                             double engrave_speed)
    : out_(out), mode_(std::move(engrave_laser_mode)), speed_(engrave_speed), m4_(mode_ == "M4") {}

void RasterEmitter::_emit_travel(double sx, double sy) {
  if (m4_) {
    if (!laser_on) {
      out_.emplace_back("M4 S0");
      laser_on = true;
      cur_s_raster = 0.0;
    }
  } else if (laser_on) {
    out_.emplace_back("M5");
    laser_on = false;
  }
  g1_active = false;
  std::string line = "G0";
  // An unset power also differs from 0.0, so S0 is written whenever the beam is not known to be
  // dark.
  if (m4_ && cur_s_raster != 0.0) {
    line += "S0";
    cur_s_raster = 0.0;
  }
  line += 'X';
  append_fmt(line, sx);
  line += 'Y';
  append_fmt(line, sy);
  out_.push_back(std::move(line));
  cur_x_raster = sx;
  cur_y_raster = sy;
  if (!m4_) cur_s_raster = 0.0;
}

void RasterEmitter::_ensure_raster_mode() {
  if (laser_on) return;
  out_.push_back(mode_ + " S0");
  laser_on = true;
}

// After a travel to (10, 5) with speed 3000, a move to (12.5, 5) at S300 gives "G1F3000X12.5S300";
// the next one to (13, 5) at S0 gives just "X13S0". X and S are written on every line.
void RasterEmitter::_emit_raster_g1(double rx, double ry, int64_t s, std::optional<double> feed) {
  if (cur_x_raster == rx && cur_y_raster == ry) return;
  std::string buf;
  if (!g1_active) {
    buf += "G1";
    g1_active = true;
  }
  double use_feed = feed.value_or(speed_);
  if (cur_f != use_feed) {
    buf += 'F';
    append_trunc(buf, use_feed);
    cur_f = use_feed;
  }
  buf += 'X';
  append_fmt(buf, rx);
  cur_x_raster = rx;
  if (cur_y_raster != ry) {
    buf += 'Y';
    append_fmt(buf, ry);
    cur_y_raster = ry;
  }
  buf += 'S';
  buf += std::to_string(s);
  cur_s_raster = static_cast<double>(s);
  out_.push_back(std::move(buf));
}

}  // namespace gcode_generator
