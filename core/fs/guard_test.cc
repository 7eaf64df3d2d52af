// Where the guards take a path to lead when it does not all exist, and names
// too long or too deep to walk name by name.
#include "core/fs/guard.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/beneath.h"
#include "core/fs/chosen_roots.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace paperloom_core::files {
namespace guard_walk_test {

namespace stdfs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using Clock = std::chrono::steady_clock;

class ScopedVar {
 public:
  ScopedVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The plain reading of "links resolved as far as the path exists": the
// deepest ancestor the standard library can make canonical, and the names
// below it normalised as text. Slow for deep paths; right for short ones.
std::optional<stdfs::path> plainly_resolved(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path ancestor = path;
  std::vector<stdfs::path> below;
  while (true) {
    if (!ancestor.empty()) {
      stdfs::path canon = stdfs::canonical(ancestor, ec);
      if (!ec) {
        for (auto it = below.rbegin(); it != below.rend(); ++it) canon /= *it;
        return below.empty() ? canon : canon.lexically_normal();
      }
    }
    if (!ancestor.has_relative_path()) return std::nullopt;
    const stdfs::path name = ancestor.filename();
    if (name.empty()) {
      ancestor = ancestor.parent_path();
      continue;
    }
    below.push_back(name);
    ancestor = ancestor.parent_path();
    if (ancestor.empty()) {
      ancestor = stdfs::current_path(ec);
      if (ec) return std::nullopt;
    }
  }
}

TEST(ResolveForGuard, APathThatDoesNotAllExistLeadsWhereItsLinksLead) {
  TempDir tmp;
  const stdfs::path t = stdfs::canonical(tmp.path());
  write_file(t / "real" / "sub" / "file.md", "x");
  stdfs::create_directories(t / "other" / "deep");
  stdfs::create_directory_symlink(t / "real", t / "abs-link");                 // absolute
  stdfs::create_directory_symlink("real/sub", t / "rel-link");                 // relative, two names
  stdfs::create_directory_symlink("../other/deep", t / "real" / "up-link");    // climbs out of its folder
  stdfs::create_symlink(t / "real" / "sub" / "file.md", t / "file-link");      // to a file
  stdfs::create_symlink(t / "nowhere", t / "dangling");                        // to nothing
  stdfs::create_directory_symlink("chain-b", t / "chain-a");                   // link to a link
  stdfs::create_directory_symlink("real/up-link/..", t / "chain-b");
  stdfs::create_symlink("loop-b", t / "loop-a");                               // a loop
  stdfs::create_symlink("loop-a", t / "loop-b");
  const std::vector<stdfs::path> cases = {
      t / "real" / "new.md",
      t / "real" / "missing" / "deeper" / "new.md",
      t / "abs-link" / "sub" / "new.md",
      t / "abs-link" / "missing" / ".." / "sub" / "new.md",
      t / "rel-link" / "missing" / "new.md",
      t / "real" / "up-link" / "new.md",
      t / "real" / "up-link" / ".." / "new.md",
      t / "real" / "up-link" / "missing" / ".." / ".." / "new.md",
      t / "file-link" / "below-a-file",
      t / "real" / "sub" / "file.md" / "x" / "y",
      t / "dangling",
      t / "dangling" / "below",
      t / "chain-a" / "new" / "new.md",
      t / "loop-a" / "new.md",
      t / "real" / "." / "sub" / "." / "new.md",
      t / "real" / "new-folder" / "",
      stdfs::path(t.native() + "//real///sub//new.md"),
      stdfs::path("/proc/self/cwd") / "missing" / "new.md",
      stdfs::path("/proc/self/root") / t.relative_path() / "real" / "new.md",
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p.native());
    EXPECT_EQ(resolve_for_guard(p), plainly_resolved(p));
  }
  // A relative name, from the working folder, climbing above it too.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(t / "real" / "sub");
  for (const stdfs::path p : {"new.md", "missing/new.md", "../../abs-link/sub/new.md", "../up-link/../../x/y"}) {
    SCOPED_TRACE(p.native());
    EXPECT_EQ(resolve_for_guard(p), plainly_resolved(p));
  }
  stdfs::current_path(before);
}

// A home with a chosen library, for names of many parts below it.
class LongNames : public ::testing::Test {
 protected:
  LongNames()
      : home_var("HOME", tmp.path().native()),
        config_var("XDG_CONFIG_HOME", std::nullopt),
        data_var("XDG_DATA_HOME", std::nullopt),
        cache_var("XDG_CACHE_HOME", std::nullopt),
        state_var("XDG_STATE_HOME", std::nullopt) {
    stdfs::create_directories(lib / ".paperloom");
    write_file(lib / "note.md", "note");
    choose_root_for_run(lib);
    forget_noted_places();
  }
  ~LongNames() override { forget_noted_places(); }

  // `parts` names below the library: "d/" while they exist (made here), then
  // "x/../y/" (a folder left again) and names that do not exist.
  stdfs::path deep(int parts, int existing) const {
    std::string text = lib.native();
    for (int i = 0; i < existing; ++i) text += "/d";
    for (int i = existing; i < parts; ++i) text += i % 3 == 0 ? "/x/.." : "/n";
    return stdfs::path(text + "/new.md");
  }
  void make_existing(int existing) const {
    std::string text = lib.native();
    for (int i = 0; i < existing; ++i) {
      text += "/d";
      ASSERT_EQ(::mkdir(text.c_str(), 0700), 0) << i;
    }
  }
  static int parts_of(const stdfs::path& p) {
    return static_cast<int>(std::count(p.native().begin(), p.native().end(), '/'));
  }

  TempDir tmp;
  ScopedVar home_var, config_var, data_var, cache_var, state_var;
  stdfs::path lib = tmp / "Papers";
};

// Seconds for every judgement a command makes of one name (median of a few).
double judge_seconds(const stdfs::path& p) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    (void)guard_front_read(p);
    (void)guard_front_write(p);
    (void)read_front_file(p);
    (void)judge_beneath(p, Reach::Write);
    (void)guard_path(p);
    (void)guard_write(p);
    runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

TEST_F(LongNames, ANameLongerThanTheSystemTakesIsRefusedAtOnce) {
  // 4,000 parts below the library: 8 KB, twice what the system takes.
  std::string text = lib.native();
  for (int i = 0; i < 4000; ++i) text += "/a";
  const stdfs::path p(text);
  ASSERT_GE(p.native().size(), static_cast<std::size_t>(PATH_MAX));
  const auto t0 = Clock::now();
  const Status refusals[] = {guard_front_read(p), guard_front_write(p), guard_front_source(p), guard_floor(p),
                             guard_path(p), guard_write(p), guard_library_root(p), guard_local_repository(p)};
  auto read = read_front_file(p);
  auto beneath = judge_beneath(p, Reach::Write);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("bytes long, longer than the 4095 bytes the system takes"), std::string::npos)
        << r.error().display();
    // Shown by its start, not all 8 KB of it.
    EXPECT_LT(r.error().display().size(), 400u);
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().display().find("longer than"), std::string::npos) << read.error().display();
  ASSERT_FALSE(beneath.has_value());
  EXPECT_NE(beneath.error().display().find("longer than"), std::string::npos) << beneath.error().display();
  EXPECT_FALSE(library_root(p).has_value());
  // None of it is walked: ten judgements of it take less than a second (a
  // walk of its parts one ancestor at a time took minutes).
  EXPECT_LT(took, 1.0);
}

TEST_F(LongNames, ADeepNameWithinTheLimitIsJudgedInTimeOfItsLength) {
  // About 1,300 parts, most of what fits in PATH_MAX here: half of them
  // folders that exist, the rest names that do not (and "x/.." pairs).
  const int room = static_cast<int>((PATH_MAX - 1 - lib.native().size() - 8) / 2);
  const int parts = room * 3 / 4;  // "/x/.." takes five bytes for its part
  const int existing = parts / 2;
  make_existing(existing);
  const stdfs::path long_name = deep(parts, existing);
  ASSERT_LT(long_name.native().size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_GT(parts_of(long_name), 1000);
  // The same shape an eighth as deep.
  const stdfs::path short_name = deep(parts / 8, existing / 8);

  // Allowed: the names lie in the library whatever their depth.
  EXPECT_TRUE(guard_front_write(long_name).has_value());
  EXPECT_TRUE(guard_front_read(long_name).has_value());
  auto at = judge_beneath(long_name, Reach::Write);
  ASSERT_TRUE(at.has_value()) << at.error().display();
  EXPECT_EQ(at->place, stdfs::canonical(lib));
  // Where it leads: the existing folders, then the rest with "x/.." taken out.
  const auto resolved = resolve_for_guard(long_name);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, stdfs::canonical(lib) / long_name.lexically_normal().lexically_relative(lib));

  const double short_s = judge_seconds(short_name);
  const double long_s = judge_seconds(long_name);
  // Eight times the parts: about eight times the time when each part costs
  // the same; a walk that goes over the path again for each part takes
  // sixty-four times as long, and minutes at 4,000 parts.
  EXPECT_LT(long_s, 1.0);
  EXPECT_LT(long_s, 24 * short_s + 0.01) << "short " << short_s << " s, long " << long_s << " s";
}

// A name the kernel walked with no link on its way is judged by its own text
// only where no other spelling of it could be a guarded place: on a file
// system that takes names regardless of case, "~/.SSH" is "~/.ssh".
TEST_F(LongNames, ANameIsJudgedByItsTextOnlyWhereNoOtherLettersNameAGuardedPlace) {
  const stdfs::path home = stdfs::canonical(tmp.path());
  struct Case {
    std::string text;
    bool reading, writing;  // judged by its text for reading, for writing
  };
  const Case cases[] = {
      {(home / "Papers" / "note.md").native(), true, true},
      {(home / "Papers" / "SSH" / "note.md").native(), true, true},
      {(home / ".ssh" / "id_ed25519").native(), false, false},
      {(home / ".SSH" / "id_ed25519").native(), false, false},
      {(home / ".Ssh").native(), false, false},
      {(home / ".Local" / "Share" / "KEYRINGS" / "login.keyring").native(), false, false},
      {(home / ".BASHRC").native(), true, false},
      {(home / ".config" / "AutoStart" / "a.desktop").native(), true, false},
      {"/PROC/self/environ", false, false},
      {"/proc", false, false},
      {"/procedures/note.md", true, true},
      {(home / "Papers" / "caf\xc3\xa9.md").native(), false, false},
      {"relative/note.md", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(judged_as_text(c.text, home, false), c.reading);
    EXPECT_EQ(judged_as_text(c.text, home, true), c.writing);
  }
}

// The folder a write was judged in is held for the act; a folder on the way
// swapped for a link after the judgement is refused at the act all the same,
// and nothing lands where the link leads.
TEST_F(LongNames, AFolderSwappedAfterTheJudgementIsRefusedAtTheAct) {
  const stdfs::path real = stdfs::canonical(lib);
  const stdfs::path outside = tmp / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(real / "sub");
  auto at = judge_beneath(real / "sub" / "new.md", Reach::Write);
  ASSERT_TRUE(at) << at.error().display();
  stdfs::rename(real / "sub", real / "sub-moved");
  stdfs::create_directory_symlink(outside, real / "sub");
  auto parent = open_parent(*at, false);
  ASSERT_FALSE(parent.has_value());
  EXPECT_NE(parent.error().display().find("changed after it was checked"), std::string::npos) << parent.error().display();
  EXPECT_TRUE(stdfs::is_empty(outside));

  // Nothing changed on the way: the act holds the folder the name leads to.
  stdfs::create_directories(real / "kept");
  auto calm = judge_beneath(real / "kept" / "new.md", Reach::Write);
  ASSERT_TRUE(calm) << calm.error().display();
  auto held = open_parent(*calm, false);
  ASSERT_TRUE(held) << held.error().display();
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(held->folder.fd(), &a), 0);
  ASSERT_EQ(::stat((real / "kept").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(held->name, "new.md");
}

// A child made by fork reads through its own descriptors, not its parent's:
// the file it opened is the file it reads.
TEST_F(LongNames, AForkedChildReadsTheFileItOpened) {
  // The parent has read once (its descriptors folder is held), and holds a
  // decoy under a number the child gives up and takes again.
  ASSERT_TRUE(read_front_file(lib / "note.md"));
  write_file(tmp / "decoy.md", "DECOY");
  const int decoy = ::open((tmp / "decoy.md").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(decoy, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(decoy);  // the child's next descriptor takes the decoy's number
    auto bytes = read_front_file(lib / "note.md");
    ::_exit(bytes && *bytes == "note" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(decoy);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child read another file than it opened";
}

}  // namespace guard_walk_test
}  // namespace paperloom_core::files
