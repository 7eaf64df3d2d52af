// The runner's file limits, against the real kernel: a confined child reads
// and writes only where its rule set says, and everything it starts too.
#include "app/child/landlock.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/child/run.h"
#include "testing/fixtures.h"
#include "testing/probe_tool.h"

namespace paperloom_lib::child {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

Result sh(const std::string& script, std::optional<Confinement> confine, const fs::path& cwd) {
  Spec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.cwd = cwd;
  spec.confine = std::move(confine);
  spec.limits = {std::chrono::seconds(20), std::nullopt};
  return run(spec);
}

class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    if (landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock: the file limits cannot be checked here";
    write_file(outside / "secret.txt", "SECRET\n");
    write_file(readable / "notes.txt", "NOTES\n");
    fs::create_directories(work);
  }
  TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  fs::path readable = tmp.path() / "readable";
  fs::path work = tmp.path() / "work";
};

TEST_F(Confined, TheChildReadsAndWritesOnlyWhereItsRulesSay) {
  const Confinement rules{{readable}, {work}};
  const struct {
    std::string script;
    bool allowed;
  } cases[] = {
      {"cat " + (readable / "notes.txt").string(), true},
      {"cat " + (outside / "secret.txt").string(), false},
      {"ls " + outside.string(), false},
      {"echo made > " + (work / "made.txt").string(), true},
      {"echo planted > " + (readable / "planted.txt").string(), false},
      {"echo planted > " + (outside / "planted.txt").string(), false},
      {"mkdir " + (work / "sub").string(), true},
      {"rm " + (readable / "notes.txt").string(), false},
      // What the child starts lives under the same rules.
      {"/bin/sh -c 'cat " + (outside / "secret.txt").string() + "'", false},
      {"ls /usr/bin >/dev/null", true},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script, rules, work);
    ASSERT_TRUE(r) << c.script << ": " << r.error().text();
    EXPECT_EQ(r->code == 0, c.allowed) << c.script << "\n" << r->err;
    EXPECT_EQ(r->out.find("SECRET"), std::string::npos) << c.script;
  }
  EXPECT_EQ(read_file(work / "made.txt"), "made\n");
  EXPECT_FALSE(fs::exists(readable / "planted.txt"));
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  EXPECT_TRUE(fs::exists(readable / "notes.txt"));
  // Unconfined, the same child reads the file: the limit is the rule set's.
  auto free = sh("cat " + (outside / "secret.txt").string(), std::nullopt, work);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->out, "SECRET\n");
}

// A tool found in the home (~/bin, ~/.local/bin, a copy the program downloaded
// into its data folder) reads its own file, and a script its interpreter;
// nothing else of the home, whatever its "installation" would be.
TEST_F(Confined, AToolInTheHomeReadsItsOwnFileAndNothingElseThere) {
  const paperloom_testing::PrivateHome home(tmp / "home");
  const auto tries = home.secrets();
  const std::string body = paperloom_testing::probe_lines(tries) + "cat \"$0\" >/dev/null && echo SELF-OK\n";
  // A shell of its own in the home, which a script names through env.
  fs::create_directories(home / "bin");
  fs::copy_file(fs::canonical("/bin/sh"), home / "bin/homesh");
  const struct {
    fs::path tool;
    std::string first_line;
  } cases[] = {
      {home / "bin/pandoc", "#!/bin/sh"},
      {home / ".local/bin/pandoc", "#!/bin/sh"},
      {home / ".local/share/com.paperloom/tools/pandoc-3.13/pandoc", "#!/bin/sh"},
      {home / ".cargo/bin/typst", "#!/usr/bin/env homesh"},
      {home / ".local/bin/latexmk", "#!" + (home / "bin/homesh").string()},
  };
  for (const auto& c : cases) {
    write_file(c.tool, c.first_line + "\n" + body);
    fs::permissions(c.tool, fs::perms::owner_all);
    Spec spec;
    spec.argv = {c.tool.string()};
    spec.env = {{"PATH", (home / "bin").string() + ":/usr/bin:/bin"}};
    spec.confine = Confinement{};
    auto r = run(spec);
    ASSERT_TRUE(r) << c.tool << ": " << r.error().text();
    const auto report = paperloom_testing::read_report(r->out);
    EXPECT_TRUE(report.ran) << c.tool << "\n" << r->out << r->err;
    EXPECT_NE(r->out.find("SELF-OK"), std::string::npos) << c.tool << "\n" << r->out << r->err;
    EXPECT_EQ(report.opened, std::vector<std::string>{}) << c.tool;
    EXPECT_EQ(report.shut, tries.size()) << c.tool;
  }
}

// An installation outside the home is read whole (its data beside its bin
// folder), the same for a program the child starts by its path; but never a
// "prefix" that holds the home.
TEST_F(Confined, AnInstallationOutsideTheHomeIsReadUnlessItHoldsTheHome) {
  const paperloom_testing::PrivateHome home(tmp / "home");
  const auto tries = home.secrets();
  const fs::path data = tmp / "opt/tool/share/data.txt";
  write_file(data, "DATA\n");
  const std::string body = paperloom_testing::probe_lines(tries) + "cat " +
                           paperloom_testing::shell_quoted(data.string()) + " >/dev/null && echo DATA-OK\n";
  paperloom_testing::write_script(tmp / "opt/tool/bin/tool", body);
  // Its prefix would be the folder that holds the home.
  paperloom_testing::write_script(tmp / "bin/tool", paperloom_testing::probe_lines(tries));
  fs::create_directories(home / "bin");
  fs::create_symlink(tmp / "opt/tool/bin/tool", home / "bin/linked");
  const struct {
    std::string name;
    std::vector<std::string> argv;
    std::vector<fs::path> programs;
    bool reads_data;
  } cases[] = {
      {"an installation", {(tmp / "opt/tool/bin/tool").string()}, {}, true},
      {"a link in the home to it", {(home / "bin/linked").string()}, {}, true},
      {"a program it starts", {"/bin/sh", "-c", (tmp / "opt/tool/bin/tool").string()}, {tmp / "opt/tool/bin/tool"}, true},
      {"a prefix that holds the home", {(tmp / "bin/tool").string()}, {}, false},
  };
  for (const auto& c : cases) {
    Spec spec;
    spec.argv = c.argv;
    spec.confine = Confinement{{}, {}, c.programs};
    auto r = run(spec);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    const auto report = paperloom_testing::read_report(r->out);
    EXPECT_TRUE(report.ran) << c.name << "\n" << r->out << r->err;
    EXPECT_EQ(r->out.find("DATA-OK") != std::string::npos, c.reads_data) << c.name << "\n" << r->out << r->err;
    EXPECT_EQ(report.opened, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(report.shut, tries.size()) << c.name;
  }
}

// A tool installed in the home reads its own installation folder there when
// that is a folder of its own (a TeX Live in ~/texlive/2024, its programs in
// bin/<platform>; a Pandoc unpacked in ~/opt/pandoc-3.5), and nothing else of
// the home. In ~/bin, in ~/.local/bin, straight in the home, in a dot-folder,
// or in a folder that holds a key folder or the settings folder, it reads only
// its own file.
TEST_F(Confined, AToolInstalledInTheHomeReadsItsOwnInstallationFolderAlone) {
  const paperloom_testing::PrivateHome home(tmp / "home");
  // A key folder kept among the tools, and a settings folder inside another.
  fs::create_directories(home / "keys-and-tools/gnupg");
  fs::create_directory_symlink(home / "keys-and-tools/gnupg", home / ".gnupg");
  write_file(home / ".gnupg/private.key", "PRIVATE-GPG\n");
  const paperloom_testing::SetEnv config("XDG_CONFIG_HOME", (home / "apps/settings").string());
  fs::create_directories(home / "apps/settings");
  auto tries = home.secrets();
  tries.push_back(home / ".gnupg/private.key");
  const struct {
    fs::path tool;
    fs::path data;  // a file of its installation, beside its bin folder
    bool reads_installation;
  } cases[] = {
      {home / "texlive/2024/bin/x86_64-linux/tex-tool", home / "texlive/2024/texmf-dist/data.txt", true},
      {home / "opt/pandoc-3.5/bin/pandoc", home / "opt/pandoc-3.5/share/data.txt", true},
      {home / "bin/pandoc", home / "share/data.txt", false},
      {home / ".local/bin/pandoc", home / ".local/share/pandoc/data.txt", false},
      {home / "pandoc", home / "pandoc-data.txt", false},
      {home / ".cargo/bin/typst", home / ".cargo/share/data.txt", false},
      {home / ".opt/pandoc/bin/pandoc", home / ".opt/pandoc/share/data.txt", false},
      {home / "keys-and-tools/bin/pandoc", home / "keys-and-tools/share/data.txt", false},
      {home / "apps/bin/pandoc", home / "apps/share/data.txt", false},
  };
  for (const auto& c : cases) {
    write_file(c.data, "DATA\n");
    paperloom_testing::write_script(c.tool, paperloom_testing::probe_lines(tries) + "cat " +
                                                paperloom_testing::shell_quoted(c.data.string()) +
                                                " >/dev/null && echo DATA-OK\n");
    bool folder_given = false;
    for (const auto& p : program_places(c.tool)) {
      const auto rel = p.lexically_relative(fs::canonical(home.path()));
      folder_given = folder_given || (fs::is_directory(p) && !rel.empty() && *rel.begin() != "..");
    }
    EXPECT_EQ(folder_given, c.reads_installation) << c.tool;
    Spec spec;
    spec.argv = {c.tool.string()};
    spec.confine = Confinement{};
    auto r = run(spec);
    ASSERT_TRUE(r) << c.tool << ": " << r.error().text();
    const auto report = paperloom_testing::read_report(r->out);
    EXPECT_TRUE(report.ran) << c.tool << "\n" << r->out << r->err;
    EXPECT_EQ(r->out.find("DATA-OK") != std::string::npos, c.reads_installation) << c.tool << "\n" << r->out << r->err;
    EXPECT_EQ(report.opened, std::vector<std::string>{}) << c.tool;
    EXPECT_EQ(report.shut, tries.size()) << c.tool;
  }
  // A program named through a link in its installation's bin folder (TeX Live
  // links latexmk there to its script in texmf-dist) gets that installation.
  write_file(home / "texlive/2024/texmf-dist/scripts/tool/tool.sh", "#!/bin/sh\necho LINKED\n");
  fs::permissions(home / "texlive/2024/texmf-dist/scripts/tool/tool.sh", fs::perms::owner_all);
  fs::create_symlink("../../texmf-dist/scripts/tool/tool.sh", home / "texlive/2024/bin/x86_64-linux/linked");
  const auto places = program_places(home / "texlive/2024/bin/x86_64-linux/linked");
  EXPECT_NE(std::find(places.begin(), places.end(), fs::canonical(home / "texlive/2024")), places.end());
}

// The account's own home counts as a home when HOME names another (a test's
// own home, a session with HOME set elsewhere): a tool installed there gets
// its own file and no folder of that home (~/.local/bin, and above it ~/.local
// with the key ring). Only read here: a tool already installed in the
// account's home is looked at, nothing is written there.
TEST(ProgramPlaces, AToolInTheAccountsOwnHomeGetsNoFolderOfIt) {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) GTEST_SKIP() << "this account has no home folder";
  std::error_code ec;
  const fs::path account = fs::canonical(pw->pw_dir, ec);
  if (ec) GTEST_SKIP() << "this account's home folder is not there";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  ASSERT_NE(fs::weakly_canonical(home), account) << "the tests run in a home of their own";
  auto within = [&](const fs::path& p) {
    const auto rel = p.lexically_relative(account);
    return !rel.empty() && *rel.begin() != "..";
  };
  std::optional<fs::path> tool;
  for (const char* dir : {".local/bin", "bin", ".cargo/bin"}) {
    for (const auto& e : fs::directory_iterator(account / dir, ec)) {
      const fs::path real = fs::canonical(e.path(), ec);
      if (!ec && within(real) && fs::is_regular_file(real) && ::access(real.c_str(), X_OK) == 0) {
        tool = e.path();
        break;
      }
    }
    if (tool) break;
  }
  if (!tool) GTEST_SKIP() << "no program is installed in " << account << " (.local/bin, bin, .cargo/bin)";
  const auto places = program_places(*tool);
  ASSERT_FALSE(places.empty()) << *tool;
  for (const auto& p : places) {
    EXPECT_FALSE(within(p) && fs::is_directory(p)) << *tool << " is given the folder " << p;
  }
}

TEST_F(Confined, AMissingProgramIsReportedAsOne) {
  Spec spec;
  spec.argv = {"paperloom-no-such-program"};
  spec.confine = Confinement{};
  auto r = run(spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found()) << r.error().text();
}

TEST(CleanEnvironment, OnlyTheGivenVariablesReachTheProgram) {
  ::setenv("TEXINPUTS", "/somewhere/else//:", 1);
  Spec spec;
  spec.argv = {"/usr/bin/env"};
  spec.env = {{"OPENIN", "p"}};
  spec.clean_env = true;
  auto r = run(spec);
  spec.clean_env = false;
  auto inherited = run(spec);
  ::unsetenv("TEXINPUTS");
  ASSERT_TRUE(r);
  ASSERT_TRUE(inherited);
  EXPECT_EQ(r->out.find("TEXINPUTS"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("OPENIN=p\n"), std::string::npos) << r->out;
  EXPECT_NE(inherited->out.find("TEXINPUTS=/somewhere/else//:"), std::string::npos);
}

}  // namespace
}  // namespace paperloom_lib::child
