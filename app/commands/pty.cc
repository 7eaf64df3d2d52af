// pty_create, pty_write, pty_resize, pty_attach, pty_kill, pty_key_focus: the
// terminal panes' pseudo-terminals (app/pty/pty.h).
#include "app/pty/pty.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::pty {
namespace {

// The options sit one level down, so the front end sends {"opts": {...}}.
struct CreateArgs {
  PtyCreateOpts opts;
};
struct WriteArgs {
  std::uint64_t id = 0;
  std::string data;
};
// Both sizes are 16-bit, so neither can exceed 65535.
struct ResizeArgs {
  std::uint64_t id = 0;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};
struct IdArgs {
  std::uint64_t id = 0;
};
struct FocusArgs {
  bool focused = false;
};

}  // namespace
}  // namespace paperloom_lib::commands::pty

// The options record comes before CreateArgs, which contains it, and all the records come before
// table(), where the command templates need them.
PL_ARGS_RECORD(paperloom_lib::commands::pty::PtyCreateOpts, field("shell", &T::shell), field("args", &T::args),
               field("cwd", &T::cwd), field("cols", &T::cols), field("rows", &T::rows), field("env", &T::env));
PL_ARGS_RECORD(paperloom_lib::commands::pty::CreateArgs, field("opts", &T::opts));
PL_ARGS_RECORD(paperloom_lib::commands::pty::WriteArgs, field("id", &T::id), field("data", &T::data));
PL_ARGS_RECORD(paperloom_lib::commands::pty::ResizeArgs, field("id", &T::id), field("cols", &T::cols),
               field("rows", &T::rows));
PL_ARGS_RECORD(paperloom_lib::commands::pty::IdArgs, field("id", &T::id));
// This record goes the other way from its neighbours: it turns an answer into JSON.
PL_ANSWER_RECORD(paperloom_lib::commands::pty::AttachAnswer, field("data", &T::data), field("seq", &T::seq));
PL_ARGS_RECORD(paperloom_lib::commands::pty::FocusArgs, field("focused", &T::focused));

namespace paperloom_lib::commands::pty {
namespace {

// The id returned is the handle that write, resize, attach and kill take. The event sink is passed
// on at creation, as output is sent as events and not as an answer.
Result<std::uint64_t> pty_create(CommandContext& ctx, const CreateArgs& a) {
  auto id = create_terminal(a.opts, ctx.events);
  if (!id) return std::unexpected(Error::msg(id.error()));
  return *id;
}

Result<std::nullptr_t> pty_write(CommandContext&, const WriteArgs& a) {
  if (auto r = write_input(a.id, a.data); !r) return std::unexpected(Error::msg(r.error()));
  return nullptr;
}

// Nothing comes back from the resize, so the answer is null whatever the id.
Result<std::nullptr_t> pty_resize(CommandContext&, const ResizeArgs& a) {
  resize_terminal(a.id, a.cols, a.rows);
  return nullptr;
}

// The optional lets the command succeed without an answer record, which a caller must expect.
Result<std::optional<AttachAnswer>> pty_attach(CommandContext&, const IdArgs& a) { return attach_terminal(a.id); }

Result<std::nullptr_t> pty_kill(CommandContext&, const IdArgs& a) {
  kill_terminal(a.id);
  return nullptr;
}

// The window is taken from the context and not from the arguments, so a page reports focus only
// for its own window.
Result<std::nullptr_t> pty_key_focus(CommandContext& ctx, const FocusArgs& a) {
  set_key_focus(ctx.window_label, a.focused);
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  // pty_key_focus is the one Sync entry; it just records a flag for a window.
  static const CommandSpec t[] = {
      {"pty_attach", Mode::Async, command<&pty_attach>},
      {"pty_create", Mode::Async, command<&pty_create>},
      {"pty_key_focus", Mode::Sync, command<&pty_key_focus>},
      {"pty_kill", Mode::Async, command<&pty_kill>},
      {"pty_resize", Mode::Async, command<&pty_resize>},
      {"pty_write", Mode::Async, command<&pty_write>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::pty
