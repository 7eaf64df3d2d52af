// What the twin proceedings flows (NeurIPS and PMLR) share: fetching a landing
// page with the site's own failure texts, and storing a paper whose PDF link the
// page named.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/metadata_writer.h"
#include "core/fetch/paper_folder.h"

namespace paperloom_core::fetch::proceedings {

// What a site's landing page parser reads of one paper.
struct PaperMeta {
  std::string title;                 // never empty in a parsed record
  std::vector<std::string> authors;  // given names first
  std::string pdf_url;               // always set
  std::string url;                   // the landing page
  std::optional<std::string> abstract;
  std::optional<std::string> published;
  std::optional<std::string> venue;
  std::optional<std::string> journal_ref;
};

// The paper's metadata.yaml record: the fields above and the folder's UUID as `id`.
metadata_writer::MetadataYaml to_metadata_yaml(const PaperMeta& meta, std::string paper_id);
// The failure answer of a proceedings flow: no paths.
paper_folder::FlowResult err(std::string message, std::string code);

// The page's text, or the answer for the user: "<site> page not found: <url>"
// ("not-found"), "<site> page returned HTTP <status> for <url>" or the client's
// error text ("network").
std::expected<std::string, paper_folder::FlowResult> fetch_landing(std::string_view url, std::string_view site);

// A fresh folder under `parent` with `metadata.yaml` (the record `metadata`
// builds for the folder's UUID, pdf_url included), the PDF from that record's
// `pdf_url` through download_pdf_to, and `attachments.json`. Any failure after
// the folder was made removes it again.
paper_folder::FlowResult store_paper(const std::filesystem::path& parent,
                                     const std::function<metadata_writer::MetadataYaml(const std::string& uuid)>& metadata,
                                     std::string_view log_target, std::string_view attachments_warning);

}  // namespace paperloom_core::fetch::proceedings
