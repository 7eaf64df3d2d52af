// The engine's own context menu. A right-click the page does not answer with a
// menu of its own would show the engine's: Back, Forward, Stop and Reload
// (Reload starts the whole application again), Open Link in New Window,
// Download. A page of the program shows none of that: over a field only the
// editing items stay (cut, copy, paste, spelling), over a selection Copy, and
// elsewhere no menu opens at all.
#pragma once

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitContextMenu WebKitContextMenu;

namespace paperloom_lib::shell::gtk {

// Leaves in `menu` only the items a page of the program may show; true when
// nothing is left (no menu is shown).
bool keep_page_menu_items(WebKitContextMenu* menu);

// For the view's lifetime.
void limit_engine_menu(WebKitWebView* view);

}  // namespace paperloom_lib::shell::gtk
