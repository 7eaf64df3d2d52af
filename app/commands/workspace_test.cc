/*
 * Drives the workspace commands by name against temporary folders and checks replies, host events
 * and files on disk. The first test has two views of one library share a fake host: both
 * subscribe, one makes a change, and the test waits until each has been told. The second sends
 * actions that cannot be read and checks that they are refused before an owner starts, so that the
 * folder stays empty.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "app/workspace/state.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using testing::call;
using testing::error_text;
namespace fs = std::filesystem;
namespace st = paperloom_lib::workspace::state;

TEST(WorkspaceCommands, SubscribeMutateUnsubscribe) {
  paperloom_testing::TempDir dir;
  const std::string root = (dir / "lib").string();
  shell::FakeHost host;
  // Same host, different web view labels: the label is what tells the two subscribers apart, and
  // it comes back as the target of their events.
  CommandContext a{.webview_label = "a", .host = &host};
  CommandContext b{.webview_label = "b", .host = &host};
  auto s = call(a, "workspace_subscribe", {{"rootPath", root}});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ((*s)["schemaVersion"], 5);
  EXPECT_EQ((*s)["lists"].size(), 2u);
  // The test never makes the lib folder; subscribing creates it, with the state file and the data
  // folder inside.
  EXPECT_TRUE(fs::exists(dir / "lib" / "paperloom.json"));
  EXPECT_TRUE(fs::is_directory(dir / "lib" / ".paperloom"));
  // The trailing slash names the same library in another spelling. The change below is sent
  // without the slash, yet the event for b must carry it, as b subscribed that way.
  ASSERT_TRUE(call(b, "workspace_subscribe", {{"rootPath", root + "/"}}));

  auto m = call(b, "workspace_mutate",
                Json::parse(R"({"rootPath":")" + root + R"(","action":{"type":"createWorkspace","id":"w","name":"W","createdAt":1}})"));
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ((*m)["workspaces"][0]["id"], "w");
  // Counts the state events for all views together; each comparison adds 0 or 1.
  auto both = [&] {
    int n = 0;
    for (const auto& e : host.emitted_events()) n += e.event == "workspace:state-changed";
    return n;
  };
  // The events may arrive after the reply to the change, so this polls every 2 ms, for about 4
  // seconds at most, and stops as soon as two are there.
  for (int i = 0; i < 2000 && both() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A set, so repeated events to one view count once: the check is that both views were told, not
  // how often.
  std::set<std::string> told;
  for (const auto& e : host.emitted_events()) {
    if (e.event != "workspace:state-changed") continue;
    told.insert(e.target);
    EXPECT_EQ(e.payload[0], e.target == "a" ? root : root + "/");  // each view hears its own spelling
  }
  EXPECT_EQ(told, (std::set<std::string>{"a", "b"}));

  auto u = call(a, "workspace_unsubscribe", {{"rootPath", root}});
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_null());
  // The owner must still be found after a has left, since b is still subscribed. The flush has to
  // succeed while the temporary folder still exists.
  ASSERT_TRUE(st::try_handle_for_root(root)->flush());
}

TEST(WorkspaceCommands, BadActionsFailBeforeAnyOwnerStarts) {
  paperloom_testing::TempDir dir;
  const std::string root = dir.path().string();
  // No host is set, as a refused action must fail before the host is used to find or start an
  // owner.
  CommandContext ctx;
  struct Case {
    Json args;
    std::string error;
  };
  // Three stages of failure, each with its own text: no action key, an action that is null, and a
  // known type that lacks its id. A missing key and a null must not be reported alike.
  const Case cases[] = {
      {{{"rootPath", root}},
       "invalid args `action` for command `workspace_mutate`: command workspace_mutate missing required key action"},
      {{{"rootPath", root}, {"action", nullptr}},
       "invalid args `action` for command `workspace_mutate`: invalid type: null, expected internally tagged enum WorkspaceAction"},
      {{{"rootPath", root}, {"action", {{"type", "deleteWorkspace"}}}},
       "invalid args `action` for command `workspace_mutate`: missing field `id`"},
  };
  for (const auto& c : cases) {
    auto r = call(ctx, "workspace_mutate", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(error_text(r), c.error);
  }
  // Neither an owner nor a state file may exist after the three refusals, which holds only while
  // workspace_mutate reads the action before it asks for a handle.
  EXPECT_FALSE(st::try_handle_for_root(root));
  EXPECT_FALSE(fs::exists(dir / "paperloom.json"));
  // Unsubscribing from a root that never had an owner starts none and makes
  // nothing there: no state file, no data folder.
  ASSERT_TRUE(call(ctx, "workspace_unsubscribe", {{"rootPath", root}}));
  EXPECT_FALSE(st::try_handle_for_root(root));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace paperloom_lib::commands
