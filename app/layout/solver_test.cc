/*
 * Tests the solver with small hand-made graphs, with a pairwise recomputation of the collision
 * step and with stored d3-force positions, then the layout_graph command through its JSON
 * arguments. The hand-made cases start from quiet_params() and switch on just the strengths they
 * study. run() returns the positions and drops the cancelled flag, so the cancellation case uses
 * Solver directly.
 */
#include "app/layout/solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"

namespace paperloom_lib::layout::solver {
namespace {

// Keeps the reported fractions in order, so that a test can check their number and the gaps
// between them.
struct Recorder final : ProgressSink {
  std::vector<double> seen;
  void report(double f) override { seen.push_back(f); }
};

// The values follow the field order of Params, so a field added in the middle would shift them.
// Without decay alpha stays 1; link, collision and centring strengths are 0, which leaves the
// charge as the one force between nodes.
Params quiet_params(std::uint32_t iters) { return {iters, 0.0, 0.0, 0.6, 0.0, 1e9, 1, 0.0, 0.0}; }

// The four empty braces are fx, fy, targetX and targetY, and the last 0 is the target strength:
// the node is free and has no target pull.
InputNode node(std::string id, double x, double y, double charge = 0, double r = 0) {
  return {std::move(id), x, y, charge, r, {}, {}, {}, {}, 0};
}

// Takes the nodes by value, so a caller can pass the same list to several runs. Without a recorder
// the progress goes to a local one and is lost.
std::vector<OutputPosition> run(std::vector<InputNode> nodes, const std::vector<InputEdge>& edges, Params p,
                                Recorder* rec = nullptr, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
  Recorder local;
  Solver s(std::move(nodes), edges, p, std::move(cancel));
  return s.solve(rec ? *rec : local).first;
}

TEST(LayoutSolver, IterationBudgetAndProgress) {
  Recorder once;
  run({node("a", 0, 0, -30), node("b", 5, 0, -30)}, {}, quiet_params(0), &once);
  EXPECT_EQ(once.seen, std::vector<double>{1.0});  // 0 counts as one iteration

  // alphaMin above 1 - alphaDecay: nothing runs, the start positions come back
  Params none = quiet_params(50);
  // Alpha drops to 1 - 0.5 = 0.5 before it is compared with 0.6, so the loop ends before any
  // force, move or report.
  none.alphaDecay = 0.5;
  none.alphaMin = 0.6;
  Recorder idle;
  auto out = run({node("a", 0, 0, -30), node("b", 5, 0, -30)}, {}, none, &idle);
  EXPECT_TRUE(idle.seen.empty());
  EXPECT_EQ(out[1].x, 5);

  Recorder hundred;
  run({node("a", 0, 0)}, {}, quiet_params(100), &hundred);
  ASSERT_FALSE(hundred.seen.empty());
  // Iteration 1 reports whatever its fraction, and the next report is due 0.04 later, at iteration
  // 5.
  EXPECT_DOUBLE_EQ(hundred.seen[0], 0.01);
  EXPECT_DOUBLE_EQ(hundred.seen[1], 0.05);
  // the gaps are judged as computed in floating point, so a few reports slip by one
  for (std::size_t i = 1; i < hundred.seen.size(); ++i) EXPECT_GE(hundred.seen[i] - hundred.seen[i - 1], 0.04);
  // Reports at iterations 1, 5, 9 and so on up to 97 would make 25; the limit of 20 leaves room
  // for those that slip.
  EXPECT_GE(hundred.seen.size(), 20u);
  EXPECT_LE(hundred.seen.back(), 1.0);
}

TEST(LayoutSolver, FixedNodesCoincidentNodesAndCancellation) {
  // The node starts away from its pin, so the result shows that the pin wins over the start
  // position, the spring and the centring.
  auto fixed = node("f", 100, 100, -30);
  fixed.fx = 3.5;
  fixed.fy = -7.25;
  Params p = quiet_params(20);
  p.centerStrength = 1;
  p.linkStrength = 1;
  auto out = run({fixed, node("b", 0, 0, -30)}, {{"f", "b", 10}}, p);
  EXPECT_EQ(out[0].x, 3.5);
  EXPECT_EQ(out[0].y, -7.25);

  // two nodes at one place with overlapping discs stay together
  Params c = quiet_params(10);
  c.collideStrength = 1;
  // Neither the charge nor the collision step has a direction for points at distance 0, so the two
  // get no push apart and exact equality can be expected.
  auto same = run({node("a", 2, 2, -30, 5), node("b", 2, 2, -30, 5)}, {}, c);
  EXPECT_EQ(same[0].x, same[1].x);
  EXPECT_EQ(same[0].y, same[1].y);

  // The flag is set before the run, so the first check stops it and the start positions come back.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  Solver s({node("a", 1, 2, -30), node("b", 5, 5, -30)}, {}, quiet_params(10), cancel);
  Recorder r;
  auto [pos, cancelled] = s.solve(r);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(pos[0].x, 1);
}

TEST(LayoutSolver, EdgesToNothingOrToThemselvesChangeNothing) {
  Params p = quiet_params(30);
  p.linkStrength = 1;
  p.alphaDecay = 0.02;
  std::vector<InputNode> nodes = {node("a", 0, 0, -30), node("b", 40, 0, -30), node("c", 0, 40, -30)};
  auto plain = run(nodes, {{"a", "b", 20}}, p);
  // Adds a self-loop, an edge to an unknown target and one from an unknown source. Exact equality
  // also shows that they stay out of the degrees: a counted self-loop would change the bias of the
  // link between a and b.
  auto noisy = run(nodes, {{"a", "b", 20}, {"a", "a", 5}, {"a", "zz", 5}, {"zz", "c", 5}}, p);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plain[i].x, noisy[i].x);
    EXPECT_EQ(plain[i].y, noisy[i].y);
  }
  // a repeated id: edges attach to the later node, and both are in the output
  auto dup = run({node("a", 0, 0), node("a", 100, 0), node("b", 200, 0)}, {{"a", "b", 10}}, p);
  ASSERT_EQ(dup.size(), 3u);
  EXPECT_EQ(dup[0].id, "a");
  EXPECT_EQ(dup[1].id, "a");
  // The first node has no charge and no link, so it stays. The second is 100 away from b on a
  // spring of rest length 10 and is drawn towards 200.
  EXPECT_EQ(dup[0].x, 0);
  EXPECT_GT(dup[1].x, 100);
}

// The collision step sees only neighbouring cells; it must give what a walk over
// every pair gives.
TEST(LayoutSolver, CollisionMatchesEveryPair) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(-60, 60), rad(0.5, 6);
  std::vector<InputNode> nodes;
  // 300 nodes are well above the 64 from which the solver uses its grid, so the run compares the
  // grid path with the full walk.
  for (int i = 0; i < 300; ++i) nodes.push_back(node("n" + std::to_string(i), pos(rng), pos(rng), 0, rad(rng)));
  Params p = quiet_params(1);
  // With a single iteration and no damping, the output is the start plus the velocity gathered in
  // the collision passes, which is what the loops below compute.
  p.velocityDecay = 1;
  p.collideStrength = 0.7;
  p.collideIterations = 2;
  auto out = run(nodes, {}, p);

  const std::size_t n = nodes.size();
  std::vector<double> x(n), y(n), vx(n, 0), vy(n, 0), r(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = nodes[i].x, y[i] = nodes[i].y, r[i] = nodes[i].collideR;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<double> px(n), py(n);
    // Predicted anew for each pass and then held still, as in the solver: the second pass sees the
    // velocities left by the first.
    for (std::size_t i = 0; i < n; ++i) px[i] = x[i] + vx[i], py[i] = y[i] + vy[i];
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        double dx = px[i] - px[j], dy = py[i] - py[j], l2 = dx * dx + dy * dy, rr = r[i] + r[j];
        if (l2 >= rr * rr || l2 == 0) continue;
        double l = std::sqrt(l2), k = (rr - l) / l * 0.7, w = r[j] * r[j] / (r[i] * r[i] + r[j] * r[j]);
        vx[i] += w * k * dx, vy[i] += w * k * dy;
        vx[j] -= (1 - w) * k * dx, vy[j] -= (1 - w) * k * dy;
      }
    }
  }
  int moved = 0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_DOUBLE_EQ(out[i].x, x[i] + vx[i]) << i;
    EXPECT_DOUBLE_EQ(out[i].y, y[i] + vy[i]) << i;
    moved += vx[i] != 0;
  }
  // Without overlaps both sides would agree trivially, so this makes sure that enough discs were
  // pushed.
  EXPECT_GT(moved, 50);
}

// With collisions off and no coincident points our positions agree with
// d3-force's (the references were made by `layout_bench --fixture 200`). With
// every pair exact the two agree to rounding after 300 ticks; with the opening
// ratio 0.9 the two trees approximate differently, so only the layout as a whole
// must agree.
TEST(LayoutSolver, AgreesWithD3Force) {
  std::ifstream in(paperloom_testing::source_dir() / "app/layout/testdata/d3_reference.json");
  ASSERT_TRUE(in);
  const auto fixture = nlohmann::json::parse(in);
  std::vector<InputNode> nodes;
  for (const auto& n : fixture["nodes"]) nodes.push_back(node(n["id"], n["x"], n["y"], n["charge"], n["collideR"]));
  std::vector<InputEdge> edges;
  for (const auto& e : fixture["edges"]) edges.push_back({e["source"], e["target"], e["distance"]});
  const auto& pj = fixture["params"];
  Params p{pj["maxIters"], pj["alphaDecay"], pj["alphaMin"], pj["velocityDecay"], pj["linkStrength"],
           pj["chargeDistanceMax"], pj["collideIterations"], pj["collideStrength"], pj["centerStrength"]};
  // Distances between output and reference, with the horizontal extent of the reference as the
  // scale for the limits.
  struct Result {
    double worst = 0, mean = 0, width = 0;
  };
  auto compare = [&](double theta, const nlohmann::json& ref) {
    Recorder rec;
    Solver s(nodes, edges, p, nullptr, theta);
    auto out = s.solve(rec).first;
    Result r;
    double minx = 1e300, maxx = -1e300;
    EXPECT_EQ(out.size(), ref.size());
    // Nodes are matched by index, which relies on the solver returning them in input order.
    for (std::size_t i = 0; i < out.size() && i < ref.size(); ++i) {
      const double rx = ref[i][0], ry = ref[i][1];
      minx = std::min(minx, rx), maxx = std::max(maxx, rx);
      const double e = std::hypot(out[i].x - rx, out[i].y - ry);
      r.worst = std::max(r.worst, e);
      r.mean += e / static_cast<double>(out.size());
    }
    r.width = maxx - minx;
    return r;
  };
  auto exact = compare(0, fixture["d3ExactPositions"]);
  // Holds for the worst node: in a layout 1000 wide, none may be more than 0.001 off.
  EXPECT_LT(exact.worst, 1e-6 * exact.width) << "worst " << exact.worst << " of width " << exact.width;
  auto approx = compare(0.9, fixture["d3Positions"]);
  // Here the mean is limited, to 80 in a layout 1000 wide, so single nodes may lie further off.
  EXPECT_LT(approx.mean, 0.08 * approx.width) << "mean " << approx.mean << " of width " << approx.width;
}

TEST(LayoutCommand, ArgumentsAndEmptyGraphs) {
  using commands::testing::call;
  using commands::testing::error_text;
  commands::CommandContext ctx;
  const nlohmann::ordered_json params = {{"maxIters", 5},       {"alphaDecay", 0.1},     {"alphaMin", 0.001},
                                         {"velocityDecay", 0.6}, {"linkStrength", 1},     {"chargeDistanceMax", 100},
                                         {"collideIterations", 1}, {"collideStrength", 1}, {"centerStrength", 0.1}};
  auto empty = call(ctx, "layout_graph", {{"nodes", nlohmann::ordered_json::array()}, {"edges", {{{"source", "x"}}}}, {"params", params}});
  EXPECT_FALSE(empty);  // an edge that does not read fails even without nodes
  empty = call(ctx, "layout_graph", {{"nodes", nlohmann::ordered_json::array()}, {"edges", nlohmann::ordered_json::array()}, {"params", params}});
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_EQ(empty->dump(), "[]");

  const nlohmann::ordered_json nodes = {{{"id", "a"}, {"x", 0}, {"y", 0}, {"charge", -30}, {"collideR", 2}, {"fx", nullptr}},
                                        {{"id", "b"}, {"x", 10}, {"y", 0}, {"charge", -30}, {"collideR", 2}, {"fx", 10}, {"fy", 1}}};
  auto laid = call(ctx, "layout_graph", {{"nodes", nodes}, {"edges", {{{"source", "a"}, {"target", "b"}, {"distance", 5}}}}, {"params", params}});
  ASSERT_TRUE(laid) << error_text(laid);
  ASSERT_EQ(laid->size(), 2u);
  // b is fixed on both axes, so its position is known exactly whatever the forces do. The integers
  // given come back as floating-point numbers.
  EXPECT_EQ((*laid)[1].dump(), R"({"id":"b","x":10.0,"y":1.0})");

  auto bad = params;
  bad["maxIters"] = -1;
  auto r = call(ctx, "layout_graph", {{"nodes", nodes}, {"edges", nlohmann::ordered_json::array()}, {"params", bad}});
  EXPECT_EQ(error_text(r), "invalid args `params` for command `layout_graph`: invalid value: integer `-1`, expected u32");
  // A fraction is refused, not rounded to a whole number of iterations.
  bad["maxIters"] = 2.5;
  r = call(ctx, "layout_graph", {{"nodes", nodes}, {"edges", nlohmann::ordered_json::array()}, {"params", bad}});
  EXPECT_EQ(error_text(r), "invalid args `params` for command `layout_graph`: invalid type: floating point `2.5`, expected u32");
  bad.erase("maxIters");
  r = call(ctx, "layout_graph", {{"nodes", nodes}, {"edges", nlohmann::ordered_json::array()}, {"params", bad}});
  EXPECT_EQ(error_text(r), "invalid args `params` for command `layout_graph`: missing field `maxIters`");
}

}  // namespace
}  // namespace paperloom_lib::layout::solver
