// manual_import and manual_import_local_pdf: the front end's imports of a pasted
// line and of a local document; paper_attach_arxiv: an existing paper's record
// rebuilt from arXiv. Once the argument is read the answer is always
// the result record; import failures travel inside it.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/fetch/manual.h"

namespace paperloom_lib::commands::manual {
namespace {

namespace fm = paperloom_core::fetch::manual;

Result<Json> manual_import(CommandContext&, const Json& args) {
  auto a = arg<fm::ManualImportArgs>(args, "manual_import", "args");
  if (!a) return std::unexpected(a.error());
  return fm::to_json(fm::import(*a));
}

Result<Json> manual_import_local_pdf(CommandContext&, const Json& args) {
  auto a = arg<fm::LocalPdfImportArgs>(args, "manual_import_local_pdf", "args");
  if (!a) return std::unexpected(a.error());
  return fm::to_json(fm::import_local_pdf(*a));
}

Result<Json> paper_attach_arxiv(CommandContext&, const Json& args) {
  auto a = arg<fm::AttachArxivArgs>(args, "paper_attach_arxiv", "args");
  if (!a) return std::unexpected(a.error());
  return fm::to_json(fm::attach_arxiv(a->root_path, a->paper_id, a->url_or_id));
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"manual_import", Mode::Async, blocking_command<&manual_import>},
      {"manual_import_local_pdf", Mode::Async, blocking_command<&manual_import_local_pdf>},
      {"paper_attach_arxiv", Mode::Async, blocking_command<&paper_attach_arxiv>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::manual
