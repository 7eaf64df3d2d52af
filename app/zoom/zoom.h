// Namespace paperloom_lib::commands::zoom, the path its callers name; it lives in app/zoom/.
// The zoom commands and menu items: the app zoom ("host" zoom) of every main
// window's pages, and the content zoom of the active child web view or, without
// one, of the front end's own content (which zooms itself on "app:zoom-intent").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/zoom/zoom_level.h"
#include "core/error.h"

namespace paperloom_lib::commands::zoom {

inline constexpr double kZoomStep = 0.5;

// The embedded child web views as the zoom sees them: their registry, their own
// zoom levels and their placement. Plugged in by the child web views' module.
class ChildWebViews {
 public:
  virtual ~ChildWebViews() = default;
  virtual bool is_child(const std::string& label) = 0;
  virtual std::optional<std::string> active_label() = 0;
  // The level stored for the view; 0 when none is.
  virtual double stored_level(const std::string& label) = 0;
  virtual paperloom_core::Result<double> apply_webview_zoom(const std::string& label, double level) = 0;
  // Moves and resizes every child to its CSS-pixel rectangle times `scale`.
  // Called on the main thread.
  virtual void reapply_all_bounds(double scale) = 0;
};

void set_child_webviews(std::shared_ptr<ChildWebViews> views);

// Clamps, stores and applies the level to every main page and child placement;
// answers the applied level, or the error of the "app:zoom-level-changed" event.
paperloom_core::Result<double> apply_zoom_level(const AppHandle& app, double requested);
void handle_menu_event(const AppHandle& app, const std::string& id);

}  // namespace paperloom_lib::commands::zoom
