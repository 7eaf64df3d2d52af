// The desktop's file dialogs for the front end: pick one file, several files, a
// folder or images, and choose where to save. A dialog waits for the user for as
// long as they take, so that wait happens on the blocking pool: two dialogs left
// open never hold up the runtime workers that serve every other command.
#include "app/shell/dialog_answers.h"

#include "app/commands/args.h"
#include "app/shell/host.h"
#include "core/fs/chosen_roots.h"
#include "core/fs/scope.h"

namespace paperloom_lib::commands::dialog {

using shell::DialogAnswer;
using shell::DialogKind;
using shell::DialogRequest;

struct SaveFileOpts {
  std::optional<std::string> default_path;  // proposed as the file name
  std::optional<std::vector<FileFilter>> filters;
};

namespace {

Result<std::optional<std::string>> noted(Result<std::optional<std::string>> picked) {
  if (picked && *picked) note_picked({**picked});
  return picked;
}

// Shows the dialog and waits for the user on the blocking pool.
Result<DialogAnswer> ask(CommandContext& ctx, const DialogRequest& request) {
  if (ctx.host == nullptr) return std::unexpected(Error::msg("file dialogs need the desktop"));
  shell::ShellHost* host = ctx.host;
  return on_blocking_pool([&]() -> Result<DialogAnswer> { return host->dialogs().run(request); });
}

struct SelectFilesArgs {
  std::optional<std::vector<FileFilter>> filters;
};

Result<std::optional<std::string>> dialog_select_file(CommandContext& ctx, const SelectFilesArgs& a) {
  DialogRequest req = with_filters(DialogRequest{.kind = DialogKind::OpenFile}, a.filters);
  auto answer = ask(ctx, req);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::nullopt;
  auto paths = resolve_picked(**answer);
  if (!paths) return std::unexpected(paths.error());
  if (paths->empty()) return std::nullopt;
  note_picked(*paths);
  return paths->front();
}

Result<std::vector<std::string>> pick_several(CommandContext& ctx, const DialogRequest& req) {
  auto answer = ask(ctx, req);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::vector<std::string>{};
  auto paths = resolve_picked(**answer);
  if (paths) note_picked(*paths);
  return paths;
}

Result<std::vector<std::string>> dialog_select_files(CommandContext& ctx, const SelectFilesArgs& a) {
  return pick_several(ctx, with_filters(DialogRequest{.kind = DialogKind::OpenFiles}, a.filters));
}

Result<std::vector<std::string>> dialog_select_images(CommandContext& ctx, const NoArgs&) {
  DialogRequest req{.kind = DialogKind::OpenFiles};
  req.filters.push_back({"Images", {"png", "jpg", "jpeg", "gif", "webp", "heic", "bmp", "tiff"}});
  return pick_several(ctx, req);
}

Result<std::optional<std::string>> first_as_text(Result<DialogAnswer> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!*answer || (*answer)->empty()) return std::nullopt;
  return path_to_string((*answer)->front());
}

Result<std::optional<std::string>> dialog_select_folder(CommandContext& ctx, const NoArgs&) {
  auto picked = noted(first_as_text(ask(ctx, DialogRequest{.kind = DialogKind::Folder})));
  // A folder picked in the folder dialog is the researcher's choice, and may
  // be opened (or made) as a library.
  if (picked && *picked && !(*picked)->empty() && (*picked)->front() == '/') paperloom_core::files::choose_root(**picked);
  return picked;
}

// A repository on this computer picked as the source of a clone or as a
// library's remote ("Choose folder…" beside those fields): granted as a source
// of git history only. It is no pick of a place for the page's files, no
// library and no chosen root, so it never reaches the recent libraries.
Result<std::optional<std::string>> dialog_select_repository(CommandContext& ctx, const NoArgs&) {
  auto picked = first_as_text(ask(ctx, DialogRequest{.kind = DialogKind::Folder, .title = "Choose Repository"}));
  if (!picked || !*picked) return picked;
  PL_TRY(paperloom_core::files::grant_repository_source(std::filesystem::path(**picked)));
  return picked;
}

struct SaveFileArgs {
  std::optional<SaveFileOpts> opts;
};

Result<std::optional<std::string>> dialog_save_file(CommandContext& ctx, const SaveFileArgs& a) {
  DialogRequest req{.kind = DialogKind::Save};
  if (a.opts) {
    req.file_name = a.opts->default_path;
    req = with_filters(std::move(req), a.opts->filters);
  }
  return noted(first_as_text(ask(ctx, req)));
}

}  // namespace

}  // namespace paperloom_lib::commands::dialog

PL_ARGS_RECORD(paperloom_lib::commands::dialog::FileFilter, field("name", &T::name),
               field("extensions", &T::extensions));
PL_ARGS_RECORD(paperloom_lib::commands::dialog::SaveFileOpts, field("defaultPath", &T::default_path),
               field("filters", &T::filters));
PL_ARGS_RECORD(paperloom_lib::commands::dialog::SelectFilesArgs, field("filters", &T::filters));
PL_ARGS_RECORD(paperloom_lib::commands::dialog::SaveFileArgs, field("opts", &T::opts));

namespace paperloom_lib::commands::dialog {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"dialog_save_file", Mode::Blocking, command<&dialog_save_file>},
      {"dialog_select_file", Mode::Blocking, command<&dialog_select_file>},
      {"dialog_select_files", Mode::Blocking, command<&dialog_select_files>},
      {"dialog_select_folder", Mode::Blocking, command<&dialog_select_folder>},
      {"dialog_select_images", Mode::Blocking, command<&dialog_select_images>},
      {"dialog_select_repository", Mode::Blocking, command<&dialog_select_repository>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::dialog
