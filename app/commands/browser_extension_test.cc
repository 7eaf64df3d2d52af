// The managed extension folder: what start-up and set-up write, the marker's
// old files, overlapping runs, and the extension header.
#include "app/commands/browser_extension.h"
#include "app/commands/import_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fixtures.h"

namespace paperloom_lib::commands::browser_extension {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::write_file;

TEST(BrowserExtension, BuiltinFilesInOrder) {
  const auto& files = builtin_files();
  ASSERT_EQ(files.size(), 15u);
  EXPECT_EQ(files[0].path, "manifest.json");
  EXPECT_EQ(files[7].path, "icons/icon-16.png");
  EXPECT_EQ(files[14].path, "pdf-dark/popup.js");
  EXPECT_EQ(builtin_version(), "0.3.0");
  for (const auto& f : files) EXPECT_FALSE(f.bytes.empty()) << f.path;
  EXPECT_TRUE(files[10].bytes.starts_with("\x89PNG"));
}

TEST(BrowserExtension, VersionComparison) {
  EXPECT_EQ(compare_versions("0.3", "0.3.0"), 0);
  EXPECT_EQ(compare_versions("0.3.x", "0.3.0"), 0);
  EXPECT_GT(compare_versions("0.10.0", "0.9.9"), 0);
  EXPECT_LT(compare_versions("0.2.9", "0.3.0"), 0);
  EXPECT_EQ(compare_versions("+1.0", "1"), 0);
  EXPECT_EQ(compare_versions("99999999999999999999", "0"), 0);  // overflow counts as 0
}

TEST(BrowserExtension, SyncWritesStaleAndMissingFolders) {
  paperloom_testing::TempDir d;
  const fs::path dir = d / "chrome";
  auto r = sync(dir, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<NotInstalled>(*r));
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_TRUE(std::holds_alternative<Updated>(*sync(dir, true)));
  for (const auto& f : builtin_files()) EXPECT_EQ(read_file(dir / std::string(f.path)), file_for_port(f, import_server::bridge_port())) << f.path;
  auto marker = nlohmann::json::parse(read_file(dir / "orvanta-managed.json"));
  EXPECT_EQ(marker["managedBy"], "orvanta");
  EXPECT_EQ(marker["files"].size(), 15u);
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*sync(dir, true)));

  struct Case {
    std::string manifest;
    bool rewritten;
    std::optional<std::string> from;
  } cases[] = {{R"({"version":"0.2.9"})", true, "0.2.9"},
               {R"({"version":"0.3.0"})", false, {}},
               {R"({"version":"1.0"})", false, {}},
               {R"({"name":"x"})", true, std::nullopt},
               {R"({"version":3})", true, std::nullopt}};
  for (const auto& c : cases) {
    write_file(dir / "manifest.json", c.manifest);
    auto out = sync(dir, false);
    ASSERT_TRUE(out.has_value());
    if (c.rewritten) {
      ASSERT_TRUE(std::holds_alternative<Updated>(*out)) << c.manifest;
      EXPECT_EQ(std::get<Updated>(*out).from, c.from);
      EXPECT_EQ(folder_version(dir), "0.3.0");
    } else {
      EXPECT_TRUE(std::holds_alternative<UpToDate>(*out)) << c.manifest;
    }
  }
}

// The folder the user loads names the bridge's real port (PAPERLOOM_BRIDGE_PORT
// moves it), in the manifest's permission and in the scripts' address.
TEST(BrowserExtension, TheFolderNamesThePortTheBridgeUses) {
  paperloom_testing::TempDir d;
  const fs::path dir = d / "chrome";
  const auto holds_port = [&](std::uint16_t port) {
    const std::string manifest = read_file(dir / "manifest.json");
    const std::string updates = read_file(dir / "updates.js");
    const auto j = nlohmann::json::parse(manifest);
    return j["host_permissions"].dump().find("\"http://127.0.0.1:" + std::to_string(port) + "/*\"") != std::string::npos &&
           updates.find("\"http://127.0.0.1:" + std::to_string(port) + "\"") != std::string::npos &&
           (port == 53117 || (manifest.find("53117") == std::string::npos && updates.find("53117") == std::string::npos));
  };
  ASSERT_TRUE(std::holds_alternative<Updated>(*sync(dir, true, 40123)));
  EXPECT_TRUE(holds_port(40123));
  EXPECT_EQ(folder_port(dir), 40123);
  EXPECT_EQ(folder_version(dir), builtin_version());
  for (const auto& f : builtin_files()) {
    if (f.path != "manifest.json" && f.path != "updates.js") {
      EXPECT_EQ(read_file(dir / std::string(f.path)), f.bytes) << f.path;
    }
  }
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*sync(dir, false, 40123)));
  // The bridge moved: the same version is rewritten for the new port.
  ASSERT_TRUE(std::holds_alternative<Updated>(*sync(dir, false, 40124)));
  EXPECT_TRUE(holds_port(40124));

  // Without a port given, the bridge's own: the one it is told to take.
  const char* old = std::getenv("PAPERLOOM_BRIDGE_PORT");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PAPERLOOM_BRIDGE_PORT", "40125", 1);
  const bool listening = import_server::listening_port() != 0;
  auto r = sync(dir, false);
  saved ? (void)::setenv("PAPERLOOM_BRIDGE_PORT", saved->c_str(), 1) : (void)::unsetenv("PAPERLOOM_BRIDGE_PORT");
  ASSERT_FALSE(listening) << "no bridge runs in this test program";
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<Updated>(*r));
  EXPECT_TRUE(holds_port(40125));
}

TEST(BrowserExtension, OldMarkerFilesAreRemovedOnlyInside) {
  paperloom_testing::TempDir d;
  const fs::path dir = d / "chrome";
  write_file(d / "outside.txt", "keep");
  write_file(dir / "old" / "gone.js", "x");
  write_file(dir / "mine.txt", "not listed");
  write_file(dir / "orvanta-managed.json",
             R"({"managedBy":"orvanta","version":"0.1","files":["old/gone.js","../outside.txt",".hidden","/etc/x"]})");
  write_file(dir / "manifest.json", R"({"version":"0.1.0"})");
  ASSERT_TRUE(sync(dir, false).has_value());
  EXPECT_FALSE(fs::exists(dir / "old" / "gone.js"));
  EXPECT_TRUE(fs::exists(d / "outside.txt"));
  EXPECT_TRUE(fs::exists(dir / "mine.txt"));

  // A marker without "files" counts as absent: nothing is deleted.
  write_file(dir / "x.js", "x");
  write_file(dir / "orvanta-managed.json", R"({"managedBy":"orvanta","version":"0.1"})");
  write_file(dir / "manifest.json", R"({"version":"0.1.0"})");
  ASSERT_TRUE(sync(dir, false).has_value());
  EXPECT_TRUE(fs::exists(dir / "x.js"));
}

TEST(BrowserExtension, OverlappingRunsLeaveAWholeFolder) {
  paperloom_testing::TempDir d;
  const fs::path dir = d / "chrome";
  std::vector<std::thread> runs;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        write_file(dir / "manifest.json", R"({"version":"0.0.1"})");
        if (!sync(dir, true)) ++failures;
      }
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& f : builtin_files()) {
    if (f.path != "manifest.json") {
      EXPECT_EQ(read_file(dir / std::string(f.path)), f.bytes) << f.path;
    }
  }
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
  EXPECT_FALSE(parse_header("chrome/0.3.0; managed=yes", 1)->managed);
  EXPECT_EQ(parse_header("chrome/0.3.0; install=normal; install=bad value", 1)->install_type, "normal");
  for (std::string bad : std::vector<std::string>{"/0.3.0", "chrome/", "chrome", "chrome/0.3a", std::string(33, 'a') + "/1"}) {
    EXPECT_FALSE(parse_header(bad, 1).has_value()) << bad;
  }
}

TEST(BrowserExtension, SeenRecords) {
  clear_seen_for_test();
  record_seen({"chrome", "0.3.0", "development", true, 100});
  record_seen({"chrome", "0.3.1", "development", true, 200});
  record_seen({"chrome", "0.2.0", "development", false, 150});
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].version, "0.3.1");
  EXPECT_TRUE(managed_copy_seen("chrome", 200 + 86400, 86400));
  EXPECT_FALSE(managed_copy_seen("chrome", 200 + 86401, 86400));
  EXPECT_FALSE(managed_copy_seen("edge", 200, 86400));
  EXPECT_TRUE(managed_copy_seen("chrome", 10, 86400));  // seen in the future: age 0
  clear_seen_for_test();
}

}  // namespace
}  // namespace paperloom_lib::commands::browser_extension
