/*
 * Fetches an OpenReview submission's record and PDF, and either imports them as a new paper folder
 * or attaches them to an existing one. Both routes turn the link into a note id, ask the version 2
 * API and then, if needed, version 1, and parse the answer into an OpenReviewMeta. That record
 * remembers which generation answered, and the PDF request is later made with its version. The two
 * routes differ when no PDF can be had: import fails, while attach still succeeds with the
 * metadata it has written.
 */
#include "core/fetch/openreview.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "core/fetch/attachments.h"
#include "core/fetch/dedup.h"
#include "core/fetch/http_client.h"
#include "core/fetch/manual.h"
#include "core/fetch/metadata_writer.h"
#include "core/fetch/paper_folder.h"
#include "core/fs/read.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/pdf/compress.h"
#include "core/pdf/pdf.h"
#include "core/pipeline/atomic.h"
#include "core/references/identifiers.h"
#include "core/net/http.h"
#include "core/json/output.h"
#include "core/json/bounded.h"

namespace paperloom_core::fetch::openreview {
namespace {

using Json = nlohmann::ordered_json;
using openreview_api::ApiError;
using openreview_api::ApiErrorCode;
using openreview_api::ApiVersion;

std::string site() { return net::base(net::endpoints::kOpenReviewSite); }

// Null, a value that isn't a string and a blank string all end as nullopt, so callers have one
// case to handle.
std::optional<std::string> trimmed_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(text::unicode::trim(v->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// A content value: generation 2 wraps it as {"value": ...}, generation 1 does not.
const Json* content_value(const Json* content, std::string_view key, bool v2) {
  // The result points into content and is valid only as long as the parsed answer lives.
  if (!content || !content->is_object()) return nullptr;
  auto it = content->find(std::string(key));
  if (it == content->end()) return nullptr;
  if (!v2) return &*it;
  // Under generation 2 a bare value counts as missing: {"title": "X"} gives nothing, {"title":
  // {"value": "X"}} gives "X".
  if (!it->is_object()) return nullptr;
  auto v = it->find("value");
  return v == it->end() ? nullptr : &*v;
}

// Unusable entries are dropped and the rest keep their order: ["Ann", " ", 3] gives just "Ann".
std::vector<std::string> text_list(const Json* content, std::string_view key, bool v2) {
  std::vector<std::string> out;
  const Json* v = content_value(content, key, v2);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (auto t = trimmed_text(&e)) out.push_back(std::move(*t));
  }
  return out;
}

std::optional<std::string> after_marker(std::string_view bibtex, std::string_view marker,
                                        std::optional<std::string> (*find)(std::string_view)) {
  // The lower-case copy serves only to find the marker. Lowering ASCII letters keeps the length,
  // so the position also fits the original text, which is what the finder gets.
  const std::string lower = text::unicode::ascii_lower(bibtex);
  auto at = lower.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return find(bibtex.substr(at));
}

// There are three outcomes: an error for text that isn't JSON, an empty optional for an answer
// without notes, and a record. The empty optional is what lets fetch_meta_from_api go on to the
// next generation, so it must not be turned into an error.
Result<std::optional<OpenReviewMeta>> parse_note(std::string_view body, std::string_view id, bool v2) {
  auto parsed = json::parse_sorted(std::string(body));
  if (!parsed) return std::unexpected(Error::context(v2 ? "v2 json parse" : "v1 json parse", parsed.error()));
  const Json& answer = *parsed;
  if (!answer.is_object()) return std::optional<OpenReviewMeta>{};
  auto notes = answer.find("notes");
  if (notes == answer.end() || !notes->is_array() || notes->empty()) return std::optional<OpenReviewMeta>{};
  const Json& note = (*notes)[0];
  // Stays null when the note has no content object. The readers below accept null, so such a note
  // still gives a record, with an id and an empty title.
  const Json* content = nullptr;
  if (note.is_object()) {
    if (auto c = note.find("content"); c != note.end() && c->is_object()) content = &*c;
  }
  OpenReviewMeta meta;
  if (note.is_object()) {
    // The note's own id is preferred; the requested one stands in when the answer has none.
    if (auto i = note.find("id"); i != note.end() && i->is_string()) meta.id = i->get<std::string>();
    else meta.id = std::string(id);
  } else {
    meta.id = std::string(id);
  }
  meta.api_v2 = v2;
  // Chooses the reader once, so the field lines below are the same for both generations.
  auto str = [&](std::string_view key) { return v2 ? v2_str(content, key) : v1_str(content, key); };
  meta.title = str("title").value_or("");
  meta.abstract = str("abstract");
  meta.venue = str("venue");
  meta.venue_id = str("venueid");
  meta.authors = text_list(content, "authors", v2);
  meta.keywords = text_list(content, "keywords", v2);
  const auto bibtex = str("_bibtex");
  // The field is searched for an id rather than copied. If it holds none, the BibTeX entry gets a
  // try.
  if (auto arxiv = str("arxiv")) meta.arxiv_id = references::identifiers::find_arxiv_id(*arxiv);
  if (!meta.arxiv_id && bibtex) meta.arxiv_id = arxiv_id_from_bibtex(*bibtex);
  meta.doi = str("doi");
  // Unlike the arXiv field, a DOI field that isn't blank is taken as it stands, and BibTeX is used
  // only when there is none.
  if (!meta.doi && bibtex) meta.doi = doi_from_bibtex(*bibtex);
  // The addresses name the note as the user gave it, as the web site shows it.
  meta.pdf_url = site() + "/pdf?id=" + std::string(id);
  meta.forum_url = site() + "/forum?id=" + std::string(id);
  if (content) {
    // The parsed object keeps its keys in byte order.
    for (auto it = content->begin(); it != content->end(); ++it) {
      const std::string& field = it.key();
      // The PDF has its own download route, and underscore keys such as "_bibtex" were read above
      // or are no files of the note.
      if (field == "pdf" || field == "bibtex" || field.starts_with("_")) continue;
      const Json* value = content_value(content, field, v2);
      if (!value || !value->is_string()) continue;
      const std::string& v = value->get_ref<const std::string&>();
      // A field counts as an attachment when its text is a path on the site, that is, starts with
      // a slash; ordinary prose and full addresses don't. The test for empty has to come before
      // front(), which needs at least one character.
      if (v.empty() || v.size() > 1023 || v.front() != '/') continue;
      meta.attachments.push_back(attachment(id, field));
    }
  }
  return std::optional<OpenReviewMeta>(std::move(meta));
}

}  // namespace

std::optional<std::string> v1_str(const Json* content, std::string_view key) {
  return trimmed_text(content_value(content, key, false));
}

std::optional<std::string> v2_str(const Json* content, std::string_view key) {
  return trimmed_text(content_value(content, key, true));
}

std::optional<std::string> doi_from_bibtex(std::string_view bibtex) {
  // Starting at the marker keeps a DOI-like text earlier in the entry from being picked up.
  return after_marker(bibtex, "doi", &references::identifiers::find_doi);
}

std::optional<std::string> arxiv_id_from_bibtex(std::string_view bibtex) {
  return after_marker(bibtex, "eprint", &references::identifiers::find_arxiv_id);
}

// The same query serves both the full site address and the path without a host. form_query joins
// the id and the field name, so neither is pasted in raw.
Attachment attachment(std::string_view id, std::string_view name) {
  const std::string query = net::form_query({{"id", std::string(id)}, {"name", std::string(name)}});
  return Attachment{std::string(name), site() + "/attachment?" + query, "/attachment?" + query};
}

Result<std::optional<OpenReviewMeta>> parse_v2(std::string_view body, std::string_view id) { return parse_note(body, id, true); }
Result<std::optional<OpenReviewMeta>> parse_v1(std::string_view body, std::string_view id) { return parse_note(body, id, false); }

// Uses the id the API reported, whereas pdf_url and forum_url carry the id the user gave.
std::string OpenReviewMeta::api_pdf_path() const { return "/pdf?" + net::form_query({{"id", id}}); }

// Version 1 is asked when version 2 doesn't find the note, refuses or fails on the request, or
// answers with no notes. If both come up empty, the code is "not-found".
std::expected<OpenReviewMeta, FetchFailure> fetch_meta_from_api(std::string_view id) {
  const std::string path = "/notes?" + net::form_query({{"id", std::string(id)}});
  // Keeps the API's own message and turns its code into the text form that callers pass on.
  auto fail = [](const ApiError& e) { return std::unexpected(FetchFailure{std::string(openreview_api::code_name(e.code)), e.message}); };
  auto v2 = openreview_api::get_with_timeout(std::nullopt, path, ApiVersion::V2, openreview_api::AuthMode::IfSignedIn);
  if (!v2) {
    switch (v2.error().code) {
      // Nothing is logged here, as a note that lives only in version 1 is an ordinary case.
      case ApiErrorCode::NotFound: break;
      case ApiErrorCode::Forbidden:
      case ApiErrorCode::Invalid:
      case ApiErrorCode::Server:
        log::warn("paperloom_core::fetch::openreview", "openreview v2 failed; trying v1",
                  {{"id", std::string(id)}, {"status", std::to_string(v2.error().status)}});
        break;
      // Other errors end the lookup at once, without asking version 1.
      default: return fail(v2.error());
    }
  } else {
    // The body is made valid UTF-8 before parsing, so a stray byte doesn't cost the whole record.
    auto note = parse_v2(text::to_valid_utf8(v2->body), id);
    // An answer that can't be parsed ends the lookup; only a readable answer without notes goes on
    // to version 1.
    if (!note) return std::unexpected(FetchFailure{"parse-error", note.error().display()});
    if (*note) return std::move(**note);
  }
  auto v1 = openreview_api::get_with_timeout(std::nullopt, path, ApiVersion::V1, openreview_api::AuthMode::IfSignedIn);
  if (!v1) {
    // Reached after version 2 gave no note or one of the logged errors, so this is the final
    // answer.
    if (v1.error().code == ApiErrorCode::NotFound)
      return std::unexpected(FetchFailure{"not-found", "openreview id not found in v1 or v2: " + std::string(id)});
    return fail(v1.error());
  }
  auto note = parse_v1(text::to_valid_utf8(v1->body), id);
  if (!note) return std::unexpected(FetchFailure{"parse-error", note.error().display()});
  if (*note) return std::move(**note);
  return std::unexpected(FetchFailure{"not-found", "openreview id not found: " + std::string(id)});
}

// Returns the bytes only after three checks: the request itself, the declared content type and the
// body. NotFound means that the note has no usable PDF, Network that the transfer went wrong.
std::expected<std::string, ApiError> fetch_pdf_bytes(const OpenReviewMeta& meta) {
  auto answer = openreview_api::get_answer(std::nullopt, meta.api_pdf_path(), meta.version(),
                                           openreview_api::AuthMode::IfSignedIn, kMaxPdfBytes);
  if (!answer) {
    if (answer.error().code == ApiErrorCode::NotFound) {
      // Replaces the message with one that names the submission but keeps the HTTP status.
      return std::unexpected(ApiError{ApiErrorCode::NotFound,
                                      fmt::format("OpenReview has no PDF for this submission (id={}).", meta.id), answer.error().status});
    }
    return std::unexpected(std::move(answer.error()));
  }
  // A sign-in page instead of the PDF is the usual reason here.
  std::string type = clean_content_type(answer->headers.get("Content-Type"));
  // A missing type is let through, because the body check below still looks at what arrived.
  if (!type.empty() && type.find("pdf") == std::string::npos)
    return std::unexpected(ApiError{ApiErrorCode::NotFound, fmt::format("OpenReview sent {} instead of a PDF for {}", type, meta.id)});
  if (auto fault = check_pdf_body(*answer, meta.pdf_url)) {
    // What arrived is no whole PDF of this note: the note has none to give.
    const std::string text = fault->error.display();
    // The truncated case is recognised by how the message begins, so a change to that wording in
    // check_pdf_body has to be made here as well.
    if (fault->not_pdf || text.starts_with("PDF download truncated")) {
      return std::unexpected(ApiError{ApiErrorCode::NotFound, fmt::format("{} (id={})", text, meta.id)});
    }
    return std::unexpected(ApiError{ApiErrorCode::Network, text});
  }
  return std::move(answer->body);
}

metadata_writer::MetadataYaml to_metadata_yaml(const OpenReviewMeta& meta, std::optional<std::string> paper_id) {
  metadata_writer::MetadataYaml y;
  y.id = std::move(paper_id);
  y.arxiv_id = meta.arxiv_id;
  y.openreview_id = meta.id;
  y.doi = meta.doi;
  y.title = meta.title;
  y.authors = meta.authors;
  // A blank abstract is left out, so the record doesn't claim to have one.
  if (meta.abstract && !text::unicode::trim(*meta.abstract).empty()) y.abstract = meta.abstract;
  y.venue = meta.venue;
  y.venue_id = meta.venue_id;
  y.keywords = meta.keywords;
  y.url = meta.forum_url;
  y.pdf_url = meta.pdf_url;
  return y;
}

std::optional<std::string> note_id_of(std::string_view link) {
  if (auto id = references::identifiers::find_openreview_id(link)) return id;
  // The site's address may be a mirror: its forum, PDF and attachment links name notes too.
  const std::string base = site();
  // Cuts the base off a view into link, so nothing is copied until the id is returned.
  std::string_view rest = text::unicode::trim(link);
  if (base.empty() || !rest.starts_with(base)) return std::nullopt;
  rest.remove_prefix(base.size());
  // This also refuses a longer host name that merely begins with the base, since one of these
  // paths must follow directly.
  if (!(rest.starts_with("/forum?") || rest.starts_with("/pdf?") || rest.starts_with("/attachment?"))) return std::nullopt;
  std::string_view query = rest.substr(rest.find('?') + 1);
  // The fragment goes first, or "id=...#note" would carry it into the id.
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The test is made at the start of a pair, so "noteId=x&id=AbCdEf1234" passes over the first
    // pair and returns "AbCdEf1234".
    if (pair.starts_with("id=")) {
      std::string_view id = pair.substr(3);
      // Nothing is percent-decoded, so an id with a "%" in it is refused, as is one shorter than 9
      // or longer than 15 characters.
      const bool plain = id.size() >= 9 && id.size() <= 15 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      });
      // The first "id" pair decides; a later one isn't tried if this one is malformed.
      return plain ? std::optional<std::string>(std::string(id)) : std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Runs from cheap to costly: parse the link, look for the id in the library, fetch the note,
// compare titles, and only then create a folder and download.
OpenReviewImportResult import(std::string_view link, const std::filesystem::path& parent) {
  using paper_folder::failure;
  auto id = note_id_of(link);
  if (!id) return failure(fmt::format("could not parse OpenReview id from: {}", link), "parse-error");
  // Done before any request, so importing a known paper again costs no network traffic. The result
  // also passes on the existing entry that was found.
  if (auto dup = dedup::find_paper_by_external_id(parent, dedup::ExternalIdKind::OpenReviewId, *id)) {
    return failure(fmt::format("already imported: {}", *id), "already-imported", dup->second);
  }
  auto meta = fetch_meta_from_api(*id);
  if (!meta) return failure(meta.error().message, meta.error().code);
  // Catches a paper already held under another source's id; it needs the title and authors, so it
  // can't come before the fetch.
  if (auto dup = paper_folder::duplicate_title(parent, meta->title, meta->authors)) return std::move(*dup);
  // The folder's uuid becomes the record's id, which is why the record is rendered in a callback
  // that receives it.
  auto created = paper_folder::create_with_metadata(
      parent, [&](const std::string& uuid) { return to_metadata_yaml(*meta, uuid).render(); });
  if (!created) return std::move(created.error());
  // Refers into created, which therefore has to stay alive until the end of the function.
  paper_folder::NewFolder& folder = created->folder;
  const auto& metadata = created->metadata;
  auto bytes = fetch_pdf_bytes(*meta);
  // A paper without a PDF isn't imported: the API's code, such as the one for NotFound, becomes
  // the result's code.
  if (!bytes) return failure(bytes.error().message, std::string(openreview_api::code_name(bytes.error().code)));
  std::filesystem::path pdf_file = folder.file(folder.uuid() + ".pdf");
  if (auto w = pdf::compress::write_pdf_atomic(pdf_file, std::move(*bytes)); !w) return failure(w.error().display(), "unknown");
  // fetch_pdf_bytes looked only at the response; this opens the written file, so a damaged
  // document that passed those checks is caught here.
  if (!pdf::is_loadable(pdf_file)) {
    return failure(fmt::format("downloaded PDF failed structural validation (pdfium could not parse) from {}", meta->pdf_url),
                   "not-found");
  }
  return paper_folder::finish_with_pdf(folder, pdf_file, metadata, meta->pdf_url, "paperloom_core::fetch::openreview",
                                       "openreview import: failed to write attachments.json (legacy fallback will synthesize one)");
}

// The file is written before it is tested, so target should be a path with nothing worth keeping;
// attach calls this only when the folder has no PDF.
Status download_pdf(const OpenReviewMeta& meta, const std::filesystem::path& target) {
  auto bytes = fetch_pdf_bytes(meta);
  if (!bytes) return std::unexpected(Error::msg(bytes.error().message));
  if (auto w = pdf::compress::write_pdf_atomic(target, std::move(*bytes)); !w) return std::unexpected(Error::msg(w.error().display()));
  if (!pdf::is_loadable(target)) {
    std::error_code ec;
    // Leaves no unreadable PDF behind. The error_code form doesn't throw, and a failed removal is
    // ignored so that the validation error is what gets reported.
    std::filesystem::remove(target, ec);
    return std::unexpected(
        Error::msg(fmt::format("downloaded PDF for {} failed structural validation (pdfium could not parse)", meta.id)));
  }
  return {};
}

// Adds a note's data to a paper that already exists. The work goes in stages: check the input and
// paths, fetch the note, update metadata.yaml under the folder lock, then try for the PDF. Up to
// the metadata write each failure ends the call with an error; after it the result is ok, and
// downloaded_pdf tells whether a PDF was added.
AttachOpenReviewResult attach(std::string_view root, std::string_view paper_id, std::string_view url_or_id) {
  namespace fs = std::filesystem;
  auto failure = [](std::string message, std::string code) {
    AttachOpenReviewResult r;
    r.error = std::move(message);
    r.code = std::move(code);
    return r;
  };
  std::string_view input = text::unicode::trim(url_or_id);
  if (input.empty()) return failure("empty input", "parse-error");
  auto id = note_id_of(input);
  if (!id) return failure("could not parse OpenReview id from input", "parse-error");
  // The paper is one folder directly inside a library root, links resolved:
  // a name with a separator, "..", or a link leading out is refused.
  std::error_code ec;
  fs::path root_path = fs::weakly_canonical(fs::path(std::string(root)), ec);
  auto library = ec ? std::nullopt : dedup::library_root_of(root_path);
  // The path must itself be the library root; a folder somewhere inside a library is refused. Both
  // sides are compared with links resolved.
  if (!library || *library != root_path) return failure("rootPath is not a library: " + std::string(root), "parse-error");
  const fs::path name{std::string(paper_id)};
  // Leading dots are refused altogether, so hidden folders can't be addressed as papers.
  if (paper_id.empty() || paper_id.find('/') != std::string_view::npos || paper_id == "." || paper_id == ".." ||
      paper_id.starts_with('.') || name.has_root_path())
    return failure("paperId is not a paper folder name: " + std::string(paper_id), "parse-error");
  fs::path folder = root_path / name;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  // The name alone can't show where a link leads. Once resolved, a folder that is a link to
  // somewhere else has a different parent and stops here.
  if (ec || canonical.parent_path() != root_path)
    return failure("paper is not inside the library: " + std::string(paper_id), "parse-error");
  if (!fs::is_directory(canonical, ec) || ec) return failure("paper folder not found: " + folder.string(), "not-found");
  fs::path metadata = canonical / "metadata.yaml";
  if (!fs::exists(metadata, ec) || ec) return failure("metadata.yaml missing in paper folder", "not-found");
  // Fetched before the lock is taken, so other work on the folder doesn't wait for these requests,
  // and metadata.yaml is read only afterwards, in its current state.
  auto meta = fetch_meta_from_api(*id);
  if (!meta) return failure(meta.error().message, meta.error().code);

  // Held until the function returns, so the read, change and write of metadata.yaml count as one
  // step, and the PDF and attachment list are covered too. The resolved path is used, so that
  // different spellings of one folder ask for the same lock.
  std::lock_guard folder_guard(paper_folder::folder_lock(canonical));
  // A file that cannot be read, or is not text, is never replaced by a record
  // made from the note alone: what it held would be lost.
  auto old_text = files::read_all(metadata);
  if (!old_text) return failure("read metadata.yaml: " + old_text.error().display(), "unknown");
  if (!text::is_valid_utf8(*old_text)) return failure("metadata.yaml is not UTF-8 text", "unknown");
  auto record = metadata_writer::try_parse(*old_text);
  if (!record) return failure(record.error().display(), "unknown");
  auto blank = [](const std::string& s) { return text::unicode::trim(s).empty(); };
  // The id, the OpenReview id and both venue fields are set from this call whatever the record
  // held; the fields after them are filled only where the record has nothing.
  record->id = std::string(paper_id);
  record->openreview_id = meta->id;
  record->venue = meta->venue;
  record->venue_id = meta->venue_id;
  // A title the user already has is kept, even if the note's differs; one made only of spaces
  // counts as missing.
  if (blank(record->title)) record->title = meta->title;
  if (record->authors.empty()) record->authors = meta->authors;
  if (record->keywords.empty()) record->keywords = meta->keywords;
  // Both sides are tested: an existing abstract stays, and a blank one from the note isn't added.
  if (!record->abstract && meta->abstract && !blank(*meta->abstract)) record->abstract = meta->abstract;
  if (!record->arxiv_id && meta->arxiv_id) record->arxiv_id = meta->arxiv_id;
  if (!record->doi && meta->doi) record->doi = meta->doi;
  if (!record->url) record->url = meta->forum_url;
  if (!record->pdf_url) record->pdf_url = meta->pdf_url;
  // Replaces the file atomically, so a failed write doesn't leave half a record in place of the
  // old one.
  if (auto w = pipeline::atomic::write_atomic(metadata, record->render()); !w)
    return failure("write metadata.yaml: " + w.error().display(), "unknown");

  AttachOpenReviewResult r;
  // The metadata is on disk by now, so later trouble is only logged and no longer changes ok.
  r.ok = true;
  r.openreview_id = meta->id;
  r.metadata_path = paper_folder::path_text(metadata);
  // A PDF already in the folder is never replaced, and the attachment list then stays as it is.
  if (manual::folder_has_pdf(canonical)) return r;
  fs::path pdf_file = canonical / (std::string(paper_id) + ".pdf");
  if (auto d = download_pdf(*meta, pdf_file); !d) {
    log::warn("paperloom_core::fetch::openreview", "attach_openreview: PDF download failed; metadata still updated",
              {{"paper", std::string(paper_id)}, {"error", d.error().display()}});
    return r;
  }
  r.downloaded_pdf = true;
  // Read only after the PDF is in place, because a synthesized list may already include the new
  // file.
  auto items = attachments::read_or_synthesize(canonical);
  // Any listed PDF whose path ends in ".pdf" is enough to leave the list alone, so the download
  // isn't entered twice.
  bool has = std::any_of(items.begin(), items.end(), [](const attachments::Attachment& a) {
    return a.kind == attachments::AttachmentKind::Pdf && a.path && a.path->ends_with(".pdf");
  });
  if (has) return r;
  attachments::AttachmentFile list;
  // The new PDF goes first. The older entries follow in their order and lose their main mark, so
  // none of them competes with it.
  list.items.push_back(attachments::single_pdf_attachment(pdf_file, canonical, meta->pdf_url));
  for (auto& a : items) {
    a.is_main = false;
    list.items.push_back(std::move(a));
  }
  if (auto w = attachments::write(canonical, std::move(list)); !w)
    log::warn("paperloom_core::fetch::openreview", "attach_openreview: failed to update attachments.json",
              {{"error", w.error().display()}});
  return r;
}

}  // namespace paperloom_core::fetch::openreview
