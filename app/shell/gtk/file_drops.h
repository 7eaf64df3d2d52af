// A drop from another program (a file manager, a browser's downloads) on a
// main window's page. The engine gives such a drop to the page with its types
// but without its data (no files, empty "text/uri-list"), so the page cannot
// tell what was dropped. The view therefore takes every drop from outside the
// program that offers "text/uri-list" before the engine sees it, reads the
// list itself and hands it on; drags inside the page (tabs, board cards) and
// drops of plain text stay the engine's.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace paperloom_lib::shell::gtk {

struct TakenDrop {
  std::vector<std::string> uris;  // the lines of the list, as the source gave them
  double x = 0, y = 0;            // where it landed, in the view's pixels
  int width = 0, height = 0;      // the view's size, in the same pixels
};

// For the view's lifetime; `taken` runs on the main thread once per drop.
void take_file_drops(WebKitWebView* view, std::function<void(TakenDrop)> taken);

}  // namespace paperloom_lib::shell::gtk
