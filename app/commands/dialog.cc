// The desktop's file dialogs for the front end: pick one file, several files, a
// folder or images, and choose where to save. A dialog waits for the user for as
// long as they take, so that wait happens on the blocking pool: two dialogs left
// open never hold up the runtime workers that serve every other command.
#include "app/commands/dialog.h"

#include "app/commands/args.h"
#include "app/shell/host.h"
#include "core/fs/scope.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::dialog {

using shell::DialogAnswer;
using shell::DialogKind;
using shell::DialogRequest;
using shell::PickedItem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> file_url_to_path(std::string_view url) {
  constexpr std::string_view kPrefix = "file://";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;  // another machine's file
  rest.remove_prefix(slash);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0' || byte == '/') return std::nullopt;  // no NUL, no hidden separator
    out.push_back(byte);
    i += 2;
  }
  return out;
}

DialogRequest with_filters(DialogRequest request, const std::optional<std::vector<FileFilter>>& filters) {
  if (!filters) return request;
  for (const auto& f : *filters) request.filters.push_back({f.name, f.extensions});
  return request;
}

std::string path_to_string(const PickedItem& item) {
  return item.is_url ? item.value : paperloom_core::text::to_valid_utf8(item.value);
}

namespace {
// What the user picked this run may be written and read by the page's later calls.
void note(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (!p.empty() && p.front() == '/') paperloom_core::files::note_picked(p);
  }
}
Result<std::optional<std::string>> noted(Result<std::optional<std::string>> picked) {
  if (picked && *picked && !(*picked)->empty() && (*picked)->front() == '/') paperloom_core::files::note_picked(**picked);
  return picked;
}
}  // namespace

Result<std::vector<std::string>> resolve_picked(const std::vector<PickedItem>& items) {
  std::vector<std::string> paths;
  std::optional<std::string> set_aside;
  for (const auto& item : items) {
    if (!item.is_url) {
      paths.push_back(paperloom_core::text::to_valid_utf8(item.value));
      continue;
    }
    const auto colon = item.value.find(':');
    if (colon != std::string::npos && item.value.compare(0, colon, "file") == 0) {
      auto path = file_url_to_path(item.value);
      if (!path) return std::unexpected(Error::msg("unreadable file URL: " + item.value));
      paths.push_back(paperloom_core::text::to_valid_utf8(*path));
      continue;
    }
    if (!set_aside) set_aside = item.value;
  }
  if (set_aside) return std::unexpected(Error::msg("can't open " + *set_aside));
  return paths;
}

namespace {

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
  note(*paths);
  return paths->front();
}

Result<std::vector<std::string>> pick_several(CommandContext& ctx, const DialogRequest& req) {
  auto answer = ask(ctx, req);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::vector<std::string>{};
  auto paths = resolve_picked(**answer);
  if (paths) note(*paths);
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
  return noted(first_as_text(ask(ctx, DialogRequest{.kind = DialogKind::Folder})));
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
  };
  return t;
}

}  // namespace paperloom_lib::commands::dialog
