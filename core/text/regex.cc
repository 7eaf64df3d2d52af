// Wraps PCRE2's 8-bit library, whose function names are chosen by this macro, so it must stand
// before pcre2.h is included. A Regex owns one compiled pattern. find() is the only place that
// runs a match: find_all() repeats it along the subject, and replace_all() and split() walk the
// resulting list and copy or cut the text between matches. Positions are byte offsets into the
// UTF-8 subject.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/text/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace paperloom_core::text {

// Owns the compiled pattern and frees it when destroyed. A null code is allowed.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

namespace {
std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  // The lookup itself can fail, for an unknown code or a text too long for the buffer; the bare
  // number is reported then.
  if (n < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  // Invalid UTF-8 in a subject must not fail a search: it simply never matches.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Passing the length means the pattern needs no terminator. On failure, err and offset say what
  // is wrong and where.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, nullptr);
  if (!code) {
    return std::unexpected(Error::invalid(fmt::format("invalid regular expression at offset {}: {}", offset, pcre_message(err))));
  }
  // JIT is an acceleration only; when the platform lacks it the interpreter runs.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  Regex re;
  re.pattern_ = std::string(pattern);
  re.impl_ = std::make_unique<Impl>();
  re.impl_->code = code;
  return re;
}

// Meant for patterns written into the program: a bad one is printed and ends the process. Patterns
// that may be wrong at run time go through compile(), which returns the error.
Regex::Regex(std::string_view pattern, RegexOptions options) {
  auto r = compile(pattern, options);
  if (!r) {
    std::fprintf(stderr, "paperloom: bad built-in pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 r.error().display().c_str());
    std::abort();
  }
  *this = std::move(*r);
}

// The defaults stand here because Impl is a complete type at this point. A moved-from Regex has no
// pattern left and must not be searched.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::size_t Regex::group_count() const {
  uint32_t n = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &n);
  return n;
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
  // A start equal to the size is allowed, since an empty match can still lie at the very end.
  if (start > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(impl_->code, nullptr));
  // The whole subject is passed with an offset, not a substring, so "^", "\b" and lookbehind still
  // see the text before start.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.get(), nullptr);
  // No match and a matching error are both negative and look the same to the caller.
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  uint32_t pairs = pcre2_get_ovector_count(md.get());
  Match m;
  m.subject_ = subject;
  std::size_t groups = group_count() + 1;
  // Sized by the pattern, so each group has an entry. For "(a)|(b)" on "b", group 1 keeps npos and
  // group 2 gets 0 to 1.
  m.spans_.resize(groups, {Match::npos, Match::npos});
  for (std::size_t i = 0; i < groups && i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
  }
  return m;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  // With "<=" the end is searched too: "x*" on "ab" matches at 0, 1 and 2.
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    std::size_t s = m->start(), e = m->end();
    out.push_back(std::move(*m));
    if (e == s) {
      // An empty match: step over one whole UTF-8 character.
      if (e >= subject.size()) break;
      pos = e + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = e;
    }
  }
  return out;
}

// Understands "$1", "${1}" and "$$" for a plain dollar sign. A "$" before anything else, or at the
// end, is copied as it is.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.start() - last));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c != '$' || i + 1 >= replacement.size()) {
        out.push_back(c);
        continue;
      }
      char n = replacement[i + 1];
      if (n == '$') {
        out.push_back('$');
        ++i;
      } else if (n == '{') {
        auto close = replacement.find('}', i + 2);
        if (close == std::string_view::npos) {
          out.push_back(c);
          continue;
        }
        // Text in the braces that does not start with a number reads as group 0.
        std::size_t g = std::strtoul(std::string(replacement.substr(i + 2, close - i - 2)).c_str(), nullptr, 10);
        out.append(m.group(g));
        i = close;
      } else if (n >= '0' && n <= '9') {
        std::size_t j = i + 1;
        std::size_t g = 0;
        while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') g = g * 10 + (replacement[j++] - '0');
        out.append(m.group(g));
        // The loop's own ++i then lands on the first character after the digits.
        i = j - 1;
      } else {
        out.push_back(c);
      }
    }
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

// The parts are views into the subject, which must outlive them. "," on "a,b," gives "a", "b" and
// "".
std::vector<std::string_view> Regex::split(std::string_view subject) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    // An empty match at the start would add an empty first part, so it is skipped.
    if (m.end() == m.start() && m.start() == 0) continue;
    out.push_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  // Added even when empty, so the result has at least one part.
  out.push_back(subject.substr(last));
  return out;
}

}  // namespace paperloom_core::text
