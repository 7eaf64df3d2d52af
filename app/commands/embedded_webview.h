// Child web views of the main windows (outside pages and AI chats in a space):
// the per-label registry of the process, and the functions that the zoom
// commands use to zoom the active view and re-place every view after a change
// of the app zoom.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_lib::shell {
class ShellHost;
}
namespace paperloom_lib::commands::zoom {
class ChildWebViews;
}

namespace paperloom_lib::commands::embedded_webview {

inline constexpr double kMinViewZoomLevel = -3.0;
inline constexpr double kMaxViewZoomLevel = 3.0;

// Labels of the application's own windows, which no child view may take.
bool is_reserved_label(std::string_view label);

// The child view of `label`, or "webview '<label>' not found". Main windows are
// searched too, for the callers that may act on them (the paste).
enum class ViewKind { Main, Child };
paperloom_core::Result<ViewKind> find_webview(shell::ShellHost* host, std::string_view label);

// The child view the user worked in last; nothing when none.
std::optional<std::string> active_webview_label();
void set_active_webview_label(std::optional<std::string> label);

// The level stored for `label`, kept across destroy and create of that label.
std::optional<double> webview_zoom_level(std::string_view label);

// Clamps `level` to the range, sets the view's page zoom to 1.2^level and stores
// it; answers the level applied. Nothing is stored when the view is missing or
// the zoom fails.
paperloom_core::Result<double> apply_webview_zoom(shell::ShellHost* host, std::string_view label, double level);

// Moves and resizes every living child view of `window_label` to its last CSS
// rectangle times the current app zoom scale (after the app zoom changed). Views
// that fail are skipped; answers how many were placed.
int reapply_all_bounds(shell::ShellHost* host, std::string_view window_label);

// The registry as the zoom commands see it: the menu's content zoom acts on the
// active child view, and a change of the app zoom re-places every view.
std::shared_ptr<zoom::ChildWebViews> zoom_views(shell::ShellHost* host);

// Forgets the whole registry (tests).
void reset_registry_for_tests();

}  // namespace paperloom_lib::commands::embedded_webview
