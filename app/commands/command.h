// IPC commands: each is one function from the call's JSON arguments to a JSON
// answer. A family file `app/commands/<family>.cc` lists its commands in
//
//   namespace paperloom_lib::commands::<family> {
//   std::span<const CommandSpec> table() { static const CommandSpec t[] = {...}; return t; }
//   }
//
// and the build collects every family into the one command table (any .cc file
// directly in app/commands that defines `std::span<const CommandSpec> table()`).
// Entries are made with `command<&fn>` (app/commands/args.h) from a function of
// the call's argument record, so the table knows every command's arguments and
// answer; the build prints them as the command manifest.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/paths.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json/read.h"

namespace paperloom_lib::shell {
class ShellHost;  // the desktop layer; absent when there is no display (paperloom-invoke)
}
namespace paperloom_lib {
struct AppState;
struct AppConfig;
}

namespace paperloom_lib::commands {

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;
using paperloom_core::json::Json;

// What the shell supplies to every call; never read from the payload.
struct CommandContext {
  std::string_view command;                 // the name called, for the argument errors
  std::string window_label = "main";        // the calling window
  std::string webview_label = "main";       // the calling web view
  paperloom_core::events::SinkPtr events;   // the application's event sink
  shell::ShellHost* host = nullptr;         // null without a desktop
  AppPaths paths;
  AppState* state = nullptr;                // the shared state objects
  const AppConfig* config = nullptr;        // the compiled configuration
  // The call's raw byte body and its headers, for the commands that take bytes
  // instead of JSON (null for a JSON call). A command answers raw bytes by
  // returning Json::binary(...); the page receives them as a Uint8Array.
  const std::string* raw_body = nullptr;
  const std::map<std::string, std::string>* headers = nullptr;
  // The call's place in the order the calls reached the program (a later call
  // has a larger one), stamped when it arrives, before it waits for a worker:
  // the workers may start calls in another order. 0 for a call made directly.
  std::uint64_t arrival = 0;
};

// The next place in the order of arrival (see CommandContext::arrival).
std::uint64_t next_arrival();

// Sync commands run at once on the thread that received the call (the toolkit's
// main thread in the application); Async and Blocking ones on the blocking pool,
// which grows while its threads are busy, so a command that waits (a keychain
// prompt, a chat turn, a sign-in) never delays a quick one. Blocking marks the
// commands that wait for a person (a file dialog) for as long as they take.
enum class Mode { Sync, Async, Blocking };

using CommandFn = Result<Json> (*)(CommandContext&, const Json& args);

// A command's description for the manifest: {"args": <shape>, "answer": <shape>}
// in the form of core/json/shape.h.
using ShapeFn = Json (*)();

// What a table entry runs: the function and, when it is made from records, their shapes.
struct Handler {
  CommandFn fn = nullptr;
  ShapeFn shape = nullptr;
  constexpr Handler(CommandFn f, ShapeFn s = nullptr) : fn(f), shape(s) {}  // NOLINT: plain functions convert
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  CommandFn fn;
  ShapeFn shape = nullptr;

  constexpr CommandSpec(std::string_view n, Mode m, Handler h) : name(n), mode(m), fn(h.fn), shape(h.shape) {}

  // Runs the command with `ctx.command` set to its name.
  Result<Json> call(CommandContext& ctx, const Json& args) const {
    ctx.command = name;
    return fn(ctx, args);
  }
};

// The names that more than one entry of a table sorted by name carries (the build
// refuses such a table: a call would only ever reach one of them).
inline std::vector<std::string_view> repeated_names(std::span<const CommandSpec> sorted) {
  std::vector<std::string_view> out;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].name == sorted[i - 1].name && (out.empty() || out.back() != sorted[i].name)) out.push_back(sorted[i].name);
  }
  return out;
}

// The one table, made of every family's list when the program is built, in name order.
const std::vector<CommandSpec>& all_commands();
const CommandSpec* find_command(std::string_view name);

}  // namespace paperloom_lib::commands
