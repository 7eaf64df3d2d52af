// paperloom-invoke NAME [ARGS_JSON]: runs one IPC command through the same guard
// and dispatcher as the web views (as the window "main"), against the per-user
// folders that HOME and the XDG variables choose, and without a display. Prints
// the compact JSON answer (exit 0) or the error text on standard error (exit 1).
// The library a call names by its root ("rootPath", "root") counts as chosen:
// kept when the call opens it, else for this run.
// Standard output carries the answer alone, so a script can read it whole; log
// lines go to standard error.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "app/mcp/server.h"
#include "app/openreview/account.h"
#include "app/process/config.h"
#include "app/process/lifecycle.h"
#include "app/ipc/dispatcher.h"
#include "app/ipc/library_gate.h"
#include "app/state.h"
#include "core/fs/chosen_roots.h"
#include "core/json/read.h"
#include "core/runtime.h"

using paperloom_core::json::Json;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: paperloom-invoke NAME [ARGS_JSON]\n");
    return 2;
  }
  const std::string name = argv[1];
  {
    auto logger = spdlog::stderr_color_mt("paperloom-invoke");
    logger->set_level(spdlog::get_level());
    spdlog::set_default_logger(std::move(logger));
  }
  auto args = paperloom_core::json::parse_value(argc == 3 ? argv[2] : "{}");
  if (!args) {
    std::fprintf(stderr, "invalid arguments JSON: %s\n", args.error().display().c_str());
    return 1;
  }
  // A root named on this command line is the developer's own choice, made at
  // their terminal with every right this tool has (no page can start this
  // tool or pass it arguments): it counts as a library they chose. Opening it
  // (`universe_lock_acquire`, `workspace_subscribe`) is the act of choosing it in
  // the picker, so once it opened the choice is kept, as a folder dialog's
  // pick is; any other command that names a root counts it for this run only.
  // Only the arguments that name a library's root count ("rootPath", and "root"
  // of the share commands), at the top or inside "args".
  std::vector<std::string> named;
  if (args->is_object()) {
    auto take = [&named](const Json& record) {
      for (const char* key : {"rootPath", "root"}) {
        if (auto it = record.find(key); it != record.end() && it->is_string()) named.push_back(it->get<std::string>());
      }
    };
    take(*args);
    if (auto inner = args->find("args"); inner != args->end() && inner->is_object()) take(*inner);
  }
  for (const auto& root : named) paperloom_core::files::choose_root_for_run(root);
  static paperloom_lib::AppState state;
  state.mcp = std::make_shared<paperloom_lib::commands::mcp_server::McpServer>();
  static const paperloom_lib::AppConfig config = paperloom_lib::build_context();
  paperloom_lib::Dispatch dispatch;
  dispatch.app.state = &state;
  dispatch.app.config = &config;
  dispatch.app.paths = paperloom_lib::AppPaths::from_environment(config.identifier);
  dispatch.events = paperloom_core::events::null_sink();
  // As at the application's start: a stored OpenReview session is used.
  paperloom_lib::commands::openreview_account::install(dispatch.events);

  std::promise<std::pair<bool, Json>> answered;
  auto result = answered.get_future();
  paperloom_lib::shell::IncomingCall call;
  call.webview_label = "main";
  call.window_label = "main";
  call.command = name;
  call.args = std::make_shared<const Json>(std::move(*args));
  call.trusted_origin = true;
  call.answer = [&answered](bool ok, Json value) { answered.set_value({ok, std::move(value)}); };
  if (!paperloom_lib::ipc_guard::only_app_webviews(std::move(call), dispatch)) {
    std::fprintf(stderr, "Command %s not found\n", name.c_str());
    return 1;
  }
  auto [ok, value] = result.get();
  if (ok && paperloom_lib::ipc::library_gate::opens_library(name)) {
    for (const auto& root : named) paperloom_core::files::choose_root(root);
  }
  // The program ends as the application does: the background work a command
  // started (a library's README upkeep) stops before the pools it runs on, a
  // changed workspace state is written rather than lost with its delayed save,
  // and the library locks taken go.
  paperloom_lib::release_universes_for_exit();
  paperloom_core::runtime::shutdown();
  if (!ok) {
    std::fprintf(stderr, "%s\n", value.is_string() ? value.get<std::string>().c_str()
                                                   : paperloom_core::json::dump_compact(value).c_str());
    return 1;
  }
  std::printf("%s\n", paperloom_core::json::dump_compact(value).c_str());
  return 0;
}
