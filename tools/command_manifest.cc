// paperloom-command-manifest OUT: writes the manifest of every IPC command of the
// table to OUT: for each command, in name order, its name, its mode ("sync" or
// "async"), the shape of its arguments and of its answer (core/json/shape.h; a
// command made from a plain JSON function takes and answers "json"). Fails, and
// writes nothing, when two entries share a name: the dispatcher would only ever
// reach one of them.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/commands/command.h"
#include "core/json/read.h"

using paperloom_core::json::Json;
namespace commands = paperloom_lib::commands;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: paperloom-command-manifest OUT\n");
    return 2;
  }
  const auto& table = commands::all_commands();
  const auto repeated = commands::repeated_names(table);
  for (auto name : repeated) {
    std::fprintf(stderr, "command `%.*s` is in the command table more than once\n", static_cast<int>(name.size()),
                 name.data());
  }
  if (!repeated.empty()) return 1;
  Json out = Json::array();
  for (const auto& c : table) {
    Json shape = c.shape ? c.shape() : Json{{"args", {{"type", "json"}}}, {"answer", {{"type", "json"}}}};
    out.push_back(Json{{"name", std::string(c.name)},
                       {"mode", c.mode == commands::Mode::Sync ? "sync" : "async"},
                       {"args", std::move(shape["args"])},
                       {"answer", std::move(shape["answer"])}});
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << Json{{"commands", std::move(out)}}.dump(2) << '\n';
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
