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

class Channel {
 public:
  // Reads the channel argument `key` of `command`.
  static Result<Channel> from_arg(const commands::CommandContext& ctx, const Json& args, std::string_view command,
                                  std::string_view key);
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
