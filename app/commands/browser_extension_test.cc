// The set-up command: a link on the way to the managed folder stops the writing.
#include "app/browser_extension/browser_extension.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::browser_extension {
namespace {

namespace fs = std::filesystem;

// A link in the managed folder's path never carries the extension out of the
// program's own folder: not the folder itself, not one of its subfolders.
TEST(BrowserExtension, SetUpFollowsNoLinkOutOfTheProgramsFolder) {
  paperloom_testing::TempDir d;
  const fs::path config = d / "config", elsewhere = d / "dot-ssh";
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::create_directories(config / "paperloom");
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, config / "paperloom" / "browser-extensions");
  CommandContext ctx;
  const std::string refused = testing::error_text(testing::call(ctx, "browser_extension_set_up"));
  EXPECT_EQ(refused, (config / "paperloom/browser-extensions/chrome").string() + " leads outside " +
                         (config / "paperloom").string());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A subfolder that is a link: the files stop there.
  fs::remove(config / "paperloom" / "browser-extensions");
  const fs::path chrome = config / "paperloom" / "browser-extensions" / "chrome";
  fs::create_directories(chrome);
  fs::create_directory_symlink(elsewhere, chrome / "icons");
  EXPECT_FALSE(sync(chrome, true));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(chrome / "icons");
  EXPECT_TRUE(testing::call(ctx, "browser_extension_set_up"));
  EXPECT_EQ(folder_version(chrome), builtin_version());
  old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace paperloom_lib::commands::browser_extension
