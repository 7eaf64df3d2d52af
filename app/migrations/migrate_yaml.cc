// Namespace paperloom_lib::commands::migrate_yaml, the path its callers name; it lives in app/migrations/.
// The one-shot rewrites of the papers' metadata.yaml (canonical form; the free
// "comment" moved into notes.md), each run once per index and recorded as a
// marker row in schema_meta, and the list of the index's migrations.
#include "app/migrations/migrate_yaml.h"

#include "app/migrations/migrate_index.h"
#include "core/db/index.h"
#include "core/db/migrations.h"
#include "core/fetch/metadata_writer.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/paper_walk.h"
#include "core/text/unicode.h"
#include "core/yaml/load.h"

namespace paperloom_lib::commands::migrate_yaml {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
namespace mw = paperloom_core::fetch::metadata_writer;
namespace unicode = paperloom_core::text::unicode;
using paperloom_core::Error;
using paperloom_core::Status;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::migrate_yaml";

// The file as UTF-8 text; "<what>: <reason>" otherwise, bytes that are not UTF-8 included.
Result<std::string> read_text(const fs::path& p, std::string_view what, bool missing_is_empty) {
  auto bytes = paperloom_core::files::read_all(p);
  if (!bytes) {
    if (missing_is_empty && bytes.error().code == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(Error::msg(std::string(what) + ": " + Error::io(bytes.error()).display()));
  }
  if (!unicode::is_valid(*bytes)) return std::unexpected(Error::msg(std::string(what) + ": stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

Status write(const fs::path& p, const std::string& text, std::string_view what) {
  auto w = paperloom_core::pipeline::atomic::write_atomic_sync(p, text);
  if (!w) return std::unexpected(Error::msg(std::string(what) + Error::io(w.error()).display()));
  return {};
}

bool is_yaml_bool(const std::string& s, bool& value) {
  if (s == "true" || s == "True" || s == "TRUE") return value = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return value = false, true;
  return false;
}

bool is_yaml_number(const std::string& s) {
  if (s.empty()) return false;
  try {
    std::size_t used = 0;
    (void)std::stod(s, &used);
    return used == s.size() && s.find_first_of("0123456789") != std::string::npos;
  } catch (...) {
    return false;
  }
}

struct FolderStep {
  std::string_view warning;
  Result<bool> (*run)(const fs::path& folder, const fs::path& metadata);
};

// The frame both migrations share: once per index, over every paper folder the
// walk of the index rebuild finds, a marker at the end.
Result<std::uint64_t> run_once(const std::string& root_text, std::string_view marker, const FolderStep& step,
                               std::string_view closing) {
  PL_ASSIGN_OR_RETURN(fs::path root, migrate_index::library_root(root_text));
  PL_ASSIGN_OR_RETURN(auto conn, db::open(root));
  PL_ASSIGN_OR_RETURN(bool done, marker_is_set_for(conn, marker));
  if (done) return 0;
  const auto found = paperloom_core::pipeline::paper_walk::walk(root);
  if (!found.complete && found.folders.empty()) {
    return std::unexpected(Error::msg("read workspace root: " + found.problem.value_or("")));
  }
  std::uint64_t scanned = 0, changed = 0;
  for (const auto& f : found.folders) {
    ++scanned;
    const fs::path meta = f.path / "metadata.yaml";
    auto r = step.run(f.path, meta);
    if (!r) {
      paperloom_core::log::warn(kTarget, step.warning, {{"path", meta.string()}, {"error", r.error().display()}});
    } else if (*r) {
      ++changed;
    }
  }
  if (!found.complete) {
    // Folders the listing missed have not been visited: the next call runs again.
    paperloom_core::log::warn(kTarget, "migration listing incomplete; marker not recorded",
                              {{"root", root_text}, {"error", found.problem.value_or("")}});
    return changed;
  }
  PL_TRY(set_marker_for(conn, marker));
  paperloom_core::log::info(kTarget, closing,
                            {{"root", root_text}, {"scanned", std::to_string(scanned)}, {"changed", std::to_string(changed)}});
  return changed;
}

Result<bool> reformat_step(const fs::path&, const fs::path& meta) { return reformat_one(meta); }
Result<bool> move_comment_step(const fs::path& folder, const fs::path& meta) { return move_comment_one(folder, meta); }

}  // namespace

Result<std::uint64_t> migrate_metadata_yaml(const std::string& root_path) {
  return run_once(root_path, kReformatMarker, {"reformat metadata.yaml failed", &reformat_step},
                  "metadata.yaml reformat migration done");
}

Result<std::uint64_t> migrate_comment_to_notes(const std::string& root_path) {
  return run_once(root_path, kCommentMarker, {"move comment to notes.md failed", &move_comment_step},
                  "metadata.yaml comment -> notes.md migration done");
}

Result<std::vector<MigrationStatusRow>> migration_status(const std::string& root_path) {
  PL_ASSIGN_OR_RETURN(fs::path root, migrate_index::library_root(root_path));
  PL_ASSIGN_OR_RETURN(auto conn, db::open(root));
  PL_ASSIGN_OR_RETURN(auto list, conn.call([](db::Db& d) { return db::migrations::status(d); }));
  std::vector<MigrationStatusRow> out;
  for (auto& s : list) out.push_back({std::move(s.id), std::move(s.description), s.applied, s.applied_at});
  return out;
}

Status set_marker_for(const db::IndexConnection& conn, std::string_view key) {
  return conn.call([key = std::string(key)](db::Db& d) -> Status {
    auto r = d.execute("INSERT OR REPLACE INTO schema_meta(key, value) VALUES (?, ?)", key, std::string("1"));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

Result<bool> marker_is_set_for(const db::IndexConnection& conn, std::string_view key) {
  auto r = conn.call([key = std::string(key)](db::Db& d) -> Result<bool> {
    auto v = d.query_value<std::optional<std::string>>("SELECT value FROM schema_meta WHERE key = ?", key);
    return v && *v && **v;
  });
  if (!r && !conn.alive()) return std::unexpected(r.error());
  return r.value_or(false);
}

std::optional<std::string> extract_comment(std::string_view yaml_text) {
  try {
    auto loaded = paperloom_core::yaml::load(yaml_text);
    if (!loaded || !loaded->IsMap()) return std::nullopt;
    const YAML::Node& doc = *loaded;
    YAML::Node c = doc["comment"];
    if (!c || !c.IsScalar()) return std::nullopt;
    const std::string& s = c.Scalar();
    if (c.Tag() != "?" && c.Tag() != "!") return std::nullopt;  // an explicitly tagged value
    if (c.Tag() == "?") {  // plain: a boolean or a number keeps its text, a null is none
      if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return std::nullopt;
      bool b = false;
      if (is_yaml_bool(s, b)) return std::string(b ? "true" : "false");
      if (is_yaml_number(s)) return s;
    }
    return std::string(unicode::trim(s));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<bool> reformat_one(const fs::path& meta) {
  PL_ASSIGN_OR_RETURN(std::string text, read_text(meta, "read", false));
  PL_ASSIGN_OR_RETURN(auto record, mw::try_parse(text));
  const std::string rendered = record.render();
  if (rendered == text) return false;
  PL_TRY(write(meta, rendered, "write: "));
  return true;
}

Result<bool> move_comment_one(const fs::path& folder, const fs::path& meta) {
  PL_ASSIGN_OR_RETURN(std::string text, read_text(meta, "read", false));
  auto comment = extract_comment(text);
  if (!comment) return false;
  const std::string trimmed(unicode::trim(*comment));
  if (trimmed.empty()) return false;
  // notes.md that cannot be read as text is never replaced: the folder fails.
  const fs::path notes = folder / "notes.md";
  PL_ASSIGN_OR_RETURN(std::string existing, read_text(notes, "read notes.md", true));
  const std::string_view kept = unicode::trim_end(existing);
  // A run that wrote notes.md but could not rewrite metadata.yaml left the comment
  // at the end of the notes already: it is not appended a second time.
  if (kept != trimmed && !kept.ends_with("\n\n---\n\n" + trimmed)) {
    std::string next = unicode::trim(existing).empty() ? trimmed : std::string(kept) + "\n\n---\n\n" + trimmed;
    PL_TRY(write(notes, next, "write notes.md: "));
  }
  PL_ASSIGN_OR_RETURN(auto record, mw::try_parse(text));
  std::erase_if(record.extra, [](const mw::ExtraEntry& e) { return e.key == "comment"; });
  PL_TRY(write(meta, record.render(), "rewrite metadata.yaml: "));
  return true;
}
}  // namespace paperloom_lib::commands::migrate_yaml
