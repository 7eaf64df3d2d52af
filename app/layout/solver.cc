/*
 * Runs the graph layout as an iterated simulation over parallel arrays indexed by node. The
 * constructor turns ids into indices, so the loop works on numbers alone. Each iteration of
 * solve() cools alpha, lets links, charge and collisions add to the velocities, shifts the
 * positions for centring, adds the target pulls and only then moves the nodes; changing this order
 * changes the result. Links and collisions work on position plus velocity, so they see what
 * earlier steps of the same iteration added.
 */
#include "app/layout/solver.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace paperloom_lib::layout::solver {

Solver::Solver(std::vector<InputNode> nodes, const std::vector<InputEdge>& edges, Params params,
               std::shared_ptr<std::atomic<bool>> cancel, double theta)
    : params_(params), theta2_(theta * theta), cancel_(std::move(cancel)) {
  const std::size_t n = nodes.size();
  std::unordered_map<std::string, std::uint32_t> index;
  index.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) index[nodes[i].id] = i;  // a repeated id: the later node wins
  std::vector<std::uint32_t> degree(n, 0);
  for (const auto& e : edges) {
    auto s = index.find(e.source), t = index.find(e.target);
    // Edges with an unknown end, or with both ends at one node, are dropped before the degrees are
    // counted, so they do not alter the bias of the other links.
    if (s == index.end() || t == index.end() || s->second == t->second) continue;
    ++degree[s->second];
    ++degree[t->second];
    links_.push_back({s->second, t->second, e.distance, 0.5});
  }
  for (auto& l : links_) {
    const double sum = static_cast<double>(degree[l.source]) + degree[l.target];
    // The end with more links moves less: with degree 3 at the source and 1 at the target the bias
    // is 0.75, so the target takes three quarters of the correction and the source one quarter.
    l.bias = sum == 0 ? 0.5 : degree[l.source] / sum;
  }
  ids_.reserve(n);
  for (auto& node : nodes) {
    ids_.push_back(std::move(node.id));
    charges_.push_back(node.charge);
    // A fixed coordinate replaces the given one at once, so the forces of the first iteration
    // already see the node where it is pinned.
    x_.push_back(node.fx ? *node.fx : node.x);
    y_.push_back(node.fy ? *node.fy : node.y);
    vx_.push_back(0);
    vy_.push_back(0);
    radius_.push_back(node.collideR);
    target_strength_.push_back(node.targetStrength);
    fixed_x_.push_back(node.fx);
    fixed_y_.push_back(node.fy);
    target_x_.push_back(node.targetX);
    target_y_.push_back(node.targetY);
  }
}

void Solver::links(double alpha) {
  for (const auto& l : links_) {
    double dx = (x_[l.target] + vx_[l.target]) - (x_[l.source] + vx_[l.source]);
    double dy = (y_[l.target] + vy_[l.target]) - (y_[l.source] + vy_[l.source]);
    const double len = std::max(std::sqrt(dx * dx + dy * dy), 1e-6);
    // With length 30, rest 10, alpha 0.5 and strength 1, k is 20 / 30 * 0.5 = 1/3, which draws the
    // ends together by 10 in all. Ends at one place have dx = dy = 0 and get no push; the floor on
    // the length just keeps this division finite.
    const double k = (len - l.rest) / len * alpha * params_.linkStrength;
    dx *= k;
    dy *= k;
    vx_[l.target] -= l.bias * dx;
    vy_[l.target] -= l.bias * dy;
    vx_[l.source] += (1 - l.bias) * dx;
    vy_[l.source] += (1 - l.bias) * dy;
  }
}

void Solver::charge(double alpha) {
  tree_.build(x_, y_, charges_);
  // The visits below start at node 0, which an empty tree does not have.
  if (tree_.empty()) return;
  const double max2 = params_.chargeDistanceMax * params_.chargeDistanceMax;
  for (std::uint32_t i = 0; i < ids_.size(); ++i) {
    double fx = 0, fy = 0;
    tree_.visit_charge(0, i, fx, fy, x_[i], y_[i], alpha, theta2_, max2, 1.0);
    vx_[i] += fx;
    vy_[i] += fy;
  }
}

// One collision pass over the predicted positions of its start. Every pair i < j
// whose discs overlap is pushed apart; only pairs in neighbouring grid cells can
// overlap, so the pass looks only at those, in the same i-then-j order as a walk
// over all pairs, which gives the same sums.
void Solver::collide_pass() {
  const std::size_t n = ids_.size();
  px_.resize(n);
  py_.resize(n);
  pr_.resize(n);
  double rmax = 0;
  bool finite = true;
  double minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (std::size_t i = 0; i < n; ++i) {
    // The pass measures distances on this copy while push() changes the velocities, so one push
    // does not shift the distances of the next pair.
    px_[i] = x_[i] + vx_[i];
    py_[i] = y_[i] + vy_[i];
    pr_[i] = radius_[i];
    if (pr_[i] > rmax) rmax = pr_[i];
    if (!std::isfinite(px_[i]) || !std::isfinite(py_[i]) || !std::isfinite(pr_[i])) finite = false;
    minx = std::min(minx, px_[i]);
    maxx = std::max(maxx, px_[i]);
    miny = std::min(miny, py_[i]);
    maxy = std::max(maxy, py_[i]);
  }
  const double strength = params_.collideStrength;
  auto push = [&](std::size_t i, std::size_t j) {
    const double dx = px_[i] - px_[j], dy = py_[i] - py_[j];
    const double l2 = dx * dx + dy * dy;
    const double r = pr_[i] + pr_[j];
    if (l2 >= r * r || l2 == 0) return;
    const double l = std::sqrt(l2);
    const double k = (r - l) / l * strength;
    const double rj2 = pr_[j] * pr_[j];
    // The larger disc moves less. Radii 3 and 1 with centres 2 apart and strength 1 give k = (4 -
    // 2) / 2 = 1 and w = 1 / 10, so the large disc moves 0.2, the small one 1.8, and they just
    // touch.
    const double w = rj2 / (pr_[i] * pr_[i] + rj2);
    vx_[i] += w * k * dx;
    vy_[i] += w * k * dy;
    vx_[j] -= (1 - w) * k * dx;
    vy_[j] -= (1 - w) * k * dy;
  };
  // A value that is not finite has no grid cell, as its conversion to an integer would be
  // undefined, so such input takes the plain walk over pairs, like small graphs.
  if (!finite || n < 64) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) push(i, j);
    return;
  }
  if (rmax <= 0) return;  // no disc overlaps anything
  // Cells at least one largest diameter wide, at most about 4n of them.
  double cell = 2 * rmax;
  const double extent = std::max(maxx - minx, maxy - miny);
  // Keeps small discs spread far apart from needing a huge grid: 100 nodes over an extent of 1000
  // give 1000 / 20 = 50, so at most 21 cells along an axis.
  const double floor_cell = extent / std::sqrt(4.0 * static_cast<double>(n));
  if (cell < floor_cell) cell = floor_cell;
  const auto gx = static_cast<std::size_t>((maxx - minx) / cell) + 1;
  const auto gy = static_cast<std::size_t>((maxy - miny) / cell) + 1;
  cell_start_.assign(gx * gy + 1, 0);
  auto cell_of = [&](std::size_t i) {
    const auto cx = std::min(gx - 1, static_cast<std::size_t>((px_[i] - minx) / cell));
    const auto cy = std::min(gy - 1, static_cast<std::size_t>((py_[i] - miny) / cell));
    return cy * gx + cx;
  };
  // Counts go one slot to the right, so that the running sum makes cell_start_[c] the first item
  // of cell c and cell_start_[c + 1] its end: counts 2, 0, 3 become 0, 2, 2, 5.
  for (std::size_t i = 0; i < n; ++i) ++cell_start_[cell_of(i) + 1];
  for (std::size_t c = 0; c < gx * gy; ++c) cell_start_[c + 1] += cell_start_[c];
  cell_items_.resize(n);
  {
    std::vector<std::uint32_t> fill(cell_start_.begin(), cell_start_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) cell_items_[fill[cell_of(i)]++] = static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = cell_of(i);
    const std::size_t cx = c % gx, cy = c / gx;
    candidates_.clear();
    for (std::size_t yy = cy == 0 ? 0 : cy - 1; yy <= std::min(gy - 1, cy + 1); ++yy) {
      for (std::size_t xx = cx == 0 ? 0 : cx - 1; xx <= std::min(gx - 1, cx + 1); ++xx) {
        const std::size_t k = yy * gx + xx;
        for (auto at = cell_start_[k]; at < cell_start_[k + 1]; ++at) {
          // Taking just the higher indices handles each pair once and leaves out the node itself.
          if (cell_items_[at] > i) candidates_.push_back(cell_items_[at]);
        }
      }
    }
    std::sort(candidates_.begin(), candidates_.end());
    for (auto j : candidates_) push(i, j);
  }
}

void Solver::collide() {
  const std::uint32_t passes = std::max<std::uint32_t>(1, params_.collideIterations);
  for (std::uint32_t p = 0; p < passes; ++p) collide_pass();
}

std::pair<std::vector<OutputPosition>, bool> Solver::solve(ProgressSink& progress) {
  const std::uint32_t total = std::max<std::uint32_t>(1, params_.maxIters);
  const std::size_t n = ids_.size();
  double alpha = 1.0;
  double last_reported = -1.0;
  bool cancelled = false;
  for (std::uint32_t i = 1;; ++i) {
    // Checked before anything changes, so a cancelled run returns the positions of its last
    // complete iteration.
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) {
      cancelled = true;
      break;
    }
    alpha -= params_.alphaDecay * alpha;
    if (params_.alphaMin > alpha) break;
    links(alpha);
    charge(alpha);
    collide();
    if (n > 0) {
      double sx = 0, sy = 0;
      for (std::size_t k = 0; k < n; ++k) {
        sx += x_[k];
        sy += y_[k];
      }
      // Moves positions, not velocities. Fixed nodes shift too, but are put back below.
      sx = params_.centerStrength * (sx / static_cast<double>(n));
      sy = params_.centerStrength * (sy / static_cast<double>(n));
      if (sx != 0 || sy != 0) {
        for (std::size_t k = 0; k < n; ++k) {
          x_[k] -= sx;
          y_[k] -= sy;
        }
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      const double s = target_strength_[k];
      if (s == 0) continue;
      if (target_x_[k]) vx_[k] += (*target_x_[k] - x_[k]) * s * alpha;
      if (target_y_[k]) vy_[k] += (*target_y_[k] - y_[k]) * s * alpha;
    }
    for (std::size_t k = 0; k < n; ++k) {
      // Each axis is pinned on its own; clearing the velocity discards the forces gathered in this
      // iteration.
      if (fixed_x_[k]) {
        x_[k] = *fixed_x_[k];
        vx_[k] = 0;
      } else {
        vx_[k] *= params_.velocityDecay;
        x_[k] += vx_[k];
      }
      if (fixed_y_[k]) {
        y_[k] = *fixed_y_[k];
        vy_[k] = 0;
      } else {
        vy_[k] *= params_.velocityDecay;
        y_[k] += vy_[k];
      }
    }
    const double p = static_cast<double>(i) / total;
    // Starting from -1, the first completed iteration is sure to report. The last one gets no
    // special treatment, so the final fraction may stay below 1.
    if (p - last_reported >= 0.04) {
      progress.report(p);
      last_reported = p;
    }
    if (i >= total) break;
  }
  std::vector<OutputPosition> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.push_back({ids_[k], x_[k], y_[k]});
  return {std::move(out), cancelled};
}

}  // namespace paperloom_lib::layout::solver
