// A Barnes-Hut quadtree for the many-body force of the graph layout: points are
// sorted into square cells, each cell keeps its total charge and centre of charge,
// and a cell far enough from a point acts on it as one charge. Flat arrays only;
// a rebuild reuses the storage of the previous one.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace paperloom_lib::layout::quadtree {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
inline constexpr int kMaxDepth = 32;

struct Node {
  std::uint32_t child[4] = {kNone, kNone, kNone, kNone};  // quadrant: bit 0 high x, bit 1 high y
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double cx = 0, cy = 0;  // centre of charge
  double charge = 0;
  std::uint32_t first = kNone;  // first point of a leaf's chain
  bool has_children() const { return child[0] != kNone || child[1] != kNone || child[2] != kNone || child[3] != kNone; }
};

class Quadtree {
 public:
  void build(std::span<const double> x, std::span<const double> y, std::span<const double> charge);
  void accumulate(std::uint32_t node);
  void visit_charge(std::uint32_t node, std::uint32_t skip, double& fx, double& fy, double px, double py, double strength,
                    double theta2, double distance_max2, double distance_min2) const;

  bool empty() const { return nodes_.empty(); }
  const std::vector<Node>& nodes() const { return nodes_; }
  std::uint32_t next(std::uint32_t point) const { return next_[point]; }

 private:
  std::uint32_t add_node(double x0, double y0, double x1, double y1, std::uint32_t first);
  void insert(std::uint32_t point);

  std::vector<double> x_, y_, charge_;
  std::vector<std::uint32_t> next_;
  std::vector<Node> nodes_;
};

}  // namespace paperloom_lib::layout::quadtree
