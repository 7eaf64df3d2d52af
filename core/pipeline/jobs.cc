/*
 * Keeps the shared bookkeeping of reprocess batches and builds a paper's job straight from its
 * folder. Counts gathered for a paper are summed into a batch total, and batch numbers come from
 * one atomic counter. A map behind a mutex holds, for each library, how many batches will still
 * rebuild its connections: register_root raises the number and the returned object's destructor
 * lowers it. The job builder treats metadata it cannot use as absent and falls back on the folder
 * name.
 */
#include "core/pipeline/jobs.h"

#include <map>
#include <mutex>

#include "core/fetch/paper_folder.h"
#include "core/log.h"
#include "core/pipeline/json_util.h"
#include "core/pipeline/uuid_id.h"
#include "core/pipeline/yaml_fields.h"
#include "core/references/identifiers.h"
#include "core/yaml/load.h"

namespace paperloom_core::pipeline {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kJobsTarget = "paperloom_core::pipeline::jobs";
}  // namespace

void ReprocessCounts::fail(std::optional<std::string> paper_id, std::string step, const Error& error) {
  // The count goes up before the cap is tested, so it can exceed the length of the list: 25
  // failures leave 20 details.
  failures += 1;
  if (failure_details.size() >= kMaxFailureDetails) return;
  failure_details.push_back({std::move(paper_id), std::move(step), error.display()});
}

// Nothing ties these lines to the struct's fields: a new counter needs its own line here, or its
// batch total never moves.
void ReprocessCounts::add_paper(const ReprocessCounts& p) {
  texts_extracted += p.texts_extracted;
  figures_extracted += p.figures_extracted;
  references_parsed += p.references_parsed;
  crossref_fetched += p.crossref_fetched;
  openalex_fetched += p.openalex_fetched;
  metadata_backfilled += p.metadata_backfilled;
  auto_tags_updated += p.auto_tags_updated;
  sqlite_indexed += p.sqlite_indexed;
  sqlite_fulltext_chars += p.sqlite_fulltext_chars;
  arxiv_html_used += p.arxiv_html_used;
  source_archives_downloaded += p.source_archives_downloaded;
  source_figures_used += p.source_figures_used;
  bib_entries_parsed += p.bib_entries_parsed;
  bib_entries_linked += p.bib_entries_linked;
  bib_entries_unmatched += p.bib_entries_unmatched;
  bib_entries_skipped += p.bib_entries_skipped;
  openalex_refs_merged += p.openalex_refs_merged;
  // Adds the paper's full count and not the length of its list, so failures without details still
  // reach the total.
  failures += p.failures;
  papers_migrated_to_uuid += p.papers_migrated_to_uuid;
  pdfs_redownloaded += p.pdfs_redownloaded;
  pdfs_compressed += p.pdfs_compressed;
  pdf_bytes_saved += p.pdf_bytes_saved;
  for (const auto& f : p.failure_details) {
    // A batch that holds 18 details takes the first 2 of a paper's 5.
    if (failure_details.size() >= kMaxFailureDetails) break;
    failure_details.push_back(f);
  }
}

namespace {
std::atomic<std::uint64_t> batch_counter{1};
}

std::uint64_t next_batch_id() { return batch_counter.fetch_add(1); }
// Only a snapshot: another thread may take this number before the caller does.
std::uint64_t peek_batch_id() { return batch_counter.load(); }

// ---- pending connection rebuilds ----

namespace {

// An entry exists only while its count is above zero, so finding the key is enough to know that a
// rebuild is pending.
struct PendingRegistry {
  std::mutex mutex;
  std::map<std::string, std::size_t> counts;
};

PendingRegistry& pending() {
  static PendingRegistry r;
  return r;
}

// The path is compared as text and not resolved, so registering and asking must spell the root
// alike; a relative and an absolute form give different keys.
std::string pending_key(const fs::path& root) { return (root / ".paperloom" / "index.db").string(); }

}  // namespace

PendingConnectionRebuild PendingConnectionRebuild::register_root(const fs::path& root) {
  std::string key = pending_key(root);
  auto& r = pending();
  std::lock_guard lock(r.mutex);
  r.counts[key] += 1;
  return PendingConnectionRebuild(std::move(key));
}

PendingConnectionRebuild::~PendingConnectionRebuild() {
  // A moved-from object has an empty key and must not lower the count a second time. A registered
  // key is never empty, as it ends in the index file's name.
  if (key_.empty()) return;
  auto& r = pending();
  std::lock_guard lock(r.mutex);
  auto it = r.counts.find(key_);
  if (it == r.counts.end()) return;
  if (--it->second == 0) r.counts.erase(it);
}

bool connections_rebuild_pending(const fs::path& root) {
  auto& r = pending();
  std::lock_guard lock(r.mutex);
  return r.counts.contains(pending_key(root));
}

// ---- jobs from the disk ----

std::optional<std::string> first_pdf_in_folder(const fs::path& folder) {
  // With an error code, a missing or unreadable folder gives no PDF instead of an exception.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (name.compare(dot + 1, std::string::npos, "pdf") == 0) {
      return fetch::paper_folder::path_text(folder / it->path().filename());
    }
  }
  if (ec) return std::nullopt;
  return std::nullopt;
}

namespace ids = paperloom_core::references::identifiers;

std::optional<PaperJob> job_from_disk(const fs::path& root, std::string_view id) {
  fs::path folder = root / fs::path(std::string(id));
  std::error_code ec;
  if (!fs::exists(folder / "metadata.yaml", ec) || ec) return std::nullopt;
  PaperJob job;
  job.id = std::string(id);
  job.folder_path = fetch::paper_folder::path_text(folder);
  job.pdf_path = first_pdf_in_folder(folder);

  // Stays a null node when the file cannot be read or parsed, and the map test below then passes
  // over it.
  YAML::Node doc;
  if (auto text = json_util::read_file(folder / "metadata.yaml")) {
    if (auto parsed = yaml::load(*text, fetch::paper_folder::path_text(folder / "metadata.yaml"))) {
      doc = *parsed;
    } else {
      log::warn(kJobsTarget, "metadata.yaml refused; the job goes by the folder name", {{"error", parsed.error().display()}});
    }
  }
  std::optional<std::string> arxiv;
  if (doc.IsDefined() && doc.IsMap()) {
    // The key's presence decides, not its value: with `arxiv_id: null` the `id` is not looked at,
    // and the folder name is tried next.
    if (yaml_fields::has(doc, "arxiv_id")) {
      arxiv = yaml_fields::text(yaml_fields::member(doc, "arxiv_id"));
    } else if (auto own = yaml_fields::text(yaml_fields::member(doc, "id"))) {
      // The folder's own id names the paper, not its arXiv entry: taken only
      // when it is an arXiv identifier itself, never a UUID.
      if (!is_uuid(*own) && ids::find_arxiv_id(*own)) arxiv = own;
    }
    job.openreview_id = yaml_fields::text(yaml_fields::member(doc, "openreview_id"));
  }
  // Dropped before the fallback, so that a UUID under `arxiv_id` does not keep the folder name
  // from being tried.
  if (arxiv && is_uuid(*arxiv)) arxiv.reset();
  if (!arxiv && !is_uuid(id)) arxiv = ids::find_arxiv_id(id);
  job.arxiv_id = std::move(arxiv);
  return job;
}

}  // namespace paperloom_core::pipeline
