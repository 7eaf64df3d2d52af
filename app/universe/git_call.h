// The git calls of a library root's own upkeep (repository nodes): git run in
// the root through the program's one git runner, with a time limit and no
// terminal prompt. Exit codes are outcomes; only a git that cannot start, be
// waited for or finish in time is a failure (its text, as a message).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/git_cli/run.h"
#include "core/error.h"

namespace paperloom_lib::universe {

paperloom_core::Result<git_cli::RawOutput> run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                                                   std::chrono::milliseconds limit);

}  // namespace paperloom_lib::universe
