// Namespace paperloom_lib::commands::zoom, the path its callers name; it lives in app/zoom/.
// The one app zoom level of the process (the "host" zoom): it scales the
// application's own pages in every main window and places child web views at
// their CSS-pixel rectangles times its scale. Not kept across runs: every
// process starts at level 0.
#pragma once

namespace paperloom_lib::commands::zoom {

inline constexpr double kMinZoomLevel = -3.0;
inline constexpr double kMaxZoomLevel = 3.0;

// 1.2 raised to the current level; exactly 1 in a fresh process.
double current_zoom_scale();

double current_zoom_level();

// Clamps to kMinZoomLevel … kMaxZoomLevel, stores, and answers what was stored.
// The zoom commands are the only writer.
double store_zoom_level(double level);

}  // namespace paperloom_lib::commands::zoom
