/*
 * Turns a PMLR landing page into a paper record and imports the paper into the library. The import
 * builds the page address from the reference, fetches and parses the page, turns away a title the
 * library already holds, and only then has the shared proceedings code make the folder and
 * download the PDF. Parsing reads the citation meta tags in one pass, then fills gaps from the
 * BibTeX block, the info line and, for the PDF, the page's links.
 */
#include "core/fetch/pmlr.h"

#include <fmt/format.h>

#include "core/fetch/http_client.h"
#include "core/fetch/proceedings.h"
#include "core/html/dom.h"
#include "core/net/endpoints.h"
#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::pmlr {

namespace {

constexpr std::string_view kTarget = "paperloom_core::fetch::pmlr";

using text::unicode::ascii_lower;
using text::unicode::trim;

// The pattern runs from PMLR up to the next comma, with an optional letter before the volume and
// an optional bracketed part after it: "pmlr R4(2):10-20, 2021." gives "pmlr R4(2):10-20".
const text::Regex& INFO_PAGES_RE() {
  static const text::Regex re(R"((?i)\bPMLR\s+[A-Z]?\d+(?:\([^)]*\))?:[^,]+)");
  return re;
}

bool is_bibtex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string site_base() { return net::base(net::endpoints::kPmlrSite); }

}  // namespace

std::string landing_url(const PmlrRef& ref) { return fmt::format("{}/{}/{}.html", site_base(), ref.volume, ref.key); }

std::string collapse_ws(std::string_view text) { return text::unicode::collapse_whitespace(text); }

std::optional<std::string> non_empty(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Only a name with exactly one comma and text on both sides is turned round. "Smith, John, Jr.",
// "Smith," and ", John" keep their order.
std::string flip_author(std::string_view name) {
  std::string_view t = trim(name);
  auto comma = t.find(',');
  if (comma != std::string_view::npos && t.find(',', comma + 1) == std::string_view::npos) {
    std::string_view family = trim(t.substr(0, comma));
    std::string_view given = trim(t.substr(comma + 1));
    if (!family.empty() && !given.empty()) return std::string(given) + " " + std::string(family);
  }
  return collapse_ws(t);
}

std::optional<std::string> bibtex_field(std::string_view bibtex, std::string_view field) {
  if (field.empty()) return std::nullopt;
  std::string lower = ascii_lower(bibtex);
  std::size_t from = 0;
  while (true) {
    // The search runs on the lower-cased copy, but the value is cut from the original text, so
    // both must have the same byte offsets.
    std::size_t at = lower.find(field, from);
    if (at == std::string::npos) return std::nullopt;
    from = at + field.size();
    // Skips a hit inside a longer name, such as "title" in "booktitle". A name that goes on to the
    // right, such as "title_x", fails at the test for an equals sign instead.
    if (at > 0 && is_word_char(lower[at - 1])) continue;
    std::size_t i = from;
    while (i < lower.size() && is_bibtex_space(lower[i])) ++i;
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && is_bibtex_space(lower[i])) ++i;
    if (i >= lower.size() || lower[i] != '{') continue;
    std::size_t start = ++i;
    int depth = 1;
    for (; i < bibtex.size(); ++i) {
      if (bibtex[i] == '{') ++depth;
      else if (bibtex[i] == '}' && --depth == 0) break;
    }
    // An unclosed value runs to the end of the text. The search then resumes just after this field
    // name, so a closed field of the same name inside that text is still found.
    if (depth != 0) continue;
    std::string value;
    for (char c : bibtex.substr(start, i - start))
      if (c != '{' && c != '}') value += c;
    // The first closed value decides, even when blank: later fields of the same name are not
    // tried.
    return non_empty(collapse_ws(value));
  }
}

std::vector<std::string> split_bibtex_authors(std::string_view authors) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = authors.find(" and ", from);
    std::string name = flip_author(authors.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (!name.empty()) out.push_back(std::move(name));
    if (at == std::string_view::npos) return out;
    from = at + 5;
  }
}

std::string normalize_pdf_url(std::string_view url) {
  std::string http = "http://" + std::string(references::identifiers::PMLR_HOST) + "/";
  // The slash after the host is part of the tested prefix, so a longer host name with the same
  // start doesn't match. Cutting one byte less than the prefix keeps that slash for the new
  // address.
  if (url.starts_with(http)) return site_base() + std::string(url.substr(http.size() - 1));
  return std::string(url);
}

Result<PmlrMeta> parse_landing(std::string_view html, const PmlrRef& ref, std::string_view url) {
  auto doc = html::Document::parse(html);
  auto meta_sel = html::Selector::parse("meta[name]");
  auto bibtex_sel = html::Selector::parse("#bibtex");
  auto info_sel = html::Selector::parse("#info");
  auto info_i_sel = html::Selector::parse("#info i");
  auto abstract_sel = html::Selector::parse("#abstract");
  auto link_sel = html::Selector::parse("a[href]");
  for (const auto* s : {&meta_sel, &bibtex_sel, &info_sel, &info_i_sel, &abstract_sel, &link_sel}) {
    if (!*s) return std::unexpected(Error::msg("selector: " + s->error().display()));
  }
  PmlrMeta m;
  std::optional<std::string> meta_pdf, first_page, last_page, conference;
  for (const auto& el : doc.select(*meta_sel)) {
    auto name = el.attr("name");
    auto raw = el.attr("content");
    if (!name || !raw) continue;
    std::string_view content = trim(*raw);
    // A repeated title tag replaces the one before, while author tags add up in page order.
    if (*name == "citation_title") m.title = collapse_ws(content);
    else if (*name == "citation_author") {
      if (!content.empty()) m.authors.push_back(flip_author(content));
    } else if (*name == "citation_pdf_url") meta_pdf = non_empty(content);
    else if (*name == "citation_firstpage") first_page = non_empty(content);
    else if (*name == "citation_lastpage") last_page = non_empty(content);
    else if (*name == "citation_publication_date") {
      std::string date(content);
      std::replace(date.begin(), date.end(), '/', '-');
      m.published = non_empty(date);
    } else if (*name == "citation_conference_title") conference = non_empty(content);
  }
  std::optional<std::string> bibtex;
  if (auto b = doc.select_first(*bibtex_sel)) bibtex = b->text();
  if (m.title.empty() && bibtex) m.title = bibtex_field(*bibtex, "title").value_or("");
  if (m.title.empty()) {
    return std::unexpected(Error::msg(fmt::format("PMLR landing page had no citation_title meta tag ({})", url)));
  }
  if (bibtex) {
    // The BibTeX authors serve only when the meta tags gave none; the two lists are not merged.
    if (m.authors.empty()) {
      if (auto a = bibtex_field(*bibtex, "author")) m.authors = split_bibtex_authors(*a);
    }
    if (!m.published) m.published = bibtex_field(*bibtex, "year");
  }
  std::optional<std::string> info;
  if (auto el = doc.select_first(*info_sel)) info = collapse_ws(el->text());
  if (auto el = doc.select_first(*info_i_sel)) m.venue = non_empty(collapse_ws(el->text()));
  if (!m.venue && bibtex) m.venue = bibtex_field(*bibtex, "booktitle");
  if (!m.venue) m.venue = conference;
  std::optional<text::Match> pages;
  if (info) pages = INFO_PAGES_RE().find(*info);
  if (pages) {
    // The match runs to a comma, so it can take in dots: "PMLR 202:1234-1250..." loses its last
    // three here.
    std::string_view ref_text = pages->group(0);
    while (!ref_text.empty() && ref_text.back() == '.') ref_text.remove_suffix(1);
    m.journal_ref = non_empty(collapse_ws(ref_text));
  } else {
    // Volume "v202" becomes "202" and "r4" becomes "R4", so pages 5 and 9 give "PMLR 202:5-9" or
    // "PMLR R4:5-9". With neither page known the field stays unset.
    std::string label = ref.volume.starts_with('v') ? ref.volume.substr(1) : text::unicode::to_upper(ref.volume);
    std::string_view f = first_page ? trim(*first_page) : std::string_view();
    std::string_view l = last_page ? trim(*last_page) : std::string_view();
    if (!f.empty() && !l.empty()) m.journal_ref = fmt::format("PMLR {}:{}-{}", label, f, l);
    else if (!f.empty() || !l.empty()) m.journal_ref = fmt::format("PMLR {}:{}", label, f.empty() ? l : f);
  }
  if (auto el = doc.select_first(*abstract_sel)) m.abstract = non_empty(collapse_ws(el->text()));
  if (!m.abstract && bibtex) m.abstract = bibtex_field(*bibtex, "abstract");
  if (meta_pdf) {
    m.pdf_url = normalize_pdf_url(*meta_pdf);
  } else {
    for (const auto& a : doc.select(*link_sel)) {
      std::string href = a.attr("href").value_or("");
      std::string lower = ascii_lower(href);
      // Lower case serves the comparison only; the link keeps its own spelling. Supplements end in
      // .pdf too, so they are passed over.
      if (lower.ends_with(".pdf") && !lower.ends_with("-supp.pdf")) {
        m.pdf_url = normalize_pdf_url(href);
        break;
      }
    }
    if (m.pdf_url.empty()) m.pdf_url = fmt::format("{}/{}/{}.pdf", site_base(), ref.volume, ref.key);
  }
  m.url = std::string(url);
  return m;
}

PmlrImportResult import(const PmlrRef& ref, const std::filesystem::path& parent) {
  std::string url = landing_url(ref);
  auto page = proceedings::fetch_landing(url, "PMLR");
  if (!page) return std::move(page.error());
  auto meta = parse_landing(*page, ref, url);
  if (!meta) return err(meta.error().display(), "parse-error");
  // This comes before store_paper, so a duplicate costs neither a folder nor a PDF download.
  if (auto dup = paper_folder::duplicate_title(parent, meta->title, meta->authors)) return std::move(*dup);
  // A relative PDF link on the page is the page's own.
  meta->pdf_url = resolve_url(url, meta->pdf_url);
  return proceedings::store_paper(
      parent, [&](const std::string& uuid) { return to_metadata_yaml(*meta, uuid); }, kTarget,
      "pmlr import: failed to write attachments.json (legacy fallback will synthesize one)");
}

}  // namespace paperloom_core::fetch::pmlr
