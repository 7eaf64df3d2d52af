// A restart after an update: the updater asks for it, the ordinary exit runs
// (windows saved, libraries released, crash watch ended), and the end of `run`
// starts the installed program in this process's place with the same arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace paperloom_lib {

void request_restart(std::filesystem::path program);
std::optional<std::filesystem::path> take_restart();
// Replaces this process with `program`, given `args` (without the program's
// own name). Returns only when that fails.
void exec_restart(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace paperloom_lib
