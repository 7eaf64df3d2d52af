// The git calls of a library root's own upkeep (repository nodes): git run in
// the root through the program's one git runner, with a time limit and no
// terminal prompt. Exit codes are outcomes; only a git that cannot start, be
// waited for or finish in time is a failure (its text).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/git_cli/run.h"

namespace paperloom_lib::universe {

std::expected<git_cli::RawOutput, std::string> run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                                                       std::chrono::milliseconds limit);

}  // namespace paperloom_lib::universe
