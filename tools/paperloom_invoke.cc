// paperloom-invoke NAME [ARGS_JSON]: runs one IPC command with JSON arguments and
// prints its compact JSON answer (exit 0) or its error text on standard error (exit 1).
#include <cstdio>
#include <string>

#include "app/commands/command.h"
#include "core/json/read.h"

using namespace paperloom_lib::commands;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: paperloom-invoke NAME [ARGS_JSON]\n");
    return 2;
  }
  std::string name = argv[1];
  auto args = paperloom_core::json::parse_value(argc == 3 ? argv[2] : "{}");
  if (!args) {
    std::fprintf(stderr, "invalid arguments JSON: %s\n", args.error().display().c_str());
    return 1;
  }
  const CommandSpec* spec = find_command(name);
  if (!spec) {
    std::fprintf(stderr, "unknown command %s\n", name.c_str());
    return 1;
  }
  CommandContext ctx;
  ctx.paths = paperloom_lib::AppPaths::from_environment();
  ctx.events = paperloom_core::events::null_sink();
  auto r = spec->fn(ctx, *args);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", paperloom_core::json::dump_compact(*r).c_str());
  return 0;
}
