// share_save_copy, share_email, share_print, share_native, share_reveal and
// incoming_share_take_pending: the share menu's local actions (app/share/share.h).
#include "app/share/share.h"

#include <array>

#include "app/commands/args.h"
#include "app/shell/desktop_open.h"

namespace paperloom_lib::commands::share {

// The wrapper stands for the outer level of the arguments: the page sends {"request": {...}}, and
// the inner object is the EmailRequest. PrintArgs and NativeArgs work the same way.
struct EmailArgs {
  EmailRequest request;
};
struct PrintArgs {
  PrintRequest request;
};
struct NativeArgs {
  ShareRequest request;
};
// No `request` level here: `path` stands directly in the arguments.
struct RevealArgs {
  std::string path;
};
// Gives the pending list its element type, although the list is always empty here.
struct IncomingShareDto {
  std::string kind;
};

}  // namespace paperloom_lib::commands::share

namespace paperloom_core::json {
// Ties the values of the enum to their names in JSON. A specialization has to be declared before
// its first use, so it stands ahead of the records, of which EmailShareReply has a `backend`
// field.
template <>
struct Variants<paperloom_lib::commands::share::EmailBackend> {
  static constexpr std::string_view name = "EmailBackend";
  using E = paperloom_lib::commands::share::EmailBackend;
  // The size must match the entries: with a larger one the rest would be filled with empty names,
  // and with a smaller one the code would not compile.
  static constexpr std::array<std::pair<std::string_view, E>, 3> values{
      {{"sheet", E::Sheet}, {"email", E::Email}, {"mailto", E::Mailto}}};
};
}  // namespace paperloom_core::json

PL_ARGS_RECORD(paperloom_lib::commands::share::CopyArgs, field("source", &T::source),
               field("destination", &T::destination));
PL_ARGS_RECORD(paperloom_lib::commands::share::ShareAnchor, field("x", &T::x), field("y", &T::y),
               field("width", &T::width), field("height", &T::height));
PL_ARGS_RECORD(paperloom_lib::commands::share::EmailRequest, field("to", &T::to), field("subject", &T::subject),
               field("body", &T::body), field("attachments", &T::attachments));
// An answer record goes out to the page, whereas the argument records come in. The page sees
// `fileCount` for the member file_count.
PL_ANSWER_RECORD(paperloom_lib::commands::share::EmailShareReply, field("ok", &T::ok), field("backend", &T::backend),
                 field("fileCount", &T::file_count));
PL_ARGS_RECORD(paperloom_lib::commands::share::PrintRequest, field("path", &T::path), field("title", &T::title),
               field("anchor", &T::anchor));
PL_ARGS_RECORD(paperloom_lib::commands::share::ShareRequest, field("files", &T::files), field("text", &T::text),
               field("url", &T::url), field("title", &T::title), field("anchor", &T::anchor));
PL_ARGS_RECORD(paperloom_lib::commands::share::EmailArgs, field("request", &T::request));
PL_ARGS_RECORD(paperloom_lib::commands::share::PrintArgs, field("request", &T::request));
PL_ARGS_RECORD(paperloom_lib::commands::share::NativeArgs, field("request", &T::request));
PL_ARGS_RECORD(paperloom_lib::commands::share::RevealArgs, field("path", &T::path));
PL_ANSWER_RECORD(paperloom_lib::commands::share::IncomingShareDto, field("kind", &T::kind));

namespace paperloom_lib::commands::share {
namespace {

// Takes CopyArgs without a wrapper, so `source` and `destination` stand at the top level of the
// arguments.
Result<std::nullptr_t> share_save_copy(CommandContext&, const CopyArgs& a) { return save_copy(a); }

Result<EmailShareReply> share_email(CommandContext& ctx, const EmailArgs& in) {
  // The opening of a link is passed in as a function, so email needs no host of its own. The
  // lambda holds `ctx` by reference and must therefore not be kept after this call.
  return email(in.request, [&](const std::string& link) { return shell_ops::shell_open_external(ctx.host, link); });
}

// Printing and revealing are given the host from the context; save_copy and native do without it.
Result<std::nullptr_t> share_print(CommandContext& ctx, const PrintArgs& in) { return print(ctx.host, in.request); }

Result<std::nullptr_t> share_native(CommandContext&, const NativeArgs& in) { return native(in.request); }

Result<std::nullptr_t> share_reveal(CommandContext& ctx, const RevealArgs& a) { return reveal(ctx.host, a.path); }

// Other programs hand no shares in on this platform.
Result<std::vector<IncomingShareDto>> take_pending(CommandContext&, const NoArgs&) {
  // An empty list and not an error, so the page can ask in the same way whatever the platform.
  return std::vector<IncomingShareDto>{};
}

}  // namespace

std::span<const CommandSpec> table() {
  // The names are what the page calls and need not match the functions: take_pending is reached as
  // incoming_share_take_pending. The array is static because the span returned below only points
  // into it.
  static const CommandSpec t[] = {
      {"incoming_share_take_pending", Mode::Async, command<&take_pending>},
      {"share_email", Mode::Async, command<&share_email>},
      {"share_native", Mode::Async, command<&share_native>},
      {"share_print", Mode::Async, command<&share_print>},
      {"share_reveal", Mode::Async, command<&share_reveal>},
      {"share_save_copy", Mode::Async, command<&share_save_copy>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::share
