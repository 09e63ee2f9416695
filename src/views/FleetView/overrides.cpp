#include "views/FleetView/overrides.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/pyvalue.h"

namespace views::FleetView {

namespace {

// A setting read as a float: empty-like values and unreadable ones give `fallback`.
double setting_float(const Json& machine, const char* key, double fallback) {
  if (!machine.is_object()) return fallback;
  auto it = machine.find(key);
  if (it == machine.end() || !pyvalue::truthy(*it)) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return pyvalue::try_parse_float(it->get<std::string>()).value_or(fallback);
  return fallback;
}

// A cursor over one line as GRBL's parser sees it: blanks between characters do not count.
struct Cursor {
  std::string_view s;
  std::size_t i;
  std::size_t peek() const {
    std::size_t j = i;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    return j;
  }
  bool at(char c) const {
    const std::size_t j = peek();
    return j < s.size() && s[j] == c;
  }
  bool at_digit() const {
    const std::size_t j = peek();
    return j < s.size() && s[j] >= '0' && s[j] <= '9';
  }
  // Consumes the next character, also into `text`.
  void take(std::string& text) {
    i = peek();
    text.push_back(s[i++]);
  }
};

// The number of a word starting at `i` (just after its letter): "[-+]?\d*\.?\d+" with an
// optional exponent, blanks allowed between its characters (the controller drops them). A
// point not followed by a digit is not part of it. Returns the end of the number (npos when
// there is none) and its text without blanks.
std::size_t number_end(std::string_view s, std::size_t i, std::string& text) {
  text.clear();
  Cursor c{s, i};
  if (c.at('+') || c.at('-')) c.take(text);
  bool digits = false;
  while (c.at_digit()) {
    c.take(text);
    digits = true;
  }
  if (c.at('.')) {
    Cursor after{s, c.peek() + 1};
    if (after.at_digit()) {
      c.take(text);
      while (c.at_digit()) c.take(text);
      digits = true;
    }
  }
  if (!digits) return std::string_view::npos;
  if (c.at('e') || c.at('E')) {
    Cursor e = c;
    std::string exp;
    e.take(exp);
    if (e.at('+') || e.at('-')) e.take(exp);
    if (e.at_digit()) {
      while (e.at_digit()) e.take(exp);
      text += exp;
      c = e;
    }
  }
  return c.i;
}

// Rewrites the words of `letter` in one line as the controller reads them: in either case,
// whatever stands before them (G1X2S1000, M3S1000), with blanks inside (S 1000); text in
// "(...)" and after ";" is comment the controller skips, and a "$" line is a system command
// (a jog's G-code after "$J=" is read as words).
template <class F>
void rewrite_code(std::string& out, std::string_view code, char letter, F&& scale) {
  std::size_t i = 0;
  const std::size_t first = code.find_first_not_of(" \t\f\v");
  if (first != std::string_view::npos && code[first] == '$') {
    // Only a jog ("$J=" and G-code) carries words; other system commands pass as they are.
    const std::size_t eq = first + 2;
    if (eq >= code.size() || (code[first + 1] != 'J' && code[first + 1] != 'j') || code[eq] != '=') {
      out.append(code);
      return;
    }
    i = eq + 1;
  }
  const char lower = static_cast<char>(letter + ('a' - 'A'));
  std::string number;
  std::size_t last = 0;
  bool in_paren = false;
  while (i < code.size()) {
    const char ch = code[i];
    if (in_paren) {
      in_paren = ch != ')';
    } else if (ch == '(') {
      in_paren = true;
    } else if (ch == ';') {
      break;
    } else if (ch == letter || ch == lower) {
      const std::size_t end = number_end(code, i + 1, number);
      if (end != std::string_view::npos) {
        out.append(code.substr(last, i - last));
        out.push_back(ch);
        out += _override_number(scale(std::strtod(number.c_str(), nullptr)));
        i = last = end;
        continue;
      }
    }
    ++i;
  }
  out.append(code.substr(last));
}

// Length of the line break at s[i] (str.splitlines' set), 0 when there is none.
std::size_t break_len(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

// The line starts with ";" after its leading white space.
bool comment_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f' || line[i] == '\v')) ++i;
  if (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x80) {
    const std::string lead = pyvalue::lstrip(line.substr(i));  // Unicode spaces are rare
    return !lead.empty() && lead[0] == ';';
  }
  return i < line.size() && line[i] == ';';
}

template <class F>
std::string rewrite_text(const Json& gcode_text, char letter, F&& scale) {
  if (!pyvalue::truthy(gcode_text)) return {};
  std::string owned;
  std::string_view text;
  if (gcode_text.is_string()) {
    text = gcode_text.get_ref<const std::string&>();
  } else {
    owned = pyvalue::str(gcode_text);
    text = owned;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t start = 0;
  bool first = true;
  auto emit = [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    if (line.empty() || comment_line(line)) {
      out.append(line);
      return;
    }
    rewrite_code(out, line, letter, scale);
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t b = break_len(text, i);
    if (b == 0) {
      ++i;
      continue;
    }
    emit(text.substr(start, i - start));
    i += b;
    start = i;
  }
  if (start < text.size()) emit(text.substr(start));
  return out;
}

double scale_of(double pct) { return std::max(pct / 100.0, 0.01); }

}  // namespace

std::string _override_number(double v) {
  const double r = std::round(v);
  if (std::fabs(v - r) < 0.000001) {
    if (std::fabs(r) < 9e15) return std::to_string(static_cast<long long>(r));
    return fmt::format("{:.0f}", r);
  }
  std::string s = fmt::format("{:.3f}", v);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

double _machine_override_pct(const Json& machine) {
  double v = setting_float(machine, "override_pct", 100.0);
  v = v < 300.0 ? v : 300.0;  // NaN ends as 300
  return v > 1.0 ? v : 1.0;
}

std::string _machine_override_mode(const Json& machine) {
  if (!machine.is_object() || !machine.contains("override_mode") || !pyvalue::truthy(machine["override_mode"]))
    return "power";
  const Json& m = machine["override_mode"];
  const std::string v = pyvalue::lower(pyvalue::strip(m.is_string() ? m.get<std::string>() : pyvalue::str(m)));
  return v == "power" || v == "feed" || v == "both" ? v : "power";
}

double _machine_max_power(const Json& machine) {
  const double v = setting_float(machine, "max_power_s", 1000.0);
  return v > 1.0 ? v : 1.0;  // NaN ends as 1
}

std::string _apply_power_override_to_gcode(const Json& gcode_text, double pct, double max_power_s) {
  const double k = scale_of(pct);
  return rewrite_text(gcode_text, 'S', [&](double v) {
    double n = v * k;
    n = n < max_power_s ? n : max_power_s;
    return n > 0.0 ? n : 0.0;
  });
}

std::string _apply_feed_override_to_gcode(const Json& gcode_text, double pct) {
  const double k = scale_of(pct);
  return rewrite_text(gcode_text, 'F', [&](double v) {
    const double n = v * k;
    return n > 1.0 ? n : 1.0;
  });
}

namespace {
Json override_sheet(const Json& sheet, const Json& gcode, double pct, const std::string& mode, double max_s) {
  std::string text = !pyvalue::truthy(gcode) ? std::string() : gcode.is_string() ? gcode.get<std::string>() : pyvalue::str(gcode);
  if (mode == "power" || mode == "both") text = _apply_power_override_to_gcode(text, pct, max_s);
  if (mode == "feed" || mode == "both") text = _apply_feed_override_to_gcode(text, pct);
  Json out = sheet;
  out["gcode"] = text;
  out["_fleet_override_pct"] = pct;
  out["_fleet_override_mode"] = mode;
  return out;
}
}  // namespace

Json _apply_machine_override_to_sheets(const Json& sheets, const Json& machine) {
  const double pct = _machine_override_pct(machine);
  const std::string mode = _machine_override_mode(machine);
  if (std::fabs(pct - 100.0) < 0.000000001) return sheets;
  const double max_s = _machine_max_power(machine);
  Json out = Json::array();
  if (!sheets.is_array()) return out;
  for (const auto& sheet : sheets) {
    if (!sheet.is_object()) continue;
    out.push_back(override_sheet(sheet, sheet.value("gcode", Json()), pct, mode, max_s));
  }
  return out;
}

Json _prepare_sheets_for_machine(const Json& sheets, const Json& machine) {
  if (!sheets.is_array()) return sheets;
  bool any_source = false;
  for (const auto& s : sheets) any_source = any_source || (s.is_object() && s.contains("_fleet_source_gcode"));
  const double pct = _machine_override_pct(machine);
  if (!any_source) {
    // First preparation: as the plain override, keeping the source of each rewritten sheet.
    Json out = _apply_machine_override_to_sheets(sheets, machine);
    if (std::fabs(pct - 100.0) < 0.000000001) return out;
    std::size_t k = 0;
    for (const auto& s : sheets) {
      if (!s.is_object()) continue;
      out[k++]["_fleet_source_gcode"] = s.value("gcode", Json(""));
    }
    return out;
  }
  // Later preparations start again from the kept source.
  const std::string mode = _machine_override_mode(machine);
  const double max_s = _machine_max_power(machine);
  const bool identity = std::fabs(pct - 100.0) < 0.000000001;
  Json out = Json::array();
  for (const auto& s : sheets) {
    if (!s.is_object()) {
      if (identity) out.push_back(s);
      continue;
    }
    const Json source = s.contains("_fleet_source_gcode") ? s["_fleet_source_gcode"] : s.value("gcode", Json(""));
    Json sheet = identity ? s : override_sheet(s, source, pct, mode, max_s);
    if (identity) {
      sheet["gcode"] = source;
      sheet.erase("_fleet_override_pct");
      sheet.erase("_fleet_override_mode");
    }
    sheet["_fleet_source_gcode"] = source;
    out.push_back(std::move(sheet));
  }
  return out;
}

}  // namespace views::FleetView
