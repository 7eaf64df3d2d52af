/*
 * Turns the LaTeX text of a bibliography into structured entries. parse cuts the text at each
 * \bibitem, reads the cite key, and splits the remainder at \newblock into names, title and
 * everything after. The fields are then found by patterns, mostly in the plain text that
 * latex_to_text makes of a block; the venue is looked for in the raw LaTeX, because its italics
 * are the clue. An item without a usable key becomes a warning and does not stop the rest.
 */
#include "core/pipeline/bbl.h"

#include <unordered_set>

#include "core/references/identifiers.h"
#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace paperloom_core::pipeline::bbl {
namespace {

using text::Regex;
namespace uni = text::unicode;

// The word boundaries keep a year from being cut out of a longer number such as 12020.
const Regex& year_re() {
  static const Regex r(R"(\b((?:17|18|19|20)\d{2})\b)");
  return r;
}
// Accepts a letter after the year, as in "(2020a)"; parse_authors uses the match to find where the
// names end.
const Regex& year_paren() {
  static const Regex r(R"(\(\s*((?:17|18|19|20)\d{2})[a-z]?\s*\))");
  return r;
}
// The en dash matters most here, since latex_to_text has already turned "--" into one.
const Regex& pages_re() {
  static const Regex r("(\\d+)\\s*(?:--|\u2013|-)\\s*(\\d+)");
  return r;
}
// "12(3):" gives volume 12 and number 3; in "12:" the second group stays unset.
const Regex& volnum_re() {
  static const Regex r(R"(\b(\d{1,4})\s*(?:\((\d{1,4})\))?\s*[:.,])");
  return r;
}
const Regex& url_re() {
  static const Regex r(R"(https?://\S+)");
  return r;
}
// The argument may hold no braces, so in nested commands the innermost one matches.
const Regex& command_with_arg() {
  static const Regex r(R"(\\[A-Za-z]+\s*\{([^{}]*)\})");
  return r;
}
const Regex& penalty_re() {
  static const Regex r(R"(\\penalty\s*[-+]?\d*)");
  return r;
}
const Regex& command_bare() {
  static const Regex r(R"(\\[A-Za-z]+\*?)");
  return r;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end (index of the closing character) of the balanced group opening at `open`.
std::optional<std::size_t> balanced(std::string_view s, std::size_t open, char o, char c) {
  // Tracks nesting of the one given pair: in "{a{b}c}" the group opening at 0 ends at 6. Callers
  // pass the index of an opening character.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    char ch = s[i];
    // Skips the escaped character, so "\{" and "\}" do not count as braces.
    if (ch == '\\') {
      ++i;
      continue;
    }
    if (ch == o) {
      ++depth;
    } else if (ch == c) {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

// next_char moves p past a whole character, which may take several bytes; i follows only once that
// character proved to be white space.
std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t p = i;
    if (!uni::is_whitespace(uni::next_char(s, p))) break;
    i = p;
  }
  return i;
}

bool ws_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  return uni::is_whitespace(uni::next_char(s, i));
}

// Inserted text is not searched again. An empty search string is not allowed, as the position
// would then stand still and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos);
  return out;
}

// `\cmd{a}{b}` (optional white space between) becomes "b"; anything else stays.
std::string keep_second_group(std::string_view s, std::string_view command) {
  std::string needle = "\\" + std::string(command);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto at = s.find(needle, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    std::size_t p = skip_ws(s, at + needle.size());
    // Both groups must be present and balanced before anything is replaced.
    std::optional<std::size_t> end1, end2;
    std::size_t q = 0;
    if (p < s.size() && s[p] == '{') end1 = balanced(s, p, '{', '}');
    if (end1) {
      q = skip_ws(s, *end1 + 1);
      if (q < s.size() && s[q] == '{') end2 = balanced(s, q, '{', '}');
    }
    if (end2) {
      out.append(s.substr(q + 1, *end2 - q - 1));
      i = *end2 + 1;
    } else {
      // Copies just the backslash and resumes after it, so the search moves past this occurrence
      // and the rest of the command is copied as ordinary text.
      out.push_back('\\');
      i = at + 1;
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string trim_copy(std::string_view s) { return std::string(uni::trim(s)); }

// "Doe, J., Smith, K." style lists of surname and initials.
bool initials_part(std::string_view p) {
  // Accepts up to 12 bytes of capitals, blanks, hyphens and full stops: "J.-P." passes, "John"
  // does not.
  if (p.empty() || p.size() > 12) return false;
  for (char c : p)
    if (!((c >= 'A' && c <= 'Z') || c == ' ' || c == '-' || c == '.')) return false;
  return true;
}

// Empty pieces are kept, and a text without the separator gives one piece. The pieces are views
// into s, which must outlive them.
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  return out;
}

// Whether the full stop at `dot` ends a one-letter initial ("J." in "J. Doe").
bool closes_initial(std::string_view s, std::size_t dot) {
  if (dot == 0) return false;
  std::size_t start = dot;
  while (start > 0 && s[start - 1] != ' ' && s[start - 1] != '.' && s[start - 1] != '-') --start;
  // Counts characters and not bytes, so an accented capital is an initial too. The hyphen ends the
  // backward scan, which makes the "P" of "J.-P." a word of its own.
  std::string_view word = s.substr(start, dot - start);
  return uni::char_count(word) == 1;
}

// Works in two steps: first find where the names stop, at a year in parentheses or else at the
// first sentence stop, then split at " and " and work out what the commas mean in each piece.
// Names come out with the given name first where the order could be told.
std::vector<std::string> parse_authors(const std::string& name_text) {
  std::string segment;
  if (auto m = year_paren().find(name_text)) {
    std::string_view before = std::string_view(name_text).substr(0, m->start());
    // Removes the commas and white space left before the year. The last character is found by
    // stepping back over UTF-8 continuation bytes, because white space can take more than one
    // byte.
    while (!before.empty()) {
      std::size_t last = before.size() - 1;
      while (last > 0 && (static_cast<unsigned char>(before[last]) & 0xC0) == 0x80) --last;
      std::size_t p = last;
      char32_t c = uni::next_char(before, p);
      if (c == ' ' || c == ',' || uni::is_whitespace(c)) {
        before = before.substr(0, last);
      } else {
        break;
      }
    }
    segment = std::string(before);
  } else {
    // The names end at the first sentence stop: a full stop and a blank that do
    // not close an initial ("J. Doe" goes on; "Doe J. 2020. Title" ends after "J").
    std::size_t cut = std::string::npos;
    for (std::size_t from = 0;;) {
      auto dot = name_text.find(". ", from);
      if (dot == std::string::npos) break;
      if (!closes_initial(name_text, dot)) {
        cut = dot;
        break;
      }
      from = dot + 1;
    }
    segment = cut == std::string::npos ? name_text : name_text.substr(0, cut);
  }
  segment = trim_copy(segment);
  // The full stop that ends the block is no part of the last name ("Jane Roe."), an initial's is ("K.").
  if (segment.size() > 1 && segment.back() == '.' && !closes_initial(segment, segment.size() - 1)) segment.pop_back();

  std::vector<std::string> names;
  for (auto raw_piece : split_on(segment, " and ")) {
    // In "Ann Lee, Bo Chan, and Cy Dorn" the comma before "and" stays on the left piece. It has to
    // go before the piece is split at commas.
    std::string_view piece = uni::trim(raw_piece);
    while (!piece.empty() && piece.back() == ',') piece.remove_suffix(1);
    piece = uni::trim(piece);
    if (piece.empty()) continue;
    std::vector<std::string> parts;
    for (auto p : split_on(piece, ", ")) parts.push_back(trim_copy(p));
    // "Karl Smith, Lin Wu" lists whole names; only "Doe, John" puts the family name first.
    bool whole_names = parts.size() >= 2;
    for (const auto& part : parts) whole_names = whole_names && uni::split_whitespace(part).size() >= 2;
    if (whole_names) {
      for (auto& part : parts) names.push_back(std::move(part));
      continue;
    }
    // "Doe, J., Smith, K." splits into four parts, and the second and fourth are initials, so it
    // reads as "J. Doe" and "K. Smith". Two parts are left to the single-comma case below.
    bool pairs = parts.size() >= 4 && parts.size() % 2 == 0;
    for (std::size_t k = 1; pairs && k < parts.size(); k += 2) pairs = initials_part(parts[k]);
    if (pairs) {
      for (std::size_t k = 0; k + 1 < parts.size(); k += 2) {
        std::string n = trim_copy(parts[k + 1] + " " + parts[k]);
        if (!n.empty()) names.push_back(std::move(n));
      }
      continue;
    }
    auto comma = piece.find(", ");
    if (comma != std::string_view::npos) {
      std::string_view after = piece.substr(comma + 2);
      // A further comma leaves the order unclear, as in "Doe, Jr., John", so the piece is kept
      // whole.
      if (after.find(',') != std::string_view::npos) {
        names.emplace_back(piece);
      } else {
        std::string n = trim_copy(trim_copy(after) + " " + trim_copy(piece.substr(0, comma)));
        if (!n.empty()) names.push_back(std::move(n));
      }
      continue;
    }
    names.emplace_back(piece);
  }
  return names;
}

// The venue in italics: `{\em ...}`, `\textit{...}` or `\emph{...}`.
std::optional<std::string> venue_of(std::string_view rest) {
  // Finds the first "\em" that is a command of its own; a letter after it means a longer name such
  // as "\emph".
  std::size_t from = 0;
  std::optional<std::size_t> em;
  while (true) {
    auto at = rest.find("\\em", from);
    if (at == std::string_view::npos) break;
    if (at + 3 >= rest.size() || !is_ascii_letter(rest[at + 3])) {
      em = at;
      break;
    }
    from = at + 1;
  }
  if (em) {
    auto open = rest.rfind('{', *em);
    if (open != std::string_view::npos) {
      auto close = balanced(rest, open, '{', '}');
      // The nearest brace before "\em" may open a group that closed earlier, as in "{a} \em b".
      // Its contents are not the italic text.
      if (close && *close > *em) {
        std::string v = latex_to_text(uni::trim(rest.substr(*em + 3, *close - *em - 3)));
        if (!v.empty()) return v;
      }
    }
  }
  // Reached when no "\em" group gave a venue. "\textit" is tried before "\emph", whichever comes
  // first in the text.
  for (std::string_view cmd : {"\\textit", "\\emph"}) {
    auto at = rest.find(cmd);
    if (at == std::string_view::npos) continue;
    std::size_t p = skip_ws(rest, at + cmd.size());
    if (p >= rest.size() || rest[p] != '{') continue;
    auto close = balanced(rest, p, '{', '}');
    if (!close) continue;
    std::string v = latex_to_text(uni::trim(rest.substr(p + 1, *close - p - 1)));
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

// Compares bytes exactly, so callers that want to ignore case pass lower-cased text and lower-case
// needles.
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// A braced argument replaces the command. Before white space or another command the name is simply
// dropped. Otherwise the text stays, because the name may be the start of a longer one: "text"
// must not eat into "\textsc".
std::string strip_command_keep_arg(std::string_view s, std::string_view command) {
  std::string needle = "\\" + std::string(command);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto at = s.find(needle, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    std::size_t next = at + needle.size();
    if (next < s.size() && s[next] == '{') {
      if (auto close = balanced(s, next, '{', '}')) {
        out.append(s.substr(next + 1, *close - next - 1));
        i = *close + 1;
        continue;
      }
    }
    if (next < s.size() && (s[next] == '\\' || ws_at(s, next))) {
      i = next;
      continue;
    }
    out.push_back('\\');
    i = at + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// The order of the steps matters. Commands whose arguments need special handling go first, then
// known bare commands and escapes, then the general patterns for the commands that remain. Braces
// are removed last because the earlier steps need them to find arguments.
std::string latex_to_text(std::string_view fragment) {
  std::string s = strip_command_keep_arg(fragment, "url");
  s = keep_second_group(s, "href");
  for (std::string_view cmd : {"textit", "textbf", "emph", "enquote", "mbox", "text"}) s = strip_command_keep_arg(s, cmd);
  s = keep_second_group(s, "bibinfo");
  // A penalty's amount goes with it ("12\penalty0 (3)" is volume 12, number 3).
  s = penalty_re().replace_all(s, " ");
  for (std::string_view cmd : {"\\protect", "\\newblock", "\\bgroup", "\\egroup", "\\nopagebreak", "\\penalty",
                               "\\noindent", "\\par"})
    s = replace_all(std::move(s), cmd, " ");
  // The forms with a trailing blank come before the bare ones, so that the blank goes with the
  // command and leaves no gap before the word.
  for (std::string_view cmd : {"\\em ", "\\em\n", "\\em\t", "\\it ", "\\bf ", "\\sl ", "\\em", "\\it", "\\bf"})
    s = replace_all(std::move(s), cmd, "");
  s = replace_all(std::move(s), "~", " ");
  for (std::string_view esc : {"\\&", "\\%", "\\$", "\\#", "\\_", "\\{", "\\}"})
    s = replace_all(std::move(s), esc, esc.substr(1));
  // Must come before command_bare, which would turn these dash commands into blanks.
  s = replace_all(std::move(s), "\\textendash", "\u2013");
  s = replace_all(std::move(s), "\\textemdash", "\u2014");
  s = replace_all(std::move(s), "--", "\u2013");
  s = replace_all(std::move(s), "\\\\", " ");
  s = replace_all(std::move(s), "``", "\"");
  s = replace_all(std::move(s), "''", "\"");
  // An unknown command gives way to its argument. For "\foo{\bar{x}}" this pass leaves "\foo{x}";
  // the next pass drops "\foo" and the brace loop leaves x.
  s = command_with_arg().replace_all(s, "$1");
  s = command_bare().replace_all(s, " ");
  std::string no_braces;
  no_braces.reserve(s.size());
  for (char c : s)
    if (c != '{' && c != '}') no_braces.push_back(c);
  return uni::collapse_whitespace(no_braces);
}

// Judges the first match alone: if that has non-ASCII digits, later years are not tried. Four
// digits can't overflow the result.
std::optional<std::int32_t> year_from_text(std::string_view text) {
  auto m = year_re().find(text);
  if (!m) return std::nullopt;
  // The pattern's \d also takes digits of other scripts; only ASCII digits read as a number.
  std::string_view digits = m->group(1);
  std::int32_t year = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  return year;
}

std::string strip_trailing_punct(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == ',' || text.back() == '.' || text.back() == ':' ||
                           text.back() == ';'))
    text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> find_url(std::string_view text) {
  auto m = url_re().find(text);
  if (!m) return std::nullopt;
  std::string_view u = m->group(0);
  while (!u.empty() && std::string_view(".,;)]}>\"'").find(u.back()) != std::string_view::npos) u.remove_suffix(1);
  return std::string(u);
}

// The limit of 120 counts characters and applies before white space is collapsed, so the result
// can be shorter.
std::string snippet(std::string_view text) {
  std::string s(uni::first_chars(text, 120));
  for (char& c : s)
    if (c == '\n') c = ' ';
  return uni::collapse_whitespace(s);
}

BblParse parse(std::string_view text) {
  BblParse out;
  std::string_view body = text;
  constexpr std::string_view kBegin = "\\begin{thebibliography}";
  constexpr std::string_view kEnd = "\\end{thebibliography}";
  // Without a \begin the whole text is searched, so a bare list of \bibitem lines also works.
  // Without an \end the body runs to the end of the text.
  if (auto b = text.find(kBegin); b != std::string_view::npos) {
    std::size_t start = b + kBegin.size();
    // Steps over the environment's width argument, such as "{99}".
    if (start < text.size() && text[start] == '{') {
      if (auto close = balanced(text, start, '{', '}')) start = *close + 1;
    }
    auto e = text.find(kEnd, start);
    body = text.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
  }

  constexpr std::string_view kItem = "\\bibitem";
  std::vector<std::size_t> starts;
  for (std::size_t from = 0;;) {
    auto at = body.find(kItem, from);
    if (at == std::string_view::npos) break;
    std::size_t after = at + kItem.size();
    // A letter after "\bibitem" makes it another, longer command and not an item.
    if (after >= body.size() || !is_ascii_letter(body[after])) starts.push_back(at);
    from = after;
  }
  // Counts rejected items too. Each item ends as one entry or one warning, so this equals the sum
  // of both lists.
  out.seen = starts.size();

  std::unordered_set<std::string> keys;
  for (std::size_t index = 0; index < starts.size(); ++index) {
    std::size_t end = index + 1 < starts.size() ? starts[index + 1] : body.size();
    std::string_view item = uni::trim(body.substr(starts[index], end - starts[index]));
    // The index is the item's zero-based place among all \bibitem commands, not among the entries
    // kept.
    auto warn = [&](std::string reason) { out.warnings.push_back({std::move(reason), snippet(item), index}); };

    std::size_t p = skip_ws(item, kItem.size());
    if (p >= item.size()) {
      warn("missing cite key after \\bibitem");
      continue;
    }
    // The label in square brackets is optional. After it, p must be checked against the end again,
    // since item[p] is read next.
    if (item[p] == '[') {
      auto close = balanced(item, p, '[', ']');
      if (!close) {
        warn("unbalanced `[` in \\bibitem label");
        continue;
      }
      p = skip_ws(item, *close + 1);
      if (p >= item.size()) {
        warn("missing cite key after \\bibitem");
        continue;
      }
    }
    if (item[p] != '{') {
      warn("missing cite key after \\bibitem");
      continue;
    }
    auto close = balanced(item, p, '{', '}');
    if (!close) {
      warn("unbalanced braces in cite key");
      continue;
    }
    std::string key = trim_copy(item.substr(p + 1, *close - p - 1));
    if (key.empty()) {
      warn("empty cite key");
      continue;
    }
    // The first item with a key wins; later ones are reported and dropped.
    if (keys.contains(key)) {
      warn("duplicate cite key `" + key + "`");
      continue;
    }

    std::string_view content = uni::trim(item.substr(*close + 1));
    std::vector<std::string> blocks;
    for (auto piece : split_on(content, "\\newblock")) {
      std::string b = trim_copy(piece);
      if (!b.empty()) blocks.push_back(std::move(b));
    }

    bib::BibEntry e;
    e.citeKey = key;
    // Block 0 holds the names, block 1 the title, and the blocks from 2 on the venue, pages and
    // the like. Missing blocks leave their fields unset.
    std::string name_text = blocks.empty() ? std::string() : trim_copy(latex_to_text(blocks[0]));
    e.authors = parse_authors(name_text);
    if (blocks.size() >= 2) {
      std::string t = latex_to_text(blocks[1]);
      while (!t.empty() && t.back() == '.') t.pop_back();
      e.title = trim_copy(t);
    }

    std::string rest;
    for (std::size_t k = 2; k < blocks.size(); ++k) {
      // Puts the separator back between blocks; latex_to_text turns it into a blank, so the last
      // word of one block does not run into the next.
      if (k > 2) rest += " \\newblock ";
      rest += blocks[k];
    }
    std::string rest_text = latex_to_text(rest);
    if (!uni::trim(rest).empty()) {
      std::optional<std::string> venue = venue_of(rest);
      if (venue) venue = strip_trailing_punct(*venue);
      // For "Nature, 12(3):45--67" the pages become "45-67" with a plain hyphen, and the pattern
      // below finds volume 12 and number 3.
      if (auto m = pages_re().find(rest_text)) e.pages = m->str(1) + "-" + m->str(2);
      if (auto m = volnum_re().find(rest_text)) {
        e.volume = m->str(1);
        if (m->has(2)) e.number = m->str(2);
      }
      if (venue) {
        std::string lower = uni::to_lower(*venue);
        // Either a leading "In " or a telling word in the venue's name makes it a book title;
        // otherwise it is a journal.
        bool proceedings = uni::trim(rest_text).starts_with("In ") ||
                           contains_any(lower, {"conference", "workshop", "symposium", "proceedings"});
        (proceedings ? e.booktitle : e.journal) = *venue;
      }
    }

    // The title is not searched when it has a block of its own, so a year mentioned in it is not
    // taken for the date of publication.
    e.year = year_from_text(name_text);
    if (!e.year) e.year = year_from_text(rest_text);

    std::string item_text = latex_to_text(content);
    e.arxivId = references::identifiers::find_arxiv_id(item_text);
    e.doi = references::identifiers::find_doi(item_text);
    // The raw text is tried first because latex_to_text would break an address in two at a "~".
    e.url = find_url(content);
    if (!e.url) e.url = find_url(item_text);

    // The type is judged from the third block alone, apart from the choice of booktitle or journal
    // above. Fewer than three blocks leave it at "misc".
    e.entryType = "misc";
    if (blocks.size() >= 3) {
      std::string_view third = uni::trim(blocks[2]);
      std::string lower = uni::to_lower(third);
      if (third.starts_with("In ") || contains_any(lower, {"proceedings", "conference", "workshop", "symposium"})) {
        e.entryType = "inproceedings";
      } else if (contains_any(third, {"\\em", "\\textit", "\\emph"})) {
        e.entryType = "article";
      }
    }

    keys.insert(key);
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace paperloom_core::pipeline::bbl
