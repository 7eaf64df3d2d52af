// Namespace paperloom_lib::commands::zoom, the path its callers name; it lives in app/zoom/.
#include "app/zoom/zoom_level.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

namespace paperloom_lib::commands::zoom {
namespace {

struct Level {
  std::shared_mutex lock;
  double value = 0.0;
};

Level& level() {
  static Level l;
  return l;
}

}  // namespace

double current_zoom_level() {
  auto& l = level();
  std::shared_lock guard(l.lock);
  return l.value;
}

double current_zoom_scale() { return std::pow(1.2, current_zoom_level()); }

double store_zoom_level(double value) {
  // NaN would poison every placement after it; it counts as the reset level.
  double clamped = std::isnan(value) ? 0.0 : std::clamp(value, kMinZoomLevel, kMaxZoomLevel);
  auto& l = level();
  std::unique_lock guard(l.lock);
  l.value = clamped;
  return clamped;
}

}  // namespace paperloom_lib::commands::zoom
