/*
 * Calls commands by name in a default-made context and checks both sides of each publish limit,
 * then the quiet answers of the bookmark, folder-picker and pending-route commands.
 */
#include "app/commands/widgets.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"

namespace paperloom_lib::commands::widgets {
namespace {

TEST(WidgetCommands, SizeLimitsAndThePicker) {
  using testing::call;
  using testing::error_text;
  CommandContext ctx;
  // The limit itself is allowed, since publish refuses only sizes above it: 4194304 bytes pass and
  // 4194305 fail.
  EXPECT_TRUE(call(ctx, "widget_publish_index", {{"json", std::string(4194304, 'x')}}));
  EXPECT_EQ(error_text(call(ctx, "widget_publish_index", {{"json", std::string(4194305, 'x')}})),
            "library index is 4194305 bytes, over the 4194304-byte limit");
  EXPECT_TRUE(call(ctx, "widget_publish_snapshot", {{"json", std::string(65536, 'x')}}));
  EXPECT_EQ(error_text(call(ctx, "widget_publish_snapshot", {{"json", std::string(65537, 'x')}})),
            "widget snapshot is 65537 bytes, over the 65536-byte limit");
  // An empty bookmark and an unknown one both succeed with null; only leaving the key out is an
  // error.
  for (const char* b : {"", "anything"}) {
    auto r = call(ctx, "universe_resolve_bookmark", {{"bookmark", b}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_FALSE(call(ctx, "universe_resolve_bookmark", Json::object()));
  auto pick = call(ctx, "universe_pick_folder");
  ASSERT_TRUE(pick);
  EXPECT_TRUE(pick->is_null());
  // Only success is checked here, not what the route holds.
  auto none = call(ctx, "widget_take_pending_route");
  ASSERT_TRUE(none);
}

}  // namespace
}  // namespace paperloom_lib::commands::widgets
