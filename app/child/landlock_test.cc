// The runner's file limits, against the real kernel: a confined child reads
// and writes only where its rule set says, and everything it starts too.
#include "app/child/landlock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/child/run.h"
#include "testing/fixtures.h"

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
