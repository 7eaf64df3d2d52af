// The sync cycle on real repositories: a bare remote and two clones standing
// for two devices of one library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/git_cli/run.h"
#include "app/universe/git_autocommit/cycle.h"
#include "app/universe/git_autocommit/merge.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"
#include "testing/git_fixtures.h"
#include "testing/manual_clock.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;

using paperloom_testing::IsOk;

namespace paperloom_lib::universe::git_autocommit {
namespace {

using paperloom_core::json::Json;
using paperloom_testing::GitSandbox;
using paperloom_testing::read_file;
using paperloom_testing::write_file;
using namespace std::chrono_literals;

Settings enabled() {
  Settings s;
  s.enabled = true;
  return s;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox stands for a folder the user picked: its bare repository may be a remote.
    paperloom_core::files::note_picked(sb.root());
    const auto seed = sb.make_repo("seed");
    remote = sb.make_bare("remote.git", seed);
    a = sb / "device a";
    b = sb / "device b";
    sb.git(sb.root(), {"clone", "-q", remote.string(), a.string()});
    sb.git(sb.root(), {"clone", "-q", remote.string(), b.string()});
  }
  void TearDown() override {
    EXPECT_TRUE(fsck_ok(remote));
    paperloom_core::files::forget_noted_places();
  }

  std::string git(const fs::path& dir, std::vector<std::string> args) { return trimmed(sb.git(dir, args).out); }
  int git_code(const fs::path& dir, std::vector<std::string> args) { return sb.git(dir, args, true).exit_code; }
  bool fsck_ok(const fs::path& dir) { return git_code(dir, {"fsck", "--no-progress", "--strict"}) == 0; }
  std::string head(const fs::path& d) { return git(d, {"rev-parse", "HEAD"}); }
  std::string remote_head() { return git(remote, {"rev-parse", "refs/heads/main"}); }
  CycleReport sync(const fs::path& d, Settings s = enabled()) { return run_once(sink, d.string(), s); }
  std::vector<Json> events(std::string_view kind) {
    std::vector<Json> out;
    for (auto& p : sink->payloads(kEvent)) {
      if (p["kind"] == kind) out.push_back(p);
    }
    return out;
  }
  // Both devices at one shared commit holding `files`.
  void share(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [p, c] : files) {
      fs::create_directories((a / p).parent_path());
      write_file(a / p, c);
    }
    sync(a);
    sync(b);
    sync(a);  // b may have merged (its own ignore file, say); a takes that
    ASSERT_EQ(head(a), head(b));
    sink->clear();
  }

  GitSandbox sb;
  fs::path remote, a, b;
  std::shared_ptr<paperloom_testing::RecordingSink> sink = paperloom_testing::recording_sink();
};

// A repository prepared in a library (by a page, a shared folder, a crafted
// library) runs none of the programs its files name when the program's own git
// works there: not in a sync cycle, not for the sync status, not in a run of
// the one runner. Each way below made git run the planted program before.
TEST_F(SyncTest, APreparedRepositoryRunsNothing) {
  const auto marker = sb / "ran";
  const auto program = sb / "planted.sh";
  write_file(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\nexit 1\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string runs = "[core]\n\tfsmonitor = " + program.string() + "\n";
  auto append = [](const fs::path& file, const std::string& text) { write_file(file, read_file(file) + text); };
  struct Case {
    const char* way;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a commondir that names a copy with settings of its own",
       [&](const fs::path& c) {
         fs::copy(c / ".git", c / "stash", fs::copy_options::recursive);
         append(c / "stash" / "config", runs);
         write_file(c / ".git" / "commondir", "../stash\n");
       }},
      {"a .git file in place of the moved repository",
       [&](const fs::path& c) {
         fs::rename(c / ".git", c / "moved");
         append(c / "moved" / "config", runs);
         write_file(c / ".git", "gitdir: " + (c / "moved").string() + "\n");
       }},
      {"a repository folder and a .git file in a library without git",
       [&](const fs::path& c) {
         fs::remove_all(c / ".git");
         sb.git(c, {"init", "-q", "--bare", "repo"});
         append(c / "repo" / "config", runs + "\tbare = false\n");
         write_file(c / ".git", "gitdir: repo\n");
       }},
      {"a link named .git",
       [&](const fs::path& c) {
         fs::rename(c / ".git", c / "moved");
         append(c / "moved" / "config", runs);
         fs::create_directory_symlink(c / "moved", c / ".git");
       }},
      {"the repository's own settings: a monitor, a filter and a diff program",
       [&](const fs::path& c) {
         append(c / ".git" / "config", runs + "[filter \"x\"]\n\tclean = " + program.string() + "\n[diff]\n\texternal = " +
                                           program.string() + "\n");
         write_file(c / ".gitattributes", "* filter=x\n");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto lib = sb / ("prepared " + std::to_string(++n));
    sb.git(sb.root(), {"clone", "-q", remote.string(), lib.string()});
    fs::create_directories(lib / ".paperloom");
    write_file(lib / "paper.md", "# new\n");
    c.plant(lib);
    (void)sync(lib);
    (void)sync_status_of(lib.string(), {});
    auto r = git_cli::run_with(lib, {"status", "--porcelain"}, {}, std::nullopt, {10s, {}});
    ASSERT_TRUE(r) << c.way;
    EXPECT_NE(r->code, 0) << c.way;
    EXPECT_NE(r->err.find("git is not run in " + lib.string()), std::string::npos) << c.way << ": " << r->err;
    EXPECT_FALSE(fs::exists(marker)) << c.way << ": " << read_file(marker);
    fs::remove(marker);
  }
  // A plain repository whose settings name a monitor still works, the
  // monitor left off.
  const auto plain = sb / "plain";
  sb.git(sb.root(), {"clone", "-q", remote.string(), plain.string()});
  sb.git(plain, {"config", "core.fsmonitor", program.string()});
  write_file(plain / "paper.md", "# new\n");
  auto r = git_cli::run_with(plain, {"status", "--porcelain"}, {}, std::nullopt, {10s, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0) << r->err;
  EXPECT_EQ(r->out, "?? paper.md\n");
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
}

TEST_F(SyncTest, FirstCycleKeepsTheLibraryFolderOutAndPushes) {
  write_file(a / ".paperloom" / "settings.json", R"({"epo":{"secret":"k"}})");
  write_file(a / "paper one.md", "# one\n");
  const auto rep = sync(a);
  EXPECT_TRUE(rep.ran);
  EXPECT_TRUE(rep.pushed);
  const auto tree = git(a, {"ls-tree", "-r", "--name-only", "HEAD"});
  EXPECT_EQ(tree.find(".paperloom"), std::string::npos) << tree;
  EXPECT_NE(tree.find("paper one.md"), std::string::npos);
  EXPECT_EQ(read_file(a / ".gitignore"),
            std::string(kIgnoreHeader) + ".paperloom/\n.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n");
  EXPECT_EQ(remote_head(), head(a));
  const auto committed = events("committed");
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0]["rootPath"], a.string());
  EXPECT_EQ(committed[0]["pushed"], true);
  EXPECT_EQ(committed[0]["filesChanged"], 2);  // .gitignore and the paper; .paperloom is ignored
  EXPECT_TRUE(committed[0]["message"].get<std::string>().starts_with("chore: autocommit "));
  EXPECT_EQ(committed[0].begin().key(), "kind");
  // Nothing changed: a quiet cycle emits nothing.
  sink->clear();
  sync(a);
  EXPECT_EQ(sink->count(kEvent), 0u);
}

// The background commit runs no hook that a configuration file points at.
TEST_F(SyncTest, TheBackgroundCommitRunsNoPlantedHook) {
  const auto planted = sb / "planted-hooks";
  const auto ran = sb / "hook-ran";
  fs::create_directories(planted);
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push", "pre-merge-commit"}) {
    write_file(planted / hook, "#!/bin/sh\necho " + std::string(hook) + " >> '" + ran.string() + "'\n");
    fs::permissions(planted / hook, fs::perms::owner_all);
  }
  sb.git(sb.root(), {"config", "--global", "core.hooksPath", planted.string()});
  write_file(a / "paper one.md", "# one\n");
  const auto rep = sync(a);
  EXPECT_TRUE(rep.ran);
  EXPECT_NE(git(a, {"ls-tree", "-r", "--name-only", "HEAD"}).find("paper one.md"), std::string::npos);
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
}

// The merge cases take as long as the rest of the suite together: a suite of their
// own runs beside it.
class SyncMergeTest : public SyncTest {
 protected:
  // Both devices at one shared commit holding `files` and the managed ignore
  // file, as share() leaves them, made with plain git: each case is about the
  // merge of what comes after, and three sync cycles per case only to reach
  // its start took a third of the suite.
  void share_by_git(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [p, c] : files) {
      fs::create_directories((a / p).parent_path());
      write_file(a / p, c);
    }
    (void)ensure_universe_gitignore(a.string());
    git(a, {"add", "-A"});
    if (git_code(a, {"diff", "--cached", "--quiet"}) != 0) {
      git(a, {"commit", "-q", "-m", "shared start"});
      git(a, {"push", "-q"});
    }
    git(b, {"pull", "-q", "--ff-only"});
    ASSERT_EQ(head(a), head(b));
    ASSERT_EQ(remote_head(), head(a));
    ASSERT_EQ(git(a, {"status", "--porcelain"}), "");
    ASSERT_EQ(git(b, {"status", "--porcelain"}), "");
    sink->clear();
  }
};

TEST_F(SyncMergeTest, DivergedHistoriesMergeOrPauseOnConflict) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> base;
    std::function<void(const fs::path&)> on_a, on_b;
    std::vector<std::string> conflicts;  // empty: a clean merge
  };
  auto put = [](std::string p, std::string c) { return [=](const fs::path& d) { write_file(d / p, c); }; };
  auto link = [](std::string p, std::string target) {
    return [=](const fs::path& d) { fs::create_symlink(target, d / p); };
  };
  const std::vector<Case> cases = {
      {"different files", {{"x.md", "x\n"}}, put("a.md", "from a\n"), put("b.md", "from b\n"), {}},
      {"same file", {{"notes.md", "one\n"}}, put("notes.md", "one from a\n"), put("notes.md", "one from b\n"), {"notes.md"}},
      {"delete against modify",
       {{"notes.md", "one\n"}},
       [](const fs::path& d) { fs::remove(d / "notes.md"); },
       put("notes.md", "kept on b\n"),
       {"notes.md"}},
      {"rename against edit",
       {{"paper one.md", "l1\nl2\nl3\nl4\nl5\nl6\n"}},
       [](const fs::path& d) { fs::rename(d / "paper one.md", d / "renamed\tpaper.md"); },
       put("paper one.md", "l1\nl2\nl3\nl4\nl5\nl6 edited\n"),
       {}},
      {"name with spaces and a tab",
       {{"my notes\t2.md", "v\n"}},
       put("my notes\t2.md", "a\n"),
       put("my notes\t2.md", "b\n"),
       {"my notes\t2.md"}},
      {"symbolic links", {{"x.md", "x\n"}}, link("current", "a.md"), link("current", "b.md"), {"current"}},
      {"binary files",
       {{"img.bin", std::string("\x89PNG\0\x01", 6)}},
       put("img.bin", std::string("\x89PNG\0\x02", 6)),
       put("img.bin", std::string("\x89PNG\0\x03", 6)),
       {"img.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    share_by_git(c.base);
    c.on_a(a);
    sync(a);
    const std::string theirs = head(a);
    ASSERT_EQ(remote_head(), theirs);
    c.on_b(b);
    const auto rep = sync(b);
    const std::string ours = git(b, {"rev-parse", "HEAD^1"});
    if (c.conflicts.empty()) {
      EXPECT_FALSE(rep.conflict);
      EXPECT_TRUE(rep.pushed);
      EXPECT_EQ(git(b, {"log", "-1", "--format=%P"}), ours + " " + theirs);
      EXPECT_EQ(git(b, {"log", "-1", "--format=%s"}), "Merge remote-tracking branch 'origin/main'");
      EXPECT_EQ(remote_head(), head(b));
      EXPECT_EQ(events("pulled").size(), 1u);
      EXPECT_TRUE(fsck_ok(b));
      EXPECT_EQ(git(b, {"status", "--porcelain"}), "");
      // Device a takes the merge by a fast-forward.
      sync(a);
      EXPECT_EQ(head(a), head(b));
    } else {
      EXPECT_TRUE(rep.conflict);
      EXPECT_FALSE(rep.pushed);
      const auto conflict = events("syncConflict");
      ASSERT_EQ(conflict.size(), 1u);
      EXPECT_EQ(conflict[0]["upstream"], theirs);
      EXPECT_EQ(conflict[0]["files"], Json(c.conflicts));
      EXPECT_NE(git_code(b, {"merge-tree", "--write-tree", "HEAD", "@{upstream}"}), 0);
      EXPECT_EQ(git(b, {"log", "-1", "--format=%P"}).find(' '), std::string::npos);  // no merge was made
      EXPECT_EQ(git(b, {"status", "--porcelain"}), "");                             // the work tree is b's own
      EXPECT_FALSE(fs::exists(b / ".git" / "MERGE_HEAD"));
      EXPECT_EQ(remote_head(), theirs);
      // Without a loop there is no memo: every cycle reports the conflict.
      sync(b);
      EXPECT_EQ(events("syncConflict").size(), 2u);
      // Settle it the simple way so the next case starts from one history.
      const auto p = merge_preview(b.string());
      ASSERT_TRUE(p && *p);
      sync_status::UniverseGitMergeResolvedArgs args{b.string(), (*p)->head, (*p)->upstream, {}};
      for (const auto& f : (*p)->files) args.resolutions.push_back({f.path, {sync_status::Resolved::Kind::Theirs, ""}, {}, {}});
      auto settled = settle_merge(b.string(), args);
      ASSERT_THAT(settled, IsOk());
      EXPECT_FALSE(settled->busy);
      sync(b);
      sync(a);
    }
    sink->clear();
  }
}

class ConflictTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    share({{"notes.md", "base\n"}, {"img.bin", std::string("\x01\x02", 2)}, {"other.md", "o\n"}});
    write_file(a / "notes.md", "remote text\n");
    write_file(a / "img.bin", std::string("\x01\xff", 2));
    fs::create_symlink("notes.md", a / "link");
    sync(a);
    write_file(b / "notes.md", "local text\n");
    write_file(b / "img.bin", std::string("\x01\xfe", 2));
    fs::create_symlink("other.md", b / "link");
    sync(b);
    ctx.events = sink;
  }
  paperloom_core::Result<Json> call(std::string_view name, const Json& args) {
    return commands::testing::call(ctx, name, Json{{"args", args}});
  }
  commands::CommandContext ctx;
};

TEST_F(ConflictTest, PreviewShowsThreeVersionsAndResolutionMergesFileByFile) {
  auto preview = call("universe_git_merge_preview", {{"rootPath", b.string()}});
  ASSERT_THAT(preview, IsOk());
  EXPECT_EQ((*preview)["head"], head(b));
  EXPECT_EQ((*preview)["upstream"], head(a));
  EXPECT_EQ((*preview)["unrelated"], false);
  std::map<std::string, Json> files;
  for (auto& f : (*preview)["files"]) files[f["path"]] = f;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["notes.md"]["base"], "base\n");
  EXPECT_EQ(files["notes.md"]["ours"], "local text\n");
  EXPECT_EQ(files["notes.md"]["theirs"], "remote text\n");
  EXPECT_EQ(files["img.bin"]["binary"], true);
  EXPECT_EQ(files["img.bin"]["ours"], nullptr);
  EXPECT_EQ(files["link"]["binary"], true);
  EXPECT_EQ(files["link"]["oursExists"], true);
  EXPECT_EQ(files["link"]["baseExists"], false);

  sink->clear();
  const Json resolutions = Json::array({
      {{"path", "notes.md"}, {"resolved", {{"kind", "text"}, {"text", "merged by hand\n"}}}, {"copyTheirsTo", "notes (remote).md"}},
      {{"path", "img.bin"}, {"resolved", {{"kind", "ours"}}}},
      {{"path", "link"}, {"resolved", {{"kind", "theirs"}}}},
  });
  auto r = call("universe_git_merge_resolved",
                {{"rootPath", b.string()}, {"head", (*preview)["head"]}, {"upstream", (*preview)["upstream"]},
                 {"resolutions", resolutions}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, true);
  EXPECT_EQ(git(b, {"log", "-1", "--format=%P"}), (*preview)["head"].template get<std::string>() + " " + (*preview)["upstream"].template get<std::string>());
  EXPECT_EQ(read_file(b / "notes.md"), "merged by hand\n");
  EXPECT_EQ(read_file(b / "notes (remote).md"), "remote text\n");
  EXPECT_EQ(read_file(b / "img.bin"), std::string("\x01\xfe", 2));
  EXPECT_EQ(fs::read_symlink(b / "link"), "notes.md");
  EXPECT_NE(git(b, {"log", "-1", "--format=%B"}).find("Kept the remote version of notes.md as notes (remote).md"),
            std::string::npos);
  EXPECT_EQ(git(b, {"status", "--porcelain"}), "");
  EXPECT_TRUE(fsck_ok(b));
  EXPECT_EQ(events("pulled").size(), 1u);
  sync(b);
  EXPECT_EQ(remote_head(), head(b));
}

TEST_F(ConflictTest, RefusalsChangeNothing) {
  auto p = merge_preview(b.string());
  ASSERT_TRUE(p && *p);
  const std::string before = head(b);
  auto resolved = [&](std::string h, std::string u, Json res) {
    return call("universe_git_merge_resolved", {{"rootPath", b.string()}, {"head", h}, {"upstream", u}, {"resolutions", res}});
  };
  const Json all_ours = Json::array({{{"path", "notes.md"}, {"resolved", {{"kind", "ours"}}}},
                                     {{"path", "img.bin"}, {"resolved", {{"kind", "ours"}}}},
                                     {{"path", "link"}, {"resolved", {{"kind", "ours"}}}}});
  Json copy_taken = all_ours;
  copy_taken[0]["copyOursTo"] = "Other.md";
  Json two_copies = all_ours;
  two_copies[0]["copyOursTo"] = "c.md";
  two_copies[1]["copyOursTo"] = "C.md";
  const struct {
    std::string head, upstream;
    Json res;
    std::string error;
  } cases[] = {
      {"HEAD~1", (*p)->upstream, all_ours, "Not a commit id."},
      {(*p)->upstream, (*p)->upstream, all_ours, "This device committed again since the conflict was read. Nothing was merged."},
      {(*p)->head, (*p)->head, all_ours, "The remote changed since the conflict was read. Nothing was merged."},
      {(*p)->head, (*p)->upstream, Json::array(), "No resolution was given for img.bin. Nothing was merged."},
      {(*p)->head, (*p)->upstream, copy_taken, "Other.md already exists. Nothing was merged."},
      {(*p)->head, (*p)->upstream, two_copies, "c.md is the path of two copies. Nothing was merged."},
  };
  for (const auto& c : cases) {
    auto r = resolved(c.head, c.upstream, c.res);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(head(b), before);
  }
  // Upper-case ids with blanks around them are the same ids.
  std::string upper = (*p)->head;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto ok = resolved(" " + upper + " ", (*p)->upstream, all_ours);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(read_file(b / "notes.md"), "local text\n");
  EXPECT_FALSE(fs::exists(b / ".git" / "orvanta-merge-index-"));
  for (const auto& e : fs::directory_iterator(b / ".git")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("orvanta-merge-index-")) << e.path();
  }
}

TEST_F(ConflictTest, AMergeThatMustWaitIsKeptAndSyncStaysPaused) {
  reconcile(sink, b.string(), [] {
    Settings s = enabled();
    s.interval_minutes = 600;
    return s;
  }());
  ASSERT_TRUE(loop_sync_info(b.string()).has_value());
  // The loop's first cycle reports the conflict once it has run.
  for (int i = 0; i < 200 && !(loop_sync_info(b.string()) && loop_sync_info(b.string())->paused); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(loop_sync_info(b.string())->paused);
  auto p = merge_preview(b.string());
  ASSERT_TRUE(p && *p);
  write_file(b / "notes.md", "edited while deciding\n");  // not committed yet
  auto r = call("universe_git_merge_resolved",
                {{"rootPath", b.string()}, {"head", (*p)->head}, {"upstream", (*p)->upstream},
                 {"resolutions", Json::array({{{"path", "notes.md"}, {"resolved", {{"kind", "text"}, {"text", "hand-merged\n"}}}},
                                              {{"path", "img.bin"}, {"resolved", {{"kind", "ours"}}}},
                                              {{"path", "link"}, {"resolved", {{"kind", "ours"}}}}})}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, false);
  EXPECT_EQ(head(b), (*p)->head);
  EXPECT_EQ(read_file(b / "notes.md"), "edited while deciding\n");
  const auto refs = git(b, {"for-each-ref", "--format=%(refname) %(objectname)", std::string(kDeferredRefs)});
  ASSERT_NE(refs.find(std::string(kDeferredRefs) + "/" + (*p)->upstream), std::string::npos) << refs;
  const std::string kept = refs.substr(refs.find(' ') + 1);
  EXPECT_EQ(git(b, {"show", kept + ":notes.md"}), "hand-merged");
  EXPECT_EQ(git(b, {"log", "-1", "--format=%P", kept}), (*p)->head + " " + (*p)->upstream);
  git(b, {"gc", "--prune=now", "-q"});
  EXPECT_EQ(git(b, {"show", kept + ":notes.md"}), "hand-merged");
  EXPECT_TRUE(loop_sync_info(b.string())->paused);
  stop_for_root(b.string());
  EXPECT_TRUE(wait_loops_ended(60s));
}

TEST_F(SyncTest, ResetKeepsABackupOfEverythingLocal) {
  share({{"notes.md", "base\n"}});
  write_file(a / "remote.md", "r\n");
  sync(a);
  write_file(b / "local.md", "committed locally\n");
  Settings no_pull = enabled();
  no_pull.pull = false;
  no_pull.push = false;
  sync(b, no_pull);
  write_file(b / "notes.md", "uncommitted edit\n");
  git(b, {"fetch", "-q"});
  const std::string upstream = head(a);
  commands::CommandContext ctx;
  ctx.events = sink;
  auto preview = commands::testing::call(ctx, "universe_git_reset_preview",
                                         Json{{"args", {{"rootPath", b.string()}, {"upstream", " " + upstream + " "}}}});
  ASSERT_THAT(preview, IsOk());
  EXPECT_EQ((*preview)["commits"], 1);
  EXPECT_EQ((*preview)["head"], head(b));
  EXPECT_GE((*preview)["files"].get<int>(), 3);  // local.md, notes.md, remote.md
  EXPECT_TRUE((*preview)["oldestAt"].is_number());
  auto bad = commands::testing::call(ctx, "universe_git_reset_preview",
                                     Json{{"args", {{"rootPath", b.string()}, {"upstream", "HEAD~1"}}}});
  EXPECT_EQ(commands::testing::error_text(bad), "Not a commit id.");

  // A stale head from the preview resets nothing.
  auto stale = commands::testing::call(
      ctx, "universe_git_reset_to_remote",
      Json{{"args", {{"rootPath", b.string()}, {"upstream", upstream}, {"head", upstream}}}});
  ASSERT_THAT(stale, IsOk());
  EXPECT_EQ(git(b, {"for-each-ref", std::string(kBackupRefs)}), "");

  const std::string local_head = head(b);
  auto r = commands::testing::call(
      ctx, "universe_git_reset_to_remote",
      Json{{"args", {{"rootPath", b.string()}, {"upstream", upstream}, {"head", local_head}}}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(head(b), upstream);
  const auto refs = git(b, {"for-each-ref", "--format=%(refname)", std::string(kBackupRefs)});
  ASSERT_EQ(std::count(refs.begin(), refs.end(), '\n'), 0) << refs;
  ASSERT_TRUE(refs.starts_with(std::string(kBackupRefs) + "/")) << refs;
  EXPECT_EQ(git(b, {"show", refs + ":notes.md"}), "uncommitted edit");
  EXPECT_EQ(git(b, {"show", refs + ":local.md"}), "committed locally");
  const auto reset = events("hardResetToRemote");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["backup"], refs);
  // A second backup in the same second gets a name of its own.
  const std::int64_t t = 1'000'000'000;
  const auto first = fresh_ref_name(b.string(), kBackupRefs, t);
  git(b, {"update-ref", first, "HEAD"});
  const auto second = fresh_ref_name(b.string(), kBackupRefs, t);
  EXPECT_NE(first, second);
  EXPECT_EQ(second, first + "-2");
  EXPECT_TRUE(fsck_ok(b));
}

TEST_F(SyncTest, LoopRunsOnItsTimerAndReportsAFailureOnce) {
  auto clock = std::make_shared<paperloom_testing::ManualClock>();
  set_clock(clock);
  write_file(remote / "hooks" / "pre-receive", "#!/bin/sh\necho 'refused by the test' >&2\nexit 1\n");
  fs::permissions(remote / "hooks" / "pre-receive", fs::perms::owner_all);
  write_file(a / "n.md", "x\n");
  Settings s = enabled();
  s.interval_minutes = 5;
  reconcile(sink, a.string() + "/", s);
  ASSERT_TRUE(clock->wait_for_waiters(1));
  EXPECT_EQ(events("pushFailed").size(), 1u);
  EXPECT_EQ(events("committed").size(), 1u);
  EXPECT_NE(events("pushFailed")[0]["error"].get<std::string>().find("refused by the test"), std::string::npos);
  // The same key whatever the spelling: one loop, one run lock.
  EXPECT_EQ(run_lock_for(a.string()), run_lock_for(a.string() + "/"));
  EXPECT_TRUE(has_loop(a.string()));
  const auto pulled_first = loop_sync_info(a.string())->last_pull_at;
  ASSERT_TRUE(clock->advance_and_settle(299s));
  EXPECT_EQ(loop_sync_info(a.string())->last_pull_at, pulled_first);  // not yet
  ASSERT_TRUE(clock->advance_and_settle(1s));
  EXPECT_NE(loop_sync_info(a.string())->last_pull_at, pulled_first);  // the second cycle ran
  EXPECT_EQ(events("pushFailed").size(), 1u);                         // and said nothing new
  EXPECT_EQ(loop_sync_info(a.string())->last_push_error, events("pushFailed")[0]["error"].get<std::string>());
  // Once the push goes through, the next failure is reported again.
  fs::remove(remote / "hooks" / "pre-receive");
  const auto since = clock->parks();
  wake_loop(a.string());
  ASSERT_TRUE(clock->wait_parked_after(since));
  for (int i = 0; i < 200 && remote_head() != head(a); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(remote_head(), head(a));
  stop_for_root(a.string());
  EXPECT_TRUE(wait_loops_ended(60s));
  set_clock(nullptr);
}

TEST_F(SyncTest, WaitingStatesAndRootsThatAreNotRepositories) {
  // A subfolder of a repository never syncs.
  fs::create_directories(a / "sub");
  write_file(a / "sub" / "x.md", "x");
  EXPECT_FALSE(sync(a / "sub").ran);
  EXPECT_EQ(sink->count(kEvent), 0u);
  // A detached head fails the commit step with its waiting text, every time without a loop.
  git(a, {"checkout", "-q", "--detach"});
  for (int i = 0; i < 2; ++i) sync(a);
  const auto failed = events("commitFailed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["error"], "Sync is waiting: this folder isn't on a branch (detached HEAD). Switch to a branch in git.");
  git(a, {"checkout", "-q", "main"});
  // A pull failure of a root without a loop is reported, and answered by run-now.
  git(a, {"remote", "set-url", "origin", (sb / "missing.git").string()});
  write_file(a / ".paperloom" / "settings.json", R"({"git_autocommit":{"enabled":true}})");
  commands::CommandContext ctx;
  ctx.events = sink;
  auto now = commands::testing::call(ctx, "universe_git_autocommit_now", Json{{"args", {{"rootPath", a.string()}}}});
  ASSERT_FALSE(now);
  EXPECT_NE(now.error().display().find("missing.git"), std::string::npos) << now.error().display();
  EXPECT_EQ(events("pullFailed").size(), 1u);
}

// The cycle learns HEAD, the git folder and unmerged paths from fewer git
// processes than the single steps ask for; where that one call cannot answer,
// it must come out as the single steps would.
TEST_F(SyncTest, TheCycleJudgesHeadAndConflictsAsTheSingleStepsWould) {
  const std::string unresolved = "Sync is waiting: files in this folder have unresolved conflicts. Resolve them in git.";
  // Unmerged entries with no operation marker (a conflicting merge whose MERGE_HEAD is gone).
  share({{"c.md", "base\n"}});
  write_file(b / "c.md", "from b\n");
  sync(b);
  write_file(a / "c.md", "from a\n");
  Settings quiet = enabled();
  quiet.pull = quiet.push = false;
  sync(a, quiet);
  git(a, {"fetch", "-q"});
  EXPECT_NE(git_code(a, {"merge", "-q", "--no-edit", "origin/main"}), 0);
  fs::remove(a / ".git" / "MERGE_HEAD");
  ASSERT_EQ(operation_in_progress(a.string()), unresolved);
  sink->clear();
  const auto before = head(a);
  EXPECT_EQ(sync(a).commit_error, unresolved);
  EXPECT_EQ(events("commitFailed").size(), 1u);
  EXPECT_EQ(head(a), before);

  // A file named HEAD makes a bare "HEAD" argument ambiguous to rev-parse.
  git(b, {"pull", "-q"});
  write_file(b / "HEAD", "a note named HEAD\n");
  auto rep = sync(b);
  EXPECT_TRUE(rep.pushed);
  EXPECT_FALSE(rep.commit_error);
  EXPECT_EQ(remote_head(), head(b));
  sink->clear();
  rep = sync(b);  // nothing new: a quiet cycle
  EXPECT_FALSE(rep.pull_error);
  EXPECT_FALSE(rep.push_error);
  EXPECT_EQ(remote_head(), head(b));
  EXPECT_EQ(sink->count(kEvent), 0u);

  // An unborn branch: nothing to name HEAD by until the first commit.
  const fs::path fresh = sb / "fresh";
  fs::create_directories(fresh);
  git(fresh, {"init", "-q", "-b", "main"});
  write_file(fresh / "first.md", "1\n");
  const auto probe = probe_toplevel(fresh);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->head);
  EXPECT_EQ(fs::canonical(*probe->git_dir), fs::canonical(fresh / ".git"));
  rep = sync(fresh);
  ASSERT_TRUE(rep.committed && *rep.committed);
  EXPECT_EQ(git(fresh, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  // Detached, the probe names HEAD as rev-parse does; a subfolder is no top level.
  git(fresh, {"checkout", "-q", "--detach"});
  const auto detached = probe_toplevel(fresh);
  ASSERT_TRUE(detached && detached->head_name);
  EXPECT_EQ(*detached->head_name, "HEAD");
  EXPECT_EQ(*detached->head, head(fresh));
  fs::create_directories(fresh / "sub");
  EXPECT_FALSE(probe_toplevel(fresh / "sub"));
}

TEST_F(SyncTest, LocksOfAKilledGitGoAtOnceAndAHeldOneMakesTheSyncWait) {
  const fs::path lock = a / ".git" / "index.lock";
  write_file(a / ".paperloom" / "settings.json", R"({"git_autocommit":{"enabled":true}})");
  commands::CommandContext ctx;
  ctx.events = sink;
  auto now = [&] {
    return commands::testing::call(ctx, "universe_git_autocommit_now", Json{{"args", {{"rootPath", a.string()}}}});
  };
  // What a git killed during `git add` leaves: a fresh lock and no git at work.
  write_file(a / "n.md", "x\n");
  write_file(lock, "");
  ASSERT_THAT(now(), IsOk());
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(git(remote, {"show", "main:n.md"}), "x");

  // What a git killed during `git commit` leaves: the locks of the refs it was
  // moving; during the fetch, the remote branch's. Every later sync would fail
  // on them for good.
  const std::vector<fs::path> ref_locks{a / ".git" / "HEAD.lock", a / ".git" / "refs" / "heads" / "main.lock",
                                        a / ".git" / "refs" / "remotes" / "origin" / "main.lock"};
  for (const auto& l : ref_locks) {
    write_file(a / "r.md", l.filename().string() + "\n");
    write_file(l, "");
    ASSERT_THAT(now(), IsOk()) << l;
    EXPECT_FALSE(fs::exists(l)) << l;
    EXPECT_EQ(git(remote, {"show", "main:r.md"}), l.filename().string()) << l;
  }

  // A git at work for a moment (a status refreshing the index, say) keeps the
  // killed writer's lock from being judged stale only until it is done: the
  // sync waits that moment out instead of failing.
  write_file(a / "s.md", "brief\n");
  write_file(lock, "");
  FILE* brief = ::popen(("cd '" + a.string() + "' && exec timeout 0.4 git cat-file --batch >/dev/null").c_str(), "w");
  ASSERT_NE(brief, nullptr);
  for (int i = 0; i < 6000 && !live_git_inside(a, a / ".git"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(live_git_inside(a, a / ".git"));
  EXPECT_THAT(now(), IsOk());
  ::pclose(brief);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(git(remote, {"show", "main:s.md"}), "brief");

  auto clock = std::make_shared<paperloom_testing::ManualClock>();
  set_clock(clock);
  struct Restore {
    ~Restore() { set_clock(nullptr); }
  } restore;
  // A git at work in the folder (the user's own, say) may hold the lock: the
  // sync waits and says so, and only a lock unchanged for ten minutes goes.
  FILE* held = ::popen(("cd '" + a.string() + "' && exec git cat-file --batch >/dev/null").c_str(), "w");
  ASSERT_NE(held, nullptr);
  struct Close {
    FILE* f;
    ~Close() { if (f) ::pclose(f); }
  } close_held{held};
  // Until the git runs (on a loaded machine a start may take seconds); the test
  // is about a held lock, so it is never judged without one.
  for (int i = 0; i < 6000 && !live_git_inside(a, a / ".git"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(live_git_inside(a, a / ".git"));
  write_file(a / "m.md", "y\n");
  write_file(lock, "");
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  auto age = [&](int seconds) { clock->set_wall_ms((static_cast<std::int64_t>(st.st_mtim.tv_sec) + seconds) * 1000); };
  age(599);
  const std::string waiting =
      "Sync is waiting: another git process holds .git/index.lock in this folder. It tries again once that process is done.";
  EXPECT_THAT(commit_pending(a.string(), enabled()), HasError(waiting));
  EXPECT_THAT(now(), HasError(waiting));  // never success while nothing was committed
  EXPECT_TRUE(fs::exists(lock));
  age(600);
  auto old = commit_pending(a.string(), enabled());
  ASSERT_THAT(old, IsOk());
  EXPECT_TRUE(old->has_value());
  EXPECT_FALSE(fs::exists(lock));
}

// A program that writes the index through a library of its own runs no git,
// but holds the lock open while it writes: the sync waits for it.
TEST_F(SyncTest, AnIndexLockHeldOpenByAnotherProgramIsLeftAlone) {
  const fs::path lock = a / ".git" / "index.lock";
  write_file(a / "n.md", "x\n");
  write_file(lock, "");
  FILE* holder = ::popen(("cd / && exec sh -c 'exec 3<\"" + lock.string() + "\"; read x'").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  struct Close {
    FILE* f;
    ~Close() { if (f) ::pclose(f); }
  } close_holder{holder};
  for (int i = 0; i < 6000 && !held_open(lock); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(held_open(lock));
  EXPECT_FALSE(live_git_inside(a, a / ".git"));
  EXPECT_THAT(commit_pending(a.string(), enabled()), HasError(::testing::StartsWith("Sync is waiting: ")));
  EXPECT_TRUE(fs::exists(lock));
  // Once the program let go of it, the lock is a dead writer's and goes at once.
  ::pclose(holder);
  close_holder.f = nullptr;
  auto done = commit_pending(a.string(), enabled());
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->has_value());
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(SyncTest, ManagedIgnoreEntriesAreAppendedOnlyWhenMissing) {
  const std::string header(kIgnoreHeader);
  const struct {
    std::string before, after;
  } cases[] = {
      {"/.DS_Store\n**/Thumbs.db\n desktop.ini\t\n.paperloom", "/.DS_Store\n**/Thumbs.db\n desktop.ini\t\n.paperloom\n" + header + "*.tmp.[0-9]*\n"},
      {"# .paperloom/\n!.DS_Store\r\n", "# .paperloom/\n!.DS_Store\r\n" + header + ".paperloom/\n.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n"},
      {".paperloom/\n.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n", ".paperloom/\n.DS_Store\nThumbs.db\ndesktop.ini\n*.tmp.[0-9]*\n"},
  };
  for (const auto& c : cases) {
    write_file(a / ".gitignore", c.before);
    (void)detect(a.string());
    EXPECT_EQ(read_file(a / ".gitignore"), c.after);
  }
  // Files the new entries cover leave the index but stay on disk.
  write_file(a / ".gitignore", "");
  write_file(a / "Thumbs.db", "t");
  git(a, {"add", "-f", "Thumbs.db", ".gitignore"});
  git(a, {"commit", "-q", "-m", "thumbs"});
  write_file(a / ".gitignore", "x\n");
  (void)detect(a.string());
  EXPECT_TRUE(fs::exists(a / "Thumbs.db"));
  EXPECT_EQ(git(a, {"ls-files", "Thumbs.db"}), "");
  // A clone inside a repository node of another library keeps its file untouched.
  const fs::path node = sb / "lib" / "node";
  fs::create_directories(node);
  write_file(node / ".universe-repo.json", R"({"url":"x","dir":"clone"})");
  sb.git(sb.root(), {"clone", "-q", remote.string(), (node / "clone").string()});
  const auto info = detect((node / "clone").string());
  EXPECT_TRUE(info.is_git_repo);
  EXPECT_FALSE(fs::exists(node / "clone" / ".gitignore"));
  EXPECT_EQ(info.branch, "main");
  EXPECT_TRUE(info.has_upstream);
  EXPECT_EQ(info.remotes, (std::vector<RemoteInfo>{{"origin", remote.string()}}));
}

// The cycle stages the paths its status listed: names git would read as
// patterns or magic or print quoted, a deletion, a new folder and a rename
// staged by hand all arrive, and nothing is left over.
TEST_F(SyncTest, TheCycleCommitsExactlyWhatChanged) {
  share({{"old name.md", "o\n"}, {"keep.md", "k\n"}, {"gone.md", "g\n"}});
  const std::vector<std::string> odd = {"a*b?.md", ":(top)magic.md", "quote \"x\".md", "\xC3\xBCn\xC3\xAF.md", "[ab].md"};
  for (const auto& n : odd) write_file(a / n, n + "\n");
  write_file(a / "keep.md", "k2\n");
  fs::remove(a / "gone.md");
  write_file(a / "papers" / "new paper" / "metadata.yaml", "title: x\n");
  git(a, {"mv", "old name.md", "new name.md"});
  const auto rep = sync(a);
  EXPECT_TRUE(rep.pushed);
  ASSERT_TRUE(rep.committed && *rep.committed);
  // The five odd names, keep.md, gone.md, the new folder and the rename.
  EXPECT_EQ((*rep.committed)->files_changed, 9u);
  EXPECT_EQ(git(a, {"status", "--porcelain"}), "");
  const auto tree = '\0' + git(a, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
  auto listed = [&](const std::string& n) { return tree.find('\0' + n + '\0') != std::string::npos; };
  for (const auto& n : odd) EXPECT_TRUE(listed(n)) << n;
  for (const char* n : {"new name.md", "papers/new paper/metadata.yaml"}) EXPECT_TRUE(listed(n)) << n;
  for (const char* n : {"old name.md", "gone.md"}) EXPECT_FALSE(listed(n)) << n;
  EXPECT_EQ(git(a, {"show", "HEAD:keep.md"}), "k2");
  EXPECT_EQ(remote_head(), head(a));
}

// With no identity in git's configuration (and none to be guessed) the cycle
// commits under the program's own.
TEST_F(SyncTest, WithoutAnIdentityTheCycleCommitsUnderTheFallbackOne) {
  write_file(sb.global_config(), "[user]\n\tuseConfigOnly = true\n[init]\n\tdefaultBranch = main\n");
  write_file(a / "n.md", "n\n");
  const auto rep = sync(a);
  EXPECT_TRUE(rep.pushed);
  EXPECT_FALSE(rep.commit_error) << *rep.commit_error;
  EXPECT_EQ(git(a, {"log", "-1", "--format=%an <%ae>"}), "Orvanta <" + std::string(kFallbackEmail) + ">");
  // With an identity again, the user's own is used.
  write_file(sb.global_config(), "[user]\n\tname = Test User\n\temail = test@example.invalid\n");
  write_file(a / "m.md", "m\n");
  sync(a);
  EXPECT_EQ(git(a, {"log", "-1", "--format=%an <%ae>"}), "Test User <test@example.invalid>");
}

TEST_F(SyncTest, StatusCountsAndRemoteCommands) {
  share({{"x.md", "x\n"}});
  write_file(a / "r.md", "r\n");
  sync(a);
  Settings quiet = enabled();
  quiet.pull = quiet.push = false;
  write_file(b / "l1.md", "1\n");
  sync(b, quiet);
  write_file(b / "l2.md", "2\n");
  sync(b, quiet);
  git(b, {"fetch", "-q"});
  write_file(b / "dirty.md", "d\n");
  const auto s = sync_status_of(b.string(), {" " + head(b).substr(0, 7) + " ", "xyz"});
  EXPECT_TRUE(s.is_git);
  EXPECT_EQ(s.ahead, 2u);
  EXPECT_EQ(s.behind, 1u);
  EXPECT_EQ(s.state, sync_status::GitSyncState::Diverged);
  EXPECT_EQ(s.dirty, 1u);
  EXPECT_EQ(s.branch, "main");
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_TRUE(s.peers[0].known);
  EXPECT_FALSE(s.auto_sync);
  EXPECT_EQ(sync_status_of((sb / "nowhere").string(), {}).state, sync_status::GitSyncState::NotGit);

  commands::CommandContext ctx;
  auto set = commands::testing::call(
      ctx, "universe_git_set_remote",
      Json{{"args", {{"rootPath", b.string()}, {"name", " backup "}, {"url", " https://host/git/team/notes.git "}}}});
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ((*set)["remotes"][0]["name"], "backup");  // git lists remotes by name
  EXPECT_EQ((*set)["remotes"][0]["url"], "https://host/git/notes.git");  // the older form is rewritten
  auto refused = commands::testing::call(ctx, "universe_git_set_remote",
                                         Json{{"args", {{"rootPath", b.string()}, {"name", "-x"}, {"url", "u"}}}});
  EXPECT_EQ(commands::testing::error_text(refused), "Invalid remote name.");
  auto detected = commands::testing::call(ctx, "universe_git_detect", Json{{"args", {{"rootPath", (b / "missing").string()}}}});
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->dump(), R"({"isGitRepo":false,"hasRemote":false,"hasUpstream":false,"branch":"","remoteName":"","remoteUrl":"","remotes":[]})");
}

}  // namespace
}  // namespace paperloom_lib::universe::git_autocommit
