#include "app/ipc/channel.h"

#include <charconv>

#include "app/commands/args.h"
#include "app/shell/host.h"

namespace paperloom_lib {

using paperloom_core::Error;

std::optional<std::uint64_t> Channel::parse_marker(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

Result<Channel> Channel::from_arg(const commands::CommandContext& ctx, const Json& args, std::string_view command,
                                  std::string_view key) {
  auto text = commands::arg<std::string>(args, command, key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = parse_marker(*text);
  if (!id) return std::unexpected(commands::bad_arg(command, key, "invalid value: expected a channel"));
  return Channel(ctx.host, ctx.webview_label, *id);
}

paperloom_core::Status Channel::send(const Json& message) {
  if (!host_) return std::unexpected(Error::msg("no desktop shell in this process"));
  return host_->send_channel(webview_, id_, next_->fetch_add(1), message, false);
}

paperloom_core::Status Channel::end(const Json& message) {
  if (!host_) return std::unexpected(Error::msg("no desktop shell in this process"));
  return host_->send_channel(webview_, id_, next_->fetch_add(1), message, true);
}

}  // namespace paperloom_lib
