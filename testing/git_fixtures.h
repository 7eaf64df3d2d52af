// A private git world for a test: a temporary HOME with its own global
// configuration (GIT_CONFIG_GLOBAL), no system configuration, and helpers that
// run the real git to make repositories, commits and bare remotes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_testing {

class GitSandbox {
 public:
  GitSandbox();
  ~GitSandbox();
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path global_config() const { return home() / ".gitconfig"; }
  fs::path operator/(const fs::path& p) const { return root() / p; }

  // `git -C dir args...`; fails the test when git fails unless `may_fail`.
  ProcessResult git(const fs::path& dir, const std::vector<std::string>& args, bool may_fail = false) const;
  // A working repository on branch main with one commit of README.md.
  fs::path make_repo(const std::string& name) const;
  // A bare repository holding the commits of `source` (when given) on main.
  fs::path make_bare(const std::string& name, const std::optional<fs::path>& source = std::nullopt) const;
  // Writes `file` in `repo` and commits it; answers the new commit's id.
  std::string commit_file(const fs::path& repo, const std::string& file, const std::string& content,
                          const std::string& message = "change") const;

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  void set_env(const std::string& name, const std::optional<std::string>& value);
};

}  // namespace paperloom_testing
