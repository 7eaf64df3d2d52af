/*
 * Gives a test real git repositories, set apart from the user's own git configuration. The
 * constructor writes a global configuration and points the process environment at it before any
 * git command runs, and the destructor restores the environment. The environment belongs to the
 * whole process, so sandboxes that overlap must end in reverse order of their creation.
 */
#include "testing/git_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace paperloom_testing {

GitSandbox::GitSandbox() {
  fs::create_directories(home());
  write_file(global_config(),
             "[user]\n\tname = Test User\n\temail = test@example.invalid\n"
             "[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n");
  set_env("HOME", home().string());
  set_env("GIT_CONFIG_GLOBAL", global_config().string());
  set_env("GIT_CONFIG_NOSYSTEM", "1");
  // Without a count, git ignores configuration passed in environment variables, which would
  // override the file above.
  set_env("GIT_CONFIG_COUNT", std::nullopt);
  set_env("XDG_CONFIG_HOME", (home() / ".config").string());
}

GitSandbox::~GitSandbox() {
  // Going backwards leaves a name that was set twice with its oldest value.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void GitSandbox::set_env(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // The old value is copied because the setenv below may invalidate the pointer from getenv.
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ProcessResult GitSandbox::git(const fs::path& dir, const std::vector<std::string>& args, bool may_fail) const {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, {}, std::chrono::seconds(60));
  if (!may_fail) {
    // EXPECT records the failure and goes on, so the caller still gets the result.
    EXPECT_EQ(r.exit_code, 0) << "git " << testing::PrintToString(args) << " in " << dir << ": " << r.err;
  }
  return r;
}

fs::path GitSandbox::make_repo(const std::string& name) const {
  const fs::path repo = root() / name;
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  commit_file(repo, "README.md", "# " + name + "\n", "first");
  return repo;
}

fs::path GitSandbox::make_bare(const std::string& name, const std::optional<fs::path>& source) const {
  const fs::path bare = root() / name;
  fs::create_directories(bare);
  git(bare, {"init", "-q", "--bare", "-b", "main"});
  // The push goes to a path, so the source needs a main branch but no configured remote.
  if (source) git(*source, {"push", "-q", bare.string(), "main:main"});
  return bare;
}

std::string GitSandbox::commit_file(const fs::path& repo, const std::string& file, const std::string& content,
                                    const std::string& message) const {
  write_file(repo / file, content);
  git(repo, {"add", "--", file});
  // Content equal to the last commit leaves nothing to commit, which fails the test here.
  git(repo, {"commit", "-q", "-m", message});
  auto r = git(repo, {"rev-parse", "HEAD"});
  std::string id = r.out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

}  // namespace paperloom_testing
