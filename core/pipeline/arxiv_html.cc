/*
 * Fetches a paper's arXiv HTML page and turns it into plain text, a list of references and a
 * version string. fetch_and_extract builds the address, sends the request through one shared
 * client and hands the body to extract_from_body, which needs no network. That function gathers
 * the text with compiled selectors and leaves the bibliography to read_references, which takes
 * identifiers from links first and from the entry's text second. A page that cannot be had gives
 * an empty result; only a body that cannot be read as text gives an error.
 */
#include "core/pipeline/arxiv_html.h"

#include <cstdio>
#include <cstdlib>

#include "core/fetch/http_client.h"
#include "core/html/dom.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/references/identifiers.h"
#include "core/text/unicode.h"

namespace paperloom_core::pipeline::arxiv_html {
namespace {

constexpr std::string_view kTarget = "paperloom_core::pipeline::arxiv_html";
// Links in a bibliography name the identifiers' canonical homes, whichever
// address the page itself was fetched from.
constexpr std::string_view kArxivHost = "arxiv.org";
constexpr std::string_view kDoiHost = "doi.org";

struct Selectors {
  html::Selector abstract, paragraph, root, h2, h3, h4, caption, bibitem, bibblock, em, ref, tag;
};

// Selectors are fixed text in this program, so one that does not parse is a programming mistake
// and ends the process instead of becoming a runtime error.
html::Selector compile(std::string_view text) {
  auto s = html::Selector::parse(text);
  if (!s) {
    std::fprintf(stderr, "BUG: invalid arxiv-html selector \"%.*s\": %s\n", static_cast<int>(text.size()),
                 text.data(), s.error().display().c_str());
    std::abort();
  }
  return std::move(*s);
}

// Compiled once, on first use, and then shared. The initialisers are positional, so their order
// has to match the fields of Selectors.
const Selectors& selectors() {
  static const Selectors s{compile("div.ltx_abstract"), compile("p.ltx_p"),
                           compile("article, div.ltx_page_content, body"), compile("h2.ltx_title"),
                           compile("h3.ltx_title"), compile("h4.ltx_title"), compile("figcaption.ltx_caption"),
                           compile("li.ltx_bibitem"), compile("span.ltx_bibblock"), compile("em"),
                           compile("a.ltx_ref"), compile("span.ltx_tag")};
  return s;
}

// Finds `needle` in `hay` ignoring ASCII case.
std::size_t ifind(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    for (std::size_t j = 0; j < needle.size() && ok; ++j) {
      char a = hay[i + j], b = needle[j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      ok = a == b;
    }
    if (ok) return i;
  }
  return std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// True for empty text, so callers must make sure there is something to test.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// The arXiv id of a link after "arxiv.org/abs/" (or /pdf/, /html/).
std::optional<std::string> arxiv_from_href(std::string_view href) {
  for (std::string_view kind : {"/abs/", "/pdf/", "/html/"}) {
    std::string marker = std::string(kArxivHost) + std::string(kind);
    auto at = ifind(href, marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = href.substr(at + marker.size());
    // Cuts at the first slash too, so an old-style id is only its archive name at this point and
    // is completed below.
    std::string_view cand = rest.substr(0, rest.find_first_of("?#/"));
    // Old-style ids carry their archive before a slash: keep "hep-th/9901001" whole.
    if (cand.size() < rest.size() && rest[cand.size()] == '/' && !cand.empty()) {
      bool archive = true;
      for (char c : cand)
        if (!((c >= 'a' && c <= 'z') || c == '-' || c == '.' || (c >= 'A' && c <= 'Z'))) archive = false;
      std::string_view num = rest.substr(cand.size() + 1);
      num = num.substr(0, num.find_first_of("?#/"));
      // Requires seven leading digits after the slash. For "hep-th/9901001v2" the archive is 6
      // characters and the number 9, so 6 + 1 + 9 = 16 characters are kept, version included.
      if (archive && num.size() >= 7 && all_digits(num.substr(0, 7))) cand = rest.substr(0, cand.size() + 1 + num.size());
    }
    std::string c(cand);
    while (c.size() >= 4 && c.ends_with(".pdf")) c.resize(c.size() - 4);
    c = std::string(text::unicode::trim(c));
    // Nothing usable after this marker; the other kinds of address are still tried.
    if (c.empty()) continue;
    auto v = c.rfind('v');
    // Drops a version, so "2101.00001v2" becomes "2101.00001". This has to follow the removal of
    // ".pdf", or the part after the "v" would not be all digits. A bare trailing "v" is kept.
    if (v != std::string::npos && v + 1 < c.size() && all_digits(std::string_view(c).substr(v + 1))) c.resize(v);
    return c;
  }
  return std::nullopt;
}

// Matches anywhere in the link, so a host that merely ends in the DOI host, such as its "dx."
// form, works too.
std::optional<std::string> doi_from_href(std::string_view href) {
  std::string marker = std::string(kDoiHost) + "/";
  auto at = ifind(href, marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = href.substr(at + marker.size());
  // Slashes stay, because a DOI has one between its prefix and suffix.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view t = text::unicode::trim(rest);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Trims again after the dots are gone, so "A Title ." ends without the space.
std::string clean_title(std::string_view block) {
  std::string_view t = text::unicode::trim(block);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return std::string(text::unicode::trim(t));
}

// Cuts at commas, semicolons and " and ", then drops pieces that do not look like names: empty
// ones, those of 80 bytes or more, and those not starting with an ASCII capital.
std::vector<std::string> split_authors(std::string_view first, const std::optional<std::string>& title) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= first.size(); ++i) {
    if (i == first.size() || first[i] == ';' || first[i] == ',') {
      std::string_view piece = first.substr(start, i - start);
      std::size_t s = 0;
      while (true) {
        // A comma before "and" does no harm: "A. Smith, and B. Jones" yields an empty piece ahead
        // of "B. Jones", and empty pieces are dropped below.
        auto at = piece.find(" and ", s);
        pieces.push_back(piece.substr(s, at == std::string_view::npos ? std::string_view::npos : at - s));
        if (at == std::string_view::npos) break;
        s = at + 5;
      }
      start = i + 1;
    }
  }
  std::string title_lower = title ? text::unicode::to_lower(*title) : std::string();
  std::vector<std::string> out;
  for (auto p : pieces) {
    std::string_view t = text::unicode::trim(p);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.empty() || t.size() >= 80) continue;
    if (!(t.front() >= 'A' && t.front() <= 'Z')) continue;
    // A piece that the title begins with, ignoring case, is taken for title text and not for an
    // author.
    if (title && !title->empty() && title_lower.starts_with(text::unicode::to_lower(t))) continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<HtmlReference> read_references(const html::Document& doc) {
  const Selectors& sel = selectors();
  std::vector<HtmlReference> out;
  for (const auto& item : doc.select(sel.bibitem)) {
    auto blocks = item.select(sel.bibblock);
    std::vector<std::string> texts;
    for (const auto& b : blocks) {
      std::string t = text::unicode::collapse_whitespace(b.text());
      if (!t.empty()) texts.push_back(std::move(t));
    }
    std::string raw;
    for (const auto& t : texts) {
      if (!raw.empty()) raw.push_back(' ');
      raw += t;
    }
    raw = std::string(text::unicode::trim(raw));
    // An entry without text is left out, even if it has links.
    if (raw.empty()) continue;

    HtmlReference ref;
    ref.raw = raw;
    for (const auto& link : item.select(sel.ref)) {
      // The first link that yields an identifier wins, and the search stops once both are known.
      if (ref.arxiv_id && ref.doi) break;
      auto href = link.attr("href");
      if (!href) continue;
      if (!ref.arxiv_id) ref.arxiv_id = arxiv_from_href(*href);
      if (!ref.doi) ref.doi = doi_from_href(*href);
    }
    // The text is searched only for what the links did not give.
    if (!ref.arxiv_id) ref.arxiv_id = references::identifiers::find_arxiv_id(raw);
    if (!ref.doi) ref.doi = references::identifiers::find_doi(raw);

    // The entry's tag is asked for the year first, since the full text may hold other four-digit
    // numbers, such as pages.
    if (auto tag = item.select_first(sel.tag)) ref.year = year_from_text(tag->text());
    if (!ref.year) ref.year = year_from_text(raw);

    std::optional<std::string> title_block;
    for (const auto& b : blocks) {
      if (b.select_first(sel.em)) continue;
      std::string t = text::unicode::collapse_whitespace(b.text());
      if (t.size() >= 8) {
        title_block = std::move(t);
        break;
      }
    }
    if (!title_block && texts.size() >= 2) title_block = texts[1];
    if (title_block) ref.title = clean_title(*title_block);

    bool title_is_first = title_block && !texts.empty() && *title_block == texts[0];
    // Authors are read from the first block only when it was not used as the title and another
    // block exists; otherwise the list stays empty.
    if (!title_is_first && texts.size() >= 2) ref.authors = split_authors(texts[0], ref.title);
    out.push_back(std::move(ref));
  }
  return out;
}

// The abstract is added separately and the bibliography is returned as references, so the pass
// over the whole page has to leave both out.
bool inside_excluded(const html::Element& e) {
  for (const auto& a : e.ancestors()) {
    if (a.has_class("ltx_abstract") || a.has_class("ltx_bibliography")) return true;
  }
  return false;
}

}  // namespace

// Built on the first call and kept until the process ends. The contact of that first call stays in
// use; later calls get the same client whatever they pass.
const net::Client& client(std::optional<std::string_view> contact) {
  static const net::Client instance =
      fetch::build_client(fetch::ClientService::Arxiv, contact, std::chrono::seconds(30));
  return instance;
}

std::string normalize_arxiv_id(std::string_view id) {
  std::string_view t = text::unicode::trim(id);
  // Both prefixes are 6 characters long; other spellings are left as they are.
  if (t.starts_with("arXiv:") || t.starts_with("arxiv:")) t.remove_prefix(6);
  return std::string(t);
}

// Takes the last path segment without the query, so a path ending in "/html/2101.00001v2" gives
// "2101.00001v2". A trailing slash leaves nothing.
std::optional<std::string> arxiv_version_from_url(std::string_view url) {
  std::string_view s = url.substr(0, url.find('?'));
  auto slash = s.rfind('/');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Slides a four-character window and returns the first number from 1900 to 2099. In "1234-2019"
// the window 1234 is out of range, those touching the dash are not all digits, and 2019 is
// returned.
std::optional<std::int32_t> year_from_text(std::string_view text) {
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    if (!all_digits(text.substr(i, 4))) continue;
    int v = (text[i] - '0') * 1000 + (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
    if (v >= 1900 && v <= 2099) return v;
  }
  return std::nullopt;
}

HtmlExtract extract_from_body(std::string_view body) {
  const Selectors& sel = selectors();
  html::Document doc = html::Document::parse(body);
  std::string out;
  auto append_block = [&](const html::Element& e) {
    std::string t = text::unicode::collapse_whitespace(e.text());
    out += t;
    out += "\n\n";
  };
  // The abstract's paragraphs go first, so the text opens with them wherever the abstract stands
  // in the page.
  if (auto abstract = doc.select_first(sel.abstract)) {
    for (const auto& p : abstract->select(sel.paragraph)) append_block(p);
  }
  std::optional<html::Element> root = doc.select_first(sel.root);
  if (!root) root = doc.root();
  if (root) {
    // One pass per selector, so the text is grouped by kind and not in page order: all h2 titles,
    // then h3, h4, paragraphs and captions.
    for (const html::Selector* s : {&sel.h2, &sel.h3, &sel.h4, &sel.paragraph, &sel.caption}) {
      for (const auto& e : root->select(*s)) {
        if (inside_excluded(e)) continue;
        append_block(e);
      }
    }
  }
  HtmlExtract result;
  result.fulltext = std::string(text::unicode::trim(out));
  result.references = read_references(doc);
  return result;
}

Result<std::optional<ArxivHtml>> fetch_and_extract(std::string_view arxiv_id, std::optional<std::string_view> contact) {
  std::string id = normalize_arxiv_id(arxiv_id);
  // An empty id would ask for the bare "/html/" address, so it counts as no page.
  if (id.empty()) return std::optional<ArxivHtml>{};
  std::string url = net::base(net::endpoints::kArxivSite) + "/html/" + net::encode_path_keeping_separators(id);
  net::Request req;
  req.url = url;
  // Far above any real page, and below what the parser can take in one piece.
  req.max_body_bytes = 256ull << 20;
  auto response = client(contact).send(req);
  if (!response) {
    log::warn(kTarget, "arxiv-html network error", {{"error", response.error().display()}, {"url", url}});
    return std::optional<ArxivHtml>{};
  }
  // An ordinary answer for a paper without an HTML page, so unlike other failures it is not
  // logged.
  if (response->status == 404) return std::optional<ArxivHtml>{};
  if (!response->ok()) {
    log::warn(kTarget, "arxiv-html non-2xx", {{"status", response->status_text()}, {"url", url}});
    return std::optional<ArxivHtml>{};
  }
  std::string final_url = response->url;
  auto body = response->text();
  if (!body) return std::unexpected(body.error());
  HtmlExtract extract = extract_from_body(*body);
  ArxivHtml html;
  html.fulltext = std::move(extract.fulltext);
  html.references = std::move(extract.references);
  // The version comes from the address the response reports, which can name one the requested id
  // lacks. The id itself stands in when that address ends in a slash.
  html.version = arxiv_version_from_url(final_url).value_or(id);
  return std::optional<ArxivHtml>(std::move(html));
}

}  // namespace paperloom_core::pipeline::arxiv_html
