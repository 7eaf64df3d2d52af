// latex_compile, latex_collect_references, latex_synctex_edit, latex_synctex_view:
// LaTeX projects (app/export/latex.h).
#include "app/export/latex.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::latex {

// The options sit one level down: the page sends {"opts": {"projectDir": ...}}. The two SyncTeX
// calls have the same shape, while latex_collect_references takes projectDir at the top level.
struct LatexCompileArgs {
  LatexCompileOpts opts;
};
struct CollectReferencesArgs {
  std::string project_dir;
};
struct SynctexEditArgs {
  SynctexEditOpts opts;
};
struct SynctexViewArgs {
  SynctexViewOpts opts;
};

}  // namespace paperloom_lib::commands::latex

// The quoted names are the keys the page sends or reads, and each is tied to a member by pointer.
// A member can be renamed freely here, but a changed string breaks the page's calls.
PL_ARGS_RECORD(paperloom_lib::commands::latex::LatexCompileOpts, field("projectDir", &T::project_dir),
               field("mainFile", &T::main_file), field("engine", &T::engine), field("timeoutMs", &T::timeout_ms));
PL_ARGS_RECORD(paperloom_lib::commands::latex::LatexCompileArgs, field("opts", &T::opts));
// Describes a result on its way out to the page, where the ARGS records describe what comes in.
PL_ANSWER_RECORD(paperloom_lib::commands::latex::LatexCompileResult, field("ok", &T::ok),
                 field("exitCode", &T::exit_code), field("pdfPath", &T::pdf_path), field("pdfFresh", &T::pdf_fresh),
                 field("log", &T::log), field("durationMs", &T::duration_ms), field("command", &T::command));
PL_ARGS_RECORD(paperloom_lib::commands::latex::CollectReferencesArgs, field("projectDir", &T::project_dir));
PL_ARGS_RECORD(paperloom_lib::commands::latex::SynctexEditOpts, field("pdfPath", &T::pdf_path),
               field("page", &T::page), field("x", &T::x), field("y", &T::y), field("projectDir", &T::project_dir));
PL_ARGS_RECORD(paperloom_lib::commands::latex::SynctexEditArgs, field("opts", &T::opts));
PL_ANSWER_RECORD(paperloom_lib::commands::latex::SynctexEditResult, field("ok", &T::ok), field("file", &T::file),
                 field("line", &T::line), field("column", &T::column), field("log", &T::log));
PL_ARGS_RECORD(paperloom_lib::commands::latex::SynctexViewOpts, field("pdfPath", &T::pdf_path),
               field("texFile", &T::tex_file), field("line", &T::line), field("column", &T::column));
PL_ARGS_RECORD(paperloom_lib::commands::latex::SynctexViewArgs, field("opts", &T::opts));
PL_ANSWER_RECORD(paperloom_lib::commands::latex::SynctexViewResult, field("ok", &T::ok), field("page", &T::page),
                 field("x", &T::x), field("y", &T::y), field("h", &T::h), field("v", &T::v),
                 field("width", &T::width), field("height", &T::height), field("log", &T::log));

namespace paperloom_lib::commands::latex {
namespace {

// The project is checked first, and a failed check ends the call with its error, so compile()
// never starts for a project that was turned down. The command name is handed to the check as
// well.
Result<LatexCompileResult> latex_compile(CommandContext&, const LatexCompileArgs& call) {
  PL_TRY(library_project("latex_compile", call.opts.project_dir, call.opts.main_file));
  return compile(call.opts);
}

Result<OpenJson> latex_collect_references(CommandContext&, const CollectReferencesArgs& args) {
  // This call names no main file, so only the folder is given to the check.
  PL_TRY(library_project("latex_collect_references", args.project_dir, std::nullopt));
  return OpenJson{collect_references(args.project_dir)};
}

// Goes from a place in the PDF (page, x, y) to a file, line and column in the source;
// latex_synctex_view goes the other way.
Result<SynctexEditResult> latex_synctex_edit(CommandContext&, const SynctexEditArgs& call) {
  return synctex_edit(call.opts);
}

Result<SynctexViewResult> latex_synctex_view(CommandContext&, const SynctexViewArgs& call) {
  return synctex_view(call.opts);
}

}  // namespace

std::span<const CommandSpec> table() {
  // Static because the returned span only points at the array; a local one would be gone before
  // the caller read it. A new handler needs an entry here to be found by name, and a record above
  // for its argument type.
  static const CommandSpec t[] = {
      {"latex_collect_references", Mode::Async, command<&latex_collect_references>},
      {"latex_compile", Mode::Async, blocking_command<&latex_compile>},
      {"latex_synctex_edit", Mode::Async, blocking_command<&latex_synctex_edit>},
      {"latex_synctex_view", Mode::Async, blocking_command<&latex_synctex_view>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::latex
