/*
 * Runs the clone handling on real folders and real git repositories in temporary directories.
 * ReposTest goes through whole pulls between two devices sharing a bare remote, while
 * CloneFilesTest calls single steps on hand-built trees and uses a second directory to show that
 * nothing escapes the root. Plain tests cover manifest parsing, pairing and naming, and the last
 * one uses the desktop trash itself. Elsewhere clearing goes to a recording callback or a
 * set_trash override.
 */
#include "app/universe/repo_clones.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include <sys/stat.h>
#include <unistd.h>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"
#include "testing/git_fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::universe::repo_clones {
namespace {

using paperloom_testing::read_file;
using paperloom_testing::run_process;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// The extra "note" key checks in passing that unknown keys are ignored. Values are inserted
// without escaping, so they must hold no quotes or backslashes.
std::string manifest(std::string_view url, std::string_view dir) {
  return "{\"url\":\"" + std::string(url) + "\",\"dir\":\"" + std::string(dir) + "\",\"note\":1}";
}

// Runs in the private git world of the test's GitSandbox.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv);
  // A fatal assertion in a helper ends just the helper. The test is marked as failed but carries
  // on with its next statement.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A node's clone: a real repository of its own inside the node folder.
void make_clone(const fs::path& clone) {
  fs::create_directories(clone);
  git(clone, {"init", "-q"});
  // The file is left uncommitted, so finding "mine" later shows that this very folder was moved,
  // not a fresh clone made.
  write_file(clone / "code.txt", "mine");
}

// Clears into a list instead of the desktop trash.
struct Cleared {
  // Filled in call order, also when the clearing is told to fail, so tests can tell "not asked"
  // from "asked and refused". The callback captures `this`, so the object must outlive it.
  std::vector<fs::path> paths;
  ClearFn fn(bool succeed = true) {
    return [this, succeed](const fs::path& p) -> paperloom_core::Status {
      paths.push_back(p);
      if (!succeed) return std::unexpected(paperloom_core::Error::msg("refused"));
      std::error_code ec;
      fs::remove_all(p, ec);
      return {};
    };
  }
};

// Two devices of one library: a pushes, b pulls and follows.
class ReposTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git(dir_.path(), {"init", "-q", "--bare", (dir_ / "remote.git").string()});
    fs::create_directories(a());
    git(a(), {"init", "-q"});
    write_file(a() / "paperloom.json", "{}");
    // Written and committed on the first device, so the second receives the node through git, as
    // it would in use.
    write_file(a() / "a" / "n" / ".universe-repo.json", manifest("https://example.org/code.git", "code"));
    write_file(a() / "a" / "n" / ".gitignore", std::string(kNodeGitignore));
    write_file(a() / "a" / "keep.md", "stays");
    git(a(), {"add", "-A"});
    git(a(), {"commit", "-qm", "start"});
    git(a(), {"remote", "add", "origin", (dir_ / "remote.git").string()});
    // Names the remote branch outright, so the clone of main below works whatever the local
    // default branch is called.
    git(a(), {"push", "-q", "-u", "origin", "HEAD:main"});
    git(dir_.path(), {"clone", "-q", "-b", "main", (dir_ / "remote.git").string(), b().string()});
    // Made on the second device alone. The node's ignore rule hides it from that library's git, so
    // a pull leaves it on disk when the node goes.
    make_clone(b() / "a" / "n" / "code");
  }
  fs::path a() const { return dir_ / "a-device"; }
  fs::path b() const { return dir_ / "b-device"; }
  // b pulls what a pushed, and follows.
  void pull_and_follow() {
    // Has to be read before the pull. Afterwards both ends of the diff would be the same commit
    // and no change would show.
    const auto before = head(b());
    ASSERT_TRUE(before);
    git(b(), {"pull", "-q", "--ff-only"});
    follow_pull(b(), before);
  }
  void push_from_a(const std::string& message) {
    git(a(), {"add", "-A"});
    git(a(), {"commit", "-qm", message});
    git(a(), {"push", "-q"});
  }

  paperloom_testing::GitSandbox sandbox_;
  TempDir dir_;
};

TEST_F(ReposTest, AMovedNodeTakesItsCloneAlong) {
  // git mv needs the destination's parent folder to exist.
  fs::create_directories(a() / "b");
  git(a(), {"mv", "a/n", "b/n"});
  write_file(a() / "b" / "n" / ".gitignore", "# mine\n");  // the new place lacks the rule
  push_from_a("move the node");
  pull_and_follow();
  EXPECT_TRUE(fs::exists(b() / "b" / "n" / "code" / ".git"));
  EXPECT_EQ(read_file(b() / "b" / "n" / "code" / "code.txt"), "mine");
  // The pulled file had just the user's line; move_into_node added the rule before bringing the
  // clone in.
  EXPECT_EQ(read_file(b() / "b" / "n" / ".gitignore"), "# mine\n/*/\n");
  // git removed the tracked files and the move took the clone, so the old node folder was empty
  // and got pruned.
  EXPECT_FALSE(fs::exists(b() / "a" / "n"));
  EXPECT_TRUE(fs::exists(b() / "a"));  // directly in the root: never pruned
}

TEST_F(ReposTest, ARemovedNodeSendsItsCloneToTheTrashOrTheParkingFolder) {
  std::vector<fs::path> trashed;
  // Records the request and then refuses it, which sends clear_to_trash_or_park on to the parking
  // folder.
  set_trash([&](const fs::path& p) -> paperloom_core::Status {
    trashed.push_back(p);
    return std::unexpected(paperloom_core::Error::msg("no trash here"));
  });
  fs::remove_all(a() / "a" / "n");
  push_from_a("drop the node");
  pull_and_follow();
  // Put back before the first assertion: a failing ASSERT leaves the test at once, and the
  // override would then still refer to the destroyed `trashed`.
  set_trash(nullptr);
  ASSERT_EQ(trashed.size(), 1u);
  // The override sees the clone folder alone, not the node around it.
  EXPECT_EQ(trashed[0], b() / "a" / "n" / "code");
  EXPECT_FALSE(fs::exists(b() / "a" / "n"));
  std::vector<std::string> parked;
  for (const auto& e : fs::directory_iterator(b() / ".paperloom" / "clones")) parked.push_back(e.path().filename().string());
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_TRUE(parked[0].starts_with("code-removed-")) << parked[0];
  EXPECT_EQ(read_file(b() / ".paperloom" / "clones" / parked[0] / "code.txt"), "mine");
}

TEST_F(ReposTest, FollowingNeedsABeforeCommitAndALibraryRoot) {
  fs::remove_all(a() / "a" / "n");
  push_from_a("drop the node");
  const auto before = head(b());
  // Both refusals below use this one pulled state, in which the node is gone and its clone is left
  // over.
  git(b(), {"pull", "-q", "--ff-only"});
  follow_pull(b(), std::nullopt);
  EXPECT_TRUE(fs::exists(b() / "a" / "n" / "code" / ".git"));
  fs::remove(b() / "paperloom.json");
  // `before` is valid this time, so the missing paperloom.json is what stops the work.
  follow_pull(b(), before);
  EXPECT_TRUE(fs::exists(b() / "a" / "n" / "code" / ".git"));
  // git cannot run in a folder that does not exist, which gives nullopt as well.
  EXPECT_FALSE(head(dir_ / "nowhere"));
}

TEST(RepoManifest, OnlyAPlainFolderNameAndARealUrlMakeAManifest) {
  struct Case {
    std::string dir;
    // The names of 200 and 201 characters sit on either side of the length limit, and the last
    // case shows that letters outside ASCII are allowed.
    bool ok;
  } cases[] = {{"code", true}, {"..", false}, {".hidden", false}, {"a/b", false}, {"ends ", false},
               {" starts", false}, {"a:b", false}, {"tab\there", false}, {std::string(200, 'x'), true},
               {std::string(201, 'x'), false}, {"", false}, {"ünïcode", true}};
  for (const auto& c : cases) {
    // dump escapes the tab, so that case reaches the folder name check instead of failing earlier
    // as malformed JSON.
    nlohmann::json j = {{"url", "https://x"}, {"dir", c.dir}};
    EXPECT_EQ(parse_manifest(j.dump()).has_value(), c.ok) << c.dir;
  }
  // A URL of blanks is empty once trimmed. The two cases after it have valid JSON of the wrong
  // shape: a number for the URL, and an array at the top.
  EXPECT_FALSE(parse_manifest(R"({"url":"   ","dir":"code"})"));
  EXPECT_FALSE(parse_manifest(R"({"url":1,"dir":"code"})"));
  EXPECT_FALSE(parse_manifest(R"(["https://x","code"])"));
  EXPECT_EQ(parse_manifest(R"({"url":"  https://x  ","dir":"code"})"), (RepoManifest{"https://x", "code"}));
}

// The second deleted node gets no destination although its manifest is identical, because "y/new"
// is already taken. The entry in "z" shares the URL but not the folder name, so it does not match.
TEST(RepoPairing, DeletedNodesTakeTheFirstMatchingAddedOne) {
  const RepoManifest m{"u", "d"};
  const std::vector<Listed> deleted{{"x/one/.universe-repo.json", m}, {"x/two/.universe-repo.json", m}};
  const std::vector<Listed> added{{"y/new/.universe-repo.json", m}, {"z/.universe-repo.json", RepoManifest{"u", "other"}}};
  EXPECT_EQ(pair_changes(deleted, added),
            (std::vector<NodeChange>{{"x/one", "d", "y/new"}, {"x/two", "d", std::nullopt}}));
}

// The fixture does not create root(); the tests build what they need below it. `outside_` is a
// separate directory, so a step that leaves the root would leave traces there.
class CloneFilesTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "root"; }
  paperloom_testing::GitSandbox sandbox_;
  TempDir dir_;
  TempDir outside_;
};

TEST_F(CloneFilesTest, TheNodeGitignoreGainsItsRuleAndKeepsTheUsersLines) {
  const fs::path node = root() / "n";
  fs::create_directories(node);
  ASSERT_TRUE(ensure_node_gitignore(node));
  EXPECT_EQ(read_file(node / ".gitignore"), std::string(kNodeGitignore));
  // Pins the length of the notice, so an edit that changes its size fails here.
  EXPECT_EQ(kNodeGitignore.size(), 188u);
  // The trailing blank lines collapse to one newline before the rule is added.
  write_file(node / ".gitignore", "build/\n\n\n");
  ASSERT_TRUE(ensure_node_gitignore(node));
  EXPECT_EQ(read_file(node / ".gitignore"), "build/\n/*/\n");
  // Here the rule is present with blanks and CRLF endings, so the file must come back byte for
  // byte.
  write_file(node / ".gitignore", "x\r\n  /*/  \r\n");
  ASSERT_TRUE(ensure_node_gitignore(node));
  EXPECT_EQ(read_file(node / ".gitignore"), "x\r\n  /*/  \r\n");
}

TEST_F(CloneFilesTest, ACommittedGitignoreLinkIsNeverWrittenThrough) {
  const fs::path node = root() / "n";
  fs::create_directories(node);
  write_file(outside_ / "victim", "precious");
  fs::create_symlink(outside_ / "victim", node / ".gitignore");
  // Opening the link with O_NOFOLLOW fails with something other than ENOENT, so the function
  // returns the error before it gets to its write.
  EXPECT_FALSE(ensure_node_gitignore(node));
  EXPECT_EQ(read_file(outside_ / "victim"), "precious");
}

// One clone goes through three outcomes in turn. It must survive the first two attempts, or the
// last could not report Moved.
TEST_F(CloneFilesTest, MovingIntoANodeChecksTheDestination) {
  make_clone(root() / "old" / "code");
  fs::create_directories(root() / "plain");
  EXPECT_EQ(move_into_node(root() / "old" / "code", root() / "plain", "code"), MoveOutcome::NotANode);
  write_file(root() / "node" / ".universe-repo.json", manifest("u", "code"));
  // A plain file at the destination blocks the move just as a folder does.
  write_file(root() / "node" / "code", "already here");
  EXPECT_EQ(move_into_node(root() / "old" / "code", root() / "node", "code"), MoveOutcome::Occupied);
  EXPECT_EQ(read_file(root() / "node" / "code"), "already here");
  fs::remove(root() / "node" / "code");
  EXPECT_EQ(move_into_node(root() / "old" / "code", root() / "node", "code"), MoveOutcome::Moved);
  EXPECT_TRUE(fs::exists(root() / "node" / "code" / ".git"));
  EXPECT_EQ(read_file(root() / "node" / ".gitignore"), std::string(kNodeGitignore));
}

// Five changes, each stopped by a different test: a manifest still present, no .git, a node path
// with "..", an absolute destination and an empty node path. The "gone" clone is real, so acting
// on either path that points to it would show.
TEST_F(CloneFilesTest, ChangesThatDoNotApplyAreSkipped) {
  make_clone(root() / "gone" / "code");
  write_file(root() / "still" / ".universe-repo.json", manifest("u", "code"));
  make_clone(root() / "still" / "code");
  fs::create_directories(root() / "empty" / "code");  // no .git
  Cleared cleared;
  const std::vector<NodeChange> changes{{"still", "code", std::nullopt},
                                        {"empty", "code", std::nullopt},
                                        {"../gone", "code", std::nullopt},
                                        {"gone", "code", std::string("/abs")},
                                        {"", "code", std::nullopt}};
  EXPECT_EQ(follow_node_changes(root(), changes, cleared.fn()), 0u);
  EXPECT_TRUE(cleared.paths.empty());
  EXPECT_TRUE(fs::exists(root() / "gone" / "code" / ".git"));
}

TEST_F(CloneFilesTest, AnOccupiedOrMissingDestinationClearsTheOldClone) {
  make_clone(root() / "x" / "old" / "code");
  write_file(root() / "new" / ".universe-repo.json", manifest("u", "code"));
  // The occupied destination has no .git. Being there is enough to block the move, and its content
  // must stay.
  write_file(root() / "new" / "code" / "theirs.txt", "not to be touched");
  Cleared cleared;
  EXPECT_EQ(follow_node_changes(root(), {{"x/old", "code", std::string("new")}}, cleared.fn()), 1u);
  EXPECT_EQ(cleared.paths, std::vector<fs::path>{root() / "x" / "old" / "code"});
  EXPECT_EQ(read_file(root() / "new" / "code" / "theirs.txt"), "not to be touched");
  // "old" is pruned once its clone is cleared, while "x" stays as a folder directly in the root.
  EXPECT_FALSE(fs::exists(root() / "x" / "old"));
  EXPECT_TRUE(fs::exists(root() / "x"));

  make_clone(root() / "y" / "old" / "code");
  // The destination does not exist, so the clone goes to clearing. The refusal means the change is
  // not counted and nothing is pruned.
  EXPECT_EQ(follow_node_changes(root(), {{"y/old", "code", std::string("nowhere/yet")}}, cleared.fn(false)), 0u);
  EXPECT_TRUE(fs::exists(root() / "y" / "old" / "code" / ".git"));  // a refused clearing keeps it
}

// Paths from a pull are checked on disk: a committed link can never make a
// move, a park or a trash reach a folder outside the root.
TEST_F(CloneFilesTest, ALinkInAPulledPathNeverLetsTheWorkLeaveTheRoot) {
  // The "old node" is reached through a link to a folder outside the root.
  make_clone(outside_ / "n" / "code");
  fs::create_directories(root());
  fs::create_directory_symlink(outside_.path(), root() / "link");
  Cleared cleared;
  // check_folders meets "link" first and sees a link, not a folder, so the clone behind it is not
  // even looked at.
  EXPECT_EQ(follow_node_changes(root(), {{"link/n", "code", std::nullopt}}, cleared.fn()), 0u);
  EXPECT_TRUE(cleared.paths.empty());
  EXPECT_TRUE(fs::exists(outside_ / "n" / "code" / ".git"));

  // The clone folder itself is a link.
  fs::create_directories(root() / "m");
  // Every folder above is real this time; the check reaches the clone's own name as its last
  // component.
  fs::create_directory_symlink(outside_ / "n" / "code", root() / "m" / "code");
  EXPECT_EQ(follow_node_changes(root(), {{"m", "code", std::nullopt}}, cleared.fn()), 0u);
  EXPECT_TRUE(cleared.paths.empty());

  // The new node is reached through a link: the clone neither leaves nor is cleared.
  make_clone(root() / "home" / "code");
  write_file(outside_ / "evil" / ".universe-repo.json", manifest("u", "code"));
  fs::create_directory_symlink(outside_ / "evil", root() / "evil");
  // An unsafe destination is not a missing one. Were it taken as missing, the clone would be
  // cleared although its node may exist.
  EXPECT_EQ(follow_node_changes(root(), {{"home", "code", std::string("evil")}}, cleared.fn()), 0u);
  EXPECT_TRUE(cleared.paths.empty());
  EXPECT_TRUE(fs::exists(root() / "home" / "code" / ".git"));
  EXPECT_FALSE(fs::exists(outside_ / "evil" / "code"));

  // A parking folder that is a link is refused.
  fs::create_directory_symlink(outside_.path(), root() / ".paperloom");
  // Refused before create_directories runs, which would otherwise follow the link and create
  // "clones" outside the root.
  EXPECT_FALSE(park(root(), root() / "home" / "code"));
  EXPECT_TRUE(fs::exists(root() / "home" / "code" / ".git"));
}

// A chain of folders whose full path is longer than the system takes: built and
// removed one level at a time relative to its parent, the only way to reach it.
class DeepChain {
 public:
  // With 20 levels of 250 characters the relative path is 20 * 250 + 19 = 5019 characters, beyond
  // the 4096 Linux accepts in one call, while each name stays within the usual limit of 255.
  // `base` must already exist, or no level is made.
  DeepChain(const fs::path& base, int levels) : base_(base), levels_(levels) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      ::mkdirat(fd, name_.c_str(), 0755);
      // The next level is opened before its parent is closed, since the parent's descriptor is the
      // way to it.
      const int next = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
  }
  // Opens the parent of each level and then removes from the deepest up, as a folder must be empty
  // to go. With 20 levels that is the base plus 19 descriptors, the last being the parent of the
  // twentieth folder.
  ~DeepChain() {
    std::vector<int> fds{::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int i = 0; i + 1 < levels_ && fds.back() >= 0; ++i) {
      fds.push_back(::openat(fds.back(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    for (auto it = fds.rbegin(); it != fds.rend(); ++it) {
      if (*it >= 0) {
        ::unlinkat(*it, name_.c_str(), AT_REMOVEDIR);
        ::close(*it);
      }
    }
  }
  std::string rel() const {
    std::string out;
    for (int i = 0; i < levels_; ++i) out += (i ? "/" : "") + name_;
    return out;
  }

 private:
  fs::path base_;
  int levels_;
  std::string name_ = std::string(250, 'd');
};

// A test that cannot be answered is not "absent": a destination that exists but
// cannot be examined (ENAMETOOLONG here) keeps the clone where it is instead of
// treating the node as missing and clearing the clone away.
TEST_F(CloneFilesTest, AnUnanswerableExistenceTestStopsTheStep) {
  make_clone(root() / "home" / "code");
  // A local of the test, so the chain is removed before the fixture's TempDir is destroyed.
  DeepChain deep(root(), 20);
  // The chain does exist, but lstat fails once the growing path is too long. That error is not
  // ENOENT, so the answer is Unsafe and not Absent.
  ASSERT_EQ(check_folders(root(), deep.rel()), OnDisk::Unsafe);
  Cleared cleared;
  EXPECT_EQ(follow_node_changes(root(), {{"home", "code", deep.rel()}}, cleared.fn()), 0u);
  EXPECT_TRUE(cleared.paths.empty());
  // Called directly, without check_folders in front: the manifest test cannot answer either, and
  // that must give Failed, not NotANode.
  EXPECT_EQ(move_into_node(root() / "home" / "code", root() / deep.rel(), "code"), MoveOutcome::Failed);
  EXPECT_TRUE(fs::exists(root() / "home" / "code" / ".git"));
}

TEST_F(CloneFilesTest, PruningStopsAtTheFirstFolderInTheRootAndAtContent) {
  fs::create_directories(root() / "top" / "mid" / "leaf");
  // The leaf holds just this file, so it counts as empty. "mid" becomes empty once the leaf is
  // gone and goes too.
  write_file(root() / "top" / "mid" / "leaf" / ".DS_Store", "x");
  write_file(root() / "top" / "other.md", "content");
  prune_empty_dirs(root(), root() / "top" / "mid" / "leaf");
  EXPECT_FALSE(fs::exists(root() / "top" / "mid"));
  EXPECT_TRUE(fs::exists(root() / "top"));
  // "top2" has no content of its own, unlike "top", so it is the first-level rule alone that keeps
  // it.
  fs::create_directories(root() / "top2" / "mid");
  prune_empty_dirs(root(), root() / "top2" / "mid");
  EXPECT_FALSE(fs::exists(root() / "top2" / "mid"));
  EXPECT_TRUE(fs::exists(root() / "top2"));
  prune_empty_dirs(root(), outside_.path());  // outside the root: nothing
  EXPECT_TRUE(fs::exists(outside_.path()));
}

TEST_F(CloneFilesTest, AStrandedCloneGoesBackToTheOneNodeThatClaimsIt) {
  // An empty file is enough: rehome_nested_repo tests that a manifest exists and takes the URL and
  // folder name from the list passed in.
  write_file(root() / "nodes" / "n" / ".universe-repo.json", "");
  const std::vector<Listed> one{{"nodes/n", {"https://Example.org/Code.git", "code"}}};
  make_clone(root() / "loose" / "deeper" / "code");
  // Without an origin URL there is nothing to match against, so the clone stays for the next call.
  EXPECT_FALSE(rehome_nested_repo(root(), "loose/deeper/code", std::nullopt, one));
  EXPECT_TRUE(rehome_nested_repo(root(), "loose/deeper/code", "https://example.org/code/", one));
  EXPECT_TRUE(fs::exists(root() / "nodes" / "n" / "code" / ".git"));
  EXPECT_FALSE(fs::exists(root() / "loose" / "deeper"));
  EXPECT_TRUE(fs::exists(root() / "loose"));

  // Two nodes claim it: nothing moves.
  write_file(root() / "nodes" / "m" / ".universe-repo.json", "");
  write_file(root() / "nodes" / "k" / ".universe-repo.json", "");
  // Both nodes have their clone name free and the same normalised URL, so neither can be
  // preferred.
  const std::vector<Listed> two{{"nodes/m", {"https://example.org/code", "code"}},
                                {"nodes/k", {"https://example.org/code.git", "code"}}};
  make_clone(root() / "stray");
  EXPECT_FALSE(rehome_nested_repo(root(), "stray", "https://example.org/code", two));
  EXPECT_TRUE(fs::exists(root() / "stray" / ".git"));

  // A clone in its own node gets the node's rule back instead.
  fs::remove(root() / "nodes" / "n" / ".gitignore");
  // False although a file was written, because the result reports a move. The folder above the
  // clone has a manifest, so the URL is not compared at all.
  EXPECT_FALSE(rehome_nested_repo(root(), "nodes/n/code", "https://example.org/code", one));
  EXPECT_EQ(read_file(root() / "nodes" / "n" / ".gitignore"), std::string(kNodeGitignore));
}

TEST(RepoParking, TheParkedNameIsTheFolderNameAndTheTime) {
  EXPECT_EQ(parked_name("/r/n/code", 1234), "code-removed-1234");
  // A trailing slash must not lose the folder's name.
  EXPECT_EQ(parked_name("/r/n/code/", 5), "code-removed-5");
  // The root has no name to use, so the fixed word stands in.
  EXPECT_EQ(parked_name("/", 0), "repository-removed-0");
}

TEST(RepoClonesInSession, AClearedCloneGoesToTheDesktopTrash) {
  PL_REQUIRE_DESKTOP_SESSION();
  const fs::path home = std::getenv("HOME");
  const fs::path root = home / "library";
  make_clone(root / "n" / "code");
  ASSERT_TRUE(clear_to_trash_or_park(root, root / "n" / "code"));
  EXPECT_FALSE(fs::exists(root / "n" / "code"));
  // Shows that the trash took the clone: the parking fallback would also have returned success,
  // but would have created this folder.
  EXPECT_FALSE(fs::exists(root / ".paperloom" / "clones"));
  auto cli = run_process({"trash-list"});
  // The listing is searched for the folder's original path.
  EXPECT_NE(cli.out.find((root / "n" / "code").string()), std::string::npos) << cli.out << cli.err;
  fs::remove_all(root);
}

}  // namespace
}  // namespace paperloom_lib::universe::repo_clones
