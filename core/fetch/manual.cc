/*
 * Turns one pasted line or one local file into a new paper folder, and rebuilds a known paper's
 * metadata from arXiv. import confines the target directory to a library, lets detect_mode
 * classify the text and hands it to a single flow, either a source's own module or import_doi,
 * import_pdf or import_web here. The flows written here share one order: create a NewFolder, write
 * the files into it, then call keep(), which moves the paper into the library. import_pdf hands
 * over to import_web when the answer is not a PDF. attach_arxiv works on an existing folder in
 * place, under that folder's lock.
 */
#include "core/fetch/manual.h"

#include <fmt/format.h>

#include <fstream>

#include "core/doctext/docprops.h"
#include "core/doctext/doctext.h"
#include "core/fetch/arxiv.h"
#include "core/fetch/attachments.h"
#include "core/fetch/dedup.h"
#include "core/fetch/http_client.h"
#include "core/fs/guard.h"
#include "core/fs/read.h"
#include "core/fs/scope.h"
#include "core/html/dom.h"
#include "core/net/endpoints.h"
#include "core/fetch/metadata_writer.h"
#include "core/fetch/neurips.h"
#include "core/fetch/openreview.h"
#include "core/fetch/paper_folder.h"
#include "core/fetch/pmlr.h"
#include "core/fetch/web_snapshot/snapshot.h"
#include "core/log.h"
#include "core/pdf/compress.h"
#include "core/pipeline/atomic.h"
#include "core/runtime.h"
#include "core/text/charset.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_core::fetch::manual {

namespace fs = std::filesystem;
namespace ids = references::identifiers;

namespace {

constexpr std::string_view kTarget = "paperloom_core::fetch::manual";

using text::unicode::ascii_lower;
using text::unicode::trim;

// Replaces from left to right and resumes after the inserted text, so a replacement is not scanned
// again: in "a&amp;b" the match at 1 becomes "&" and the search goes on at 2. `from` must not be
// empty, because an empty string matches at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t i = 0;
  while ((i = s.find(from, i)) != std::string::npos) {
    s.replace(i, from.size(), to);
    i += to.size();
  }
}

// A flow's answer under the mode that ran it, whatever the outcome.
ManualImportResult from_flow(paper_folder::FlowResult r, std::string mode_name) {
  // The snapshot fields stay unset here; import_web is what fills them.
  ManualImportResult out;
  out.ok = r.ok;
  out.mode = std::move(mode_name);
  out.folder_path = std::move(r.folder_path);
  out.pdf_path = std::move(r.pdf_path);
  out.metadata_path = std::move(r.metadata_path);
  out.error = std::move(r.error);
  out.code = std::move(r.code);
  return out;
}

// What a web page says of itself, when it answers with a text-like body.
std::optional<PageFacts> read_page(std::string_view link) {
  // A failed request, an error status or an unsuitable type all give nullopt, which import_web
  // takes as "the page says nothing" and goes on without it.
  net::Request req;
  req.url = std::string(link);
  req.max_body_bytes = 8u * 1024 * 1024;
  auto res = http_client::CLIENT().send(req);
  if (!res || !res->ok()) return std::nullopt;
  std::string ct = clean_content_type(res->headers.get("Content-Type"));
  // An answer without a content type is let through. "application/xhtml+xml" passes through its
  // "html", while "application/pdf" or "image/png" holds none of the three words and is turned
  // away before any decoding.
  if (!ct.empty() && ct.find("text") == std::string::npos && ct.find("html") == std::string::npos &&
      ct.find("xml") == std::string::npos) {
    return std::nullopt;
  }
  // The charset the answer declares, else the one the page's head names, else UTF-8.
  std::string label = text::charset::of_content_type(res->headers.get("Content-Type").value_or(""));
  if (label.empty()) label = text::charset::of_html_meta(res->body);
  return page_facts(text::charset::decode(label, res->body));
}

}  // namespace

// The first match wins, so the order of the tests is part of the result. Identifiers come before
// the .pdf test: a link in which find_doi recognises a DOI becomes a DOI import even when its path
// ends in ".pdf". Text that nothing recognises ends as Other, which import then splits into web
// links and bad input.
ImportMode detect_mode(std::string_view raw) {
  std::string_view text = trim(raw);
  if (auto id = ids::find_arxiv_id(text)) return mode::Arxiv{*id};
  if (auto id = openreview::note_id_of(text)) return mode::OpenReview{*id};
  if (auto ref = ids::find_neurips_ref(text)) return mode::Neurips{*ref};
  if (auto ref = ids::find_pmlr_ref(text)) return mode::Pmlr{*ref};
  if (auto doi = ids::find_doi(text)) {
    std::string_view d = *doi;
    // arXiv registers DOIs for its own papers, and these go to the arXiv flow, which has more to
    // offer than a bare DOI. In "10.48550/arXiv.2301.00001" the prefix takes 9 characters and
    // "arXiv." 6, so the identifier starts at 15; the size test keeps both substr calls in range.
    // If no identifier follows, the text stays a plain DOI.
    if (d.size() >= 15 && d.starts_with("10.48550/") && (d.substr(9, 6) == "arXiv." || d.substr(9, 6) == "arxiv.")) {
      if (auto id = ids::find_arxiv_id(d.substr(15))) return mode::Arxiv{*id};
    }
    return mode::Doi{*doi};
  }
  std::string lower = ascii_lower(text);
  std::string cut = lower.substr(0, lower.find_first_of("?#"));
  if ((lower.starts_with("http://") || lower.starts_with("https://")) && cut.ends_with(".pdf")) return mode::Pdf{};
  return mode::Other{};
}

bool looks_like_url(std::string_view text) {
  std::string lower = ascii_lower(text.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Keeps the first appearance of each trimmed name and the given order, which is the author order
// written to the metadata. The comparison is exact: " Ann ", "Ann" and "ann" give "Ann" and "ann".
std::vector<std::string> clean_authors(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t(trim(n));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Treats blank text like a missing value, so that a form field holding only spaces does not block
// the fallbacks the import flows try next.
std::optional<std::string> first_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Leaves ok at false and the paths unset. The callers that find a duplicate add the mode and the
// existing folder to this result afterwards.
ManualImportResult err(std::string message, std::string code) {
  ManualImportResult r;
  r.error = std::move(message);
  r.code = std::move(code);
  return r;
}

// Only the first 16384 bytes are looked at, and the opening tag, its ">" and the closing tag must
// all lie within them, else there is no title. For "<title lang=\"en\"> A &amp; B </title>" the
// result is "A & B".
std::optional<std::string> extract_html_title(std::string_view html) {
  std::string_view head = text::unicode::truncate_bytes(html, 16384);
  // The search runs on the lowercase copy while the title is cut from `head` with the same
  // offsets, so lowercasing must not change the length. That holds for ASCII folding, but not for
  // full Unicode folding.
  std::string lower = ascii_lower(head);
  auto open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  // Looks for the ">" separately because the opening tag may carry attributes.
  auto gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  auto close = lower.find("</title>", gt + 1);
  if (close == std::string::npos) return std::nullopt;
  std::string t(trim(head.substr(gt + 1, close - gt - 1)));
  replace_all(t, "&amp;", "&");
  replace_all(t, "&lt;", "<");
  replace_all(t, "&gt;", ">");
  replace_all(t, "&quot;", "\"");
  replace_all(t, "&#39;", "'");
  replace_all(t, "&apos;", "'");
  replace_all(t, "&nbsp;", " ");
  if (t.empty()) return std::nullopt;
  return t;
}

PageFacts page_facts(std::string_view html) {
  PageFacts out;
  // A page's scholarly tags (the ones Google Scholar reads) name the paper; its
  // <title> is often the site's name or comes after a long head, past what
  // extract_html_title looks at.
  static const auto meta_sel = html::Selector::parse("head meta[name]");
  if (meta_sel) {
    const auto doc = html::Document::parse(html);
    for (const auto& el : doc.select(*meta_sel)) {
      const auto name = el.attr("name");
      const auto raw = el.attr("content");
      if (!name || !raw) continue;
      std::string content = text::unicode::collapse_whitespace(*raw);
      if (content.empty()) continue;
      const std::string key = ascii_lower(*name);
      // The tags differ in how repeats count. The first citation_title wins, each citation_author
      // adds a name, and a citation_abstract replaces whatever abstract is there, so it beats a
      // description that came earlier; a description fills in only while there is no abstract.
      if (key == "citation_title" && !out.title) out.title = std::move(content);
      else if (key == "citation_author") out.authors.push_back(std::move(content));
      else if (key == "citation_abstract") out.abstract = std::move(content);
      else if (key == "description" && !out.abstract) out.abstract = std::move(content);
      else if (key == "citation_publication_date" && !out.published) {
        // The tag is "2023/07/09" or "2023-07-09" (or just the year); anything else is no date.
        replace_all(content, "/", "-");
        // The size test comes first because the range reads four characters. "2023/07/09" has
        // become "2023-07-09" by now and passes with 10 characters, whereas "9 July 2023" fails on
        // its second character. A rejected date leaves the field empty, so a later tag can still
        // supply one.
        const bool year = content.size() >= 4 &&
                          std::all_of(content.begin(), content.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
        if (year && (content.size() == 4 || content.size() == 7 || content.size() == 10)) out.published = std::move(content);
      }
    }
  }
  if (!out.title) out.title = extract_html_title(html);
  return out;
}

std::string derive_title_from_url(std::string_view link) {
  std::string_view path = link.substr(0, std::min(link.find_first_of("?#"), link.size()));
  if (!path.empty() && path.back() != '/') {
    std::string_view seg;
    std::size_t end = path.size();
    while (end > 0) {
      // The search starts at end - 1, which the loop condition keeps from wrapping below zero.
      std::size_t slash = path.rfind('/', end - 1);
      std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
      if (end > start) {
        seg = path.substr(start, end - start);
        break;
      }
      if (slash == std::string_view::npos) break;
      end = slash;
    }
    if (!seg.empty()) {
      auto dot = seg.rfind('.');
      if (dot != 0) {
        std::string title(dot == std::string_view::npos ? seg : seg.substr(0, dot));
        for (char& c : title) {
          if (c == '-' || c == '_') c = ' ';
        }
        return title;
      }
    }
  }
  auto sep = link.find("://");
  std::string_view rest = sep == std::string_view::npos ? link : link.substr(sep + 3);
  std::string_view host = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (host.empty()) return std::string(link);
  while (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

ManualImportResult import(const ManualImportArgs& args) {
  std::string_view input = trim(args.url_or_id);
  if (input.empty()) return err("empty input", "parse-error");
  // Settled before any flow runs, and the flows receive this checked path rather than
  // args.parent_dir.
  auto parent = paper_folder::confine_to_library(args.parent_dir);
  if (!parent) return err(parent.error().display(), "parse-error");
  ImportMode m = detect_mode(input);
  if (auto* a = std::get_if<mode::Arxiv>(&m)) return from_flow(arxiv::import(a->id, *parent), "arxiv");
  // Unlike its neighbours, this flow gets the whole input and not the identifier that detect_mode
  // found.
  if (std::holds_alternative<mode::OpenReview>(m)) return from_flow(openreview::import(input, *parent), "openreview");
  if (auto* n = std::get_if<mode::Neurips>(&m)) return from_flow(neurips::import(n->ref, *parent), "neurips");
  if (auto* p = std::get_if<mode::Pmlr>(&m)) return from_flow(pmlr::import(p->ref, *parent), "pmlr");
  if (auto* d = std::get_if<mode::Doi>(&m)) return import_doi(d->doi, args, *parent);
  if (std::holds_alternative<mode::Pdf>(m)) return import_pdf(input, args, *parent);
  // Other covers both web pages and unusable text; only http and https links go on, and anything
  // else is answered as a parse error before a folder is made.
  if (looks_like_url(input)) return import_web(input, args, *parent);
  return err("input is not an arXiv id, DOI, or http(s) URL", "parse-error");
}

ManualImportResult import_web(std::string_view link, const ManualImportArgs& args, const fs::path& parent) {
  std::optional<std::string> title = first_non_empty(args.title);
  std::vector<std::string> authors = clean_authors(args.authors);
  std::optional<std::string> abstract = first_non_empty(args.abstract);
  std::optional<std::string> published;
  // What the user gave wins; the page fills in the rest.
  if (!title || authors.empty() || !abstract) {
    // The page is fetched only when a title, the authors or the abstract is missing. The date has
    // no other source in this flow, so it is set only when that fetch took place.
    if (auto page = read_page(link)) {
      if (!title) title = std::move(page->title);
      if (authors.empty()) authors = clean_authors(page->authors);
      if (!abstract) abstract = std::move(page->abstract);
      published = std::move(page->published);
    }
  }
  // From here on title holds a value, which the dereference below relies on.
  if (!title) title = derive_title_from_url(link);
  auto folder = paper_folder::NewFolder::create(parent);
  if (!folder) return err("create folder: " + folder.error().display(), "unknown");
  fs::path pdf_file = folder->file(folder->uuid() + ".pdf");
  bool captured = false;
  std::optional<std::string> status, detail;
  if (args.snapshot_pdf) {
    // A failed snapshot does not fail the import. The reason goes into status and detail, and the
    // paper is kept as a link with mode "web" instead of "web-pdf".
    auto snap = web_snapshot::capture_to_pdf(std::string(link), pdf_file);
    if (snap) {
      captured = true;
    } else {
      status = snap.error().no_engine() ? "no-engine" : "render";
      detail = snap.error().detail();
    }
  }
  metadata_writer::MetadataYaml meta;
  meta.id = folder->uuid();
  meta.title = *title;
  meta.authors = std::move(authors);
  meta.abstract = std::move(abstract);
  meta.published = std::move(published);
  meta.url = std::string(link);
  fs::path metadata = folder->file("metadata.yaml");
  // Without metadata.yaml there is no paper, so this failure ends the import before keep(). A
  // failed attachments write further down is only logged, because a missing list can be
  // synthesized later.
  if (auto w = pipeline::atomic::write_atomic(metadata, meta.render()); !w) {
    return err("write metadata.yaml: " + w.error().display(), "unknown");
  }
  attachments::AttachmentFile list;
  list.items.push_back(captured ? attachments::single_pdf_attachment(pdf_file, folder->path(), std::string(link))
                                : attachments::single_web_url_attachment(std::string(link)));
  if (auto w = attachments::write(folder->path(), std::move(list)); !w) {
    log::warn(kTarget,
              captured ? "import_web: snapshot attachments.json write failed (legacy fallback will synthesize one)"
                       : "import_web: failed to write attachments.json (legacy fallback will synthesize one)",
              {{"error", w.error().display()}});
  }
  // All files have to be written by now, since this moves the folder as a whole. pdf_file and
  // metadata still name the places where they were written, so the result passes them through
  // placed() to report where they lie after the move.
  if (auto k = folder->keep(); !k) return err("move the new paper into the library: " + k.error().display(), "unknown");
  ManualImportResult r;
  r.ok = true;
  r.mode = captured ? "web-pdf" : "web";
  r.folder_path = paper_folder::path_text(folder->path());
  if (captured) {
    r.pdf_path = paper_folder::path_text(folder->placed(pdf_file));
    r.snapshot_status = "captured";
  } else {
    r.snapshot_status = std::move(status);
    r.snapshot_detail = std::move(detail);
  }
  r.metadata_path = paper_folder::path_text(folder->placed(metadata));
  return r;
}

std::string canonical_doi_url(std::string_view doi) {
  std::string_view d = trim(doi);
  std::string_view default_base = net::endpoints::kDoiResolver.default_base;
  // The prefixes to strip come from the resolver's default address, while the result is built on
  // net::base(), which may be set to another one. A link to the usual resolver is therefore
  // recognised even when the base has been changed.
  std::string host(default_base.substr(default_base.find("://") + 3));
  const std::string https = "https://" + host + "/", http = "http://" + host + "/";
  for (std::string_view prefix : {std::string_view(https), std::string_view(http), std::string_view("doi:")}) {
    while (d.starts_with(prefix)) d.remove_prefix(prefix.size());
  }
  std::string base = net::base(net::endpoints::kDoiResolver);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(d);
}

namespace {
// A publication date as YYYY, YYYY-MM or YYYY-MM-DD; anything else is dropped.
std::optional<std::string> publication_date(const std::optional<std::string>& text) {
  auto t = first_non_empty(text);
  // The three lengths are those of "2023", "2023-07" and "2023-07-09". With the length fixed, the
  // loop needs to allow "-" only at positions 4 and 7 and digits elsewhere, so "2023-7-9" is
  // dropped for its 8 characters and "2023/07/09" for its slashes.
  if (!t || (t->size() != 4 && t->size() != 7 && t->size() != 10)) return std::nullopt;
  for (std::size_t i = 0; i < t->size(); ++i) {
    const char c = (*t)[i];
    if (i == 4 || i == 7 ? c != '-' : (c < '0' || c > '9')) return std::nullopt;
  }
  return t;
}
}  // namespace

ManualImportResult import_doi(std::string_view doi, const ManualImportArgs& args, const fs::path& parent) {
  // Looked up before a folder is created, so a repeat leaves nothing behind. The answer is a
  // failure, yet it carries the existing paper's folder so that the caller can lead the user
  // there.
  if (auto dup = dedup::find_paper_by_external_id(parent, dedup::ExternalIdKind::Doi, doi)) {
    ManualImportResult r = err(fmt::format("already imported: doi:{}", doi), "already-imported");
    r.mode = "doi";
    r.folder_path = dup->second;
    return r;
  }
  auto folder = paper_folder::NewFolder::create(parent);
  if (!folder) return err("create folder: " + folder.error().display(), "unknown");
  metadata_writer::MetadataYaml meta;
  meta.id = folder->uuid();
  // No catalogue is asked in this flow, so a missing title gets a placeholder that names the DOI,
  // such as "Untitled (doi:10.1000/x)".
  meta.title = first_non_empty(args.title).value_or(fmt::format("Untitled (doi:{})", doi));
  meta.authors = clean_authors(args.authors);
  meta.doi = std::string(doi);
  meta.abstract = first_non_empty(args.abstract);
  meta.published = publication_date(args.published);
  meta.venue = first_non_empty(args.venue);
  meta.url = canonical_doi_url(doi);
  fs::path metadata = folder->file("metadata.yaml");
  if (auto w = pipeline::atomic::write_atomic(metadata, meta.render()); !w) {
    return err("write metadata.yaml: " + w.error().display(), "unknown");
  }
  if (auto k = folder->keep(); !k) return err("move the new paper into the library: " + k.error().display(), "unknown");
  ManualImportResult r;
  r.ok = true;
  r.mode = "doi";
  r.folder_path = paper_folder::path_text(folder->path());
  r.metadata_path = paper_folder::path_text(folder->placed(metadata));
  return r;
}

ManualImportResult import_pdf(std::string_view link, const ManualImportArgs& args, const fs::path& parent) {
  net::Request req;
  req.url = std::string(link);
  req.max_body_bytes = kMaxPdfBytes;
  auto res = http_client::CLIENT().send(req);
  if (!res) return err(res.error().display(), "network");
  if (!res->ok()) {
    return err(fmt::format("PDF download failed with HTTP {} for {}", res->status, link),
               res->status == 404 ? "not-found" : "network");
  }
  std::string ct = clean_content_type(res->headers.get("Content-Type"));
  // Tested before body_error on purpose: an HTML answer goes to the web import even when its body
  // broke off or passed the limit, since import_web makes its own request.
  bool html = !ct.empty() && ct.find("pdf") == std::string::npos && ct.find("html") != std::string::npos;
  if (html) return import_web(link, args, parent);
  if (res->body_error) {
    // A body error at or past the limit is reported as a file that is too large; below it, the
    // error is a broken transfer and keeps its own message.
    if (res->body_bytes >= kMaxPdfBytes) {
      return err(fmt::format("PDF download from {} is larger than {} bytes", link, kMaxPdfBytes), "network");
    }
    return err(*res->body_error, "network");
  }
  // The first bytes decide, whatever the content type said. A server that sends a login page
  // without a type, or labels it as a PDF, ends in the web import instead of leaving a broken .pdf
  // in the library.
  if (res->body.size() < 5 || !res->body.starts_with("%PDF-")) return import_web(link, args, parent);
  auto folder = paper_folder::NewFolder::create(parent);
  if (!folder) return err("create folder: " + folder.error().display(), "unknown");
  fs::path pdf_file = folder->file(folder->uuid() + ".pdf");
  // The body is moved out here, so res->body must not be read after this line.
  if (auto w = pdf::compress::write_pdf_atomic(pdf_file, std::move(res->body)); !w) {
    return err("write pdf: " + w.error().display(), "unknown");
  }
  std::string title;
  if (auto user = first_non_empty(args.title)) {
    title = *user;
  } else {
    std::string fallback = derive_title_from_url(link);
    // Reads the file just written, so it has to follow the write. The address-based title is
    // passed in as the fallback and used again below when the document yields none or a blank one.
    auto guessed = docprops::recover(pdf_file, fallback).title;
    title = guessed && !trim(*guessed).empty() ? *guessed : fallback;
  }
  metadata_writer::MetadataYaml meta;
  meta.id = folder->uuid();
  meta.title = title;
  meta.authors = clean_authors(args.authors);
  meta.abstract = first_non_empty(args.abstract);
  meta.url = std::string(link);
  meta.pdf_url = std::string(link);
  fs::path metadata = folder->file("metadata.yaml");
  if (auto w = pipeline::atomic::write_atomic(metadata, meta.render()); !w) {
    return err("write metadata.yaml: " + w.error().display(), "unknown");
  }
  attachments::AttachmentFile list;
  list.items.push_back(attachments::single_pdf_attachment(pdf_file, folder->path(), std::string(link)));
  if (auto w = attachments::write(folder->path(), std::move(list)); !w) {
    log::warn(kTarget, "import_pdf: failed to write attachments.json (legacy fallback will synthesize one)",
              {{"error", w.error().display()}});
  }
  if (auto k = folder->keep(); !k) return err("move the new paper into the library: " + k.error().display(), "unknown");
  ManualImportResult r;
  r.ok = true;
  r.mode = "pdf";
  r.folder_path = paper_folder::path_text(folder->path());
  r.pdf_path = paper_folder::path_text(folder->placed(pdf_file));
  r.metadata_path = paper_folder::path_text(folder->placed(metadata));
  return r;
}

// Returns false for a folder that cannot be opened or listed, as for one without a PDF, because
// the error code ends the loop instead of throwing. "Paper.PDF" counts; a file named just ".pdf"
// does not, since its only dot is the first character.
bool folder_has_pdf(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && ascii_lower(name.substr(dot + 1)) == "pdf") return true;
  }
  return false;
}

AttachArxivResult attach_arxiv(std::string_view root, std::string_view paper_id, std::string_view raw_input) {
  auto failure = [](std::string message, std::string code) {
    AttachArxivResult r;
    r.error = std::move(message);
    r.code = std::move(code);
    return r;
  };
  std::string_view input = trim(raw_input);
  if (input.empty()) return failure("empty input", "parse-error");
  auto id = ids::find_arxiv_id(input);
  if (!id) return failure("could not parse arxiv id from input", "parse-error");
  // The paper must be a folder of this library: the root is a library root and
  // the folder, links resolved, lies below it.
  std::error_code ec;
  fs::path root_path = fs::weakly_canonical(fs::path(std::string(root)), ec);
  auto library = ec ? std::nullopt : dedup::library_root_of(root_path);
  // The given root has to be the library root itself; a folder further down inside a library is
  // refused.
  if (!library || *library != root_path) return failure("rootPath is not a library: " + std::string(root), "parse-error");
  fs::path folder = root_path / fs::path(std::string(paper_id));
  fs::path canonical = fs::weakly_canonical(folder, ec);
  // Both paths are resolved, so the relative path shows where the folder really lies. With root
  // "/lib", the id "a" gives "a" and passes, "../x" gives a path starting with ".." and "." gives
  // the root itself, and both are refused. An absolute id replaces the root when joined and meets
  // the same test.
  auto rel = canonical.lexically_relative(root_path);
  if (ec || paper_id.empty() || rel.empty() || rel.begin()->string() == ".." || rel == ".") {
    return failure("paper is not inside the library: " + std::string(paper_id), "parse-error");
  }
  if (!fs::is_directory(canonical, ec) || ec) return failure("paper folder not found: " + folder.string(), "not-found");
  fs::path metadata = canonical / "metadata.yaml";
  if (!fs::exists(metadata, ec) || ec) return failure("metadata.yaml missing in paper folder", "not-found");
  // Asked before the lock is taken and before anything is written, so a failed lookup leaves the
  // paper as it was.
  auto meta = arxiv::fetch_meta(*id);
  if (!meta) return failure(meta.error().message, meta.error().code);
  // Held until the function returns. The old metadata is read, merged and written back below, and
  // a change by another holder of this lock between the read and the write would be lost without
  // it.
  std::lock_guard folder_guard(paper_folder::folder_lock(canonical));
  std::string old_text = files::read_all(metadata).value_or("");
  if (!text::is_valid_utf8(old_text)) old_text.clear();
  auto old = metadata_writer::try_parse(old_text);
  // Metadata that does not parse stops here, before the write, so the file on disk stays as it is.
  if (!old) return failure(old.error().display(), "unknown");
  // Starts from arXiv's answer, so an old field survives only if it is copied below. Abstract and
  // DOI are taken over just where arXiv has none, the other copied fields in any case; the old
  // title and authors are not carried over.
  auto fresh = arxiv::to_metadata_yaml(*meta, std::string(paper_id));
  if (!fresh.abstract) fresh.abstract = old->abstract;
  if (!fresh.doi) fresh.doi = old->doi;
  fresh.openreview_id = old->openreview_id;
  fresh.venue = old->venue;
  fresh.venue_id = old->venue_id;
  fresh.keywords = old->keywords;
  fresh.extra = old->extra;
  if (auto w = pipeline::atomic::write_atomic(metadata, fresh.render()); !w) {
    return failure("write metadata.yaml: " + w.error().display(), "unknown");
  }
  AttachArxivResult r;
  r.ok = true;
  r.arxiv_id = meta->arxiv_id;
  r.metadata_path = paper_folder::path_text(metadata);
  if (!folder_has_pdf(canonical)) {
    fs::path pdf_file = canonical / (std::string(paper_id) + ".pdf");
    // The new metadata is already on disk, so a failed download still answers ok, with
    // downloaded_pdf left false.
    if (auto d = download_pdf_to(http_client::CLIENT(), meta->pdf_url, pdf_file); !d) {
      log::warn(kTarget, "attach_arxiv: PDF download failed; metadata still updated",
                {{"paper", std::string(paper_id)}, {"error", d.error().display()}});
    } else {
      r.downloaded_pdf = true;
      // Read after the download, so a list synthesized from the folder can already include the new
      // file. The check below then keeps it from being listed twice.
      auto items = attachments::read_or_synthesize(canonical);
      bool has = std::any_of(items.begin(), items.end(), [](const attachments::Attachment& a) {
        return a.kind == attachments::AttachmentKind::Pdf && a.path && a.path->ends_with(".pdf");
      });
      if (!has) {
        // The new PDF goes in front: the older entries lose is_main and move down one place, so
        // orders 0 and 1 become 1 and 2.
        for (auto& a : items) a.is_main = false;
        attachments::AttachmentFile list;
        list.items.push_back(attachments::single_pdf_attachment(pdf_file, canonical, meta->pdf_url));
        for (auto& a : items) {
          a.order += 1;
          list.items.push_back(std::move(a));
        }
        if (auto w = attachments::write(canonical, std::move(list)); !w) {
          log::warn(kTarget, "attach_arxiv: failed to update attachments.json", {{"error", w.error().display()}});
        }
      }
    }
  }
  return r;
}

ManualImportResult import_local_pdf(const LocalPdfImportArgs& args) {
  std::string_view local = trim(args.local_path);
  if (local.empty()) return err("local_path is empty", "parse-error");
  if (!local.starts_with("/")) return err("local_path must be an absolute path", "parse-error");
  fs::path source{std::string(local)};
  // The user's credential stores are never copied into a library (which may be
  // synced), whatever command copies.
  if (auto g = files::guard_path(source); !g) return err(g.error().display(), "parse-error");
  std::error_code ec;
  bool exists = fs::exists(source, ec);
  if (ec || !exists) return err(fmt::format("file not found: {}", local), "not-found");
  // Opened once inside the allowed places; everything below reads that
  // descriptor, so a link swapped in meanwhile is not followed.
  auto opened = files::open_front_file(source);
  if (!opened) return err(opened.error().display(), "parse-error");
  const fs::path picked = source;
  // Opening this path on Linux gives a fresh read position on the already opened file, so the
  // header check does not shift what the copy reads. `opened` must stay alive until the copy is
  // done, because the path is valid only while the descriptor is open.
  source = fs::path("/proc/self/fd/" + std::to_string(opened->fd()));
  // Past the download limit the copy is refused rather than made (a sparse
  // file would be copied dense).
  if (auto size = fs::file_size(source, ec); !ec && size > kMaxPdfBytes) {
    return err(fmt::format("file is larger than {} bytes: {}", kMaxPdfBytes, local), "parse-error");
  }
  // Judged from the user's path, since the descriptor path that source now holds ends in a number
  // and has no extension. `picked` is kept for the same reason.
  auto kind = attachments::kind_from_path(local);
  if (kind == attachments::AttachmentKind::Other || kind == attachments::AttachmentKind::WebUrl) {
    return err("unsupported file type (supported: pdf, docx, xlsx/xls, pptx, epub, txt/md)", "parse-error");
  }
  if (kind == attachments::AttachmentKind::Pdf) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return err(fmt::format("read source file: {}", std::error_code(errno, std::generic_category()).message()), "unknown");
    char head[5] = {};
    in.read(head, 5);
    // A file shorter than five bytes sets the fail and end flags but not bad(), so it gets past
    // here and is answered below as "not a PDF"; only a real read error stops here.
    if (in.bad()) return err(fmt::format("read source file: {}", std::error_code(errno, std::generic_category()).message()), "unknown");
    if (in.gcount() < 5 || std::string_view(head, 5) != "%PDF-") {
      return err("selected file is not a PDF (missing %PDF- header)", "parse-error");
    }
  }
  auto parent = paper_folder::confine_to_library(args.parent_dir);
  if (!parent) return err(parent.error().display(), "parse-error");
  // The same file taken in twice (dropped again, browsed again) is one paper.
  if (auto dup = dedup::find_paper_by_source_file(*parent, "file://" + std::string(local))) {
    ManualImportResult r = err(fmt::format("already imported: {}", local), "already-imported");
    r.mode = "local";
    r.folder_path = dup->second;
    return r;
  }
  auto folder = paper_folder::NewFolder::create(*parent);
  if (!folder) return err("create folder: " + folder.error().display(), "unknown");

  std::string name = picked.filename().string();
  std::string ext = "bin";
  // "Report.PDF" gives "pdf". A name without a dot, with its only dot in front, or not in valid
  // UTF-8 keeps "bin".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0 && text::is_valid_utf8(name)) {
    ext = ascii_lower(name.substr(dot + 1));
  }
  fs::path copy = folder->file(folder->uuid() + "." + ext);
  if (auto c = pipeline::atomic::copy_atomic(source, copy); !c) return err("copy file: " + c.error().display(), "unknown");
  if (ext == "pdf") {
    // Works on the copy, so the user's own file is untouched. A failure is no more than a debug
    // note, as the paper is complete without compression.
    if (auto r = pdf::compress::optimize_pdf_file(copy); !r) {
      log::debug(kTarget, "pdf compress: local import left unchanged", {{"error", r.error().display()}});
    }
  }

  std::optional<std::string> user_title = first_non_empty(args.title);
  std::optional<std::string> name_title;
  // A name that is not valid UTF-8 gives no title, which keeps such bytes out of the metadata.
  if (text::is_valid_utf8(name)) {
    auto dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    for (char& c : stem) {
      if (c == '_' || c == '-') c = ' ';
    }
    name_title = stem;
  }
  std::vector<std::string> user_authors = clean_authors(args.authors);
  docprops::DocProperties props;
  // The document is searched only when the user left out the title or the authors; otherwise props
  // stays empty and is not needed below.
  if (!user_title || user_authors.empty()) props = docprops::recover(copy, name_title);

  metadata_writer::MetadataYaml meta;
  meta.id = folder->uuid();
  // The user's title wins, then the one found in the document, then the file name, so
  // "my_paper-v2.docx" without a title inside can become "my paper v2".
  meta.title = user_title ? *user_title : props.title ? *props.title : name_title ? *name_title : "Untitled";
  meta.authors = !user_authors.empty() ? user_authors : props.authors;
  meta.abstract = first_non_empty(args.abstract);
  std::string file_url = "file://" + std::string(local);
  meta.url = file_url;
  fs::path metadata = folder->file("metadata.yaml");
  if (auto w = pipeline::atomic::write_atomic(metadata, meta.render()); !w) {
    return err("write metadata.yaml: " + w.error().display(), "unknown");
  }
  attachments::AttachmentFile list;
  list.items.push_back(attachments::single_file_attachment(copy, folder->path(), kind, file_url));
  if (auto w = attachments::write(folder->path(), std::move(list)); !w) {
    log::warn(kTarget, "import_local_pdf: failed to write attachments.json (legacy fallback will synthesize one)",
              {{"error", w.error().display()}});
  }
  // Other formats get their text extracted here, before keep(), so that fulltext.txt moves along
  // with the paper. No step of this is fatal: a failure is logged, and blank text writes no file.
  if (kind != attachments::AttachmentKind::Pdf) {
    auto text = doctext::extract_text_from_path(copy);
    if (!text) {
      log::warn(kTarget, "import_local_pdf: fulltext extraction failed", {{"error", text.error().display()}});
    } else if (!trim(*text).empty()) {
      if (auto w = pipeline::atomic::write_atomic(folder->file("fulltext.txt"), *text); !w) {
        log::warn(kTarget, "import_local_pdf: failed to write fulltext.txt", {{"error", w.error().display()}});
      }
    }
  }
  if (auto k = folder->keep(); !k) return err("move the new paper into the library: " + k.error().display(), "unknown");
  ManualImportResult r;
  r.ok = true;
  r.mode = "local";
  r.folder_path = paper_folder::path_text(folder->path());
  if (kind == attachments::AttachmentKind::Pdf) r.pdf_path = paper_folder::path_text(folder->placed(copy));
  r.metadata_path = paper_folder::path_text(folder->placed(metadata));
  return r;
}

}  // namespace paperloom_core::fetch::manual
