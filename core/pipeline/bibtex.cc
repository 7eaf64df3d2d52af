/*
 * Reads BibTeX text into entries and splits name lists into persons. A Parser walks the text once
 * with a single cursor: run dispatches on the word after '@', value reads and joins the parts of a
 * field, and append checks the size limits before each copy. Abbreviations must be defined before
 * they are used, because they are resolved while reading. The first error ends the whole parse,
 * and no entries are returned. Names take a separate path: persons cuts the list at "and", then
 * split_person sorts the words of each name into given, prefix, family and suffix.
 */
#include "core/pipeline/bibtex.h"

#include <fmt/format.h>

#include <map>

#include <unicode/uchar.h>

#include "core/text/unicode.h"

namespace paperloom_core::pipeline::bibtex {
namespace {

namespace uni = text::unicode;

// Far beyond any real field; abbreviations that concatenate themselves double
// with every definition, so without a bound a short file could ask for any
// amount of memory.
constexpr std::size_t kMaxValueBytes = 1 << 20;

// Spelled out instead of using isspace, whose answer depends on the locale and which is undefined
// for negative char values, as UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Folds ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Good for one run: the cursor, the abbreviations and the byte total carry on from wherever they
// stand. The parser holds a view, so the text must outlive it, while the entries it returns own
// their strings.
class Parser {
 public:
  Parser(std::string_view t, const Limits& limits) : t_(t), limits_(limits) {
    // The month names are ordinary abbreviations loaded in advance, so month = jun reads as "June"
    // and a file may redefine them with @string.
    static const std::pair<const char*, const char*> months[] = {
        {"jan", "January"}, {"feb", "February"}, {"mar", "March"},     {"apr", "April"},
        {"may", "May"},     {"jun", "June"},     {"jul", "July"},      {"aug", "August"},
        {"sep", "September"}, {"oct", "October"}, {"nov", "November"}, {"dec", "December"}};
    for (const auto& [k, v] : months) macros_[k] = v;
  }

  Result<std::vector<Entry>> run() {
    std::vector<Entry> out;
    while (true) {
      // Whatever stands between entries is skipped, but an '@' in it is taken as the start of an
      // entry.
      auto at = t_.find('@', i_);
      if (at == std::string_view::npos) break;
      i_ = at + 1;
      skip_ws();
      std::string type = lower(ident());
      if (type.empty()) return error("expected an entry type after '@'");
      skip_ws();
      if (i_ >= t_.size() || (t_[i_] != '{' && t_[i_] != '(')) {
        if (type == "comment") continue;  // "@comment text" runs to the end of the line
        return error("expected '{' or '(' after @" + type);
      }
      // The closing character follows the opening one, so @misc(...) ends at ')' and a '}' does
      // not end it.
      char close = t_[i_] == '{' ? '}' : ')';
      if (type == "comment") {
        // Skips the group as a whole, so an entry written inside a @comment is not read.
        auto end = group_end(i_);
        if (!end) return error("unbalanced braces in @comment");
        i_ = *end + 1;
        continue;
      }
      ++i_;
      if (type == "preamble") {
        auto v = value(close);
        if (!v) return std::unexpected(v.error());
        // The preamble text is dropped, but its bytes count, because the total limits the work a
        // file can ask for and not only what is kept.
        total_ += v->size();
        skip_ws();
        if (!expect(close)) return error("expected '" + std::string(1, close) + "' to end @preamble");
        continue;
      }
      if (type == "string") {
        skip_ws();
        std::string name = lower(ident());
        if (name.empty()) return error("expected an abbreviation name in @string");
        skip_ws();
        if (!expect('=')) return error("expected '=' in @string");
        auto v = value(close);
        if (!v) return std::unexpected(v.error());
        total_ += v->size();
        // The value is already resolved here. An abbreviation therefore sees those defined above
        // it, and redefining one later does not change values built from it before.
        macros_[name] = std::move(*v);
        skip_ws();
        if (!expect(close)) return error("expected '" + std::string(1, close) + "' to end @string");
        continue;
      }
      Entry e;
      e.type = type;
      skip_ws();
      // The key is what stands before a comma, the closing character or white space; there is no
      // other check on its characters. Repeated keys are not looked for here.
      std::size_t key_start = i_;
      while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != close && !is_space(t_[i_])) ++i_;
      e.key = std::string(t_.substr(key_start, i_ - key_start));
      if (e.key.empty()) return error("expected a citation key in @" + type);
      skip_ws();
      // The end is tested twice per round: once where a comma could stand, for @misc{a} and after
      // the last field, and once after a comma, which allows a trailing one.
      while (true) {
        if (expect(close)) break;
        if (!expect(',')) return error("expected ',' or the end of the entry `" + e.key + "`");
        skip_ws();
        if (expect(close)) break;
        std::string name = lower(ident());
        if (name.empty()) return error("expected a field name in entry `" + e.key + "`");
        skip_ws();
        if (!expect('=')) return error("expected '=' after field `" + name + "` in entry `" + e.key + "`");
        auto v = value(close);
        if (!v) return std::unexpected(v.error());
        total_ += v->size();
        bool replaced = false;
        // A repeated field keeps its first position but takes the last value. Both values count
        // towards the total.
        for (auto& [k, old] : e.fields) {
          if (k == name) {
            old = *v;
            replaced = true;
          }
        }
        if (!replaced) e.fields.emplace_back(std::move(name), std::move(*v));
        skip_ws();
      }
      // Tested before the push, so exactly max_entries entries are accepted and the next one
      // fails, with the line of its end.
      if (out.size() == limits_.max_entries) return error(fmt::format("more than {} entries", limits_.max_entries));
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
  // Keyed by lower-case name: both @string and the lookup in value fold the case first.
  std::map<std::string, std::string> macros_;
  Limits limits_;
  std::size_t total_ = 0;  // bytes of every value read so far

  // The line is that of the cursor, counted from the start only when an error occurs. For a brace
  // or quote that is never closed, the cursor has reached the end of the text, so the last line is
  // reported and not the one where the value began.
  std::unexpected<Error> error(std::string what) const {
    std::size_t line = 1;
    for (std::size_t k = 0; k < std::min(i_, t_.size()); ++k)
      if (t_[k] == '\n') ++line;
    return std::unexpected(Error::invalid(fmt::format("{} (line {})", what, line)));
  }
  void skip_ws() {
    while (i_ < t_.size() && is_space(t_[i_])) ++i_;
  }
  // Moves the cursor only on a match, so a caller can try one character and then another.
  bool expect(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // May return an empty word without moving the cursor; the callers turn that into their own
  // error. Digits, dots, colons and hyphens belong to a word, so a bare number is read here too.
  std::string_view ident() {
    std::size_t s = i_;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (is_space(c) || c == '{' || c == '}' || c == '(' || c == ')' || c == ',' || c == '=' || c == '#' ||
          c == '"' || c == '@' || c == '%' || c == '\'')
        break;
      ++i_;
    }
    return t_.substr(s, i_ - s);
  }
  // Gives the position of the character that closes the group at open, without moving the cursor.
  // In a parenthesized group just the first '(' counts, and a ')' inside braces does not close it:
  // in (a {)} b) the group ends at the last character.
  std::optional<std::size_t> group_end(std::size_t open) const {
    int depth = 0;
    for (std::size_t k = open; k < t_.size(); ++k) {
      if (t_[k] == '{' || (k == open && t_[k] == '(')) {
        ++depth;
      } else if (t_[k] == '}' || (t_[open] == '(' && depth == 1 && t_[k] == ')')) {
        if (--depth == 0) return k;
      }
    }
    return std::nullopt;
  }
  // Adds a part to a value unless that passes a limit: checked before the
  // copy, so an abbreviation used many times cannot ask for the memory first.
  std::optional<std::unexpected<Error>> append(std::string& out, std::string_view part) const {
    if (out.size() + part.size() > kMaxValueBytes)
      return error(fmt::format("a field value longer than {} bytes", kMaxValueBytes));
    // The value being built is not yet in total_, since run adds it after value returns, so it is
    // counted here from out.
    if (total_ + out.size() + part.size() > limits_.max_total_bytes)
      return error(fmt::format("field values longer than {} bytes in all", limits_.max_total_bytes));
    out.append(part);
    return std::nullopt;
  }
  // value = part ('#' part)*, part = {braced} | "quoted" | number | abbreviation
  Result<std::string> value(char close) {
    std::string out;
    while (true) {
      skip_ws();
      if (i_ >= t_.size()) return error("unexpected end of text in a field value");
      char c = t_[i_];
      if (c == '{') {
        // The loop starts on the opening brace, which brings the depth to 1, while s already
        // points behind it. For {{Deep} Nets} the depth goes 1, 2, 1, 0 and the value is "{Deep}
        // Nets". A backslash takes the next character with it, so \} does not close anything.
        int depth = 0;
        std::size_t s = i_ + 1;
        for (; i_ < t_.size(); ++i_) {
          if (t_[i_] == '\\' && i_ + 1 < t_.size()) {
            ++i_;
            continue;
          }
          if (t_[i_] == '{') ++depth;
          if (t_[i_] == '}' && --depth == 0) break;
        }
        if (i_ >= t_.size()) return error("unbalanced braces in a field value");
        if (auto bad = append(out, t_.substr(s, i_ - s))) return *bad;
        ++i_;
      } else if (c == '"') {
        // Here the cursor starts behind the quote. A quote ends the value only at depth 0, so {"}
        // can stand for a quote inside the text.
        int depth = 0;
        std::size_t s = ++i_;
        for (; i_ < t_.size(); ++i_) {
          if (t_[i_] == '\\' && i_ + 1 < t_.size()) {
            ++i_;
            continue;
          }
          if (t_[i_] == '{') ++depth;
          if (t_[i_] == '}') --depth;
          if (t_[i_] == '"' && depth == 0) break;
        }
        if (i_ >= t_.size()) return error("unterminated quoted field value");
        if (auto bad = append(out, t_.substr(s, i_ - s))) return *bad;
        ++i_;
      } else {
        std::string_view word = ident();
        if (word.empty()) return error(std::string("unexpected character '") + c + "' in a field value");
        // A word of digits is taken as it stands. Anything else, such as 2020a, is looked up and,
        // when unknown, keeps its own spelling and case.
        bool digits = true;
        for (char d : word)
          if (d < '0' || d > '9') digits = false;
        std::string_view part = word;
        if (!digits) {
          // An undefined abbreviation reads as its own name, as BibTeX warns and goes on.
          if (auto it = macros_.find(lower(word)); it != macros_.end()) part = it->second;
        }
        if (auto bad = append(out, part)) return *bad;
      }
      // White space is skipped before the test for '#', so on return the cursor stands on whatever
      // ends the field.
      skip_ws();
      if (!expect('#')) break;
    }
    (void)close;
    return out;
  }
};

// Words of a name at brace depth 0, with the commas between parts.
struct Token {
  // Text of one word, or "," when comma is set. The flag keeps a separating comma apart from a
  // comma inside a braced word.
  std::string text;
  bool comma = false;
};

// "{Barnes and Noble, Inc.}" stays one word, because spaces, '~' and commas separate only outside
// braces. A '}' without a partner does not push the depth below zero, or every separator after it
// would be missed.
std::vector<Token> tokenize(std::string_view name) {
  std::vector<Token> out;
  std::string cur;
  int depth = 0;
  // Runs of separators produce no empty words.
  auto flush = [&] {
    if (!cur.empty()) out.push_back({cur, false});
    cur.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    if (depth == 0 && (is_space(c) || c == '~')) {
      flush();
    } else if (depth == 0 && c == ',') {
      flush();
      out.push_back({",", true});
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A word is "von" when its first letter at brace depth 0 is lower case. A
// special character at the start ("{\\'e}cole", "{\\v{c}}") decides by the letter
// after its command; a word whose letters are all inside plain braces counts as
// upper case, as in BibTeX.
bool is_von(std::string_view w) {
  int depth = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c == '{') {
      if (depth == 0 && i + 1 < w.size() && w[i + 1] == '\\') {
        // Steps over the command to the letter it acts on. In {\'e}cole the command is a single
        // non-letter, so k moves one on and finds e. In {\v{c}} the letters of the command end at
        // a brace, so the search starts there and finds c.
        std::size_t k = i + 2;
        if (k < w.size() && ascii_alpha(w[k])) {
          std::size_t j = k;
          while (j < w.size() && ascii_alpha(w[j])) ++j;
          // A one-letter command followed directly by its argument letter ("\\ae") is the letter itself.
          if (j < w.size() && (w[j] == '{' || w[j] == ' ' || w[j] == '}')) k = j;
        } else {
          ++k;
        }
        for (; k < w.size(); ++k) {
          if (ascii_alpha(w[k])) return w[k] >= 'a' && w[k] <= 'z';
        }
        return false;
      }
      ++depth;
      continue;
    }
    if (c == '}') {
      if (depth > 0) --depth;
      continue;
    }
    if (depth > 0) continue;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return false;
    // Decodes the whole character, since single UTF-8 bytes have no case. A letter from a script
    // without case counts as not lower case.
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t p = i;
      char32_t cp = uni::next_char(w, p);
      if (u_isalpha(static_cast<UChar32>(cp))) return u_islower(static_cast<UChar32>(cp)) != 0;
      // p stands behind the decoded character and the loop adds one itself.
      i = p - 1;
    }
  }
  return false;
}

// A word braced as a whole ("{Barnes and Noble, Inc.}") is shown without its braces.
std::string_view unwrap(std::string_view w) {
  if (w.size() < 2 || w.front() != '{' || w.back() != '}' || (w.size() > 2 && w[1] == '\\')) return w;
  int depth = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '{') ++depth;
    // The first brace closes before the end, as in {A}-{B}, so the outer two are not a pair.
    if (w[i] == '}' && --depth == 0 && i + 1 != w.size()) return w;
  }
  return w.substr(1, w.size() - 2);
}

// Joins the words from up to, but not including, to; an empty range gives an empty string.
std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out.push_back(' ');
    out += unwrap(words[i]);
  }
  return out;
}

// The number of commas decides the form: none is "First von Last", one is "von Last, First", two
// or more is "von Last, Jr, First". For "van Beethoven, Jr., Ludwig" the parts give the prefix
// "van", family "Beethoven", suffix "Jr." and given name "Ludwig".
bib::Person split_person(std::string_view name) {
  std::vector<std::vector<std::string>> parts(1);
  for (auto& t : tokenize(name)) {
    if (t.comma) {
      parts.emplace_back();
    } else {
      parts.back().push_back(std::move(t.text));
    }
  }
  bib::Person p;
  auto von_last = [&](const std::vector<std::string>& w) {
    // von: from the first lower-case word up to the last lower-case word that is not the final word.
    if (w.empty()) return;
    std::size_t first_von = w.size(), last_von = w.size();
    // Stops before the last word, so a name keeps a family part even when its words are all lower
    // case.
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (is_von(w[i])) {
        if (first_von == w.size()) first_von = i;
        last_von = i;
      }
    }
    if (first_von == w.size()) {
      p.family = join(w, 0, w.size());
      return;
    }
    // The prefix runs to the last lower-case word and takes in the upper-case words between: "van
    // den Berg en Dal" gives "van den Berg en" and "Dal".
    p.prefix = join(w, first_von, last_von + 1);
    p.family = join(w, last_von + 1, w.size());
  };
  if (parts.size() == 1) {
    const auto& w = parts[0];
    if (w.empty()) return p;
    std::size_t first_von = w.size();
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (is_von(w[i])) {
        first_von = i;
        break;
      }
    }
    // Without a lower-case word the last word is the family name and the others are given names. A
    // single word such as "Plato" becomes the family name alone.
    if (first_von == w.size()) {
      p.given = join(w, 0, w.size() - 1);
      p.family = std::string(unwrap(w.back()));
    } else {
      // Here the first lower-case word ends the given names: "Ludwig van Beethoven" gives
      // "Ludwig", and the rest is split like the part before a comma.
      p.given = join(w, 0, first_von);
      std::vector<std::string> rest(w.begin() + static_cast<std::ptrdiff_t>(first_von), w.end());
      von_last(rest);
    }
  } else if (parts.size() == 2) {
    von_last(parts[0]);
    p.given = join(parts[1], 0, parts[1].size());
  } else {
    von_last(parts[0]);
    p.suffix = join(parts[1], 0, parts[1].size());
    std::vector<std::string> given;
    // Parts after a third comma are not lost but joined to the given names.
    for (std::size_t k = 2; k < parts.size(); ++k)
      for (auto& w : parts[k]) given.push_back(w);
    p.given = join(given, 0, given.size());
  }
  return p;
}

}  // namespace

// Null when the entry has no such field. The pointer refers to the string inside the entry and
// becomes invalid when fields changes or the entry goes away.
const std::string* Entry::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

// Each call makes its own Parser, so abbreviations from one file are unknown in the next.
Result<std::vector<Entry>> parse(std::string_view text, const Limits& limits) { return Parser(text, limits).run(); }

std::vector<bib::Person> persons(std::string_view names) {
  // Split at " and " (any letter case) at brace depth 0.
  std::vector<std::string> pieces;
  std::string cur;
  int depth = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    char c = names[i];
    if (c == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    // White space is required on both sides, so "Anderson" is not cut, and an "and" at the very
    // end of the list stays part of the name. Skipping four characters, plus the step of the loop,
    // continues behind the second space.
    if (depth == 0 && is_space(c) && i + 4 < names.size() && lower(names.substr(i + 1, 3)) == "and" &&
        is_space(names[i + 4])) {
      pieces.push_back(cur);
      cur.clear();
      i += 4;
      continue;
    }
    cur.push_back(c);
  }
  pieces.push_back(cur);
  std::vector<bib::Person> out;
  for (const auto& piece : pieces) {
    std::string_view t = uni::trim(piece);
    // Blank pieces are dropped, so a list of spaces gives no persons instead of one without a
    // name.
    if (t.empty()) continue;
    out.push_back(split_person(t));
  }
  return out;
}

}  // namespace paperloom_core::pipeline::bibtex
