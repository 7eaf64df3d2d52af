// The graph layout beside d3-force: graphs of 500, 2,000 and 10,000 nodes with
// three links per node, 300 ticks of the same forces, timed in our solver and in
// d3-force under node (bench/layout_node_peer.mjs) in the same run, the better
// of two runs for each, d3's nodes made as a d3 user makes them. The last line
// is "layout_bench: ratio_2000=R", our time over d3-force's at 2,000 nodes.
//
//   layout_bench                      the benchmark
//   layout_bench --fixture N PATH     writes a graph of N nodes without collisions
//                                     and d3-force's positions for it, with the
//                                     Barnes-Hut approximation and exact (the
//                                     agreement test's references)
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/layout/solver.h"

namespace fs = std::filesystem;
namespace sv = paperloom_lib::layout::solver;
using Json = nlohmann::ordered_json;

namespace {

struct Graph {
  std::vector<sv::InputNode> nodes;
  std::vector<sv::InputEdge> edges;
  sv::Params params;
};

// Nodes on a phyllotaxis spiral (no two at one place), three links each to
// pseudo-random partners.
Graph make_graph(std::size_t n, double collide_r) {
  Graph g;
  const double golden = M_PI * (3 - std::sqrt(5.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double r = 10 * std::sqrt(0.5 + static_cast<double>(i)), a = static_cast<double>(i) * golden;
    g.nodes.push_back({"n" + std::to_string(i), r * std::cos(a), r * std::sin(a), -30, collide_r, {}, {}, {}, {}, 0});
  }
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      std::size_t j = static_cast<std::size_t>((state >> 33) % n);
      if (j == i) j = (i + 1) % n;
      g.edges.push_back({g.nodes[i].id, g.nodes[j].id, 30});
    }
  }
  g.params = {300, 0.0228, 0.0001, 0.6, 0.5, 1e9, 1, 0.7, 1.0};
  return g;
}

Json graph_json(const Graph& g) {
  Json nodes = Json::array(), edges = Json::array();
  for (const auto& n : g.nodes) nodes.push_back({{"id", n.id}, {"x", n.x}, {"y", n.y}, {"charge", n.charge}, {"collideR", n.collideR}});
  for (const auto& e : g.edges) edges.push_back({{"source", e.source}, {"target", e.target}, {"distance", e.distance}});
  const auto& p = g.params;
  Json params = {{"maxIters", p.maxIters},           {"alphaDecay", p.alphaDecay},
                 {"alphaMin", p.alphaMin},           {"velocityDecay", p.velocityDecay},
                 {"linkStrength", p.linkStrength},   {"chargeDistanceMax", p.chargeDistanceMax},
                 {"collideIterations", p.collideIterations}, {"collideStrength", p.collideStrength},
                 {"centerStrength", p.centerStrength}};
  return {{"nodes", nodes}, {"edges", edges}, {"params", params}};
}

struct NoProgress final : sv::ProgressSink {
  void report(double) override {}
};

double ours_ms(const Graph& g) {
  const auto t0 = std::chrono::steady_clock::now();
  sv::Solver solver(g.nodes, g.edges, g.params, nullptr);
  NoProgress p;
  auto out = solver.solve(p);
  const auto t1 = std::chrono::steady_clock::now();
  if (out.first.size() != g.nodes.size()) std::abort();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

std::string modules_dir() { return std::string(PAPERLOOM_SOURCE_DIR) + "/bench/d3/node_modules"; }
std::string peer_script() { return std::string(PAPERLOOM_SOURCE_DIR) + "/bench/layout_node_peer.mjs"; }

// Runs the peer on a graph file; empty when node or d3-force is not there.
std::optional<Json> run_peer(const fs::path& graph_file, const char* mode, double theta = 0.9, int runs = 1) {
  if (!fs::exists(modules_dir() + "/d3-force")) return std::nullopt;
  const std::string cmd = fmt::format("node '{}' '{}' '{}' {} {} {}", peer_script(), modules_dir(),
                                      graph_file.string(), mode, theta, runs);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[65536];
  while (std::size_t got = fread(buf, 1, sizeof buf, pipe)) out.append(buf, got);
  if (pclose(pipe) != 0 || out.empty()) return std::nullopt;
  try {
    return Json::parse(out);
  } catch (...) {
    return std::nullopt;
  }
}

struct TempFile {
  fs::path path;
  explicit TempFile(const std::string& stem)
      : path(fs::temp_directory_path() / fmt::format("{}-{}.json", stem, ::getpid())) {}
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

int write_fixture(std::size_t n, const fs::path& target) {
  Graph g = make_graph(n, 0);
  g.params.collideIterations = 0;
  TempFile file("layout-fixture");
  std::ofstream(file.path) << graph_json(g).dump();
  auto peer = run_peer(file.path, "positions");
  auto exact = run_peer(file.path, "positions", 0);
  if (!peer || !exact) {
    std::fprintf(stderr, "layout_bench: node with bench/d3 installed is needed (scripts/install-deps)\n");
    return 1;
  }
  Json fixture = graph_json(g);
  fixture["d3Positions"] = (*peer)["positions"];
  fixture["d3ExactPositions"] = (*exact)["positions"];
  std::ofstream(target) << fixture.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fixture") return write_fixture(std::stoul(argv[2]), argv[3]);
  double ratio_2000 = -1;
  std::printf("%8s %6s %12s %12s %8s\n", "nodes", "links", "ours_ms", "d3_ms", "ratio");
  double prev_ms = 0;
  std::size_t prev_n = 0;
  for (std::size_t n : {500u, 2000u, 10000u}) {
    Graph g = make_graph(n, 4);
    // The better of two runs for both, d3-force's each on nodes made afresh.
    constexpr int kRuns = 2;
    double ours = ours_ms(g);
    for (int r = 1; r < kRuns; ++r) ours = std::min(ours, ours_ms(g));
    TempFile file("layout-bench");
    std::ofstream(file.path) << graph_json(g).dump();
    auto peer = run_peer(file.path, "time", 0.9, kRuns);
    const double d3 = peer ? (*peer)["ms"].get<double>() : -1;
    const double ratio = d3 > 0 ? ours / d3 : -1;
    std::printf("%8zu %6zu %12.1f %12.1f %8.3f\n", n, g.edges.size(), ours, d3, ratio);
    if (prev_n) {
      const double nlogn = (n * std::log2(double(n))) / (prev_n * std::log2(double(prev_n)));
      std::printf("         growth %zu -> %zu: x%.2f (n log n: x%.2f)\n", prev_n, n, ours / prev_ms, nlogn);
    }
    prev_ms = ours;
    prev_n = n;
    if (n == 2000) ratio_2000 = ratio;
  }
  if (ratio_2000 < 0) std::printf("layout_bench: d3-force peer unavailable (run scripts/install-deps)\n");
  std::printf("layout_bench: ratio_2000=%.3f\n", ratio_2000);
  return 0;
}
