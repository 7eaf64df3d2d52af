// arxiv_import: an arXiv paper into a new paper folder under `parentDir`.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/fetch/arxiv.h"
#include "core/fetch/paper_folder.h"

namespace paperloom_lib::commands::arxiv {
namespace {

namespace fa = paperloom_core::fetch::arxiv;

Result<Json> arxiv_import(CommandContext&, const Json& args) {
  auto input = arg<std::string>(args, "arxiv_import", "urlOrId");
  if (!input) return std::unexpected(input.error());
  auto parent_dir = arg<std::string>(args, "arxiv_import", "parentDir");
  if (!parent_dir) return std::unexpected(parent_dir.error());
  auto parent = paperloom_core::fetch::paper_folder::confine_to_library(*parent_dir);
  if (!parent) {
    fa::ArxivImportResult r;
    r.error = parent.error();
    r.code = "parse-error";
    return fa::to_json(r);
  }
  return fa::to_json(fa::import(*input, *parent));
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"arxiv_import", Mode::Async, blocking_command<&arxiv_import>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::arxiv
