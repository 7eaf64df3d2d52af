/*
 * Holds at most one pending restart program behind a mutex, and replaces the process image on
 * demand.
 */
#include "app/process/restart.h"

#include <unistd.h>

#include <mutex>

namespace paperloom_lib {

namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_program;
}  // namespace

void request_restart(std::filesystem::path program) {
  std::lock_guard lock(g_mutex);
  g_program = std::move(program);
}

std::optional<std::filesystem::path> take_restart() {
  std::lock_guard lock(g_mutex);
  auto out = std::move(g_program);
  // A moved-from optional still holds a value, so without the reset a second take would return a
  // hollow path.
  g_program.reset();
  return out;
}

void exec_restart(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.push_back(program.string());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `all`, which must not grow from here on.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

}  // namespace paperloom_lib
