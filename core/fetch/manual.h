// The front door of paper import: one pasted line (an arXiv identifier or link,
// an OpenReview, NeurIPS or PMLR link, a DOI, a PDF link or any web page) or a
// local document becomes a new paper folder. Failures are answers, never errors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/read.h"
#include "core/references/identifiers.h"

namespace paperloom_core::fetch::manual {

struct ManualImportArgs {
  std::string url_or_id;
  std::string parent_dir;
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::optional<std::string> abstract;
  // What the catalogue row the paper was added from showed besides its title:
  // the publication date (YYYY, YYYY-MM or YYYY-MM-DD) and the venue. A paper
  // known only by its DOI keeps them when no catalogue can be asked.
  std::optional<std::string> published;
  std::optional<std::string> venue;
  bool snapshot_pdf = false;
};

struct LocalPdfImportArgs {
  std::string local_path;
  std::string parent_dir;
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::optional<std::string> abstract;
};

struct ManualImportResult {
  bool ok = false;
  std::optional<std::string> mode;
  std::optional<std::string> folder_path;
  std::optional<std::string> pdf_path;
  std::optional<std::string> metadata_path;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<std::string> snapshot_status;
  std::optional<std::string> snapshot_detail;
};

// Its JSON form: core/fetch/manual_json.h.

namespace mode {
struct Arxiv { std::string id; };
struct OpenReview { std::string id; };
struct Neurips { references::identifiers::NeuripsRef ref; };
struct Pmlr { references::identifiers::PmlrRef ref; };
struct Doi { std::string doi; };
struct Pdf {};
struct Other {};
}  // namespace mode
using ImportMode = std::variant<mode::Arxiv, mode::OpenReview, mode::Neurips, mode::Pmlr, mode::Doi, mode::Pdf, mode::Other>;

ImportMode detect_mode(std::string_view text);
bool looks_like_url(std::string_view text);
std::vector<std::string> clean_authors(const std::vector<std::string>& names);
std::optional<std::string> first_non_empty(const std::optional<std::string>& text);
ManualImportResult err(std::string message, std::string code);
std::optional<std::string> extract_html_title(std::string_view html);
// What a web page's head says of the paper it shows: the citation_title,
// citation_author, citation_abstract (else description) and
// citation_publication_date tags, the <title> when it has no citation_title.
struct PageFacts {
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::optional<std::string> abstract;
  std::optional<std::string> published;
};
PageFacts page_facts(std::string_view html);
std::string derive_title_from_url(std::string_view link);

// The DOI resolver's address of a DOI typed bare, after "doi:" or inside a resolver link.
std::string canonical_doi_url(std::string_view doi);
// A paper known only by its DOI: metadata.yaml from the DOI and the user's form.
ManualImportResult import_doi(std::string_view doi, const ManualImportArgs& args, const std::filesystem::path& parent);
// A PDF behind an http(s) link; a link that serves a web page goes to the web import.
ManualImportResult import_pdf(std::string_view link, const ManualImportArgs& args, const std::filesystem::path& parent);

struct AttachArxivArgs {
  std::string root_path;
  std::string paper_id;
  std::string url_or_id;
};

struct AttachArxivResult {
  bool ok = false;
  std::optional<std::string> arxiv_id;
  bool downloaded_pdf = false;
  std::optional<std::string> metadata_path;
  std::optional<std::string> error;
  std::optional<std::string> code;
};

// Does the folder hold a file whose extension is "pdf" in any letter case?
bool folder_has_pdf(const std::filesystem::path& folder);
// `paper_attach_arxiv`: rebuilds an existing paper's metadata.yaml from arXiv
// (keeping its abstract and DOI when arXiv has none, its venue, keywords,
// OpenReview id and unknown keys) and fetches the PDF when the folder has none.
AttachArxivResult attach_arxiv(std::string_view root, std::string_view paper_id, std::string_view input);

// Any other web page: titled from the user, the page or its address, listed as a
// link, or as a PDF snapshot of itself when one is asked for and can be made.
ManualImportResult import_web(std::string_view link, const ManualImportArgs& args, const std::filesystem::path& parent);

// `manual_import`: classifies the line and runs the one flow that fits.
ManualImportResult import(const ManualImportArgs& args);
// `manual_import_local_pdf`: copies a local document into a new paper folder.
ManualImportResult import_local_pdf(const LocalPdfImportArgs& args);

}  // namespace paperloom_core::fetch::manual

namespace paperloom_core::json {
template <>
struct Record<fetch::manual::ManualImportArgs> {
  using T = fetch::manual::ManualImportArgs;
  static constexpr std::string_view name = "ManualImportArgs";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("urlOrId", &T::url_or_id), field("parentDir", &T::parent_dir), field("title", &T::title),
      opt_field("authors", &T::authors), field("abstract", &T::abstract), field("published", &T::published),
      field("venue", &T::venue), opt_field("snapshotPdf", &T::snapshot_pdf));
};
template <>
struct Record<fetch::manual::AttachArxivArgs> {
  using T = fetch::manual::AttachArxivArgs;
  static constexpr std::string_view name = "AttachArxivArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("paperId", &T::paper_id),
                                                 field("urlOrId", &T::url_or_id));
};
template <>
struct Record<fetch::manual::LocalPdfImportArgs> {
  using T = fetch::manual::LocalPdfImportArgs;
  static constexpr std::string_view name = "LocalPdfImportArgs";
  static constexpr auto fields =
      std::make_tuple(field("localPath", &T::local_path), field("parentDir", &T::parent_dir), field("title", &T::title),
                      opt_field("authors", &T::authors), field("abstract", &T::abstract));
};
}  // namespace paperloom_core::json
