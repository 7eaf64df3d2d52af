// A per-call channel: the page passes "__CHANNEL__:<id>" as an argument and the
// command sends it messages, numbered so the page delivers them in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/command.h"

namespace paperloom_lib {

using paperloom_core::Result;
using paperloom_core::json::Json;

// A channel argument of a command's record, read from its marker text.
struct ChannelArg {
  std::uint64_t id = 0;
};

class Channel {
 public:
  // The channel of the calling web view that the argument names.
  static Channel open(const commands::CommandContext& ctx, ChannelArg arg) {
    return Channel(ctx.host, ctx.webview_label, arg.id);
  }
  // Parses the marker text; nothing when it is not one.
  static std::optional<std::uint64_t> parse_marker(std::string_view text);

  std::uint64_t id() const { return id_; }
  // Fails when the web view is gone; callers usually ignore that.
  paperloom_core::Status send(const Json& message);
  // The final message; the page unregisters the channel after it.
  paperloom_core::Status end(const Json& message = Json());

 private:
  Channel(shell::ShellHost* host, std::string webview, std::uint64_t id)
      : host_(host), webview_(std::move(webview)), id_(id), next_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  shell::ShellHost* host_;
  std::string webview_;
  std::uint64_t id_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_;  // copies share the numbering
};

}  // namespace paperloom_lib

// A text that is no marker is "invalid value: expected a channel".
template <>
struct paperloom_core::json::ValueReader<paperloom_lib::ChannelArg> {
  static ReadResult<paperloom_lib::ChannelArg> read(const Json& v, const Ctx& ctx);
  static std::string expected() { return "a string"; }
  static Json shape() { return Json{{"type", "channel"}}; }  // a marker text made by the page's channel
};
