/*
 * Trims the context menu WebKit is about to open, by a fixed list of stock actions.
 * limit_engine_menu hooks the view's signal; when it fires, keep_page_menu_items edits the menu in
 * place, asking kept about the items that are not separators. Its result then tells WebKit whether
 * to open the menu at all.
 */
#include "app/shell/gtk/engine_menu.h"

#include <webkit2/webkit2.h>

#include <vector>

namespace paperloom_lib::shell::gtk {

namespace {

// An allow list: an action not named here, a custom one included, is dropped.
bool kept(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    // Present only where the developer tools are on (development builds).
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool keep_page_menu_items(WebKitContextMenu* menu) {
  // Items are removed after the walk, since removing one during it would free the list node the
  // loop stands on.
  std::vector<WebKitContextMenuItem*> drop;
  bool last_was_item = false;  // no separator first, none twice in a row
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator ? !last_was_item : !kept(webkit_context_menu_item_get_stock_action(item))) {
      drop.push_back(item);
      continue;
    }
    // Dropped items leave this untouched, so in Cut, separator, Reload, separator the second
    // separator still counts as following the first and goes.
    last_was_item = !separator;
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // A separator left last.
  GList* items = webkit_context_menu_get_items(menu);
  // No two separators are adjacent by now, so removing one is enough.
  if (GList* tail = g_list_last(items); tail && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(tail->data))) {
    webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(tail->data));
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

void limit_engine_menu(WebKitWebView* view) {
  // TRUE stops WebKit from showing the menu; FALSE lets it show what is left.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer)
                                  -> gboolean { return keep_page_menu_items(menu) ? TRUE : FALSE; }),
                   nullptr);
}

}  // namespace paperloom_lib::shell::gtk
