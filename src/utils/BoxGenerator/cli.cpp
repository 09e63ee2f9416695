// The box generator's command line: long options, usage errors with status 2, help on -h.
#include <algorithm>
#include <map>
#include <optional>
#include <ostream>

#include "common/pyvalue.h"
#include "utils/BoxGenerator/BoxGenerator.h"

namespace box_generator {

namespace {

// Turns an argument list into text values by flag, runs the generator on them and maps the outcome
// to an exit status. The option list from _build_parser feeds parsing, required checks, defaults,
// usage and help alike. parse checks typed values but keeps them as text, and main converts them
// once parsing has succeeded. Usage errors end the run before the generator is called.
constexpr size_t kTextWidth = 78;  // an 80-column terminal less two, as the help wraps

// Not a std::exception, so only a handler that names it catches it.
struct UsageError {
  std::string message;
};

// A token that starts with "-" is an option unless it reads as a negative number.
bool looks_like_option(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  size_t i = 1;
  size_t digits_before = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits_before;
  if (i == s.size()) return false;  // -12
  // Exponent forms such as "-1e5" end up here as options, so as a value they need the "=" form:
  // "--x=-1e5".
  if (s[i] != '.') return true;
  ++i;
  size_t digits_after = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits_after;
  return !(i == s.size() && digits_after > 0);  // -1.5, -.5
}

std::string usage_part(const CliOption& o) {
  const std::string p = o.flag + " " + o.metavar;
  return o.required ? p : "[" + p + "]";
}

}  // namespace

std::string Parser::usage() const {
  const std::string prefix = "usage: " + prog + " ";
  std::vector<std::string> parts = {"[-h]"};
  for (const CliOption& o : options) parts.push_back(usage_part(o));
  std::string out = prefix;
  // Leaves out the prefix's trailing space, because each part adds one for a separator. With
  // "usage: box-generator " (21 characters) the count starts at 20, and "[-h]" takes it to 25, the
  // true column.
  size_t line_len = prefix.size() - 1;
  bool line_empty = true;
  for (const std::string& part : parts) {
    // A part is never wrapped from an empty line, so one wider than the limit gets a line to
    // itself instead of a blank line before it.
    if (!line_empty && line_len + 1 + part.size() > kTextWidth) {
      out += "\n" + std::string(prefix.size(), ' ');
      line_len = prefix.size() - 1;
      line_empty = true;
    }
    if (!line_empty) out += ' ';
    out += part;
    line_len += 1 + part.size();
    line_empty = false;
  }
  return out + "\n";
}

std::string Parser::help() const {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"-h, --help", "show this help message and exit"}};
  for (const CliOption& o : options) rows.emplace_back(o.flag + " " + o.metavar, o.help);
  size_t widest = 0;
  for (const auto& r : rows) widest = std::max(widest, r.first.size());
  // Four covers the two-space indent and a two-space gap. The longest entry, "--spacing SPACING",
  // has 17 characters, so help text starts at column 21; 24 is the cap.
  const size_t help_at = std::min<size_t>(widest + 4, 24);
  std::string out = usage() + "\n" + description + "\n\noptions:\n";
  for (const auto& [inv, text] : rows) {
    std::string line = "  " + inv;
    // An entry that would leave less than the two-space gap gets its help text on the next line.
    if (line.size() + 2 > help_at) {
      out += line + "\n" + std::string(help_at, ' ') + text + "\n";
      continue;
    }
    line.resize(help_at, ' ');
    out += line + text + "\n";
  }
  return out;
}

Parser _build_parser() {
  using T = CliOption::Type;
  // Defaults are text because they join the typed values in one map. They skip parse's type check,
  // so each must be readable as its option's type.
  return {"box-generator",
          "Generate open finger-joint box outlines (single SVG).",
          {
              {"--x", "X", T::Float, true, "", "Box width in mm"},
              {"--y", "Y", T::Float, true, "", "Box length in mm"},
              {"--h", "H", T::Float, true, "", "Box height in mm"},
              {"--xn", "XN", T::Integer, true, "", "Finger count on x edges"},
              {"--yn", "YN", T::Integer, true, "", "Finger count on y edges"},
              {"--hn", "HN", T::Integer, true, "", "Finger count on h edges"},
              {"--t", "T", T::Float, true, "", "Material thickness in mm"},
              {"--spacing", "SPACING", T::Float, false, "8.0", "Part spacing in SVG (mm)"},
              {"--margin", "MARGIN", T::Float, false, "10.0", "Document margin in SVG (mm)"},
              {"--output", "OUTPUT", T::Text, false, "storage/tmp/open_box.svg",
               "Output SVG path"},
          }};
}

std::string display_path(const std::filesystem::path& p) {
  const std::string s = p.generic_string();
  std::string root;
  // Exactly two leading slashes are kept, as pathlib does on POSIX; one, or three and more, become
  // a single "/".
  if (s.rfind("//", 0) == 0 && s.rfind("///", 0) != 0) root = "//";
  else if (!s.empty() && s[0] == '/') root = "/";
  std::string out;
  size_t i = 0;
  // Empty segments vanish, so "a//./b/" gives "a/b", while ".." is kept. At the last segment `j`
  // is the size, which puts `i` past it and ends the loop.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    const std::string seg = s.substr(i, j - i);
    if (!seg.empty() && seg != ".") out += (out.empty() ? "" : "/") + seg;
    i = j + 1;
  }
  if (root.empty() && out.empty()) return ".";
  return root + out;
}

namespace {

// Parsed values by flag; throws UsageError.
std::map<std::string, std::string> parse(const Parser& parser,
                                         const std::vector<std::string>& args, bool& help) {
  std::map<std::string, std::string> values;
  // Collected instead of thrown at once, so missing required options are reported first and all
  // stray tokens come in one message.
  std::vector<std::string> extras;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    if (tok == "--") {
      // There are no positional arguments, so whatever follows "--" ends as an unrecognized
      // argument.
      extras.insert(extras.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!looks_like_option(tok)) {
      extras.push_back(tok);
      continue;
    }
    if (tok == "-h" || tok == "--help") {
      help = true;
      // Leaves before the required check, so "-h" works alone. A bad value earlier on the line has
      // already thrown by then.
      return values;
    }
    std::string flag = tok;
    std::optional<std::string> value;
    if (const size_t eq = tok.find('='); tok.rfind("--", 0) == 0 && eq != std::string::npos) {
      flag = tok.substr(0, eq);
      value = tok.substr(eq + 1);
    }
    const auto opt = std::find_if(parser.options.begin(), parser.options.end(),
                                  [&](const CliOption& o) { return o.flag == flag; });
    if (opt == parser.options.end()) {
      extras.push_back(tok);
      continue;
    }
    if (!value) {
      // "--x -5" passes because "-5" reads as a number, while "--x --y" is an error. A text value
      // starting with "-" needs the "=" form.
      if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
        throw UsageError{"argument " + flag + ": expected one argument"};
      value = args[++i];
    }
    const bool ok = opt->type == CliOption::Float   ? pyvalue::try_parse_float(*value).has_value()
                    : opt->type == CliOption::Integer ? pyvalue::try_parse_int(*value).has_value()
                                                      : true;
    if (!ok)
      throw UsageError{"argument " + flag + ": invalid " +
                       (opt->type == CliOption::Float ? "float" : "int") +
                       " value: " + pyvalue::repr_string(*value)};
    // A repeated flag overwrites the earlier value, so "--t 3 --t 4" keeps 4.
    values[flag] = *value;
  }
  std::string missing;
  for (const CliOption& o : parser.options)
    if (o.required && !values.count(o.flag)) missing += (missing.empty() ? "" : ", ") + o.flag;
  if (!missing.empty()) throw UsageError{"the following arguments are required: " + missing};
  if (!extras.empty()) {
    std::string joined;
    for (const std::string& e : extras) joined += (joined.empty() ? "" : " ") + e;
    throw UsageError{"unrecognized arguments: " + joined};
  }
  // Required options are all present by now, so only optional ones are filled, and main can use
  // `at` for each flag in the table.
  for (const CliOption& o : parser.options)
    if (!values.count(o.flag)) values[o.flag] = o.default_value;
  return values;
}

}  // namespace

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Parser parser = _build_parser();
  std::map<std::string, std::string> v;
  bool help = false;
  try {
    v = parse(parser, args, help);
  } catch (const UsageError& e) {
    err << parser.usage() << parser.prog << ": error: " << e.message << "\n";
    return 2;
  }
  if (help) {
    out << parser.help();
    return 0;
  }
  auto f = [&](const char* flag) { return pyvalue::parse_float(v.at(flag)); };
  auto n = [&](const char* flag) { return pyvalue::parse_int(v.at(flag)); };
  // The number conversions run inside this try as well, so an exception from them also ends with
  // status 1.
  try {
    const std::filesystem::path written =
        generate_open_box_svg(v.at("--output"), f("--x"), f("--y"), f("--h"), n("--xn"),
                              n("--yn"), n("--hn"), f("--t"), f("--spacing"), f("--margin"));
    out << "SVG generated: " << display_path(written) << "\n";
  } catch (const std::exception& e) {
    err << parser.prog << ": error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace box_generator
