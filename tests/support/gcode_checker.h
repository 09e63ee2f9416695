/*
 * Walks a G-code program line by line and collects a text for each fault it meets, going on to the
 * next line afterwards. Each line loses its comments, then is read as a run of letter and number
 * pairs, with the letters checked against a fixed set and the numbers against simple rules. No
 * machine state is carried from one line to the next.
 */
#pragma once
// Test-only check of generated G-code: every line must be one a GRBL controller accepts.
// Returns the problems found, one text per bad line ("line 12: F0"), empty when all is well.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace gcode_check {

inline std::vector<std::string> check_program(std::string_view program) {
  std::vector<std::string> problems;
  size_t start = 0;
  int lineno = 0;
  // The comparison includes the end, so an empty program, or the text after a final newline,
  // counts as one empty line, which passes.
  while (start <= program.size()) {
    size_t end = program.find('\n', start);
    if (end == std::string_view::npos) end = program.size();
    std::string_view line = program.substr(start, end - start);
    ++lineno;
    auto bad = [&](const std::string& why) {
      problems.push_back("line " + std::to_string(lineno) + ": " + why + " [" + std::string(line) + "]");
    };
    if (!line.empty() && line.back() == '\r') bad("carriage return");
    if (line.size() > 127) bad("longer than 127 bytes");
    // Strip comments: "(...)" and from ";" on.
    std::string code;
    bool in_paren = false;
    for (char c : line) {
      if (in_paren) {
        if (c == ')') in_paren = false;
        continue;
      }
      if (c == '(') { in_paren = true; continue; }
      if (c == ';') break;
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') bad("control character");
      code += c;
    }
    if (in_paren) bad("unclosed comment");
    size_t i = 0;
    std::string seen;  // letters other than G and M may appear once per line
    auto skip_ws = [&] { while (i < code.size() && (code[i] == ' ' || code[i] == '\t')) ++i; };
    skip_ws();
    // The rest of a line starting with $ is not checked; start must move on here because continue
    // skips the update at the bottom.
    if (i < code.size() && code[i] == '$') { start = end + 1; continue; }  // system command
    while (i < code.size()) {
      char w = static_cast<char>(std::toupper(static_cast<unsigned char>(code[i])));
      // After an unknown letter or a missing number the position within the line is unreliable, so
      // the rest is dropped.
      if (!std::strchr("GMXYZABCFSPIJKLNRT", w)) { bad(std::string("unknown word ") + code[i]); break; }
      ++i;
      skip_ws();
      size_t ns = i;
      if (i < code.size() && (code[i] == '-' || code[i] == '+')) ++i;
      while (i < code.size() && (std::isdigit(static_cast<unsigned char>(code[i])) || code[i] == '.')) ++i;
      std::string num = code.substr(ns, i - ns);
      if (num.empty() || num == "-" || num == "+" || num == ".") { bad(std::string("word without number ") + w); break; }
      if (num.find('.') != num.rfind('.')) bad(std::string("malformed number ") + num);
      if (w != 'G' && w != 'M') {
        // G90 G1 X1 passes, while X1 Y2 X3 reports a repeated X.
        if (seen.find(w) != std::string::npos) bad(std::string("repeated word ") + w);
        seen += w;
      }
      double v = std::strtod(num.c_str(), nullptr);
      if (w == 'F' && v <= 0) bad("F0 or negative feed");
      if (w == 'S' && v < 0) bad("negative S");
      if (num.find("nan") != std::string::npos || num.find("inf") != std::string::npos) bad("non-finite number");
      skip_ws();
    }
    if (end == program.size()) break;
    start = end + 1;
  }
  return problems;
}

}  // namespace gcode_check
