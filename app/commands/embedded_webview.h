// The child web views' commands. The views themselves (their registry,
// placement, navigation, evaluation and zoom) are app/webviews; their names are
// reachable here too, with the registry as the zoom commands see it.
#pragma once

#include <memory>

#include "app/webviews/child_views.h"

namespace paperloom_lib::commands::zoom {
class ChildWebViews;
}

namespace paperloom_lib::commands::embedded_webview {

using namespace ::paperloom_lib::webviews;

// The registry as the zoom commands see it: the menu's content zoom acts on the
// active child view, and a change of the app zoom re-places every view.
std::shared_ptr<zoom::ChildWebViews> zoom_views(shell::ShellHost* host);

}  // namespace paperloom_lib::commands::embedded_webview
