#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "core/fs/beneath.h"
#include "core/fs/scope.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::write_file;
using testing::call;
using testing::error_text;

struct ObsidianExportCommand : ::testing::Test {
  // The vault counts as picked in the folder dialog; the picks are kept in this
  // test's own data folder and forgotten after it.
  ObsidianExportCommand() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) data_before = old;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    paperloom_core::files::forget_noted_places();
    paperloom_core::files::note_picked(vault.path());
  }
  ~ObsidianExportCommand() override {
    paperloom_core::files::set_beneath_hook({});
    paperloom_core::files::forget_noted_places();
    if (data_before) ::setenv("XDG_DATA_HOME", data_before->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  paperloom_testing::TempDir data;
  std::optional<std::string> data_before;
  paperloom_testing::TempLibrary lib;
  paperloom_testing::TempDir vault;
  Json args(std::string root, std::string vault_path, std::string sub, Json papers) {
    return {{"args", {{"rootPath", root}, {"vaultPath", vault_path}, {"subfolder", sub}, {"papers", papers}}}};
  }
  const Json one = Json::parse(R"([{"id":"p1","citekey":"dn"}])");
};

// Every entry below `dir` whose name marks a writer's temporary file.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().find(".tmp.") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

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


// The vault is a folder picked in the folder dialog (kept as a grant past a
// restart) or a folder inside a library; a folder the page merely names gets
// no note, also below a picked one's sibling.
TEST_F(ObsidianExportCommand, TheVaultIsAPickedFolderOrInsideALibrary) {
  write_file(lib.paper_dir("p1") / "metadata.yaml", "title: Deep Nets\n");
  paperloom_testing::TempDir typed;
  fs::create_directories(typed / "Vault");
  const auto refusal = [](const fs::path& v) {
    return "The vault " + v.string() + " was not chosen with \u201cChoose\u2026\u201d: the export writes notes only into a "
           "vault chosen there, or into a folder inside a library.";
  };
  const struct {
    fs::path vault;
    std::string sub;
  } refused[] = {{typed.path(), ""}, {typed.path(), "Papers"}, {typed / "Vault", "Papers/Deep"}};
  for (const auto& c : refused) {
    EXPECT_EQ(error_text(call("obsidian_export_papers", args(lib.root().string(), c.vault.string(), c.sub, one))),
              refusal(c.vault))
        << c.vault << " " << c.sub;
  }
  std::vector<std::string> there;
  for (const auto& e : fs::recursive_directory_iterator(typed.path())) there.push_back(e.path().lexically_relative(typed.path()));
  EXPECT_EQ(there, std::vector<std::string>{"Vault"}) << "nothing made or written in a folder not chosen";

  // Inside a library.
  const fs::path in_library = lib.root() / "vault";
  fs::create_directories(in_library);
  auto r = call("obsidian_export_papers", args(lib.root().string(), in_library.string(), "Papers", one));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(fs::is_regular_file(in_library / "Papers" / "Deep Nets.md"));

  // Picked in the folder dialog, and still after a restart.
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  host.answer_dialogs([&](const shell::DialogRequest&) -> Result<shell::DialogAnswer> {
    return std::vector<shell::PickedItem>{{typed.path().string(), false}};
  });
  ASSERT_TRUE(testing::call(ctx, "dialog_select_folder"));
  paperloom_core::files::reload_granted_places();
  r = call("obsidian_export_papers", args(lib.root().string(), typed.path().string(), "Papers", one));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["created"], Json::array({"Deep Nets.md"}));
  EXPECT_TRUE(fs::is_regular_file(typed / "Papers" / "Deep Nets.md"));
}

// The export folder is judged once and then held: a folder on the way swapped
// for a link between the check and the writes (the vault itself, or the
// folder in it) makes the run fail with nothing written where the link leads,
// and no temporary file anywhere.
TEST_F(ObsidianExportCommand, AFolderSwappedForALinkChangesNothing) {
  write_file(lib.paper_dir("p1") / "metadata.yaml", "title: Deep Nets\n");
  paperloom_testing::TempDir outside;  // stands for a start-up folder such as ~/.config/autostart
  const fs::path swapped = vault / "Inner";
  fs::create_directories(swapped / "Papers");
  paperloom_core::files::note_picked(swapped);
  const struct {
    const char* what;
    fs::path folder;  // the folder swapped for a link
    std::string sub;
  } cases[] = {{"the vault", swapped, "Papers"}, {"the folder in the vault", swapped / "Papers", "Papers"}};
  for (const auto& c : cases) {
    const fs::path moved = c.folder.string() + ".moved";
    paperloom_core::files::set_beneath_hook([&](const paperloom_core::files::Beneath&) {
      fs::rename(c.folder, moved);
      fs::create_directory_symlink(outside.path(), c.folder);
    });
    const auto r = call("obsidian_export_papers", args(lib.root().string(), swapped.string(), c.sub, one));
    paperloom_core::files::set_beneath_hook({});
    EXPECT_EQ(error_text(r), paperloom_core::files::changed_refusal(swapped / c.sub).display()) << c.what;
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.what;
    EXPECT_EQ(temporaries(vault.path()), std::vector<std::string>{}) << c.what;
    fs::remove(c.folder);
    fs::rename(moved, c.folder);
  }
  const auto r = call("obsidian_export_papers", args(lib.root().string(), swapped.string(), "Papers", one));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(fs::is_regular_file(swapped / "Papers" / "Deep Nets.md"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A write that fails after its temporary file was made (the file size limit
// reached) reports the paper failed and leaves no temporary file, both for a
// new note and for an update; the note keeps its old text.
TEST_F(ObsidianExportCommand, AFailedWriteLeavesNoTemporaryFile) {
  write_file(lib.paper_dir("p1") / "metadata.yaml", "title: Deep Nets\n");
  const fs::path dir = vault / "Papers";
  struct Limited {
    rlimit before{};
    void (*handler)(int) = nullptr;
    explicit Limited(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &before);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = before;
      small.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~Limited() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, handler);
    }
  };
  auto run = [&](rlim_t limit) {
    std::optional<Limited> limited;
    if (limit) limited.emplace(limit);
    return call("obsidian_export_papers", args(lib.root().string(), vault.path().string(), "Papers", one));
  };
  auto failed = run(16);
  ASSERT_TRUE(failed) << error_text(failed);
  ASSERT_EQ((*failed)["failed"].size(), 1u) << failed->dump();
  EXPECT_NE((*failed)["failed"][0]["error"].get<std::string>().find("write Deep Nets.md"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir)) << "neither the note nor its temporary file";

  ASSERT_TRUE(run(0));
  const std::string before = read_file(dir / "Deep Nets.md");
  write_file(lib.paper_dir("p1") / "metadata.yaml", "title: Deep Nets\ndoi: 10.1/dn\n");
  failed = run(16);
  ASSERT_TRUE(failed) << error_text(failed);
  EXPECT_EQ((*failed)["failed"].size(), 1u) << failed->dump();
  EXPECT_EQ(read_file(dir / "Deep Nets.md"), before);
  EXPECT_EQ(temporaries(vault.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace paperloom_lib::commands
