// The registry of child web views as the zoom sees it (app/zoom/zoom.h): the
// menu's content zoom acts on the active view, and a change of the app zoom
// re-places every view.
#pragma once

#include <memory>

#include "app/zoom/zoom.h"

namespace paperloom_lib::shell {
class ShellHost;
}

namespace paperloom_lib::webviews {

std::shared_ptr<commands::zoom::ChildWebViews> zoom_views(shell::ShellHost* host);

}  // namespace paperloom_lib::webviews
