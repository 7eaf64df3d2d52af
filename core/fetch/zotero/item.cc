/*
 * Turns Zotero items into paper records and decides which paper already in the library an item
 * duplicates. The text helpers clean up titles, dates, names and HTML; build_metadata assembles a
 * metadata record from them, and DedupIndex builds its lookup keys with the same helpers. An index
 * is loaded from the papers table and then extended through insert_paper, so a later item can
 * match a paper added after the load. Tags and notes go into the paper folder by merging with what
 * the file holds, and a file whose content would not change is left alone. The merging functions
 * return true for a write, false for nothing to do, and an error when the file could not be read
 * or written.
 */
#include "core/fetch/zotero/item.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "core/db/index.h"
#include "core/fs/read.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/autotag.h"
#include "core/references/identifiers.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::zotero {

namespace {

namespace uni = text::unicode;

std::string trim_copy(std::string_view s) { return std::string(uni::trim(s)); }

bool blank(const std::optional<std::string>& s) { return !s || uni::trim(*s).empty(); }

// The search resumes after the hit in the source text, so inserted text is not scanned again
// within one call. `from` must not be empty: an empty pattern matches at every position without
// advancing, and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": blank
// lines are kept, and a final newline adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> canonical_doi(std::string_view text) {
  std::string_view t = uni::trim(text);
  for (std::string_view prefix : {"https://doi.org/", "http://doi.org/", "doi:"}) {
    while (t.starts_with(prefix)) t.remove_prefix(prefix.size());
  }
  t = uni::trim(t);
  if (t.empty()) return std::nullopt;
  return uni::ascii_lower(t);
}

// Tries the URL, then the DOI, then the extra field, and the first id found wins. The DOI counts
// if it carries arXiv's own prefix, and an extra line if it begins with "arxiv", so a number
// elsewhere in free text is not taken for an id.
std::optional<std::string> sniff_arxiv_id(const ZoteroItem& item) {
  using references::identifiers::find_arxiv_id;
  if (item.url) {
    if (auto id = find_arxiv_id(*item.url)) return id;
  }
  if (item.doi && uni::ascii_lower(*item.doi).starts_with("10.48550/")) {
    if (auto id = find_arxiv_id(*item.doi)) return id;
  }
  if (item.extra) {
    for (auto line : split_lines(*item.extra)) {
      auto t = uni::trim(line);
      if (uni::ascii_lower(t).starts_with("arxiv")) {
        if (auto id = find_arxiv_id(t)) return id;
      }
    }
  }
  return std::nullopt;
}

// Punctuation becomes a space and runs of spaces collapse, so "Deep-Nets: A Study" and "deep nets
// a study" share one key. ASCII letters alone are lowered; other letters keep their case. A title
// without letters or digits gives an empty string, which callers must not use as a key.
std::string normalize_title(std::string_view text) {
  std::string mapped;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = uni::next_char(text, i);
    if (uni::is_alphanumeric(c)) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      uni::append(mapped, c);
    } else {
      mapped += ' ';
    }
  }
  std::string out;
  for (auto piece : uni::split_whitespace(mapped)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

// Takes the first run of exactly four digits between 1000 and 2999. "March 2019" gives 2019, while
// "20190301" gives nothing, because its four-digit windows all touch another digit.
std::optional<std::int32_t> year_of(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() < 4) return std::nullopt;
  for (std::size_t i = 0; i + 4 <= t.size(); ++i) {
    if (!(digit(t[i]) && digit(t[i + 1]) && digit(t[i + 2]) && digit(t[i + 3]))) continue;
    if (i > 0 && digit(t[i - 1])) continue;
    if (i + 4 < t.size() && digit(t[i + 4])) continue;
    int v = (t[i] - '0') * 1000 + (t[i + 1] - '0') * 100 + (t[i + 2] - '0') * 10 + (t[i + 3] - '0');
    if (v >= 1000 && v <= 2999) return v;
  }
  return std::nullopt;
}

std::string decode_entities(std::string_view text) {
  std::string s(text);
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"},  {"&gt;", ">"},   {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "},
  };
  for (auto [from, to] : kEntities) s = replace_all(s, from, to);
  return s;
}

std::string strip_html(std::string_view text) {
  std::string out;
  bool inside = false;
  for (char c : text) {
    if (c == '<') inside = true;
    else if (c == '>') inside = false;
    else if (!inside) out += c;
  }
  // Entities are decoded after the tags are gone; the other way round, "&lt;b&gt;" in the text
  // would turn into a tag and be dropped.
  return uni::collapse_whitespace(decode_entities(out));
}

// A non-blank single-field name wins over first and last name. Returns nullopt when all parts are
// blank, so no empty author gets listed.
std::optional<std::string> format_creator(const ZoteroCreator& c) {
  if (c.name) {
    auto n = uni::trim(*c.name);
    if (!n.empty()) return std::string(n);
  }
  std::string first = c.first_name ? trim_copy(*c.first_name) : std::string();
  std::string last = c.last_name ? trim_copy(*c.last_name) : std::string();
  if (!first.empty() && !last.empty()) return first + " " + last;
  if (!first.empty()) return first;
  if (!last.empty()) return last;
  return std::nullopt;
}

// Steps back over a trailing slash or dot: "/lib/abc/" and "/lib/abc/." both give "abc". Returns
// an empty string when no usable name is left, as for "/", so callers must check for that.
std::string paper_id_from_folder(const fs::path& folder) {
  fs::path p = folder;
  while (!p.empty() && (p.filename().empty() || p.filename() == ".")) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/" || !uni::is_valid(name)) return {};
  return name;
}

void set_year_from_date(metadata_writer::MetadataYaml& m) {
  // Drop the old entry first, so that a year from an earlier date does not outlive a changed or
  // removed one.
  std::erase_if(m.extra, [](const metadata_writer::ExtraEntry& e) { return e.key == "year"; });
  if (!m.published) return;
  // Zotero keeps the date as the user typed it ("March 2019"); readers of
  // `published` take a year only from its head, so the year goes beside it.
  std::string_view head = uni::trim(*m.published);
  auto digits = std::find_if(head.begin(), head.end(), [](char c) { return c < '0' || c > '9'; }) - head.begin();
  // A head such as "2021" or "2021-05" already shows its year, so no entry is added; "March 2019"
  // gets year 2019 beside it. The size test comes first because head[4] does not exist in a
  // four-character date.
  if (digits == 4 && (head.size() == 4 || head[4] == '-')) return;
  if (auto y = year_of(*m.published)) m.extra.push_back({"year", std::to_string(*y)});
}

metadata_writer::MetadataYaml build_metadata(const std::string& paper_id, const ZoteroItem& item) {
  metadata_writer::MetadataYaml m;
  m.id = paper_id;
  // The item key in the placeholder keeps untitled papers distinguishable.
  m.title = blank(item.title) ? "Untitled (zotero:" + item.key + ")" : trim_copy(*item.title);
  std::vector<std::string> literal;
  for (const auto& c : item.creators) {
    if (uni::ascii_lower(c.creator_type) != "author") continue;
    if (auto n = format_creator(c)) {
      m.authors.push_back(*n);
      // A single-field name, such as that of a consortium, is also recorded as literal. It must be
      // the same string as in the authors list, since the literal names are matched up with
      // entries there.
      if (c.name && !uni::trim(*c.name).empty()) literal.push_back(*n);
    }
  }
  metadata_writer::set_literal_authors(m, literal);
  if (item.doi) m.doi = canonical_doi(*item.doi);
  if (item.abstract_note) {
    auto a = strip_html(*item.abstract_note);
    if (!a.empty()) m.abstract = std::move(a);
  }
  // metadata.yaml's reader trims every text; writing them trimmed keeps the
  // record read back equal to this one, and the next rewrite a no-op.
  if (!blank(item.date)) m.published = trim_copy(*item.date);
  set_year_from_date(m);
  // The first non-blank field wins, so proceedings come before the publication title and the
  // conference name.
  for (const auto* v : {&item.proceedings_title, &item.publication_title, &item.conference_name}) {
    if (!blank(*v)) {
      m.venue = trim_copy(**v);
      break;
    }
  }
  if (!blank(item.url)) m.url = trim_copy(*item.url);
  return m;
}

// Separates "no tags yet" from "cannot tell": a missing file gives an empty list, any other read
// failure gives nullopt. merge_tags depends on the difference to avoid overwriting a file it could
// not read.
std::optional<std::vector<std::string>> read_tags_yaml_checked(const fs::path& path) {
  // Read straight away: a missing file is the common case's one extra look-up otherwise.
  auto bytes = paperloom_core::files::read_all(path);
  if (!bytes) {
    const auto& c = bytes.error().code;
    if (c == std::errc::no_such_file_or_directory || c == std::errc::not_a_directory) return std::vector<std::string>{};
    return std::nullopt;
  }
  return pipeline::autotag::parse_tags_yaml(*bytes);
}

// Unreadable tags look like no tags here, so do not rewrite the file from this result; use
// read_tags_yaml_checked for that.
std::vector<std::string> read_tags_yaml(const fs::path& path) { return read_tags_yaml_checked(path).value_or(std::vector<std::string>{}); }

Result<bool> merge_tags(const fs::path& folder, const std::vector<std::string>& tags) {
  if (folder.empty() || tags.empty()) return false;
  const fs::path file = folder / "tags.yaml";
  auto existing = read_tags_yaml_checked(file);
  // A file that is there but cannot be read as a tag list is the user's: rewriting
  // it from what could be read would lose its tags.
  if (!existing) return std::unexpected(Error::msg("tags.yaml is not a tag list, so it was left as it is"));
  // The set removes duplicates and sorts. Existing ["ml"] plus ["twin", " ml "] becomes ["ml",
  // "twin"].
  std::set<std::string> set(existing->begin(), existing->end());
  for (const auto& t : tags) {
    auto v = trim_copy(t);
    if (!v.empty()) set.insert(std::move(v));
  }
  std::vector<std::string> merged(set.begin(), set.end());
  // The comparison includes order, so an unsorted or duplicated list is rewritten, and reported as
  // changed, even if no tag is new.
  if (merged == *existing) return false;
  if (auto st = pipeline::atomic::write_atomic(file, pipeline::autotag::build_tags_yaml(merged)); !st) {
    return std::unexpected(Error::context("write tags.yaml", Error::io(std::move(st.error())), false));
  }
  return true;
}

// ---- duplicate index ----

Result<DedupIndex> DedupIndex::load(const fs::path& root) {
  struct Row {
    std::string id;
    std::optional<std::string> doi, arxiv, title, published;
    std::optional<std::int64_t> year;
  };
  auto conn = db::open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->call([](db::Db& db) -> Result<std::vector<Row>> {
    auto st = db.prepare("SELECT id, doi, arxiv_id, title, year, published FROM papers");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Row> out;
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) break;
      Row r;
      PL_ASSIGN_OR_RETURN(r.id, st->text(0));
      PL_ASSIGN_OR_RETURN(r.doi, st->opt_text(1));
      PL_ASSIGN_OR_RETURN(r.arxiv, st->opt_text(2));
      PL_ASSIGN_OR_RETURN(r.title, st->opt_text(3));
      PL_ASSIGN_OR_RETURN(r.year, st->opt_i64(4));
      PL_ASSIGN_OR_RETURN(r.published, st->opt_text(5));
      out.push_back(std::move(r));
    }
    return out;
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  DedupIndex idx;
  for (const auto& r : *rows) {
    std::optional<std::int32_t> year;
    // The range check must precede the narrowing cast. A year that is null or does not fit falls
    // back to the one found in the published text.
    if (r.year && *r.year >= std::numeric_limits<std::int32_t>::min() && *r.year <= std::numeric_limits<std::int32_t>::max()) {
      year = static_cast<std::int32_t>(*r.year);
    } else if (r.published) {
      year = year_of(*r.published);
    }
    if (r.title && year) {
      auto t = normalize_title(*r.title);
      // Papers sharing title and year are all kept, because lookup_title_year must see that the
      // match is ambiguous.
      if (!t.empty()) idx.by_title_year_[{t, *year}].push_back(r.id);
    }
    if (r.doi) {
      // Among rows with the same DOI the last one read stays, unlike insert_paper, which keeps the
      // entry already there.
      if (auto d = canonical_doi(*r.doi)) idx.by_doi_[*d] = r.id;
    }
    if (r.arxiv) {
      if (auto a = references::identifiers::find_arxiv_id(*r.arxiv)) idx.by_arxiv_[*a] = r.id;
    }
  }
  return idx;
}

// Makes a paper findable by the identifiers of `item`. An arXiv id or DOI that already points to a
// paper keeps pointing there.
void DedupIndex::insert_paper(const std::string& paper_id, const ZoteroItem& item) {
  if (auto a = sniff_arxiv_id(item)) by_arxiv_.try_emplace(*a, paper_id);
  if (item.doi) {
    if (auto d = canonical_doi(*item.doi)) by_doi_.try_emplace(*d, paper_id);
  }
  if (item.title && item.date) {
    auto t = normalize_title(*item.title);
    auto y = year_of(*item.date);
    if (y && !t.empty()) {
      auto& list = by_title_year_[{t, *y}];
      // Listing one paper twice would make the list look ambiguous, and lookup_title_year would
      // stop finding it.
      if (std::find(list.begin(), list.end(), paper_id) == list.end()) list.push_back(paper_id);
    }
  }
}

// `key` must have the form find_arxiv_id returns, since the map is searched for the exact string.
std::optional<std::string> DedupIndex::lookup_arxiv(const std::string& key) const {
  auto it = by_arxiv_.find(key);
  if (it == by_arxiv_.end()) return std::nullopt;
  return it->second;
}

// `key` must already have gone through canonical_doi.
std::optional<std::string> DedupIndex::lookup_doi(const std::string& key) const {
  auto it = by_doi_.find(key);
  if (it == by_doi_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DedupIndex::lookup_title_year(const ZoteroItem& item) const {
  if (!item.title || !item.date) return std::nullopt;
  auto t = normalize_title(*item.title);
  auto y = year_of(*item.date);
  if (!y || t.empty()) return std::nullopt;
  auto it = by_title_year_.find({t, *y});
  // Title and year are weak evidence, so a match counts if exactly one paper has them; with two
  // candidates the item is treated as unmatched.
  if (it == by_title_year_.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

// Goes from the strongest evidence to the weakest. An identifier that is not in the index does not
// end the search: an item with an unknown DOI can still match by title and year.
std::optional<std::string> DedupIndex::find(const ZoteroItem& item) const {
  if (auto a = sniff_arxiv_id(item)) {
    if (auto hit = lookup_arxiv(*a)) return hit;
  }
  if (item.doi) {
    if (auto d = canonical_doi(*item.doi)) {
      if (auto hit = lookup_doi(*d)) return hit;
    }
  }
  return lookup_title_year(item);
}

// ---- notes block ----

std::string html_to_markdown(std::string_view html) {
  std::string s(html);
  static constexpr std::pair<std::string_view, std::string_view> kTags[] = {
      {"<br/>", "\n"},    {"<br>", "\n"},     {"<br />", "\n"},   {"</p>", "\n\n"},   {"</div>", "\n\n"},
      {"</li>", "\n"},    {"<li>", "- "},     {"</h1>", "\n\n"},  {"</h2>", "\n\n"},  {"</h3>", "\n\n"},
      {"</h4>", "\n\n"},  {"</h5>", "\n\n"},  {"</h6>", "\n\n"},
  };
  // Block tags must become line breaks before the remaining tags are stripped, or paragraphs would
  // run together. "<li>a</li><li>b</li>" becomes "- a" and "- b" on two lines.
  for (auto [from, to] : kTags) s = replace_all(s, from, to);
  std::string plain;
  bool inside = false;
  for (char c : s) {
    if (c == '<') inside = true;
    else if (c == '>') inside = false;
    else if (!inside) plain += c;
  }
  plain = decode_entities(plain);
  std::string out;
  bool in_blank_run = false;
  std::size_t start = 0;
  while (start < plain.size()) {
    auto nl = plain.find('\n', start);
    std::string_view line =
        std::string_view(plain).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Trimming first makes a line of spaces count as blank, so that it joins the run of blank
    // lines, which shrinks to one.
    line = uni::trim_end(line);
    if (!line.empty()) {
      out.append(line);
      out += '\n';
      in_blank_run = false;
    } else if (!in_blank_run) {
      out += '\n';
      in_blank_run = true;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return trim_copy(out);
}

std::string notes_markdown(const ZoteroItem& item) {
  std::string out;
  for (const auto& n : item.notes) {
    auto md = trim_copy(html_to_markdown(n));
    if (md.empty()) continue;
    // The blank line above the dashes matters: directly under text, Markdown would read them as
    // marking a heading.
    if (!out.empty()) out += "\n\n---\n\n";
    out += md;
  }
  return out;
}

// Replaces, appends or, with nullopt, removes the block between two markers, leaving the text
// around it to the user. `section` must include both markers itself, because the replaced range
// covers them and the next call finds the block by them.
Result<bool> set_marked_section(const fs::path& file, std::string_view start, std::string_view end,
                                const std::optional<std::string>& section) {
  std::string text;
  auto bytes = paperloom_core::files::read_all(file);
  if (bytes) {
    text = std::move(*bytes);
    if (!uni::is_valid(text)) {
      return std::unexpected(Error::msg(fmt::format("read {}: stream did not contain valid UTF-8", file.string())));
    }
  } else if (!bytes.error().is_not_found()) {
    // Going on with empty text after such a failure would replace the user's file with the section
    // alone.
    return std::unexpected(Error::msg(fmt::format("read {}: {}", file.string(), bytes.error().display())));
  }
  auto s = text.find(start);
  auto e = text.find(end);
  const bool present = s != std::string::npos && e != std::string::npos && e >= s;
  std::string next;
  if (present) {
    std::string before = text.substr(0, s);
    std::string after = text.substr(e + end.size());
    if (section) {
      next = before + *section + after;
    } else {
      // Removal closes the gap: text before and after the block ends up separated by one blank
      // line, and no blank lines are left at the end if nothing follows.
      std::string head(uni::trim_end(before));
      std::size_t k = 0;
      while (k < after.size() && (after[k] == '\r' || after[k] == '\n')) ++k;
      std::string rest = after.substr(k);
      if (!head.empty() && rest.empty()) next = head + "\n";
      else if (!head.empty()) next = head + "\n\n" + rest;
      else next = rest;
    }
  } else {
    // Nothing to remove, so no file is created either.
    if (!section) return false;
    if (uni::trim(text).empty()) next = *section;
    else next = std::string(uni::trim_end(text)) + "\n\n" + *section;
  }
  if (next == text) return false;
  if (auto st = pipeline::atomic::write_atomic(file, next); !st) {
    return std::unexpected(Error::context(fmt::format("write {}", file.string()), Error::io(std::move(st.error())), false));
  }
  return true;
}

// Empty notes remove the block from notes.md. With `skip_if_present`, a file that has no block but
// already contains the same text is left alone, so the notes do not appear twice.
Result<bool> sync_notes_section(const fs::path& folder, std::string_view notes, bool skip_if_present) {
  const fs::path path = folder / "notes.md";
  const std::string trimmed = trim_copy(notes);
  if (skip_if_present && !trimmed.empty()) {
    if (auto bytes = paperloom_core::files::read_all(path)) {
      if (bytes->find(kNotesStart) == std::string::npos && bytes->find(trimmed) != std::string::npos) return false;
    }
  }
  std::optional<std::string> section;
  if (!trimmed.empty()) section = std::string(kNotesStart) + "\n\n## Zotero notes\n\n" + trimmed + "\n\n" + std::string(kNotesEnd);
  return set_marked_section(path, kNotesStart, kNotesEnd, section);
}

// An item without notes returns early, so an existing block stays, whereas sync_notes_section
// would remove it. False covers both "nothing written" and a failure.
bool write_notes_md(const fs::path& folder, const ZoteroItem& item) {
  if (folder.empty()) return false;
  auto md = notes_markdown(item);
  if (md.empty()) return false;
  auto r = sync_notes_section(folder, md, false);
  return r && *r;
}

}  // namespace paperloom_core::fetch::zotero
