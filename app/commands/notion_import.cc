// notion_import: the command over the export import of app/note_import/notion.h.
#include "app/commands/args.h"
#include "app/ipc/channel.h"
#include "app/note_import/notion.h"
#include "core/tasks.h"

namespace paperloom_lib::commands::notion_import {
// The command's whole argument object: the progress channel stands beside the import's own
// arguments, which arrive nested under "args".
struct NotionImportCall {
  ChannelArg channel;
  NotionImportArgs args;
};
}  // namespace paperloom_lib::commands::notion_import

namespace paperloom_core::json {
// The four switches are plain fields, so a call that leaves one out is refused by name instead of
// falling back to a default.
template <>
struct Record<paperloom_lib::commands::notion_import::NotionImportOptions> {
  using T = paperloom_lib::commands::notion_import::NotionImportOptions;
  static constexpr std::string_view name = "NotionImportOptions";
  static constexpr auto fields =
      std::make_tuple(field("stripTitleH1", &T::strip_title_h1), field("parseProperties", &T::parse_properties),
                      field("copyAttachments", &T::copy_attachments), field("mergeIntoPapers", &T::merge_into_papers));
};
// destSubpath is the one key that may be absent, in line with its std::optional member.
template <>
struct Record<paperloom_lib::commands::notion_import::NotionImportArgs> {
  using T = paperloom_lib::commands::notion_import::NotionImportArgs;
  static constexpr std::string_view name = "NotionImportArgs";
  static constexpr auto fields =
      std::make_tuple(field("exportPath", &T::export_path), field("rootPath", &T::root_path),
                      opt_field("destSubpath", &T::dest_subpath), field("options", &T::options));
};
}  // namespace paperloom_core::json

PL_ARGS_RECORD(paperloom_lib::commands::notion_import::NotionImportCall, field("channel", &T::channel),
               field("args", &T::args));
PL_ANSWER_RECORD(paperloom_lib::commands::notion_import::NotionImportResult, field("jobId", &T::job_id),
                 field("importedNotes", &T::imported_notes), field("mergedNotes", &T::merged_notes),
                 field("copiedAttachments", &T::copied_attachments), field("skipped", &T::skipped),
                 field("skippedCsvs", &T::skipped_csvs), field("destPath", &T::dest_path), field("issues", &T::issues),
                 field("replacedUnfinished", &T::replaced_unfinished));

namespace paperloom_lib::commands::notion_import {

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::notion_import";

// Opening the export and checking the paths come before the task is built, so a refused import
// returns its error without a task.
Result<NotionImportResult> notion_import(CommandContext& ctx, const NotionImportCall& call) {
  Channel channel = Channel::open(ctx, call.channel);
  // The working copy goes through the steps below, while call.args stays as the page sent it and
  // names the export in the task's metadata.
  NotionImportArgs a = call.args;
  // fetch_add hands out the value before the increment, so imports running at once get different
  // ids. A refused import has used up its number.
  const std::uint64_t job = NEXT_JOB_ID.fetch_add(1);
  PL_ASSIGN_OR_RETURN(auto opened, OpenedExport::open(a));
  PL_TRY(check_paths(a));
  auto index = note_import::index_lookups(a.root_path, a.options.merge_into_papers, kTarget, "notion_import");
  const paperloom_core::tasks::TaskBuilder task{"import.notion", "Importing Notion export", true, a.root_path,
                                                paperloom_core::tasks::TaskMeta{.job_id = job, .export_path = call.args.export_path}};
  // The body borrows a, opened and index by reference, so these locals must live until as_task has
  // returned the import's result.
  return note_import::as_task<NotionImportResult>(task, ctx.events, [&](const paperloom_core::tasks::TaskCtx& t) {
    // The sink holds its own copy of the channel and drops the result of a send: progress that
    // cannot be delivered does not stop the import.
    auto sink = [channel](const note_import::NoteImportProgress& p) mutable { (void)channel.send(paperloom_core::json::write(p)); };
    // The title map is moved out of index, so the body may run only once; the match index is
    // passed by reference and stays in place.
    return run_import(sink, t, job, a, std::move(index.title_map), index.match, opened.name(), opened.source());
  });
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static, because the returned span only points at the array.
  static const CommandSpec t[] = {
      {"notion_import", Mode::Async, blocking_command<&notion_import>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::notion_import
