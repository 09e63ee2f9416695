// Compiles a pattern once with PCRE2 and runs every query through exec, which turns the library's
// offsets into Match spans. search, match and fullmatch differ only in the anchoring they ask of
// exec; finditer calls it repeatedly, and findall, sub and split work from finditer's list. A
// Match holds a view, so the searched text must outlive it. The code unit width must be defined
// before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace re {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

// A group that took no part gives the same empty text as one that matched nothing; matched() tells
// them apart.
std::string Match::group(size_t g) const {
  if (!matched(g)) return {};
  return std::string(subject.substr(static_cast<size_t>(spans[g].first),
                                    static_cast<size_t>(spans[g].second - spans[g].first)));
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & VERBOSE) opts |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts,
                              &err, &off, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::invalid_argument("bad pattern at " + std::to_string(off) + ": " +
                                reinterpret_cast<const char*>(msg));
  }
  // The result is ignored because pcre2_match falls back to the interpreter when there is no JIT
  // code.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// Defaulted here, where Impl is complete, as unique_ptr needs for deletion. A moved-from Regex has
// a null impl_, which exec would dereference.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::exec(std::string_view s, size_t pos, unsigned options) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, options,
                       md, nullptr);
  std::optional<Match> result;
  if (rc >= 0) {
    uint32_t groups = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m{s, {}};
    for (uint32_t g = 0; g <= groups; ++g) {
      // rc is one more than the highest group that matched: (a)|(b) on "a" gives 2, so group 2
      // gets -1; on "b" it gives 3 and group 1 is unset.
      if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
        m.spans.emplace_back(static_cast<long>(ov[2 * g]), static_cast<long>(ov[2 * g + 1]));
      else
        m.spans.emplace_back(-1, -1);
    }
    result = std::move(m);
  } else if (rc != PCRE2_ERROR_NOMATCH) {
    // md is a raw pointer, so it must be freed before the throw.
    pcre2_match_data_free(md);
    throw std::runtime_error("regular expression match failed (" + std::to_string(rc) + ")");
  }
  pcre2_match_data_free(md);
  return result;
}

std::optional<Match> Regex::search(std::string_view s, size_t pos) const { return exec(s, pos, 0); }

std::optional<Match> Regex::match(std::string_view s, size_t pos) const {
  return exec(s, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view s) const {
  return exec(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::finditer(std::string_view s) const {
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    auto m = exec(s, pos, 0);
    if (!m) break;
    size_t st = static_cast<size_t>(m->start()), en = static_cast<size_t>(m->end());
    out.push_back(*m);
    if (en == st) {
      // step over one code point after an empty match
      pos = en + 1;
      while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = en;
    }
  }
  return out;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
  std::vector<std::string> out;
  for (const auto& m : finditer(s)) out.push_back(m.groups() == 1 ? m.group(1) : m.group(0));
  return out;
}

std::string Regex::sub(std::string_view s, std::string_view repl, size_t count) const {
  std::string out;
  size_t last = 0, n = 0;
  for (const auto& m : finditer(s)) {
    // With count 2, n is 0 and 1 for the replaced matches and the third breaks; the tail append
    // keeps the rest. A count of 0 replaces all.
    if (count && n++ >= count) break;
    out.append(s.substr(last, static_cast<size_t>(m.start()) - last));
    out.append(repl);
    last = static_cast<size_t>(m.end());
  }
  out.append(s.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view s) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const auto& m : finditer(s)) {
    // x* on "ab" matches empty at 0, 1 and 2: the first is skipped, giving "a", "b" and a final
    // empty piece.
    if (m.end() == m.start() && static_cast<size_t>(m.start()) == last && last == 0) continue;
    out.emplace_back(s.substr(last, static_cast<size_t>(m.start()) - last));
    last = static_cast<size_t>(m.end());
  }
  out.emplace_back(s.substr(last));
  return out;
}

}  // namespace re
