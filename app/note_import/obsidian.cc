// In app/note_import/ on the one note import; its namespace keeps the module path paperloom_lib::commands::obsidian_import.
// An Obsidian vault into the library's notes folder as plain Markdown (or as
// written), with its attachments beside the notes, and notes that name a library
// paper merged into that paper's notes.md on request. The vault is only read.
#include "app/note_import/obsidian.h"

#include <unordered_set>

#include "core/text/unicode.h"

namespace paperloom_lib::commands::obsidian_import {

namespace unicode = paperloom_core::text::unicode;
using note_import::lossy;

std::atomic<std::uint64_t> NEXT_JOB_ID{1};

namespace {

constexpr std::string_view kVaultMissing = "Vault folder does not exist: ";
constexpr std::string_view kVaultIsAFile = " is a file, not a folder. Choose the vault's folder.";

// The vault's notes by name, its other files by name, and where each note goes.
class VaultReader final : public note_import::NoteReader {
 public:
  VaultReader(const ImportOptions& opts, std::unordered_map<std::string, std::string> title_map) : opts_(opts) {
    tables_.title_map = std::move(title_map);
  }

  void found(const fs::path& file) override {
    std::string lower = unicode::to_lower(lossy(file.filename()));
    if (lower.size() >= 3 && lower.ends_with(".md")) {
      notes_.push_back(file);
      while (lower.ends_with(".md")) lower.resize(lower.size() - 3);
      tables_.notes_by_stem[lower].push_back(file);
    } else {
      tables_.attachments_by_name[lower].push_back(file);
    }
  }

  std::string import_name(const fs::path& vault) const override {
    const fs::path last = vault.filename().empty() ? vault.parent_path().filename() : vault.filename();
    if (last.empty() || last == "." || last == ".." || last == "/") return {};
    return note_import::sanitize_node_name(lossy(last));
  }

  // Output paths, in walk order, each unique.
  std::vector<fs::path> plan(const fs::path& vault, const fs::path& canonical, const fs::path& dest) override {
    tables_.vault = vault;
    tables_.vault_canonical = canonical;
    tables_.import_folder = dest;
    std::unordered_set<std::string> taken;
    for (const auto& note : notes_) {
      fs::path out = dest;
      const fs::path rel = note.lexically_relative(vault);
      auto last = std::prev(rel.end());
      for (auto it = rel.begin(); it != last; ++it) {
        std::string clean = note_import::sanitize_node_name(lossy(*it));
        out /= clean.empty() ? "_" : clean;
      }
      std::string file = lossy(*last);
      if (unicode::to_lower(file).ends_with(".md")) file.resize(file.size() - 3);
      const std::string stem = note_import::sanitize_node_name(file);
      if (stem.empty()) continue;
      // "A?.md" and "A.md" clean to one name: the later note in walk order gets "A 2.md".
      fs::path candidate = out / (stem + ".md");
      for (int n = 2; !taken.insert(candidate.native()).second; ++n) {
        candidate = out / (stem + " " + std::to_string(n) + ".md");
      }
      tables_.output_paths.emplace(note.native(), std::move(candidate));
    }
    return notes_;
  }

  std::optional<fs::path> output_of(const fs::path& note) const override {
    auto it = tables_.output_paths.find(note.native());
    if (it == tables_.output_paths.end()) return std::nullopt;
    return it->second;
  }

  note_import::ConvertedNote convert(const fs::path& note, const fs::path& output, std::string_view text,
                                     bool matching) override {
    const NoteContext ctx = note_context(note, output);
    Converted conv = opts_.keep_obsidian_syntax ? keep_body(text, opts_, ctx, tables_) : transform_body(text, opts_, ctx, tables_);
    note_import::ConvertedNote out{std::move(conv.text), std::move(conv.copies), std::move(conv.issues), {}, {}};
    if (matching) {
      out.metadata = front_matter(text);
      if (out.metadata && opts_.keep_obsidian_syntax) out.merge_text = frontmatter_as_fence(text);
    }
    return out;
  }

 private:
  const ImportOptions& opts_;
  VaultTables tables_;
  std::vector<fs::path> notes_;
};

}  // namespace

Result<void> check_paths(const ObsidianImportArgs& args) {
  // Judged before anything is looked at, so that nothing says whether a place
  // outside exists.
  PL_TRY(note_import::guard_import_source(args.vault_path, "the vault"));
  return note_import::check_paths(args.vault_path, kVaultMissing, args.root_path, kVaultIsAFile);
}

Result<ObsidianImportResult> run_import(const note_import::ProgressSink& sink, const paperloom_core::tasks::TaskCtx& task,
                                        std::uint64_t job_id, const ObsidianImportArgs& args,
                                        std::unordered_map<std::string, std::string> title_map,
                                        const std::optional<import_match::PaperMatchIndex>& match) {
  const note_import::ImportKind kind{kVaultMissing, kVaultIsAFile, "Scanning vault", "Importing notes", "Obsidian Vault",
                                     args.options.copy_attachments, /*copy_each_place_once=*/true};
  VaultReader reader(args.options, std::move(title_map));
  PL_ASSIGN_OR_RETURN(auto report, note_import::run(reader, kind, sink, task, job_id, args.vault_path, args.root_path,
                                                    args.dest_subpath, match));
  return ObsidianImportResult{std::move(report)};
}

}  // namespace paperloom_lib::commands::obsidian_import
