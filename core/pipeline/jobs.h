// The small records every part of the reprocess pipeline shares: one paper to
// process (PaperJob), the stage switches of a batch (ReprocessOptions), the
// progress event payload, the per-paper and per-batch counters with their
// failure list, the process-wide batch numbers and the registry that tells
// other subsystems a batch will rebuild a library's citation connections.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/read.h"

namespace paperloom_core::pipeline {

struct PaperJob {
  std::string id;
  std::string folder_path;
  std::optional<std::string> pdf_path;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> openreview_id;
  bool operator==(const PaperJob&) const = default;
};

struct ReprocessOptions {
  bool text = false;
  bool figures = false;
  bool references = false;
  bool crossref = false;
  bool openalex = false;
  bool auto_tag = false;
  bool prefer_arxiv_html = true;
  bool download_source = false;
  bool compress = false;
};

enum class Phase { ArxivSource, ArxivHtml, Text, References, Crossref, OpenAlex, AutoTag, Compress, Reindex, Externals, Done };

struct ProgressEvent {
  std::uint64_t batch_id = 0;
  Phase phase = Phase::Done;
  std::optional<std::string> paper_id;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

inline constexpr std::string_view kProgressEvent = "pipeline:progress";

struct ReprocessFailure {
  std::optional<std::string> paper_id;
  std::string step;
  std::string error;
  bool operator==(const ReprocessFailure&) const = default;
};

inline constexpr std::size_t kMaxFailureDetails = 20;

struct ReprocessCounts {
  std::uint64_t texts_extracted = 0;
  std::uint64_t figures_extracted = 0;
  std::uint64_t references_parsed = 0;
  std::uint64_t crossref_fetched = 0;
  std::uint64_t openalex_fetched = 0;
  std::uint64_t metadata_backfilled = 0;
  std::uint64_t auto_tags_updated = 0;
  std::uint64_t externals_tracked = 0;
  std::uint64_t sqlite_indexed = 0;
  std::uint64_t sqlite_fulltext_chars = 0;
  std::uint64_t arxiv_html_used = 0;
  std::uint64_t source_archives_downloaded = 0;
  std::uint64_t source_figures_used = 0;
  std::uint64_t bib_entries_parsed = 0;
  std::uint64_t bib_entries_linked = 0;
  std::uint64_t bib_entries_unmatched = 0;
  std::uint64_t bib_entries_skipped = 0;
  std::uint64_t openalex_refs_merged = 0;
  std::uint64_t failures = 0;
  std::vector<ReprocessFailure> failure_details;
  std::uint64_t papers_migrated_to_uuid = 0;
  std::uint64_t pdfs_redownloaded = 0;
  std::uint64_t pdfs_compressed = 0;
  std::uint64_t pdf_bytes_saved = 0;

  // Counts one failure; details are kept for the first kMaxFailureDetails only.
  void fail(std::optional<std::string> paper_id, std::string step, const Error& error);
  // Adds a paper's counts into a batch total: every counter but externals_tracked,
  // failure details up to the cap.
  void add_paper(const ReprocessCounts& paper);
  bool operator==(const ReprocessCounts&) const = default;
};

// ---- batch numbers ----
// Takes the next batch number from the one process-wide counter (1, 2, ...),
// which reprocess batches share with the Zotero imports and sync runs.
std::uint64_t next_batch_id();
// The number the next call will give, without taking it.
std::uint64_t peek_batch_id();

// ---- pending connection rebuilds ----
class PendingConnectionRebuild {
 public:
  static PendingConnectionRebuild register_root(const std::filesystem::path& root);
  PendingConnectionRebuild(PendingConnectionRebuild&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  PendingConnectionRebuild(const PendingConnectionRebuild&) = delete;
  PendingConnectionRebuild& operator=(const PendingConnectionRebuild&) = delete;
  PendingConnectionRebuild& operator=(PendingConnectionRebuild&&) = delete;
  ~PendingConnectionRebuild();

 private:
  explicit PendingConnectionRebuild(std::string key) : key_(std::move(key)) {}
  std::string key_;
};
// Whether a batch that will rebuild the library's connections is running.
bool connections_rebuild_pending(const std::filesystem::path& root);

// ---- jobs from the disk ----

// The first entry in listing order whose name's extension is exactly "pdf"
// (a leading dot starts no extension); nothing when none or unlistable.
std::optional<std::string> first_pdf_in_folder(const std::filesystem::path& folder);

// The job of a folder the index does not know: `<root>/<id>` with a
// `metadata.yaml`. The arXiv id comes from the metadata's `arxiv_id`, or its
// `id` when that is an arXiv identifier, else from the folder's name; a UUID is
// never taken for an arXiv id.
std::optional<PaperJob> job_from_disk(const std::filesystem::path& root, std::string_view id);

}  // namespace paperloom_core::pipeline

namespace paperloom_core::json {
template <>
struct Record<pipeline::ReprocessOptions> {
  using T = pipeline::ReprocessOptions;
  static constexpr std::string_view name = "ReprocessOptions";
  static constexpr auto fields = std::make_tuple(
      opt_field("text", &T::text), opt_field("figures", &T::figures), opt_field("references", &T::references),
      opt_field("crossref", &T::crossref), opt_field("openalex", &T::openalex), opt_field("autoTag", &T::auto_tag),
      opt_field("preferArxivHtml", &T::prefer_arxiv_html), opt_field("downloadSource", &T::download_source),
      opt_field("compress", &T::compress));
};

template <>
struct Variants<pipeline::Phase> {
  static constexpr std::string_view name = "Phase";
  static constexpr std::array<std::pair<std::string_view, pipeline::Phase>, 11> values{{
      {"arxivSource", pipeline::Phase::ArxivSource},
      {"arxivHtml", pipeline::Phase::ArxivHtml},
      {"text", pipeline::Phase::Text},
      {"references", pipeline::Phase::References},
      {"crossref", pipeline::Phase::Crossref},
      {"openAlex", pipeline::Phase::OpenAlex},
      {"autoTag", pipeline::Phase::AutoTag},
      {"compress", pipeline::Phase::Compress},
      {"reindex", pipeline::Phase::Reindex},
      {"externals", pipeline::Phase::Externals},
      {"done", pipeline::Phase::Done},
  }};
};

template <>
struct Record<pipeline::ProgressEvent> {
  using T = pipeline::ProgressEvent;
  static constexpr std::string_view name = "ProgressEvent";
  static constexpr auto fields =
      std::make_tuple(field("batchId", &T::batch_id), field("phase", &T::phase), field("paperId", &T::paper_id),
                      field("completed", &T::completed), field("total", &T::total));
};

template <>
struct Record<pipeline::ReprocessFailure> {
  using T = pipeline::ReprocessFailure;
  static constexpr std::string_view name = "ReprocessFailure";
  static constexpr auto fields =
      std::make_tuple(field("paperId", &T::paper_id), field("step", &T::step), field("error", &T::error));
};

template <>
struct Record<pipeline::ReprocessCounts> {
  using T = pipeline::ReprocessCounts;
  static constexpr std::string_view name = "ReprocessCounts";
  static constexpr auto fields = std::make_tuple(
      field("textsExtracted", &T::texts_extracted), field("figuresExtracted", &T::figures_extracted),
      field("referencesParsed", &T::references_parsed), field("crossrefFetched", &T::crossref_fetched),
      field("openalexFetched", &T::openalex_fetched), field("metadataBackfilled", &T::metadata_backfilled),
      field("autoTagsUpdated", &T::auto_tags_updated), field("externalsTracked", &T::externals_tracked),
      field("sqliteIndexed", &T::sqlite_indexed), field("sqliteFulltextChars", &T::sqlite_fulltext_chars),
      field("arxivHtmlUsed", &T::arxiv_html_used), field("sourceArchivesDownloaded", &T::source_archives_downloaded),
      field("sourceFiguresUsed", &T::source_figures_used), field("bibEntriesParsed", &T::bib_entries_parsed),
      field("bibEntriesLinked", &T::bib_entries_linked), field("bibEntriesUnmatched", &T::bib_entries_unmatched),
      field("bibEntriesSkipped", &T::bib_entries_skipped), field("openalexRefsMerged", &T::openalex_refs_merged),
      field("failures", &T::failures), field("failureDetails", &T::failure_details),
      field("papersMigratedToUuid", &T::papers_migrated_to_uuid), field("pdfsRedownloaded", &T::pdfs_redownloaded),
      field("pdfsCompressed", &T::pdfs_compressed), field("pdfBytesSaved", &T::pdf_bytes_saved));
};
}  // namespace paperloom_core::json
