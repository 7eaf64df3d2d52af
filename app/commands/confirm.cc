#include "app/commands/confirm.h"

#include "app/shell/host.h"

namespace paperloom_lib::commands {

Result<bool> confirm_in_window(const CommandContext& ctx, std::string title, std::string question, std::string accept) {
  if (ctx.host == nullptr) return false;
  shell::ConfirmRequest request;
  request.window_label = ctx.window_label;
  request.title = std::move(title);
  request.question = std::move(question);
  request.accept_label = std::move(accept);
  return ctx.host->dialogs().confirm(request);
}

}  // namespace paperloom_lib::commands
