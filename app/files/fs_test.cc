#include "app/files/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::fs {
namespace {

using paperloom_testing::HasError;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// ---- guard ----

class FsGuardTest : public ::testing::Test {
 protected:
  FsGuardTest() : home(tmp / "home") {
    stdfs::create_directories(home / ".config");
    stdfs::create_directories(home / ".gnupg");
  }
  bool refused(const stdfs::path& p) { return !guard_path(p, home).has_value(); }
  TempDir tmp;
  stdfs::path home;
};

TEST_F(FsGuardTest, RefusesTheCredentialLocationsAndWhatIsBelowThem) {
  for (const char* rel : {".ssh/id_ed25519", ".ssh", ".aws/credentials", ".gnupg/private-keys-v1.d/k",
                          ".docker/config.json", ".kube/config", ".netrc", ".pgpass", ".git-credentials",
                          ".config/gcloud/x", ".mozilla/firefox/profiles.ini", ".config/google-chrome/Default"}) {
    EXPECT_TRUE(refused(home / rel)) << rel;
  }
  for (const char* rel : {".sshkeys/id", ".SSH/id", ".config/other", ".netrc2", "notes/.ssh-backup", ".config"}) {
    EXPECT_FALSE(refused(home / rel)) << rel;
  }
  EXPECT_THAT(guard_path(home / ".ssh" / "x", home), HasError("access denied: path is a protected credential location"));
}

TEST_F(FsGuardTest, KernelFilesKeyringsAndGitCredentialsAreNeverReadStartUpFilesNeverWritten) {
  struct Case {
    std::string path;
    bool read_refused;
    bool write_refused;
  };
  const Case cases[] = {
      {"/proc/self/environ", true, true},
      {"/proc/1/../self/cmdline", true, true},
      {"/proc", true, true},
      {(home / ".config/git/credentials").native(), true, true},
      {(home / ".local/share/keyrings/login.keyring").native(), true, true},
      {(home / ".bashrc").native(), false, true},
      {(home / ".profile").native(), false, true},
      {(home / ".zshrc").native(), false, true},
      {(home / ".config/autostart/evil.desktop").native(), false, true},
      {(home / ".config/git/config").native(), false, false},
      {(home / ".local/share/other").native(), false, false},
      {(home / "notes/.bashrc").native(), false, false},
      {"/procfs-notes/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!guard_path(c.path, home).has_value(), c.read_refused) << c.path;
    EXPECT_EQ(!paperloom_core::files::guard_write(c.path, home).has_value(), c.write_refused) << c.path;
  }
  // A link to a start-up file is judged by where it leads.
  write_file(home / ".bashrc", "");
  stdfs::create_symlink(home / ".bashrc", tmp / "rc-link");
  EXPECT_FALSE(paperloom_core::files::guard_write(tmp / "rc-link", home).has_value());
}

TEST_F(FsGuardTest, FollowsLinksAndSeesThroughDotDotAndTrailingSlashes) {
  // A link elsewhere that leads into the home folder's .gnupg.
  stdfs::create_symlink(home / ".gnupg", tmp / "innocent");
  EXPECT_TRUE(refused(tmp / "innocent" / "new-key"));
  // .ssh itself a link: its target is protected too.
  stdfs::create_directories(tmp / "real-ssh");
  stdfs::create_symlink(tmp / "real-ssh", home / ".ssh");
  EXPECT_TRUE(refused(tmp / "real-ssh" / "id_rsa"));
  // Components that do not exist yet cannot hide the target.
  EXPECT_TRUE(refused(home / "new-dir" / ".." / ".aws" / "credentials"));
  EXPECT_TRUE(refused(home / "a" / "b" / ".." / ".." / ".kube" / "config"));
  EXPECT_TRUE(refused(stdfs::path((home / ".docker").native() + "/newdir/")));
  EXPECT_TRUE(refused(stdfs::path((home / ".netrc").native() + "/")));
  EXPECT_FALSE(refused(home / "new-dir" / ".." / "notes.md"));
}

TEST_F(FsGuardTest, AllowsEverythingWithoutAHomeFolder) {
  EXPECT_TRUE(guard_path(home / ".ssh" / "id", std::nullopt).has_value());
  EXPECT_TRUE(guard_path("no-such-dir-anywhere/file.txt", home).has_value());
}

// ---- decoding ----

TEST(FsDecode, ReadsUtf8AsItIsAndGuessesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"utf-8", "na\xC3\xAFve", "na\xC3\xAFve"},
      {"utf-8 with its mark", "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},
      {"utf-16le with its mark", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"utf-16be with its mark", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"windows-1252", "caf\xE9 \x93quoted\x94 for na\xEFve r\xE9sum\xE9s",
       "caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D for na\xC3\xAFve r\xC3\xA9sum\xC3\xA9s"},
      {"mac roman quotes", "\xD2Hello there, this is a quote\xD3 and more text",
       "\xE2\x80\x9CHello there, this is a quote\xE2\x80\x9D and more text"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_bytes(c.bytes), c.text) << c.name;
}

TEST(FsDecode, MalformedBytesBecomeReplacementCharacters) {
  // A UTF-8 mark followed by invalid UTF-8.
  EXPECT_EQ(decode_text_bytes("\xEF\xBB\xBF" "a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A lone UTF-16 surrogate.
  EXPECT_EQ(decode_text_bytes(std::string("\xFF\xFE\x00\xD8" "a\0", 6)), "\xEF\xBF\xBD" "a");
}

// ---- trash ----

// Where no trash can take the file, the failure is reported and the file stays.
// A child process of its own, since GLib settles the data folder once per process.
TEST(FsTrashInSession, WithoutAUsableTrashNothingIsDeleted) {
  PL_REQUIRE_DESKTOP_SESSION();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const stdfs::path home = std::getenv("HOME");
        write_file(home / "blocker", "a file where the data folder would be");
        ::setenv("XDG_DATA_HOME", (home / "blocker" / "data").c_str(), 1);
        const auto file = home / "precious.txt";
        write_file(file, "keep me");
        auto r = trash_path(file);
        const std::string error = r ? std::string() : r.error().display();
        const bool ok = !r && error.starts_with("Error during a `trash` operation: ") &&
                        error.find("nothing was deleted") != std::string::npos &&
                        stdfs::exists(file) && read_file(file) == "keep me";
        if (!ok) std::fprintf(stderr, "%s\n", r ? "trashed" : error.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_lib::commands::fs
