// Files dropped on a main window's page from another program (a file manager,
// a browser's downloads). The web view takes the drop before the page does and
// hands the page only what the shell read from it: the page never sees the
// desktop's addresses, and a dropped file counts as picked, as one chosen in
// a file dialog does, so that the page's import may read it where it is.
#pragma once

#include <string>
#include <vector>

#include "app/shell/host.h"

namespace paperloom_lib::shell {

// The event a main window's page hears a drop by.
inline constexpr std::string_view kFilesDroppedEvent = "pl:main-window:files-dropped";

// Where the drop landed: the point in the web view's own pixels and the web
// view's size in the same pixels (the page scales the point to its own).
struct DropPoint {
  double x = 0, y = 0;
  int width = 0, height = 0;
};

// What the page is told of a drop of `uris` (the lines of a "text/uri-list",
// comments and blank lines allowed): {"paths": [...], "links": [...],
// "skipped": [{"name", "reason"}], "x", "y", "width", "height"}.
// "paths" are the local files that can be read, each noted as picked;
// "links" the web addresses (http and https); "skipped" every other entry
// with the reason in the researcher's words. Nothing is read beyond opening
// each file, so a large drop costs nothing here.
Json take_dropped_uris(const std::vector<std::string>& uris, const DropPoint& at);

}  // namespace paperloom_lib::shell
