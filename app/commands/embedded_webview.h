// The child web views' commands. The views themselves (their registry,
// placement, navigation, evaluation and zoom) are app/webviews; their names are
// reachable here too.
#pragma once

#include "app/webviews/child_views.h"

namespace paperloom_lib::commands::embedded_webview {

using namespace ::paperloom_lib::webviews;

}  // namespace paperloom_lib::commands::embedded_webview
