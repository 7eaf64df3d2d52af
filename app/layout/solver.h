// The force-directed layout of the front end's graph views, in the manner of
// d3-force: a cooling alpha, link springs, a many-body charge through the
// Barnes-Hut quadtree, collision between discs, centering, pulls towards targets
// and fixed nodes. The front end supplies every parameter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/layout/quadtree.h"

namespace paperloom_lib::layout::solver {

struct Params {
  std::uint32_t maxIters = 0;
  double alphaDecay = 0;
  double alphaMin = 0;
  double velocityDecay = 0;  // the share of velocity kept each iteration
  double linkStrength = 0;
  double chargeDistanceMax = 0;
  std::uint32_t collideIterations = 0;
  double collideStrength = 0;
  double centerStrength = 0;
};

struct InputNode {
  std::string id;
  double x = 0, y = 0;
  double charge = 0;
  double collideR = 0;
  std::optional<double> fx, fy;
  std::optional<double> targetX, targetY;
  double targetStrength = 0;
};

struct InputEdge {
  std::string source, target;
  double distance = 0;
};

struct OutputPosition {
  std::string id;
  double x = 0, y = 0;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(double fraction) = 0;
};

class Solver {
 public:
  // `theta` is the Barnes-Hut opening ratio; the front end's runs use 0.9, and 0
  // (every pair exact) serves as a reference.
  Solver(std::vector<InputNode> nodes, const std::vector<InputEdge>& edges, Params params,
         std::shared_ptr<std::atomic<bool>> cancel, double theta = 0.9);
  // The positions, and whether the run stopped because it was cancelled.
  std::pair<std::vector<OutputPosition>, bool> solve(ProgressSink& progress);

 private:
  struct Link {
    std::uint32_t source, target;
    double rest, bias;
  };
  void links(double alpha);
  void charge(double alpha);
  void collide();
  void collide_pass();

  std::vector<std::string> ids_;
  std::vector<double> charges_;
  std::vector<std::optional<double>> fixed_x_, fixed_y_, target_x_, target_y_;
  std::vector<double> x_, y_, vx_, vy_, radius_, target_strength_;
  std::vector<Link> links_;
  Params params_;
  double theta2_;
  quadtree::Quadtree tree_;
  std::vector<double> px_, py_, pr_;               // predicted positions and radii of a collision pass
  std::vector<std::uint32_t> cell_start_, cell_items_, candidates_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace paperloom_lib::layout::solver
