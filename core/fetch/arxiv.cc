/*
 * Imports a paper from arXiv: finds the identifier in the user's input, fetches metadata, creates
 * a paper folder and stores the PDF in it. Metadata comes from the API's Atom feed or, if that
 * fails in any way, from the meta tags of the abstract page; both parsers fill the same ArxivMeta.
 * Each metadata request first waits on the shared limiter. Failures travel as a message plus a
 * short code such as "rate-limited" or "not-found", which import() passes on in its result.
 */
#include "core/fetch/arxiv.h"

#include <fmt/format.h>

#include "core/fetch/arxiv_limiter.h"
#include "core/fetch/attachments.h"
#include "core/fetch/dedup.h"
#include "core/fetch/http_client.h"
#include "core/fetch/paper_folder.h"
#include "core/html/dom.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/pdf/compress.h"
#include "core/pipeline/atomic.h"
#include "core/references/identifiers.h"
#include "core/text/unicode.h"
#include "core/text/xml_events.h"

namespace paperloom_core::fetch::arxiv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "paperloom_core::fetch::arxiv";

using text::unicode::ascii_lower;
using text::unicode::trim;

// Strips trailing slashes because the caller appends "/api/query"; a base ending in "/" would
// otherwise give a double slash. This is the reverse of site_base().
std::string api_base() {
  std::string b = net::base(net::endpoints::kArxivApi);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Categories carry their value in a `term` attribute and not in element text. Without that
// attribute the caller skips the element.
std::optional<std::string> term_of(const text::xml::Event& e) {
  if (!e.attributes) return std::nullopt;
  for (const auto& [k, v] : *e.attributes) {
    if (k == "term") return v;
  }
  return std::nullopt;
}

struct PageAnswer {
  std::optional<ArxivMeta> meta;
  FetchMetaError error;
};

}  // namespace

// The result ends in a slash, and callers rely on it by appending "pdf/", "abs/" or "src/"
// directly.
std::string site_base() {
  std::string b = net::base(net::endpoints::kArxivSite);
  if (b.empty() || b.back() != '/') b += '/';
  return b;
}

// The checks run from most to least specific: rate limiting, other HTTP failures, a body that is
// not XML, XML faults, and last a feed that holds no real paper. Moving the general status test up
// would turn a 429 into a plain "network" error.
std::expected<ArxivMeta, FetchMetaError> classify_api_response(std::string_view id, int status, std::string_view body) {
  std::string_view lead = body;
  while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t' || lead.front() == '\n' || lead.front() == '\r'))
    lead.remove_prefix(1);
  bool looks_xml = lead.starts_with("<?xml") || lead.starts_with("<feed");
  auto rate_limited = [&] {
    return std::unexpected(FetchMetaError{
        fmt::format("arxiv API rate-limited (status {}); please wait a minute and retry", status), "rate-limited"});
  };
  if (status == 429) return rate_limited();
  // A throttled answer can also be recognised by its body alone, so status 200 with "Rate
  // exceeded." is still reported as rate-limited.
  if (ascii_lower(lead) == "rate exceeded.") return rate_limited();
  if (status < 200 || status > 299) {
    return std::unexpected(FetchMetaError{
        fmt::format("arxiv API returned HTTP {} (try again in a minute - the API is sometimes flaky)", status), "network"});
  }
  if (!looks_xml) {
    return std::unexpected(FetchMetaError{
        fmt::format("arxiv API returned a non-XML response (status {}); the API may be down or rate-limiting - retry shortly",
                    status),
        "network"});
  }
  ArxivMeta m;
  bool in_entry = false, in_author = false;
  std::string buf;
  auto xml_fault = text::xml::scan(body, [&](const text::xml::Event& e) {
    using K = text::xml::Event::Kind;
    // Names are compared without their namespace prefix, so arxiv:primary_category and
    // primary_category are treated alike.
    std::string_view name = text::xml::local_name(e.name);
    switch (e.kind) {
      // Start and Empty share this branch because a category may be written as a self-closing tag,
      // which still has its attributes.
      case K::Start:
      case K::Empty:
        if (name == "category") {
          if (auto t = term_of(e)) m.categories.push_back(*t);
        } else if (name == "primary_category") {
          if (auto t = term_of(e)) m.primary_category = *t;
        } else if (e.kind == K::Start) {
          // Other start tags empty the buffer, so at an end tag it holds the text gathered since
          // the latest such start: <title> clears it, the text "A" is added, and </title> reads
          // "A". Clearing only at the end would let whitespace between elements leak into the next
          // value.
          if (name == "entry") in_entry = true;
          else if (name == "author") in_author = true;
          else buf.clear();
        }
        return true;
      case K::Text:
        buf.append(e.text);
        return true;
      case K::CData:
        return true;
      case K::End: {
        std::string value(trim(buf));
        // Only the first entry is read. Returning false here asks the scanner to stop, which is
        // why in_entry is never reset.
        if (name == "entry") return false;
        if (name == "author") {
          in_author = false;
        } else if (name == "name") {
          // A name counts only inside an author element; the flag keeps names elsewhere in the
          // feed out of the list.
          if (in_author) m.authors.push_back(value);
        } else if (in_entry) {
          if (name == "id") {
            if (m.entry_id.empty()) m.entry_id = value;
          } else if (name == "doi") {
            m.doi = value;
          } else if (name == "title") {
            m.title = value;
          } else if (name == "summary") {
            m.abstract = value;
          } else if (name == "published") {
            m.published = value;
          } else if (name == "updated") {
            m.updated = value;
          } else if (name == "journal_ref") {
            m.journal_ref = value;
          }
        }
        return true;
      }
    }
    return true;
  });
  if (xml_fault) return std::unexpected(FetchMetaError{fmt::format("xml parse error: {}", *xml_fault), "parse-error"});
  std::string not_found = fmt::format("arxiv id not found: {}", id);
  // An empty title also covers a feed without any entry, since nothing was then assigned.
  if (m.title.empty()) return std::unexpected(FetchMetaError{not_found, "not-found"});
  m.arxiv_id = std::string(id);
  // Both links are built from the requested id, not from link elements in the feed, so they follow
  // the configured site base.
  m.pdf_url = site_base() + "pdf/" + std::string(id) + ".pdf";
  m.source_url = site_base() + "src/" + std::string(id);
  // The API can report a bad id as an ordinary entry titled "Error" whose id points into
  // /api/errors, so a title alone does not prove that a paper was found.
  if (ascii_lower(m.title) == "error" || m.entry_id.find("/api/errors") != std::string::npos) {
    return std::unexpected(FetchMetaError{not_found, "not-found"});
  }
  return m;
}

// Collects the codes in parentheses, in order: "Machine Learning (cs.LG); Machine Learning
// (stat.ML)" gives cs.LG and stat.ML. Letters, digits, dots and hyphens are allowed, so "(see
// note)" is rejected for its space. Duplicates are kept; the caller removes them.
std::vector<std::string> extract_paren_codes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = text.find('(', i)) != std::string_view::npos) {
    std::size_t close = text.find(')', i + 1);
    // With no closing parenthesis the rest of the text is tested as the code, and the loop then
    // ends.
    std::string_view inner = text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    inner = trim(inner);
    bool ok = !inner.empty();
    for (char c : inner) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) ok = false;
    }
    if (ok) out.emplace_back(inner);
    if (close == std::string_view::npos) break;
    i = close + 1;
  }
  return out;
}

// Turns "2024/01/15" into "2024-01-15", the separator style of the dates in the API feed. Nothing
// checks that the text is a date.
std::string normalize_slash_date(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '-';
  }
  return out;
}

// A leading slash is removed before joining because site_base() already ends in one: "/src/x"
// becomes the base followed by "src/x".
std::string absolutize_arxiv_href(std::string_view href) {
  if (href.empty()) return site_base();
  if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
  if (href.starts_with("/")) return site_base() + std::string(href.substr(1));
  return site_base() + std::string(href);
}

// Reads the citation_* meta tags for most fields and the page body for subjects and the source
// link. Only the title is required; a missing abstract becomes empty text, and links and ids fall
// back to values built from `id`. No journal reference is set on this path.
Result<ArxivMeta> parse_abs_html(std::string_view page, std::string_view id) {
  auto doc = html::Document::parse(page);
  auto meta_sel = html::Selector::parse("meta");
  auto subjects_sel = html::Selector::parse("td.tablecell.subjects");
  auto primary_sel = html::Selector::parse("span.primary-subject");
  auto eprint_sel = html::Selector::parse("a.download-eprint");
  if (!meta_sel || !subjects_sel || !primary_sel || !eprint_sel) return fail(Error::msg("abs page selectors"));
  ArxivMeta m;
  std::optional<std::string> title, abstract, doi, date, online_date, pdf_url, arxiv_id;
  // Authors accumulate in page order, one tag each, while for the other names a repeated tag
  // replaces the earlier value.
  for (const auto& el : doc.select(*meta_sel)) {
    auto name = el.attr("name");
    auto content = el.attr("content");
    if (!name || !content) continue;
    if (*name == "citation_title") title = *content;
    else if (*name == "citation_author") m.authors.push_back(*content);
    else if (*name == "citation_abstract") abstract = *content;
    else if (*name == "citation_doi") doi = *content;
    else if (*name == "citation_date") date = *content;
    else if (*name == "citation_online_date") online_date = *content;
    else if (*name == "citation_pdf_url") pdf_url = *content;
    else if (*name == "citation_arxiv_id") arxiv_id = *content;
  }
  if (!title || title->empty()) return fail(Error::msg(fmt::format("abs page for {} had no citation_title meta tag", id)));
  m.title = *title;
  if (auto s = doc.select_first(*subjects_sel)) {
    for (auto& code : extract_paren_codes(s->text())) {
      if (std::find(m.categories.begin(), m.categories.end(), code) == m.categories.end()) m.categories.push_back(code);
    }
  }
  if (auto p = doc.select_first(*primary_sel)) {
    auto codes = extract_paren_codes(p->text());
    if (!codes.empty()) m.primary_category = codes.front();
  }
  // DOIs with this prefix are the ones arXiv registers for its own papers. They are left out so
  // that doi names a publication elsewhere.
  if (doi && !doi->starts_with("10.48550/arXiv.")) m.doi = *doi;
  m.pdf_url = pdf_url ? *pdf_url : site_base() + "pdf/" + std::string(id) + ".pdf";
  std::optional<std::string> href;
  if (auto a = doc.select_first(*eprint_sel)) href = a->attr("href");
  m.source_url = href ? absolutize_arxiv_href(*href) : site_base() + "src/" + std::string(id);
  m.arxiv_id = arxiv_id ? *arxiv_id : std::string(id);
  m.entry_id = site_base() + "abs/" + std::string(id);
  if (date) m.published = normalize_slash_date(*date);
  if (online_date) m.updated = normalize_slash_date(*online_date);
  m.abstract = abstract.value_or("");
  return m;
}

// Tries the API first and the abstract page second. A failure of either request, status, body or
// parse is turned into a FetchMetaError, and the page is tried after every kind of API failure,
// "not-found" included.
std::expected<ArxivMeta, FetchMetaError> fetch_meta(std::string_view id) {
  const net::Client& client = http_client::CLIENT();
  arxiv_limiter::LIMITER().until_ready();
  // Starts as a failure because a default-constructed expected would count as a success with empty
  // metadata. Each branch below replaces it.
  std::expected<ArxivMeta, FetchMetaError> api = std::unexpected(FetchMetaError{});
  {
    auto res = client.get(api_base() + "/api/query?id_list=" + std::string(id));
    if (!res) {
      api = std::unexpected(FetchMetaError{res.error().display(), "network"});
    } else if (auto body = res->text(); !body) {
      api = std::unexpected(FetchMetaError{body.error().display(), "network"});
    } else {
      api = classify_api_response(id, res->status, *body);
    }
  }
  if (api) return api;
  log::warn(kTarget, "arxiv API failed; trying the abstract page", {{"id", std::string(id)}, {"error", api.error().message}});

  // The fallback is a second request to arXiv, so it waits for its own turn.
  arxiv_limiter::LIMITER().until_ready();
  FetchMetaError page_error;
  auto res = client.get(site_base() + "abs/" + std::string(id));
  if (!res) {
    page_error = {res.error().display(), "network"};
  } else if (res->status == 429) {
    page_error = {fmt::format("arxiv abs page rate-limited for {}", id), "rate-limited"};
  } else if (res->status == 404) {
    page_error = {fmt::format("arxiv id not found: {}", id), "not-found"};
  } else if (!res->ok()) {
    page_error = {fmt::format("arxiv abs page returned HTTP {} for {}", res->status, id), "network"};
  } else if (auto body = res->text(); !body) {
    page_error = {body.error().display(), "network"};
  } else {
    auto parsed = parse_abs_html(*body, id);
    if (parsed) return std::move(*parsed);
    page_error = FetchMetaError::parse(parsed.error());
  }
  // The message joins both failures, but the code is the API's: a 429 from the API followed by a
  // 404 from the page stays "rate-limited".
  return std::unexpected(FetchMetaError{
      fmt::format("{} (HTML fallback also failed: {})", api.error().message, page_error.message), api.error().code});
}

// `paper_id` is the folder's UUID on import and empty when only the text is rendered. It is kept
// apart from arxiv_id, which comes from the metadata.
metadata_writer::MetadataYaml to_metadata_yaml(const ArxivMeta& meta, std::optional<std::string> paper_id) {
  metadata_writer::MetadataYaml y;
  y.id = std::move(paper_id);
  y.arxiv_id = meta.arxiv_id;
  y.title = meta.title;
  y.authors = meta.authors;
  // A blank abstract is left unset instead of being stored as whitespace.
  if (!trim(meta.abstract).empty()) y.abstract = meta.abstract;
  y.primary_category = meta.primary_category;
  y.categories = meta.categories;
  y.published = meta.published;
  y.updated = meta.updated;
  y.doi = meta.doi;
  y.journal_ref = meta.journal_ref;
  y.url = site_base() + "abs/" + meta.arxiv_id;
  y.pdf_url = meta.pdf_url;
  y.source_url = meta.source_url;
  return y;
}

std::string render_metadata_yaml(const ArxivMeta& meta) { return to_metadata_yaml(meta, std::nullopt).render(); }

json::Json to_json(const ArxivImportResult& r) { return json::write(r); }

// Checks run before anything is created: the id is parsed, looked up among existing papers, and
// only then is the network used. Later steps depend on earlier ones, since the folder needs the
// metadata, the PDF's name needs the folder's UUID, and finish_with_pdf needs the written file.
ArxivImportResult import(std::string_view input, const std::filesystem::path& parent,
                         const paper_folder::Complete& complete) {
  using paper_folder::failure;
  auto id = references::identifiers::find_arxiv_id(input);
  if (!id) return failure(fmt::format("could not parse arXiv id from: {}", input), "parse-error");
  // Looking up the id first spares a known paper the limiter wait and the requests.
  if (auto dup = dedup::find_paper_by_external_id(parent, dedup::ExternalIdKind::ArxivId, *id)) {
    return failure(fmt::format("already imported: {}", *id), "already-imported", dup->second);
  }
  auto meta = fetch_meta(*id);
  if (!meta) return failure(meta.error().message, meta.error().code);
  // The second duplicate test compares title and authors, so it has to wait for the metadata. It
  // can match a paper that the id lookup did not.
  if (auto dup = paper_folder::duplicate_title(parent, meta->title, meta->authors)) return std::move(*dup);
  // The folder's UUID goes in as `id` next to `arxiv_id`, so later stages read
  // the arXiv identifier from the file and never take the folder name for one.
  auto created = paper_folder::create_with_metadata(
      parent, [&](const std::string& uuid) { return to_metadata_yaml(*meta, uuid).render(); });
  if (!created) return std::move(created.error());
  paper_folder::NewFolder& folder = created->folder;
  const auto& metadata = created->metadata;
  const std::string& pdf_url = meta->pdf_url;
  net::Request req;
  req.url = pdf_url;
  // Sets the body limit on the request itself, before any of the download begins.
  req.max_body_bytes = kMaxPdfBytes;
  auto res = http_client::CLIENT().send(req);
  if (!res) return failure(res.error().display(), "network");
  if (!res->ok()) {
    return failure(fmt::format("PDF download failed with HTTP {} for {}", res->status, pdf_url),
                   res->status == 404 ? "not-found" : "network");
  }
  std::string ct = clean_content_type(res->headers.get("Content-Type"));
  // A missing Content-Type is let through, because the body is examined next. A stated type
  // without "pdf" in it, such as text/html, ends the import as "not-found".
  if (!ct.empty() && ct.find("pdf") == std::string::npos) {
    return failure(fmt::format("expected PDF but got Content-Type '{}' for {}", ct, pdf_url), "not-found");
  }
  // Two outcomes are told apart: a body that is not a PDF means there is no such document, while
  // any other fault counts as a network failure. This must come before the body is moved into the
  // writer.
  if (auto fault = check_pdf_body(*res, pdf_url)) {
    if (fault->not_pdf) {
      return failure(fmt::format("downloaded file is not a PDF (missing %PDF- header) from {}", pdf_url), "not-found");
    }
    return failure(fault->error.display(), "network");
  }
  fs::path pdf_file = folder.file(folder.uuid() + ".pdf");
  if (auto w = pdf::compress::write_pdf_atomic(pdf_file, std::move(res->body)); !w) return failure(w.error().display(), "unknown");
  return paper_folder::finish_with_pdf(folder, pdf_file, metadata, pdf_url, kTarget,
                                       "arxiv import: failed to write attachments.json (legacy fallback will synthesize one)",
                                       complete);
}

}  // namespace paperloom_core::fetch::arxiv
