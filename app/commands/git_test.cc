// The front end's git commands through the command table, against real git.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "core/fs/chosen_roots.h"
#include "app/child/landlock.h"
#include "app/commands/command_test_util.h"
#include "app/git_cli/run.h"
#include "app/git_cli/sources.h"
#include "app/shell/fake_host.h"
#include "app/universe/git_autocommit/calls.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "testing/git_fixtures.h"
#include "testing/matchers.h"
#include "testing/refused_port.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::GitSandbox;
using paperloom_testing::read_file;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;
namespace fs = std::filesystem;

class GitCommands : public ::testing::Test {
 protected:
  // The repositories these tests clone from and pull from lie in the sandbox,
  // which stands for a folder the user picked to take history from.
  GitCommands() { paperloom_core::files::note_picked(sandbox.root()); }
  ~GitCommands() override { paperloom_core::files::forget_noted_places(); }

  // A repository that is a library too: the page's git works only in those.
  fs::path make_library_repo(const std::string& name) {
    const auto repo = sandbox.make_repo(name);
    fs::create_directories(repo / ".paperloom");
    paperloom_core::files::choose_root_for_run(repo);  // picked as a library
    return repo;
  }

  GitSandbox sandbox;
  CommandContext ctx;

  Json ok(std::string_view name, const Json& args) {
    auto r = call(ctx, name, args);
    EXPECT_THAT(r, IsOk()) << name;
    return r ? *r : Json();
  }
  std::string git_out(const fs::path& dir, std::vector<std::string> args) {
    auto out = sandbox.git(dir, args).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  Json clone_args(const fs::path& dest, const std::string& url) {
    return Json{{"destDir", dest.string()}, {"repoUrl", url}, {"progress", "__CHANNEL__:7"}};
  }
};

TEST_F(GitCommands, DiscoveryTellsRepositoryAndPrefix) {
  const auto repo = make_library_repo("repo");
  fs::create_directories(repo / "docs");
  fs::create_directories(sandbox / "plain" / ".paperloom");
  paperloom_core::files::choose_root_for_run(sandbox / "plain");  // a library without a repository
  const Json sub = ok("git_repo_discover", {{"cwd", (repo / "docs").string()}});
  EXPECT_EQ(sub.dump(), R"({"isRepo":true,"prefix":"docs/","gitMissing":false})");
  EXPECT_EQ(ok("git_repo_discover", {{"cwd", repo.string()}})["prefix"], "");
  const Json outside = ok("git_repo_discover", {{"cwd", (sandbox / "plain").string()}});
  EXPECT_EQ(outside.dump(), R"({"isRepo":false,"prefix":"","gitMissing":false})");
}

// Without git on the search path, a repository answers that git is missing
// (the widget then says git is not installed), not that the folder is no repository.
TEST_F(GitCommands, DiscoveryInsideARepositoryWithoutGitAnswersGitMissing) {
  const auto repo = make_library_repo("repo");
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directories(sandbox / "no-bin");
  ::setenv("PATH", (sandbox / "no-bin").c_str(), 1);
  auto r = call(ctx, "git_repo_discover", {{"cwd", repo.string()}});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->dump(), R"({"isRepo":false,"prefix":"","gitMissing":true})");
}

TEST_F(GitCommands, InitPointsAFreshRepositoryAtMainAndLeavesAnExistingOneAlone) {
  sandbox.git(sandbox.root(), {"config", "--global", "init.defaultBranch", "trunk"});
  const auto fresh = sandbox / "fresh";
  fs::create_directories(fresh);
  EXPECT_TRUE(ok("git_init", {{"cwd", fresh.string()}}).is_null());
  EXPECT_EQ(git_out(fresh, {"symbolic-ref", "HEAD"}), "refs/heads/main");

  const auto repo = sandbox.make_repo("repo");
  sandbox.git(repo, {"switch", "-q", "-c", "feature"});
  EXPECT_TRUE(ok("git_init", {{"cwd", repo.string()}}).is_null());
  EXPECT_EQ(git_out(repo, {"symbolic-ref", "HEAD"}), "refs/heads/feature");
}

TEST_F(GitCommands, CommitAllCommitsEverythingAndStopsAfterAFailedAdd) {
  const auto repo = make_library_repo("repo");
  write_file(repo / "new.txt", "new\n");
  const Json done = ok("git_commit_all", {{"cwd", repo.string()}, {"message", "add new"}});
  EXPECT_EQ(done["exitCode"], 0) << done.dump();
  EXPECT_EQ(git_out(repo, {"log", "-1", "--format=%s"}), "add new");
  EXPECT_EQ(git_out(repo, {"status", "--porcelain"}), "");

  fs::create_directories(sandbox / "plain" / ".paperloom");
  paperloom_core::files::choose_root_for_run(sandbox / "plain");  // a library without a repository
  const Json failed = ok("git_commit_all", {{"cwd", (sandbox / "plain").string()}, {"message", "x"}});
  EXPECT_NE(failed["exitCode"], 0);
  EXPECT_NE(failed["stderr"].get<std::string>().find("not a git repository"), std::string::npos);
}

// A hook is a program: one planted through the global configuration or in the
// repository runs for none of the commits the program makes.
TEST_F(GitCommands, CommitsRunNoPlantedHook) {
  const auto repo = make_library_repo("repo");
  const auto planted = sandbox / "planted-hooks";
  const auto ran = sandbox / "hook-ran";
  fs::create_directories(planted);
  for (const auto& dir : {planted, repo / ".git" / "hooks"}) {
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit"}) {
      write_file(dir / hook, "#!/bin/sh\necho " + std::string(hook) + " >> '" + ran.string() + "'\n");
      fs::permissions(dir / hook, fs::perms::owner_all);
    }
  }
  sandbox.git(sandbox.root(), {"config", "--global", "core.hooksPath", planted.string()});
  write_file(repo / "new.txt", "new\n");
  const Json done = ok("git_commit_all", {{"cwd", repo.string()}, {"message", "add new"}});
  EXPECT_EQ(done["exitCode"], 0) << done.dump();
  EXPECT_EQ(git_out(repo, {"log", "-1", "--format=%s"}), "add new");
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
  // The user's own git still runs them: only the program's commits leave them out.
  sandbox.commit_file(repo, "mine.txt", "mine\n");
  EXPECT_TRUE(fs::exists(ran));
}

TEST_F(GitCommands, ShowHeadAndExecRunGitAndRefusalsRunNothing) {
  const auto repo = make_library_repo("repo");
  EXPECT_EQ(ok("git_show_head", {{"cwd", repo.string()}, {"path", "README.md"}})["stdout"], "# repo\n");
  const Json absent = ok("git_show_head", {{"cwd", repo.string()}, {"path", "absent.md"}});
  EXPECT_NE(absent["exitCode"], 0);
  EXPECT_FALSE(absent["stderr"].get<std::string>().empty());

  const Json log = ok("git_exec", {{"cwd", repo.string()}, {"args", {"log", "--format=%s"}}, {"opts", {{"timeoutMs", 5000}}}});
  EXPECT_EQ(log["stdout"], "first\n");

  // A file git would write is never made.
  const auto written = sandbox / "written.txt";
  auto refused = call(ctx, "git_exec", {{"cwd", repo.string()}, {"args", {"log", "--out=" + written.string()}}});
  EXPECT_EQ(error_text(refused), "git_exec: option '--out=" + written.string() + "' is not permitted");
  EXPECT_FALSE(fs::exists(written));
  EXPECT_EQ(error_text(call(ctx, "git_exec", {{"cwd", repo.string()}, {"args", {"checkout", "main"}}})),
            "git_exec: subcommand 'checkout' is not permitted");
  EXPECT_FALSE(call(ctx, "git_exec", {{"cwd", repo.string()}, {"args", {"status"}}, {"opts", {{"timeoutMs", "x"}}}}));

  {
    // Arguments that name files stay inside the repository and away from the
    // credential stores: no key becomes a diff or a commit message.
    const fs::path home = sandbox / "home";
    fs::create_directories(home / ".ssh");
    write_file(home / ".ssh" / "id_ed25519", "PRIVATE KEY\n");
    write_file(sandbox / "outside.txt", "outside\n");
    write_file(repo / "msg.txt", "from a file\n");
    std::optional<std::string> old_home;
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.c_str(), 1);
    struct Restore {
      std::optional<std::string> v;
      ~Restore() { v ? (void)::setenv("HOME", v->c_str(), 1) : (void)::unsetenv("HOME"); }
    } restore{old_home};
    const std::string key = (home / ".ssh" / "id_ed25519").string(), outside = (sandbox / "outside.txt").string();
    const std::string denied = "git_exec: access denied: path is a protected credential location";
    auto outside_text = [](const std::string& p) { return "git_exec: path '" + p + "' is outside the repository"; };
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"diff", "--no-index", key, "README.md"}, denied},
        {{"diff", "--no-index", "README.md", "../outside.txt"}, outside_text("../outside.txt")},
        {{"diff", "--no-i", outside, "README.md"}, outside_text(outside)},
        {{"commit", "-F", key}, denied},
        {{"commit", "-aF" + key}, denied},
        {{"commit", "--file=" + outside}, outside_text(outside)},
        {{"commit", "--fi", outside}, outside_text(outside)},
        {{"commit", "-t", outside}, outside_text(outside)},
        {{"commit", "--te=" + outside}, outside_text(outside)},
        {{"commit", "--te=" + key}, denied},
        {{"add", "--pathspec-from-file=" + outside}, outside_text(outside)},
        {{"diff", "-O" + outside}, outside_text(outside)},
        {{"log", "--git-dir=" + sandbox.root().string()}, outside_text(sandbox.root().string())},
        {{"status", "--work-tree", "/"}, outside_text("/")},
        {{"log", "--", outside}, outside_text(outside)},
        {{"add", key}, denied},
    };
    for (const auto& [args, text] : refusals) {
      EXPECT_EQ(error_text(call(ctx, "git_exec", {{"cwd", repo.string()}, {"args", args}})), text) << args.back();
    }
    EXPECT_EQ(git_out(repo, {"log", "--format=%s"}), "first");
    // Files of the repository itself may be named.
    const Json diff = ok("git_exec", {{"cwd", repo.string()}, {"args", {"diff", "--no-index", "README.md", "msg.txt"}}});
    EXPECT_NE(diff["stdout"].get<std::string>().find("+from a file"), std::string::npos);
    (void)ok("git_exec", {{"cwd", repo.string()}, {"args", {"add", "msg.txt"}}});
    (void)ok("git_exec", {{"cwd", repo.string()}, {"args", {"commit", "-q", "-F", "msg.txt"}}});
    EXPECT_EQ(git_out(repo, {"log", "-1", "--format=%s"}), "from a file");
  }

  // `opts` is read by hand: null and an empty object are no options; the texts of a bad one.
  const struct {
    Json opts;
    std::string error;  // empty: accepted
  } opts_cases[] = {
      {nullptr, ""},
      {Json::object(), ""},
      {{{"timeoutMs", nullptr}}, ""},
      {5, "invalid args `opts` for command `git_exec`: invalid type: expected an object"},
      {Json::array({1}), "invalid args `opts` for command `git_exec`: invalid type: expected an object"},
      {{{"timeoutMs", "x"}}, "invalid args `timeoutMs` for command `git_exec`: invalid type: string \"x\", expected u64"},
      {{{"timeoutMs", -1}}, "invalid args `timeoutMs` for command `git_exec`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : opts_cases) {
    auto r = call(ctx, "git_exec", {{"cwd", repo.string()}, {"args", {"status", "--short"}}, {"opts", c.opts}});
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk()) << c.opts.dump();
    } else {
      EXPECT_EQ(error_text(r), c.error) << c.opts.dump();
    }
  }
}

TEST_F(GitCommands, PullAndPushTalkToTheRemote) {
  const auto origin_work = sandbox.make_repo("origin-work");
  const auto bare = sandbox.make_bare("origin.git", origin_work);
  const auto a = sandbox / "a";
  const auto b = sandbox / "b";
  sandbox.git(sandbox.root(), {"clone", "-q", bare.string(), a.string()});
  sandbox.git(sandbox.root(), {"clone", "-q", bare.string(), b.string()});
  fs::create_directories(a / ".paperloom");
  paperloom_core::files::choose_root_for_run(a);  // picked as a library
  fs::create_directories(b / ".paperloom");
  paperloom_core::files::choose_root_for_run(b);  // picked as a library
  sandbox.commit_file(a, "from-a.txt", "a\n");
  EXPECT_EQ(ok("git_push", {{"cwd", a.string()}})["exitCode"], 0);
  EXPECT_EQ(ok("git_pull", {{"cwd", b.string()}})["exitCode"], 0);
  EXPECT_EQ(read_file(b / "from-a.txt"), "a\n");
}

TEST_F(GitCommands, CloneNamesTheFolderFromTheAddressAndChecksNamesFirst) {
  const auto bare = sandbox.make_bare("notes.git", sandbox.make_repo("notes-work"));
  const auto dest = sandbox / "dest";
  fs::create_directories(dest);
  auto args = clone_args(dest, "  " + bare.string() + "  ");
  args["folderName"] = "  ";
  const Json done = ok("git_clone", args);
  EXPECT_EQ(done["exitCode"], 0) << done.dump();
  EXPECT_EQ(done["targetPath"], (dest / "notes").string());
  EXPECT_EQ(read_file(dest / "notes" / "README.md"), "# notes-work\n");
  // Progress lines are gone from what the user reads.
  EXPECT_EQ(done["stderr"].get<std::string>().find("Receiving objects"), std::string::npos);

  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(dest, bare.string()))),
            "'notes' already exists in the chosen folder");
  struct Case {
    std::string name;
    std::string error;
  };
  const Case bad[] = {{"a/b", "invalid folder name: a/b"},
                      {"..", "invalid folder name: .."},
                      {"a\\b", "invalid folder name: a\\b"},
                      {"--bare", "invalid folder name: --bare"}};
  for (const auto& c : bad) {
    auto a = clone_args(dest, bare.string());
    a["folderName"] = c.name;
    EXPECT_EQ(error_text(call(ctx, "git_clone", a)), c.error);
  }
  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(sandbox / "absent", bare.string()))),
            "destination does not exist: " + (sandbox / "absent").string());
  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(dest, "  "))), "repo URL is empty");
  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(dest, "https://h/.git"))),
            "could not derive folder name from URL");
}

// A clone lands in no credential folder and in none of git's or the program's own.
TEST_F(GitCommands, CloneDestinationsPassTheGuard) {
  const auto bare = sandbox.make_bare("notes.git", sandbox.make_repo("notes-work"));
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", sandbox.home().c_str(), 1);
  fs::create_directories(sandbox.home() / ".ssh");
  fs::create_directories(sandbox.home() / ".config" / "git");
  // A clone becomes a library: the refusal says, in the researcher's words, where one may go.
  const auto refused_as_library = [](const std::string& text) {
    return text.find(std::string(paperloom_core::files::kRootRefusalMark)) != std::string::npos;
  };
  EXPECT_PRED1(refused_as_library, error_text(call(ctx, "git_clone", clone_args(sandbox.home() / ".ssh", bare.string()))));
  auto named = clone_args(sandbox.home(), bare.string());
  named["folderName"] = ".ssh";
  fs::remove(sandbox.home() / ".ssh");
  EXPECT_PRED1(refused_as_library, error_text(call(ctx, "git_clone", named)));
  EXPECT_EQ(error_text(call(ctx, "git_clone_no_history", {{"destDir", (sandbox.home() / ".config" / "git").string()},
                                                          {"repoUrl", bare.string()}})),
            std::string(paperloom_core::files::kFloorText));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".ssh"));
  EXPECT_TRUE(fs::is_empty(sandbox.home() / ".config" / "git"));
  old ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
}

TEST_F(GitCommands, AnAddressIsNeverTakenAsAnOption) {
  const auto dest = sandbox / "dest";
  fs::create_directories(dest);
  const auto marker = sandbox / "ran";
  // Taken as an option, this "address" runs a program of the sender's choice.
  const std::string evil = "--upload-pack=touch " + marker.string() + ";false";
  auto a = clone_args(dest, evil);
  a["folderName"] = "x";
  EXPECT_EQ(error_text(call(ctx, "git_clone", a)), "invalid repo URL: " + evil);
  Json b{{"destDir", dest.string()}, {"repoUrl", evil}, {"folderName", "x"}};
  EXPECT_EQ(error_text(call(ctx, "git_clone_no_history", b)), "invalid repo URL: " + evil);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dest / "x"));

  // A name that reads like an option of clone stays a name after "--" too:
  // derived from an address ending in "-q.git" it is refused before git runs.
  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(dest, sandbox.root().string() + "/-q.git"))),
            "invalid folder name: -q");
}

TEST_F(GitCommands, AFailedCloneLeavesNothingAndNeverRemovesAFolderItDidNotMake) {
  const auto dest = sandbox / "dest";
  fs::create_directories(dest);
  const Json failed = ok("git_clone", clone_args(dest, (sandbox / "no-such.git").string()));
  EXPECT_NE(failed["exitCode"], 0);
  EXPECT_FALSE(fs::exists(dest / "no-such"));

  // Another program makes the folder while the checks are done and git starts:
  // the clone fails on it, and what the other program put there stays.
  const auto target = dest / "raced";
  bool made_by_other = false;
  git_cli::set_backend_hooks(
      [&](std::span<const std::string> args) {
        if (!args.empty() && args.front() == "clone" && !fs::exists(target)) {
          write_file(target / "precious.txt", "mine\n");
          made_by_other = true;
        }
        return std::vector<git_cli::ConfigPair>{};
      },
      nullptr);
  auto a = clone_args(dest, (sandbox / "no-such.git").string());
  a["folderName"] = "raced";
  const Json raced = ok("git_clone", a);
  git_cli::set_backend_hooks(nullptr, nullptr);
  EXPECT_NE(raced["exitCode"], 0);
  if (made_by_other) {
    EXPECT_EQ(read_file(target / "precious.txt"), "mine\n");
  } else {
    EXPECT_FALSE(fs::exists(target)) << "the clone's own empty folder stayed behind";
  }
}

// A failed clone takes back only the folder it made, through the folders it
// holds: the folder it cloned in swapped for a link to another folder with an
// entry of the same name leaves that entry whole.
TEST_F(GitCommands, AFailedCloneUnderAFolderSwapRemovesNothingOutside) {
  const auto dest = sandbox / "dest";
  const auto moved = sandbox / "dest-moved";
  const auto precious = sandbox / "Documents";
  fs::create_directories(dest);
  write_file(precious / "no-such" / "thesis.tex", "mine\n");
  bool swapped = false;
  git_cli::set_backend_hooks(
      [&](std::span<const std::string> args) {
        if (!args.empty() && args.front() == "clone" && !swapped) {
          fs::rename(dest, moved);
          fs::create_directory_symlink(precious, dest);
          swapped = true;
        }
        return std::vector<git_cli::ConfigPair>{};
      },
      nullptr);
  const Json failed = ok("git_clone", clone_args(dest, (sandbox / "no-such.git").string()));
  git_cli::set_backend_hooks(nullptr, nullptr);
  ASSERT_TRUE(swapped);
  EXPECT_NE(failed["exitCode"], 0);
  EXPECT_EQ(read_file(precious / "no-such" / "thesis.tex"), "mine\n");
  // The folder the clone made, where it was made, is gone.
  EXPECT_FALSE(fs::exists(moved / "no-such"));
  EXPECT_TRUE(fs::is_directory(moved));
}

// A target the native side did not see chosen (no picked folder, no library,
// not the program's area for libraries) is cloned into only once the
// researcher confirms it in the window; Cancel makes nothing.
TEST_F(GitCommands, ATypedCloneTargetIsClonedIntoOnlyOnceConfirmed) {
  paperloom_core::files::forget_noted_places();
  const auto source = make_library_repo("shared");
  const auto typed = sandbox / "typed";
  fs::create_directories(typed);
  shell::FakeHost host;
  ctx.host = &host;
  struct Case {
    const char* command;
    const char* made;  // the folder the clone makes
  };
  for (const Case c : {Case{"git_clone", "shared"}, Case{"git_clone_no_history", "repository"}}) {
    SCOPED_TRACE(c.command);
    const fs::path target = typed / c.made;
    const Json args = std::string(c.command) == "git_clone" ? clone_args(typed, source.string())
                                                            : Json{{"destDir", typed.string()}, {"repoUrl", source.string()}};
    host.answer_confirms([](const shell::ConfirmRequest&) -> Result<bool> { return false; });
    const std::size_t asked = host.confirm_requests().size();
    EXPECT_EQ(error_text(call(ctx, c.command, args)),
              "Nothing was cloned into " + target.string() +
                  ": you did not confirm that place. To clone into a folder of your choice, pick it with Browse… "
                  "beside Into, or confirm the place when Orvanta asks.");
    ASSERT_EQ(host.confirm_requests().size(), asked + 1);
    EXPECT_EQ(host.confirm_requests().back().question, "Clone " + source.string() + " into " + target.string() + "?");
    EXPECT_FALSE(fs::exists(target));
    host.answer_confirms([](const shell::ConfirmRequest&) -> Result<bool> { return true; });
    EXPECT_EQ(ok(c.command, args)["exitCode"], 0);
    EXPECT_EQ(read_file(target / "README.md"), "# shared\n");
  }
  EXPECT_TRUE(paperloom_core::files::is_chosen_root(typed / "shared"));
  EXPECT_FALSE(paperloom_core::files::is_chosen_root(typed / "repository"));
  // Without a desktop to ask in, a typed place is refused the same way.
  ctx.host = nullptr;
  auto again = clone_args(typed, source.string());
  again["folderName"] = "third";
  EXPECT_NE(error_text(call(ctx, "git_clone", again)).find("Nothing was cloned into"), std::string::npos);
  EXPECT_FALSE(fs::exists(typed / "third"));
}

// A copy of a repository that cannot be had says why in the program's words,
// not in git's "fatal: unable to access …".
TEST_F(GitCommands, AFailedCloneFromTheNetworkIsSaidInWords) {
  const paperloom_testing::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(refused.port()) + "/team/code.git";
  const auto paper = sandbox / "paper";
  fs::create_directories(paper);
  const Json failed = ok("git_clone_no_history", {{"destDir", paper.string()}, {"repoUrl", url}});
  EXPECT_NE(failed["exitCode"], 0);
  EXPECT_EQ(failed["stderr"], "Couldn't reach the remote at 127.0.0.1.") << failed.dump();
  EXPECT_FALSE(fs::exists(paper / "repository"));
}

TEST_F(GitCommands, CloneWithoutHistoryKeepsOnlyTheFiles) {
  const auto bare = sandbox.make_bare("lib.git", sandbox.make_repo("lib-work"));
  const auto paper = sandbox / "paper";
  fs::create_directories(paper);
  const Json done = ok("git_clone_no_history", {{"destDir", paper.string()}, {"repoUrl", bare.string()}});
  EXPECT_EQ(done["exitCode"], 0) << done.dump();
  EXPECT_EQ(read_file(paper / "repository" / "README.md"), "# lib-work\n");
  EXPECT_FALSE(fs::exists(paper / "repository" / ".git"));
  EXPECT_EQ(error_text(call(ctx, "git_clone_no_history", {{"destDir", paper.string()}, {"repoUrl", bare.string()}})),
            "'repository' already exists in this paper folder");
  EXPECT_EQ(error_text(call(ctx, "git_clone_no_history",
                            {{"destDir", paper.string()}, {"repoUrl", bare.string()}, {"folderName", ""}})),
            "invalid folder name: ");
}

// History comes into a library from a host, another library or a folder the
// user picked this run: never from a credential store, a dotfiles repository
// or any other folder a page names, whichever command takes the address.
TEST_F(GitCommands, LocalSourcesAreLibrariesOrPickedFolders) {
  paperloom_core::files::forget_noted_places();
  const auto home = sandbox.home();
  auto secret_repo = [&](const fs::path& dir) {
    fs::create_directories(dir);
    sandbox.git(dir, {"init", "-q", "-b", "main"});
    sandbox.commit_file(dir, "secret.gpg", "SECRET\n", "secret");
  };
  secret_repo(home / ".password-store");
  secret_repo(home / ".ssh");
  secret_repo(sandbox / "elsewhere");
  const auto lib = make_library_repo("lib");
  const auto dest = lib;
  const std::string protected_text(paperloom_core::files::kProtectedText);
  auto not_allowed = [](const std::string& shown) {
    return "The folder " + shown +
           " on this computer is used as a repository only once it is picked with “Choose folder…” or is a "
           "library; otherwise give an https:// or ssh:// address.";
  };
  const std::string store = (home / ".password-store").string(), elsewhere = (sandbox / "elsewhere").string();
  const struct {
    std::string address;
    std::string refusal;
  } refused[] = {
      {"file://" + store, protected_text},
      {store, protected_text},
      {(home / ".ssh").string(), protected_text},
      {(home / ".ssh" / ".git").string(), protected_text},
      {"file://" + home.string() + "/%2Epassword-store", protected_text},
      {"FILE://localhost" + store, protected_text},
      {"file://" + elsewhere, not_allowed(elsewhere)},
      {elsewhere, not_allowed(elsewhere)},
      {"../elsewhere", not_allowed((lib / "../elsewhere").string())},
      {"remote-helper::x", "the address remote-helper::x names a git helper program: give an https:// or ssh:// address"},
      {"ftp://h/r.git", "the address ftp://h/r.git uses a transport git does not fetch from here: give an https:// or ssh:// address"},
  };
  for (const auto& c : refused) {
    auto clone = clone_args(dest, c.address);
    clone["folderName"] = "copy";
    EXPECT_EQ(error_text(call(ctx, "git_clone", clone)), c.refusal) << c.address;
    EXPECT_EQ(error_text(call(ctx, "git_clone_no_history",
                              {{"destDir", dest.string()}, {"repoUrl", c.address}, {"folderName", "copy"}})),
              c.refusal)
        << c.address;
    EXPECT_FALSE(fs::exists(dest / "copy")) << c.address;
    EXPECT_EQ(error_text(call(ctx, "git_exec", {{"cwd", lib.string()}, {"args", {"pull", c.address, "main"}}})),
              "git_exec: " + c.refusal)
        << c.address;
    EXPECT_EQ(error_text(call(ctx, "git_exec", {{"cwd", lib.string()}, {"args", {"push", "--repo=" + c.address}}})),
              "git_exec: " + c.refusal)
        << c.address;
    EXPECT_EQ(error_text(call(ctx, "universe_git_set_remote",
                              Json{{"args", {{"rootPath", lib.string()}, {"name", "origin"}, {"url", c.address}}}})),
              c.refusal)
        << c.address;
  }
  EXPECT_EQ(git_out(lib, {"log", "--format=%s"}), "first");
  EXPECT_EQ(git_out(lib, {"remote"}), "");
  EXPECT_FALSE(fs::exists(lib / "secret.gpg"));

  // Hosts are named as such; a name of a remote or a branch is no folder.
  for (const char* host : {"https://github.com/o/r.git", "ssh://git@h:22/r", "git@github.com:o/r.git", "h:r"}) {
    EXPECT_EQ(git_cli::source_refusal(host, dest), std::nullopt) << host;
  }
  EXPECT_EQ(git_cli::source_refusal("origin", lib), std::nullopt);

  // Another library, and a folder the user picked in the folder dialog.
  const auto other = make_library_repo("other library");
  EXPECT_EQ(ok("git_clone", clone_args(dest, other.string()))["exitCode"], 0);
  EXPECT_EQ(read_file(dest / "other library" / "README.md"), "# other library\n");
  shell::FakeHost host;
  ctx.host = &host;
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<shell::DialogAnswer> {
    return std::vector<shell::PickedItem>{{elsewhere, false}};
  });
  ASSERT_TRUE(call(ctx, "dialog_select_folder"));
  EXPECT_EQ(ok("git_clone", clone_args(dest, elsewhere))["exitCode"], 0);
  EXPECT_EQ(read_file(dest / "elsewhere" / "secret.gpg"), "SECRET\n");
  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(dest, store))), protected_text);
  ctx.host = nullptr;
}

// A repository picked with "Choose folder…" beside the clone form's address or
// the sync pane's remote is a source of git history from then on, after a
// restart too. It is granted for git alone: the page's file commands do not
// reach it and it is no library. What is no repository, or lies in a
// credential store, is not granted.
TEST_F(GitCommands, ARepositoryPickedAsASourceIsGrantedForGitAlone) {
  paperloom_core::files::forget_noted_places();
  const auto home = sandbox.home();
  const auto bare = sandbox.make_bare("picked/papers.git", sandbox.make_repo("papers-work"));
  fs::create_directories(sandbox / "picked" / "plain");
  write_file(sandbox / "picked" / "plain" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(home / ".password-store");
  sandbox.git(home / ".password-store", {"init", "-q", "-b", "main"});
  const auto lib = make_library_repo("lib");
  const std::string typed = "The folder " + bare.string() +
                            " on this computer is used as a repository only once it is picked with “Choose "
                            "folder…” or is a library; otherwise give an https:// or ssh:// address.";
  auto set_remote = [&](const std::string& url) {
    return call(ctx, "universe_git_set_remote", Json{{"args", {{"rootPath", lib.string()}, {"name", "origin"}, {"url", url}}}});
  };
  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(lib, bare.string()))), typed);
  EXPECT_EQ(error_text(set_remote(bare.string())), typed);
  EXPECT_EQ(error_text(set_remote("file://" + bare.string())), "The folder " + bare.string() + typed.substr(typed.find(" on this")));

  shell::FakeHost host;
  ctx.host = &host;
  std::vector<shell::PickedItem> answer;
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<shell::DialogAnswer> { return answer; });
  const std::string plain = (sandbox / "picked" / "plain").string();
  const struct {
    std::string picked;
    bool is_url;
    std::string refusal;
  } refused[] = {
      {plain, false,
       "The folder " + plain +
           " is not a git repository. Choose the repository itself: a bare repository, or the folder that holds its "
           ".git folder."},
      {(home / ".password-store").string(), false, std::string(paperloom_core::files::kProtectedText)},
      {"sftp://host/papers.git", true, "Choose a folder on this computer: sftp://host/papers.git is not one."},
  };
  for (const auto& c : refused) {
    answer = {{c.picked, c.is_url}};
    EXPECT_EQ(error_text(call(ctx, "dialog_select_repository")), c.refusal) << c.picked;
  }
  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(lib, plain))),
            "The folder " + plain + typed.substr(typed.find(" on this")));

  // Cancelled, nothing is granted; picked, the repository is the source.
  answer.clear();
  host.answer_dialogs([](const shell::DialogRequest&) -> Result<shell::DialogAnswer> { return std::nullopt; });
  EXPECT_TRUE(call(ctx, "dialog_select_repository")->is_null());
  EXPECT_EQ(error_text(call(ctx, "git_clone", clone_args(lib, bare.string()))), typed);
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<shell::DialogAnswer> {
    return std::vector<shell::PickedItem>{{bare.string(), false}};
  });
  EXPECT_EQ(*call(ctx, "dialog_select_repository"), Json(bare.string()));
  ASSERT_TRUE(host.last_dialog());
  EXPECT_EQ(host.last_dialog()->kind, shell::DialogKind::Folder);
  EXPECT_EQ(host.last_dialog()->title, std::optional<std::string>("Choose Repository"));
  ctx.host = nullptr;

  // After a restart the grant still holds: a clone, the remote, the sync's fetch.
  paperloom_core::files::reload_granted_places();
  paperloom_core::files::reload_chosen_roots();
  paperloom_core::files::choose_root_for_run(lib);
  const Json cloned = ok("git_clone", clone_args(lib, bare.string()));
  EXPECT_EQ(cloned["exitCode"], 0) << cloned.dump();
  EXPECT_EQ(read_file(lib / "papers" / "README.md"), "# papers-work\n");
  EXPECT_THAT(set_remote(bare.string()), IsOk());
  auto fetched = universe::git_autocommit::run_git_remote(lib, "origin", false, {"fetch", "--quiet", "origin"},
                                                          std::nullopt, std::chrono::milliseconds(20000));
  EXPECT_TRUE(fetched) << (fetched ? "" : fetched.error().display());
  EXPECT_EQ(git_out(lib, {"rev-parse", "origin/main"}), git_out(bare, {"rev-parse", "main"}));

  // For git alone: no file of it is the page's, it opens no library.
  EXPECT_FALSE(paperloom_core::files::guard_front_read(bare / "HEAD"));
  EXPECT_FALSE(paperloom_core::files::guard_front_write(bare / "hooks" / "post-update"));
  EXPECT_FALSE(paperloom_core::files::is_chosen_root(bare));
  EXPECT_TRUE(error_text(call(ctx, "fs_read_text", {{"filePath", (bare / "config").string()}})).starts_with("not allowed to read"));
  EXPECT_NE(paperloom_core::files::guard_chosen_root(bare).error().display().find(paperloom_core::files::kNotChosenMark),
            std::string::npos);
}

// A home folder that is a repository of its own (dotfiles) is never where a
// page's git works: not as the folder named, nor as the repository git would
// find above a library that has none.
TEST_F(GitCommands, ThePageGitWorksOnlyInALibrarysRepository) {
  const auto home = sandbox.home();
  fs::create_directories(home);
  sandbox.git(home, {"init", "-q", "-b", "main"});
  sandbox.commit_file(home, ".ssh/id_ed25519", "PRIVATE KEY\n", "dotfiles");
  const auto lib = home / "Papers";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  write_file(lib / "paper.md", "# paper\n");
  const auto refusal = [](const std::string& command, const fs::path& cwd) {
    return command + ": " + cwd.string() + " is not inside an open library; git runs here only in a library's folders";
  };
  for (const auto& cwd : {home, lib, home / ".ssh"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "HEAD:.ssh/id_ed25519"},
                                                 std::vector<std::string>{"add", "-A"},
                                                 std::vector<std::string>{"commit", "-m", "x"}}) {
      EXPECT_EQ(error_text(call(ctx, "git_exec", {{"cwd", cwd.string()}, {"args", args}})), refusal("git_exec", cwd))
          << cwd << " " << args.front();
    }
    EXPECT_EQ(error_text(call(ctx, "git_show_head", {{"cwd", cwd.string()}, {"path", ".ssh/id_ed25519"}})),
              refusal("git_show_head", cwd));
    EXPECT_EQ(error_text(call(ctx, "git_commit_all", {{"cwd", cwd.string()}, {"message", "x"}})),
              refusal("git_commit_all", cwd));
  }
  EXPECT_EQ(git_out(home, {"log", "--format=%s"}), "dotfiles");
  EXPECT_EQ(git_out(home, {"status", "--porcelain", "Papers"}), "?? Papers/");
  // Once the library has a repository of its own, the page's git works there.
  sandbox.git(lib, {"init", "-q", "-b", "main"});
  const Json added = ok("git_exec", {{"cwd", lib.string()}, {"args", {"add", "-A"}}});
  EXPECT_EQ(added["exitCode"], 0) << added.dump();
  EXPECT_EQ(git_out(lib, {"status", "--porcelain"}), "A  paper.md");
}

// git reads a local operand its own way: "~" and "~user" expanded, ".git"
// added to a name that is not there, a remote's name taken for its
// addresses. Each is judged as git reads it, by every command that takes one
// and by the background sync's fetch of a stored remote.
TEST_F(GitCommands, OperandsAreJudgedAsGitReadsThem) {
  paperloom_core::files::forget_noted_places();
  const auto home = sandbox.home();
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  struct Restore {
    bool had;
    std::string v;
    ~Restore() { had ? (void)::setenv("HOME", v.c_str(), 1) : (void)::unsetenv("HOME"); }
  } restore{old != nullptr, saved};
  auto secret_repo = [&](const fs::path& dir) {
    fs::create_directories(dir);
    sandbox.git(dir, {"init", "-q", "-b", "main"});
    sandbox.commit_file(dir, "secret.gpg", "SECRET\n", "secret");
  };
  secret_repo(home / ".password-store");
  const auto vault = sandbox.make_bare("home/vault.git", home / ".password-store");
  const auto lib = make_library_repo("lib");
  sandbox.git(lib, {"remote", "add", "vault", vault.string()});
  const std::string before = git_out(vault, {"for-each-ref"});
  auto refused = [](const std::string& text) {
    return text.find("on this computer is used as a repository only once it is picked") != std::string::npos ||
           text.find(paperloom_core::files::kProtectedText) != std::string::npos ||
           text.find("cannot be found") != std::string::npos;
  };
  const std::vector<std::string> exec_cases[] = {
      {"pull", "~/.password-store", "main"},
      {"pull", "~/vault", "main"},
      {"pull", "--rebase", "~/vault/", "main"},
      {"pull", "vault", "main"},
      {"pull", "~no-such-user-here/vault", "main"},
      {"push", "~/vault", "main:stolen"},
      {"push", "--repo=~/vault"},
      {"push", "vault", "main:stolen"},
  };
  for (const auto& args : exec_cases) {
    const std::string text = error_text(call(ctx, "git_exec", {{"cwd", lib.string()}, {"args", args}}));
    EXPECT_TRUE(text.starts_with("git_exec: ") && refused(text)) << args[1] << ": " << text;
  }
  for (const char* command : {"git_pull", "git_push"}) {
    const std::string text = error_text(call(ctx, command, {{"cwd", lib.string()}}));
    EXPECT_TRUE(refused(text)) << command << ": " << text;
  }
  for (const char* url : {"~/.password-store", "~/vault", "~/vault.git"}) {
    const std::string text = error_text(call(
        ctx, "universe_git_set_remote", Json{{"args", {{"rootPath", lib.string()}, {"name", "origin"}, {"url", url}}}}));
    EXPECT_TRUE(refused(text)) << url << ": " << text;
  }
  // The stored remote is judged again when the background sync fetches it.
  auto fetched = universe::git_autocommit::run_git_remote(lib, "vault", false, {"fetch", "--quiet", "vault"}, std::nullopt,
                                                          std::chrono::milliseconds(20000));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(refused(fetched.error().display())) << fetched.error().display();
  auto pushed = universe::git_autocommit::run_git_remote(lib, "vault", true, {"push", "vault", "main:stolen"},
                                                         std::nullopt, std::chrono::milliseconds(20000));
  ASSERT_FALSE(pushed);

  EXPECT_EQ(git_out(lib, {"log", "--format=%s"}), "first");
  EXPECT_EQ(git_out(lib, {"for-each-ref", "refs/remotes"}), "");
  EXPECT_EQ(git_out(lib, {"remote"}), "vault");
  EXPECT_FALSE(fs::exists(lib / "secret.gpg"));
  EXPECT_EQ(git_out(vault, {"for-each-ref"}), before);
}

// Every git command a page can call works in a library (or, for a new
// library, in a folder picked for it): none in a dotfiles home, nor in a
// folder the page names, and none trusts another account's folder for it.
TEST_F(GitCommands, EveryGitCommandWorksOnlyInALibrary) {
  paperloom_core::files::forget_noted_places();
  const auto home = sandbox.home();
  fs::create_directories(home);
  const auto bare = sandbox.make_bare("dotfiles.git", sandbox.make_repo("dotfiles-work"));
  sandbox.git(home, {"init", "-q", "-b", "main"});
  sandbox.git(home, {"remote", "add", "origin", bare.string()});
  sandbox.commit_file(home, ".bashrc", "mine\n", "dotfiles");
  const auto docs = sandbox / "Documents";
  fs::create_directories(docs);
  const std::string outside = "is not inside an open library; git runs here only in a library's folders";
  for (const char* command : {"git_pull", "git_push", "git_repo_discover", "git_status_refresh"}) {
    const std::string text = error_text(call(ctx, command, {{"cwd", home.string()}}));
    EXPECT_NE(text.find(outside), std::string::npos) << command << ": " << text;
  }
  EXPECT_NE(error_text(call(ctx, "git_status_subscribe", {{"cwd", home.string()}, {"channel", "__CHANNEL__:7"}}))
                .find(outside),
            std::string::npos);
  EXPECT_EQ(error_text(call(ctx, "git_init", {{"cwd", docs.string()}})),
            "git_init: " + docs.string() + " is neither in an open library nor in a folder picked for one");
  EXPECT_FALSE(fs::exists(docs / ".git"));
  const std::string trust = error_text(call(ctx, "git_safe_directory_add", {{"path", docs.string()}}));
  EXPECT_EQ(trust, "git_safe_directory_add: " + docs.string() +
                       " is neither in an open library nor a folder picked with Choose folder; only those can be trusted");
  EXPECT_EQ(sandbox.git(sandbox.root(), {"config", "--global", "--get-all", "safe.directory"}, true).out, "");
  EXPECT_EQ(git_out(bare, {"log", "--format=%s"}), "first");
  EXPECT_EQ(git_out(home, {"log", "--format=%s"}), "dotfiles");

  // In a library they work.
  const auto lib = docs / "Papers";
  fs::create_directories(lib / ".paperloom");
  paperloom_core::files::choose_root_for_run(lib);  // picked as a library
  EXPECT_THAT(call(ctx, "git_init", {{"cwd", lib.string()}}), IsOk());
  EXPECT_TRUE(fs::is_directory(lib / ".git"));
  EXPECT_EQ(ok("git_repo_discover", {{"cwd", lib.string()}})["isRepo"], true);
  EXPECT_THAT(call(ctx, "git_safe_directory_add", {{"path", lib.string()}}), IsOk());
  EXPECT_EQ(git_out(sandbox.root(), {"config", "--global", "--get-all", "safe.directory"}), lib.string());
}

// git itself, under the runner's file limits, opens nothing outside its
// repository and git's own configuration, whatever its arguments name.
// In a suite of its own: on a kernel without Landlock its CTest entry shows it skipped.
class GitCommandsConfined : public GitCommands {};

TEST_F(GitCommandsConfined, GitRunsUnderTheKernelsFileLimits) {
  if (child::landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock: git's file limits cannot be checked here";
  const auto lib = make_library_repo("lib");
  write_file(sandbox / "outside" / "secret.txt", "SECRET\n");
  const std::vector<std::string> args = {"diff", "--no-index", "--", (sandbox / "outside" / "secret.txt").string(),
                                         "README.md"};
  auto confined = git_cli::run_with(lib, args, {}, std::nullopt, git_cli::Limits{std::chrono::seconds(20), {}});
  ASSERT_TRUE(confined) << confined.error().text();
  EXPECT_NE(confined->code, 0);
  EXPECT_EQ(confined->out.find("SECRET"), std::string::npos) << confined->out;
  auto free = git_cli::run_with(lib, args, {}, std::nullopt, git_cli::Limits{std::chrono::seconds(20), {}}, false);
  ASSERT_TRUE(free);
  EXPECT_NE(free->out.find("-SECRET"), std::string::npos) << free->out << free->err;
  // Its own work in the repository goes on.
  write_file(lib / "new.md", "new\n");
  auto add = git_cli::run_with(lib, {"add", "new.md"}, {}, std::nullopt, git_cli::Limits{std::chrono::seconds(20), {}});
  ASSERT_TRUE(add);
  EXPECT_EQ(add->code, 0) << add->err;
}

}  // namespace
}  // namespace paperloom_lib::commands
