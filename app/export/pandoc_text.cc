// Namespace paperloom_lib::commands::export_pandoc, the path its callers name; it lives in app/export/.
#include "app/export/pandoc_text.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/text/unicode.h"

namespace paperloom_lib::commands::export_pandoc {
namespace {

namespace fs = std::filesystem;
namespace uni = paperloom_core::text::unicode;

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The views point into text, so the caller's string must outlive them. A single trailing \r is cut
// from each line, so CRLF input gives the same lines as LF. Empty text still yields one empty
// line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // A final newline ends the last line rather than opening another: "a\nb\n" gives two lines,
  // while "a\n\n" keeps its one blank line.
  if (!out.empty() && out.back().empty() && !text.empty() && text.back() == '\n') out.pop_back();
  return out;
}

bool blank(std::string_view s) { return uni::trim(s).empty(); }

// Counts the drawings in one file, then adds those of the files it includes, depth first. The
// shared seen set makes a path count once and ends include cycles; the depth limit bounds long
// chains. A file that can't be opened adds 0 instead of failing the count.
std::uint32_t count_tikz_at(const fs::path& path, int depth, std::set<std::string>& seen) {
  if (depth > 12) return 0;
  if (!seen.insert(path.string()).second) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return 0;
  const std::string raw = uni::sanitize(ss.str());
  std::string text;
  bool first = true;
  for (auto line : lines_of(raw)) {
    if (!first) text.push_back('\n');
    first = false;
    if (line.starts_with('%')) continue;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A percent sign right after a backslash is a printed percent, not a comment: "50\% of x %
      // note" becomes "50\% of x ".
      if (line[i] == '%' && (i == 0 || line[i - 1] != '\\')) {
        line = line.substr(0, i);
        break;
      }
    }
    text.append(line);
  }
  std::uint32_t n = 0;
  constexpr std::string_view kBegin = "\\begin{tikzpicture}";
  for (auto at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + kBegin.size())) ++n;
  const fs::path base = path.parent_path();
  for (std::string_view command : {"input", "include", "subfile"}) {
    // Works on the text with comments already cut, so a commented-out \input is not followed.
    // take_command needs the brace directly after the name, which keeps "\include" from matching
    // "\includegraphics{".
    for (const auto& arg : take_command(text, command).second) {
      // A name is resolved against the folder of the file that includes it, not that of the main
      // file; an absolute name replaces the base altogether.
      fs::path child = base / std::string(uni::trim(arg));
      if (!extension_of(child)) child += ".tex";
      n += count_tikz_at(child, depth + 1, seen);
    }
  }
  return n;
}

// The text of a LaTeX file with its comments taken out.
std::optional<std::string> uncommented(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // No value means unreadable, which differs from an empty file. latex_inputs_at then simply stops
  // descending, and the name it has already listed stays listed.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string raw = uni::sanitize(ss.str());
  std::string text;
  for (auto line : lines_of(raw)) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%' && (i == 0 || line[i - 1] != '\\')) {
        line = line.substr(0, i);
        break;
      }
    }
    text.append(line);
    // The newline goes back even when the whole line was a comment, so words on neighbouring lines
    // don't run together.
    text.push_back('\n');
  }
  return text;
}

// The brace arguments of every "\name" in the text, optional [..] arguments
// skipped; `skip` brace groups are passed over first (\inputminted's language).
std::vector<std::string> arguments_of(std::string_view text, std::string_view name, int skip) {
  std::vector<std::string> out;
  const std::string needle = "\\" + std::string(name);
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    std::size_t i = at + needle.size();
    // A letter here means a longer command: searching for "\input" also hits "\inputminted", and
    // "\include" hits "\includegraphics". Those belong to another name and are passed by.
    if (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) continue;
    auto blanks = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    };
    blanks();
    if (i < text.size() && text[i] == '[') {
      const auto close = text.find(']', i);
      if (close == std::string_view::npos) continue;
      i = close + 1;
      blanks();
    }
    // With skip at 1, "\inputminted{python}{a.py}" passes over "python" in round 0 and keeps
    // "a.py" in round 1. A missing group ends the loop with nothing added.
    for (int group = 0; group <= skip; ++group) {
      if (i >= text.size() || text[i] != '{') break;
      int depth = 0;
      std::size_t start = i + 1, j = i;
      for (; j < text.size(); ++j) {
        if (text[j] == '{') ++depth;
        if (text[j] == '}' && --depth == 0) break;
      }
      // The group never closes, so it gives no argument; the outer search still goes on from just
      // after this command's backslash.
      if (j >= text.size()) break;
      if (group == skip) out.emplace_back(uni::trim(text.substr(start, j - start)));
      i = j + 1;
      blanks();
    }
  }
  return out;
}

// Adds files in the order they are met, each included file ahead of those it names itself. A file
// is listed before it is opened, so names that don't exist are listed too. At the depth limit a
// file's inputs are still listed but no longer read.
void latex_inputs_at(const fs::path& path, int depth, std::set<std::string>& seen, std::vector<fs::path>& out) {
  if (depth > 12) return;
  const auto text = uncommented(path);
  if (!text) return;
  const fs::path base = path.parent_path();
  for (std::string_view command : {"input", "include", "subfile"}) {
    for (const auto& arg : arguments_of(*text, command, 0)) {
      fs::path child = arg.starts_with('/') ? fs::path(arg) : base / arg;
      if (!extension_of(child)) child += ".tex";
      // Marking the child before descending is what stops two files that include each other from
      // recursing back and forth.
      if (!seen.insert(child.string()).second) continue;
      out.push_back(child);
      latex_inputs_at(child, depth + 1, seen, out);
    }
  }
  // These commands show a file's contents as a listing, so the files are listed but not searched
  // for further inputs, and a name without an extension gets no ".tex".
  for (auto [command, skip] : {std::pair<std::string_view, int>{"lstinputlisting", 0}, {"verbatiminput", 0}, {"inputminted", 1}}) {
    for (const auto& arg : arguments_of(*text, command, skip)) {
      const fs::path file = arg.starts_with('/') ? fs::path(arg) : base / arg;
      if (seen.insert(file.string()).second) out.push_back(file);
    }
  }
}

}  // namespace

std::vector<fs::path> latex_inputs(const fs::path& main_tex) {
  // The main file is marked from the start, so a chapter that includes it back doesn't put it in
  // the result. count_tikz must start with an empty set instead, because count_tikz_at marks the
  // file itself and would return 0.
  std::set<std::string> seen{main_tex.string()};
  std::vector<fs::path> out;
  latex_inputs_at(main_tex, 0, seen, out);
  return out;
}

std::optional<std::string> extension_of(const fs::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot alone makes a hidden name, not an extension: ".bashrc" has none, while
  // "a.tar.gz" has "gz". The case is kept as written, so callers that compare must lower it.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!uni::is_valid(ext)) return std::nullopt;
  return ext;
}

// The value is the format name for Pandoc's reader; the error is a finished sentence for the user.
// Case doesn't matter: "Report.DOCX" gives "docx".
std::expected<std::string, std::string> reader_for(const fs::path& file) {
  const auto ext = extension_of(file);
  if (!ext) return std::unexpected(std::string("This file has no extension, so Orvanta can't tell its format."));
  const std::string e = ascii_lower(*ext);
  for (std::string_view md : {"md", "mkd", "mdown", "markdown", "txt"})
    if (e == md) return std::string(kMarkdownReader);
  if (e == "docx" || e == "docm") return std::string("docx");
  if (e == "html" || e == "htm" || e == "xhtml") return std::string("html");
  if (e == "tex" || e == "ltx" || e == "latex") return std::string("latex");
  if (e == "typ") return std::string("typst");
  // For these formats the lowered extension is itself the reader's name.
  for (std::string_view same : {"odt", "epub", "rtf", "rst", "org", "ipynb", "textile", "csv", "tsv"})
    if (e == same) return e;
  return std::unexpected("Pandoc can't read ." + e + " files.");
}

// Works in two passes: first each warning is joined with its indented continuation lines, then
// known messages are reworded, a few are dropped and the rest pass through unchanged.
std::vector<std::string> pandoc_warnings(std::string_view text) {
  std::vector<std::string> raw;
  for (auto line : lines_of(text)) {
    if (line.starts_with("[WARNING] ")) {
      raw.emplace_back(uni::trim(line.substr(10)));
    } else if (!line.empty() && !blank(line) && uni::trim_start(line).size() != line.size()) {
      // An indented line belongs to the latest warning; one that comes before any warning has
      // nothing to join and is dropped.
      if (!raw.empty()) {
        raw.back() += " ";
        raw.back() += uni::trim(line);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& w : raw) {
    std::optional<std::string> said;
    if (w.starts_with("Could not fetch resource ")) {
      // The prefix is 25 characters long, and the name runs to the next colon: "Could not fetch
      // resource fig.png: not found" becomes "Couldn't find the image fig.png." Rewrite::run words
      // its own missing-image warning the same way.
      std::string_view rest = std::string_view(w).substr(25);
      said = "Couldn't find the image " + std::string(uni::trim(rest.substr(0, rest.find(':')))) + ".";
    } else if (w.starts_with("Citeproc: citation ")) {
      const auto words = uni::split_whitespace(std::string_view(w).substr(19));
      said = "No bibliography entry for the citation \"" + std::string(words.empty() ? "" : words[0]) + "\".";
    } else if (w.starts_with("Could not convert TeX math")) {
      said = "An equation couldn't be converted, so it's kept as LaTeX source.";
    } else if (w.find("requires a nonempty <title>") != std::string::npos || w.starts_with("Could not deduce format") ||
               w.starts_with("Deprecated")) {
      continue;
    } else {
      said = w;
    }
    // Duplicates are judged after rewording, so ten failed equations give one warning. The first
    // occurrence sets the order.
    if (std::find(out.begin(), out.end(), *said) == out.end()) out.push_back(std::move(*said));
  }
  return out;
}

std::string failure_message(std::string_view text) {
  std::vector<std::string_view> kept;
  for (auto line : lines_of(text))
    if (!blank(line) && !line.starts_with("[WARNING]")) kept.push_back(line);
  // Keeps the end of the output: of 20 lines, the first 8 go.
  if (kept.size() > 12) kept.erase(kept.begin(), kept.end() - 12);
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(kept[i]);
  }
  if (joined.empty()) return "Pandoc couldn't convert this document.";
  return "Pandoc couldn't convert this document:\n" + joined;
}

std::uint32_t count_tikz(const fs::path& main_tex) {
  std::set<std::string> seen;
  return count_tikz_at(main_tex, 0, seen);
}

// Braces are counted, so "\tag{a_{1}}" yields "a_{1}" whole. Arguments come back untrimmed, and a
// command nested inside one stays part of it.
std::pair<std::string, std::vector<std::string>> take_command(std::string_view text, std::string_view name) {
  const std::string needle = "\\" + std::string(name) + "{";
  std::string out;
  std::vector<std::string> args;
  std::size_t pos = 0;
  for (;;) {
    const auto at = text.find(needle, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, at - pos));
    int depth = 1;
    std::size_t i = at + needle.size();
    for (; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) break;
    }
    if (i >= text.size()) {
      // An unclosed command is put back from its backslash on, so no text is lost, and its
      // argument isn't reported.
      out.append(text.substr(at));
      break;
    }
    args.emplace_back(text.substr(at + needle.size(), i - at - needle.size()));
    pos = i + 1;
  }
  return {std::move(out), std::move(args)};
}

std::pair<std::string, bool> without_word(std::string_view text, std::string_view word) {
  // An empty word would match at every position without moving pos forward, and the loop below
  // would never end.
  if (word.empty() || text.find(word) == std::string_view::npos) return {std::string(text), false};
  std::string out;
  std::size_t pos = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, pos)) {
    out.append(text.substr(pos, at - pos));
    pos = at + word.size();
  }
  out.append(text.substr(pos));
  return {std::move(out), true};
}

// Breaks inside braces don't split: "a\\b{c\\d}" gives "a" and "b{c\\d}". The separators are
// dropped, so whoever joins the rows must add them again. There is always at least one row.
std::vector<std::string> split_rows(std::string_view body) {
  std::vector<std::string> rows(1);
  int depth = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c == '\\' && depth == 0 && i + 1 < body.size() && body[i + 1] == '\\') {
      rows.emplace_back();
      ++i;
      continue;
    }
    rows.back().push_back(c);
  }
  return rows;
}

// The number is written into the math as text. With the count at 0, "a=b \label{eq:x}" becomes
// "a=b \qquad (1)" and labels_ maps "eq:x" to "1". Run::link later reads that map, so all
// equations must be numbered, in document order, before links are rewritten.
std::string EquationNumbers::row(std::string_view text, bool numbered) {
  auto [rest, labels] = take_command(text, "label");
  auto [rest2, tags] = take_command(rest, "tag");
  auto [rest3, nonumber] = without_word(rest2, "\\nonumber");
  auto [rest4, notag] = without_word(rest3, "\\notag");
  const std::string r(uni::trim(rest4));
  // A tag wins over numbered and over \nonumber, and leaves the counter alone, so the next
  // equation takes the number this one would have had.
  if (!tags.empty()) {
    if (!labels.empty()) labels_[std::string(uni::trim(labels[0]))] = tags[0];
    return r + " \\qquad (" + tags[0] + ")";
  }
  // An empty row, such as the one after a trailing "\\", must not use up a number. A label on an
  // unnumbered row is removed without being recorded.
  if (numbered && !nonumber && !notag && !r.empty()) {
    const std::string number = std::to_string(++count_);
    if (!labels.empty()) labels_[std::string(uni::trim(labels[0]))] = number;
    return r + " \\qquad (" + number + ")";
  }
  return r;
}

std::optional<std::string> EquationNumbers::display(std::string_view tex) {
  const std::string_view t = uni::trim(tex);
  if (t.starts_with("\\begin{")) {
    const auto close = t.find('}', 7);
    if (close != std::string_view::npos) {
      const std::string env(t.substr(7, close - 7));
      const std::string end = "\\end{" + env + "}";
      const std::string_view after = t.substr(close + 1);
      // The environment has to span the whole formula; otherwise the text falls through to the
      // label and tag checks at the end.
      if (after.ends_with(end)) {
        const std::string_view body = after.substr(0, after.size() - end.size());
        const bool starred = env.ends_with('*');
        std::string name = env;
        while (!name.empty() && name.back() == '*') name.pop_back();
        if (name.empty()) return std::nullopt;
        auto join = [](const std::vector<std::string>& rows) {
          std::string out;
          for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i) out += "\\\\";
            out += rows[i];
          }
          return out;
        };
        if (name == "equation") return row(uni::trim(body), !starred);
        if (name == "displaymath") return row(uni::trim(body), false);
        if (name == "multline") {
          auto rows = split_rows(body);
          // A multline is one equation over several lines, so just its last row gets the number.
          for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = row(rows[i], !starred && i + 1 == rows.size());
          return "\\begin{gathered}" + join(rows) + "\\end{gathered}";
        }
        if (name == "align" || name == "gather" || name == "flalign" || name == "alignat" || name == "eqnarray") {
          auto rows = split_rows(body);
          for (auto& r : rows) r = row(r, !starred);
          // The starred form adds no numbers of its own, which would otherwise appear beside those
          // row() wrote. The column argument of alignat needs no handling, as it stays at the head
          // of the first row.
          std::string begin = "\\begin{" + name + "*}", finish = "\\end{" + name + "*}";
          if (name == "gather") begin = "\\begin{gathered}", finish = "\\end{gathered}";
          if (name == "eqnarray") begin = "\\begin{aligned}", finish = "\\end{aligned}";
          return begin + join(rows) + finish;
        }
        return std::nullopt;
      }
    }
  }
  // Bare math is counted if it has a label, and shows its tag if it has just that. With neither it
  // stays untouched and takes no number.
  if (tex.find("\\label{") != std::string_view::npos) return row(tex, true);
  if (tex.find("\\tag{") != std::string_view::npos) return row(tex, false);
  return std::nullopt;
}

}  // namespace paperloom_lib::commands::export_pandoc
