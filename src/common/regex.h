#pragma once
// Regular expressions over PCRE2 with Python's `re` semantics: Unicode classes (\d, \s, \w),
// search/match/fullmatch, iteration over matches and substitution.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re {

enum Flags : unsigned {
  NONE = 0,
  IGNORECASE = 1u << 0,
  DOTALL = 1u << 1,
  MULTILINE = 1u << 2,
  VERBOSE = 1u << 3,
};

struct Match {
  std::string_view subject;
  // (start, end) byte offsets per group; -1 when the group did not take part
  std::vector<std::pair<long, long>> spans;

  bool matched(size_t g) const { return g < spans.size() && spans[g].first >= 0; }
  std::string group(size_t g = 0) const;
  long start(size_t g = 0) const { return spans[g].first; }
  long end(size_t g = 0) const { return spans[g].second; }
  size_t groups() const { return spans.size() - 1; }
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after pos.
  std::optional<Match> search(std::string_view s, size_t pos = 0) const;
  // Match anchored at pos.
  std::optional<Match> match(std::string_view s, size_t pos = 0) const;
  // Match of the whole text.
  std::optional<Match> fullmatch(std::string_view s) const;
  // Every non-overlapping match, left to right (empty matches advance by one code point).
  std::vector<Match> finditer(std::string_view s) const;
  // A Match views the searched text, so a temporary string may not be searched.
  std::optional<Match> search(std::string&&, size_t = 0) const = delete;
  std::optional<Match> match(std::string&&, size_t = 0) const = delete;
  std::optional<Match> fullmatch(std::string&&) const = delete;
  std::vector<Match> finditer(std::string&&) const = delete;
  std::optional<Match> search(const char* s, size_t pos = 0) const { return search(std::string_view(s), pos); }
  std::optional<Match> match(const char* s, size_t pos = 0) const { return match(std::string_view(s), pos); }
  std::optional<Match> fullmatch(const char* s) const { return fullmatch(std::string_view(s)); }
  std::vector<Match> finditer(const char* s) const { return finditer(std::string_view(s)); }
  // findall: group 1 of each match when the pattern has one group, else the whole match.
  std::vector<std::string> findall(std::string_view s) const;
  // sub with a literal replacement (no group references) or a function.
  std::string sub(std::string_view s, std::string_view repl, size_t count = 0) const;
  template <class F>
  std::string sub_fn(std::string_view s, F&& fn) const {
    std::string out;
    size_t last = 0;
    for (const auto& m : finditer(s)) {
      out.append(s.substr(last, static_cast<size_t>(m.start()) - last));
      out += fn(m);
      last = static_cast<size_t>(m.end());
    }
    out.append(s.substr(last));
    return out;
  }
  // split on matches (no groups kept).
  std::vector<std::string> split(std::string_view s) const;

 private:
  std::optional<Match> exec(std::string_view s, size_t pos, unsigned options) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace re
