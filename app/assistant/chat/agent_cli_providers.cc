// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The agent command-line tools' providers join the turn's provider table here.
#include "app/assistant/chat/cli_providers.h"
#include "app/assistant/chat/on_device.h"
#include "app/assistant/chat/turn.h"
#include "app/process/config.h"

#include <mutex>

namespace paperloom_lib::commands::ai_chat {

namespace {

template <CliStatus (*Run)(const EmitFn&, const ChatStartArgs&, const std::atomic<bool>&)>
ChatOutcome agent_provider(const TurnIo& io) {
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& cancel = io.cancel ? *io.cancel : never;
  static std::once_flag version_once;
  if (io.app.config != nullptr) std::call_once(version_once, [&] { cli_settings().app_version = io.app.config->version; });
  return Run([&io](ChatEvent e) { io.emit(std::move(e)); }, io.args, cancel);
}

constexpr ProviderEntry kAgentProviders[] = {
    {"claude-code-cli", agent_provider<&run_claude_code_cli>},
    {"codex-cli", agent_provider<&run_codex_cli>},
    {"cursor-agent", agent_provider<&run_cursor_cli>},
    {"opencode", agent_provider<&run_opencode_cli>},
    {"openclaw", agent_provider<&run_openclaw_cli>},
    // The helper ships only on another platform; a path in the settings reaches one here.
    {"apple-foundation", &run_apple_fm},
};

}  // namespace

std::span<const ProviderEntry> agent_cli_providers() { return kAgentProviders; }

}  // namespace paperloom_lib::commands::ai_chat
