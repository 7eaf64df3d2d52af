#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

struct ObsidianExportCommand : ::testing::Test {
  paperloom_testing::TempLibrary lib;
  paperloom_testing::TempDir vault;
  Json args(std::string root, std::string vault_path, std::string sub, Json papers) {
    return {{"args", {{"rootPath", root}, {"vaultPath", vault_path}, {"subfolder", sub}, {"papers", papers}}}};
  }
};

TEST_F(ObsidianExportCommand, ChecksComeFirstThenTheExporterWritesIntoTheVault) {
  EXPECT_EQ(error_text(call("obsidian_export_papers", args("   ", "", "", Json::array()))), "no universe is open");
  EXPECT_EQ(error_text(call("obsidian_export_papers", args(lib.root().string(), " \t", "", Json::array()))),
            "choose an Obsidian vault folder first");
  EXPECT_TRUE(fs::is_empty(vault.path()));

  write_file(lib.paper_dir("p1") / "metadata.yaml", "title: Deep Nets\ndoi: 10.1/dn\n");
  // The vault's surrounding blanks are not part of its path.
  auto r = call("obsidian_export_papers",
                args(lib.root().string(), "  " + vault.path().string() + " ", "Papers", Json::parse(R"([{"id":"p1","citekey":"dn"}])")));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["dir"], (vault / "Papers").string());
  EXPECT_EQ((*r)["created"], Json::array({"Deep Nets.md"}));
  EXPECT_NE(read_file(vault / "Papers" / "Deep Nets.md").find("citekey: \"dn\""), std::string::npos);

  auto none = call("obsidian_export_papers", args(lib.root().string(), vault.path().string(), "", Json::array()));
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_EQ((*none)["created"], Json::array());
  EXPECT_EQ(error_text(call("obsidian_export_papers", args(lib.root().string(), "relative/vault", "", Json::array()))),
            "the Obsidian vault path must be absolute");
}

// Notes never land among the start-up, git or program entries of the home folder.
TEST_F(ObsidianExportCommand, TheVaultStandsOnTheWriteFloor) {
  const fs::path home = vault / "home";
  fs::create_directories(home / ".config" / "git");
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  const std::string floor = "access denied: path is a start-up, configuration or program file that no page may write";
  write_file(lib.paper_dir("p1") / "metadata.yaml", "title: Deep Nets\n");
  const Json papers = Json::parse(R"([{"id":"p1","citekey":"dn"}])");
  EXPECT_EQ(error_text(call("obsidian_export_papers", args(lib.root().string(), home.string(), ".config/git", papers))), floor);
  EXPECT_EQ(error_text(call("obsidian_export_papers", args(lib.root().string(), (home / ".local/bin").string(), "", papers))), floor);
  EXPECT_EQ(error_text(call("obsidian_export_papers", args(lib.root().string(), (home / ".ssh").string(), "", papers))),
            "access denied: path is a protected credential location");
  EXPECT_TRUE(fs::is_empty(home / ".config" / "git"));
  EXPECT_FALSE(fs::exists(home / ".local"));
  EXPECT_TRUE(call("obsidian_export_papers", args(lib.root().string(), home.string(), "Vault", papers)));
  old ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace paperloom_lib::commands
