// OpenReview notes: the metadata of a note as the API gives it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/metadata_writer.h"
#include "core/fetch/openreview_api.h"
#include "core/fetch/paper_folder.h"

namespace paperloom_core::fetch::openreview {

struct Attachment {
  std::string name;      // the content field, e.g. "supplementary_material"
  std::string url;       // on the web site
  std::string api_path;  // "/attachment?id=...&name=..."
};

struct OpenReviewMeta {
  std::string id;
  std::string title;
  std::vector<std::string> authors;
  std::vector<Attachment> attachments;  // in the order of the note's content
  std::optional<std::string> abstract;
  std::optional<std::string> venue;
  std::optional<std::string> venue_id;
  std::vector<std::string> keywords;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::string pdf_url;    // the note's PDF on the web site
  std::string forum_url;  // the note's forum on the web site
  bool api_v2 = true;                   // which API generation served the note
  // "/pdf?id=<note id>", the PDF through the API.
  std::string api_pdf_path() const;
  openreview_api::ApiVersion version() const {
    return api_v2 ? openreview_api::ApiVersion::V2 : openreview_api::ApiVersion::V1;
  }
};

// One answer of the notes query: the first note, nothing when the answer holds
// none, an error when the body is not JSON ("v2 json parse" / "v1 json parse").
Result<std::optional<OpenReviewMeta>> parse_v2(std::string_view body, std::string_view id);
Result<std::optional<OpenReviewMeta>> parse_v1(std::string_view body, std::string_view id);
// A content field's text, trimmed; nothing when absent, blank or of another shape.
std::optional<std::string> v2_str(const nlohmann::ordered_json* content, std::string_view key);
std::optional<std::string> v1_str(const nlohmann::ordered_json* content, std::string_view key);
std::optional<std::string> doi_from_bibtex(std::string_view bibtex);
std::optional<std::string> arxiv_id_from_bibtex(std::string_view bibtex);
// "/attachment?id=..&name=.." and its address on the web site.
Attachment attachment(std::string_view id, std::string_view name);

// The note id of an OpenReview link: of the OpenReview site, or of the site
// address the settings name (a mirror).
std::optional<std::string> note_id_of(std::string_view link);

// A failure of the note download: an API error code ("not-found", "network", ...)
// or "parse-error", with the message the user reads.
struct FetchFailure {
  std::string code;
  std::string message;
};


// Generation 2 first, then generation 1, as a signed-in user when there is one.
std::expected<OpenReviewMeta, FetchFailure> fetch_meta_from_api(std::string_view id);

// The note's PDF through the API; an answer that is not a PDF is refused.
std::expected<std::string, openreview_api::ApiError> fetch_pdf_bytes(const OpenReviewMeta& meta);

// The paper's metadata.yaml record built from the note.
metadata_writer::MetadataYaml to_metadata_yaml(const OpenReviewMeta& meta, std::optional<std::string> paper_id);

using OpenReviewImportResult = paper_folder::FlowResult;

// An OpenReview note (forum, PDF or attachment link) into a new paper folder under `parent`.
OpenReviewImportResult import(std::string_view link, const std::filesystem::path& parent);

struct AttachOpenReviewResult {
  bool ok = false;
  std::optional<std::string> openreview_id;
  bool downloaded_pdf = false;
  std::optional<std::string> metadata_path;
  std::optional<std::string> error;
  std::optional<std::string> code;
};

// Links the paper "<root>/<paper_id>" of a library to its OpenReview note: the
// note's metadata merged into metadata.yaml and, when the folder has no PDF,
// the note's PDF downloaded and listed first among the attachments. `root`
// must be a library root and `paper_id` one plain folder name inside it.
AttachOpenReviewResult attach(std::string_view root, std::string_view paper_id, std::string_view url_or_id);

// The note's PDF written to `target` (through the PDF gate) and checked by the
// PDF engine; a file the engine rejects is removed again.
Status download_pdf(const OpenReviewMeta& meta, const std::filesystem::path& target);

}  // namespace paperloom_core::fetch::openreview
