/*
 * Reads a channel's id from its text marker and sends numbered JSON messages on it through the
 * desktop host. send() and end() draw from one counter, so the closing message takes the next
 * number in the same sequence.
 */
#include "app/ipc/channel.h"

#include <charconv>

#include "app/shell/host.h"

namespace paperloom_lib {

using paperloom_core::Error;

std::optional<std::uint64_t> Channel::parse_marker(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first non-digit: "__CHANNEL__:12x" yields 12 but leaves ptr short of
  // the end, so it is refused. An overflow sets ec.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}


paperloom_core::Status Channel::send(const Json& message) {
  // Checked before fetch_add, so a failed call uses up no number.
  if (!host_) return std::unexpected(Error::msg("no desktop shell in this process"));
  return host_->send_channel(webview_, id_, next_->fetch_add(1), message, false);
}

paperloom_core::Status Channel::end(const Json& message) {
  if (!host_) return std::unexpected(Error::msg("no desktop shell in this process"));
  return host_->send_channel(webview_, id_, next_->fetch_add(1), message, true);
}

}  // namespace paperloom_lib

namespace paperloom_core::json {

ReadResult<paperloom_lib::ChannelArg> ValueReader<paperloom_lib::ChannelArg>::read(const Json& v, const Ctx& ctx) {
  auto text = ValueReader<std::string>::read(v, ctx);
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = paperloom_lib::Channel::parse_marker(*text);
  if (!id) return std::unexpected(ctx.error("invalid value: expected a channel"));
  return paperloom_lib::ChannelArg{*id};
}

}  // namespace paperloom_core::json
