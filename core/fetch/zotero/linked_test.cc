/*
 * These tests pin how a Zotero profile is read and how stored attachment paths become paths on
 * this machine. The first three feed text straight to the parsers and the resolver; the rest build
 * a small profile tree in a temporary folder, write `profiles.ini` and `prefs.js`, and check which
 * profile and folder win. The last two point HOME at other folders and restore it at their end, so
 * they share process-wide state and must not run beside code that reads HOME in the same process.
 */
#include "core/fetch/zotero/linked.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/fixtures.h"

namespace paperloom_core::fetch::zotero::linked {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::write_file;

TEST(ZoteroLinked, JsStringDecodesEscapes) {
  auto r = js_string("  \"a\\u0041b\"rest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "aAb");
  EXPECT_EQ(r->second, "rest");
  // A lone surrogate half has no character of its own: it decodes to nothing, yet the literal
  // itself still parses.
  EXPECT_EQ(js_string("\"\\uD800\"")->first, "");
  EXPECT_EQ(js_string("\"q\\\"x\\\\y\\b\"")->first, "q\"x\\yb");
  // Three refusals: no closing quote, something other than blanks before the opening quote, and
  // text that ends right after a backslash.
  EXPECT_FALSE(js_string("\"open"));
  EXPECT_FALSE(js_string("x\"a\""));
  EXPECT_FALSE(js_string("\"a\\"));
}

// A later line for the same key replaces an earlier one, so "/old" is dropped. The value `true` is
// not a string literal, and the dataDir line without a semicolon still counts.
TEST(ZoteroLinked, PrefsTakeTheLastStringValue) {
  auto [data, base] = parse_prefs(
      "user_pref(\"extensions.zotero.baseAttachmentPath\", \"/old\");\n"
      "user_pref(\"extensions.zotero.baseAttachmentPath\", \"/data/\\\"refs\\\"\");\r\n"
      "user_pref(\"extensions.zotero.dataDir\", true);\n"
      "user_pref(\"extensions.zotero.dataDir\",\"C:\\\\Zotero\")\n");
  EXPECT_EQ(base, "/data/\"refs\"");
  EXPECT_EQ(data, "C:\\Zotero");
}

TEST(ZoteroLinked, ResolveAndFileName) {
  const std::optional<fs::path> base = fs::path("/data/refs");
  struct Case {
    const char* stored;
    std::optional<std::string> want;
  } cases[] = {
      {"attachments:Papers/a.pdf", "/data/refs/Papers/a.pdf"},
      {"attachments:Papers\\sub\\a.pdf", "/data/refs/Papers/sub/a.pdf"},
      {"attachments:./a.pdf", "/data/refs/a.pdf"},
      {"attachments:../a.pdf", std::nullopt},
      {"attachments:", "/data/refs"},
      {" /tmp/x.pdf ", "/tmp/x.pdf"},
      {"x.pdf", std::nullopt},
      {"C:\\x.pdf", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.stored, base);
    EXPECT_EQ(r ? std::optional<std::string>(r->string()) : std::nullopt, c.want) << c.stored;
  }
  // Without a base folder a relative path has nothing to stand on, while its file name can still
  // be read from the text.
  EXPECT_FALSE(resolve("attachments:x.pdf", std::nullopt));
  EXPECT_EQ(file_name("attachments:Papers/a.pdf"), "a.pdf");
  EXPECT_EQ(file_name("C:\\dir\\b.pdf"), "b.pdf");
  EXPECT_FALSE(file_name("/dir/"));
  EXPECT_FALSE(file_name("attachments:"));
}

TEST(ZoteroLinked, BaseFolderOfTheChosenProfile) {
  TempDir root;
  // Writes one profile folder with its prefs.js; profiles.ini is written apart, so a test can
  // change the choice and keep the same profiles.
  auto profile = [&](const std::string& dir, const std::string& prefs) {
    fs::create_directories(root / dir);
    write_file(root / dir / "prefs.js", prefs);
  };
  profile("Profiles/one", "user_pref(\"extensions.zotero.baseAttachmentPath\", \"/base/one\");\n");
  profile("Profiles/two",
          "user_pref(\"extensions.zotero.dataDir\", \"" + (root / "data").string() +
              "\");\nuser_pref(\"extensions.zotero.baseAttachmentPath\", \"  /base/two  \");\n");
  write_file(root / "profiles.ini",
             "[Install4F96D1932A9F858E]\nDefault=Profiles\\two\n\n[Profile0]\nPath=Profiles/one\n\n"
             "[Profile1]\nIsRelative=1\nPath=Profiles\\two\n");
  // The install section's default names the second profile.
  EXPECT_EQ(base_dir_in(root.path(), std::nullopt), fs::path("/base/two"));
  // A data folder matching a profile's dataDir wins, trailing separators aside.
  EXPECT_EQ(base_dir_in(root.path(), fs::path((root / "data").string() + "/")), fs::path("/base/two"));
  // With no install section the profile marked Default=1 is chosen, although it is listed second.
  write_file(root / "profiles.ini", "[Profile0]\nPath=Profiles/two\n[Profile1]\nPath=Profiles/one\nDefault=1\n");
  EXPECT_EQ(base_dir_in(root.path(), std::nullopt), fs::path("/base/one"));
  // The chosen profile has no base folder of its own: another's is never used.
  profile("Profiles/three", "");
  write_file(root / "profiles.ini", "[Profile0]\nPath=Profiles/three\nDefault=1\n[Profile1]\nPath=Profiles/one\n");
  EXPECT_FALSE(base_dir_in(root.path(), std::nullopt));
  // IsRelative=0 makes Path absolute rather than relative to the root; the single profile is
  // chosen without a Default mark.
  write_file(root / "profiles.ini", "[Profile0]\nIsRelative=0\nPath=" + (root / "Profiles/one").string() + "\n");
  EXPECT_EQ(base_dir_in(root.path(), std::nullopt), fs::path("/base/one"));
  EXPECT_FALSE(base_dir_in(root / "missing", std::nullopt));
}

TEST(ZoteroLinked, DefaultDataFolderFollowsHome) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv gave. The checks below are
  // EXPECT, not ASSERT: an early return would leave HOME changed for later tests.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_data_dir(), "/home/someone/Zotero");
  EXPECT_EQ(profile_root(), fs::path("/home/someone/.zotero/zotero"));
  // A data folder moved in Zotero's settings: the default profile's prefs.js names it.
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path root = home / ".zotero" / "zotero";
  fs::create_directories(root / "abc.default");
  write_file(root / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\nDefault=1\n");
  write_file(root / "abc.default" / "prefs.js",
             "user_pref(\"extensions.zotero.dataDir\", \"/media/data/Zotero\");\n"
             "user_pref(\"extensions.zotero.useDataDir\", true);\n");
  EXPECT_EQ(default_data_dir(), "/media/data/Zotero");
  // A profile naming no data folder leaves the one in the home folder.
  write_file(root / "abc.default" / "prefs.js", "user_pref(\"extensions.zotero.baseAttachmentPath\", \"/b\");\n");
  EXPECT_EQ(default_data_dir(), (home / "Zotero").string());
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(ZoteroLinked, DataFolderThatExistsIsOffered) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path root = home / ".zotero" / "zotero";
  const fs::path real = home / "elsewhere" / "Zotero";
  fs::create_directories(real);
  auto profile = [&](const std::string& dir, const fs::path& data) {
    fs::create_directories(root / dir);
    write_file(root / dir / "prefs.js", "user_pref(\"extensions.zotero.dataDir\", \"" + data.string() + "\");\n");
  };
  // The default profile names a folder that was not created and the other one a folder that
  // exists, so existence outranks the default mark here.
  profile("old.default", home / "gone" / "Zotero");
  profile("new.work", real);
  write_file(root / "profiles.ini",
             "[Profile0]\nIsRelative=1\nPath=old.default\nDefault=1\n[Profile1]\nIsRelative=1\nPath=new.work\n");
  EXPECT_EQ(data_dir_in(root), real);
  EXPECT_EQ(default_data_dir(), real.string());
  // No profile names a folder that exists: the default profile's is still named...
  profile("new.work", home / "gone2");
  EXPECT_EQ(default_data_dir(), (home / "gone" / "Zotero").string());
  // ...unless the home folder holds one.
  fs::create_directories(home / "Zotero");
  EXPECT_EQ(default_data_dir(), (home / "Zotero").string());
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero::linked
