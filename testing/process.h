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

// For its scope, takes from every thread of this process the powers by which
// root passes over file permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
// CAP_FOWNER), so that a test run as root (as CI runs) meets a file's
// permission bits as an ordinary owner does; the powers come back at its end.
// Commands run their work on pool threads, hence every thread, not only the
// caller's: each one is asked by a signal to drop them from its own set.
class WithoutFilePowers {
 public:
  WithoutFilePowers();
  ~WithoutFilePowers();
  WithoutFilePowers(const WithoutFilePowers&) = delete;
  WithoutFilePowers& operator=(const WithoutFilePowers&) = delete;
  // Empty when every thread that was asked gave the powers up; else what went wrong.
  const std::string& problem() const { return problem_; }
  // The threads that block the signal and so keep their powers (a toolkit's
  // helper threads may), for the message of a check that then fails.
  const std::string& kept() const { return kept_; }

 private:
  std::string problem_, kept_;
};

}  // namespace paperloom_testing
