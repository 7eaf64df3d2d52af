// Namespace paperloom_lib::commands::routines, the path its callers name; it lives in app/routines/.
#include "app/routines/routines.h"

#include <gtest/gtest.h>

#include <cmath>

namespace paperloom_lib::commands::routines {
namespace {

TEST(RoutinesWake, ValuesStored) {
  using desktop::wake_value;
  EXPECT_EQ(wake_value(std::nullopt), 0u);
  EXPECT_EQ(wake_value(0.0), 0u);
  EXPECT_EQ(wake_value(-5.0), 0u);
  EXPECT_EQ(wake_value(std::nan("")), 0u);
  EXPECT_EQ(wake_value(1234.9), 1234u);
  EXPECT_EQ(wake_value(1e30), UINT64_MAX);
  EXPECT_EQ(wake_value(18446744073709551616.0), UINT64_MAX);
}

}  // namespace
}  // namespace paperloom_lib::commands::routines
