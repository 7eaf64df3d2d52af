/*
 * Fetches a proceedings landing page and stores a parsed paper as a folder with its record, its
 * PDF and its attachments file. A site's own parser works between the two steps: it reads the text
 * from fetch_landing, and store_paper then gets a function that builds the record once the
 * folder's UUID is known. Failures come back as flow results that a caller can return unchanged.
 */
#include "core/fetch/proceedings.h"

#include <fmt/format.h>

#include "core/fetch/http_client.h"
#include "core/pipeline/atomic.h"

namespace paperloom_core::fetch::proceedings {

namespace {
// Landing pages are small; a larger answer is not a landing page.
constexpr std::uint64_t kMaxPageBytes = 16ull * 1024 * 1024;
}  // namespace

using paper_folder::failure;
using paper_folder::FlowResult;

metadata_writer::MetadataYaml to_metadata_yaml(const PaperMeta& meta, std::string paper_id) {
  metadata_writer::MetadataYaml y;
  y.id = std::move(paper_id);
  y.title = meta.title;
  y.authors = meta.authors;
  y.abstract = meta.abstract;
  y.published = meta.published;
  y.journal_ref = meta.journal_ref;
  y.venue = meta.venue;
  y.url = meta.url;
  y.pdf_url = meta.pdf_url;
  return y;
}

FlowResult err(std::string message, std::string code) { return failure(std::move(message), std::move(code)); }

std::expected<std::string, FlowResult> fetch_landing(std::string_view url, std::string_view site) {
  net::Request req;
  req.url = std::string(url);
  req.max_body_bytes = kMaxPageBytes;
  auto res = http_client::CLIENT().send(req);
  if (!res) return std::unexpected(failure(res.error().display(), "network"));
  // This must come before the general status check, which would report a missing page as a network
  // failure.
  if (res->status == 404) return std::unexpected(failure(fmt::format("{} page not found: {}", site, url), "not-found"));
  if (!res->ok()) {
    return std::unexpected(failure(fmt::format("{} page returned HTTP {} for {}", site, res->status, url), "network"));
  }
  auto body = res->text();
  if (!body) return std::unexpected(failure(body.error().display(), "network"));
  return std::string(*body);
}

FlowResult store_paper(const std::filesystem::path& parent,
                       const std::function<metadata_writer::MetadataYaml(const std::string& uuid)>& metadata,
                       std::string_view log_target, std::string_view attachments_warning) {
  auto folder = paper_folder::NewFolder::create(parent);
  if (!folder) return failure("create folder: " + folder.error().display(), "unknown");
  // The record carries the folder's UUID as its id, so it can only be built once the folder
  // exists.
  metadata_writer::MetadataYaml meta = metadata(folder->uuid());
  std::string pdf_url = meta.pdf_url.value_or("");
  std::filesystem::path metadata_file = folder->file("metadata.yaml");
  // From here on an early return leaves the removal of the half-filled folder to `folder` going
  // out of scope.
  if (auto w = pipeline::atomic::write_atomic(metadata_file, meta.render()); !w) {
    return failure("write metadata.yaml: " + w.error().display(), "unknown");
  }
  std::filesystem::path pdf_file = folder->file(folder->uuid() + ".pdf");
  // A PDF that isn't there gets the same "not-found" code as a missing page; other download errors
  // count as "network".
  if (auto d = download_pdf_to(http_client::CLIENT(), pdf_url, pdf_file); !d) {
    return failure(fmt::format("{} (url={})", d.error().display(), pdf_url), d.error().is_not_found() ? "not-found" : "network");
  }
  return paper_folder::finish_with_pdf(*folder, pdf_file, metadata_file, pdf_url, log_target, attachments_warning);
}

}  // namespace paperloom_core::fetch::proceedings
