// A console reporter that also keeps each benchmark's adjusted real time, so a
// program can print the ratios its summary line asks for.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <map>
#include <string>
#include <vector>

namespace paperloom_bench {

class Collect : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a pipe or a file gets plain lines.
  Collect() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the first benchmark whose name starts with `prefix` (0 if none ran).
  double get(const std::string& prefix) const {
    for (const auto& [k, v] : seconds) {
      if (k.rfind(prefix, 0) == 0) return v;
    }
    return 0;
  }
  std::map<std::string, double> seconds;
};

}  // namespace paperloom_bench
