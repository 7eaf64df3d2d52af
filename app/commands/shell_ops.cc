// shell_open_external, shell_open_path, shell_open_html_for_print and the
// in-app openers: links, files and printable pages handed to the desktop's own
// programs (app/shell/desktop_open.h).
#include "app/shell/desktop_open.h"

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/shell/host.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::shell_ops {

namespace {

struct UrlArgs {
  std::string url;
};
struct PathArgs {
  std::string path;
};
struct PrintArgs {
  std::string html;
  std::string title;
};

Result<std::nullptr_t> open_external(CommandContext& ctx, const UrlArgs& a) {
  // No opener is fetched here as in shell_open_path: shell_open_external gets the host itself and
  // decides which schemes pass, so its error is the command's whole answer.
  auto r = shell_open_external(ctx.host, a.url);
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

// The warning is the one difference from open_external; the same URLs are refused with the same
// errors.
Result<std::nullptr_t> open_in_app_window(CommandContext& ctx, const UrlArgs& a) {
  paperloom_core::log::warn("shell", "shell_open_in_app_window currently delegates to OS browser");
  return open_external(ctx, a);
}

Result<std::nullptr_t> shell_open_path(CommandContext& ctx, const PathArgs& a) {
  auto opener = opener_of(ctx.host);
  if (!opener) return std::unexpected(opener.error());
  // The desktop's opener reads whatever it is given: only what the page may
  // read itself goes to it.
  PL_TRY(paperloom_core::files::guard_front_read(a.path));
  auto r = (*opener)->open(a.path);
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

Result<std::nullptr_t> shell_open_html_for_print(CommandContext& ctx, const PrintArgs& a) {
  // Asked for before anything is written, so a run without a desktop fails here and leaves no page
  // on disk.
  auto opener = opener_of(ctx.host);
  if (!opener) return std::unexpected(opener.error());
  const std::string name = print_file_name(a.title);
  // The lambda borrows `name` and `a`, which holds because the result is waited for here, while
  // both are still alive.
  auto written = on_blocking_pool([&] { return write_print_file(name, a.html); });
  if (!written) return std::unexpected(written.error());
  // This path comes from write_print_file and not from the page, so it does not pass
  // guard_front_read. A file name on Linux can hold arbitrary bytes, hence the conversion before
  // it is handed on as text.
  auto r = (*opener)->open(paperloom_core::text::to_valid_utf8(written->string()));
  // The prefix tells a page that was written but not opened from one that could not be written,
  // whose error is passed on as it is.
  if (!r) return std::unexpected(Error::msg("open temp html: " + r.error().display()));
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::shell_ops

PL_ARGS_RECORD(paperloom_lib::commands::shell_ops::UrlArgs, field("url", &T::url));
PL_ARGS_RECORD(paperloom_lib::commands::shell_ops::PathArgs, field("path", &T::path));
PL_ARGS_RECORD(paperloom_lib::commands::shell_ops::PrintArgs, field("html", &T::html), field("title", &T::title));

namespace paperloom_lib::commands::shell_ops {

std::span<const CommandSpec> table() {
  // Static, so the returned span stays valid after the call. Two names, shell_open_external and
  // shell_open_in_app_browser, share one handler.
  static const CommandSpec t[] = {
      {"shell_open_external", Mode::Async, command<&open_external>},
      {"shell_open_html_for_print", Mode::Async, command<&shell_open_html_for_print>},
      {"shell_open_in_app_browser", Mode::Async, command<&open_external>},
      {"shell_open_in_app_window", Mode::Async, command<&open_in_app_window>},
      {"shell_open_path", Mode::Async, command<&shell_open_path>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::shell_ops
