// Runs an outside program for a test (secret-tool, gio, python3, ...) with an
// argument vector, optional standard input and a time limit, and collects what it
// printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace paperloom_testing {

struct ProcessResult {
  int exit_code = -1;  // -1: did not exit normally (killed at the time limit, or could not start)
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace paperloom_testing
