// Regular expressions on PCRE2, compiled once with UTF and UCP (so \d, \s, \w and
// \b are Unicode-aware) and JIT. A compiled Regex is immutable and shared freely
// between threads; each match uses its own match data.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::text {

struct RegexOptions {
  bool case_insensitive = false;
  bool multiline = false;  // ^ and $ at line breaks
  bool dot_all = false;    // . matches a line break
};

class Match {
 public:
  // Group 0 is the whole match; an unset optional group is empty and !has(i).
  bool has(std::size_t i) const { return i < spans_.size() && spans_[i].first != npos; }
  std::string_view group(std::size_t i) const {
    if (!has(i)) return {};
    return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
  }
  std::string str(std::size_t i) const { return std::string(group(i)); }
  std::size_t start(std::size_t i = 0) const { return has(i) ? spans_[i].first : npos; }
  std::size_t end(std::size_t i = 0) const { return has(i) ? spans_[i].second : npos; }
  std::size_t size() const { return spans_.size(); }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Regex {
 public:
  // For the program's own constant patterns: a pattern that does not compile is a
  // programming error and aborts with the compiler's message.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  // For patterns that come from input.
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Leftmost-first search from byte offset `start`.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  // Non-overlapping matches, left to right.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces every match; "$1" / "${1}" in the replacement insert groups, "$$" a dollar sign.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Splits around matches.
  std::vector<std::string_view> split(std::string_view subject) const;
  std::size_t group_count() const;
  const std::string& pattern() const { return pattern_; }

 private:
  Regex() = default;
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace paperloom_core::text
