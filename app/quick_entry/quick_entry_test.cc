// The panel's placement, worked out from a monitor alone.
#include "app/quick_entry/quick_entry.h"

#include <gtest/gtest.h>

namespace paperloom_lib::quick_entry {
namespace {

using shell::Monitor;

TEST(QuickEntryPlacement, BottomCentreOnTheMonitorInPhysicalPixels) {
  struct Case {
    const char* what;
    Monitor monitor;
    Placement want;
  };
  // Sizes are 640 x 580 times the scale, rounded (642.5 gives 643), and positions start from the
  // monitor's origin: at scale 2, x is 1920 + (2560 - 1280) / 2 = 2560 and y is 1440 - 1160 = 280.
  // Centring drops a half pixel toward zero, so (601 - 640) / 2 = -19.5 gives -19.
  const Case cases[] = {
      {"secondary monitor at scale 2", {{1920, 0}, 2560, 1440, 2.0}, {{2560, 280}, 1280, 1160}},
      {"plain full HD", {{0, 0}, 1920, 1080, 1.0}, {{640, 500}, 640, 580}},
      {"odd leftover goes right of the panel", {{0, 0}, 1921, 1080, 1.0}, {{640, 500}, 640, 580}},
      {"odd leftover at scale 2", {{0, 0}, 2561, 1440, 2.0}, {{640, 280}, 1280, 1160}},
      {"monitor left of the primary", {{-1920, -200}, 1920, 1080, 1.0}, {{-1280, 300}, 640, 580}},
      {"halves round away from zero", {{0, 0}, 1920, 1080, 257.0 / 256.0}, {{638, 498}, 643, 582}},
      {"fractional scale", {{0, 0}, 2880, 1800, 1.5}, {{960, 930}, 960, 870}},
      {"monitor smaller than the panel", {{0, 0}, 601, 480, 1.0}, {{-19, -100}, 640, 580}},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch; `what` tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(bottom_center(c.monitor), c.want) << c.what;
}

}  // namespace
}  // namespace paperloom_lib::quick_entry
