// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
#include "app/alphaxiv/parsers.h"

#include <algorithm>
#include <charconv>

#include "app/feeds/fetch.h"
#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::alphaxiv {

namespace u = paperloom_core::text::unicode;
using paperloom_core::text::Regex;
using feeds::iso_day;

// Each pattern is compiled once, on its first use.
namespace parse_discover_list_re {
// Reads alphaXiv's answers into Paper rows, page metadata, search terms and notes. The text lists
// are cut into lines by lines_of and matched against the patterns here, with lines that don't fit
// skipped; folder listings are walked as JSON with a type check at each step. Fields an answer
// lacks stay unset rather than failing the row. The functions share no state beyond these compiled
// patterns, so they can be called in any order.
const Regex& HEAD() {
  static const Regex re(R"re(^\s*\d+\.\s+\[ID=([^\]\s]+)\]\s+\*\*(.+?)\*\*(?:\s+\([^)]*\))?\.?\s*(.*)$)re");
  return re;
}
const Regex& DATE() {
  static const Regex re(R"re(Published\s+(\d{4}-\d{2}-\d{2}))re");
  return re;
}
// In "1,204 votes" the first group is "1,204", commas included, and the second is "votes";
// read_count removes the commas.
const Regex& COUNT() {
  static const Regex re(R"re((\d[\d,]*)\s+(votes?|views?))re");
  return re;
}
}  // namespace parse_discover_list_re
namespace parse_researcher_papers_re {
// The date in parentheses is optional, so group 3 must be tested before use.
const Regex& ROW() {
  static const Regex re(R"re(^\s*-\s+\[ID=([^\]\s]+)\]\s+\*\*(.+?)\*\*\s*(?:\((\d{4}-\d{2}-\d{2})\))?)re");
  return re;
}
// The name is matched lazily up to "[SLUG=", so other second-level headings are not taken for a
// researcher.
const Regex& HEADER() {
  static const Regex re(R"re(^##\s+(.+?)\s+\[SLUG=)re");
  return re;
}
}  // namespace parse_researcher_papers_re
namespace keyword_terms_re {
const Regex& QUOTED() {
  static const Regex re(R"re("([^"]+)")re");
  return re;
}
// The joining words need whitespace on both sides, so "android" isn't split at "and", while commas
// and semicolons split anywhere.
const Regex& SPLIT() {
  static const Regex re(R"re((?i)\s*(?:[,;]|\s(?:and|vs\.?|versus)\s)\s*)re");
  return re;
}
}  // namespace keyword_terms_re
namespace parse_page_meta_re {
// Expects name or property directly before content, both in double quotes; a tag written the other
// way round isn't matched.
const Regex& META() {
  static const Regex re(R"re(<meta\s+(?:name|property)="([a-z_:]+)"\s+content="([^"]*)")re");
  return re;
}
}  // namespace parse_page_meta_re
namespace is_arxiv_id_re {
// ASCII digits only: a Unicode digit would pass here and then reach the
// arXiv API as an identifier it cannot have.
const Regex& RE() {
  static const Regex re(R"re(^[0-9]{4}\.[0-9]{4,5}(v[0-9]+)?$)re");
  return re;
}
}  // namespace is_arxiv_id_re

namespace {

// The views point into text, which must outlive them. A CR is dropped only before an LF, and a
// final LF adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// "1,204" gives 1204. Other characters, no digits at all, or a value beyond 32 bits such as
// 4294967296 give nothing rather than a partial number.
std::optional<std::uint32_t> read_count(std::string_view digits) {
  std::string plain;
  for (char c : digits) {
    if (c == ',') continue;
    if (c < '0' || c > '9') return std::nullopt;
    plain += c;
  }
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  if (ec != std::errc() || p != plain.data() + plain.size() || plain.empty()) return std::nullopt;
  return v;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Moves past the inserted text, so a replacement that contains the searched text can't loop
    // forever.
    pos += to.size();
  }
  return text;
}

}  // namespace

// Takes each row apart in stages. For "1. [ID=2401.01234] **T** Published 2024-01-03 by X · 1,204
// votes · 88 views: About Y", the part before the first ": " yields the date, the author X, 1204
// votes and 88 views, and the part after it is the summary "About Y".
std::vector<Paper> parse_discover_list(std::string_view text) {
  using namespace parse_discover_list_re;
  std::vector<Paper> out;
  for (auto line : lines_of(text)) {
    auto m = HEAD().find(line);
    if (!m) continue;
    Paper p;
    p.id = m->str(1);
    p.title = u::collapse_whitespace(m->group(2));
    std::string_view rest = m->has(3) ? m->group(3) : std::string_view{};
    // Without a ": " the whole rest is metadata. With one, the date, authors and counts are sought
    // only before it, so "10 votes" in a summary isn't read as the paper's count.
    std::string_view meta = rest;
    if (auto colon = rest.find(": "); colon != std::string_view::npos) {
      meta = rest.substr(0, colon);
      std::string summary(u::trim(rest.substr(colon + 2)));
      if (!summary.empty()) p.summary = std::move(summary);
    }
    if (auto d = DATE().find(meta)) p.published = d->str(1);
    if (auto by = meta.find(" by "); by != std::string_view::npos) {
      std::string_view who = meta.substr(by + 4);
      if (auto dot = who.find(" \u00b7 "); dot != std::string_view::npos) who = who.substr(0, dot);
      who = u::trim(who);
      // When a count directly follows " by ", the text isn't an author name and is left out.
      if (!who.empty() && !COUNT().is_match(who)) p.authors = std::string(who);
    }
    for (const auto& c : COUNT().find_all(meta)) {
      auto n = read_count(c.group(1));
      if (c.group(2).starts_with("vote")) {
        p.votes = n;
      } else {
        p.views = n;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The heading last seen is carried down to the rows below it; rows before the first heading have
// no researcher.
std::vector<Paper> parse_researcher_papers(std::string_view text) {
  using namespace parse_researcher_papers_re;
  std::vector<Paper> out;
  std::optional<std::string> researcher;
  for (auto line : lines_of(text)) {
    if (auto h = HEADER().find(line)) {
      researcher = h->str(1);
      continue;
    }
    auto m = ROW().find(line);
    if (!m) continue;
    Paper p;
    p.id = m->str(1);
    p.title = u::collapse_whitespace(m->group(2));
    if (m->has(3)) p.published = m->str(3);
    p.researcher = researcher;
    out.push_back(std::move(p));
  }
  return out;
}

// Nothing means the folder couldn't be found in the answer, while an empty list means it was found
// but lists no papers. Callers can tell the two apart.
std::optional<std::vector<Paper>> parse_folder_papers(const Json& answer, std::string_view folder_id) {
  if (!answer.is_object()) return std::nullopt;
  auto folders = answer.find("folders");
  if (folders == answer.end() || !folders->is_array()) return std::nullopt;
  const Json* folder = nullptr;
  for (const auto& f : *folders) {
    if (!f.is_object()) continue;
    auto id = f.find("folder_id");
    if (id == f.end() || !id->is_string() || id->get_ref<const std::string&>() != folder_id) continue;
    folder = &f;
    break;
  }
  if (folder == nullptr) return std::nullopt;
  std::vector<Paper> out;
  auto papers = folder->find("papers");
  if (papers == folder->end() || !papers->is_array()) return out;
  for (const auto& e : *papers) {
    if (!e.is_object()) continue;
    auto id = e.find("universal_paper_id");
    // The id is the one field a row can't do without; title and date may be missing.
    if (id == e.end() || !id->is_string()) continue;
    Paper p;
    p.id = id->get<std::string>();
    if (auto t = e.find("title"); t != e.end() && t->is_string()) p.title = u::collapse_whitespace(t->get_ref<const std::string&>());
    if (auto d = e.find("publication_date"); d != e.end() && d->is_string()) p.published = iso_day(d->get_ref<const std::string&>());
    out.push_back(std::move(p));
  }
  return out;
}

// Days written year-month-day sort correctly as text. Undated rows go last, and the stable sort
// keeps equal rows in their given order: none, 2024-01-02, 2024-03-01 becomes 2024-03-01,
// 2024-01-02, none.
void newest_first(std::vector<Paper>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Paper& a, const Paper& b) {
    if (!a.published) return false;
    if (!b.published) return true;
    return *a.published > *b.published;
  });
}

// Accepts the newer numbering, with or without a version, as in 2401.01234v2. Older identifiers
// such as hep-th/9901001 give false.
bool is_arxiv_id(std::string_view id) { return is_arxiv_id_re::RE().is_match(id); }

PageMeta parse_page_meta(std::string_view head) {
  PageMeta out;
  for (const auto& m : parse_page_meta_re::META().find_all(head)) {
    std::string content = m.str(2);
    content = replace_all(std::move(content), "&quot;", "\"");
    content = replace_all(std::move(content), "&#x27;", "'");
    content = replace_all(std::move(content), "&#39;", "'");
    content = replace_all(std::move(content), "&lt;", "<");
    content = replace_all(std::move(content), "&gt;", ">");
    // Must come last: "&amp;lt;" stands for the literal text "&lt;", and decoding the ampersand
    // first would turn it into "<".
    content = replace_all(std::move(content), "&amp;", "&");
    content = u::collapse_whitespace(content);
    if (content.empty()) continue;
    const std::string_view name = m.group(1);
    if (name == "description" || name == "og:description") {
      // The first non-empty description wins, whichever of the two names it has; authors below
      // accumulate in page order.
      if (!out.description) out.description = std::move(content);
    } else if (name == "citation_title") {
      out.title = std::move(content);
    } else if (name == "citation_author") {
      out.authors.push_back(std::move(content));
    } else if (name == "citation_publication_date") {
      // Slashes become dashes before iso_day sees the date: 2024/01/03 is passed as 2024-01-03.
      out.published = iso_day(replace_all(std::move(content), "/", "-"));
    }
  }
  return out;
}

// Quoted phrases, if there are any, are the only terms; otherwise the query is split. "RAG, agents
// and rag" gives "RAG" and "agents", since repeats are dropped regardless of case and the first
// spelling is kept.
std::vector<std::string> keyword_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (const auto& m : keyword_terms_re::QUOTED().find_all(query)) {
    std::string phrase = u::collapse_whitespace(m.group(1));
    if (!phrase.empty()) terms.push_back(std::move(phrase));
  }
  if (terms.empty()) {
    for (auto piece : keyword_terms_re::SPLIT().split(query)) {
      std::string t = u::collapse_whitespace(piece);
      if (!t.empty()) terms.push_back(std::move(t));
    }
  }
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (auto& t : terms) {
    std::string lower = u::to_lower(t);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    kept.push_back(std::move(t));
    // At most four distinct terms are returned, the earliest in the query.
    if (kept.size() == 4) break;
  }
  // Keeps the list from being empty: a query of separators alone comes back as a single term.
  if (kept.empty()) kept.push_back(u::collapse_whitespace(query));
  return kept;
}

// Removes the tool's heading line: "The user's notes on P:\nRead again" gives "Read again". Text
// without that heading is returned whole, trimmed.
std::optional<std::string> notes_body(std::string_view text) {
  const std::string_view t = u::trim(text);
  if (t.empty() || t.starts_with("The user has no notes")) return std::nullopt;
  // The heading is looked for before the end is trimmed, so that a heading
  // followed only by blank lines counts as no notes rather than as the notes.
  const std::string_view from_start = u::trim_start(text);
  if (auto lf = from_start.find('\n'); lf != std::string_view::npos && from_start.starts_with("The user's notes on")) {
    std::string_view rest = u::trim(from_start.substr(lf + 1));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::string(t);
}

}  // namespace paperloom_lib::commands::alphaxiv
