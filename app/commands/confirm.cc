#include "app/commands/confirm.h"

#include "app/shell/host.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands {

namespace {

// The question names paths and addresses a page gave: shown as they are, but
// with no character that could make the line read otherwise (a line break, a
// control, a change of writing direction), each shown as U+FFFD.
std::string shown_plainly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = paperloom_core::text::utf8_sequence_at(text, i);
    const char32_t c = seq.length == 0 ? U'\uFFFD' : seq.code_point;
    i += seq.length == 0 ? 1 : seq.length;
    const bool hidden = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
                        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    paperloom_core::text::append_utf8(out, hidden ? U'\uFFFD' : c);
  }
  return out;
}

}  // namespace

Result<bool> confirm_in_window(const CommandContext& ctx, std::string title, std::string question, std::string accept) {
  if (ctx.host == nullptr) return false;
  shell::ConfirmRequest request;
  request.window_label = ctx.window_label;
  request.title = std::move(title);
  request.question = shown_plainly(question);
  request.accept_label = std::move(accept);
  return ctx.host->dialogs().confirm(request);
}

}  // namespace paperloom_lib::commands
