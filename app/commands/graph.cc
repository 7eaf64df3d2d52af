// The research graph for the front end: the whole graph (cached while its inputs
// stay unchanged) and the fingerprint of those inputs alone.
#include "app/commands/args.h"
#include "app/commands/command.h"
#include "core/graph/cache.h"
#include "core/graph/types_json.h"
#include "core/runtime.h"

namespace paperloom_lib::commands::graph {

namespace gt = paperloom_core::graph::types;
namespace gc = paperloom_core::graph::cache;

struct BuildResearchGraphArgs {
  std::string root_path;
  std::vector<gt::PaperBrief> papers;
  gt::GraphRoot root;
  std::vector<gt::ManualLinkSeed> manual_links;
};

}  // namespace paperloom_lib::commands::graph

template <>
struct paperloom_core::json::Record<paperloom_lib::commands::graph::BuildResearchGraphArgs> {
  using T = paperloom_lib::commands::graph::BuildResearchGraphArgs;
  static constexpr std::string_view name = "BuildResearchGraphArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("papers", &T::papers),
                                                 field("root", &T::root), opt_field("manualLinks", &T::manual_links));
};

// The cached graph, shared with the store that keeps it: its JSON text, written
// once when it was made, handed back with the request's fingerprint.
template <>
struct paperloom_core::json::ValueWriter<paperloom_core::graph::cache::SharedGraph> {
  static Json write(const paperloom_core::graph::cache::SharedGraph& v) { return paperloom_core::graph::cache::answer(v); }
  static Json take(paperloom_core::graph::cache::SharedGraph&& v) { return write(v); }
  static Json shape() { return written_shape<paperloom_core::graph::types::ResearchGraphData>(); }
};

namespace paperloom_lib::commands::graph {

namespace {

Result<gc::SharedGraph> build_research_graph(CommandContext&, const InArgs<BuildResearchGraphArgs>& call) {
  return gc::build_shared(call.args.root_path, call.args.papers, call.args.root, call.args.manual_links);
}

Result<std::string> graph_fingerprint(CommandContext&, const InArgs<BuildResearchGraphArgs>& call) {
  auto f = paperloom_core::runtime::run_blocking(
      [&] { return gc::input_fingerprint(call.args.root_path, call.args.papers, call.args.root, call.args.manual_links); });
  if (!f) return std::unexpected(Error::msg("graph_fingerprint task panicked: " + f.error().display()));
  return std::move(*f);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"build_research_graph", Mode::Async, command<&build_research_graph>},
      {"graph_fingerprint", Mode::Async, command<&graph_fingerprint>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::graph
