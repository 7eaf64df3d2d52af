// The clipboard and paste commands: each reads its arguments and calls the
// clipboard and the paste into web views in app/webviews.
#include "app/commands/ai_paste.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/args.h"
#include "app/shell/host.h"
#include "app/webviews/child_views.h"
#include "core/fs/scope.h"

namespace paperloom_lib::commands::ai_paste {

namespace {

namespace views = ::paperloom_lib::webviews;

// Null when the command runs without a host, and also when the host has no clipboard. Callers pass
// it on unchecked; reading text through a null clipboard answers an "open clipboard: " error.
shell::Clipboard* clipboard_of(const CommandContext& ctx) { return ctx.host ? ctx.host->clipboard() : nullptr; }

// Turns a Status, which carries no value, into a command's answer: null for the page on success,
// the same error otherwise.
Result<std::nullptr_t> done(Status st) {
  if (!st) return std::unexpected(st.error());
  return nullptr;
}

struct TextArgs {
  std::string text;
};
// The page sends the image as a JSON array of byte values, not as text.
struct PngArgs {
  std::vector<std::uint8_t> bytes;
};
struct PathArgs {
  std::string path;
};
struct LabelArgs {
  std::string label;
};

Result<std::nullptr_t> clipboard_write_text(CommandContext& ctx, const TextArgs& a) {
  return done(views::write_text(clipboard_of(ctx), a.text));
}

Result<std::nullptr_t> clipboard_write_image_png(CommandContext& ctx, const PngArgs& a) {
  // The string serves as a byte buffer here; building it from iterators keeps zero bytes, which a
  // PNG contains.
  return done(views::write_png(clipboard_of(ctx), std::string(a.bytes.begin(), a.bytes.end())));
}

Result<std::nullptr_t> clipboard_write_file_url(CommandContext& ctx, const PathArgs& a) {
  // A file on the clipboard is pasted into other programs (and its bytes into
  // a page): only one the page may read itself.
  if (!a.path.empty()) PL_TRY(paperloom_core::files::guard_front_read(a.path));
  // An empty path skips the guard above so that this call can answer it with "path was empty". A
  // path the guard refuses has already returned, before the clipboard or the pending paste is
  // touched.
  return done(views::write_file_url(clipboard_of(ctx), a.path));
}

Result<std::optional<std::string>> clipboard_read_text(CommandContext& ctx, const NoArgs&) {
  return views::read_text(clipboard_of(ctx));
}

// Three outcomes stay apart: a clipboard error fails the call, a clipboard without an image
// answers null, and an image answers its bytes. They are copied into a byte vector so that the
// page gets an array of numbers, as PNG data is not valid UTF-8 text.
Result<std::optional<std::vector<std::uint8_t>>> clipboard_read_image_png(CommandContext& ctx, const NoArgs&) {
  auto png = views::read_png(clipboard_of(ctx));
  if (!png) return std::unexpected(png.error());
  if (!*png) return std::nullopt;
  return std::vector<std::uint8_t>((*png)->begin(), (*png)->end());
}

// Pastes into the web view that made the call, named by the context. A pending image or file is
// delivered by script; otherwise the engine does its own paste.
Result<std::nullptr_t> edit_paste(CommandContext& ctx, const NoArgs&) {
  return done(views::perform_paste(ctx.host, ctx.webview_label));
}

// Unlike edit_paste, the target is named by the page and may be another view than the caller.
Result<std::nullptr_t> webview_paste_to_label(CommandContext& ctx, const LabelArgs& a) {
  return done(views::paste_into_label(ctx.host, a.label));
}

// Answers the label of the view that was pasted into, so the page learns where the content went.
Result<std::optional<std::string>> webview_paste_to_active(CommandContext& ctx, const NoArgs&) {
  auto label = views::active_webview_label();
  // No active view is a normal answer, null, and not an error.
  if (!label) return std::optional<std::string>();
  if (auto r = views::paste_into_label(ctx.host, *label); !r) return std::unexpected(r.error());
  return label;
}

}  // namespace

}  // namespace paperloom_lib::commands::ai_paste

PL_ARGS_RECORD(paperloom_lib::commands::ai_paste::TextArgs, field("text", &T::text));
PL_ARGS_RECORD(paperloom_lib::commands::ai_paste::PngArgs, field("bytes", &T::bytes));
PL_ARGS_RECORD(paperloom_lib::commands::ai_paste::PathArgs, field("path", &T::path));
PL_ARGS_RECORD(paperloom_lib::commands::ai_paste::LabelArgs, field("label", &T::label));

namespace paperloom_lib::commands::ai_paste {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"clipboard_read_image_png", Mode::Async, command<&clipboard_read_image_png>},
      {"clipboard_read_text", Mode::Async, command<&clipboard_read_text>},
      {"clipboard_write_file_url", Mode::Async, command<&clipboard_write_file_url>},
      {"clipboard_write_image_png", Mode::Async, command<&clipboard_write_image_png>},
      {"clipboard_write_text", Mode::Async, command<&clipboard_write_text>},
      {"edit_paste", Mode::Async, command<&edit_paste>},
      // Both wait a moment for the composer to take the focus.
      {"webview_paste_to_active", Mode::Blocking, command<&webview_paste_to_active>},
      {"webview_paste_to_label", Mode::Blocking, command<&webview_paste_to_label>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::ai_paste
