// obsidian_import: an Obsidian vault into the library's notes folder as plain
// Markdown (or as written), with its attachments beside the notes, and notes that
// name a library paper merged into that paper's notes.md on request. The vault is
// only read; nothing is written outside the library's notes and paper folders.
#include "app/commands/obsidian_import.h"

#include <chrono>
#include <unordered_set>

#include "app/commands/args.h"
#include "app/commands/import_match.h"
#include "app/ipc/channel.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/tasks.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::obsidian_import {
struct ObsidianImportCall {
  ChannelArg channel;
  ObsidianImportArgs args;
};
}  // namespace paperloom_lib::commands::obsidian_import

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::obsidian_import::ImportOptions> {
  using T = paperloom_lib::commands::obsidian_import::ImportOptions;
  static constexpr std::string_view name = "ObsidianImportOptions";
  static constexpr auto fields = std::make_tuple(
      field("convertWikilinks", &T::convert_wikilinks), field("copyAttachments", &T::copy_attachments),
      field("convertCalloutsAndMath", &T::convert_callouts_and_math), field("stripComments", &T::strip_comments),
      field("mergeIntoPapers", &T::merge_into_papers), opt_field("keepObsidianSyntax", &T::keep_obsidian_syntax));
};
template <>
struct Record<paperloom_lib::commands::obsidian_import::ObsidianImportArgs> {
  using T = paperloom_lib::commands::obsidian_import::ObsidianImportArgs;
  static constexpr std::string_view name = "ObsidianImportArgs";
  static constexpr auto fields =
      std::make_tuple(field("vaultPath", &T::vault_path), field("rootPath", &T::root_path),
                      opt_field("destSubpath", &T::dest_subpath), field("options", &T::options));
};
}  // namespace paperloom_core::json

PL_ARGS_RECORD(paperloom_lib::commands::obsidian_import::ObsidianImportCall, field("channel", &T::channel),
               field("args", &T::args));
PL_ANSWER_RECORD(paperloom_lib::commands::obsidian_import::ObsidianImportResult, field("jobId", &T::job_id),
                 field("importedNotes", &T::imported_notes), field("mergedNotes", &T::merged_notes),
                 field("copiedAttachments", &T::copied_attachments), field("skipped", &T::skipped),
                 field("destPath", &T::dest_path), field("issues", &T::issues),
                 field("replacedUnfinished", &T::replaced_unfinished));

namespace paperloom_lib::commands::obsidian_import {

namespace unicode = paperloom_core::text::unicode;
using note_import::lossy;
using note_import::NoteImportProgress;
using note_import::push_issue;
using note_import::relative_to;
using paperloom_core::Error;

std::atomic<std::uint64_t> NEXT_JOB_ID{1};

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::obsidian_import";

NoteImportProgress progress(std::uint64_t job, std::string phase, std::uint64_t done, std::uint64_t total,
                            std::optional<std::string> current = std::nullopt) {
  return NoteImportProgress{job, std::move(phase), done, total, std::move(current)};
}

// "A?.md" and "A.md" clean to one name: the later note in walk order gets "A 2.md".
fs::path unique_note_path(const fs::path& folder, const std::string& stem, std::unordered_set<std::string>& taken) {
  fs::path candidate = folder / (stem + ".md");
  for (int n = 2; !taken.insert(candidate.native()).second; ++n) {
    candidate = folder / (stem + " " + std::to_string(n) + ".md");
  }
  return candidate;
}

}  // namespace

Result<ObsidianImportResult> run_import(const note_import::ProgressSink& sink, const paperloom_core::tasks::TaskCtx& task,
                                        std::uint64_t job_id, const ObsidianImportArgs& args,
                                        std::unordered_map<std::string, std::string> title_map,
                                        const std::optional<import_match::PaperMatchIndex>& match) {
  PL_TRY(note_import::check_paths(args.vault_path, "Vault folder does not exist: ", args.root_path,
                                 " is a file, not a folder. Choose the vault's folder."));
  const fs::path vault(args.vault_path);
  const fs::path root(args.root_path);
  note_import::emit(sink, progress(job_id, "scan", 0, 0));
  task.message("Scanning vault");

  ObsidianImportResult result;
  result.job_id = job_id;
  VaultTables tables;
  tables.vault = vault;
  std::error_code ec;
  tables.vault_canonical = fs::canonical(vault, ec);
  if (ec) return std::unexpected(Error::io(ec, lossy(vault) + ": " + ec.message()));
  tables.title_map = std::move(title_map);
  std::vector<fs::path> notes;
  note_import::walk_files(vault, [&](const fs::path& file, std::uint64_t size) {
    if (size > note_import::kMaxFileBytes) {
      push_issue(result.issues, {"oversize", relative_to(vault, file), std::to_string(size) + " bytes exceeds the 50 MB limit"});
      return;
    }
    std::string lower = unicode::to_lower(lossy(file.filename()));
    if (lower.size() >= 3 && lower.ends_with(".md")) {
      notes.push_back(file);
      while (lower.ends_with(".md")) lower.resize(lower.size() - 3);
      tables.notes_by_stem[lower].push_back(file);
    } else {
      tables.attachments_by_name[lower].push_back(file);
    }
  });

  PL_ASSIGN_OR_RETURN(fs::path base, note_import::base_folder(root, args.dest_subpath));
  std::string name = "Obsidian Vault";
  {
    const fs::path last = vault.filename().empty() ? vault.parent_path().filename() : vault.filename();
    if (!last.empty() && last != "." && last != ".." && last != "/") {
      std::string clean = note_import::sanitize_node_name(lossy(last));
      if (!clean.empty()) name = std::move(clean);
    }
  }
  if (name == "Knowledgebase" && base == root / "notes") name += " (Imported)";
  PL_ASSIGN_OR_RETURN(auto staged, note_import::StagedImport::begin(root, base, name, vault));
  const fs::path dest = staged.folder();
  tables.import_folder = dest;
  result.replaced_unfinished = staged.discarded();

  // Output paths, in walk order, each unique.
  std::unordered_set<std::string> taken;
  for (const auto& note : notes) {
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
    tables.output_paths.emplace(note.native(), unique_note_path(out, stem, taken));
  }

  const std::uint64_t total = notes.size();
  note_import::emit(sink, progress(job_id, "transform", 0, total));
  task.message("Importing notes");
  auto last_message = std::chrono::steady_clock::now();
  std::unordered_set<std::string> copied;
  const ImportOptions& opts = args.options;

  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (task.is_cancelled()) break;
    task.progress(i, total);
    const fs::path& note = notes[i];
    const std::string source = relative_to(vault, note);
    auto out_it = tables.output_paths.find(note.native());
    if (out_it == tables.output_paths.end()) {
      push_issue(result.issues, {"invalid_name", source, "filename was empty after sanitization"});
      ++result.skipped;
      continue;
    }
    auto bytes = paperloom_core::files::read_all(note);
    if (!bytes || !unicode::is_valid(*bytes)) {
      push_issue(result.issues, {"read_error", source,
                                 bytes ? "stream did not contain valid UTF-8" : Error::io(bytes.error()).display()});
      ++result.skipped;
      continue;
    }
    const std::string& text = *bytes;
    const NoteContext ctx = note_context(note, out_it->second);
    Converted conv = opts.keep_obsidian_syntax ? keep_body(text, opts, ctx, tables) : transform_body(text, opts, ctx, tables);
    for (auto& issue : conv.issues) result.issues.push_back(std::move(issue));

    const auto tick = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (i + 1 == total || now - last_message >= std::chrono::milliseconds(100)) {
        note_import::emit(sink, progress(job_id, "transform", i + 1, total, source));
        last_message = now;
      }
    };

    if (match) {
      if (auto fm = front_matter(text)) {
        if (auto paper = match->match_metadata(*fm)) {
          const std::string merged = opts.keep_obsidian_syntax ? frontmatter_as_fence(text) : conv.text;
          if (auto m = import_match::merge_into_paper_notes(root, paper->folder_path, merged); m) {
            ++result.merged_notes;
            tick();
            continue;
          } else {
            push_issue(result.issues, {"merge_error", source, m.error().display()});
          }
        }
      }
    }

    if (opts.copy_attachments) {
      for (const auto& [from, to] : conv.copies) {
        if (!copied.insert(to.native()).second) continue;
        std::error_code dec;
        fs::create_directories(to.parent_path(), dec);
        if (dec) {
          push_issue(result.issues, {"asset_copy_failed", relative_to(vault, from), dec.message()});
          continue;
        }
        if (auto c = paperloom_core::pipeline::atomic::copy_atomic_sync(from, to); c) {
          ++result.copied_attachments;
        } else {
          push_issue(result.issues, {"asset_copy_failed", relative_to(vault, from), Error::io(c.error()).display()});
        }
      }
    }

    std::error_code dec;
    fs::create_directories(ctx.output.parent_path(), dec);
    if (dec) {
      push_issue(result.issues, {"write_error", source, dec.message()});
      ++result.skipped;
      continue;
    }
    if (auto w = paperloom_core::pipeline::atomic::write_atomic_sync(ctx.output, conv.text); !w) {
      push_issue(result.issues, {"write_error", source, Error::io(w.error()).display()});
      ++result.skipped;
      continue;
    }
    ++result.imported_notes;
    tick();
  }

  // The notes written (all of them, or those before a cancellation) enter the
  // notes folder together.
  PL_ASSIGN_OR_RETURN(fs::path placed, staged.finish_or_drop_empty());
  result.dest_path = lossy(placed);
  note_import::emit(sink, progress(job_id, "done", total, total));
  if (!task.is_cancelled()) task.progress(total, total);
  return result;
}

namespace {

Result<ObsidianImportResult> obsidian_import(CommandContext& ctx, const ObsidianImportCall& call) {
  Channel channel = Channel::open(ctx, call.channel);
  const ObsidianImportArgs& a = call.args;
  const std::uint64_t job = NEXT_JOB_ID.fetch_add(1);
  // Before the index is opened: a folder that is no library never gets one.
  PL_TRY(note_import::check_paths(a.vault_path, "Vault folder does not exist: ", a.root_path,
                                 " is a file, not a folder. Choose the vault's folder."));
  auto titles = import_match::title_map(a.root_path, kTarget, "obsidian_import: skipping title-match (db unavailable)");
  std::optional<import_match::PaperMatchIndex> match;
  if (a.options.merge_into_papers) {
    if (auto ix = import_match::build_index(a.root_path)) {
      match = std::move(*ix);
    } else {
      paperloom_core::log::warn(kTarget, "obsidian_import: skipping paper-merge (db unavailable)",
                                {{"error", ix.error().display()}});
    }
  }
  paperloom_core::tasks::TaskBuilder builder;
  builder.kind = "import.obsidian";
  builder.label = "Importing Obsidian vault";
  builder.root_path = a.root_path;
  builder.cancellable = true;
  builder.meta = paperloom_core::tasks::TaskMeta{.job_id = job, .vault_path = a.vault_path};
  auto task = builder.start(ctx.events ? ctx.events : paperloom_core::events::null_sink());
  auto sink = [channel](const NoteImportProgress& p) mutable { (void)channel.send(paperloom_core::json::write(p)); };
  auto r = run_import(sink, task.ctx(), job, a, std::move(titles), match);
  if (!r) {
    task.fail(r.error().display());
    return r;
  }
  task.done();
  return r;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"obsidian_import", Mode::Async, blocking_command<&obsidian_import>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::obsidian_import
