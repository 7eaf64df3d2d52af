// The git calls of a library root's own upkeep: git run in a folder with an
// argument vector and a time limit, in a process group of its own, with no
// terminal prompt. Exit codes are outcomes; only a git that cannot start, be
// waited for or finish in time is a failure.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace paperloom_lib::universe {

struct GitOutput {
  int status = -1;
  std::string out;  // bytes as git wrote them
  std::string err;
};

std::expected<GitOutput, std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit);

}  // namespace paperloom_lib::universe
