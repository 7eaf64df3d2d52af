// Child web views of the main windows (outside pages and AI chats in a space):
// the per-label registry of the process, their creation, placement, navigation
// and evaluation, their own zoom, and the re-placement of every view after a
// change of the app zoom.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::shell {
class ShellHost;
}

namespace paperloom_lib::webviews {

using paperloom_core::Result;
using paperloom_core::Status;

inline constexpr double kMinViewZoomLevel = -3.0;
inline constexpr double kMaxViewZoomLevel = 3.0;

// Labels of the application's own windows, which no child view may take.
bool is_reserved_label(std::string_view label);

// The child view of `label`, or "webview '<label>' not found". Main windows are
// searched too, for the callers that may act on them (the paste).
enum class ViewKind { Main, Child };
Result<ViewKind> find_webview(shell::ShellHost* host, std::string_view label);

// The child view the user worked in last; nothing when none.
std::optional<std::string> active_webview_label();
void set_active_webview_label(std::optional<std::string> label);

// The level stored for `label`, kept across destroy and create of that label.
std::optional<double> webview_zoom_level(std::string_view label);

// Clamps `level` to the range, sets the view's page zoom to 1.2^level and stores
// it; answers the level applied. Nothing is stored when the view is missing or
// the zoom fails.
Result<double> apply_webview_zoom(shell::ShellHost* host, std::string_view label, double level);

// Moves and resizes every living child view of `window_label` to its last CSS
// rectangle times the current app zoom scale (after the app zoom changed). Views
// that fail are skipped; answers how many were placed.
int reapply_all_bounds(shell::ShellHost* host, std::string_view window_label);

// The app zoom's scale (1.2 raised to its level) that the views are placed at;
// plugged in by the zoom. Until then the scale is 1.
void set_app_zoom_scale(std::function<double()> scale);

// A new child view over `parent` (the calling window when none), at a rectangle
// in CSS pixels. A stale view of the same label is closed first.
struct CreateOptions {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<std::string> parent;
};
Status create(shell::ShellHost* host, const std::string& caller_window, const CreateOptions& options);
// Closes the view (a missing one is no failure) and forgets it.
Status destroy(shell::ShellHost* host, const std::string& label);
// Places the view at a rectangle in CSS pixels, kept for later re-placements.
Status set_bounds(shell::ShellHost* host, const std::string& label, double x, double y, double width, double height);
Status set_visible(shell::ShellHost* host, const std::string& label, bool visible);
// The labels of the living views over `window_label` that have loaded a page.
std::vector<std::string> native_labels(shell::ShellHost* host, std::string_view window_label);
// Loads an http, https or blob address; others are refused.
Status navigate(shell::ShellHost* host, const std::string& label, const std::string& url);
// Runs a script of the program in the view, not waiting for it.
Status run_page_script(shell::ShellHost* host, const std::string& label, const char* script);
// The address the view last reported, or "".
std::string url_of(std::string_view label);
// The value of `js` in the view's page, waiting at most `timeout_ms`.
Result<std::string> evaluate(shell::ShellHost* host, const std::string& label, const std::string& js,
                             std::uint64_t timeout_ms);

// Forgets the whole registry (tests).
void reset_registry_for_tests();

}  // namespace paperloom_lib::webviews
