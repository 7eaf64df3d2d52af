/*
 * Runs the settings commands by name through call() and compares both their answers and the JSON
 * they leave on disk. The fixture gives each test its own temporary folder. States that a command
 * would not produce are written to the file by hand, and the functions of settings.h are called
 * directly for the token, the extra keys and clearing the list. The last two tests do without the
 * fixture, because they need a configuration folder that cannot be used.
 */
#include "app/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/commands/command_test_util.h"
#include "core/fs/chosen_roots.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::app_settings {
namespace {

using namespace paperloom_lib::settings;

using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using ::testing::HasSubstr;

namespace stdfs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

class AppSettingsTest : public ::testing::Test {
 protected:
  // The configuration folder is only named here, not created, so that the first test can see a
  // command create it.
  AppSettingsTest() {
    ctx.paths.config_dir = tmp / "config" / "paperloom";
    stdfs::create_directories(tmp / "lib");
    paperloom_core::files::choose_root_for_run(lib);
  }

  stdfs::path file() const { return ctx.paths.config_dir / "settings.json"; }
  // Parses the file afresh on each call and bypasses read_settings, so a test sees the members
  // actually written, including keys that a read would treat as absent.
  Json stored() const { return Json::parse(read_file(file())); }

  // A library root: a folder with the workspace file.
  std::string root(const std::string& name) const {
    // The returned text is the exact spelling that later comparisons with recentRoots and lastRoot
    // rely on.
    const auto dir = tmp / "roots" / name;
    write_file(dir / "paperloom.json", "{}");
    paperloom_core::files::choose_root_for_run(dir);  // picked as a library
    return dir.native();
  }
  // A library chosen once whose folder is gone since.
  std::string missing_root(const std::string& name) const {
    // The folder is never created: the path can be stored as a last root but fails the check made
    // when it is read back.
    paperloom_core::files::choose_root_for_run(tmp / "gone" / name);
    return (tmp / "gone" / name).native();
  }

  // A failing command is recorded without ending the test, and null is returned in place of its
  // answer. A caller that expects null still fails through the IsOk check.
  Json ok(std::string_view command, const Json& args = Json::object()) {
    auto r = call(ctx, command, args);
    EXPECT_THAT(r, IsOk()) << command;
    return r ? *r : Json();
  }

  // Must stay above lib, whose initializer uses it: members are initialized in order of
  // declaration.
  TempDir tmp;
  // A library the researcher chose (no workspace file).
  const std::string lib = (tmp / "lib").native();
  CommandContext ctx;
};

TEST_F(AppSettingsTest, WithoutAFileReadsGiveEmptyAnswersAndCreateOnlyTheFolder) {
  EXPECT_EQ(ok("app_get_recent_roots"), Json::array());
  EXPECT_EQ(ok("app_get_last_root"), Json(nullptr));
  EXPECT_EQ(ok("app_get_prefs"), Json(nullptr));
  // An unknown path gives null, the same answer as having no file at all.
  EXPECT_EQ(ok("app_get_root_bookmark", {{"rootPath", "/x"}}), Json(nullptr));
  EXPECT_TRUE(stdfs::is_directory(ctx.paths.config_dir));
  EXPECT_FALSE(stdfs::exists(file()));
  EXPECT_EQ(paperloom_testing::file_mode(ctx.paths.config_dir), 0700u);
}

// Setting a root puts it at the front, removes an equal entry further down and cuts the list to
// ten.
TEST_F(AppSettingsTest, SetLastRootKeepsTenDistinctMostRecentFirst) {
  std::vector<std::string> roots;
  for (int i = 0; i < 10; ++i) roots.push_back(root("r" + std::to_string(i)));
  for (const auto& r : roots) ok("app_set_last_root", {{"rootPath", r}});
  // The newest first, the list full.
  Json list = ok("app_get_recent_roots");
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0], roots[9]);
  EXPECT_EQ(list[9], roots[0]);

  // An eleventh pushes out the oldest.
  const std::string extra = root("r10");
  // The list was r9 to r0; with r10 in front r0 falls off, so the last entry is now r1.
  ok("app_set_last_root", {{"rootPath", extra}});
  list = ok("app_get_recent_roots");
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0], extra);
  EXPECT_EQ(list[9], roots[1]);

  // The fifth entry again moves to the front; the length stays.
  const std::string fifth = list[4];
  // At this point list[4] is r6, after r10, r9, r8 and r7. Moving it must not leave a second copy
  // behind, hence the count below.
  ok("app_set_last_root", {{"rootPath", fifth}});
  list = ok("app_get_recent_roots");
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[0], fifth);
  EXPECT_EQ(std::count(list.begin(), list.end(), Json(fifth)), 1);
  EXPECT_EQ(ok("app_get_last_root"), Json(fifth));

  // A trailing slash makes another entry.
  ok("app_set_last_root", {{"rootPath", fifth + "/"}});
  list = ok("app_get_recent_roots");
  EXPECT_EQ(list[0], fifth + "/");
  EXPECT_EQ(list[1], fifth);
}

// app_set_last_root stores what it is given; the usability check happens in the reads, which write
// the file back only when they removed something.
TEST_F(AppSettingsTest, UnusableRootsAreDroppedByTheReadsThatLookAtThem) {
  const std::string good = root("good");
  const std::string gone = missing_root("gone");
  ok("app_set_last_root", {{"rootPath", good}});
  ok("app_set_last_root", {{"rootPath", gone}});
  EXPECT_EQ(stored()["lastRoot"], gone);  // stored without a test

  // Dropping a root also clears the unusable last root, and writes.
  EXPECT_EQ(ok("app_get_recent_roots"), Json::array({good}));
  EXPECT_EQ(stored()["recentRoots"], Json::array({good}));
  EXPECT_FALSE(stored().contains("lastRoot"));

  // When every root is usable nothing is written, not even the same content.
  ok("app_set_last_root", {{"rootPath", good}});
  const auto before = stdfs::last_write_time(file());
  const std::string text = read_file(file());
  // Lets the clock move on, so that a rewrite would show as a later modification time. Comparing
  // the text alone would miss a rewrite with equal content.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ok("app_get_recent_roots"), Json::array({good}));
  EXPECT_EQ(stdfs::last_write_time(file()), before);
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(AppSettingsTest, LastRootIsClearedWhenNotUsable) {
  const std::string good = root("good");
  ok("app_set_last_root", {{"rootPath", good}});
  // Recent roots all usable; an unusable last root set by hand stays until asked for.
  Json s = stored();
  // Edited by hand, since the list has to stay fully usable while only lastRoot is not.
  s["lastRoot"] = "";
  write_file(file(), s.dump());
  // Nothing is dropped from the list, so this read leaves lastRoot as it is; app_get_last_root
  // below removes the key and keeps the list.
  EXPECT_EQ(ok("app_get_recent_roots"), Json::array({good}));
  EXPECT_EQ(stored()["lastRoot"], "");
  EXPECT_EQ(ok("app_get_last_root"), Json(nullptr));
  EXPECT_FALSE(stored().contains("lastRoot"));
  EXPECT_EQ(stored()["recentRoots"], Json::array({good}));

  ok("app_set_last_root", {{"rootPath", good}});
  EXPECT_EQ(ok("app_clear_last_root"), Json(nullptr));
  EXPECT_FALSE(stored().contains("lastRoot"));
  EXPECT_EQ(stored()["recentRoots"], Json::array({good}));
}

TEST_F(AppSettingsTest, HasWorkspaceStateNeedsAFolderWithTheWorkspaceFile) {
  const std::string good = root("good");
  write_file(tmp / "plain-file", "x");
  stdfs::create_directories(tmp / "empty");
  stdfs::create_directories(tmp / "dangling");
  // The link itself exists but its target does not, so the workspace check has to follow links to
  // answer false.
  stdfs::create_symlink(tmp / "nowhere", tmp / "dangling" / "paperloom.json");
  EXPECT_EQ(ok("app_has_workspace_state", {{"rootPath", good}}), Json(true));
  for (const auto& p : {tmp / "plain-file", tmp / "empty", tmp / "dangling", tmp / "missing"}) {
    EXPECT_EQ(ok("app_has_workspace_state", {{"rootPath", p.native()}}), Json(false)) << p;
  }
  // Asking about a folder leaves no trace in the settings.
  EXPECT_FALSE(stdfs::exists(file()));
}

// Paths are compared as text: with and without the trailing slash are two keys. b3 replaces b1
// under the first and b2 stays under the second.
TEST_F(AppSettingsTest, BookmarksAreKeyedByTheExactPath) {
  ok("app_set_root_bookmark", {{"rootPath", lib}, {"bookmark", "b1"}});
  ok("app_set_root_bookmark", {{"rootPath", lib + "/"}, {"bookmark", "b2"}});
  ok("app_set_root_bookmark", {{"rootPath", lib}, {"bookmark", "b3"}});
  EXPECT_EQ(ok("app_get_root_bookmark", {{"rootPath", lib}}), Json("b3"));
  EXPECT_EQ(ok("app_get_root_bookmark", {{"rootPath", lib + "/"}}), Json("b2"));
  EXPECT_EQ(ok("app_get_root_bookmark", {{"rootPath", "/other"}}), Json(nullptr));
}

TEST_F(AppSettingsTest, PrefsAreStoredAsJsonWithSortedMembers) {
  // Spacing and member order are deliberately untidy; the answer is a string holding compact JSON,
  // sorted at both levels.
  ok("app_set_prefs", {{"prefsJson", "{ \"b\" : 1,\n \"a\": {\"z\": [true, null], \"y\": \"t\"} }"}});
  EXPECT_EQ(ok("app_get_prefs"), Json(R"({"a":{"y":"t","z":[true,null]},"b":1})"));
  EXPECT_TRUE(stored()["prefs"].is_object());  // a value, not a text

  // The text null is valid JSON and is stored as an explicit null, so the key exists although the
  // getter answers as if nothing were set.
  ok("app_set_prefs", {{"prefsJson", "null"}});
  EXPECT_TRUE(stored().contains("prefs"));
  EXPECT_TRUE(stored()["prefs"].is_null());
  EXPECT_EQ(ok("app_get_prefs"), Json(nullptr));

  // Kept to show that a refused text leaves the stored prefs untouched.
  const std::string before = read_file(file());
  for (const char* bad : {"", "{", "{\"a\":}"}) {
    auto r = call(ctx, "app_set_prefs", {{"prefsJson", bad}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(error_text(r).starts_with("invalid prefs JSON: ")) << error_text(r);
    EXPECT_NE(error_text(r).find("line "), std::string::npos) << error_text(r);
  }
  EXPECT_EQ(read_file(file()), before);
  // A number fails while the arguments are read, before any prefs parsing, so the message has the
  // form made by bad_arg.
  EXPECT_TRUE(error_text(call(ctx, "app_set_prefs", {{"prefsJson", 5}})).starts_with("invalid args `prefsJson`"));
}

TEST_F(AppSettingsTest, OtherKeysSurviveEveryWriteAndTheFormIsPrettyAndPrivate) {
  // Starts with keys that no command here sets, unsorted members and a mode open to others; the
  // four writes below must carry the keys along and tighten the mode.
  write_file(file(), R"({"wordAddin": {"z": 1, "a": [{"d": 0, "c": 1}]}, "": 3, "openWindows": ["main-2"]})");
  ::chmod(file().c_str(), 0644);
  ok("app_set_last_root", {{"rootPath", lib}});
  ok("app_set_root_bookmark", {{"rootPath", lib}, {"bookmark", "bm"}});
  ASSERT_TRUE(write_mcp_token(ctx.paths, "tok").has_value());
  ok("app_set_prefs", {{"prefsJson", "{\"k\": \"v\"}"}});
  // Known keys come first in a fixed order, the others follow sorted. Nested objects are sorted
  // too, while arrays keep their order.
  EXPECT_EQ(read_file(file()), R"({
  "recentRoots": [
    ")" + lib + R"("
  ],
  "lastRoot": ")" + lib + R"(",
  "openWindows": [
    "main-2"
  ],
  "bookmarks": {
    ")" + lib + R"(": "bm"
  },
  "mcpToken": "tok",
  "prefs": {
    "k": "v"
  },
  "": 3,
  "wordAddin": {
    "a": [
      {
        "c": 1,
        "d": 0
      }
    ],
    "z": 1
  }
})");
  EXPECT_EQ(paperloom_testing::file_mode(file()), 0600u);

  // nullopt removes the key; a value adds it, and read_settings hands it back in extra.
  ASSERT_TRUE(write_extra(ctx.paths, "wordAddin", std::nullopt).has_value());
  EXPECT_FALSE(stored().contains("wordAddin"));
  ASSERT_TRUE(write_extra(ctx.paths, "wordAddin", Json{{"paired", true}}).has_value());
  EXPECT_EQ(read_settings(ctx.paths).extra.at("wordAddin"), (Json{{"paired", true}}));
}

TEST_F(AppSettingsTest, ANewFileIsOwnerOnlyFromItsFirstByte) {
  // With a zero mask the file's mode is exactly what the code asked for. The mask belongs to the
  // whole process, so it is put back before the check.
  const mode_t old = ::umask(0);  // even a permissive mask gives no one else access
  ok("app_set_last_root", {{"rootPath", lib}});
  ::umask(old);
  EXPECT_EQ(paperloom_testing::file_mode(file()), 0600u);
}

// Without a list there is nothing to clear and no file is made. Otherwise the list becomes an
// empty array, and lastRoot is left alone.
TEST_F(AppSettingsTest, ClearRecentRootsWritesOnlyWhenThereIsAList) {
  ASSERT_TRUE(clear_recent_roots(ctx.paths).has_value());
  EXPECT_FALSE(stdfs::exists(file()));
  ok("app_set_last_root", {{"rootPath", lib}});
  ASSERT_TRUE(clear_recent_roots(ctx.paths).has_value());
  EXPECT_EQ(stored()["recentRoots"], Json::array());
  EXPECT_EQ(stored()["lastRoot"], lib);
}

TEST_F(AppSettingsTest, ABrokenFileReadsAsDefaultsAndIsKeptAsideBeforeTheFirstWrite) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Several of these are well-formed JSON with a wrong type under a known key. One such value
  // makes the whole file read as defaults: with lastRoot 5, the bookmark is not returned either.
  const Case cases[] = {
      {"not json", "{\"recentRoots\": [\"/a\"], "},
      {"number as lastRoot", R"({"lastRoot": 5, "bookmarks": {"/a": "keep me"}})"},
      {"non-string root", R"({"recentRoots": ["/a", 1]})"},
      {"non-string bookmark", R"({"bookmarks": {"/a": 1}})"},
      {"named key twice", R"({"lastRoot": "/a", "lastRoot": "/b"})"},
      {"array at the top", R"(["/a"])"},
      {"trailing text", R"({"lastRoot": "/a"} x)"},
      {"not UTF-8", "{\"lastRoot\": \"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copy set aside by the previous case, which would break the count of one below.
    stdfs::remove_all(ctx.paths.config_dir);
    write_file(file(), c.text);
    EXPECT_EQ(read_settings(ctx.paths), AppSettings{});
    EXPECT_EQ(ok("app_get_last_root"), Json(nullptr));
    EXPECT_EQ(read_file(file()), c.text);  // reading leaves it alone

    ok("app_set_last_root", {{"rootPath", lib}});
    EXPECT_EQ(stored()["lastRoot"], lib);
    std::vector<stdfs::path> aside;
    for (const auto& e : stdfs::directory_iterator(ctx.paths.config_dir)) {
      // Only the start of the name is relied on; the rest is left open.
      if (e.path().filename().native().starts_with("settings.json.corrupt-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.text);
    // The copy holds the same content as the settings did, so it is owner-only as well.
    EXPECT_EQ(paperloom_testing::file_mode(aside[0]), 0600u);
  }
  // Null counts as absent, not as broken.
  write_file(file(), R"({"lastRoot": null, "prefs": null, "recentRoots": null})");
  EXPECT_EQ(read_settings(ctx.paths), AppSettings{});
}

// Each change has to read, modify and write the file as one step; if two overlapped, the later
// write would lose the other's key and the totals would fall short.
TEST_F(AppSettingsTest, ConcurrentChangesAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) paperloom_core::files::choose_root_for_run(tmp / ("r" + std::to_string(t)));
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        // A failed ASSERT here leaves only this thread's lambda; the test goes on to the joins.
        ASSERT_TRUE(write_extra(ctx.paths, "k" + std::to_string(t) + "_" + std::to_string(i), Json(i)).has_value());
        if (i % 3 == 0) {
          // Each call works on its own copy of the context, so the threads do not share a mutable
          // one.
          CommandContext c = ctx;
          ASSERT_TRUE(call(c, "app_set_root_bookmark",
                           {{"rootPath", (tmp / ("r" + std::to_string(t))).native()}, {"bookmark", std::to_string(i)}})
                          .has_value());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const AppSettings s = read_settings(ctx.paths);
  // Eight threads with ten distinct keys each make 80. Each thread sets its bookmark for i = 0, 3,
  // 6 and 9 under one path, which leaves one per thread, eight in all.
  EXPECT_EQ(s.extra.size(), 80u);
  ASSERT_TRUE(s.bookmarks.has_value());
  EXPECT_EQ(s.bookmarks->size(), 8u);
}

// Reads fall back to defaults when there is no folder, while writes report the error.
TEST(AppSettingsPath, FailsWithoutAConfigurationFolder) {
  AppPaths none;
  EXPECT_THAT(settings_path(none), HasError("could not resolve user data dir"));
  EXPECT_EQ(read_settings(none), AppSettings{});
  EXPECT_THAT(write_mcp_token(none, "t"), HasError("could not resolve user data dir"));
  CommandContext ctx;
  ctx.paths = none;
  TempDir chosen;
  // A real, chosen folder, so the error below can only come from the missing configuration folder.
  paperloom_core::files::choose_root_for_run(chosen.path());
  EXPECT_EQ(error_text(call(ctx, "app_set_last_root", {{"rootPath", chosen.path().native()}})), "could not resolve user data dir");
  EXPECT_EQ(*call(ctx, "app_get_recent_roots"), Json::array());
}

TEST(AppSettingsPath, AFileInThePlaceOfTheFolderIsAnError) {
  TempDir tmp;
  write_file(tmp / "paperloom", "not a folder");
  AppPaths paths;
  paths.config_dir = tmp / "paperloom";
  // Matches the form of a system error without fixing its number.
  EXPECT_THAT(settings_path(paths), HasError(HasSubstr("(os error ")));
  EXPECT_FALSE(write_mcp_token(paths, "t").has_value());
}

}  // namespace
}  // namespace paperloom_lib::commands::app_settings
