// pipeline_reprocess_batch: the per-paper pipeline over papers of a library, in
// a background task with "pipeline:progress" events; pipeline_rebuild_connections:
// the citation connections of the index, made afresh from the paper folders.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/db/connections_json.h"
#include "core/pipeline/run.h"

namespace paperloom_lib::commands::pipeline {

namespace pp = paperloom_core::pipeline;
namespace conns = paperloom_core::db::connections;

// Only the root and the options must be sent. With no paper_ids the batch covers the papers of the
// library; with ids, one that is unknown fails the call. The defaults of the last two members hold
// when their keys are absent.
struct ReprocessBatchArgs {
  std::string root_path;
  std::optional<std::vector<std::string>> paper_ids;
  pp::ReprocessOptions options;
  std::uint64_t concurrency = 4;
  bool rebuild_externals = true;
};

struct RebuildConnectionsArgs {
  std::string root_path;
};

}  // namespace paperloom_lib::commands::pipeline

namespace paperloom_core::json {
// The specialization has to stand in this namespace and before table(), where the command
// templates first need it. opt_field marks a key that may be left out, while a missing rootPath or
// options is an argument error.
template <>
struct Record<paperloom_lib::commands::pipeline::ReprocessBatchArgs> {
  using T = paperloom_lib::commands::pipeline::ReprocessBatchArgs;
  static constexpr std::string_view name = "ReprocessBatchArgs";
  static constexpr auto fields =
      std::make_tuple(field("rootPath", &T::root_path), field("paperIds", &T::paper_ids), field("options", &T::options),
                      opt_field("concurrency", &T::concurrency), opt_field("rebuildExternals", &T::rebuild_externals));
};
template <>
struct Record<paperloom_lib::commands::pipeline::RebuildConnectionsArgs> {
  using T = paperloom_lib::commands::pipeline::RebuildConnectionsArgs;
  static constexpr std::string_view name = "RebuildConnectionsArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::pipeline {
namespace {

// InArgs means that the record is read from inside an "args" object, as in {"args": {"rootPath":
// ..., "options": {}}}, and not from the top level. The answer comes when the batch has ended;
// until then progress is seen only through the events.
Result<pp::ReprocessOutcome> pipeline_reprocess_batch(CommandContext& ctx, const InArgs<ReprocessBatchArgs>& call) {
  pp::ReprocessRequest req;
  req.root = call.args.root_path;
  req.paper_ids = std::move(call.args.paper_ids);
  req.options = call.args.options;
  req.concurrency = call.args.concurrency;
  req.rebuild_externals = call.args.rebuild_externals;
  // A context without an event sink gets the null sink, so the batch can report progress without
  // testing for one.
  auto sink = ctx.events ? ctx.events : paperloom_core::events::null_sink();
  auto r = pp::reprocess_batch(sink, req);
  // The core error is reduced to its display text, which is all that the front end receives.
  if (!r) return std::unexpected(Error::msg(r.error().display()));
  return std::move(*r);
}

Result<conns::RebuildSummary> pipeline_rebuild_connections(CommandContext&,
                                                           const InArgs<RebuildConnectionsArgs>& call) {
  auto r = conns::rebuild_from_disk(call.args.root_path);
  if (!r) return std::unexpected(Error::msg(r.error().display()));
  return *r;
}

}  // namespace

std::span<const CommandSpec> table() {
  // The array is static because the returned span only points at it and must stay valid after the
  // return.
  static const CommandSpec t[] = {
      {"pipeline_reprocess_batch", Mode::Async, blocking_command<&pipeline_reprocess_batch>},
      {"pipeline_rebuild_connections", Mode::Async, blocking_command<&pipeline_rebuild_connections>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::pipeline
