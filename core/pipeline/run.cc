/*
 * Runs a batch of papers through a fixed chain of stages and records the result of each paper in
 * the library index. Jobs are first resolved from index rows and from paper folders on disk, then
 * worker threads take them one by one and run the stages, which talk to each other through the
 * job, a per-paper state and the files they write into the paper's folder. A finished paper is
 * handed to a single writer thread that indexes papers in groups and reports each one back, and
 * that answer either ends the paper or queues its one retry. Folder contents must reach the disk
 * before the index is written, and the rebuild of the connections waits until all workers and the
 * writer have stopped.
 */
#include "core/events_emit.h"
#include "core/pipeline/run.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "core/db/index.h"
#include "core/db/sqlite.h"
#include "core/doctext/doctext.h"
#include "core/fetch/attachments.h"
#include "core/fetch/paper_folder.h"
#include "core/log.h"
#include "core/pdf/compress.h"
#include "core/pdf/text.h"
#include "core/pipeline/arxiv_html.h"
#include "core/pipeline/arxiv_source.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/autotag.h"
#include "core/pipeline/backfill.h"
#include "core/pipeline/bib.h"
#include "core/pipeline/crossref.h"
#include "core/pipeline/migrate_uuid.h"
#include "core/pipeline/openalex.h"
#include "core/pipeline/openreview_source.h"
#include "core/pipeline/redownload.h"
#include "core/pipeline/references.h"
#include "core/pipeline/reindex.h"
#include "core/pipeline/uuid_id.h"
#include "core/runtime.h"
#include "core/text/unicode.h"

namespace paperloom_core::pipeline {

namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;
using paperloom_core::fetch::paper_folder::path_text;

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::string_view kRunTarget = "paperloom_core::pipeline";

// A failed step: one error line and one recorded failure, under the same text
// (apart from the document-text extraction, which logs a text of its own).
void failed(ReprocessCounts& counts, const PaperJob& job, std::string_view step, const Error& error,
            std::string_view message = {}) {
  log::error(kRunTarget, message.empty() ? step : message, {{"paper", job.id}, {"error", error.display()}});
  // The counts collected here decide about the second run in run_batch, so a step that ends in
  // this helper earns the paper a retry, while a step that only logs a warning does not.
  counts.fail(job.id, std::string(step), error);
}

// The contact address handed to the fetchers; a setting that is empty or holds only blanks yields
// nullopt, not an empty string.
std::optional<std::string> contact_of(const BatchContext& ctx) {
  std::string t(unicode::trim(ctx.settings.openalex.polite_mailto));
  if (t.empty()) return std::nullopt;
  return t;
}

// Replaces the whole file in one step, so a run that dies during the write leaves the earlier text
// in place and at most a temporary file, which sweep_leftovers removes later.
Status write_fulltext(const fs::path& folder, std::string_view text) {
  return context(atomic::write_atomic(folder / "fulltext.txt", text), "fulltext.txt write");
}

// A main file named by the index or attachments.json is only used when it lies
// in the paper's folder.
void confine_pdf(PaperJob& job) {
  // A job without a main file has nothing to check. Dropping an outside path makes the job look
  // like one without a PDF, so stage_text turns to the attachments and stage_compress does
  // nothing.
  if (!job.pdf_path) return;
  if (reindex::inside_folder(job.folder_path, *job.pdf_path)) return;
  log::warn(kRunTarget, "pdf path leaves the paper folder; ignored", {{"paper", job.id}, {"path", *job.pdf_path}});
  job.pdf_path.reset();
}

// The process id a leftover name carries after `marker` ("x.tmp.<pid>.<seq>",
// ".source.new-<pid>-<n>"), when it has that shape.
std::optional<long> leftover_pid(const std::string& name, std::string_view marker, char sep) {
  // The last occurrence of the marker counts. For "a.tmp.4711.3" with marker ".tmp." and separator
  // '.', the rest is "4711.3", the split is at 4 and the result is 4711.
  auto at = name.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(at + marker.size());
  auto split = rest.find(sep);
  // Both numbers must be present: "a.tmp.4711" has no separator, "a.tmp..3" has an empty pid and
  // "a.tmp.4711." an empty sequence, so none of them is taken for a leftover.
  if (split == std::string_view::npos || split == 0 || split + 1 >= rest.size()) return std::nullopt;
  long pid = 0;
  for (char c : rest.substr(0, split)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // The second number is only checked for being digits. A user's file such as "a.tmp.12.bak" fails
  // here and is therefore kept.
  for (char c : rest.substr(split + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return pid;
}

// Signal 0 delivers nothing and only tests whether the process exists. Just ESRCH counts as gone:
// a process of another user answers EPERM, is still alive and keeps its files. The own pid is
// excluded because this process may be writing such files right now.
bool process_gone(long pid) { return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A run that was killed half-way can leave the temporary file of an atomic
// replacement or a staging folder of a source unpacking behind; they belong to
// no live process and are removed before the paper is worked on again.
void sweep_leftovers(const fs::path& folder) {
  std::error_code ec;
  // Errors are taken through ec, so a folder that is absent or unreadable simply ends the sweep
  // without an exception.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::optional<long> pid = leftover_pid(name, ".tmp.", '.');
    // Staging folders carry one of two markers, "new" or "old", and separate their numbers with
    // '-' where temporary files use '.'.
    if (!pid && name.starts_with(".source.")) {
      pid = leftover_pid(name, ".source.new-", '-');
      if (!pid) pid = leftover_pid(name, ".source.old-", '-');
    }
    if (!pid || !process_gone(*pid)) continue;
    std::error_code rm;
    // is_directory follows links, hence the second test: a link to a directory goes to the plain
    // remove, which deletes the link itself and leaves its target alone. The separate error code
    // keeps a failed removal from ending the scan.
    if (it->is_directory(rm) && !it->is_symlink(rm)) {
      fs::remove_all(it->path(), rm);
    } else {
      fs::remove(it->path(), rm);
    }
    log::info(kRunTarget, "removed a leftover of an interrupted run", {{"path", it->path().string()}});
  }
}

// What the stages of one paper pass on to each other during one attempt. A retry starts with a
// fresh one, so nothing found in the first attempt is reused except what is in the job or on disk.
struct RunState {
  fs::path folder;
  std::optional<std::string> contact;
  // Set by stage_sources only when an archive was unpacked in this attempt; otherwise
  // stage_references looks for a "source" folder from an earlier run.
  std::optional<std::string> source_folder;
  // Set only after the text of the HTML page has been written. As long as it is false, stage_text
  // still tries the PDF, also when the HTML page had no text or its write failed.
  bool fulltext_written = false;
  bool html_read = false;  // the HTML page was fetched and read, references or not
  // Holds a value only for a non-empty list. An HTML page without references shows up as html_read
  // being true with this left unset.
  std::optional<std::vector<arxiv_html::HtmlReference>> html_refs;
};

// Moves the paper to a UUID folder if that is due and rewrites the job to match. A failure is
// recorded and the paper goes on under its old id and folder.
void stage_migrate(BatchContext& ctx, PaperJob& job, ReprocessCounts& counts) {
  auto m = migrate_uuid::maybe_migrate(ctx.root, job.id, job.folder_path);
  if (!m) {
    failed(counts, job, "uuid-migrate failed", m.error());
    return;
  }
  if (!*m) return;
  log::info(kRunTarget, "uuid-migrate: paper migrated to UUID folder",
            {{"old_id", (*m)->old_id}, {"new_id", (*m)->new_id}, {"inbound_rewrites", std::to_string((*m)->inbound_rewrites)}});
  // Id, folder and main file change together, because all later stages and the re-index address
  // the paper through the job. The job outlives the attempt, so a retry also starts from the new
  // folder.
  job.id = (*m)->new_id;
  job.folder_path = path_text((*m)->new_folder);
  job.pdf_path = (*m)->new_pdf ? std::optional<std::string>(path_text(*(*m)->new_pdf)) : std::nullopt;
  counts.papers_migrated_to_uuid += 1;
}

// Puts the path of a newly downloaded PDF into the job, where stage_text and stage_compress pick
// it up; an empty result leaves the job as it was.
void stage_redownload(PaperJob& job, ReprocessCounts& counts) {
  auto r = redownload::maybe_redownload(job.id, job.folder_path, job.pdf_path, job.arxiv_id);
  if (!r) {
    failed(counts, job, "redownload step failed", r.error());
    return;
  }
  if (!*r) return;
  job.pdf_path = path_text(**r);
  counts.pdfs_redownloaded += 1;
}

// Tries the arXiv archive first and the OpenReview one only if that gave no folder. Failed
// downloads are logged but not recorded as failures, so an archive that cannot be had does not
// cause a retry.
void stage_sources(BatchContext& ctx, PaperJob& job, RunState& st, ReprocessCounts& counts) {
  if (!ctx.options.download_source || ctx.cancelled()) return;
  if (job.arxiv_id) {
    ctx.emit(Phase::ArxivSource, job.id);
    auto r = arxiv_source::fetch_and_unpack(st.folder, *job.arxiv_id, st.contact);
    if (!r) {
      log::warn(kRunTarget, "arxiv-src fetch failed", {{"paper", job.id}, {"error", r.error().display()}});
    } else if (*r) {
      st.source_folder = **r;
      counts.source_archives_downloaded += 1;
      log::info(kRunTarget, "arxiv-src: unpacked", {{"paper", job.id}, {"arxiv_id", *job.arxiv_id}});
    } else {
      log::debug(kRunTarget, "arxiv-src: no source archive available", {{"paper", job.id}});
    }
  }
  if (!st.source_folder && job.openreview_id) {
    ctx.emit(Phase::ArxivSource, job.id);
    if (auto r = openreview_source::fetch_and_unpack(st.folder, *job.openreview_id)) {
      st.source_folder = *r;
      counts.source_archives_downloaded += 1;
      log::info(kRunTarget, "openreview-src: unpacked", {{"paper", job.id}, {"openreview_id", *job.openreview_id}});
    } else {
      log::debug(kRunTarget, "openreview-src: no source archive available", {{"paper", job.id}});
    }
  }
}

void stage_html(BatchContext& ctx, PaperJob& job, RunState& st, ReprocessCounts& counts) {
  const auto& o = ctx.options;
  // The page is fetched only if its text or its references are wanted and the paper has an arXiv
  // id; with both options off, nothing would use the result.
  if (!o.prefer_arxiv_html || !(o.text || o.references) || !job.arxiv_id || ctx.cancelled()) return;
  ctx.emit(Phase::ArxivHtml, job.id);
  auto r = arxiv_html::fetch_and_extract(*job.arxiv_id, st.contact);
  if (!r) {
    log::warn(kRunTarget, "arxiv-html fetch failed; falling back to PDF", {{"paper", job.id}, {"error", r.error().display()}});
    return;
  }
  if (!*r) {
    log::debug(kRunTarget, "arxiv-html: no HTML version, falling back to PDF", {{"paper", job.id}});
    return;
  }
  auto& html = **r;
  // Set even if the page yields no references: stage_references may then replace a stored list
  // with an empty one, since there was a page to read.
  st.html_read = true;
  if (o.text && !html.fulltext.empty()) {
    if (auto w = write_fulltext(st.folder, html.fulltext); !w) {
      failed(counts, job, "fulltext write failed", w.error());
    } else {
      counts.texts_extracted += 1;
      st.fulltext_written = true;
    }
  }
  if (o.references && !html.references.empty()) st.html_refs = std::move(html.references);
  counts.arxiv_html_used += 1;
  log::info(kRunTarget, "arxiv-html: used HTML version for fulltext/references",
            {{"paper", job.id}, {"arxiv_id", *job.arxiv_id}, {"version", html.version}});
}

// Extracts the text from the PDF, or from the main attachment when the job has no PDF. It must
// follow stage_html, whose written text makes this stage unnecessary.
void stage_text(BatchContext& ctx, PaperJob& job, RunState& st, ReprocessCounts& counts) {
  if (!ctx.options.text || st.fulltext_written || ctx.cancelled()) return;
  if (job.pdf_path) {
    ctx.emit(Phase::Text, job.id);
    auto text = pdf::text::extract_text_from_path(*job.pdf_path);
    if (!text) {
      failed(counts, job, "fulltext extract failed", text.error());
      return;
    }
    if (auto w = write_fulltext(st.folder, *text); !w) {
      failed(counts, job, "fulltext write failed", w.error());
    } else {
      counts.texts_extracted += 1;
    }
    // A paper with a PDF ends here whether the write worked or not; the attachments are no second
    // choice after a failed PDF.
    return;
  }
  std::vector<doctext::AttachmentRef> refs;
  for (const auto& a : fetch::attachments::read_or_synthesize(st.folder)) {
    doctext::AttachmentRef ref{a.is_main, std::string(fetch::attachments::kind_name(a.kind)), a.path};
    // Attachment paths are meant to be relative to the paper's folder, so an absolute one is
    // refused even if it points inside. Only the path is cleared; the entry itself stays in the
    // list with its kind and its main flag.
    if (ref.path && (fs::path(*ref.path).is_absolute() || !reindex::inside_folder(st.folder, *ref.path))) {
      log::warn(kRunTarget, "main attachment path leaves the paper folder; ignored", {{"paper", job.id}, {"path", *ref.path}});
      ref.path.reset();
    }
    refs.push_back(std::move(ref));
  }
  auto text = doctext::main_attachment_text(st.folder, refs);
  // Success without a value means there is no document text to extract. That is no failure, and
  // returning before the emit keeps such papers from showing a text phase.
  if (text && !*text) return;
  ctx.emit(Phase::Text, job.id);
  if (!text) {
    failed(counts, job, "fulltext extract failed", text.error(), "document text extract failed");
    return;
  }
  if (auto w = write_fulltext(st.folder, **text); !w) {
    failed(counts, job, "fulltext write failed", w.error());
  } else {
    counts.texts_extracted += 1;
  }
}

// Looks at the entry itself without following links, so a link named "source" is not read as the
// paper's source folder. A missing entry or an error gives false.
bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  auto s = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(s);
}

// Builds the reference list from the HTML references first, merges the bibliography entries of the
// source folder into it, writes references.json and then replaces the paper's connections with the
// same list.
void stage_references(BatchContext& ctx, PaperJob& job, RunState& st, ReprocessCounts& counts) {
  if (!ctx.options.references || ctx.cancelled()) return;
  ctx.emit(Phase::References, job.id);
  std::vector<RichReference> refs;
  if (st.html_refs) {
    for (const auto& h : *st.html_refs) refs.push_back(from_html(h));
    st.html_refs.reset();
  }
  std::optional<fs::path> source;
  if (st.source_folder) {
    source = fs::path(*st.source_folder);
  } else if (is_real_directory(st.folder / "source")) {
    source = st.folder / "source";
  }
  bool source_had_entries = false;
  if (source) {
    bib::BibCollection c = bib::collect_bib_entries(*source);
    source_had_entries = !c.entries.empty();
    log_bib_report(job.id, c);
    // Skipped entries are counted before the emptiness test, so a source whose entries were all
    // unreadable still appears in the counts.
    for (const auto& f : c.files) counts.bib_entries_skipped += f.skipped.size();
    counts.bib_entries_parsed += c.entries.size();
    if (!c.entries.empty()) {
      BibMerge m = merge_refs_with_bib(std::move(refs), std::move(c.entries));
      refs = std::move(m.references);
      counts.bib_entries_linked += m.linked;
      counts.bib_entries_unmatched += m.unmatched;
      log::info(kRunTarget, "bib: merged into references.json",
                {{"paper", job.id},
                 {"linked", std::to_string(m.linked)},
                 {"unmatched", std::to_string(m.unmatched)},
                 {"total", std::to_string(refs.size())}});
    }
  }
  // An empty list only replaces the stored one when there was something to
  // extract from: a paper whose sources are unavailable this time (no HTML
  // page reached, and no source folder or one without bibliography entries)
  // keeps its references and its connections.
  if (refs.empty() && !st.html_read && !source_had_entries) {
    // Reached when neither the page nor the bibliography gave anything. With a stored file the
    // stage returns here and leaves the connections alone too; only a missing file lets the empty
    // list through, so the paper gets an empty references.json.
    RefsOnDisk existing = read_refs_file(st.folder);
    if (existing.state != RefsFileState::Missing) {
      log::info(kRunTarget, "references: nothing extracted; keeping references.json", {{"paper", job.id}});
      return;
    }
  }
  if (auto w = write_refs_file(st.folder, refs); !w) {
    failed(counts, job, "references.json write failed", w.error());
  } else if (!refs.empty()) {
    // Counts papers with at least one reference, not references: a paper with 40 entries adds 1.
    counts.references_parsed += 1;
  }
  // The snapshot is absent when run_batch could not build it. The file is then written all the
  // same and only the connections of this paper stay as they were.
  if (!ctx.index_snapshot) return;
  std::vector<db::connections::RefRow> targets;
  targets.reserve(refs.size());
  for (const auto& r : refs) targets.push_back({r.arxiv_id, r.doi, r.title, r.year});
  auto up = db::connections::replace_for_paper_with_index(ctx.root, job.id, std::move(targets), ctx.index_snapshot);
  if (!up) failed(counts, job, "connections upsert failed", up.error());
}

void stage_crossref(BatchContext& ctx, PaperJob& job, RunState& st, ReprocessCounts& counts) {
  if (!ctx.options.crossref || ctx.cancelled()) return;
  ctx.emit(Phase::Crossref, job.id);
  auto r = crossref::fetch_and_save(st.folder, st.contact);
  if (!r) {
    failed(counts, job, "crossref fetch failed", r.error());
  } else if (*r) {
    counts.crossref_fetched += 1;
  }
}

// Fetches the OpenAlex data and, if references are wanted, adds to the references.json on disk. It
// must therefore run after stage_references, which would otherwise overwrite the added entries.
void stage_openalex(BatchContext& ctx, PaperJob& job, RunState& st, ReprocessCounts& counts) {
  if (!ctx.options.openalex || ctx.cancelled()) return;
  ctx.emit(Phase::OpenAlex, job.id);
  auto r = openalex::fetch_and_save(st.folder, ctx.settings.openalex, ctx.work_cache);
  if (!r) {
    failed(counts, job, "openalex fetch failed", r.error());
    return;
  }
  // Without a saved result there is nothing new to merge, so neither the counter nor the reference
  // list is touched.
  if (!*r) return;
  counts.openalex_fetched += 1;
  if (!ctx.options.references) return;
  auto added = merge_openalex_into_references(st.folder);
  if (!added) {
    failed(counts, job, "openalex refs merge failed", added.error());
  } else if (*added > 0) {
    counts.openalex_refs_merged += *added;
    log::info(kRunTarget, "openalex: merged hydrated refs into references.json",
              {{"paper", job.id}, {"added", std::to_string(*added)}});
  }
}

// Fills metadata from the files the Crossref and OpenAlex stages leave in the folder, so it has to
// come after both and is skipped when neither was asked for.
void stage_backfill(BatchContext& ctx, PaperJob& job, RunState& st, ReprocessCounts& counts) {
  if (!(ctx.options.crossref || ctx.options.openalex) || ctx.cancelled()) return;
  auto r = backfill::backfill_metadata_from_sidecars(st.folder);
  if (!r) {
    failed(counts, job, "metadata backfill failed", r.error());
  } else if (*r) {
    counts.metadata_backfilled += 1;
    log::info(kRunTarget, "metadata.yaml backfilled from sidecars", {{"paper", job.id}});
  }
}

void stage_autotag(BatchContext& ctx, PaperJob& job, RunState& st, ReprocessCounts& counts) {
  if (!ctx.options.auto_tag || ctx.registry_tags.empty()) return;
  ctx.emit(Phase::AutoTag, job.id);
  auto r = autotag::apply_to_paper(st.folder, ctx.registry_tags);
  if (!r) {
    failed(counts, job, "auto-tag failed", r.error());
  } else if (*r) {
    counts.auto_tags_updated += 1;
  }
}

void stage_compress(BatchContext& ctx, PaperJob& job, ReprocessCounts& counts) {
  if (!ctx.options.compress || ctx.cancelled() || !job.pdf_path) return;
  ctx.emit(Phase::Compress, job.id);
  auto r = pdf::compress::optimize_pdf_file(*job.pdf_path);
  if (!r) {
    // Compression is optional: an error is only logged, the paper counts as successful and no
    // retry follows.
    log::warn(kRunTarget, "pdf compress skipped", {{"paper", job.id}, {"error", r.error().display()}});
    return;
  }
  if (!*r) return;
  const auto& s = **r;
  counts.pdfs_compressed += 1;
  // The comparison keeps the saving from going below zero: 1000 bytes shrunk to 800 add 200, while
  // a result of 1200 would add 0.
  counts.pdf_bytes_saved += s.new_bytes < s.original ? s.original - s.new_bytes : 0;
  log::info(kRunTarget, "pdf compress: shrank",
            {{"paper", job.id},
             {"original", std::to_string(s.original)},
             {"new", std::to_string(s.new_bytes)},
             {"images", std::to_string(s.images)}});
}

void stage_reindex(BatchContext& ctx, PaperJob& job, ReprocessCounts& counts) {
  ctx.emit(Phase::Reindex, job.id);
  // The folder the job names, so papers kept in subfolders are found.
  auto r = reindex::reindex_folder(ctx.root, job.folder_path);
  if (!r) {
    failed(counts, job, "reindex failed", r.error());
    return;
  }
  counts.sqlite_indexed += 1;
  counts.sqlite_fulltext_chars += r->fulltext_chars;
}

}  // namespace

void BatchContext::emit(Phase phase, std::optional<std::string> paper_id) const {
  ProgressEvent e{batch_id, phase, std::move(paper_id), completed.load(), total};
  events::emit(sink, kProgressEvent, e);
}

namespace {

// Every stage of a paper but its re-index; whether the folder sync its sidecar
// writes left to the end is still due (the caller makes it before the index is told).
bool run_stages(BatchContext& ctx, PaperJob& job, ReprocessCounts& counts) {
  // The sweep runs on the folder as the job names it, before a migration can change that path.
  sweep_leftovers(job.folder_path);
  stage_migrate(ctx, job, counts);
  // Must follow the migration, which can replace both the folder and the main file that are
  // compared here.
  confine_pdf(job);
  // An index written before ids and arXiv ids were told apart may carry the
  // folder's UUID as the arXiv id; no arXiv stage may ask for it.
  if (job.arxiv_id && is_uuid(*job.arxiv_id)) job.arxiv_id.reset();
  // The paper's sidecars are written one after another into its folder: one
  // folder sync once they are all in, before the index is told, instead of one
  // per file.
  atomic::FolderSyncScope folder_sync(fs::path(job.folder_path));
  // The download uses job.arxiv_id, so it comes after the reset of a UUID in that field; it also
  // comes before the stages that read the PDF.
  stage_redownload(job, counts);
  RunState st;
  // Taken from the job only now, after the migration, because the remaining stages write their
  // files through this path.
  st.folder = job.folder_path;
  st.contact = contact_of(ctx);
  stage_sources(ctx, job, st, counts);
  stage_html(ctx, job, st, counts);
  stage_text(ctx, job, st, counts);
  stage_references(ctx, job, st, counts);
  stage_crossref(ctx, job, st, counts);
  stage_openalex(ctx, job, st, counts);
  stage_backfill(ctx, job, st, counts);
  stage_autotag(ctx, job, st, counts);
  stage_compress(ctx, job, counts);
  return folder_sync.hand_over();
}

}  // namespace

// The run of a single paper without the batch's writer thread: it syncs the folder itself when
// that is due and only then updates the index, so the index does not name files that are not yet
// on disk. Exceptions pass through to the caller.
void run_one_paper(BatchContext& ctx, PaperJob& job, ReprocessCounts& counts) {
  if (run_stages(ctx, job, counts)) atomic::sync_folder(job.folder_path);
  stage_reindex(ctx, job, counts);
}

// Brings a requested number of workers into the range from 1 to kMaxConcurrency; 0 gives 1.
// Applying it twice changes nothing, so both reprocess_batch and run_batch may call it.
std::uint32_t effective_concurrency(std::uint64_t requested) {
  if (requested == 0) return 1;
  if (requested > kMaxConcurrency) return kMaxConcurrency;
  return static_cast<std::uint32_t>(requested);
}

namespace {

// Upper bound of papers in one transaction. With 100 papers waiting, the writer takes 64, commits
// and answers them, then takes the other 36 and whatever has arrived meanwhile.
constexpr std::size_t kMaxGroup = 64;

// A paper whose stages are done, on its way into the index.
struct Landing {
  // Index into the batch's job list. From hand() until the answer the job belongs to the writer
  // thread, and the worker must not touch it.
  std::size_t job = 0;
  ReprocessCounts counts;
  bool sync_due = false;
};

// The batch's one writer of the index: the workers hand it their papers once
// their stages are done, and it writes whatever has come in since its last
// write in one transaction, after syncing those papers' folders (their files
// reach the disk before the index names them). A paper is answered only once
// that transaction has committed; one that did not commit fails every paper in
// it. The workers meanwhile go on with their next papers.
class IndexWriter {
 public:
  using Answer = std::function<void(std::size_t job, ReprocessCounts counts)>;

  // Context and jobs are held by reference and must outlive the writer, and the job list must not
  // be resized meanwhile. The answer is called on the writer's own thread, so it has to do its own
  // locking.
  IndexWriter(BatchContext& ctx, std::vector<PaperJob>& jobs, Answer answer)
      : ctx_(ctx), jobs_(jobs), answer_(std::move(answer)), thread_([this] { loop(); }) {}
  ~IndexWriter() {
    {
      // Closing does not drop work: loop() leaves only when the queue is empty, so papers handed
      // over before this point are still written and answered before join returns.
      std::lock_guard lock(m_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void hand(Landing l) {
    // Emitted on the worker's thread before the paper is queued, while the worker still owns the
    // job; afterwards the writer may already be reading it.
    ctx_.emit(Phase::Reindex, jobs_[l.job].id);
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(l));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::vector<Landing> group;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        // The wait ends with a paper in the queue or with closing_ set, so an empty queue here
        // means the writer is being shut down.
        if (queue_.empty()) return;
        while (!queue_.empty() && group.size() < kMaxGroup) {
          group.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      // Called without the lock, so workers can go on queueing papers during the slow folder syncs
      // and the index write.
      land(group);
    }
  }

  void land(std::vector<Landing>& group) {
    std::vector<fs::path> folders;
    folders.reserve(group.size());
    for (auto& l : group) {
      const PaperJob& job = jobs_[l.job];
      if (l.sync_due) atomic::sync_folder(job.folder_path);
      folders.emplace_back(job.folder_path);
    }
    // A placeholder that is replaced either by the result of the group or by the error of a caught
    // exception. Catching here matters because an exception leaving the thread function would end
    // the whole program.
    Result<std::vector<Result<reindex::ReindexOutcome>>> written = std::unexpected(Error::msg("not written"));
    try {
      written = reindex::reindex_group(ctx_.root, folders);
    } catch (...) {
      written = std::unexpected(Error::msg(runtime::describe_exception(std::current_exception())));
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      Landing& l = group[i];
      const PaperJob& job = jobs_[l.job];
      // An error of the whole group is charged to each paper in it; otherwise the results are
      // matched by position, in the order in which the folders were listed above.
      if (!written) {
        failed(l.counts, job, "reindex failed", written.error());
      } else if (!(*written)[i]) {
        failed(l.counts, job, "reindex failed", (*written)[i].error());
      } else {
        l.counts.sqlite_indexed += 1;
        l.counts.sqlite_fulltext_chars += (*written)[i]->fulltext_chars;
      }
      answer_(l.job, std::move(l.counts));
    }
  }

  BatchContext& ctx_;
  std::vector<PaperJob>& jobs_;
  Answer answer_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Landing> queue_;
  bool closing_ = false;
  // Declared last, because members are initialized in order of declaration: the thread starts
  // running loop() at once and needs the mutex, the condition variable, the queue and closing_ to
  // exist already.
  std::thread thread_;
};

// One attempt of a paper's stages (all of its run, re-index included, when the
// tuning replaces the run); an exception escaping a stage is that paper's failure.
struct Attempt {
  ReprocessCounts counts;
  bool threw = false;
  bool sync_due = false;
};

Attempt attempt(BatchContext& ctx, PaperJob& job, const BatchTuning& tuning) {
  Attempt a;
  try {
    if (tuning.run_paper) {
      // A replacement run does its own indexing and leaves sync_due false; run_batch creates no
      // IndexWriter in that case.
      tuning.run_paper(ctx, job, a.counts);
    } else {
      a.sync_due = run_stages(ctx, job, a.counts);
    }
  } catch (...) {
    Error e = Error::msg(runtime::describe_exception(std::current_exception()));
    log::error(kRunTarget, "paper run failed", {{"paper", job.id}, {"error", e.display()}});
    // Failures counted before the exception are kept, as the counts live outside the try block.
    a.counts.fail(job.id, "paper run failed", e);
    a.threw = true;
  }
  return a;
}

// Normalized by text only, without touching the disk: "lib/a/../b" and "lib/b" give the same key,
// while two paths that meet through a link do not.
std::string folder_key(const PaperJob& job) { return fs::path(job.folder_path).lexically_normal().string(); }

}  // namespace

ReprocessCounts run_batch(const events::SinkPtr& sink, std::vector<PaperJob> jobs, const ReprocessOptions& options,
                          std::uint32_t concurrency, bool rebuild_externals, const fs::path& root,
                          std::uint64_t batch_id, std::optional<tasks::TaskCtx> task, const BatchTuning& tuning) {
  std::optional<PendingConnectionRebuild> guard;
  // Registered before any work starts and held until the rebuild, or the stale mark after a
  // cancel, is done.
  if (rebuild_externals) guard.emplace(PendingConnectionRebuild::register_root(root));

  BatchContext ctx;
  ctx.root = root;
  ctx.batch_id = batch_id;
  ctx.total = jobs.size();
  ctx.options = options;
  ctx.sink = sink;
  ctx.task = std::move(task);
  // Tags, settings and the library snapshot are loaded once here and shared by all papers of the
  // batch, so a change on disk during the run does not reach them.
  if (options.auto_tag) ctx.registry_tags = autotag::read_registry_tags(root);
  ctx.settings = universe_settings::UniverseSettings::load(root);
  if (auto snap = db::connections::build_library_index(root)) {
    ctx.index_snapshot = std::move(*snap);
  } else {
    log::error(kRunTarget, "library index snapshot failed; per-paper connections upserts will be skipped",
               {{"error", snap.error().display()}});
  }

  // A paper runs at most twice: the second run, after a pause, when the first
  // ended with failures; the run with fewer failures counts. A paper is under
  // way from when a worker takes it until it is answered (after its index
  // write has committed, for a real run).
  struct Retry {
    std::size_t job;
    Clock::time_point due;
  };
  // Guards the batch state declared below, which the workers and the writer thread both change
  // through answer().
  std::mutex m;
  std::condition_variable cv;
  ReprocessCounts batch;
  std::size_t next = 0;
  // Papers taken but not yet finally answered. A paper waiting for its retry still counts, which
  // keeps the workers from leaving before the retry is queued and run.
  std::size_t under_way = 0;
  std::deque<Retry> retries;
  std::set<std::string> busy;
  // Completed attempts of each job, 0 to 2.
  std::vector<std::uint8_t> runs(jobs.size(), 0);
  std::vector<ReprocessCounts> first_run(jobs.size());
  std::vector<std::string> keys(jobs.size());

  auto answer = [&](std::size_t i, ReprocessCounts counts) {
    std::lock_guard lock(m);
    // Uses the key stored when the job was taken. Computing it again could give another folder
    // after a migration and leave the old key busy, blocking a second job for that folder forever.
    busy.erase(keys[i]);
    // Only the first attempt can be followed by another, and a cancelled batch starts no retries.
    // Returning early leaves under_way and the progress unchanged, so the paper is reported once.
    if (runs[i]++ == 0 && counts.failures > 0 && !ctx.cancelled()) {
      log::warn(kRunTarget, "pipeline: paper finished with failures; retrying once",
                {{"paper", jobs[i].id}, {"failures", std::to_string(counts.failures)}});
      first_run[i] = std::move(counts);
      retries.push_back(Retry{i, Clock::now() + tuning.retry_pause});
      cv.notify_all();
      return;
    }
    // The second attempt has to be strictly better. After 3 failures, a second run with 1 is kept,
    // while one with 3 is dropped in favour of the first.
    const ReprocessCounts& kept = runs[i] == 2 && !(counts.failures < first_run[i].failures) ? first_run[i] : counts;
    // Done while the lock is held, so the progress numbers reach the task in rising order even if
    // several papers finish together.
    std::uint64_t done = ctx.completed.fetch_add(1) + 1;
    if (ctx.task) ctx.task->progress(done, ctx.total);
    batch.add_paper(kept);
    --under_way;
    // Wakes all waiters, since they wait for different things: some for a retry or the end of the
    // batch, others for a folder to become free.
    cv.notify_all();
  };

  std::optional<IndexWriter> writer;
  if (!tuning.run_paper) writer.emplace(ctx, jobs, answer);

  auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      std::optional<Retry> retry;
      {
        std::unique_lock lock(m);
        for (;;) {
          // Retries go before new jobs. The paper is already part of under_way, so it is not
          // counted again.
          if (!retries.empty()) {
            retry = std::move(retries.front());
            retries.pop_front();
            i = retry->job;
            break;
          }
          while (next < jobs.size() && ctx.cancelled()) ++next;
          // After a cancel the loop above has moved past all jobs not yet started, so they count
          // neither as under way nor as completed.
          if (next < jobs.size()) {
            i = next++;
            ++under_way;
            break;
          }
          // Nothing to take now, but a paper under way may still come back as a retry; only when
          // none is left can the worker stop.
          if (under_way == 0) return;
          cv.wait(lock);
        }
        // A folder still on its way into the index is not run again until it
        // has landed (a scripted run answers before it returns).
        if (!tuning.run_paper) {
          // Computed anew for each attempt, because the first one may have moved the paper. Two
          // jobs can share a folder, for instance when an id was requested twice; the second then
          // waits until the first has been answered.
          keys[i] = folder_key(jobs[i]);
          cv.wait(lock, [&] { return !busy.contains(keys[i]); });
          busy.insert(keys[i]);
        }
      }
      PaperJob& job = jobs[i];
      // The pause is spent without the lock but with the folder marked busy, so other workers go
      // on while no other job enters this folder.
      if (retry) std::this_thread::sleep_until(retry->due);
      Attempt a = attempt(ctx, job, tuning);
      // After an exception the stages are incomplete, so the paper bypasses the index and is
      // answered at once; its recorded failure leads to the retry.
      if (writer && !a.threw) {
        writer->hand(Landing{i, std::move(a.counts), a.sync_due});
      } else {
        answer(i, std::move(a.counts));
      }
    }
  };
  // No more threads than jobs: 3 papers with a concurrency of 8 give 3 workers, and an empty batch
  // starts none.
  std::size_t n_workers = std::min<std::size_t>(effective_concurrency(concurrency), jobs.size());
  std::vector<std::thread> workers;
  workers.reserve(n_workers);
  for (std::size_t w = 0; w < n_workers; ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  // Only after the workers are joined can nobody hand over papers any more. This stops the
  // writer's thread and ends its use of the index before the connections are rebuilt.
  writer.reset();

  if (rebuild_externals) {
    // A cancelled batch may have changed some papers and not others; the full rebuild is left out
    // and the connections are marked stale instead.
    if (ctx.cancelled()) {
      if (auto st = db::connections::mark_stale(root); !st) {
        log::warn(kRunTarget, "could not mark connections stale after a cancelled batch", {{"error", st.error().display()}});
      }
    } else {
      ctx.completed = ctx.total;
      ctx.emit(Phase::Externals, std::nullopt);
      auto r = db::connections::rebuild_from_disk(root);
      if (r) {
        batch.externals_tracked = r->externals_tracked;
      } else {
        batch.fail(std::nullopt, "connections rebuild failed", r.error());
        log::error(kRunTarget, "rebuild_connections_from_disk failed", {{"error", r.error().display()}});
      }
    }
  }
  ReprocessCounts copy;
  {
    std::lock_guard lock(m);
    copy = batch;
  }
  events::emit(sink, kProgressEvent, ProgressEvent{batch_id, Phase::Done, std::nullopt, ctx.total, ctx.total});
  guard.reset();
  return copy;
}

// ---- resolution ----

namespace {

struct IndexRow {
  std::string folder_path;
  std::optional<std::string> pdf_path, arxiv_id, openreview_id;
};

PaperJob job_of(std::string id, IndexRow row) {
  return PaperJob{std::move(id), std::move(row.folder_path), std::move(row.pdf_path), std::move(row.arxiv_id),
                  std::move(row.openreview_id)};
}

// Reads four columns starting at `first`, which is 0 where only these are selected and 1 where the
// id comes before them. Both queries must keep the column order; the first failing read stops the
// rest.
Result<IndexRow> read_row(db::Stmt& st, int first) {
  IndexRow r;
  Status ok = st.get(first, r.folder_path);
  if (ok) ok = st.get(first + 1, r.pdf_path);
  if (ok) ok = st.get(first + 2, r.arxiv_id);
  if (ok) ok = st.get(first + 3, r.openreview_id);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return r;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : std::string()) + v[i];
  return out;
}

}  // namespace

// Finds jobs for the given ids, first in the index and then on disk. The result is not in request
// order: for "x" and "y" with only "y" indexed, "y" comes first. One id found in neither place
// fails the whole request.
Result<std::vector<PaperJob>> resolve_papers(const fs::path& root, const std::vector<std::string>& ids) {
  auto conn = db::open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto found = conn->call([&](db::Db& d) -> Result<std::vector<PaperJob>> {
    std::vector<PaperJob> out;
    for (const auto& id : ids) {
      auto st = d.query("SELECT folder_path, pdf_path, arxiv_id, openreview_id FROM papers WHERE id = ?", id);
      if (!st) return std::unexpected(std::move(st.error()));
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has.error()));
      // An id the index does not know is no error yet; it is looked up on disk below.
      if (!*has) continue;
      auto row = read_row(*st, 0);
      if (!row) return std::unexpected(std::move(row.error()));
      out.push_back(job_of(id, std::move(*row)));
    }
    return out;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<PaperJob> jobs = std::move(*found);
  for (auto& j : jobs) {
    if (!j.pdf_path) j.pdf_path = first_pdf_in_folder(j.folder_path);
  }
  std::set<std::string> have;
  for (const auto& j : jobs) have.insert(j.id);
  for (const auto& id : ids) {
    if (have.contains(id)) continue;
    if (auto j = job_from_disk(root, id)) jobs.push_back(std::move(*j));
  }
  // A shorter list means some id gave no job. The missing ones are worked out by comparing ids, so
  // the message names exactly those.
  if (jobs.size() < ids.size()) {
    std::set<std::string> carried;
    for (const auto& j : jobs) carried.insert(j.id);
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      if (!carried.contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      return std::unexpected(Error::msg("Paper(s) not found on disk or in the SQLite index: " + join(missing, ", ") +
                                        ". Check that the paper folder exists under the workspace root."));
    }
  }
  return jobs;
}

// Collects every paper from two sides: folders directly under the root that hold a metadata.yaml,
// and index rows whose id was not met among them, such as papers kept in subfolders.
Result<std::vector<PaperJob>> resolve_all_papers(const fs::path& root) {
  auto conn = db::open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->call([](db::Db& d) -> Result<std::map<std::string, IndexRow>> {
    auto st = d.query("SELECT id, folder_path, pdf_path, arxiv_id, openreview_id FROM papers");
    if (!st) return std::unexpected(std::move(st.error()));
    std::map<std::string, IndexRow> out;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) break;
      std::string id;
      if (auto ok = st->get(0, id); !ok) return std::unexpected(std::move(ok.error()));
      auto row = read_row(*st, 1);
      if (!row) return std::unexpected(std::move(row.error()));
      out.insert_or_assign(std::move(id), std::move(*row));
    }
    return out;
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(Error::context("read workspace root", Error::io(ec), false));
  std::vector<PaperJob> jobs;
  std::set<std::string> seen;
  // Only a root that cannot be opened is an error. If advancing fails later, the scan ends and the
  // jobs found so far are used together with the remaining index rows.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (!it->is_directory(tec) || tec) continue;
    // A link is no paper of this library: what it leads to lies elsewhere, and
    // the batch would read it and write its sidecars there.
    if (it->is_symlink(tec) || tec) continue;
    std::string name = path_text(it->path().filename());
    if (name.starts_with(".")) continue;
    std::error_code mec;
    if (!fs::exists(it->path() / "metadata.yaml", mec) || mec) continue;
    seen.insert(name);
    // The index row is preferred because it already carries the paths and ids; the folder is read
    // only for a paper not yet indexed.
    if (auto r = rows->find(name); r != rows->end()) {
      jobs.push_back(job_of(name, r->second));
    } else if (auto j = job_from_disk(root, name)) {
      jobs.push_back(std::move(*j));
    }
  }
  for (auto& [id, row] : *rows) {
    if (!seen.contains(id)) jobs.push_back(job_of(id, row));
  }
  return jobs;
}

Result<ReprocessOutcome> reprocess_batch(const events::SinkPtr& sink, const ReprocessRequest& req,
                                         const BatchTuning& tuning) {
  // An empty list means the same as no list: the whole library is processed.
  bool all = !req.paper_ids || req.paper_ids->empty();
  auto jobs = all ? resolve_all_papers(req.root) : resolve_papers(req.root, *req.paper_ids);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  if (!all && req.options.text) {
    std::vector<std::string> no_pdf;
    // Such papers stay in the batch; this only explains in the log why text may be missing, and it
    // is left out for a run over the whole library.
    for (const auto& j : *jobs) {
      if (!j.pdf_path) no_pdf.push_back(j.id);
    }
    if (!no_pdf.empty()) {
      log::warn("paperloom_lib::commands::pipeline",
                "reprocess: text requested but no PDF on disk; skipping text for these, running all other steps",
                {{"papers", join(no_pdf, ", ")}});
    }
  }
  ReprocessOutcome out;
  out.batch_id = next_batch_id();
  out.processed = jobs->size();
  const auto& o = req.options;
  bool work = o.text || o.references || o.crossref || o.openalex || o.auto_tag || o.download_source || o.compress ||
              req.rebuild_externals;
  // With nothing selected the call still succeeds with a batch id and the number of papers found,
  // but starts no task and emits no events.
  if (!work) return out;
  tasks::TaskBuilder builder;
  builder.kind = "pipeline.reprocess";
  builder.label = fmt::format("Reprocessing {} paper{}", jobs->size(), jobs->size() == 1 ? "" : "s");
  builder.cancellable = true;
  builder.root_path = path_text(req.root);
  builder.meta = tasks::TaskMeta{out.batch_id};
  tasks::TaskHandle handle = builder.start(sink);
  out.counts = run_batch(sink, std::move(*jobs), o, effective_concurrency(req.concurrency), req.rebuild_externals,
                         req.root, out.batch_id, handle.ctx(), tuning);
  handle.done();
  return out;
}

}  // namespace paperloom_core::pipeline
