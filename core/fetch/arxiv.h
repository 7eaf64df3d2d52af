// arXiv: a paper's record from the export API (with the abstract page as the
// fallback), and the import of an arXiv paper into a new paper folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fetch/metadata_writer.h"
#include "core/fetch/paper_folder.h"
#include "core/json/record.h"

namespace paperloom_core::fetch::arxiv {

struct ArxivMeta {
  std::string arxiv_id;
  std::string title;
  std::string abstract;
  std::vector<std::string> authors;
  std::vector<std::string> categories;
  std::string pdf_url;
  std::string source_url;
  std::string entry_id;
  std::optional<std::string> primary_category;
  std::optional<std::string> published;
  std::optional<std::string> updated;
  std::optional<std::string> doi;
  std::optional<std::string> journal_ref;
};

struct FetchMetaError {
  std::string message;
  std::string code;  // "network", "not-found", "rate-limited", "parse-error"
  static FetchMetaError parse(const Error& e) { return {e.display(), "parse-error"}; }
};

// The arXiv site's base address with a trailing "/".
std::string site_base();

std::expected<ArxivMeta, FetchMetaError> classify_api_response(std::string_view id, int status, std::string_view body);
Result<ArxivMeta> parse_abs_html(std::string_view html, std::string_view id);
// The export API first, the abstract page when that fails; both paced by the arXiv limiter.
std::expected<ArxivMeta, FetchMetaError> fetch_meta(std::string_view id);

metadata_writer::MetadataYaml to_metadata_yaml(const ArxivMeta& meta, std::optional<std::string> paper_id);
std::string render_metadata_yaml(const ArxivMeta& meta);

std::vector<std::string> extract_paren_codes(std::string_view text);
std::string normalize_slash_date(std::string_view text);
std::string absolutize_arxiv_href(std::string_view href);

using ArxivImportResult = paper_folder::FlowResult;

// {ok, folderPath, pdfPath, metadataPath, error, code}, absent values as null.
json::Json to_json(const ArxivImportResult& r);

// Imports the arXiv paper named in `input` into a new folder under `parent`
// (which must lie inside a library); failures are answers, never errors.
// `complete` adds the caller's files to the new paper before it enters the library.
ArxivImportResult import(std::string_view input, const std::filesystem::path& parent,
                         const paper_folder::Complete& complete = {});

}  // namespace paperloom_core::fetch::arxiv

PL_JSON_RECORD(paperloom_core::fetch::paper_folder::FlowResult, field("ok", &T::ok),
               field("folderPath", &T::folder_path), field("pdfPath", &T::pdf_path),
               field("metadataPath", &T::metadata_path), field("error", &T::error), field("code", &T::code));
