// What an exported note contains: the owned front matter entries, the region
// between the marker lines with its ledger, and the text of a new note.
#include <fmt/format.h>

#include <algorithm>

#include "core/json/read.h"
#include "core/obsidian_export/obsidian_export.h"
#include "core/text/unicode.h"

namespace paperloom_core::obsidian_export {

namespace uni = paperloom_core::text::unicode;

namespace {

// An Obsidian comment opens and closes with %%, so a pair met in text is split by a backslash:
// "a%%b" becomes "a%\%b", while a lone percent sign passes through.
std::string comment_escape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      out += "%\\%";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string scalar_entry(std::string_view key, std::string_view value) {
  return std::string(key) + ": " + yaml_quote(value) + "\n";
}

// Text that is blank after trimming counts as absent, so callers test one optional instead of
// checking for both null and empty.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(uni::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Same rule for blanks as trimmed, but inner whitespace is folded too, for values that are shown
// on a single line.
std::optional<std::string> collapsed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = uni::collapse_whitespace(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Reads the input once, character by character, so the & of an entity just written is not escaped
// again. Quotes stay as they are: the result is meant for element text, not for an attribute.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Accepts a # with 3, 4, 6 or 8 hex digits: "#fc0" passes, "#ffcc0" with its five does not.
// push_annotation puts the colour into a style attribute without escaping, so this check is what
// keeps other text out of it.
bool is_hex_colour(std::string_view s) {
  if (s.size() < 2 || s[0] != '#') return false;
  const std::size_t n = s.size() - 1;
  if (n != 3 && n != 4 && n != 6 && n != 8) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Works on bytes, so a character of several UTF-8 bytes gives one %XX for each: "é" becomes
// %C3%A9. The bytes are taken as unsigned because isalnum is undefined for negative values.
std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The journal reference is used when no venue is set at all; a venue that is set but blank yields
// none.
std::optional<std::string> venue_of(const fetch::metadata_writer::MetadataYaml& m) {
  return m.venue ? collapsed(m.venue) : collapsed(m.journal_ref);
}

std::optional<std::string> arxiv_abs(const fetch::metadata_writer::MetadataYaml& m, const Sites& sites) {
  auto id = trimmed(m.arxiv_id);
  if (!id) return std::nullopt;
  return sites.arxiv + "/abs/" + *id;
}

// Turns free text into tags Obsidian can read, keeping the order of first appearance: " #Machine
// Learning " becomes "Machine-Learning" and "a&b" becomes "ab". Since whitespace is replaced by
// hyphens, a finished tag holds no space, which the space-separated tag line in render_note
// depends on.
std::vector<std::string> normalise_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& raw : tags) {
    std::string_view t = uni::trim(raw);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    std::string joined;
    for (auto w : uni::split_whitespace(t)) {
      if (!joined.empty()) joined += '-';
      joined += w;
    }
    std::string kept;
    for (std::size_t i = 0; i < joined.size();) {
      const std::size_t start = i;
      // next_char moves i past one whole code point; the original bytes from start to i are then
      // copied, so a multi-byte letter is kept or dropped as a unit.
      const char32_t c = uni::next_char(joined, i);
      if (uni::is_alphanumeric(c) || c == '-' || c == '_' || c == '/') kept.append(joined, start, i - start);
    }
    std::string_view k = kept;
    while (!k.empty() && k.front() == '/') k.remove_prefix(1);
    while (!k.empty() && k.back() == '/') k.remove_suffix(1);
    // Obsidian does not take a tag made of digits alone, so "2020" is dropped, and so is "/2020/"
    // once its slashes are gone.
    if (k.empty() || std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Compared after clean-up, so "#ml" and "ml" become one tag; letter case still tells tags
    // apart.
    if (std::find(out.begin(), out.end(), k) != out.end()) continue;
    out.emplace_back(k);
  }
  return out;
}

// Writes one callout block. Every line it adds starts with ">", because a line without it could
// end the block early.
void push_annotation(std::string& out, const ExportAnnotation& a) {
  if (a.kind == AnnotationKind::Note) {
    out += a.page ? fmt::format("> [!note] Note, page {}\n", *a.page) : std::string("> [!note] Note\n");
    push_quoted_lines(out, a.text);
    return;
  }
  out += a.page ? fmt::format("> [!quote] Page {}\n", *a.page) : std::string("> [!quote] Highlight\n");
  // The quote gets a single "> " prefix, so its line breaks have to be folded away first.
  const std::string quote = html_escape(comment_escape(uni::collapse_whitespace(a.text)));
  if (a.colour) out += "> <mark style=\"background: " + *a.colour + "\">" + quote + "</mark>\n";
  else out += "> <mark>" + quote + "</mark>\n";
  if (a.comment) {
    // The bare ">" is a blank line inside the callout; without it the comment would run on in the
    // quote's paragraph.
    out += ">\n";
    push_quoted_lines(out, *a.comment);
  }
}

}  // namespace

// The order here is the order in which new_note writes the front matter. "aliases" and "tags" have
// no item in RenderedNote::entries; fresh_entry_text builds them from their own fields.
const std::vector<std::string>& owned_keys() {
  static const std::vector<std::string> k = {"title", "aliases", "authors", "year",       "venue",       "doi",
                                             "arxiv", "url",     "tags",    "citekey",    "orvanta-id", "orvanta-link"};
  return k;
}

std::string deep_link(std::string_view id) { return std::string(kDeepLink) + form_encode(id); }

// Values are put in double quotes so that YAML reads them as strings whatever they hold: a bare
// "2019" would be a number, and a title with ": " or " #" in it would be cut or misread.
std::string yaml_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = uni::next_char(text, i);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out.append(text, start, i - start);
    }
  }
  out += "\"";
  return out;
}

// An empty list gives no entry at all, since a key with nothing under it would read as null.
std::optional<std::string> yaml_list(std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string out = std::string(key) + ":\n";
  for (const auto& i : items) out += "  - " + yaml_quote(i) + "\n";
  return out;
}

// A target with spaces or parentheses needs Markdown's angle-bracket form, as in [Paper notes](<a
// (b).pdf>). Angle brackets inside the target are percent-encoded first so that they cannot end
// that form. The label is written as given.
std::string md_link(std::string_view label, std::string_view target) {
  std::string t;
  for (char c : target) {
    if (c == '<') t += "%3C";
    else if (c == '>') t += "%3E";
    else t += c;
  }
  if (t.find_first_of(" ()") != std::string::npos) return "[" + std::string(label) + "](<" + t + ">)";
  return "[" + std::string(label) + "](" + t + ")";
}

// Splits text into quoted lines: "a\r\n\nb" gives "> a", ">" and "> b". Empty text still gives one
// bare ">", as the loop runs once even for an empty body.
void push_quoted_lines(std::string& out, std::string_view text) {
  const std::string body = comment_escape(uni::trim(text));
  std::size_t start = 0;
  while (start <= body.size()) {
    auto nl = body.find('\n', start);
    std::string_view line = std::string_view(body).substr(start, (nl == std::string::npos ? body.size() : nl) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = uni::trim_end(line);
    if (line.empty()) out += ">\n";
    else out += "> " + std::string(line) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

std::optional<std::int32_t> year_of(std::string_view text) {
  std::string_view t = uni::trim(text);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The quick path for ISO-like dates: "2019-03-01" gives 2019. The range check further down does
  // not apply here.
  std::string_view four = uni::first_chars(t, 4);
  if (four.size() == 4 && std::all_of(four.begin(), four.end(), digit)) return std::stoi(std::string(four));
  // A date kept as typed ("March 2019"): its first run of exactly four digits
  // that reads as a year.
  for (std::size_t i = 0; i + 4 <= t.size(); ++i) {
    if (!(digit(t[i]) && digit(t[i + 1]) && digit(t[i + 2]) && digit(t[i + 3]))) continue;
    // A digit on either side means a longer number: in "Vol 12345, 2019" both 1234 and 2345 are
    // passed over and 2019 is found.
    if ((i > 0 && digit(t[i - 1])) || (i + 4 < t.size() && digit(t[i + 4]))) continue;
    const int v = std::stoi(std::string(t.substr(i, 4)));
    // A run outside the range does not end the search: "Issue 0042, 2019" goes past 42 and gives
    // 2019.
    if (v >= 1000 && v <= 2999) return v;
  }
  return std::nullopt;
}

// Reads highlights and free-text notes into one list in reading order. Text that does not parse,
// or is not an object, gives an empty list, and an item without usable text is skipped without
// affecting the others.
std::vector<ExportAnnotation> parse_annotations(std::string_view text) {
  std::vector<ExportAnnotation> out;
  auto v = json::parse_value(text, {json::Duplicates::LastWins});
  if (!v || !v->is_object()) return out;
  // Turns the zero-based pageIndex into a page number, so 0 becomes page 1. The largest 32-bit
  // value is refused because adding one would wrap it to 0.
  auto page_of = [](const Json& o) -> std::optional<std::uint32_t> {
    auto it = o.find("pageIndex");
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u >= 0xffffffffULL) return std::nullopt;
      return static_cast<std::uint32_t>(u + 1);
    }
    auto i = it->get<std::int64_t>();
    if (i < 0 || i >= 0xffffffffLL) return std::nullopt;
    return static_cast<std::uint32_t>(i + 1);
  };
  auto coord = [](const Json& o, const char* key) -> double {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return 0;
    return it->get<double>();
  };
  // A missing time, or one too large for a signed 64-bit integer, becomes 0, so it sorts as if
  // made at the epoch.
  auto created = [](const Json& o) -> std::int64_t {
    auto it = o.find("createdAt");
    if (it == o.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
  };
  auto text_of = [](const Json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    std::string t(uni::trim(it->get<std::string>()));
    if (t.empty()) return std::nullopt;
    return t;
  };
  if (auto h = v->find("highlights"); h != v->end() && h->is_array()) {
    for (const auto& e : *h) {
      if (!e.is_object()) continue;
      auto quote = text_of(e, "quote");
      if (!quote) continue;
      ExportAnnotation a;
      a.text = *quote;
      // A highlight may cover several areas; its place in the order comes from the first. Without
      // a usable area it has no page and sorts after those that have one.
      if (auto areas = e.find("areas"); areas != e.end() && areas->is_array() && !areas->empty() && (*areas)[0].is_object()) {
        const Json& first = (*areas)[0];
        a.page = page_of(first);
        a.first = coord(first, "top");
        a.second = coord(first, "left");
      }
      a.comment = text_of(e, "comment");
      // A colour in another form is dropped and the highlight is kept without it.
      if (auto c = text_of(e, "color"); c && is_hex_colour(*c)) a.colour = c;
      a.created_at = created(e);
      a.kind = AnnotationKind::Highlight;
      out.push_back(std::move(a));
    }
  }
  if (auto f = v->find("freeText"); f != v->end() && f->is_array()) {
    for (const auto& e : *f) {
      if (!e.is_object()) continue;
      auto t = text_of(e, "text");
      if (!t) continue;
      ExportAnnotation a;
      a.text = *t;
      a.page = page_of(e);
      a.first = coord(e, "y");
      a.second = coord(e, "x");
      a.created_at = created(e);
      a.kind = AnnotationKind::Note;
      out.push_back(std::move(a));
    }
  }
  // Orders by page, then down the page, then across, then by time, with a highlight's top compared
  // directly to a note's y. The sort is stable, so full ties keep the order of the input,
  // highlights ahead of notes.
  std::stable_sort(out.begin(), out.end(), [](const ExportAnnotation& a, const ExportAnnotation& b) {
    if (a.page.has_value() != b.page.has_value()) return a.page.has_value();
    if (a.page && *a.page != *b.page) return *a.page < *b.page;
    if (a.first != b.first) return a.first < b.first;
    if (a.second != b.second) return a.second < b.second;
    return a.created_at < b.created_at;
  });
  return out;
}

// Cleans each value once, then uses it twice: as front matter entries and in the marked region.
// Tags and alias go into their own fields and are also listed in the region's ledger lines.
RenderedNote render_note(const NoteInput& in, const Sites& sites) {
  const auto& m = in.metadata;
  RenderedNote n;
  const std::string title = uni::collapse_whitespace(m.title);
  std::vector<std::string> authors;
  for (const auto& a : m.authors) {
    std::string c = uni::collapse_whitespace(a);
    if (!c.empty()) authors.push_back(std::move(c));
  }
  // A flag and a value: g++ takes a copied optional int for possibly uninitialised.
  bool has_year = false;
  std::int32_t year = 0;
  if (m.published) {
    if (auto y = year_of(*m.published)) {
      has_year = true;
      year = *y;
    }
  }
  const auto venue = venue_of(m);
  const auto doi = trimmed(m.doi);
  const auto arxiv = trimmed(m.arxiv_id);
  const auto url = trimmed(m.url);
  const auto abs = arxiv_abs(m, sites);
  const std::string citekey(uni::trim(in.citekey));
  const std::string link = deep_link(in.id);

  // A key without a value is still recorded, with an empty optional, so whoever reads the entries
  // can tell that it has none now.
  auto entry = [&](std::string key, std::optional<std::string> text) { n.entries.emplace_back(std::move(key), std::move(text)); };
  entry("title", title.empty() ? std::nullopt : std::optional(scalar_entry("title", title)));
  entry("authors", yaml_list("authors", authors));
  entry("year", has_year ? std::optional(fmt::format("year: {}\n", year)) : std::nullopt);
  entry("venue", venue ? std::optional(scalar_entry("venue", *venue)) : std::nullopt);
  entry("doi", doi ? std::optional(scalar_entry("doi", *doi)) : std::nullopt);
  entry("arxiv", arxiv ? std::optional(scalar_entry("arxiv", *arxiv)) : std::nullopt);
  // The front matter falls back to the arXiv abstract page when the paper has no URL of its own.
  const auto url_value = url ? url : abs;
  entry("url", url_value ? std::optional(scalar_entry("url", *url_value)) : std::nullopt);
  entry("citekey", citekey.empty() ? std::nullopt : std::optional(scalar_entry("citekey", citekey)));
  entry("orvanta-id", scalar_entry("orvanta-id", in.id));
  entry("orvanta-link", scalar_entry("orvanta-link", link));
  n.tags = normalise_tags(in.tags);
  if (auto alias = uni::collapse_whitespace(in.citekey); !alias.empty()) n.alias = alias;

  std::string r;
  r += std::string(kStart) + "\n";
  r += "%% Written by Orvanta. Everything between orvanta:start and orvanta:end is replaced on every export; add your "
       "own notes outside it. %%\n";
  if (!n.tags.empty()) {
    r += "%% orvanta-tags: ";
    // Spaces can separate the tags, and no escaping is needed, because normalise_tags lets neither
    // whitespace nor percent signs through.
    for (std::size_t i = 0; i < n.tags.size(); ++i) r += (i ? " " : "") + n.tags[i];
    r += " %%\n";
  }
  // The alias is free text inside a %% comment, where an unescaped %% would close the comment
  // early.
  if (n.alias) r += "%% orvanta-alias: " + comment_escape(*n.alias) + " %%\n";
  r += "\n";
  r += "# " + comment_escape(title.empty() ? citekey : title) + "\n\n";
  std::vector<std::string> bib;
  if (!authors.empty()) {
    std::string a;
    // The visible line stops at 12 names, so 13 authors show as 12 and "et al."; the front matter
    // entry above lists them all.
    for (std::size_t i = 0; i < authors.size() && i < 12; ++i) a += (i ? ", " : "") + authors[i];
    if (authors.size() > 12) a += ", et al.";
    bib.push_back(std::move(a));
  }
  if (has_year) bib.push_back(std::to_string(year));
  if (venue) bib.push_back(*venue);
  if (!bib.empty()) {
    std::string line;
    for (std::size_t i = 0; i < bib.size(); ++i) line += (i ? " \u00b7 " : "") + bib[i];
    r += comment_escape(line) + "\n\n";
  }
  std::vector<std::string> links = {md_link("Open in Orvanta", link)};
  if (doi) links.push_back(md_link("DOI", sites.doi + "/" + *doi));
  if (abs) links.push_back(md_link("arXiv", *abs));
  // Leaves out a URL that would repeat a link already made: the same arXiv address, or one on the
  // DOI host.
  if (url && (!abs || *url != *abs) && url->find(sites.doi_host + "/") == std::string::npos) {
    // Only web addresses become a "Web" link; a javascript: or file: address never does.
    const std::string lower = uni::ascii_lower(*url);
    if (lower.starts_with("http://") || lower.starts_with("https://")) links.push_back(md_link("Web", *url));
  }
  for (std::size_t i = 0; i < links.size(); ++i) r += (i ? " \u00b7 " : "") + links[i];
  r += "\n\n";
  if (m.abstract) {
    std::string_view abstract = uni::trim(*m.abstract);
    if (!abstract.empty()) r += "## Abstract\n\n" + comment_escape(abstract) + "\n\n";
  }
  if (!in.annotations.empty()) {
    r += "## Highlights\n\n";
    for (const auto& a : in.annotations) {
      push_annotation(r, a);
      r += "\n";
    }
  }
  if (in.notes_link) r += "## Notes\n\n" + md_link("Paper notes", *in.notes_link) + "\n\n";
  while (r.ends_with("\n\n")) r.pop_back();
  // One line end is left after the trimming, so this one makes a single blank line before the end
  // marker whichever section came last. The region itself stops at the marker without a line end.
  r += "\n";
  r += kEnd;
  n.region = std::move(r);
  return n;
}

// An empty result means either that the key has no value for this paper or that it is not known
// here.
std::optional<std::string> fresh_entry_text(const RenderedNote& n, std::string_view key) {
  if (key == "aliases") return n.alias ? yaml_list("aliases", {*n.alias}) : std::nullopt;
  if (key == "tags") return yaml_list("tags", n.tags);
  for (const auto& [k, v] : n.entries) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Keys without a value are left out instead of being written empty. The blank line after the
// region leaves room for the reader's own text.
std::string new_note(const RenderedNote& n) {
  std::string out = "---\n";
  for (const auto& k : owned_keys()) {
    if (auto e = fresh_entry_text(n, k)) out += *e;
  }
  out += "---\n";
  out += n.region;
  out += "\n\n";
  return out;
}

}  // namespace paperloom_core::obsidian_export
