/*
 * Gives a paper a UUID id in four steps under one lock: the folder is renamed, then its PDF, then
 * the index is updated in a transaction, then the links.yaml files of other papers are rewritten.
 * maybe_migrate drives the steps and undoes the renames when one of the first three fails. Once
 * the index is committed there is no way back, so failures in the last step are only logged.
 */
#include "core/pipeline/migrate_uuid.h"

#include <fmt/format.h>

#include "core/db/index.h"
#include "core/db/sqlite.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/json_util.h"
#include "core/pipeline/uuid_id.h"
#include "core/text/uuid.h"

namespace paperloom_core::pipeline::migrate_uuid {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "paperloom_core::pipeline";

std::string_view trim_ws(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// The message reads like "rename a → b", followed by the system's error; `what` carries its own
// trailing space.
Error rename_error(std::string_view what, const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return Error::context(fmt::format("{}{} \u2192 {}", what, from.string(), to.string()), Error::io(ec), false);
}

// The part after the last dot decides, so "Paper.PDF" counts; a name whose only dot comes first,
// such as ".pdf", does not. The cast to unsigned char is needed because std::tolower is undefined
// for negative values.
bool pdf_extension_any_case(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "pdf";
}

}  // namespace

std::mutex& migration_lock::LOCK() {
  // A function-local static is built on first use, and safely so when two threads get here
  // together.
  static std::mutex m;
  return m;
}

// Works on the text rather than on parsed links, so comments, other keys and unrelated items keep
// their bytes. An item must equal `old_id` as a whole once blanks and one pair of quotes are off;
// a replaced line keeps its indentation and gets the new id in double quotes.
std::string rewrite_yaml_link_value(std::string_view text, std::string_view old_id, std::string_view new_id) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto lead_end = line.find_first_not_of(" \t");
    std::string_view lead = line.substr(0, lead_end == std::string_view::npos ? line.size() : lead_end);
    std::string_view t = line.substr(lead.size());
    bool replaced = false;
    if (t.starts_with("-")) {
      std::string_view v = trim_ws(t.substr(1));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      if (v == old_id) {
        out.append(lead);
        out += "- \"";
        out.append(new_id);
        out += '"';
        replaced = true;
      }
    }
    if (!replaced) out.append(line);
    // The last line has no line break, so none is added; a text that ends in a break yields one
    // final empty line here, which keeps that break.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// The folders come from the index, not from a scan of the library. If the index cannot be opened
// the list is empty and the migration goes on.
Result<std::vector<std::string>> collect_inbound_link_folders(const fs::path& root, const std::string& old_id) {
  auto conn = db::open(root);
  if (!conn) return std::vector<std::string>{};
  return conn->call([&](db::Db& d) -> Result<std::vector<std::string>> {
    auto st = d.query("SELECT papers.folder_path FROM links JOIN papers ON papers.id = links.paper_id WHERE links.link = ?",
                      old_id);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->column<std::string>();
  });
}

// Inserts no row for the new id: references held by other papers are repointed, and the old
// paper's own rows are deleted. The first error returned inside the transaction ends it, so the
// remaining statements do not run.
Status sqlite_finalize_migration(const fs::path& root, const std::string& new_id, const std::string& old_id) {
  auto conn = db::open(root);
  if (!conn) return {};
  return conn->call([&](db::Db& d) -> Status {
    return db::transaction(d, [&]() -> Status {
      if (auto r = d.execute("UPDATE links SET link = ? WHERE link = ?", new_id, old_id); !r)
        return std::unexpected(r.error());
      if (auto r = d.execute("UPDATE connections SET dst_paper_id = ? WHERE dst_paper_id = ?", new_id, old_id); !r)
        return std::unexpected(r.error());
      // These tables share the paper_id column. A table name cannot be bound as a parameter, so it
      // is formatted into the statement, which is fine for this fixed list but not for outside
      // text.
      for (std::string_view table : {"authors", "tags", "links", "categories", "fulltext"}) {
        if (auto r = d.execute(fmt::format("DELETE FROM {} WHERE paper_id = ?", table), old_id); !r)
          return std::unexpected(r.error());
      }
      if (auto r = d.execute("DELETE FROM connections WHERE src_paper_id = ?", old_id); !r)
        return std::unexpected(r.error());
      if (auto r = d.execute("DELETE FROM papers_fts WHERE id = ?", old_id); !r) return std::unexpected(r.error());
      if (auto r = d.execute("DELETE FROM papers WHERE id = ?", old_id); !r) return std::unexpected(r.error());
      return {};
    });
  });
}

// The first PDF in directory order is taken, and that order is unspecified when a folder holds
// several. A PDF that already has the target name is returned without a rename.
Result<std::optional<fs::path>> rename_pdf_in_folder(const fs::path& folder, std::string_view new_id) {
  fs::path target = folder / (std::string(new_id) + ".pdf");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(Error::msg("read_dir for pdf rename: " + Error::io(ec).display()));
  std::optional<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (pdf_extension_any_case(it->path().filename().string())) {
      found = it->path();
      break;
    }
  }
  if (!found) return std::optional<fs::path>{};
  if (*found == target) return std::optional<fs::path>(target);
  fs::rename(*found, target, ec);
  if (ec) return std::unexpected(rename_error("rename pdf ", *found, target, ec));
  return std::optional<fs::path>(target);
}

namespace {

// Returns how many files really changed. A file that is missing, unreadable or does not name the
// old id as a list item is not counted, and one bad file does not stop the others.
std::size_t rewrite_inbound(const std::vector<std::string>& folders, const std::string& old_id,
                            const std::string& new_id) {
  std::size_t rewrites = 0;
  for (const auto& f : folders) {
    fs::path file = fs::path(f) / "links.yaml";
    std::error_code ec;
    if (!fs::exists(file, ec) || ec) continue;
    auto warn = [&](const std::string& error) {
      log::warn(kTarget, "uuid-migrate: failed to rewrite inbound links.yaml",
                {{"paper", old_id}, {"folder", f}, {"error", error}});
    };
    auto text = json_util::read_file(file);
    if (!text) {
      warn(text.error().display());
      continue;
    }
    std::string updated = rewrite_yaml_link_value(*text, old_id, new_id);
    if (updated == *text) continue;
    if (auto st = atomic::write_atomic(file, updated); !st) {
      warn(st.error().display());
      continue;
    }
    ++rewrites;
  }
  return rewrites;
}

}  // namespace

// A UUID id returns before the lock is taken or the disk is touched. The order of the later steps
// matters, because each failure path relies on what has been moved so far.
Result<std::optional<Migration>> maybe_migrate(const fs::path& root, std::string_view old_id_view,
                                               const fs::path& folder) {
  if (is_uuid(old_id_view)) return std::optional<Migration>{};
  std::string old_id(old_id_view);
  std::string new_id = text::new_uuid_v4();
  // The new folder stays where the old one is: a paper kept in a subfolder of
  // the library must not end up at its root.
  fs::path parent = folder.has_parent_path() ? folder.parent_path() : root;
  fs::path target = parent / new_id;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec)) && !ec) {
    return std::unexpected(Error::msg("uuid migration target already exists: " + target.string()));
  }

  std::lock_guard lock(migration_lock::LOCK());
  // Must run before the index update, which replaces the old id in the links table; afterwards
  // this query would find no rows.
  auto inbound = collect_inbound_link_folders(root, old_id);
  if (!inbound) return std::unexpected(std::move(inbound.error()));

  fs::rename(folder, target, ec);
  if (ec) return std::unexpected(rename_error("rename ", folder, target, ec));

  // Until the index has been rewritten a failure moves everything back, so the
  // index's rows and the folder name never disagree.
  std::optional<fs::path> moved_pdf_from;
  // Steps back in reverse order: the PDF first, while the folder still has its new name, then the
  // folder itself. The error that caused it is what the caller receives.
  auto undo = [&](Error error) -> Result<std::optional<Migration>> {
    std::error_code back;
    if (moved_pdf_from) fs::rename(target / (new_id + ".pdf"), target / moved_pdf_from->filename(), back);
    fs::rename(target, folder, back);
    if (back) {
      log::error(kTarget, "uuid-migrate: could not move the folder back after a failure",
                 {{"paper", old_id}, {"folder", target.string()}, {"error", Error::io(back).display()}});
    }
    return std::unexpected(std::move(error));
  };

  // The PDF's former name is recorded now because rename_pdf_in_folder gives only the new path,
  // and undo needs the old one.
  std::optional<fs::path> original_pdf;
  {
    std::error_code lec;
    for (fs::directory_iterator it(target, lec); !lec && it != fs::directory_iterator(); it.increment(lec)) {
      if (pdf_extension_any_case(it->path().filename().string())) {
        original_pdf = it->path();
        break;
      }
    }
  }
  auto pdf = rename_pdf_in_folder(target, new_id);
  if (!pdf) return undo(std::move(pdf.error()));
  // Stays empty when there was no PDF or its name did not change, so undo then moves just the
  // folder.
  if (*pdf && original_pdf && original_pdf->filename() != (*pdf)->filename()) moved_pdf_from = original_pdf;

  if (auto st = sqlite_finalize_migration(root, new_id, old_id); !st) return undo(std::move(st.error()));

  Migration m;
  m.old_id = old_id;
  m.new_id = new_id;
  m.new_folder = target;
  m.new_pdf = *pdf;
  m.inbound_rewrites = rewrite_inbound(*inbound, old_id, new_id);
  return std::optional<Migration>(std::move(m));
}

}  // namespace paperloom_core::pipeline::migrate_uuid
