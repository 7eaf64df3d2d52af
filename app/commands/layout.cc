// The graph layout command: the force solver (app/layout/solver.h) runs as one
// job on the blocking pool.
#include "app/layout/solver.h"

#include "app/commands/args.h"
#include "core/runtime.h"

namespace sv = paperloom_lib::layout::solver;

namespace paperloom_core::json {
// Specialises the JSON layer's Record for a solver type, which has to happen inside that layer's
// namespace. Each entry ties a JSON key to a member, and the keys keep the solver's own spelling.
template <>
struct Record<sv::Params> {
  static constexpr std::string_view name = "Params";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("maxIters", &sv::Params::maxIters), field("alphaDecay", &sv::Params::alphaDecay),
      field("alphaMin", &sv::Params::alphaMin), field("velocityDecay", &sv::Params::velocityDecay),
      field("linkStrength", &sv::Params::linkStrength), field("chargeDistanceMax", &sv::Params::chargeDistanceMax),
      field("collideIterations", &sv::Params::collideIterations), field("collideStrength", &sv::Params::collideStrength),
      field("centerStrength", &sv::Params::centerStrength));
};
template <>
struct Record<sv::InputNode> {
  static constexpr std::string_view name = "InputNode";
  static constexpr bool sequence_form = false;
  // targetStrength is the one key declared with opt_field; the other nine use field.
  static constexpr auto fields = std::make_tuple(
      field("id", &sv::InputNode::id), field("x", &sv::InputNode::x), field("y", &sv::InputNode::y),
      field("charge", &sv::InputNode::charge), field("collideR", &sv::InputNode::collideR), field("fx", &sv::InputNode::fx),
      field("fy", &sv::InputNode::fy), field("targetX", &sv::InputNode::targetX), field("targetY", &sv::InputNode::targetY),
      opt_field("targetStrength", &sv::InputNode::targetStrength));
};
template <>
struct Record<sv::InputEdge> {
  static constexpr std::string_view name = "InputEdge";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("source", &sv::InputEdge::source),
                                                 field("target", &sv::InputEdge::target),
                                                 field("distance", &sv::InputEdge::distance));
};
// Used for the answer only: layout_graph returns a list of these and takes none as input.
template <>
struct Record<sv::OutputPosition> {
  static constexpr std::string_view name = "OutputPosition";
  static constexpr auto fields = std::make_tuple(field("id", &sv::OutputPosition::id), field("x", &sv::OutputPosition::x),
                                                 field("y", &sv::OutputPosition::y));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::layout {

namespace {

// The command's progress goes nowhere: the page waits for the whole run.
class NoProgress final : public sv::ProgressSink {
 public:
  // Solver::solve() takes a sink, so this one accepts each report and drops it.
  void report(double) override {}
};

struct LayoutGraphArgs {
  std::vector<sv::InputNode> nodes;
  std::vector<sv::InputEdge> edges;
  sv::Params params;
};

// Builds a solver for this call alone, runs it on the blocking pool and waits for the positions,
// so nothing is kept from one layout to the next.
Result<std::vector<sv::OutputPosition>> layout_graph(CommandContext&, const LayoutGraphArgs& args) {
  // An empty graph is answered with an empty list, without starting a job.
  if (args.nodes.empty()) return std::vector<sv::OutputPosition>{};
  // The solver takes a shared flag for cancelling. Nothing in this function sets it, so it stays
  // false for the whole run.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The lambda borrows args and cancel by reference, so this has to remain a call that waits for
  // the job; a detached job would outlive both.
  auto run = paperloom_core::runtime::run_blocking([&] {
    sv::Solver solver(std::move(args.nodes), args.edges, args.params, cancel);
    NoProgress progress;
    // solve() returns a pair, and only its first part, the positions, goes to the page.
    return solver.solve(progress).first;
  });
  // Reached when the job itself failed to finish; its error becomes an ordinary command error with
  // a prefix that names the layout.
  if (!run) return std::unexpected(Error::msg("layout task panicked: " + run.error().display()));
  return std::move(*run);
}

}  // namespace

}  // namespace paperloom_lib::commands::layout

// Stands after the namespace is closed and before table(), where command<&layout_graph> needs to
// know how to read the arguments.
PL_ARGS_RECORD(paperloom_lib::commands::layout::LayoutGraphArgs, field("nodes", &T::nodes), field("edges", &T::edges), field("params", &T::params));

namespace paperloom_lib::commands::layout {

std::span<const CommandSpec> table() {
  // Registered with command<> and not blocking_command<>, because layout_graph hands its work to
  // the blocking pool itself.
  static const CommandSpec t[] = {
      {"layout_graph", Mode::Async, command<&layout_graph>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::layout
