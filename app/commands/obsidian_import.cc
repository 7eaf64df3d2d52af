// obsidian_import: the command over the vault import of app/note_import/obsidian.h.
#include "app/commands/args.h"
#include "app/ipc/channel.h"
#include "app/note_import/obsidian.h"
#include "core/tasks.h"

namespace paperloom_lib::commands::obsidian_import {
// One call as JSON: the progress channel stands beside the import's own arguments, so there are
// two top-level keys, "channel" and "args".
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
  // Five switches must be present in a call: one without "stripComments", say, is refused with an
  // error that names the key. Only "keepObsidianSyntax" may be left out.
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

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::obsidian_import";

Result<ObsidianImportResult> obsidian_import(CommandContext& ctx, const ObsidianImportCall& call) {
  Channel channel = Channel::open(ctx, call.channel);
  const ObsidianImportArgs& a = call.args;
  // fetch_add gives each call its own number even when two run at once. A call that check_paths
  // then refuses has used its number up, so the sequence can have gaps.
  const std::uint64_t job = NEXT_JOB_ID.fetch_add(1);
  // Before the index is opened: a folder that is no library never gets one.
  PL_TRY(check_paths(a));
  auto index = note_import::index_lookups(a.root_path, a.options.merge_into_papers, kTarget, "obsidian_import");
  const paperloom_core::tasks::TaskBuilder task{"import.obsidian", "Importing Obsidian vault", true, a.root_path,
                                                paperloom_core::tasks::TaskMeta{.job_id = job, .vault_path = a.vault_path}};
  // The lambda borrows job, a and index from this frame, so it has to run before the function
  // returns; as_task yields the finished result, not a handle to later work.
  return note_import::as_task<ObsidianImportResult>(task, ctx.events, [&](const paperloom_core::tasks::TaskCtx& t) {
    // The sink keeps its own copy of the channel and drops what send returns, so a progress
    // message that cannot be delivered does not stop the import.
    auto sink = [channel](const note_import::NoteImportProgress& p) mutable { (void)channel.send(paperloom_core::json::write(p)); };
    // title_map is moved out of index, so this body can run just once; match is only lent and
    // stays in index.
    return run_import(sink, t, job, a, std::move(index.title_map), index.match);
  });
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static because the returned span merely points at the array, which must outlive the call.
  static const CommandSpec t[] = {
      {"obsidian_import", Mode::Async, blocking_command<&obsidian_import>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::obsidian_import
