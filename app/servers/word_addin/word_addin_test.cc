// The add-in's stored settings.
#include "app/servers/word_addin/word_addin.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/settings/settings.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::word_addin {
namespace {

namespace fs = std::filesystem;

// Checks load and persist against a real settings.json in a temporary directory. Each test writes
// the file's raw text first, then looks at the core after load or at the file after persist. The
// paths are the test's own, but persist still takes the lock of the shared instance.
struct WordSettings : ::testing::Test {
  paperloom_testing::TempDir dir;
  AppPaths paths;
  void SetUp() override {
    paths.config_dir = dir / "config";
    // The directory must exist before the tests write settings.json into it directly.
    fs::create_directories(paths.config_dir);
  }
  fs::path file() const { return paths.config_dir / "settings.json"; }
};

TEST_F(WordSettings, LoadsWhatIsStoredOrTheDefaults) {
  // The third case lacks tokenSha256 and loses the whole value, including its enabled flag; the
  // fourth has an unknown key "x", which is ignored.
  struct Case {
    std::string stored;
    bool enabled;
    std::size_t connections;
  } cases[] = {
      {R"({"lastRoot":"/x"})", false, 0},
      {R"({"wordAddin":{"enabled":true}})", true, 0},
      {R"({"wordAddin":{"enabled":true,"connections":[{"id":"a","label":"L","createdAt":1}]}})", false, 0},
      {R"({"wordAddin":{"enabled":true,"connections":[{"id":"a","label":"L","createdAt":1,"tokenSha256":"d","x":1}]}})", true, 1},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    paperloom_testing::write_file(file(), c.stored);
    state::WordCore core;
    // Starts from the opposite of the default, so a load that left the core untouched would fail
    // the cases expecting false.
    core.set_enabled(true);
    load(paths, core);
    EXPECT_EQ(core.enabled(), c.enabled) << c.stored;
    EXPECT_EQ(core.settings().connections.size(), c.connections) << c.stored;
  }
}

TEST_F(WordSettings, SavesKeepOtherKeysAndNeverLoseAnUnreadableFile) {
  paperloom_testing::write_file(file(), R"({"lastRoot":"/lib","prefs":{"a":1}})");
  state::WordAddinSettings s;
  s.enabled = true;
  ASSERT_TRUE(persist(paths, s));
  auto j = nlohmann::json::parse(paperloom_testing::read_file(file()));
  EXPECT_EQ(j["lastRoot"], "/lib");
  EXPECT_EQ(j["prefs"]["a"], 1);
  // An empty connection list is written out as [] and not left out.
  EXPECT_EQ(j["wordAddin"], nlohmann::json::parse(R"({"enabled":true,"connections":[]})"));

  // Saves racing each other run one after the other; the last decides.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      state::WordAddinSettings v;
      // Each save carries one connection of its own. As persist replaces the whole value, one
      // remains whichever thread comes last; merging would leave up to eight.
      v.connections.push_back({"id" + std::to_string(i), "L", 1, "d"});
      ASSERT_TRUE(persist(paths, v));
    });
  }
  for (auto& t : threads) t.join();
  j = nlohmann::json::parse(paperloom_testing::read_file(file()));
  EXPECT_EQ(j["wordAddin"]["connections"].size(), 1u);
  EXPECT_EQ(j["lastRoot"], "/lib");

  // A file that does not parse is kept beside the new one, not written over.
  paperloom_testing::write_file(file(), "{broken");
  ASSERT_TRUE(persist(paths, s));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(paths.config_dir)) {
    // The kept file's name has a varying ending, so it is found by prefix and its content compared
    // with the broken text.
    if (e.path().filename().string().starts_with("settings.json.corrupt-")) kept = paperloom_testing::read_file(e.path()) == "{broken";
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace paperloom_lib::commands::word_addin
