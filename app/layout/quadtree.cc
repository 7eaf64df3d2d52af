/*
 * Sorts charged points into a tree of square cells and uses it to estimate the force on a position
 * without visiting each point. `build` copies the input, inserts the points one by one from the
 * root at index 0, then lets `accumulate` sum charges from the leaves up. `visit_charge` reads
 * those sums, so it needs a finished `build`, and points that move need a new one. Cells name each
 * other by index into `nodes_`, and points sharing a leaf are linked through `next_`.
 */
#include "app/layout/quadtree.h"

#include <cmath>

namespace paperloom_lib::layout::quadtree {

// Appending may reallocate `nodes_`, so a `Node` reference held across this call is no longer
// valid; callers index again with the returned number.
std::uint32_t Quadtree::add_node(double x0, double y0, double x1, double y1, std::uint32_t first) {
  Node n;
  n.x0 = x0;
  n.y0 = y0;
  n.x1 = x1;
  n.y1 = y1;
  n.first = first;
  nodes_.push_back(n);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// `x` sets the point count, and `y` must hold at least as many values. Missing charges count as 0,
// surplus ones are ignored.
void Quadtree::build(std::span<const double> x, std::span<const double> y, std::span<const double> charge) {
  const std::size_t n = x.size();
  x_.assign(x.begin(), x.end());
  y_.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  charge_.assign(n, 0.0);
  for (std::size_t i = 0; i < n && i < charge.size(); ++i) charge_[i] = charge[i];
  next_.assign(n, kNone);
  nodes_.clear();
  if (n == 0) return;

  double minx = x_[0], maxx = x_[0], miny = y_[0], maxy = y_[0];
  for (std::size_t i = 1; i < n; ++i) {
    minx = std::fmin(minx, x_[i]);
    maxx = std::fmax(maxx, x_[i]);
    miny = std::fmin(miny, y_[i]);
    maxy = std::fmax(maxy, y_[i]);
  }
  if (!std::isfinite(minx)) minx = miny = -1, maxx = maxy = 1;
  const double mx = (minx + maxx) * 0.5, my = (miny + maxy) * 0.5;
  double extent = 1.0;
  for (double e : {maxx - minx, maxy - miny}) {
    if (e > extent) extent = e;  // a NaN extent never wins
  }
  // One half-width for both axes keeps cells square, which the width test in `visit_charge` relies
  // on. Points spanning 0..10 by 0..4 get half = 6, a root of -1..11 by -4..8.
  const double half = extent * 0.5 + 1.0;
  nodes_.reserve(2 * n + 1);
  add_node(mx - half, my - half, mx + half, my + half, kNone);
  for (std::uint32_t i = 0; i < n; ++i) insert(i);
  accumulate(0);
}

void Quadtree::insert(std::uint32_t p) {
  const double px = x_[p], py = y_[p];
  std::uint32_t at = 0;
  int depth = 0;
  while (true) {
    Node& node = nodes_[at];
    const double midx = (node.x0 + node.x1) * 0.5, midy = (node.y0 + node.y1) * 0.5;
    if (node.has_children()) {
      // Bit 0 is the upper x half, bit 1 the upper y half; a point on the midline goes to the
      // upper side.
      const int q = (px >= midx ? 1 : 0) | (py >= midy ? 2 : 0);
      if (node.child[q] != kNone) {
        at = node.child[q];
        ++depth;
        continue;
      }
      const double x0 = (q & 1) ? midx : node.x0, x1 = (q & 1) ? node.x1 : midx;
      const double y0 = (q & 2) ? midy : node.y0, y1 = (q & 2) ? node.y1 : midy;
      const auto c = add_node(x0, y0, x1, y1, p);
      nodes_[at].child[q] = c;
      return;
    }
    if (node.first == kNone) {
      node.first = p;
      return;
    }
    // Equal positions could never be split apart, and the depth limit ends the splitting of nearly
    // equal ones; both join the leaf's chain at its head.
    if (depth >= kMaxDepth || (px == x_[node.first] && py == y_[node.first])) {
      next_[p] = node.first;
      node.first = p;
      return;
    }
    // Split: the chain moves down into its quadrant, and the point carries on here.
    const std::uint32_t chain = node.first;
    node.first = kNone;
    // The head's position stands for the whole chain: above the depth limit, only points with
    // equal coordinates share one.
    const int q = (x_[chain] >= midx ? 1 : 0) | (y_[chain] >= midy ? 2 : 0);
    const double x0 = (q & 1) ? midx : node.x0, x1 = (q & 1) ? node.x1 : midx;
    const double y0 = (q & 2) ? midy : node.y0, y1 = (q & 2) ? node.y1 : midy;
    const auto c = add_node(x0, y0, x1, y1, chain);
    nodes_[at].child[q] = c;
  }
}

void Quadtree::accumulate(std::uint32_t at) {
  Node* node = &nodes_[at];
  double charge = 0, wx = 0, wy = 0, weight = 0;
  if (node->has_children()) {
    for (int q = 0; q < 4; ++q) {
      const auto c = nodes_[at].child[q];
      if (c == kNone) continue;
      accumulate(c);
      const Node& child = nodes_[c];
      // Weighting by absolute charge keeps the centre between the points whatever the signs: -30
      // at x = 0 and -10 at x = 4 give charge -40 and centre 1.
      const double w = std::fabs(child.charge);
      charge += child.charge;
      wx += child.cx * w;
      wy += child.cy * w;
      weight += w;
    }
  } else {
    for (auto p = node->first; p != kNone; p = next_[p]) {
      const double w = std::fabs(charge_[p]);
      charge += charge_[p];
      wx += x_[p] * w;
      wy += y_[p] * w;
      weight += w;
    }
  }
  node = &nodes_[at];
  node->charge = charge;
  if (weight != 0) {
    node->cx = wx / weight;
    node->cy = wy / weight;
  } else {
    node->cx = (node->x0 + node->x1) * 0.5;
    node->cy = (node->y0 + node->y1) * 0.5;
  }
}

// Adds to `fx` and `fy` without clearing them, so the caller sets their start values. `theta2` and
// both distance limits are squared.
void Quadtree::visit_charge(std::uint32_t at, std::uint32_t skip, double& fx, double& fy, double px, double py,
                            double strength, double theta2, double distance_max2, double distance_min2) const {
  const Node& node = nodes_[at];
  if (node.charge == 0) return;
  const double dx = node.cx - px, dy = node.cy - py;
  const double l = dx * dx + dy * dy;
  const double w = node.x1 - node.x0;
  if (!node.has_children()) {
    if (l >= distance_max2) return;
    for (auto q = node.first; q != kNone; q = next_[q]) {
      if (q == skip) continue;
      const double ex = x_[q] - px, ey = y_[q] - py;
      const double m = ex * ex + ey * ey;
      // Leaves out points at the very same position, which have no direction and would divide by
      // zero; the negated form also drops NaN distances.
      if (!(m > 0 && m < distance_max2)) continue;
      // Under the minimum distance the divisor shrinks only with the distance itself, so the force
      // stays level instead of growing without bound.
      const double k = charge_[q] * strength / (m >= distance_min2 ? m : std::sqrt(distance_min2 * m));
      fx += ex * k;
      fy += ey * k;
    }
    return;
  }
  // A cell narrow for its distance acts as one charge at its centre. With theta2 = 0.81 and width
  // 8, distance 10 passes (81 > 64), while distance 8 (51.84) descends into the children.
  if (theta2 * l > w * w) {
    if (l < distance_max2) {
      const double k = strength * node.charge / (l >= distance_min2 ? l : std::sqrt(distance_min2 * l));
      fx += dx * k;
      fy += dy * k;
    }
    return;
  }
  for (int q = 0; q < 4; ++q) {
    if (node.child[q] != kNone) visit_charge(node.child[q], skip, fx, fy, px, py, strength, theta2, distance_max2, distance_min2);
  }
}

}  // namespace paperloom_lib::layout::quadtree
