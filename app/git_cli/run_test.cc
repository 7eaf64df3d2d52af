#include "app/git_cli/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/child/landlock.h"
#include "testing/git_fixtures.h"
#include "testing/probe_tool.h"

namespace paperloom_lib::git_cli {
namespace {

using namespace std::chrono_literals;
using paperloom_testing::GitSandbox;
using paperloom_testing::read_file;

std::vector<std::string> args(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(GitCliText, SplitsOnlyWellFormedLeadingPairs) {
  struct Case {
    std::vector<std::string> in;
    std::vector<ConfigPair> pairs;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {args({"-c", "a=1", "-c", "nokey", "status"}), {{"a", "1"}}, args({"-c", "nokey", "status"})},
      {args({"-c", "a=", "-c", "=b", "log"}), {{"a", ""}, {"", "b"}}, args({"log"})},
      {args({"-c", "k=v=w"}), {{"k", "v=w"}}, {}},
      {args({"-c"}), {}, args({"-c"})},
      {args({"status", "-c", "a=1"}), {}, args({"status", "-c", "a=1"})},
  };
  for (const auto& c : cases) {
    auto s = split_leading_config(c.in);
    EXPECT_EQ(s.pairs, c.pairs) << testing::PrintToString(c.in);
    EXPECT_EQ(s.rest, c.rest) << testing::PrintToString(c.in);
  }
}

TEST(GitCliText, PairsGoToNumberedVariablesAfterInheritedOnesOrToDashCForOldGit) {
  const std::vector<ConfigPair> pairs{{"a.b", "1"}, {"c.d", "x y"}};
  auto modern = build_invocation(pairs, args({"status"}), {}, true, 2);
  EXPECT_EQ(modern.argv, args({"git", "status"}));
  const std::vector<EnvVar> expected{{"GIT_CONFIG_KEY_2", "a.b"},   {"GIT_CONFIG_VALUE_2", "1"},
                                     {"GIT_CONFIG_KEY_3", "c.d"},   {"GIT_CONFIG_VALUE_3", "x y"},
                                     {"GIT_CONFIG_COUNT", "4"},     {"GIT_TERMINAL_PROMPT", "0"}};
  EXPECT_EQ(modern.env, expected);

  auto old = build_invocation(pairs, args({"status"}), {}, false, 0);
  EXPECT_EQ(old.argv, args({"git", "-c", "a.b=1", "-c", "c.d=x y", "status"}));
  EXPECT_EQ(old.env, (std::vector<EnvVar>{{"GIT_TERMINAL_PROMPT", "0"}}));

  // No pairs: an inherited count stays as it is.
  auto none = build_invocation({}, args({"status"}), {}, true, 7);
  EXPECT_EQ(none.env, (std::vector<EnvVar>{{"GIT_TERMINAL_PROMPT", "0"}}));

  // The caller cannot turn prompts back on.
  auto prompt = build_invocation({}, args({"fetch"}), {{"GIT_TERMINAL_PROMPT", "1"}, {"GIT_INDEX_FILE", "/i"}}, true, 0);
  ASSERT_EQ(prompt.env.size(), 3u);
  EXPECT_EQ(prompt.env.back(), (EnvVar{"GIT_TERMINAL_PROMPT", "0"}));
}

TEST(GitCliText, InheritedCountReadsOnlyADecimalNumber) {
  const char* saved = std::getenv("GIT_CONFIG_COUNT");
  const std::string keep = saved ? saved : "";
  const std::pair<const char*, std::size_t> cases[] = {{" 2 ", 2}, {"x", 0}, {"", 0}, {"-1", 0}, {"3a", 0}};
  for (const auto& [value, want] : cases) {
    ::setenv("GIT_CONFIG_COUNT", value, 1);
    EXPECT_EQ(inherited_config_count(), want) << value;
  }
  ::unsetenv("GIT_CONFIG_COUNT");
  EXPECT_EQ(inherited_config_count(), 0u);
  if (saved) ::setenv("GIT_CONFIG_COUNT", keep.c_str(), 1);
}

TEST(GitCliText, ParsesGitVersions) {
  using V = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::pair<const char*, V> cases[] = {
      {"git version 2.45.1\n", V({2, 45})},
      {"  git version 2.31.0.windows.1", V({2, 31})},
      {"git version 2", std::nullopt},
      {"git version .2", std::nullopt},
      {"git version 99999999999.1", std::nullopt},
      {"version 2.40", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
}

TEST(GitCliText, DurationTexts) {
  EXPECT_EQ(duration_text(30min), "30 min");
  EXPECT_EQ(duration_text(150s), "2 min");
  EXPECT_EQ(duration_text(119900ms), "119 s");
  EXPECT_EQ(duration_text(5s), "5 s");
  EXPECT_EQ(duration_text(400ms), "400 ms");
  EXPECT_EQ(duration_text(250ms), "250 ms");
}

TEST(GitCliText, StripsProgressLinesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"Cloning into 'x'...\nReceiving objects:  50% (1/2)\rReceiving objects: 100% (2/2), done.\nfatal: nope",
       "Cloning into 'x'...\nfatal: nope"},
      {"remote: Total 3 (delta 0), reused 0 (delta 0)\nremote: error: denied", "remote: error: denied"},
      {"warning: careful\r\n", "warning: careful"},
      {"  \n\t\n", ""},
      {"remote:   Counting objects: 3\nTotal 3 without the word", "Total 3 without the word"},
      {"done\r   \r", "done"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_progress(in), want) << in;
}

class GitCliRun : public ::testing::Test {
 protected:
  GitSandbox sandbox;
  Result run(const std::filesystem::path& cwd, std::vector<std::string> a, Limits limits = {20s, {}},
             const std::vector<EnvVar>& env = {}, const std::optional<std::string>& input = std::nullopt) {
    return run_with(cwd, std::move(a), env, input, limits);
  }
};

TEST_F(GitCliRun, ConfigurationReachesGitThroughTheEnvironmentAndNeverItsCommandLine) {
  ASSERT_TRUE(config_env_supported()) << "the installed git is older than 2.31";
  const auto repo = sandbox.make_repo("repo");
  // The alias prints git's own command line (its parent's), as `ps` would show
  // it; /proc lies outside git's file limits, so this run goes without them.
  auto r = run_with(repo,
                    args({"-c", "http.extraHeader=Authorization: Basic c2VjcmV0", "-c",
                          "alias.cmdline=!tr '\\0' ' ' </proc/$PPID/cmdline; git config --get http.extraHeader",
                          "cmdline"}),
                    {}, std::nullopt, {20s, {}}, false);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->code, 0) << r->err;
  EXPECT_NE(r->out.find("git cmdline"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("c2VjcmV0 "), std::string::npos) << "the header showed on the command line: " << r->out;
  EXPECT_NE(r->out.find("Authorization: Basic c2VjcmV0\n"), std::string::npos) << r->out;
}

TEST_F(GitCliRun, RunsInTheFolderFeedsInputAndForbidsPrompts) {
  const auto repo = sandbox.make_repo("repo");
  std::filesystem::create_directories(repo / "docs");
  auto prefix = run(repo / "docs", args({"rev-parse", "--show-prefix"}));
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->out, "docs/\n");

  auto hash = run(repo, args({"hash-object", "--stdin"}), {20s, {}}, {}, std::string("hello\n"));
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->out, "ce013625030ba8dba906f756967f9e9ca394464a\n");

  auto prompt = run(repo, args({"-c", "alias.p=!echo $GIT_TERMINAL_PROMPT", "p"}), {20s, {}},
                    {{"GIT_TERMINAL_PROMPT", "1"}});
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->out, "0\n");

  // git's own failure is data, not an error of the runner; invalid UTF-8 in its
  // standard error is replaced.
  auto failing = run(repo, args({"-c", "alias.f=!printf 'bad \\377\\n' >&2; exit 3", "f"}));
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->code, 3);
  EXPECT_EQ(failing->err, "bad \xEF\xBF\xBD\n");
}

// Reads the pid that a hanging alias wrote, and waits until that process is gone.
bool process_ends(const std::filesystem::path& pid_file) {
  const pid_t pid = std::stoi(read_file(pid_file));
  for (int i = 0; i < 250; ++i) {
    std::error_code ec;
    std::string stat;
    try {
      stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
      return true;
    }
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(GitCliRun, TimeLimitKillsTheWholeProcessGroup) {
  const auto repo = sandbox.make_repo("repo");
  // In the repository: git writes nowhere else.
  const auto pid_file = repo / "sleeper.pid";
  const std::string alias = "alias.hang=!sleep 60 & echo $! > '" + pid_file.string() + "'; wait";
  auto r = run(repo, {"-c", alias, "hang"}, {700ms, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(r.error().text(), "git timed out after 700 ms");
  EXPECT_TRUE(process_ends(pid_file)) << "git's grandchild outlived the time-out";
}

TEST_F(GitCliRun, StallLimitEndsASilentGitAndSparesAChattyOne) {
  const auto repo = sandbox.make_repo("repo");
  auto silent = run(repo, args({"-c", "alias.hang=!sleep 60", "hang"}), {30s, 400ms});
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().text().starts_with("git stalled: no progress for ")) << silent.error().text();

  // Output every 50 ms keeps it going until the overall limit, which wins.
  auto chatty = run(repo, args({"-c", "alias.talk=!while true; do echo tick >&2; sleep 0.05; done", "talk"}),
                    {1500ms, 1000ms});
  ASSERT_FALSE(chatty.has_value());
  EXPECT_EQ(chatty.error().text(), "git timed out after 1 s");
}

TEST_F(GitCliRun, SignalledGitGivesMinusOneAndItsOutput) {
  const auto repo = sandbox.make_repo("repo");
  auto r = run(repo, args({"-c", "alias.die=!echo partial; kill -9 $PPID", "die"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, -1);
  EXPECT_EQ(r->out, "partial\n");
}

// A git found in the home (~/bin, ~/.local/bin) reads what a run of git may
// (the folder it works in, git's own configuration) and nothing else there: a
// probe in its place opens none of the home's private files.
// The runs that need the kernel's file limits, in a suite of their own: on a
// kernel without Landlock its CTest entry shows them skipped.
class GitCliRunConfined : public GitCliRun {};

TEST_F(GitCliRunConfined, AGitInTheHomeReadsItsReachAndNothingElseThere) {
  if (child::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock: git's file limits cannot be checked here";
  (void)config_env_supported();  // probe with the real git first
  const paperloom_testing::PrivateHome home(sandbox.home());
  const auto tries = home.secrets();
  const auto work = sandbox / "work";
  paperloom_testing::write_file(work / "notes.txt", "notes\n");
  for (const auto& dir : {home / "bin", home / ".local/bin"}) {
    paperloom_testing::write_script(
        dir / "git", "case \"$1\" in --version) echo 'git version 2.45.0'; exit 0;; esac\n" +
                         paperloom_testing::probe_lines(tries) + "cat " +
                         paperloom_testing::shell_quoted(sandbox.global_config().string()) +
                         " >/dev/null && echo CONFIG-OK\ncat notes.txt >/dev/null && echo WORK-OK\n");
    const paperloom_testing::SetEnv path("PATH", dir.string() + ":/usr/bin:/bin");
    auto r = run(work, args({"status"}));
    ASSERT_TRUE(r.has_value()) << dir << ": " << r.error().text();
    const auto report = paperloom_testing::read_report(r->out);
    EXPECT_TRUE(report.ran) << dir << "\n" << r->out << r->err;
    EXPECT_NE(r->out.find("CONFIG-OK"), std::string::npos) << dir << "\n" << r->out;
    EXPECT_NE(r->out.find("WORK-OK"), std::string::npos) << dir << "\n" << r->out;
    EXPECT_EQ(report.opened, std::vector<std::string>{}) << dir;
    EXPECT_EQ(report.shut, tries.size()) << dir;
    std::filesystem::remove(dir / "git");
  }
}

TEST_F(GitCliRun, MissingGitIsASpawnErrorOfKindNotFound) {
  (void)config_env_supported();  // probe with the real search path first
  // Inside a repository the run reads the repository's settings first; that
  // check must not take a missing git for a refused setting.
  const auto repo = sandbox.make_repo("repo");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  const auto empty = sandbox / "empty-bin";
  std::filesystem::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  auto outside = run(sandbox.root(), args({"status"}));
  auto inside = run(repo, args({"status"}));
  ::setenv("PATH", saved.c_str(), 1);
  for (const auto* r : {&outside, &inside}) {
    ASSERT_FALSE(r->has_value()) << (*r)->err;
    EXPECT_EQ(r->error().kind, Error::Kind::Spawn);
    EXPECT_TRUE(r->error().is_not_found()) << r->error().text();
  }
  // Once git is back, the same repository runs.
  auto again = run(repo, args({"status", "--porcelain"}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, 0) << again->err;
}

TEST_F(GitCliRun, BackendHooksAddPairsForTheSubcommandAndFilterNothingByThemselves) {
  const auto repo = sandbox.make_repo("repo");
  std::vector<std::string> seen;
  set_backend_hooks(
      [&](std::span<const std::string> a) {
        seen.assign(a.begin(), a.end());
        return std::vector<ConfigPair>{{"paperloom.backend", "yes"}};
      },
      nullptr);
  auto r = run(repo, args({"-c", "x.y=1", "config", "--get", "paperloom.backend"}));
  set_backend_hooks(nullptr, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "yes\n");
  EXPECT_EQ(seen, args({"config", "--get", "paperloom.backend"}));
  EXPECT_EQ(hide_push_relay("text"), "text");
}

}  // namespace
}  // namespace paperloom_lib::git_cli
