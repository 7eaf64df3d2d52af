#include "app/ipc/dispatcher.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include "app/ipc/library_gate.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/runtime.h"

namespace paperloom_lib {

using commands::CommandSpec;
using paperloom_core::json::Json;

namespace {

const CommandIndex& index() {
  static const CommandIndex idx(commands::all_commands());
  return idx;
}

// Runs the command and answers; nothing escapes.
void run_command(const CommandSpec& command, shell::IncomingCall& call, const Dispatch& d, std::uint64_t arrival) {
  commands::CommandContext ctx;
  ctx.arrival = arrival;
  ctx.window_label = call.window_label;
  ctx.webview_label = call.webview_label;
  ctx.events = d.events;
  ctx.host = d.app.host;
  ctx.paths = d.app.paths;
  ctx.state = d.app.state;
  ctx.config = d.app.config;
  ctx.raw_body = call.raw_body ? &*call.raw_body : nullptr;
  ctx.headers = call.raw_body ? &call.headers : nullptr;
  paperloom_core::Result<Json> r = std::unexpected(paperloom_core::Error::msg("command did not run"));
  try {
    if (auto refused = ipc::library_gate::check(command, *call.args)) {
      call.answer(false, Json(*refused));
      return;
    }
    r = command.call(ctx, *call.args);
  } catch (const std::exception& e) {
    r = std::unexpected(paperloom_core::Error::msg(e.what()));
  } catch (...) {
    r = std::unexpected(paperloom_core::Error::msg("command failed"));
  }
  if (!r) {
    call.answer(false, Json(r.error().display()));
    return;
  }
  call.answer(true, std::move(*r));
}

}  // namespace

CommandIndex::CommandIndex(std::span<const CommandSpec> table) {
  for (const auto& command : table) {
    if (command.name.size() >= by_length_.size()) by_length_.resize(command.name.size() + 1);
    by_length_[command.name.size()].push_back(&command);
  }
}

const CommandSpec* CommandIndex::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (const CommandSpec* command : by_length_[name.size()]) {
    if (command->name == name) return command;
  }
  return nullptr;
}

const CommandSpec* lookup_command(std::string_view name) { return index().find(name); }

namespace {

// A command that sat queued this long (every thread of the blocking pool, at its
// limit, busy with a long wait) says so in the log, so that a slow answer is told
// apart from a slow command.
constexpr std::chrono::milliseconds kLongQueueWait{500};

void note_queue_wait(const CommandSpec& command, std::chrono::steady_clock::time_point queued) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - queued);
  if (waited < kLongQueueWait) return;
  paperloom_core::log::warn("paperloom_lib::ipc", "command waited for a free worker",
                            {{"command", std::string(command.name)}, {"waited_ms", std::to_string(waited.count())}});
}

}  // namespace

void dispatch_command(const CommandSpec& command, shell::IncomingCall call, const Dispatch& dispatch) {
  const std::uint64_t arrival = commands::next_arrival();
  if (command.mode == commands::Mode::Sync) {
    run_command(command, call, dispatch, arrival);
    return;
  }
  // Commands are plain functions that may wait as long as an outside party takes
  // (a keychain prompt, a chat turn, a sign-in): they run on the blocking pool,
  // which grows while its threads are busy, never on the asynchronous runtime's
  // few threads, where one waiting command per thread would queue every other.
  auto answer = call.answer;
  const bool posted = paperloom_core::runtime::post_blocking(
      [command = &command, call = std::move(call), dispatch, arrival, queued = std::chrono::steady_clock::now()]() mutable {
        note_queue_wait(*command, queued);
        run_command(*command, call, dispatch, arrival);
      });
  if (!posted) answer(false, Json("the program is shutting down"));
}

bool command_dispatcher(shell::IncomingCall call, const Dispatch& dispatch) {
  const CommandSpec* command = lookup_command(call.command);
  if (!command) return false;
  dispatch_command(*command, std::move(call), dispatch);
  return true;
}

namespace ipc_guard {

namespace {
std::atomic<bool> logged{false};
}

bool label_allowed(std::string_view label) {
  if (label == "main" || label == "quick-entry") return true;
  if (label.size() < 6 || !label.starts_with("main-")) return false;
  for (char c : label.substr(5)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool only_app_webviews(shell::IncomingCall call, const Dispatch& dispatch) {
  if (label_allowed(call.webview_label) && call.trusted_origin) {
    return command_dispatcher(std::move(call), dispatch);
  }
  if (!logged.exchange(true)) {
    paperloom_core::log::warn("paperloom_lib::ipc_guard", "refused an app command from an embedded webview",
                              {{"webview", call.webview_label}, {"command", call.command}});
  }
  call.answer(false, Json(std::string(kRefusal)));
  return true;
}

}  // namespace ipc_guard

}  // namespace paperloom_lib
