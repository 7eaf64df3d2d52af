// The guards keep the places they compare paths with resolved between
// judgements: each case here judges once (filling what is kept), changes a
// place behind the guard's back, and judges again.
#include "core/fs/places.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "core/fs/chosen_roots.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace paperloom_core::files {
namespace kept_places_test {

namespace stdfs = std::filesystem;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

class ScopedVar {
 public:
  ScopedVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVar() { set(old_); }
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A home of its own with a library, and a folder outside both that a change
// of the home's places can bring under the guard.
class KeptPlaces : public ::testing::Test {
 protected:
  KeptPlaces()
      : home_var("HOME", home.native()),
        config_var("XDG_CONFIG_HOME", std::nullopt),
        data_var("XDG_DATA_HOME", std::nullopt),
        cache_var("XDG_CACHE_HOME", std::nullopt),
        state_var("XDG_STATE_HOME", std::nullopt) {
    stdfs::create_directories(lib / ".paperloom");
    choose_root_for_run(lib);  // picked as a library
    write_file(lib / "keys" / "id_ed25519", "key");
    write_file(lib / "later" / "id", "key");
    write_file(lib / "paper" / "note.md", "note");
    write_file(home / ".config" / "settings.ini", "");
    forget_noted_places();
  }
  ~KeptPlaces() override { forget_noted_places(); }

  static void relink(const stdfs::path& link, const stdfs::path& target) {
    // Swapped in one rename, as a program replacing a link does.
    const stdfs::path next = link.parent_path() / ".relink.tmp";
    std::error_code ec;
    stdfs::remove(next, ec);
    stdfs::create_symlink(target, next);
    stdfs::rename(next, link);
  }

  TempDir tmp;
  stdfs::path home = tmp / "home";
  ScopedVar home_var, config_var, data_var, cache_var, state_var;
  stdfs::path lib = home / "Papers";
};

bool read_refused(const stdfs::path& p) { return !guard_front_read(p).has_value(); }
bool write_refused(const stdfs::path& p) { return !guard_front_write(p).has_value(); }

// Each case: a judgement before the change and the same after it.
TEST_F(KeptPlaces, APlaceMadeOrRelinkedAfterAJudgementIsJudgedAsItNowIs) {
  struct Case {
    const char* name;
    std::function<bool()> judge;  // true when refused
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a protected folder made later as a link into the library",
       [&] { return read_refused(lib / "keys" / "id_ed25519"); },
       [&] { stdfs::create_directory_symlink(lib / "keys", home / ".ssh"); }},
      {"a protected link pointed elsewhere later",
       [&] { return read_refused(lib / "later" / "id"); },
       [&] {
         stdfs::create_directories(tmp / "old-keys");
         stdfs::create_directory_symlink(tmp / "old-keys", home / ".gnupg");
         EXPECT_FALSE(read_refused(lib / "later" / "id"));
         relink(home / ".gnupg", lib / "later");
       }},
      {"a folder on the way to a protected place linked later",
       [&] { return read_refused(lib / "browser" / "firefox" / "profiles.ini"); },
       [&] {
         // ~/.mozilla/firefox through ~/.mozilla, a link made afterwards.
         stdfs::create_directory_symlink(lib / "browser", home / ".mozilla");
       }},
      {"a start-up folder made later as a link into the library",
       [&] { return write_refused(lib / "auto" / "evil.desktop"); },
       [&] {
         stdfs::create_directories(lib / "auto");
         stdfs::create_directory_symlink(lib / "auto", home / ".config" / "autostart");
       }},
      {"the program's settings folder made later as a link into the library",
       [&] { return write_refused(lib / "own" / "settings.json"); },
       [&] {
         stdfs::create_directories(lib / "own");
         stdfs::create_directory_symlink(lib / "own", home / ".config" / "paperloom");
       }},
      {"a git settings folder linked later",
       [&] { return write_refused(lib / "gitcfg" / "config"); },
       [&] {
         stdfs::create_directories(lib / "gitcfg");
         stdfs::create_directory_symlink(lib / "gitcfg", home / ".config" / "git");
       }},
  };
  write_file(lib / "browser" / "firefox" / "profiles.ini", "[Profile0]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.judge()) << "refused before the change";
    c.change();
    EXPECT_TRUE(c.judge()) << "allowed after the change";
  }
  // The library itself stayed one throughout: the refusals are the places'.
  EXPECT_FALSE(read_refused(lib / "paper" / "note.md"));
  EXPECT_EQ(guard_front_read(lib / "keys" / "id_ed25519").error().display(), kProtectedText);
  EXPECT_EQ(guard_front_write(lib / "auto" / "evil.desktop").error().display(), kProtectedText);
}

TEST_F(KeptPlaces, AHomeReachedThroughALinkIsFollowedWhenTheLinkChanges) {
  // HOME names a link; the keys of the home it leads to are protected, and
  // after it is pointed at another home, that one's.
  const stdfs::path first = tmp / "first", second = tmp / "second";
  write_file(first / ".ssh" / "id", "first key");
  write_file(second / ".ssh" / "id", "second key");
  const stdfs::path link = tmp / "home-link";
  stdfs::create_directory_symlink(first, link);
  home_var.set(link.native());
  EXPECT_FALSE(guard_path(first / ".ssh" / "id").has_value());
  EXPECT_TRUE(guard_path(second / ".ssh" / "id").has_value());
  relink(link, second);
  EXPECT_TRUE(guard_path(first / ".ssh" / "id").has_value());
  EXPECT_FALSE(guard_path(second / ".ssh" / "id").has_value());
}

TEST_F(KeptPlaces, AChangedHomeOrSettingsFolderIsJudgedByTheNewOne) {
  const stdfs::path other = tmp / "other";
  write_file(other / ".aws" / "credentials", "token");
  EXPECT_TRUE(guard_path(other / ".aws" / "credentials").has_value());
  home_var.set(other.native());
  EXPECT_FALSE(guard_path(other / ".aws" / "credentials").has_value());
  home_var.set(home.native());
  EXPECT_TRUE(guard_path(other / ".aws" / "credentials").has_value());

  // The settings folder moved by XDG_CONFIG_HOME to a folder the user picked:
  // its start-up entries there are the floor.
  const stdfs::path picked = tmp / "picked";
  stdfs::create_directories(picked);
  note_picked(picked);
  EXPECT_FALSE(write_refused(picked / "autostart" / "evil.desktop"));
  config_var.set(picked.native());
  EXPECT_TRUE(write_refused(picked / "autostart" / "evil.desktop"));
  config_var.set(std::nullopt);
  EXPECT_FALSE(write_refused(picked / "autostart" / "evil.desktop"));
}

TEST_F(KeptPlaces, EntriesOffTheWaysLeaveWhatIsKeptAndEntriesOnThemEndIt) {
  PlaceResolver r;
  const auto before = places_epoch();
  if (!before) GTEST_SKIP() << "no inotify queue on this machine";
  EXPECT_EQ(r.resolve(home / ".ssh"), stdfs::canonical(home) / ".ssh");
  ASSERT_TRUE(r.watched());
  // Files written next to the way, or inside the place it leads to, are no change of it.
  write_file(home / "notes.md", "");
  write_file(home / ".config" / "other.ini", "");
  EXPECT_EQ(places_epoch(), before);
  // The place made: what was kept is over.
  stdfs::create_directories(tmp / "keys");
  stdfs::create_directory_symlink(tmp / "keys", home / ".ssh");
  const auto after = places_epoch();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  PlaceResolver again;
  EXPECT_EQ(again.resolve(home / ".ssh"), stdfs::canonical(tmp / "keys"));
}

// The guards compare normal texts of paths; the one pass that makes them
// reads every odd spelling as the library's normalisation does.
TEST(NormalText, ReadsEveryOddSpellingAsLexicalNormalisationDoes) {
  struct Case {
    const char* path;
    const char* normal;
  };
  const Case cases[] = {
      {"", ""},
      {"/", "/"},
      {"//", "/"},
      {"///a//b///", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/./.", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/./../../c/", "/c"},
      {"/a/b/../../../..", "/"},
      {"/a/.../b/..", "/a/..."},
      {"/a/..b/.c/..", "/a/..b"},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"a/../", "."},
      {"a/b/../..", "."},
      {"..", ".."},
      {"../", ".."},
      {"../..", "../.."},
      {".././..", "../.."},
      {"../a/..", ".."},
      {"../a/../..", "../.."},
      {"a/../../b", "../b"},
      {"a/./../b", "b"},
      {"a/b/./..", "a"},
      {"a//b/", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normal_text(std::string_view(c.path)), c.normal) << '"' << c.path << '"';
    // The same as the library's own normalisation, less its trailing separator.
    std::string lexical = stdfs::path(c.path).lexically_normal().native();
    while (lexical.size() > 1 && lexical.back() == '/') lexical.pop_back();
    EXPECT_EQ(normal_text(stdfs::path(c.path)), lexical) << '"' << c.path << '"';
  }
}

}  // namespace kept_places_test
}  // namespace paperloom_core::files
