/*
 * Tests the task commands, the wording of argument errors and the order of the command table. The
 * commands are called by name, so lookup and the reading of arguments are tested along with the
 * handlers. One real task is started, listed, cancelled and finished in the shared registry.
 */
#include <gtest/gtest.h>

#include "app/commands/args.h"
#include "app/commands/command_test_util.h"
#include "core/tasks.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands {
namespace {

using testing::call;

TEST(TaskCommands, ListAndCancelThroughTheTable) {
  auto sink = paperloom_testing::recording_sink();
  auto h = paperloom_core::tasks::TaskBuilder{"sync.zotero", "Sync", true, std::nullopt, std::nullopt}.start(sink);
  auto listed = call("task_list", Json::object());
  ASSERT_TRUE(listed);
  bool found = false;
  // Searched for by id instead of counting entries, as the registry is shared by the whole process
  // and may hold other tasks.
  for (const auto& t : *listed) found |= t["id"] == h.id();
  EXPECT_TRUE(found);

  auto yes = call("task_cancel", Json{{"id", h.id()}});
  ASSERT_TRUE(yes);
  EXPECT_EQ(*yes, true);
  EXPECT_EQ(*call("task_cancel", Json{{"id", h.id()}}), true);  // still running: a repeated request is recorded again
  h.done();
  // Once the task is done the same id gives false, just like an id that was never known.
  EXPECT_EQ(*call("task_cancel", Json{{"id", h.id()}}), false);
  EXPECT_EQ(*call("task_cancel", Json{{"id", "unknown"}}), false);
}

TEST(CommandArgs, ShellTextsForMissingAndMistypedArguments) {
  auto missing = call("task_cancel", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid args `id` for command `task_cancel`: command task_cancel missing required key id");
  auto wrong = call("task_cancel", Json{{"id", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "invalid args `id` for command `task_cancel`: invalid type: integer `5`, expected a string");
  // A key that is there but null counts as left out: the call succeeds and the optional is empty.
  auto opt = opt_arg<std::string>(Json{{"x", nullptr}}, "cmd", "x");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
}

TEST(CommandTable, SortedAndUnique) {
  const auto& all = all_commands();
  // The strict comparison catches a wrong order and a name listed twice in one go. Starting at 1
  // leaves nothing to compare in a table of one entry or none.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].name, all[i].name);
  EXPECT_EQ(find_command("no_such_command"), nullptr);
}

}  // namespace
}  // namespace paperloom_lib::commands
