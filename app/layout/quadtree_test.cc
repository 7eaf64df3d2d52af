#include "app/layout/quadtree.h"

#include <gtest/gtest.h>

#include <cmath>

namespace paperloom_lib::layout::quadtree {
namespace {

struct Tree {
  std::vector<double> x, y, q;
  Quadtree t;
  void build() { t.build(x, y, q); }
  std::pair<double, double> force(std::uint32_t i, double max2 = 1e18, double min2 = 1) {
    double fx = 0, fy = 0;
    t.visit_charge(0, i, fx, fy, x[i], y[i], 1.0, 0.81, max2, min2);
    return {fx, fy};
  }
};

TEST(Quadtree, RootSquare) {
  Tree a{{-5, 5, 0}, {-2, 2, 0}, {1, 1, 1}};
  a.build();
  EXPECT_DOUBLE_EQ(a.t.nodes()[0].x0, -6);
  EXPECT_DOUBLE_EQ(a.t.nodes()[0].x1, 6);
  EXPECT_DOUBLE_EQ(a.t.nodes()[0].y0, -6);
  Tree b{{10, 10.5}, {20, 20.25}, {1, 1}};
  b.build();
  EXPECT_DOUBLE_EQ(b.t.nodes()[0].x1 - b.t.nodes()[0].x0, 3);
  EXPECT_DOUBLE_EQ(b.t.nodes()[0].x0, 10.25 - 1.5);
  Tree none;
  none.build();
  EXPECT_TRUE(none.t.empty());
  Tree nan{{NAN, 1}, {0, 1}, {1, 1}};
  nan.build();
  EXPECT_FALSE(nan.t.empty());
}

TEST(Quadtree, CoincidentPointsShareALeafAndPushNothing) {
  Tree a{{1, 1}, {1, 1}, {-30, -30}};
  a.build();
  ASSERT_EQ(a.t.nodes().size(), 1u);
  EXPECT_EQ(a.t.nodes()[0].first, 1u);
  EXPECT_EQ(a.t.next(1), 0u);
  auto [fx, fy] = a.force(0);
  EXPECT_EQ(fx, 0);
  EXPECT_EQ(fy, 0);
  Tree single{{3}, {4}, {5}};
  single.build();
  EXPECT_EQ(single.force(0), std::make_pair(0.0, 0.0));
}

TEST(Quadtree, MidLineGoesToTheHighSide) {
  // root square -2..2 (width 2, plus the margin); its mid lines are x = 0 and y = 0
  Tree a{{-1, 1, 0}, {-1, 1, 0}, {1, 1, 1}};
  a.build();
  const auto& root = a.t.nodes()[0];
  ASSERT_TRUE(root.has_children());
  ASSERT_NE(root.child[3], kNone);
  // the point on both mid lines shares quadrant 3 with (1, 1)
  const auto& q3 = a.t.nodes()[root.child[3]];
  EXPECT_TRUE(q3.has_children());
}

TEST(Quadtree, ACellWhoseChargesCancelIsSkippedWhole) {
  // pair by pair the two far points would pull by 1/100 and push by 1/100.5; as one
  // cell of total charge 0 they do nothing
  Tree a{{0, 100, 100.5}, {0, 0, 0}, {1, 1, -1}};
  a.build();
  EXPECT_EQ(a.force(0), std::make_pair(0.0, 0.0));
  Tree b{{0, 100, 100.5}, {0, 0, 0}, {1, 1, -0.5}};
  b.build();
  EXPECT_NE(b.force(0).first, 0.0);
}

TEST(Quadtree, BarnesHutCriterionAndDistanceFloor) {
  // A cell of width 9 acts as one charge only from beyond distance 10 (0.81 * l > 81).
  Quadtree t;
  std::vector<double> x = {0, 4.5, 4.5}, y = {0, 0, 4.5}, q = {1, 1, 1};
  t.build(x, y, q);
  double fx = 0, fy = 0;
  // visiting the root for a faraway point: the root counts as one body
  t.visit_charge(0, 99, fx, fy, 1000, 0, 1.0, 0.81, 1e18, 1);
  const auto& root = t.nodes()[0];
  const double dx = root.cx - 1000, dy = root.cy;
  const double l = dx * dx + dy * dy;
  EXPECT_NEAR(fx, dx * 3 / l, 1e-15);
  EXPECT_NEAR(fy, dy * 3 / l, 1e-15);
  // distance² 0.25 with the floor 1: divided by sqrt(0.25) = 0.5
  Tree near{{0, 0.5}, {0, 0}, {1, 2}};
  near.build();
  auto f = near.force(0);
  EXPECT_NEAR(f.first, 0.5 * 2 / 0.5, 1e-12);
}

TEST(Quadtree, DepthIsBoundedForPointsAlmostTogether) {
  Tree a{{0, 1e-300, 2e-300}, {0, 0, 0}, {1, 1, 1}};
  a.build();
  EXPECT_LT(a.t.nodes().size(), 3u * 40);
}

}  // namespace
}  // namespace paperloom_lib::layout::quadtree
