/*
 * Checks widget links from the URL to the taken route, against a fake host and a clock moved by
 * hand. Most cases send links through the handler and read the inbox back; the target and age
 * cases park directly, to choose the target label themselves. Sequence numbers serve as a count of
 * the routes really parked.
 */
#include "app/widgets/router.h"

#include <gtest/gtest.h>

#include "app/shell/fake_host.h"

namespace paperloom_lib::widgets {
namespace {

using namespace std::chrono_literals;

// One host with a "main" window and a private inbox per test, so numbers start at 1 each time. The
// clock must be declared before the box, which is built from it.
struct Rig {
  std::shared_ptr<workspace::ManualClock> clock = std::make_shared<workspace::ManualClock>();
  WidgetRouteInbox box{clock};
  shell::FakeHost host;
  AppHandle app;
  Rig() {
    app.host = &host;
    host.add("main");
  }
  // A target counts as open as long as the fake host still has a window of that label.
  std::optional<WidgetRouteDto> take(const std::string& caller) {
    return box.take(caller, [&](const std::string& l) { return host.window(l) != nullptr; });
  }
};

TEST(WidgetLinks, ParkAndTakeOnce) {
  Rig r;
  EXPECT_TRUE(handle_widget_deep_link(r.app, "paperloom://widget?route=paper&id=P1", r.box));
  auto got = r.take("main");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->route, "paper");
  EXPECT_EQ(got->id, "P1");
  EXPECT_FALSE(got->path);
  EXPECT_EQ(got->seq, 1u);
  // Taking empties the slot, so a second request finds nothing.
  EXPECT_FALSE(r.take("main"));
  // the window that counts as focused was brought forward and told
  EXPECT_EQ(r.host.fake("main")->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  ASSERT_EQ(r.host.emitted_events().size(), 1u);
  EXPECT_EQ(r.host.emitted_events()[0].target, "main");
  EXPECT_EQ(r.host.emitted_events()[0].event, "widget:route-pending");
}

TEST(WidgetLinks, WhatCountsAsAWidgetLink) {
  Rig r;
  // Empty host; the name comes from the path with its slashes trimmed.
  EXPECT_TRUE(handle_widget_deep_link(r.app, "paperloom:///widget/?route=x", r.box));
  EXPECT_FALSE(handle_widget_deep_link(r.app, "paperloom://other/x?route=y", r.box));
  // One link for several query rules: a repeated key, an escape, an unknown key, an empty piece
  // and a key without '='.
  EXPECT_TRUE(handle_widget_deep_link(r.app, "paperloom://widget?route=a+b&route=last%21&x=1&&id", r.box));
  auto got = r.take("main");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->route, "last!");
  EXPECT_EQ(got->id, "");
  // The first link took number 1 and the refused one none, so this is 2.
  EXPECT_EQ(got->seq, 2u);
  // without a route the link is consumed and an earlier route stays
  EXPECT_TRUE(handle_widget_deep_link(r.app, "paperloom://widget?route=keep", r.box));
  // Neither a missing nor an empty route reaches the inbox, so "keep" stays parked.
  EXPECT_TRUE(handle_widget_deep_link(r.app, "paperloom://widget?id=1", r.box));
  EXPECT_TRUE(handle_widget_deep_link(r.app, "paperloom://widget?route=", r.box));
  got = r.take("main");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->route, "keep");
  // a second link replaces the first
  handle_widget_deep_link(r.app, "paperloom://widget?route=one", r.box);
  handle_widget_deep_link(r.app, "paperloom://widget?route=two", r.box);
  got = r.take("main");
  EXPECT_EQ(got->route, "two");
  // Parked so far: x, last!, keep, one, two. The links without a route used no number.
  EXPECT_EQ(got->seq, 5u);
}

TEST(WidgetLinks, TargetWindowAndAge) {
  Rig r;
  r.box.park("paper", "P", std::nullopt, std::string("main-2"));
  r.host.add("main-2");
  EXPECT_FALSE(r.take("main"));  // meant for main-2, which is open
  r.host.remove("main-2");
  EXPECT_TRUE(r.take("main"));  // its window closed: anyone may take it

  r.box.park("paper", "P", std::nullopt, std::nullopt);
  // Exactly 120 seconds is still young enough, since only a greater age drops the route; 121 below
  // is too old.
  r.clock->advance(120s);
  EXPECT_TRUE(r.take("main"));
  r.box.park("paper", "P", std::nullopt, std::nullopt);
  r.clock->advance(121s);
  EXPECT_FALSE(r.take("main"));
  // The clock now stands before the parking time, where the age check doesn't apply. A route
  // merely hidden for its age would come back here, so this proves that it was removed.
  r.clock->advance(-200s);
  EXPECT_FALSE(r.take("main"));  // the stale route was dropped
}

}  // namespace
}  // namespace paperloom_lib::widgets
