// Namespace paperloom_lib::commands::migrate_index, the path its callers name; it lives in app/migrations/.
// The index rebuild and reconciliation (see migrate_index.h).
#include "app/migrations/migrate_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/db/connections.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/events_emit.h"
#include "core/fetch/attachments.h"
#include "core/fetch/paper_folder.h"
#include "core/log.h"
#include "core/pipeline/jobs.h"
#include "core/pipeline/paper_walk.h"
#include "core/pipeline/reindex.h"
#include "core/tasks.h"

namespace paperloom_lib::commands::migrate_index {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
namespace walk = paperloom_core::pipeline::paper_walk;
using paperloom_core::Error;
using paperloom_core::Status;

namespace {

// Brings a library's index in line with its paper folders, either by reading every folder the walk
// found and upserting it, or by comparing file times with row times and touching only what
// differs. Both ways check the root and hold a RootClaim until they return, so within this process
// they cannot overlap on one library. Reconciliation stamps the folders, reads the rows, sorts
// papers into reindex, relocate and remove, and then settles whether the citation connections need
// a rebuild. A single paper's failure is counted or logged, while failing to open the index ends
// the run.
constexpr std::string_view kTarget = "paperloom_lib::commands::migrate_index";

std::mutex claims_mutex;
std::set<std::string>& claims() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

Result<RootClaim> RootClaim::take(const fs::path& root) {
  std::error_code ec;
  // Resolves symbolic links, so two spellings of one folder give the same key; when that fails,
  // the absolute path with its dots folded serves instead.
  fs::path canonical = fs::canonical(root, ec);
  std::string key = (ec ? fs::absolute(root, ec).lexically_normal() : canonical).string();
  std::lock_guard lock(claims_mutex);
  // insert reports false for a key already present, so a second caller gets an error at once
  // instead of waiting for the first.
  if (!claims().insert(key).second) {
    return std::unexpected(Error::msg("The index of this library is already being rebuilt or reconciled: " +
                                      root.string()));
  }
  return RootClaim(std::move(key));
}

RootClaim::~RootClaim() {
  if (key_.empty()) return;
  std::lock_guard lock(claims_mutex);
  claims().erase(key_);
}

Result<fs::path> library_root(const std::string& root_path) {
  // Checked first, because an empty path joined with .paperloom would be looked up in the working
  // directory.
  if (root_path.empty()) return std::unexpected(Error::msg("rootPath is empty"));
  fs::path root(root_path);
  std::error_code ec;
  if (!fs::is_directory(root / ".paperloom", ec)) {
    return std::unexpected(Error::msg("Not a library (no .paperloom folder): " + root_path));
  }
  return root;
}

// ---------------------------------------------------------------- rebuild

Result<MigrationProgress> migrate_sidecars_to_index_inner(const paperloom_core::events::SinkPtr& events,
                                                          const MigrateArgs& args) {
  PL_ASSIGN_OR_RETURN(fs::path root, library_root(args.root_path));
  PL_ASSIGN_OR_RETURN(RootClaim claim, RootClaim::take(root));
  (void)claim;
  db::IndexConnection conn;
  // A clean run starts from an index made anew; otherwise rows are upserted into the existing one,
  // and this function removes none for folders that are gone.
  if (args.clean) {
    PL_ASSIGN_OR_RETURN(conn, db::rebuild_from_scratch(root));
  } else {
    PL_ASSIGN_OR_RETURN(conn, db::open(root));
  }

  const walk::Walk found = walk::walk(root);
  MigrationProgress p;
  p.root_path = args.root_path;

  // Folders are read one after another and written a batch per transaction; the
  // counters still advance folder by folder, so every tenth folder has its event.
  const auto& folders = found.folders;
  for (std::size_t start = 0; start < folders.size(); start += kRebuildBatch) {
    const std::size_t end = std::min(folders.size(), start + kRebuildBatch);
    std::vector<db::papers::PaperUpsert> rows;
    // With three folders of which the second fails to parse, row_of is {0, npos, 1} and rows has
    // two entries; this is how each write result finds its way back to its folder.
    std::vector<std::size_t> row_of;  // folder index → index into rows, or npos when it failed to parse
    rows.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      auto parsed = paperloom_core::pipeline::reindex::parse_paper_folder(folders[i].path);
      if (!parsed) {
        paperloom_core::log::warn(kTarget, "parse failed",
                                  {{"folder", folders[i].path.string()}, {"error", parsed.error().display()}});
        row_of.push_back(std::string::npos);
        continue;
      }
      row_of.push_back(rows.size());
      rows.push_back(std::move(*parsed));
    }
    std::vector<Status> written;
    if (!rows.empty()) {
      auto r = db::papers::upsert_many(conn, std::move(rows));
      if (!r) {
        // The whole batch failed to reach the index: every folder of it is an error.
        written.assign(row_of.size(), Status(std::unexpected(r.error())));
      } else {
        written = std::move(*r);
      }
    }
    for (std::size_t k = 0; k < row_of.size(); ++k) {
      ++p.scanned;
      if (row_of[k] == std::string::npos) {
        ++p.errors;
      } else if (const Status& s = written[row_of[k]]; s) {
        ++p.imported;
      } else {
        ++p.errors;
        paperloom_core::log::warn(kTarget, "upsert failed",
                                  {{"folder", folders[start + k].path.string()}, {"error", s.error().display()}});
      }
      if (p.scanned % 10 == 0) paperloom_core::events::emit(events, "migration:progress", p);
    }
  }

  // Runs after the last batch. An error here returns before the closing event, so an event with
  // done set means the connections were rebuilt too.
  PL_ASSIGN_OR_RETURN(auto summary, db::connections::rebuild_from_disk(root));
  p.edges = summary.rows;
  p.externals_tracked = summary.externals_tracked;
  p.done = true;
  paperloom_core::events::emit(events, "migration:progress", p);
  return p;
}

// ---------------------------------------------------------------- reconcile

namespace {

// Truncates to whole milliseconds: 5 s and 250900000 ns give 5250. A time before 1970 becomes 0.
std::int64_t ms_of(const struct stat& st) {
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return ms < 0 ? 0 : ms;
}

// Milliseconds of the modification time of `name` in the folder open as `dir`;
// nothing when it cannot be examined.
std::optional<std::int64_t> mtime_ms(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, 0) != 0) return std::nullopt;
  return ms_of(st);
}

struct FolderStamp {
  fs::path path;
  std::int64_t changed_at = 0;
  // Kept apart from changed_at because a newer references.json also calls for rebuilding the
  // connections; 0 when the file is missing, which does not count as newer than a row dated 0 or
  // later.
  std::int64_t references_at = 0;
  bool has_attachments = false;
};

// The files a folder's index row is built from, and its references. The walk
// already gave metadata.yaml's time; the others are looked up relative to the
// folder itself, so the kernel resolves one name each rather than the whole path.
FolderStamp stamp_of(const walk::PaperFolder& folder) {
  FolderStamp s;
  s.path = folder.path;
  s.changed_at = folder.metadata_mtime_ms;
  const int dir = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return s;  // gone since the walk: judged by what the walk saw
  for (const char* name : {"tags.yaml", "links.json", "attachments.json", "openalex.json", "fulltext.txt"}) {
    auto t = mtime_ms(dir, name);
    if (!t) continue;
    if (std::string_view(name) == "attachments.json") s.has_attachments = true;
    // The newest file decides: metadata at 1000, tags.yaml at 3000 and links.json at 2000 give
    // 3000.
    s.changed_at = std::max(s.changed_at, *t);
  }
  s.references_at = mtime_ms(dir, "references.json").value_or(0);
  ::close(dir);
  return s;
}

struct IndexRow {
  // A row without a time reads as 0, so a folder with any file dated after 1970 counts as changed.
  std::int64_t updated_at = 0;
  std::optional<std::string> arxiv_id, doi, title, pdf_path;
  std::string folder_path;
  // Compares the fields whose change makes the reconciliation rebuild the connections; paths and
  // times are left out, since they can differ without calling for that.
  bool same_identity(const IndexRow& o) const { return arxiv_id == o.arxiv_id && doi == o.doi && title == o.title; }
};

Result<std::unordered_map<std::string, IndexRow>> index_rows(const db::IndexConnection& conn) {
  return conn.call([](db::Db& d) -> Result<std::unordered_map<std::string, IndexRow>> {
    // The gets below go by position, so the column order here must match them; COALESCE covers the
    // two fields that cannot hold a missing value.
    auto st = d.prepare("SELECT id, COALESCE(updated_at, 0), arxiv_id, doi, title, COALESCE(folder_path, ''), pdf_path FROM papers");
    if (!st) return std::unexpected(std::move(st.error()));
    std::unordered_map<std::string, IndexRow> out;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) break;
      IndexRow r;
      std::string id;
      PL_TRY(st->get(0, id));
      PL_TRY(st->get(1, r.updated_at));
      PL_TRY(st->get(2, r.arxiv_id));
      PL_TRY(st->get(3, r.doi));
      PL_TRY(st->get(4, r.title));
      PL_TRY(st->get(5, r.folder_path));
      PL_TRY(st->get(6, r.pdf_path));
      out.emplace(std::move(id), std::move(r));
    }
    return out;
  });
}

// Whether the row still names the folder the walk found (a folder moved into
// another of the user's folders gets its row rewritten).
bool same_folder(const std::string& stored, const fs::path& found) {
  if (stored.empty()) return false;
  fs::path s = fs::path(stored).lexically_normal();
  if (s == found.lexically_normal()) return true;
  std::error_code ec;
  // A stored path that no longer exists gives false here, which is what leads a moved row on to
  // relocation.
  return fs::equivalent(s, found, ec) && !ec;
}

struct ReindexItem {
  std::string id;
  // Set when references.json is newer than the row or the paper has no row yet; once reindexed,
  // such a paper makes the connections be rebuilt.
  bool references_changed = false;
};

// A row whose folder lies elsewhere now (the library was moved or copied) while
// none of its files changed since the row was written: its paths are rewritten,
// and nothing is read again.
struct Relocation {
  std::string id;
  std::string folder_path;
  std::optional<std::string> pdf_path;
};

// The row's paths for its folder's new place, or nothing when its PDF path does
// not lie inside its old folder (then only reading the folder again can tell).
std::optional<Relocation> relocation_of(const std::string& id, const IndexRow& row, const fs::path& now) {
  Relocation r{id, paperloom_core::fetch::paper_folder::path_text(now), std::nullopt};
  if (!row.pdf_path) return r;
  const fs::path old_folder = fs::path(row.folder_path).lexically_normal();
  // Works on the text alone. With old folder /old/p, a PDF at /old/p/a.pdf gives a.pdf, which is
  // then joined to the new folder; one at /old/q/b.pdf gives ../q/b.pdf and is turned away by the
  // next test.
  const fs::path rel = fs::path(*row.pdf_path).lexically_normal().lexically_relative(old_folder);
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  r.pdf_path = paperloom_core::fetch::paper_folder::path_text(now / rel);
  return r;
}

// Rewrites the paths of the rows in one transaction; the rows' times stay, as
// their files did.
Status relocate_rows(const db::IndexConnection& conn, const std::vector<Relocation>& moves) {
  return conn.call([&](db::Db& d) -> Status {
    // An error from any UPDATE ends the loop and is passed out through the transaction, so the
    // caller treats the moves as failing together.
    return db::transaction(d, [&]() -> Status {
      for (const auto& m : moves) {
        auto r = d.execute("UPDATE papers SET folder_path = ?, pdf_path = ? WHERE id = ?", m.folder_path, m.pdf_path,
                           m.id);
        if (!r) return std::unexpected(std::move(r.error()));
      }
      return {};
    });
  });
}

// Dates papers that lack added_at from their attachments and returns how many it handed over.
// Failures are logged and give 0, so the reconciliation goes on without the dates.
std::uint64_t backfill_added_at(const db::IndexConnection& conn,
                                const std::unordered_map<std::string, FolderStamp>& folders,
                                const std::unordered_set<std::string>& reindexing) {
  auto ids = db::papers::ids_missing_added_at(conn);
  if (!ids) {
    paperloom_core::log::warn(kTarget, "reconcile could not list undated papers", {{"error", ids.error().display()}});
    return 0;
  }
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (const auto& id : *ids) {
    // Left out because reindexing takes up these rows later in the same run.
    if (reindexing.contains(id)) continue;
    auto f = folders.find(id);
    if (f == folders.end() || !f->second.has_attachments) continue;
    auto list = paperloom_core::fetch::attachments::read(f->second.path);
    // Stays 0 when the attachments fail to read, and the pair is still written; when the read
    // yields no list, the paper is skipped.
    std::int64_t at = 0;
    if (list) {
      if (!*list) continue;
      at = paperloom_core::fetch::attachments::earliest_added_at_ms((*list)->items);
    }
    pairs.emplace_back(id, at);
  }
  if (pairs.empty()) return 0;
  const std::uint64_t n = pairs.size();
  if (auto s = db::papers::set_added_at(conn, std::move(pairs)); !s) {
    paperloom_core::log::warn(kTarget, "reconcile could not backfill added_at", {{"error", s.error().display()}});
    return 0;
  }
  return n;
}

// A total of 0 means only the connections are left to do; 1 gives "(1 paper)" and 3 gives "(3
// papers)".
std::string reconcile_label(std::size_t total) {
  if (total == 0) return "Rebuilding citation connections";
  return "Reconciling index (" + std::to_string(total) + " paper" + (total == 1 ? "" : "s") + ")";
}

}  // namespace

// Cancelling is no error: the report comes back with what was done so far, and papers not reached
// are picked up by a later run because their rows still differ from the folders.
Result<ReconcileReport> reconcile_index_inner(const paperloom_core::events::SinkPtr& events, const std::string& root_text) {
  PL_ASSIGN_OR_RETURN(fs::path root, library_root(root_text));
  PL_ASSIGN_OR_RETURN(RootClaim claim, RootClaim::take(root));
  (void)claim;

  ReconcileReport report;
  const walk::Walk found = walk::walk(root);
  report.complete = found.complete;
  report.problem = found.problem;
  std::unordered_map<std::string, FolderStamp> folders;
  folders.reserve(found.folders.size());
  // When two folders share an id, emplace keeps the first, so scanned counts ids rather than
  // folders.
  for (const auto& f : found.folders) folders.emplace(f.id, stamp_of(f));
  report.scanned = folders.size();

  PL_ASSIGN_OR_RETURN(auto conn, db::open(root));
  auto rows_read = index_rows(conn);
  // A read that met a damaged index had it rebuilt from the folders: read that.
  if (!rows_read && db::is_damage(rows_read.error())) rows_read = index_rows(conn);
  PL_ASSIGN_OR_RETURN(auto rows, std::move(rows_read));
  auto built_r = db::connections::is_built(root);
  // If the state cannot be read, the connections are taken as built, so an unknown state alone
  // starts no rebuild.
  const bool built = built_r ? *built_r : true;

  std::vector<ReindexItem> reindex;
  std::vector<Relocation> moves;
  std::unordered_set<std::string> reindexing;
  // With a row dated 1500, references.json at 2000 sets both flags and tags.yaml at 2000 sets only
  // changed. Times up to and including 1500 leave just the folder's place to compare.
  for (const auto& [id, stamp] : folders) {
    auto row = rows.find(id);
    bool refs = false;
    bool changed = false;
    if (row == rows.end()) {
      refs = changed = true;
    } else if (stamp.references_at > row->second.updated_at) {
      refs = changed = true;
    } else if (stamp.changed_at > row->second.updated_at) {
      changed = true;
    } else if (!same_folder(row->second.folder_path, stamp.path)) {
      // Reached only when no stamped file is newer than the row, so new paths are enough; without
      // a relocation the folder is read again.
      if (auto move = relocation_of(id, row->second, stamp.path)) {
        moves.push_back(std::move(*move));
        continue;
      }
      changed = true;
    }
    if (!changed) continue;
    reindex.push_back(ReindexItem{id, refs});
    reindexing.insert(id);
  }
  std::vector<std::string> remove;
  // A folder absent from a partial listing may merely not have been reached, so absence counts
  // against a row only after a complete walk.
  if (found.complete) {
    for (const auto& [id, row] : rows) {
      if (folders.contains(id)) continue;
      // A folder that still holds its metadata (wherever it lies) is no vanished paper.
      if (!row.folder_path.empty() && walk::holds_metadata(row.folder_path)) continue;
      remove.push_back(id);
    }
  } else {
    paperloom_core::log::warn(kTarget, "reconcile listing incomplete: no rows deleted",
                              {{"root", root_text}, {"error", found.problem.value_or("")}});
  }

  report.backfilled = backfill_added_at(conn, folders, reindexing);

  // With a rebuild already pending, unbuilt connections alone give this run no reason to start a
  // task.
  const bool connections_need_nothing =
      built || paperloom_core::pipeline::connections_rebuild_pending(root);
  // Done before the task starts, so moves count neither in its total nor in its progress; if the
  // update fails, they join the reindex list and then do count.
  if (!moves.empty()) {
    if (auto s = relocate_rows(conn, moves); s) {
      report.relocated = moves.size();
    } else {
      // The rows keep their old paths; reading the folders again mends them.
      paperloom_core::log::warn(kTarget, "reconcile could not rewrite moved paths", {{"error", s.error().display()}});
      for (const auto& m : moves) {
        reindex.push_back(ReindexItem{m.id, false});
        reindexing.insert(m.id);
      }
    }
  }
  // An index already in line returns here without starting a task; moves and backfilled dates are
  // in the report by now.
  if (reindex.empty() && remove.empty() && connections_need_nothing) return report;

  const std::size_t total = reindex.size() + remove.size();
  paperloom_core::tasks::TaskBuilder builder;
  builder.kind = "index.reconcile";
  builder.label = reconcile_label(total);
  builder.root_path = root_text;
  builder.cancellable = true;
  auto task = builder.start(events ? events : paperloom_core::events::null_sink());

  bool rebuild = !built;
  std::vector<std::string> updated;
  std::size_t processed = 0;
  // Written a group per transaction, as the full rebuild writes them: one
  // transaction per paper made a moved or copied library take an hour.
  for (std::size_t start = 0; start < reindex.size() && !task.is_cancelled(); start += kRebuildBatch) {
    const std::size_t end = std::min(reindex.size(), start + kRebuildBatch);
    std::vector<fs::path> group;
    group.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) group.push_back(folders.at(reindex[i].id).path);
    auto written = paperloom_core::pipeline::reindex::reindex_group(root, group);
    for (std::size_t i = start; i < end; ++i) {
      const auto& item = reindex[i];
      // Stays null when the whole group failed, and each of its items is then reported with the
      // group's error; otherwise a failed item carries its own.
      const Result<paperloom_core::pipeline::reindex::ReindexOutcome>* r = nullptr;
      if (written) r = &(*written)[i - start];
      if (r && *r) {
        ++report.reindexed;
        rebuild = rebuild || item.references_changed;
        // A paper that had no row needs no later comparison, since its references_changed has
        // already set rebuild. This also guarantees that rows.at below finds every id in updated.
        if (rows.contains(item.id)) updated.push_back(item.id);
      } else {
        const std::string folder = paperloom_core::fetch::paper_folder::path_text(folders.at(item.id).path);
        report.unindexed.push_back(Unindexed{folder, (r ? r->error() : written.error()).display()});
        paperloom_core::log::warn(kTarget, "reconcile reindex failed",
                                  {{"folder", item.id}, {"path", folder}, {"error", report.unindexed.back().reason}});
      }
      ++processed;
    }
    task.progress(processed, total);
  }
  for (const auto& id : remove) {
    if (task.is_cancelled()) break;
    if (auto s = db::papers::delete_(conn, id); s) {
      ++report.deleted;
    } else {
      paperloom_core::log::warn(kTarget, "reconcile delete failed", {{"id", id}, {"error", s.error().display()}});
    }
    task.progress(++processed, total);
  }

  // Reads the rows again to see what reindexing changed: a title going from "Draft" to "Final"
  // calls for a rebuild, a new tag alone does not. Pointless once rebuild is set, hence the test.
  if (!rebuild && !updated.empty()) {
    PL_ASSIGN_OR_RETURN(auto after, index_rows(conn));
    for (const auto& id : updated) {
      auto a = after.find(id);
      if (a == after.end() || !a->second.same_identity(rows.at(id))) {
        rebuild = true;
        break;
      }
    }
  }

  if (rebuild) {
    // The rows may have changed by now, so when the rebuild is not run here the connections are
    // marked stale rather than left looking current.
    if (task.is_cancelled() || paperloom_core::pipeline::connections_rebuild_pending(root)) {
      if (auto s = db::connections::mark_stale(root); !s) {
        paperloom_core::log::warn(kTarget, "reconcile could not mark connections stale", {{"error", s.error().display()}});
      }
    } else {
      task.message("Rebuilding citation connections");
      // A failure here is logged and marks the connections stale, but the report is still
      // returned, as the row changes above stand on their own.
      auto r = db::connections::rebuild_from_disk(root);
      if (r) {
        report.connections_rebuilt = true;
        paperloom_core::log::info(kTarget, "reconcile_index rebuilt connections",
                                  {{"edges", std::to_string(r->rows)}, {"externals", std::to_string(r->externals_tracked)}});
      } else {
        paperloom_core::log::warn(kTarget, "reconcile connections rebuild failed", {{"error", r.error().display()}});
        (void)db::connections::mark_stale(root);
      }
    }
  }

  task.done();
  if (report.reindexed > 0 || report.deleted > 0 || report.relocated > 0) {
    paperloom_core::log::info(kTarget, "reconcile_index",
                              {{"scanned", std::to_string(report.scanned)},
                               {"reindexed", std::to_string(report.reindexed)},
                               {"relocated", std::to_string(report.relocated)},
                               {"deleted", std::to_string(report.deleted)}});
  }
  return report;
}

}  // namespace paperloom_lib::commands::migrate_index
