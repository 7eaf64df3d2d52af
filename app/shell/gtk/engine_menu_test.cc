/*
 * Tests the menu filter by emitting the context-menu signal on a real web view, so the handler
 * that limit_engine_menu connected is what runs. For each case menu_of builds the offered menu,
 * the handler trims it in place, and actions_of lists what remains for comparison.
 */
#include "app/shell/gtk/engine_menu.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace paperloom_lib::shell::gtk {
namespace {

// A menu of the engine's stock items; 0 stands for a separator.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto a : actions) {
    webkit_context_menu_append(menu, a == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION ? webkit_context_menu_item_new_separator()
                                                                               : webkit_context_menu_item_new_from_stock_action(a));
  }
  return menu;
}

// Gives 0 for a separator, so the expected lists can be plain numbers.
std::vector<int> actions_of(WebKitContextMenu* menu) {
  std::vector<int> out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? 0 : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

// Needs a display for the toolkit: runs in the desktop session's own CTest entry.
TEST(EngineMenuInSession, ARightClickOfAPageShowsNoNavigationAndKeepsEditing) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: this suite runs under xvfb-run";
  constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Case {
    const char* where;
    std::vector<WebKitContextMenuAction> offered;
    std::vector<int> shown;  // empty: no menu opens
  };
  // In the field case nine items go in and five stay: the separator after the spelling guess is
  // kept, the one after Paste survives the walk but is then last and goes, and the other two
  // follow a separator already kept.
  const Case cases[] = {
      {"the empty part of a list",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {}},
      {"a link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
       {}},
      {"a field",
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, sep, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep, sep, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep},
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, 0, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
      {"a selection", {sep, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_COPY}, {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
  };
  GtkWidget* view = webkit_web_view_new();
  // A new widget has only a floating reference; sinking it gives the test its own, so `view` stays
  // valid after gtk_widget_destroy until the final unref.
  g_object_ref_sink(view);
  limit_engine_menu(WEBKIT_WEB_VIEW(view));
  // The handler ignores the hit result, but the signal's signature has a place for one.
  auto* hit = WEBKIT_HIT_TEST_RESULT(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, "context",
                                                  WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT, nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    WebKitContextMenu* menu = menu_of(c.offered);
    gboolean suppressed = FALSE;
    // The last argument receives the handler's return value. The event may be null because the
    // handler does not read it.
    g_signal_emit_by_name(view, "context-menu", menu, nullptr, hit, &suppressed);
    EXPECT_EQ(suppressed == TRUE, c.shown.empty());
    // With nothing expected, the signal's answer alone is checked.
    if (!c.shown.empty()) {
      EXPECT_EQ(actions_of(menu), c.shown);
    }
    g_object_unref(menu);
  }
  g_object_unref(hit);
  gtk_widget_destroy(view);
  g_object_unref(view);
}

}  // namespace
}  // namespace paperloom_lib::shell::gtk
