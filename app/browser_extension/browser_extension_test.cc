// The managed extension folder: what start-up and set-up write, the marker's
// old files, overlapping runs, and the extension header.
#include "app/browser_extension/browser_extension.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fixtures.h"

namespace paperloom_lib::commands::browser_extension {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::write_file;

// Pins the count and some positions, because other code relies on the order, above all on the
// manifest being first.
TEST(BrowserExtension, BuiltinFilesInOrder) {
  const auto& files = builtin_files();
  ASSERT_EQ(files.size(), 15u);
  EXPECT_EQ(files[0].path, "manifest.json");
  EXPECT_EQ(files[7].path, "icons/icon-16.png");
  EXPECT_EQ(files[14].path, "pdf-dark/popup.js");
  // The tests below also spell out "0.3.0", so a new bundled version has to be changed there as
  // well.
  EXPECT_EQ(builtin_version(), "0.3.0");
  for (const auto& f : files) EXPECT_FALSE(f.bytes.empty()) << f.path;
  // The first byte of a PNG is not valid text, which shows that the images are carried as raw
  // bytes.
  EXPECT_TRUE(files[10].bytes.starts_with("\x89PNG"));
}

TEST(BrowserExtension, VersionComparison) {
  EXPECT_EQ(compare_versions("0.3", "0.3.0"), 0);
  EXPECT_EQ(compare_versions("0.3.x", "0.3.0"), 0);
  // Text order would put "0.10.0" before "0.9.9"; this holds only if the pieces are compared as
  // numbers.
  EXPECT_GT(compare_versions("0.10.0", "0.9.9"), 0);
  EXPECT_LT(compare_versions("0.2.9", "0.3.0"), 0);
  EXPECT_EQ(compare_versions("+1.0", "1"), 0);
  EXPECT_EQ(compare_versions("99999999999999999999", "0"), 0);  // overflow counts as 0
}

// Goes from no folder, to a forced first write, to a series of manifests put into the folder that
// write left behind.
TEST(BrowserExtension, SyncWritesStaleAndMissingFolders) {
  paperloom_testing::TempDir d;
  const fs::path dir = d / "chrome";
  auto r = sync(dir, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<NotInstalled>(*r));
  // An unforced run on a folder that was not set up must not even create it.
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_TRUE(std::holds_alternative<Updated>(*sync(dir, true)));
  // The files equal the built-in bytes only while the default port is in use; for another port
  // written_bytes changes the address.
  for (const auto& f : builtin_files()) EXPECT_EQ(read_file(dir / std::string(f.path)), f.bytes) << f.path;
  auto marker = nlohmann::json::parse(read_file(dir / "orvanta-managed.json"));
  EXPECT_EQ(marker["managedBy"], "orvanta");
  EXPECT_EQ(marker["files"].size(), 15u);
  // Even a forced run leaves a current folder alone.
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*sync(dir, true)));

  // from is compared only where rewritten is true; the other cases leave it empty.
  struct Case {
    std::string manifest;
    bool rewritten;
    std::optional<std::string> from;
  } cases[] = {{R"({"version":"0.2.9","host_permissions":["http://127.0.0.1:53117/*"]})", true, "0.2.9"},
               {R"({"version":"0.3.0","host_permissions":["http://127.0.0.1:53117/*"]})", false, {}},
               {R"({"version":"1.0","host_permissions":["http://127.0.0.1:53117/*"]})", false, {}},
               // Written for a bridge on another port: it would call nothing.
               {R"({"version":"0.3.0","host_permissions":["http://127.0.0.1:50000/*"]})", true, "0.3.0"},
               {R"({"version":"1.0"})", true, "1.0"},
               {R"({"name":"x"})", true, std::nullopt},
               {R"({"version":3})", true, std::nullopt}};
  for (const auto& c : cases) {
    // Replaces just the manifest, so each case is decided by its version and its port, whatever
    // the case before it left.
    write_file(dir / "manifest.json", c.manifest);
    auto out = sync(dir, false);
    ASSERT_TRUE(out.has_value());
    if (c.rewritten) {
      ASSERT_TRUE(std::holds_alternative<Updated>(*out)) << c.manifest;
      EXPECT_EQ(std::get<Updated>(*out).from, c.from);
      // This holds for the manifest with version 1.0 and no host permission too: without the right
      // port, the newer version does not save it from being replaced.
      EXPECT_EQ(folder_version(dir), "0.3.0");
    } else {
      EXPECT_TRUE(std::holds_alternative<UpToDate>(*out)) << c.manifest;
    }
  }
}

// The extension calls the bridge at the port the bridge really took (chosen
// by PAPERLOOM_BRIDGE_PORT, or any free one in a test), not at the default.
TEST(BrowserExtension, FilesCarryThePortTheBridgeListensOn) {
  paperloom_testing::TempDir d;
  const fs::path dir = d / "chrome";
  // The port is state of the whole process, which is why the test sets it back to 0 at its end.
  set_bridge_port(54321);
  ASSERT_TRUE(std::holds_alternative<Updated>(*sync(dir, true)));
  // The second run finds the permission for 54321 in the manifest and the same version, and so
  // writes nothing.
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*sync(dir, false)));
  const std::string updates = read_file(dir / "updates.js");
  EXPECT_NE(updates.find("\"http://127.0.0.1:54321\""), std::string::npos);
  EXPECT_EQ(updates.find("53117"), std::string::npos);
  auto manifest = nlohmann::json::parse(read_file(dir / "manifest.json"));
  const auto& hosts = manifest["host_permissions"];
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "http://127.0.0.1:54321/*"), hosts.end()) << hosts.dump();
  EXPECT_EQ(manifest["version"], builtin_version());
  // The bridge moves: the next start writes the folder again for the new port.
  set_bridge_port(54322);
  // The version is unchanged here, so the port alone causes the new write.
  ASSERT_TRUE(std::holds_alternative<Updated>(*sync(dir, false)));
  EXPECT_NE(read_file(dir / "updates.js").find("\"http://127.0.0.1:54322\""), std::string::npos);
  set_bridge_port(0);
  EXPECT_EQ(bridge_port(), configured_bridge_port());
}

// The marker lists four names, of which one may be deleted: the others climb out of the folder,
// begin with a dot or are absolute.
TEST(BrowserExtension, OldMarkerFilesAreRemovedOnlyInside) {
  paperloom_testing::TempDir d;
  const fs::path dir = d / "chrome";
  write_file(d / "outside.txt", "keep");
  write_file(dir / "old" / "gone.js", "x");
  write_file(dir / "mine.txt", "not listed");
  write_file(dir / "orvanta-managed.json",
             R"({"managedBy":"orvanta","version":"0.1","files":["old/gone.js","../outside.txt",".hidden","/etc/x"]})");
  // Older than the built-in version, so sync does not stop at UpToDate before it reaches the
  // removals.
  write_file(dir / "manifest.json", R"({"version":"0.1.0"})");
  ASSERT_TRUE(sync(dir, false).has_value());
  EXPECT_FALSE(fs::exists(dir / "old" / "gone.js"));
  EXPECT_TRUE(fs::exists(d / "outside.txt"));
  // A file the marker does not list belongs to the user and stays.
  EXPECT_TRUE(fs::exists(dir / "mine.txt"));

  // A marker without "files" counts as absent: nothing is deleted.
  write_file(dir / "x.js", "x");
  write_file(dir / "orvanta-managed.json", R"({"managedBy":"orvanta","version":"0.1"})");
  // The run above left a current manifest. Without this older one sync would return early, and the
  // check on x.js would prove nothing.
  write_file(dir / "manifest.json", R"({"version":"0.1.0"})");
  ASSERT_TRUE(sync(dir, false).has_value());
  EXPECT_TRUE(fs::exists(dir / "x.js"));
}

// Six threads make five runs each on one folder, 30 in all. They share the temporary names, so
// this relies on the lock in sync.
TEST(BrowserExtension, OverlappingRunsLeaveAWholeFolder) {
  paperloom_testing::TempDir d;
  const fs::path dir = d / "chrome";
  std::vector<std::thread> runs;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        // An old version gives the following sync a reason to write.
        write_file(dir / "manifest.json", R"({"version":"0.0.1"})");
        if (!sync(dir, true)) ++failures;
      }
    });
  }
  // All threads must be done before the counter and the files are looked at.
  for (auto& t : runs) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& f : builtin_files()) {
    // The manifest is not compared, since the threads also write it themselves, outside the lock
    // of sync.
    if (f.path != "manifest.json") {
      EXPECT_EQ(read_file(dir / std::string(f.path)), f.bytes) << f.path;
    }
  }
  // Each temporary file must have been renamed to its target by now.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST(BrowserExtension, HeaderGrammar) {
  auto full = parse_header("chrome/0.3.0; install=development; managed=1", 7);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (SeenExtension{"chrome", "0.3.0", "development", true, 7}));
  auto bare = parse_header("chrome/0.3.0", 1);
  EXPECT_EQ(bare->install_type, "unknown");
  EXPECT_FALSE(bare->managed);
  // Only "1" sets the flag; "yes" reads as not managed.
  EXPECT_FALSE(parse_header("chrome/0.3.0; managed=yes", 1)->managed);
  EXPECT_EQ(parse_header("chrome/0.3.0; install=normal; install=bad value", 1)->install_type, "normal");
  // In order: no browser, no version, no slash, a letter in the version, and a name of 33
  // characters where 32 are allowed.
  for (std::string bad : std::vector<std::string>{"/0.3.0", "chrome/", "chrome", "chrome/0.3a", std::string(33, 'a') + "/1"}) {
    EXPECT_FALSE(parse_header(bad, 1).has_value()) << bad;
  }
}

TEST(BrowserExtension, SeenRecords) {
  // The list is shared by the whole process, so it is emptied before and after.
  clear_seen_for_test();
  record_seen({"chrome", "0.3.0", "development", true, 100});
  // Same browser and flag as the record before, so it replaces that one; the next differs in the
  // flag and is added, which makes two.
  record_seen({"chrome", "0.3.1", "development", true, 200});
  record_seen({"chrome", "0.2.0", "development", false, 150});
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].version, "0.3.1");
  EXPECT_TRUE(managed_copy_seen("chrome", 200 + 86400, 86400));
  // The limit is inclusive: an age of 86400 still counts, and one second more does not.
  EXPECT_FALSE(managed_copy_seen("chrome", 200 + 86401, 86400));
  EXPECT_FALSE(managed_copy_seen("edge", 200, 86400));
  EXPECT_TRUE(managed_copy_seen("chrome", 10, 86400));  // seen in the future: age 0
  clear_seen_for_test();
}

}  // namespace
}  // namespace paperloom_lib::commands::browser_extension
