// Namespace paperloom_lib::commands::git, the path its callers name; it lives in app/git/.
#include "core/fs/chosen_roots.h"
#include "app/git/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/git_fixtures.h"

namespace paperloom_lib::commands::git {
namespace {

using namespace std::chrono_literals;
using paperloom_testing::GitSandbox;
using paperloom_testing::read_file;
using paperloom_testing::write_file;
namespace fs = std::filesystem;

// Checks the git runner at two levels. Case tables feed the argument filter, the folder name
// derivation and the ownership parser without starting git, while the fixture tests run git in
// sandbox repositories and read the resulting record. The fixture tests build a real state first,
// such as an expired limit, a foreign owner or a dangling HEAD, and then compare the record or ask
// git itself what changed.
std::vector<std::string> v(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// A missing refusal means the arguments pass; otherwise the whole text must match. The subcommand
// is compared untrimmed, so " status" is refused, while an option is trimmed first: " -c " is
// reported as '-c'. Transport prefixes match in either case, as the EXT:: row shows.
TEST(GitExecArgs, PermitsOnlyListedSubcommandsAndRefusesOptionsThatRunProgramsOrWriteFiles) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refusal;
  };
  const std::string sub = "git_exec: subcommand '";
  const Case cases[] = {
      {{}, "git_exec: empty argument list"},
      {v({"checkout", "main"}), sub + "checkout' is not permitted"},
      {v({"fetch"}), sub + "fetch' is not permitted"},
      {v({" status"}), sub + " status' is not permitted"},
      {v({"st"}), sub + "st' is not permitted"},  // an alias never runs
      {v({"status", "--porcelain"}), std::nullopt},
      {v({"log", ""}), std::nullopt},
      {v({"log", "--oneline", "-n", "3"}), std::nullopt},
      {v({"diff", "--output-indicator-new=+"}), std::nullopt},
      {v({"push", " -c "}), "git_exec: option '-c' is not permitted"},
      {v({"push", "--upload-pack=x"}), "git_exec: option '--upload-pack=x' is not permitted"},
      {v({"push", "--exec-path"}), "git_exec: option '--exec-path' is not permitted"},
      {v({"pull", "EXT::sh -c touch% /tmp/x"}), "git_exec: ext::/fd:: transports are not permitted"},
      {v({"pull", "fd::3"}), "git_exec: ext::/fd:: transports are not permitted"},
      // What a deny-list of exact names let through.
      {v({"push", "--exec=touch /tmp/owned", "origin"}), "git_exec: option '--exec=touch /tmp/owned' is not permitted"},
      {v({"push", "--rec=touch /tmp/owned"}), "git_exec: option '--rec=touch /tmp/owned' is not permitted"},
      {v({"pull", "--up=touch /tmp/owned"}), "git_exec: option '--up=touch /tmp/owned' is not permitted"},
      {v({"log", "--output=/tmp/owned"}), "git_exec: option '--output=/tmp/owned' is not permitted"},
      {v({"diff", "--out=/tmp/owned"}), "git_exec: option '--out=/tmp/owned' is not permitted"},
      {v({"push", "--config-env=core.sshCommand=X"}), "git_exec: option '--config-env=core.sshCommand=X' is not permitted"},
      {v({"commit", "-m", "core.sshCommand=evil"}), "git_exec: option 'core.sshCommand=evil' is not permitted"},
      {v({"log", "--grep=alias.x"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_git_args(c.args), c.refusal) << ::testing::PrintToString(c.args);
}

TEST(GitFolderNames, DeriveFromTheAddressAndParseOwnershipMessages) {
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {".git", std::nullopt},     {"/", std::nullopt},        {"repo", "repo"},
      {"a:b", "b"},               {"https://h/u/notes.git/", "notes"}, {"git@h:notes.git", "notes"},
      {"https://h/u/.git", std::nullopt}, {"https://example.org/", "example.org"}, {"  ", std::nullopt},
  };
  for (const auto& [url, want] : names) EXPECT_EQ(derive_folder_name(url), want) << url;

  // The path counts only when it stands between quotes after the ownership phrase, and it is
  // trimmed: '  /srv/r  ' gives /srv/r. Empty quotes give nothing, and neither does a quoted path
  // in a different fatal message.
  const std::pair<const char*, std::optional<std::string>> messages[] = {
      {"fatal: detected DUBIOUS OWNERSHIP in repository at '/x", std::nullopt},
      {"fatal: detected dubious ownership in repository at '  /srv/r  '\nTo add...", "/srv/r"},
      {"fatal: detected dubious ownership in repository at ''", std::nullopt},
      {"fatal: not a git repository: '/x'", std::nullopt},
  };
  for (const auto& [text, want] : messages) EXPECT_EQ(parse_dubious_ownership_path(text), want) << text;
}

class GitRunner : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees another's repositories
  // or global configuration.
  GitSandbox sandbox;
};

TEST_F(GitRunner, FoldsEveryFailureIntoTheRecord) {
  // A missing folder and a missing git both end with exit code -1, so callers need git_missing and
  // the text to tell them apart.
  auto missing = run_git_limited(sandbox / "nope", argv({"status"}), {5s, {}});
  EXPECT_EQ(missing.err, "cwd does not exist: " + (sandbox / "nope").string());
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_FALSE(missing.git_missing);

  const auto repo = sandbox.make_repo("repo");
  // The leading ! makes the alias a shell command. It sleeps 30 s against a limit of 300 ms, so
  // only the timer can end this run in time.
  auto timed_out = run_git_limited(repo, argv({"-c", "alias.hang=!sleep 30", "hang"}), {300ms, {}});
  EXPECT_EQ(timed_out.err, "[git timed out after 300 ms]");
  EXPECT_EQ(timed_out.out, "");
  EXPECT_EQ(timed_out.exit_code, -1);

  // Here git itself runs and fails. Its exit code and message come through, and the test looks
  // only for the file name because the wording belongs to git.
  auto failed = run_git_limited(repo, argv({"show", "HEAD:absent.txt"}), {5s, {}});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.err.find("absent.txt"), std::string::npos) << failed.err;

  (void)git_cli::config_env_supported();
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // replaces the variable.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (sandbox / "empty").c_str(), 1);
  // Both runs finish and PATH is restored before the expectations, so later git calls find the
  // program again.
  auto no_git = run_git_limited(repo, argv({"status"}), {5s, {}});
  auto no_git_no_cwd = run_git_limited(sandbox / "nope", argv({"status"}), {5s, {}});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(no_git.git_missing);
  EXPECT_EQ(no_git.exit_code, -1);
  EXPECT_EQ(no_git.out, "");
  // The text comes from the platform's own error message, so the test compares with that and not
  // with a fixed phrase.
  EXPECT_EQ(no_git.err, std::make_error_code(std::errc::no_such_file_or_directory).message());
  // With folder and git both absent, the folder is reported and git_missing stays false.
  EXPECT_FALSE(no_git_no_cwd.git_missing);
}

TEST_F(GitRunner, DubiousOwnershipIsReportedAndOnlyAnExplicitApprovalMakesTheFolderSafe) {
  const auto repo = sandbox.make_repo("foreign");
  if (::geteuid() != 0) GTEST_SKIP() << "giving the repository another owner needs root";
  fs::create_directories(repo / ".paperloom");  // a library: only one may be trusted
  paperloom_core::files::choose_root_for_run(repo);  // picked as a library
  // lchown changes a symbolic link itself and not its target. The iterator leaves out the starting
  // folder, which is why the repository root gets its own chown afterwards.
  for (const auto& e : fs::recursive_directory_iterator(repo)) ASSERT_EQ(::lchown(e.path().c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(repo.c_str(), 4242, 4242), 0);

  auto refused = run_git_limited(repo, argv({"status", "--porcelain"}), {10s, {}});
  ASSERT_NE(refused.exit_code, 0);
  // An assertion, since the next line dereferences the optional.
  ASSERT_TRUE(refused.dubious_ownership.has_value()) << refused.err;
  EXPECT_EQ(*refused.dubious_ownership, repo.string());
  EXPECT_EQ(to_json(refused)["dubiousOwnership"], repo.string());
  // Nothing was added to the user's configuration behind their back.
  EXPECT_EQ(read_file(sandbox.global_config()).find("safe.directory"), std::string::npos);

  EXPECT_EQ(add_safe_directory(repo.string()), std::nullopt);
  EXPECT_EQ(add_safe_directory(repo.string()), std::nullopt);  // registered once
  auto listed = sandbox.git(sandbox.root(), {"config", "--global", "--get-all", "safe.directory"});
  // Comparing the whole output proves that two approvals left exactly one entry; a duplicate would
  // add a second line.
  EXPECT_EQ(listed.out, repo.string() + "\n");
  auto allowed = run_git_limited(repo, argv({"status", "--porcelain"}), {10s, {}});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_FALSE(allowed.dubious_ownership.has_value());

  EXPECT_EQ(add_safe_directory("relative/path"), "not an existing absolute folder: relative/path");
}

TEST_F(GitRunner, AFreshCloneOfADanglingRemoteHeadEndsOnMainOrTheOnlyBranch) {
  struct Case {
    std::vector<std::string> branches;
    std::string expected;
  };
  // With both branches present main must win although develop sorts first; with develop alone,
  // that branch is the fallback.
  const Case cases[] = {{{"develop", "main"}, "main"}, {{"develop"}, "develop"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "case" + std::to_string(n++);
    const auto work = sandbox.make_repo(name + "-work");
    const auto bare = sandbox.make_bare(name + ".git");
    // The refspec pushes the local main under each listed name, so the bare repository has those
    // branches and no others from this test.
    for (const auto& b : c.branches) sandbox.git(work, {"push", "-q", bare.string(), "main:" + b});
    // HEAD now names a branch that does not exist, so the clone below starts without a checked-out
    // branch.
    sandbox.git(bare, {"symbolic-ref", "HEAD", "refs/heads/missing"});
    const auto clone = sandbox / (name + "-clone");
    sandbox.git(sandbox.root(), {"clone", "-q", bare.string(), clone.string()});
    checkout_when_remote_head_dangles(clone);
    EXPECT_EQ(sandbox.git(clone, {"rev-parse", "--abbrev-ref", "HEAD"}).out, c.expected + "\n");
    // This resolves only if the new local branch has tracking set up, which a plain checkout of
    // the same commit would not give.
    EXPECT_EQ(sandbox.git(clone, {"rev-parse", "--abbrev-ref", "@{upstream}"}).out, "origin/" + c.expected + "\n");
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::git
