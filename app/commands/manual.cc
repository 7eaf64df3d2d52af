// manual_import and manual_import_local_pdf: the front end's imports of a pasted
// line and of a local document. Once the argument is read the answer is always
// the result record; import failures travel inside it.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/fetch/manual_json.h"

namespace paperloom_lib::commands::manual {
namespace {

namespace fm = paperloom_core::fetch::manual;

Result<fm::ManualImportResult> manual_import(CommandContext&, const InArgs<fm::ManualImportArgs>& call) {
  return fm::import(call.args);
}

Result<fm::ManualImportResult> manual_import_local_pdf(CommandContext&,
                                                      const InArgs<fm::LocalPdfImportArgs>& call) {
  return fm::import_local_pdf(call.args);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"manual_import", Mode::Async, blocking_command<&manual_import>},
      {"manual_import_local_pdf", Mode::Async, blocking_command<&manual_import_local_pdf>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::manual
