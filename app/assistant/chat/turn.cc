// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/turn.h"

#include <vector>

#include "app/assistant/chat/providers.h"
#include "app/ipc/channel.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::ai_chat {

namespace {

// The hosted services and the local Ollama server.
constexpr ProviderEntry kServiceProviders[] = {
    {"ollama", &run_ollama},
    {"openai", &run_openai_compat},
    {"openrouter", &run_openai_compat},
    {"anthropic", &run_anthropic},
};
std::span<const ProviderEntry> service_providers() { return kServiceProviders; }

// `mu` guards `entries`. Ids are not kept unique: a lookup takes the first match, and removal by
// id takes out every entry with that id.
struct StandIns {
  std::mutex mu;
  std::vector<std::pair<std::string, Provider>> entries;
};
StandIns& stand_ins() {
  static StandIns s;
  return s;
}

// True for a key that is absent, empty or made up of ASCII white space: "\t" is blank, " k" is
// not.
bool blank(const std::optional<std::string>& key) {
  if (!key) return true;
  for (char c : *key) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The check each hosted service's provider has before any other work.
std::optional<ChatError> key_refusal(const ChatStartArgs& args) {
  if (args.provider == "anthropic" && blank(args.api_key)) return ChatError::msg("API key required for anthropic");
  if ((args.provider == "openai" || args.provider == "openrouter") && blank(args.api_key)) {
    return ChatError::msg("API key required for " + args.provider);
  }
  // Other ids pass without a key, unknown ones too; those are refused later, when the lookup finds
  // nothing.
  return std::nullopt;
}

}  // namespace

Provider find_provider(std::string_view id) {
  for (const auto& p : service_providers()) {
    if (p.id == id) return p.run;
  }
  for (const auto& p : agent_cli_providers()) {
    if (p.id == id) return p.run;
  }
  auto& s = stand_ins();
  std::lock_guard lock(s.mu);
  for (const auto& [name, run] : s.entries) {
    if (name == id) return run;
  }
  return nullptr;
}

ScopedProvider::ScopedProvider(std::string id, Provider run) : id_(std::move(id)) {
  auto& s = stand_ins();
  std::lock_guard lock(s.mu);
  // Uses `id_` because the parameter `id` has already been moved from.
  s.entries.emplace_back(id_, run);
}

ScopedProvider::~ScopedProvider() {
  auto& s = stand_ins();
  std::lock_guard lock(s.mu);
  std::erase_if(s.entries, [&](const auto& e) { return e.first == id_; });
}

void StreamCancels::insert(const std::string& stream_id, CancelFlag flag) {
  std::lock_guard lock(mu_);
  flags_.insert_or_assign(stream_id, std::move(flag));
}

void StreamCancels::remove(const std::string& stream_id) {
  std::lock_guard lock(mu_);
  flags_.erase(stream_id);
}

bool StreamCancels::cancel(const std::string& stream_id) {
  CancelFlag flag;
  {
    std::lock_guard lock(mu_);
    auto it = flags_.find(stream_id);
    if (it == flags_.end()) return false;
    // Copying the shared pointer under the lock keeps the flag alive if the turn unregisters
    // before the store below.
    flag = it->second;
  }
  flag->store(true);
  return true;
}

bool StreamCancels::contains(const std::string& stream_id) const {
  std::lock_guard lock(mu_);
  return flags_.contains(stream_id);
}

StreamCancels& stream_cancels() {
  static StreamCancels registry;
  return registry;
}

void run_turn(CommandContext& app, const ChatStartArgs& args, Channel& channel) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::string stream_id = args.stream_id;
  // Registered before any other work, so a cancel can find the turn from here on.
  stream_cancels().insert(stream_id, cancel);

  ChatOutcome outcome;
  if (auto refused = key_refusal(args)) {
    outcome = std::unexpected(std::move(*refused));
  } else if (Provider run = find_provider(args.provider)) {
    // Holds references to this call's arguments and locals, so a provider must not keep it after
    // returning.
    const TurnIo io{channel, args, cancel, app};
    try {
      outcome = run(io);
    } catch (const std::exception& e) {
      // A provider must not end a turn without its final event.
      outcome = std::unexpected(ChatError::msg(paperloom_core::text::to_valid_utf8(e.what())));
    }
  } else {
    outcome = std::unexpected(ChatError::msg("Unknown provider: " + args.provider));
  }

  // Comes before the final event: once the page sees the turn end, its id is free, and a new turn
  // under that id cannot lose its entry to this removal.
  stream_cancels().remove(stream_id);
  if (outcome) {
    emit_event(channel, ChatEvent::Done{});
  } else {
    emit_event(channel, ChatEvent::Error{outcome.error().message, outcome.error().status, outcome.error().body});
  }
}

}  // namespace paperloom_lib::commands::ai_chat
