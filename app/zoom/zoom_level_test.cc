// Namespace paperloom_lib::commands::zoom, the path its callers name; it lives in app/zoom/.
#include "app/zoom/zoom_level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace paperloom_lib::commands::zoom {
namespace {

// The level is shared by the whole process, so the first check needs a level nobody has changed
// yet, and the last line puts it back to 0.
TEST(AppZoomLevel, ScaleFollowsTheClampedLevel) {
  EXPECT_EQ(current_zoom_scale(), 1.0);
  struct Case {
    double set, stored, scale;
  };
  // For example, 7 is clamped to 3 and -9 to -3, whose scale is 1/1.728.
  const Case cases[] = {
      {1, 1, 1.2},       {-3, -3, 0.5787037}, {0.5, 0.5, 1.0954451}, {7, 3, 1.728},
      {-9, -3, 0.5787037}, {std::numeric_limits<double>::quiet_NaN(), 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_zoom_level(c.set), c.stored) << c.set;
    EXPECT_EQ(current_zoom_level(), c.stored) << c.set;
    EXPECT_NEAR(current_zoom_scale(), c.scale, 1e-6) << c.set;
  }
  store_zoom_level(0);
}

}  // namespace
}  // namespace paperloom_lib::commands::zoom
