// export_document, export_stage_dir, export_stage_remove: document export
// through Pandoc and Typst (app/export/pandoc.h).
#include "app/export/pandoc.h"

#include "app/commands/args.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::export_pandoc {

struct StageRemoveArgs {
  std::string dir;
};

}  // namespace paperloom_lib::commands::export_pandoc

PL_ANSWER_RECORD(paperloom_lib::commands::export_pandoc::ExportOutcome, field("output", &T::output),
                 field("warnings", &T::warnings), field("mediaDir", &T::media_dir));
PL_ARGS_RECORD(paperloom_lib::commands::export_pandoc::StageRemoveArgs, field("dir", &T::dir));

namespace paperloom_lib::commands::export_pandoc {
namespace {

Result<ExportOutcome> export_document(CommandContext& ctx, const Json& payload) {
  if (!payload.is_object() || !payload.contains("args")) return std::unexpected(missing_arg(ctx.command, "args"));
  auto outcome = export_from_record(ctx.paths, payload["args"]);
  if (!outcome && outcome.error().bad_args) return std::unexpected(bad_arg(ctx.command, "args", outcome.error().text));
  if (!outcome) return std::unexpected(Error::msg(outcome.error().text));
  return std::move(*outcome);
}

Result<std::string> export_stage_dir(CommandContext&, const NoArgs&) {
  auto dir = new_stage_dir();
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  return paperloom_core::text::unicode::sanitize(dir->string());
}

Result<std::nullptr_t> export_stage_remove(CommandContext&, const StageRemoveArgs& args) {
  remove_stage_dir(args.dir);
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"export_document", Mode::Async, blocking_command<&export_document>},
      {"export_stage_dir", Mode::Async, blocking_command<&export_stage_dir>},
      {"export_stage_remove", Mode::Async, blocking_command<&export_stage_remove>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::export_pandoc
