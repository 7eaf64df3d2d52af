// Namespace paperloom_lib::commands::zoom, the path its callers name; it lives in app/zoom/.
#include "app/zoom/zoom.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/windows/windows.h"
#include "core/json/read.h"
#include "core/log.h"

namespace paperloom_lib::commands::zoom {

using paperloom_core::Result;
using paperloom_core::json::Json;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::zoom";

struct Views {
  std::mutex mu;
  std::shared_ptr<ChildWebViews> views;
};
// Allocated once and not deleted, so calls made while the process exits still find a live mutex.
Views& views() {
  static Views* v = new Views;
  return *v;
}
// Hands out its own reference, so the lock is held just for the copy and the object survives a
// replacement while in use.
std::shared_ptr<ChildWebViews> child_views() {
  auto& v = views();
  std::lock_guard lock(v.mu);
  return v.views;
}

// Held from storing a level until its page updates are queued: the main thread
// then applies them in the order the levels were stored, and the last stored
// level is the one every page and child shows.
std::mutex& apply_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void set_child_webviews(std::shared_ptr<ChildWebViews> v) {
  auto& s = views();
  std::lock_guard lock(s.mu);
  s.views = std::move(v);
}

// A request of 7 is stored as 3 and gives the scale 1.2^3 = 1.728. Without a host the level is
// only stored.
Result<double> apply_zoom_level(const AppHandle& app, double requested) {
  double applied = 0;
  {
    std::lock_guard lock(apply_mu());
    applied = store_zoom_level(requested);
    const double scale = std::pow(1.2, applied);
    paperloom_core::log::info(
        kTarget, fmt::format("zoom: app level {} requested, applying {} (scale {:.3f})", requested, applied, scale));
    if (app.host) {
      auto children = child_views();
      shell::ShellHost* host = app.host;
      // The task keeps the children alive through its own reference, but holds the host as a plain
      // pointer, so the host must outlive the queued task.
      host->post_main([host, children, scale] {
        for (const auto& label : host->window_labels()) {
          // Child web views have a zoom level of their own; the app level only changes their
          // placement, below.
          if (label == "quick-entry" || (children && children->is_child(label))) continue;
          if (auto st = host->set_page_zoom(label, scale); !st) {
            paperloom_core::log::warn(kTarget,
                                      "failed to set zoom on webview '" + label + "': " + st.error().display());
          }
        }
        if (children) children->reapply_all_bounds(scale);
      });
    }
  }
  // Sent after the lock is released, so a listener that sets the zoom again does not block on it.
  // If the event fails, the new level stays stored.
  if (app.host) {
    if (auto st = app.host->emit_all("app:zoom-level-changed", Json(applied)); !st) return std::unexpected(st.error());
  }
  return applied;
}

void handle_menu_event(const AppHandle& app, const std::string& id) {
  paperloom_core::log::info(kTarget, "zoom: menu event '" + id + "'");
  if (id == "zoom.in.host" || id == "zoom.out.host" || id == "zoom.reset.host") {
    const double now = current_zoom_level();
    // No limit is checked here because storing clamps: a step up from 3 asks for 3.5 and gets 3
    // again.
    const double next = id == "zoom.in.host" ? now + kZoomStep : id == "zoom.out.host" ? now - kZoomStep : 0.0;
    if (auto r = apply_zoom_level(app, next); !r) {
      paperloom_core::log::warn(kTarget,
                                "failed to handle host zoom menu event '" + id + "': " + r.error().display());
    }
    return;
  }
  // Any other menu id ends here, after being logged.
  const char* intent = id == "zoom.in" ? "in" : id == "zoom.out" ? "out" : id == "zoom.reset" ? "reset" : nullptr;
  if (!intent) return;
  if (auto children = child_views()) {
    if (auto active = children->active_label()) {
      const double l = children->stored_level(*active);
      const double next = id == "zoom.in" ? l + kZoomStep : id == "zoom.out" ? l - kZoomStep : 0.0;
      auto r = children->apply_webview_zoom(*active, next);
      // Only a failed child zoom goes on to the focused window's front end, so one click is not
      // applied twice.
      if (r) return;
      paperloom_core::log::warn(kTarget, "per-webview zoom for '" + *active + "' failed (" + r.error().display() +
                                             "); deferring to renderer");
    }
  }
  auto label = focused_window_label(app);
  if (!label || !app.host) return;
  if (auto st = app.host->emit_to(*label, "app:zoom-intent", Json(intent)); !st) {
    paperloom_core::log::warn(kTarget, "failed to emit zoom-intent: " + st.error().display());
  }
}

}  // namespace paperloom_lib::commands::zoom
