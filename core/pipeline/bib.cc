/*
 * Gathers the bibliography entries of a LaTeX folder and finds them again for a given reference.
 * `walk` sorts the files into two lists. The `.tex` files are then read first, because the keys
 * they cite decide which entries are kept. Each bibliography file goes to one of two parsers
 * chosen by its content, and both paths end in `BibEntry` values, of which the first per cite key
 * wins across all files. A file that cannot be read or parsed is noted in its own report and does
 * not stop the others. The index built afterwards stores positions in the entry list, so that list
 * must keep its order while the index is in use.
 */
#include "core/pipeline/bib.h"

#include <fstream>
#include <iterator>
#include <unordered_set>

#include "core/fs/read.h"
#include "core/pipeline/bbl.h"
#include "core/pipeline/bibtex.h"
#include "core/references/identifiers.h"
#include "core/runtime.h"
#include "core/text/title_key.h"
#include "core/text/unicode.h"

namespace paperloom_core::pipeline::bib {
namespace {

namespace fs = std::filesystem;
namespace uni = text::unicode;

std::string ascii_lower(std::string_view s) { return uni::ascii_lower(s); }

// The text after the last full stop; none when the only full stop starts the name.
std::string extension_of(const std::string& name) {
  // A name such as `.bib` has its only full stop at position 0 and so counts as having no
  // extension, while `refs.old.BIB` gives `bib`.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

// The file as UTF-8 text; the error text says why not.
std::expected<std::string, std::string> read_utf8(const fs::path& p) {
  auto data = files::read_sidecar(p);
  if (!data) return std::unexpected(data.error().display());
  // A file with invalid UTF-8 is refused as a whole. `collect_blocking` then skips it if it is a
  // `.tex` file and reports the error if it is a bibliography.
  if (!uni::is_valid(*data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*data);
}

// The whole text must be an optional sign followed by digits. `2020` and `+2020` both give 2020,
// while `2020a`, ` 2020` and an empty text give nothing.
std::optional<std::int32_t> parse_year(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checking after every digit keeps `v` far from 64-bit overflow. One more than INT32_MAX is
    // let through here so that `-2147483648` can still be negated into range, and the same number
    // without the minus sign is refused by the range check below.
    if (v > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Removes TeX comments but keeps every line break. For example, `50\% a % b` becomes `50\% a `,
// with its final blank.
std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_comment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      in_comment = false;
      out.push_back(c);
      continue;
    }
    if (in_comment) continue;
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(c);
      // The escaped character is copied together with its backslash, so `\%` starts no comment,
      // while in `\\%` the pair is used up first and the `%` does start one. A line break is left
      // for the next round, which handles it as usual.
      if (text[i + 1] != '\n') out.push_back(text[++i]);
      continue;
    }
    if (c == '%') {
      in_comment = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool tex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Gives the position of the delimiter that closes the one at `open`, or nothing if it is never
// closed. `s[open]` must be `o`. In `{a{b}c}` from 0 the depth goes 1, 2, 1, 0 and the result is
// 6. A character after a backslash is never counted, so `\}` closes nothing.
std::optional<std::size_t> balanced_end(std::string_view s, std::size_t open, char o, char c) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == o) ++depth;
    if (s[i] == c && --depth == 0) return i;
  }
  return std::nullopt;
}

// Expects text without comments, or commented-out citations would count. Any command with `cite`
// in its name matches in any letter case, such as `\citep`, `\Textcite` or `\nocite`. Results are
// only ever added to `keys` and `cite_all`, so one pair can collect over many files.
void scan_citations(std::string_view text, std::unordered_set<std::string>& keys, bool& cite_all) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && ascii_letter(text[j])) ++j;
    if (j == i + 1) {
      // Skipping both characters makes `\\cite{a}` a line break followed by plain text, not a
      // citation.
      i += 2;  // a backslash and a non-letter
      continue;
    }
    std::string name = ascii_lower(text.substr(i + 1, j - i - 1));
    // Moving past the name before the checks guarantees that each `continue` below makes progress.
    i = j;
    if (name.size() < 4 || name.find("cite") == std::string::npos) continue;
    if (i < text.size() && text[i] == '*') ++i;
    // Steps over blanks and optional arguments, so `\citep[see][p. 3]{doe}` arrives at `{doe}`.
    while (true) {
      while (i < text.size() && tex_space(text[i])) ++i;
      if (i < text.size() && text[i] == '[') {
        auto close = balanced_end(text, i, '[', ']');
        // With an unclosed `[` the position stays on the bracket, no key group is read, and
        // scanning goes on from there.
        if (!close) break;
        i = *close + 1;
        continue;
      }
      break;
    }
    if (i < text.size() && text[i] == '{') {
      auto close = balanced_end(text, i, '{', '}');
      if (!close) continue;
      std::string_view content = text.substr(i + 1, *close - i - 1);
      std::size_t start = 0;
      // Splits the keys at commas: `a, b,,*` adds `a` and `b`, drops the empty piece and sets
      // `cite_all`. The `<=` allows one last empty piece after a trailing comma.
      while (start <= content.size()) {
        auto comma = content.find(',', start);
        std::string_view piece =
            uni::trim(content.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (piece == "*") {
          cite_all = true;
        } else if (!piece.empty()) {
          keys.emplace(piece);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      i = *close + 1;
    }
  }
}

// Maps BibTeX fields to the common entry form. A field that is missing stays absent, and authors
// whose formatted name is empty are dropped.
BibEntry from_bibtex(const bibtex::Entry& e) {
  BibEntry b;
  b.citeKey = e.key;
  b.entryType = e.type;
  auto raw = [&](std::string_view name) { return e.field(name); };
  if (auto v = raw("title")) b.title = strip_braces(*v);
  if (auto v = raw("author")) {
    for (const auto& p : bibtex::persons(*v)) {
      std::string n = format_person(p);
      if (!n.empty()) b.authors.push_back(std::move(n));
    }
  }
  if (auto v = raw("year")) b.year = parse_year(*v);
  if (!b.year) {
    // Used when the year is missing or not a plain number. The part before the first hyphen is
    // taken, so `2021-05-03` gives 2021, and a date without a hyphen is tried whole.
    if (auto v = raw("date")) b.year = parse_year(std::string_view(*v).substr(0, v->find('-')));
  }
  if (auto v = raw("journal")) {
    b.journal = strip_braces(*v);
  } else if (auto jt = raw("journaltitle")) {
    b.journal = strip_braces(*jt);
  }
  if (auto v = raw("booktitle")) b.booktitle = strip_braces(*v);
  if (auto v = raw("publisher")) b.publisher = strip_braces(*v);
  if (auto v = raw("pages")) b.pages = strip_braces(*v);
  if (auto v = raw("volume")) b.volume = strip_braces(*v);
  if (auto v = raw("number")) b.number = strip_braces(*v);
  if (auto v = raw("url")) b.url = strip_braces(*v);
  if (auto v = raw("doi")) {
    std::string d(uni::trim(strip_braces(*v)));
    // A blank DOI stays absent. Otherwise all entries with one would share the empty key in the
    // index.
    if (!d.empty()) b.doi = std::move(d);
  }
  std::string eprint;
  if (auto v = raw("eprint")) eprint = std::string(uni::trim(strip_braces(*v)));
  if (!eprint.empty()) {
    // An eprint in which no arXiv identifier is found is kept as written. Either way, a non-empty
    // eprint prevents the search through the other fields.
    b.arxivId = references::identifiers::find_arxiv_id(eprint).value_or(eprint);
  } else {
    // The order is a priority: the first field that contains an identifier wins.
    for (std::string_view f : {"note", "howpublished", "url"}) {
      if (auto v = raw(f)) {
        if (auto id = references::identifiers::find_arxiv_id(*v)) {
          b.arxivId = std::move(id);
          break;
        }
      }
    }
  }
  return b;
}

}  // namespace

nlohmann::ordered_json to_json(const BibEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["citeKey"] = e.citeKey;
  j["entryType"] = e.entryType;
  if (e.title) j["title"] = *e.title;
  if (!e.authors.empty()) j["authors"] = e.authors;
  if (e.year) j["year"] = *e.year;
  auto put = [&](const char* k, const std::optional<std::string>& v) {
    if (v) j[k] = *v;
  };
  put("journal", e.journal);
  put("booktitle", e.booktitle);
  put("publisher", e.publisher);
  put("pages", e.pages);
  put("volume", e.volume);
  put("number", e.number);
  put("url", e.url);
  put("doi", e.doi);
  put("arxivId", e.arxivId);
  return j;
}

std::string_view format_name(BibFileFormat format) {
  switch (format) {
    case BibFileFormat::Bibtex: return "Bibtex";
    case BibFileFormat::Thebibliography: return "Thebibliography";
    case BibFileFormat::Empty: return "Empty";
  }
  // Reached only by a value outside the enumerators.
  return "Empty";
}

nlohmann::ordered_json report_json(const BibCollection& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["tex_files"] = c.tex_files;
  j["distinct_keys"] = c.distinct_keys;
  // Null means that no `.tex` file was read, which differs from false, where files were read and
  // none cites everything.
  j["cite_all"] = c.cite_all ? nlohmann::ordered_json(*c.cite_all) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : c.files) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["file"] = f.file;
    r["format"] = format_name(f.format);
    r["seen"] = f.seen;
    r["parsed"] = f.parsed;
    // Present only when entries were filtered by citation, so a missing value is not the same as
    // 0.
    if (f.kept) r["kept"] = *f.kept;
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    for (const auto& w : f.skipped) skipped.push_back({{"index", w.index}, {"reason", w.reason}, {"snippet", w.snippet}});
    r["skipped"] = std::move(skipped);
    if (f.error) r["error"] = *f.error;
    files.push_back(std::move(r));
  }
  j["files"] = std::move(files);
  return j;
}

// Errors are silent: a folder that cannot be opened adds nothing, and one that fails midway keeps
// what was already appended. Paths come in the order the directory iterator yields them, without
// sorting.
void walk(const fs::path& folder, std::vector<fs::path>& bib_files, std::vector<fs::path>& tex_files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // The link test has to be separate, because `is_directory` follows links and reports their
    // target.
    bool is_link = entry.is_symlink(type_ec);
    if (type_ec) continue;
    bool is_dir = entry.is_directory(type_ec);
    if (type_ec) is_dir = false;
    std::string name = entry.path().filename().string();
    if (is_dir) {
      // A link to a folder is not followed: it could lead out of the tree or in circles.
      if (is_link) continue;
      // Only folders are tested for a leading dot, so a file named `.refs.bib` is still collected.
      if (name.starts_with(".") || name == "node_modules") continue;
      walk(entry.path(), bib_files, tex_files);
      continue;
    }
    std::string ext = extension_of(name);
    if (ext == "bib" || ext == "bbl") {
      bib_files.push_back(entry.path());
    } else if (ext == "tex") {
      tex_files.push_back(entry.path());
    }
  }
}

BibCollection collect_blocking(const fs::path& folder) {
  BibCollection out;
  std::vector<fs::path> bib_files, tex_files;
  walk(folder, bib_files, tex_files);
  // Without a bibliography file the `.tex` files are not read at all, so `tex_files` stays 0 even
  // if there are some.
  if (bib_files.empty()) return out;

  std::unordered_set<std::string> cited;
  bool cite_all = false;
  for (const auto& t : tex_files) {
    auto text = read_utf8(t);
    if (!text) continue;
    ++out.tex_files;
    scan_citations(strip_comments(*text), cited, cite_all);
  }
  if (out.tex_files > 0) out.cite_all = cite_all;
  out.distinct_keys = cite_all ? 0 : cited.size();
  // Filtering needs at least one readable `.tex` file, no cite-all and at least one key. If the
  // sources cite nothing, all entries are kept instead of none.
  bool filter = out.tex_files > 0 && !cite_all && !cited.empty();

  std::unordered_set<std::string> taken;
  for (const auto& path : bib_files) {
    BibFileReport report;
    report.file = text::unicode::sanitize(path.string());
    auto text = read_utf8(path);
    if (!text) {
      report.format = BibFileFormat::Empty;
      report.error = "read failed: " + text.error();
      out.files.push_back(std::move(report));
      continue;
    }
    std::vector<BibEntry> entries;
    if (uni::trim(*text).empty()) {
      // Content decides, not the extension: a `.bib` file containing `\bibitem` is read as a
      // compiled list, and a `.bbl` file without either marker as BibTeX.
      report.format = BibFileFormat::Empty;
    } else if (text->find("\\bibitem") != std::string::npos ||
               text->find("\\begin{thebibliography}") != std::string::npos) {
      report.format = BibFileFormat::Thebibliography;
      auto parsed = bbl::parse(*text);
      report.seen = parsed.seen;
      report.parsed = parsed.entries.size();
      report.skipped = std::move(parsed.warnings);
      entries = std::move(parsed.entries);
    } else {
      report.format = BibFileFormat::Bibtex;
      auto parsed = bibtex::parse(*text);
      if (!parsed) {
        report.error = "BibTeX parse failed: " + parsed.error().display();
      } else {
        for (const auto& e : *parsed) entries.push_back(from_bibtex(e));
        // The BibTeX parser either fails or returns its entries, so both counts are equal here,
        // while a compiled list may have seen more items than it parsed.
        report.seen = report.parsed = entries.size();
      }
    }
    std::size_t kept = 0;
    for (auto& e : entries) {
      if (filter && !cited.contains(e.citeKey)) continue;
      // `taken` spans all files. If refs.bib and paper.bbl both hold a key, the file read first
      // supplies the entry, and the later one does not count it as kept.
      if (!taken.insert(e.citeKey).second) continue;
      out.entries.push_back(std::move(e));
      ++kept;
    }
    if (filter) report.kept = kept;
    out.files.push_back(std::move(report));
  }
  return out;
}

BibCollection collect_bib_entries(const fs::path& folder) {
  // The folder is captured by copy, so the job does not depend on the caller's reference.
  auto r = runtime::run_blocking([folder] { return collect_blocking(folder); });
  if (!r) return BibCollection{};
  return std::move(*r);
}

// An identifier that is given but not found does not end the search; the next one is tried. Keys
// are folded exactly as in `build_index`, and a change to one side needs the same change in the
// other.
std::optional<std::size_t> BibIndex::lookup(const std::optional<std::string>& doi,
                                            const std::optional<std::string>& arxiv_id,
                                            const std::optional<std::string>& title) const {
  if (doi) {
    if (auto it = by_doi.find(uni::to_lower(*doi)); it != by_doi.end()) return it->second;
  }
  if (arxiv_id) {
    if (auto it = by_arxiv.find(uni::to_lower(*arxiv_id)); it != by_arxiv.end()) return it->second;
  }
  if (title) {
    std::string key = normalize_title_for_match(*title);
    if (!key.empty()) {
      if (auto it = by_title.find(key); it != by_title.end()) return it->second;
    }
  }
  return std::nullopt;
}

// Assignment lets the later entry win: if entries 0 and 2 share a DOI, the lookup gives 2.
BibIndex build_index(const std::vector<BibEntry>& entries) {
  BibIndex index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.doi) index.by_doi[uni::to_lower(*e.doi)] = i;
    if (e.arxivId) index.by_arxiv[uni::to_lower(*e.arxivId)] = i;
    if (e.title) {
      std::string key = normalize_title_for_match(*e.title);
      // A title without ASCII letters or digits has an empty key. Storing it would make unrelated
      // titles of that kind match each other.
      if (!key.empty()) index.by_title[key] = i;
    }
  }
  return index;
}

std::string normalize_title_for_match(std::string_view text) { return text::title_match_key(text); }

// Only one outer pair goes: `{{GPU}}` becomes `{GPU}`, so inner braces survive.
std::string strip_braces(std::string_view value) {
  std::string_view t = uni::trim(value);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = uni::trim(t.substr(1, t.size() - 2));
  return std::string(t);
}

// Joins the non-empty parts as given, prefix, family, suffix: `John`, `Doe` and `Jr.` give `John
// Doe Jr.`. The final trim removes the blank left when only a given name exists.
std::string format_person(const Person& p) {
  std::string rest;
  for (const std::string* part : {&p.prefix, &p.family, &p.suffix}) {
    if (part->empty()) continue;
    if (!rest.empty()) rest.push_back(' ');
    rest += *part;
  }
  if (p.given.empty()) return rest;
  return std::string(uni::trim(p.given + " " + rest));
}

}  // namespace paperloom_core::pipeline::bib
